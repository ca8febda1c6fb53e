// Task pulls by both routes, result submission in both shapes, leases and the
// checks that decide whether a result is paid.
#include "crypto.h"
#include "harness.h"
#include "reference_worker.h"
#include "tasks.h"
#include "workloads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <random>
#include <regex>
#include <set>
#include <vector>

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

TEST(TaskIds, KeepTheirFormAndSortInTheOrderTheyWereMade) {
  // Later ids sort after earlier ones, also across a change in the number of
  // significant digits of the time; ids of one millisecond still differ.
  const std::int64_t times[] = {0, 15, 1'760'000'000'000, 1'760'000'000'001, 4'102'444'800'000};
  std::mt19937_64 random(1);
  std::vector<std::string> made;
  for (const std::int64_t t : times) {
    made.push_back(new_task_id(t, random));
    EXPECT_TRUE(std::regex_match(made.back(), std::regex("task_[0-9a-f]{24}"))) << made.back();
  }
  EXPECT_TRUE(std::is_sorted(made.begin(), made.end()));
  EXPECT_EQ(made[1].substr(5, 12), "00000000000f");
  EXPECT_EQ(made[2].substr(5, 12), "0199c82cc000");  // 1 760 000 000 000
  std::set<std::string> same_moment;
  for (int i = 0; i < 1000; ++i) same_moment.insert(new_task_id(1'760'000'000'000, random));
  EXPECT_EQ(same_moment.size(), 1000u);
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
  EXPECT_EQ(by_body.body["data"]["count"], 5);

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
  EXPECT_EQ(reply.error(), "节点未注册");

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

TEST_F(TaskTest, AResultIsBookedOnceAndOnlyForTheAccountThatHeldIt) {
  const json task = api_->pull(token_, node_, 1).at(0);
  clock_.advance_ms(4000);
  const json result = {{"status", "completed"},
                       {"result", reference_result(task["type"].get<std::string>(), task["data"])},
                       {"execution_time", 3000}};

  const Reply first = api_->post("/api/v1/compute/tasks/result",
                                 {{"task_id", task["id"]}, {"result", result}}, token_);
  ASSERT_EQ(first.body["success"], true) << first.text;
  EXPECT_EQ(first.body["data"]["duplicate"], false);
  const double earned = api_->total_earnings(token_);
  EXPECT_GT(earned, 0.0);

  const Reply second = api_->post("/api/v1/compute/tasks/result",
                                  {{"task_id", task["id"]}, {"result", result}}, token_);
  EXPECT_EQ(second.body["success"], true);
  EXPECT_EQ(second.body["data"]["duplicate"], true);
  EXPECT_EQ(second.body["data"]["paid"], true);
  EXPECT_DOUBLE_EQ(api_->total_earnings(token_), earned);

  const json records = api_->get("/api/v1/users/earnings", token_).body["data"]["earnings"];
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["task_id"], task["id"]);
  EXPECT_EQ(records[0]["earnings_type"], "task_completion");
  EXPECT_DOUBLE_EQ(records[0]["amount"].get<double>(), earned);

  // Another account cannot claim the finished task.
  const std::string other = api_->sign_up_and_in("other@example.com", "other");
  const Reply stolen = api_->post("/api/v1/compute/tasks/result",
                                  {{"task_id", task["id"]}, {"result", result}}, other);
  EXPECT_EQ(stolen.body["success"], false);
  EXPECT_DOUBLE_EQ(api_->total_earnings(other), 0.0);
}

// What the queue route's shape earns: output that passes its type's check is
// paid by duration like the executor's; a report without output is recorded
// and paid nothing; output that fails its check is refused.
struct QueueCase {
  std::string name;
  std::string type;
  std::function<json(const json& params)> result;  // the body's `result` member
  enum Outcome { paid, recorded, refused } outcome;
  const char* error = "";
};

