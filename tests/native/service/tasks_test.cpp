// Task pulls by both routes, result submission in both shapes, leases and the
// checks that decide whether a result is paid.
#include "harness.h"
#include "reference_worker.h"
#include "workloads.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

namespace zeq::service::testing {
namespace {

class TaskTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    token_ = api_->sign_up_and_in("node-owner@example.com", "owner");
    node_ = api_->register_node(token_, "dorvan-Linux x86_64-1700000000000");
  }

  Reply submit_queue_form(const std::string& task_id, const std::string& token) {
    return api_->post("/api/v1/compute/tasks/result",
                      {{"task_id", task_id},
                       {"result",
                        {{"status", "completed"},
                         {"result", {{"success", true}, {"output", "任务执行完成"}, {"data", 42.5}}},
                         {"execution_time", 3141.5}}}},
                      token);
  }

  Reply submit_executor_form(const json& task, const json& result, double seconds,
                             const std::string& node) {
    return api_->post("/api/v1/compute/tasks/result",
                      {{"taskId", task["id"]},
                       {"nodeId", node},
                       {"status", "success"},
                       {"result", result},
                       {"metrics",
                        {{"duration", seconds},
                         {"cpuUsage", 42.0},
                         {"memoryUsage", 300.0},
                         {"timestamp", "2025-01-01T00:00:00.000Z"}}},
                       {"completedAt", "2025-01-01T00:00:00.000Z"}},
                      token_);
  }

  std::string token_;
  std::string node_;
};

void expect_task_record(const json& task) {
  EXPECT_TRUE(task["id"].is_string());
  EXPECT_TRUE(is_workload_type(task["type"].get<std::string>())) << task["type"];
  EXPECT_EQ(task["task_type"], task["type"]);
  EXPECT_TRUE(task["reward"].is_string());
  EXPECT_GT(std::stod(task["reward"].get<std::string>()), 0.0);
  EXPECT_TRUE(task["data"].is_object());
}

TEST_F(TaskTest, QueueRoutePullGivesAListAndAutomationPullGivesDataTasks) {
  const Reply by_query =
      api_->get("/api/v1/compute/tasks/pull?nodeId=dorvan-Linux%20x86_64-1700000000000", token_);
  ASSERT_EQ(by_query.status, 200);
  ASSERT_EQ(by_query.body["success"], true);
  ASSERT_TRUE(by_query.body["data"].is_array());
  EXPECT_EQ(by_query.body["data"].size(), 3u);

  const Reply by_body = api_->post(
      "/api/v1/compute/tasks/pull",
      {{"nodeId", node_}, {"capabilities", {{"cpu", 8}, {"memory", 16}, {"gpu", false}}},
       {"maxTasks", 5}},
      token_);
  ASSERT_EQ(by_body.body["success"], true);
  ASSERT_TRUE(by_body.body["data"]["tasks"].is_array());
  EXPECT_EQ(by_body.body["data"]["tasks"].size(), 5u);

  // A leased task is not handed out again while its lease runs.
  std::set<std::string> ids;
  for (const json& task : by_query.body["data"]) {
    expect_task_record(task);
    ids.insert(task["id"]);
  }
  for (const json& task : by_body.body["data"]["tasks"]) {
    expect_task_record(task);
    ids.insert(task["id"]);
  }
  EXPECT_EQ(ids.size(), 8u);
}

TEST_F(TaskTest, PullsForAnotherAccountsNodeAreRefused) {
  const std::string intruder = api_->sign_up_and_in("intruder@example.com", "intruder");
  const Reply reply = api_->post("/api/v1/compute/tasks/pull", {{"nodeId", node_}}, intruder);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body["success"], false);
  EXPECT_EQ(reply.body["error"], "节点未注册");

  // Registering the same id does not take the node over: the intruder gets an id of its own.
  const std::string assigned = api_->register_node(intruder, node_);
  EXPECT_NE(assigned, node_);
  EXPECT_EQ(api_->pull(token_, node_, 1).size(), 1u);
}

