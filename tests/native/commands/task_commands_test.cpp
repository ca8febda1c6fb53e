// Compute tasks through the bridge: run_task hands them to real worker
// processes (the client's program in its worker mode, with the test hooks),
// cancel_task ends one, and bad calls are turned away before anything starts.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/command_table.h"
#include "bridge/dispatcher.h"
#include "fake_facts.h"
#include "desktop/power_source.h"
#include "recording_reply.h"
#include "workloads/plain.h"
#include "worker/task_runner.h"

namespace zeq::bridge {
namespace {

using nlohmann::json;
using namespace zeq::testing;
using namespace std::chrono_literals;

// A set of limits that passes validation. Tests change one entry at a time, so a refusal can be
// traced to that entry.
json limits(int memory_mb = 1024) {
  return {{"threads", 2},     {"cpuPercent", 100}, {"memoryMb", memory_mb}, {"releaseMemory", true},
          {"concurrency", 2}, {"priority", 0}};
}

// Builds the message as the page would send it. The time limit is in milliseconds, and the tests
// that do not care about it pass 0.
json run_task(const std::string& id, const std::string& type, const json& params, const json& task_limits = limits(),
              int time_limit_ms = 0) {
  return {{"cmd", "run_task"},
          {"args",
           {{"taskId", id}, {"type", type}, {"params", params}, {"limits", task_limits}, {"timeLimitMs", time_limit_ms}}}};
}

class TaskCommandsTest : public ::testing::Test {
 protected:
  // Runs once, before the suite's first test and so before any dispatcher is built. The last
  // argument replaces a value already set in the environment.
  static void SetUpTestSuite() { ::setenv("ZEQ_WORKER_TEST_HOOKS", "1", 1); }

  Dispatcher dispatcher{app::program_commands({.api = std::make_shared<api_client::ApiClient>("http://127.0.0.1:9"),
                                                .facts = std::make_shared<FakeFacts>(),
                                                .worker_command = {ZEQ_PROGRAM, "--worker"}}),
                        SystemOpener{}, 2};