void PrintTo(const QueueCase& c, std::ostream* out) { *out << c.name; }

// 1.5 s of work: within the time every task may be paid for, whatever its size.
json queue_report(json output) {
  return {{"status", "completed"}, {"result", std::move(output)}, {"execution_time", 1500}};
}

const QueueCase kNamedQueueCases[] = {
    {"empty", "compute", [](const json&) { return json::object(); }, QueueCase::recorded},
    {"fixed form of the simulated run", "compute",
     [](const json&) {
       return queue_report({{"success", true}, {"output", "任务执行完成"}, {"data", 42.5}});
     },
     QueueCase::recorded},
    {"empty output", "hash_calculation", [](const json&) { return queue_report(json::object()); },
     QueueCase::recorded},
    {"wrong sum", "compute",
     [](const json& params) {
       json output = reference_result("compute", params);
       const double made_up = output["result"].get<double>() + 1;
       output["result"] = made_up;
       output["checksum"] = sha256_hex(js_number_text(made_up));
       return queue_report(output);
     },
     QueueCase::refused, "结果校验失败: 计算结果不正确"},
    {"wrong hash", "hash_calculation",
     [](const json& params) {
       json output = reference_result("hash_calculation", params);
       output["hash"] = std::string(64, '0');
       return queue_report(output);
     },
     QueueCase::refused, "结果校验失败: 哈希链结果不正确"},
    {"correct output reported as failed", "hash_calculation",
     [](const json& params) {
       json report = queue_report(reference_result("hash_calculation", params));
       report["status"] = "failed";
       return report;
     },
     QueueCase::refused, "任务未成功执行"},
    {"correct sum", "compute",
     [](const json& params) { return queue_report(reference_result("compute", params)); },
     QueueCase::paid},
    {"correct hash chain", "hash_calculation",
     [](const json& params) { return queue_report(reference_result("hash_calculation", params)); },
     QueueCase::paid},
};

// For every other type the service hands out: its honest output, the same
// output with one claim it does not hold, and no output at all.
struct Forgery {
  const char* type;
  std::function<void(json& output)> forge;
  const char* error;
};

const Forgery kForgeries[] = {
    {"image_processing", [](json& o) { o["width"] = o["width"].get<int>() + 1; },
     "结果校验失败: 回显字段与任务不符"},
    {"data_analysis", [](json& o) { o["mean"] = o["mean"].get<double>() + 0.5; },
     "结果校验失败: 统计结果不正确: mean"},
    {"ai_inference", [](json& o) { o["predictions"].erase(o["predictions"].size() - 1); },
     "结果校验失败: 预测结果数量不正确"},
    {"video_encoding", [](json& o) { o["fps"] = 60; }, "结果校验失败: 回显字段与任务不符"},
    {"model_training", [](json& o) { o["trainingHistory"].erase(std::size_t{0}); },
     "结果校验失败: 训练记录数量不正确"},
    {"data_compression", [](json& o) { o["compressedSize"] = o["compressedSize"].get<int>() - 1; },
     "结果校验失败: 压缩后大小不正确"},
};

std::vector<QueueCase> queue_cases() {
  std::vector<QueueCase> cases(std::begin(kNamedQueueCases), std::end(kNamedQueueCases));
  for (const Forgery& f : kForgeries) {
    const std::string type = f.type;
    cases.push_back({"correct " + type, type,
                     [type](const json& params) { return queue_report(reference_result(type, params)); },
                     QueueCase::paid});
    cases.push_back({"forged " + type, type,
                     [type, forge = f.forge](const json& params) {
                       json output = reference_result(type, params);
                       forge(output);
                       return queue_report(output);
                     },
                     QueueCase::refused, f.error});
    cases.push_back({"empty output " + type, type,
                     [](const json&) { return queue_report(json::object()); }, QueueCase::recorded});
  }
  return cases;
}