TEST_F(TaskTest, HeartbeatsOfBothShapesKeepTheNodeOnline) {
  const json page_beat = {{"nodeId", node_},         {"status", "online"},
                          {"last_heartbeat", "x"},   {"current_load", 12.5},
                          {"memory_free", 1024},     {"memory_total", 2048},
                          {"compute_power", 400},    {"runningTasks", json::array()}};
  const json automation_beat = {{"nodeId", node_},       {"timestamp", "x"},
                                {"status", "online"},    {"cpuUsage", 33.3},
                                {"memoryUsage", 50.0},   {"networkLatency", 80.0},
                                {"activeTasks", 0}};
  for (const json& beat : {page_beat, automation_beat}) {
    const Reply reply = api_->post("/api/v1/compute/clients/heartbeat", beat, token_);
    EXPECT_EQ(reply.body["success"], true) << reply.text;
  }
  const Reply unknown = api_->post("/api/v1/compute/clients/heartbeat",
                                   {{"nodeId", "not-registered"}, {"status", "online"}}, token_);
  EXPECT_EQ(unknown.body["success"], false);

  // The node's power counts while it is heard from, and not after it falls silent.
  EXPECT_EQ(api_->get("/api/v1/blockchain/wallet/info", token_).body["data"]["computingPower"],
            400);
  clock_.advance_ms(kOnlineWindowMs + 1);
  EXPECT_EQ(api_->get("/api/v1/blockchain/wallet/info", token_).body["data"]["computingPower"],
            0);
}

TEST_F(TaskTest, QueueFormResultIsPaidTheRewardOnce) {
  const json task = api_->pull(token_, node_, 1).at(0);
  const double reward = std::stod(task["reward"].get<std::string>());
  clock_.advance_ms(4000);

  const Reply first = submit_queue_form(task["id"], token_);
  ASSERT_EQ(first.body["success"], true) << first.text;
  EXPECT_EQ(first.body["data"]["duplicate"], false);
  EXPECT_DOUBLE_EQ(api_->total_earnings(token_), reward);

  const Reply second = submit_queue_form(task["id"], token_);
  EXPECT_EQ(second.body["success"], true);
  EXPECT_EQ(second.body["data"]["duplicate"], true);
  EXPECT_DOUBLE_EQ(api_->total_earnings(token_), reward);

  const json records = api_->get("/api/v1/users/earnings", token_).body["data"]["earnings"];
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["task_id"], task["id"]);
  EXPECT_EQ(records[0]["earnings_type"], "task_reward");
  EXPECT_DOUBLE_EQ(records[0]["amount"].get<double>(), reward);

  // Another account cannot claim the finished task.
  const std::string other = api_->sign_up_and_in("other@example.com", "other");
  const Reply stolen = submit_queue_form(task["id"], other);
  EXPECT_EQ(stolen.body["success"], false);
  EXPECT_DOUBLE_EQ(api_->total_earnings(other), 0.0);
}

class EveryTypeTest : public TaskTest, public ::testing::WithParamInterface<std::string> {
 protected:
  void adjust(ServiceConfig& config) override { config.task_types = {GetParam()}; }
};

TEST_P(EveryTypeTest, ExecutorFormPassesItsCheckAndIsPaidByDuration) {
  const std::string type = GetParam();
  const json task = api_->pull(token_, node_, 1).at(0);
  ASSERT_EQ(task["type"], type);
  clock_.advance_ms(9000);
  const Reply reply = submit_executor_form(task, reference_result(type, task["data"]), 6.5, node_);
  ASSERT_EQ(reply.body["success"], true) << reply.text;
  // Paid for the reported 6.5 s, which lies within the 9 s the task was held.
  const double expected = std::round(rate_per_second(type) * 6.5 * 10000) / 10000;
  EXPECT_NEAR(api_->total_earnings(token_), expected, 1e-9);
  const json records = api_->get("/api/v1/users/earnings", token_).body["data"]["earnings"];
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["earnings_type"], "task_completion");
}

INSTANTIATE_TEST_SUITE_P(AllWorkloads, EveryTypeTest, ::testing::ValuesIn(workload_types()));

TEST_F(TaskTest, ReportedDurationIsCappedByTheTimeTheTaskWasHeld) {
  const json task = api_->pull(token_, node_, 1).at(0);
  const std::string type = task["type"];
  clock_.advance_ms(5000);
  const Reply reply =
      submit_executor_form(task, reference_result(type, task["data"]), 3600.0, node_);
  ASSERT_EQ(reply.body["success"], true) << reply.text;
  EXPECT_DOUBLE_EQ(reply.body["data"]["duration"].get<double>(), 5.0);
  // Five seconds' pay, not an hour's.
  EXPECT_NEAR(api_->total_earnings(token_), std::round(rate_per_second(type) * 5 * 1e4) / 1e4,
              1e-9);
}

// One open task at a time, so that which task a pull hands out is known.
class SmallPoolTest : public TaskTest {
 protected:
  void adjust(ServiceConfig& config) override {
    config.pool_size = 1;
    config.lease_ms = 60'000;
    config.task_types = {"hash_calculation"};
  }
};