  // Returns without waiting for the answer, so a test can act while the task is still running. The
  // reply is shared, so it outlives this call for both the test and the dispatcher.
  std::shared_ptr<RecordingReply> send(const json& message) {
    // Workers run at idle priority and crawl while the machine is busy.
    auto reply = std::make_shared<RecordingReply>(300s);
    dispatcher.handle("main", message.dump(), reply);
    return reply;
  }
  Answered call(const json& message) { return send(message)->wait(); }
};

TEST_F(TaskCommandsTest, ATaskRunsInAWorkerAndAnswersItsResultAndTimes) {
  const json params = {{"input", "héllo wörld"}};
  const Answered answer = call(run_task("t1", "data_compression", params));
  ASSERT_TRUE(answer.resolved) << answer.text;
  const json reply = json::parse(answer.text);
  // The expected value comes from running the same workload inside the test process. The accented
  // input also shows that text outside ASCII survives the trip to the worker and back.
  EXPECT_EQ(reply["result"], workloads::run_data_compression(params, {}));
  // Times differ from run to run, so only their sign is checked.
  EXPECT_GE(reply["seconds"].get<double>(), 0);
  EXPECT_GE(reply["cpuSeconds"].get<double>(), 0);
}

TEST_F(TaskCommandsTest, AWorkloadsRefusalAndACrashFailOnlyTheirTask) {
  const Answered refused = call(run_task("t1", "video_encoding",
                                         {{"codec", "h265"}, {"resolution", "720p"}, {"bitrate", "2500k"},
                                          {"duration", 10}, {"seed", "1"}}));
  EXPECT_FALSE(refused.resolved);
  EXPECT_EQ(refused.text, "此客户端不支持 h265 编码");

  // An explicit empty object is needed: bare braces would make a JSON null, and params has to be
  // an object.
  const Answered crashed = call(run_task("t2", "test.crash", json::object()));
  EXPECT_FALSE(crashed.resolved);
  EXPECT_NE(crashed.text.find("任务进程异常退出"), std::string::npos) << crashed.text;

  // Uses the same dispatcher as the refused and the crashed task, so success here shows that
  // neither of them stopped it from running more work.
  const Answered next = call(run_task("t3", "compute", {{"complexity", 1000}}));
  EXPECT_TRUE(next.resolved) << next.text;
}

TEST_F(TaskCommandsTest, CancelEndsTheRunningTaskAndItsIdCanRunAgain) {
  // Sleeps for 600000 ms, ten minutes, while the reply waits 300 seconds at most. An answer in
  // time therefore has to come from the cancellation.
  const auto running = send(run_task("long", "test.sleep", {{"ms", 600000}}));
  // A second task under the same id is refused while the first runs.
  const Answered twin = call(run_task("long", "compute", {{"complexity", 10}}));
  EXPECT_FALSE(twin.resolved);
  EXPECT_EQ(twin.text, "任务已在运行: long");

  const Answered cancelled = call({{"cmd", "cancel_task"}, {"args", {{"taskId", "long"}}}});
  EXPECT_TRUE(cancelled.resolved) << cancelled.text;
  // The cancel call and the cancelled task are answered separately. Waiting for the task's own
  // answer comes before its id is used again below.
  const Answered ended = running->wait();
  EXPECT_FALSE(ended.resolved);
  EXPECT_EQ(ended.text, worker::cancelled_text);

  EXPECT_TRUE(call(run_task("long", "compute", {{"complexity", 10}})).resolved);
  // Cancelling what is not running is no error.
  EXPECT_TRUE(call({{"cmd", "cancel_task"}, {"args", {{"taskId", "nothing"}}}}).resolved);
}

TEST_F(TaskCommandsTest, TheTimeLimitAndTheMemoryBoundEndTheTask) {
  // A limit of 300 ms against a sleep of 600000 ms, so the task cannot finish first.
  const Answered late = call(run_task("slow", "test.sleep", {{"ms", 600000}}, limits(), 300));
  EXPECT_FALSE(late.resolved);
  EXPECT_EQ(late.text, worker::timed_out_text);

  // Asks for 512 MiB, 536870912 bytes, under a bound of 64 MiB. The limit is passed in MiB, but
  // the message is built from bytes, hence 64 << 20 below.
  const Answered greedy = call(run_task("greedy", "test.allocate", {{"bytes", 512 << 20}}, limits(64)));
  EXPECT_FALSE(greedy.resolved);
  EXPECT_EQ(greedy.text, worker::memory_exceeded_text(64 << 20));
}

TEST_F(TaskCommandsTest, BadCallsAreRefusedNamingTheArgument) {
  const json params = {{"complexity", 10}};
  struct Case {
    json message;
    const char* mentions;
  };
  // Starts from valid limits and replaces a single entry, so the refusal can only concern that
  // key.
  auto with_limit = [&](const char* key, json value) {
    json l = limits();
    l[key] = std::move(value);
    return run_task("x", "compute", params, l);
  };
  // Removes one top-level argument from an otherwise valid call.
  auto without = [&](const char* key) {
    json m = run_task("x", "compute", params);
    m["args"].erase(key);
    return m;
  };
  // Each case pairs a faulty call with the argument its refusal must name; entries inside limits
  // are named with their path. The values cover a missing key, an empty or 300-character id, wrong
  // JSON types such as "4096" or 1 for a boolean, a fraction where a whole number is needed,
  // numbers out of range, and null.
  const std::vector<Case> cases = {
      {without("taskId"), "taskId"},
      {run_task("", "compute", params), "taskId"},
      {run_task(std::string(300, 'x'), "compute", params), "taskId"},
      {without("type"), "type"},
      {run_task("x", "compute", json::array({1})), "params"},
      {run_task("x", "compute", "complexity=10"), "params"},
      {without("limits"), "limits"},
      {run_task("x", "compute", params, json("fast")), "limits"},
      {with_limit("threads", 0), "limits.threads"},
      {with_limit("threads", 1.5), "limits.threads"},
      {with_limit("cpuPercent", 101), "limits.cpuPercent"},
      {with_limit("memoryMb", "4096"), "limits.memoryMb"},
      {with_limit("memoryMb", 1e300), "limits.memoryMb"},
      {with_limit("releaseMemory", 1), "limits.releaseMemory"},
      {with_limit("concurrency", 0), "limits.concurrency"},
      {with_limit("priority", nullptr), "limits.priority"},
      {run_task("x", "compute", params, limits(), -1), "timeLimitMs"},
  };
  for (const Case& c : cases) {
    const Answered answer = call(c.message);
    EXPECT_FALSE(answer.resolved) << c.message.dump();
    // Only the argument's name is looked for, which leaves the rest of the wording free to change.
    EXPECT_NE(answer.text.find(c.mentions), std::string::npos) << answer.text;
  }
  // The arguments are well formed here, so the refusal concerns the type alone.
  const Answered unknown = call(run_task("x", "mine_coins", params));
  EXPECT_FALSE(unknown.resolved);
  EXPECT_EQ(unknown.text, "不支持的任务类型: mine_coins");
}

TEST(PowerSourceTest, AnUnreachableBusLeavesThePowerStateUnknown) {
  const desktop::PowerState state = desktop::read_power_state("unix:path=/nonexistent/zeq-test-bus");
  // Callers have to look at known first: on_battery is also false when nothing could be read.
  EXPECT_FALSE(state.known);
  EXPECT_FALSE(state.on_battery);
}

}  // namespace
}  // namespace zeq::bridge