// One open task at a time, of the case's type, so that which task a pull
// hands out next is known.
class QueueShapeTest : public TaskTest, public ::testing::WithParamInterface<QueueCase> {
 protected:
  void adjust(ServiceConfig& config) override {
    config.pool_size = 1;
    config.lease_ms = 60'000;
    config.task_types = {GetParam().type};
  }
};

TEST_P(QueueShapeTest, IsPaidOnlyForOutputThatPassesItsCheck) {
  const QueueCase& c = GetParam();
  const json task = api_->pull(token_, node_, 1).at(0);
  clock_.advance_ms(9000);
  const json body = {{"task_id", task["id"]}, {"result", c.result(task["data"])}};
  const Reply reply = api_->post("/api/v1/compute/tasks/result", body, token_);
  ASSERT_EQ(reply.status, 200) << reply.text;
  const json history = api_->get("/api/v1/compute/tasks/history", token_).body["data"];
  const json next = api_->pull(token_, node_, 1).at(0);

  if (c.outcome == QueueCase::refused) {
    EXPECT_EQ(reply.body["success"], false);
    EXPECT_EQ(reply.error(), c.error);
    EXPECT_DOUBLE_EQ(api_->total_earnings(token_), 0.0);
    EXPECT_TRUE(history.empty());
    EXPECT_EQ(next["id"], task["id"]);  // back in the pool for an honest node
    return;
  }
  // Accepted either way, so the client books the task as done.
  ASSERT_EQ(reply.body["success"], true) << reply.text;
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["id"], task["id"]);
  EXPECT_NE(next["id"], task["id"]);  // not handed out again
  if (c.outcome == QueueCase::paid) {
    // 1.5 s reported, within the 9 s the task was held.
    const double expected = std::round(rate_per_second(c.type) * 1.5 * 10000) / 10000;
    EXPECT_EQ(reply.body["data"]["paid"], true);
    EXPECT_NEAR(reply.body["data"]["reward"].get<double>(), expected, 1e-9);
    EXPECT_FALSE(reply.body.contains("message"));
    EXPECT_NEAR(api_->total_earnings(token_), expected, 1e-9);
    EXPECT_NEAR(history[0]["earnings"].get<double>(), expected, 1e-9);
  } else {
    EXPECT_EQ(reply.body["data"]["paid"], false);
    EXPECT_EQ(reply.body["data"]["reward"], 0);
    EXPECT_EQ(reply.body["message"], "结果已记录，未包含可核验的计算结果，不计收益");
    EXPECT_DOUBLE_EQ(api_->total_earnings(token_), 0.0);
    EXPECT_EQ(history[0]["earnings"], 0);
    // Sending it again changes nothing and says so again.
    const Reply again = api_->post("/api/v1/compute/tasks/result", body, token_);
    EXPECT_EQ(again.body["success"], true);
    EXPECT_EQ(again.body["data"]["duplicate"], true);
    EXPECT_EQ(again.body["data"]["paid"], false);
    EXPECT_DOUBLE_EQ(api_->total_earnings(token_), 0.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Results, QueueShapeTest, ::testing::ValuesIn(queue_cases()),
                         [](const ::testing::TestParamInfo<QueueCase>& info) {
                           std::string name;
                           for (const char c : info.param.name) {
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           }
                           return name;
                         });

class EveryTypeTest : public TaskTest, public ::testing::WithParamInterface<std::string> {
 protected:
  void adjust(ServiceConfig& config) override { config.task_types = {GetParam()}; }
};

TEST_P(EveryTypeTest, ExecutorFormPassesItsCheckAndIsPaidByDuration) {
  const std::string type = GetParam();
  const json task = api_->pull(token_, node_, 1).at(0);
  ASSERT_EQ(task["type"], type);
  clock_.advance_ms(9000);
  const Reply reply = submit_executor_form(task, reference_result(type, task["data"]), 1.5, node_);
  ASSERT_EQ(reply.body["success"], true) << reply.text;
  // Paid for the reported 1.5 s, which lies within the 9 s the task was held.
  const double expected = std::round(rate_per_second(type) * 1.5 * 10000) / 10000;
  EXPECT_NEAR(api_->total_earnings(token_), expected, 1e-9);
  const json records = api_->get("/api/v1/users/earnings", token_).body["data"]["earnings"];
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["earnings_type"], "task_completion");
}