TEST_F(SmallPoolTest, AResultThatFailsItsCheckBooksNothingAndFreesTheTask) {
  const json task = api_->pull(token_, node_, 1).at(0);
  json forged = reference_result("hash_calculation", task["data"]);
  forged["hash"] = std::string(64, '0');
  clock_.advance_ms(2000);

  const Reply reply = submit_executor_form(task, forged, 1.5, node_);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body["success"], false);
  EXPECT_EQ(reply.body["error"], "结果校验失败: 哈希链结果不正确");
  EXPECT_DOUBLE_EQ(api_->total_earnings(token_), 0.0);
  EXPECT_TRUE(api_->get("/api/v1/compute/tasks/history", token_).body["data"].empty());

  // The task went back to the pool: the next pull hands it out again.
  EXPECT_EQ(api_->pull(token_, node_, 1).at(0)["id"], task["id"]);
}

TEST_F(SmallPoolTest, AnExpiredLeaseReturnsTheTaskToThePool) {
  const std::string rival = api_->sign_up_and_in("rival@example.com", "rival");
  const std::string rival_node = api_->register_node(rival, "rival-node");

  const json task = api_->pull(token_, node_, 1).at(0);
  EXPECT_NE(api_->pull(rival, rival_node, 1).at(0)["id"], task["id"]);

  clock_.advance_ms(59'999);
  EXPECT_NE(api_->pull(rival, rival_node, 1).at(0)["id"], task["id"]);
  clock_.advance_ms(1);
  EXPECT_EQ(api_->pull(rival, rival_node, 1).at(0)["id"], task["id"]);

  // The node that let the lease lapse is not paid; the new holder is.
  const Reply late = submit_queue_form(task["id"], token_);
  EXPECT_EQ(late.body["success"], false);
  EXPECT_EQ(late.body["error"], "任务未分配给此节点或租约已过期");
  EXPECT_EQ(submit_queue_form(task["id"], rival).body["success"], true);
  EXPECT_DOUBLE_EQ(api_->total_earnings(token_), 0.0);
  EXPECT_GT(api_->total_earnings(rival), 0.0);
}

TEST_F(TaskTest, ExecutorResultFromAnotherNodeOfTheAccountIsRefused) {
  const std::string second_node = api_->register_node(token_, "second-node");
  const json task = api_->pull(token_, node_, 1).at(0);
  const Reply reply = submit_executor_form(
      task, reference_result(task["type"].get<std::string>(), task["data"]), 1.0, second_node);
  EXPECT_EQ(reply.body["success"], false);
  EXPECT_DOUBLE_EQ(api_->total_earnings(token_), 0.0);
}

TEST_F(TaskTest, ANodeHoldsNoMoreThanItsShareOfTasks) {
  start([](ServiceConfig& c) { c.max_leases_per_node = 4; });
  token_ = api_->sign_in("node-owner@example.com", "secret-pass");
  EXPECT_EQ(api_->pull(token_, node_, 3).size(), 3u);
  EXPECT_EQ(api_->pull(token_, node_, 3).size(), 1u);
  EXPECT_EQ(api_->pull(token_, node_, 3).size(), 0u);
  clock_.advance_ms(5 * 60 * 1000);
  EXPECT_EQ(api_->pull(token_, node_, 3).size(), 3u);
}

TEST_F(TaskTest, HistoryListsFinishedTasksNewestFirst) {
  const json tasks = api_->pull(token_, node_, 2);
  clock_.advance_ms(3000);
  ASSERT_EQ(submit_queue_form(tasks[0]["id"], token_).body["success"], true);
  clock_.advance_ms(1000);
  ASSERT_EQ(submit_queue_form(tasks[1]["id"], token_).body["success"], true);

  const json history = api_->get("/api/v1/compute/tasks/history", token_).body["data"];
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0]["id"], tasks[1]["id"]);
  EXPECT_EQ(history[1]["id"], tasks[0]["id"]);
  const json& item = history[1];
  EXPECT_EQ(item["type"], tasks[0]["type"]);
  EXPECT_EQ(item["status"], "success");
  EXPECT_DOUBLE_EQ(item["duration"].get<double>(), 3.0);  // 3.14 s reported, 3 s held
  EXPECT_EQ(item["startTime"], iso_utc(clock_.now() - 4000));
  EXPECT_EQ(item["endTime"], iso_utc(clock_.now() - 1000));
  EXPECT_DOUBLE_EQ(item["earnings"].get<double>(), std::stod(tasks[0]["reward"].get<std::string>()));
  EXPECT_EQ(item["result"]["status"], "completed");
}

}  // namespace
}  // namespace zeq::service::testing