INSTANTIATE_TEST_SUITE_P(AllWorkloads, EveryTypeTest, ::testing::ValuesIn(workload_types()));

// Every output member of every type, forged as a node that skipped the work
// would forge it: a number made up in its range, a digest of other data, a
// flag or a text that does not hold; and a whole result copied from another
// task of the type. Each is refused with its check's text and pays nothing,
// while the honest result is paid, booked as verified and kept without its
// lists of part digests.
struct MemberForgery {
  std::string what;
  std::function<void(json& result)> forge;
};

bool is_hex_digest(const json& value) {
  return value.is_string() &&
         std::regex_match(value.get<std::string>(), std::regex("[0-9a-f]{64}"));
}

// A number of the same kind and range as `value`, never equal to it.
json made_up_number(const json& value, std::mt19937_64& random) {
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    std::int64_t n = v;
    while (n == v) n = std::uniform_int_distribution<std::int64_t>(0, 2 * std::abs(v) + 10)(random);
    return n;
  }
  const double v = value.get<double>();
  double n = v;
  while (n == v) {
    n = v >= 0 && v <= 1 ? std::uniform_real_distribution<double>(0, 1)(random)
                         : v * std::uniform_real_distribution<double>(0.5, 1.5)(random);
  }
  return n;
}

// Walks a result's members: every member of an object, the first and last
// element of a list, a list of digests or numbers also as a whole (a node
// that skipped the work makes them all up). Each forgery is applied to the
// honest result of the task it is sent for.
void collect_forgeries(const json::json_pointer& at, const json& value, std::mt19937_64& random,
                       std::vector<MemberForgery>& out) {
  const auto add = [&](const std::string& how, std::function<json(const json&)> replace) {
    out.push_back({at.to_string() + " " + how,
                   [at, replace = std::move(replace)](json& r) { r[at] = replace(r[at]); }});
  };
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      // A measured time, not an output: nothing can show it wrong.
      if (key == "inferenceTime") continue;
      collect_forgeries(at / key, member, random, out);
    }
  } else if (value.is_array() && !value.empty() &&
             std::all_of(value.begin(), value.end(), is_hex_digest)) {
    add("digests of other data", [](const json& list) {
      json other = json::array();
      for (std::size_t i = 0; i < list.size(); ++i) {
        other.push_back(sha256_hex("other data " + std::to_string(i)));
      }
      return other;
    });
  } else if (value.is_array() && !value.empty() && value[0].is_number()) {
    add("numbers made up", [&random](const json& list) {
      json made_up = list;
      for (json& n : made_up) n = made_up_number(n, random);
      return made_up;
    });
    // One part's encoded size of many is found out only when that part is
    // among those redone; the sizes of parts are forged all at once above.
    const std::string name = at.back();
    if (name != "bandBytes" && name != "segmentBytes") {
      collect_forgeries(at / 0, value[0], random, out);
    }
  } else if (value.is_array() && !value.empty()) {
    collect_forgeries(at / 0, value[0], random, out);
    if (value.size() > 1) collect_forgeries(at / (value.size() - 1), value.back(), random, out);
  } else if (is_hex_digest(value)) {
    add("a digest of other data", [](const json&) { return sha256_hex("other data"); });
  } else if (value.is_number()) {
    add("made up", [&random](const json& v) { return made_up_number(v, random); });
  } else if (value.is_boolean()) {
    add("flipped", [](const json& v) { return !v.get<bool>(); });
  } else if (value.is_string()) {
    add("another text", [](const json& v) { return v.get<std::string>() + "x"; });
  }
}

class ForgedMemberTest : public TaskTest, public ::testing::WithParamInterface<std::string> {
 protected:
  void adjust(ServiceConfig& config) override {
    config.pool_size = 2;
    config.task_types = {GetParam()};
  }

  // A refused task goes back to the pool and comes out again; its honest
  // result is made once.
  const json& honest_result(const json& task) {
    auto it = honest_.find(task["id"]);
    if (it == honest_.end()) {
      it = honest_.emplace(task["id"], reference_result(GetParam(), task["data"])).first;
    }
    return it->second;
  }

  std::pair<std::int64_t, std::int64_t> booked(const std::string& id) {
    Database db(dir_.path() / "service.db");
    sqlite3_busy_timeout(db.handle(), 5000);
    Statement st(db, "SELECT verified, COALESCE(earned_units, 0) FROM tasks WHERE id = ?");
    st.bind_all(id);
    if (!st.step()) return {-1, -1};
    return {st.integer(0), st.integer(1)};
  }

  std::map<std::string, json> honest_;
};

TEST_P(ForgedMemberTest, EveryForgedOutputIsRefusedAndTheHonestOneIsPaid) {
  const std::string type = GetParam();
  std::mt19937_64 random(99);
  const json first = api_->pull(token_, node_, 1).at(0);
  std::vector<MemberForgery> forgeries;
  collect_forgeries(json::json_pointer(), honest_result(first), random, forgeries);
  // Another task of the type; a general computation of the same complexity
  // would have the same result, so one of another complexity.
  json other_task = honest_result(first);
  while (other_task == honest_result(first)) {
    other_task = reference_result(type, small_task_params(type, random));
  }
  forgeries.push_back({"a result of another task", [&](json& r) { r = other_task; }});
  ASSERT_GT(forgeries.size(), 4u);

  json task = first;
  for (const MemberForgery& f : forgeries) {
    SCOPED_TRACE(f.what);
    json forged = honest_result(task);
    f.forge(forged);
    ASSERT_NE(forged, honest_result(task));
    clock_.advance_ms(1000);
    const Reply reply = submit_executor_form(task, forged, 0.5, node_);
    EXPECT_EQ(reply.body["success"], false) << reply.text.substr(0, 300);
    EXPECT_EQ(reply.error().rfind("结果校验失败: ", 0), 0u) << reply.error();
    EXPECT_DOUBLE_EQ(api_->total_earnings(token_), 0.0);
    task = api_->pull(token_, node_, 1).at(0);
  }

  clock_.advance_ms(1000);
  const Reply paid = submit_executor_form(task, honest_result(task), 0.5, node_);
  ASSERT_EQ(paid.body["success"], true) << paid.text.substr(0, 300);
  EXPECT_GT(api_->total_earnings(token_), 0.0);
  const auto [verified, units] = booked(task["id"]);
  EXPECT_EQ(verified, 1);
  EXPECT_GT(units, 0);
  const json history = api_->get("/api/v1/compute/tasks/history", token_).body["data"];
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["result"], without_part_lists(honest_result(task)));
}

INSTANTIATE_TEST_SUITE_P(AllWorkloads, ForgedMemberTest, ::testing::ValuesIn(workload_types()));

// A node is paid for the work it reports, but never for longer than it held
// the task, nor for longer than the task's work may take on a slow machine:
// a claim of an hour for seconds of work earns seconds. Checked work earns at
// least 0.0001 ZEQ.
TEST_F(TaskTest, ReportedDurationIsCappedByTheTimeHeldAndTheWorkExpected) {
  const struct {
    std::int64_t held_ms;
    double reported;
    const char* bound;  // which figure the pay follows
  } cases[] = {
      {5000, 1.25, "reported"},
      // Milliseconds of checked work still earn the smallest amount.
      {5000, 0.004, "reported"},
      {1000, 3600.0, "held"},
      {250'000, 3600.0, "expected"},
      {250'000, 1e9, "expected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.bound) + " " + std::to_string(c.reported));
    const json task = api_->pull(token_, node_, 1).at(0);
    const std::string type = task["type"];
    const double expected = expected_seconds(type, task["data"]);
    ASSERT_LT(expected, 250);
    clock_.advance_ms(c.held_ms);
    const double before = api_->total_earnings(token_);
    const Reply reply =
        submit_executor_form(task, reference_result(type, task["data"]), c.reported, node_);
    ASSERT_EQ(reply.body["success"], true) << reply.text;
    const std::string bound = c.bound;
    const double seconds = bound == "reported" ? c.reported
                           : bound == "held"   ? static_cast<double>(c.held_ms) / 1000
                                               : expected;
    EXPECT_NEAR(reply.body["data"]["duration"].get<double>(), seconds, 1e-6);
    const auto units = std::max<long long>(1, std::llround(rate_per_second(type) * seconds * 1e4));
    EXPECT_NEAR(api_->total_earnings(token_) - before, static_cast<double>(units) / 1e4, 1e-9);
  }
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
  EXPECT_EQ(reply.error(), "结果校验失败: 哈希链结果不正确");
  EXPECT_DOUBLE_EQ(api_->total_earnings(token_), 0.0);
  EXPECT_TRUE(api_->get("/api/v1/compute/tasks/history", token_).body["data"].empty());

  // The task went back to the pool: the next pull hands it out again.
  EXPECT_EQ(api_->pull(token_, node_, 1).at(0)["id"], task["id"]);
}

// A task is judged before the store is taken, whoever sends the result; only
// the holder's refused result may put it back in the pool.
TEST_F(SmallPoolTest, AResultFromAnAccountThatDoesNotHoldTheTaskNeitherFreesNorPaysIt) {
  const std::string rival = api_->sign_up_and_in("rival@example.com", "rival");
  const std::string rival_node = api_->register_node(rival, "rival-node");
  const json task = api_->pull(token_, node_, 1).at(0);
  const json honest = reference_result("hash_calculation", task["data"]);
  json forged = honest;
  forged["hash"] = std::string(64, '0');
  clock_.advance_ms(2000);

  for (const json& output : {forged, honest}) {
    const Reply reply = api_->post("/api/v1/compute/tasks/result",
                                   {{"task_id", task["id"]}, {"result", queue_report(output)}},
                                   rival);
    EXPECT_EQ(reply.body["success"], false) << output;
    EXPECT_EQ(reply.error(), "任务未分配给此节点或租约已过期") << output;
  }
  // Still leased to its holder, who is paid for it.
  EXPECT_NE(api_->pull(rival, rival_node, 1).at(0)["id"], task["id"]);
  EXPECT_EQ(submit_executor_form(task, honest, 1.5, node_).body["success"], true);
  EXPECT_GT(api_->total_earnings(token_), 0.0);
  EXPECT_DOUBLE_EQ(api_->total_earnings(rival), 0.0);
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
  const json honest = {
      {"task_id", task["id"]},
      {"result", queue_report(reference_result("hash_calculation", task["data"]))}};
  const Reply late = api_->post("/api/v1/compute/tasks/result", honest, token_);
  EXPECT_EQ(late.body["success"], false);
  EXPECT_EQ(late.error(), "任务未分配给此节点或租约已过期");
  clock_.advance_ms(1000);
  EXPECT_EQ(api_->post("/api/v1/compute/tasks/result", honest, rival).body["success"], true);
  EXPECT_DOUBLE_EQ(api_->total_earnings(token_), 0.0);
  EXPECT_GT(api_->total_earnings(rival), 0.0);
}

// Nobody took the task over, yet the lease is what the holder was paid to
// keep: a result after it lapsed is refused, and the task is open again.
TEST_F(SmallPoolTest, AResultAfterTheLeaseLapsedIsRefusedEvenWithNoOtherPull) {
  const json task = api_->pull(token_, node_, 1).at(0);
  const json honest = reference_result("hash_calculation", task["data"]);
  clock_.advance_ms(60'000);
  for (const auto& send : std::vector<std::function<Reply()>>{
           [&] { return submit_executor_form(task, honest, 1.5, node_); },
           [&] {
             return api_->post("/api/v1/compute/tasks/result",
                               {{"task_id", task["id"]}, {"result", queue_report(honest)}},
                               token_);
           }}) {
    const Reply late = send();
    EXPECT_EQ(late.body["success"], false) << late.text;
    EXPECT_EQ(late.error(), "任务未分配给此节点或租约已过期");
  }
  EXPECT_DOUBLE_EQ(api_->total_earnings(token_), 0.0);
  EXPECT_EQ(api_->pull(token_, node_, 1).at(0)["id"], task["id"]);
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

// Leases outlast the online window, so a silent node can still hold a task.
class NodeLimitTest : public TaskTest {
 protected:
  void adjust(ServiceConfig& config) override { config.lease_ms = 2 * kOnlineWindowMs; }

  Reply register_body(const json& body) {
    return api_->post("/api/v1/compute/clients/register", body, token_);
  }
};

TEST_F(NodeLimitTest, AnAccountHasAtMostTenActiveNodes) {
  std::set<std::string> ids = {node_};
  for (int i = 1; i < 10; ++i) {
    const Reply reply = register_body(json::object());
    ASSERT_EQ(reply.body["success"], true) << i << reply.text;
    ids.insert(reply.body["nodeId"].get<std::string>());
  }
  ASSERT_EQ(ids.size(), 10u);
  for (const json& body : {json::object(), json{{"id", "another-machine"}}}) {
    const Reply refused = register_body(body);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body["success"], false);
    EXPECT_EQ(refused.error(),
              "此账户同时在线的节点已达上限（10个），请关闭不用的节点，或在其离线5分钟后再试");
  }
  // A machine that registers again keeps its node and takes no new place.
  EXPECT_EQ(api_->register_node(token_, node_), node_);
  // Other accounts have places of their own.
  const std::string other = api_->sign_up_and_in("other@example.com", "other");
  EXPECT_FALSE(api_->register_node(other, "other-machine").empty());

  // Nodes that fall silent free their places, unless they still hold a task.
  const std::string holder = *std::next(ids.begin());
  ASSERT_EQ(api_->pull(token_, holder, 1).size(), 1u);
  clock_.advance_ms(kOnlineWindowMs + 1);
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(register_body(json::object()).body["success"], true) << i;
  }
  EXPECT_EQ(register_body(json::object()).status, 403);
}

TEST_F(NodeLimitTest, NodesThatFellSilentDoNotWidenTheAccountsShareOfTasks) {
  start([](ServiceConfig& c) {
    c.max_nodes_per_account = 2;
    c.max_leases_per_node = 3;
  });
  token_ = api_->sign_in("node-owner@example.com", "secret-pass");
  std::vector<std::string> nodes = {node_, api_->register_node(token_, "second")};
  clock_.advance_ms(kOnlineWindowMs + 1);
  nodes.push_back(api_->register_node(token_, "third"));
  nodes.push_back(api_->register_node(token_, "fourth"));

  std::size_t leased = 0;
  for (const std::string& node : nodes) leased += api_->pull(token_, node, 10).size();
  EXPECT_EQ(leased, 6u);  // two nodes' worth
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
  // A simulated run carries no output to check, so it is listed and unpaid.
  EXPECT_EQ(item["earnings"], 0);
  EXPECT_EQ(item["result"]["status"], "completed");
}

}  // namespace
}  // namespace zeq::service::testing
