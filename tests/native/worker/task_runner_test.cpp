// The host's task runner driving the real program in its worker mode, with the
// test hooks: what a task's outcome says, what becomes of its worker process,
// and how the user's limits show on those processes.
#include "worker/task_runner.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "children.h"

namespace zeq::worker {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using zeq::testing::eventually;
using zeq::testing::gone;
using zeq::testing::read_text;
using zeq::testing::stat_fields;
using zeq::testing::state_of;

// Command line of the workers in most tests here: the real program in its worker mode. Scripts
// take its place where a worker has to misbehave.
const std::vector<std::string> program = {ZEQ_PROGRAM, "--worker"};

// The priority comes before the time limit in the parameters but after it in the TaskRequest,
// since more tests set a priority. A time limit of 0ms means none: the sleeper runs on until it is
// cancelled.
TaskRequest task(std::string type, json params = json::object(), double priority = 0,
                 std::chrono::milliseconds time_limit = 0ms) {
  return {std::move(type), std::move(params), time_limit, priority};
}

const TaskRequest echo = task("test.echo", {{"text", "二"}});
// Runs until cancelled or past its time.
const TaskRequest sleeper = task("test.sleep", {{"ms", 600'000}});

// The request is moved into the thread's function, but the runner is held by reference and must
// outlive the future. A future from std::async waits in its destructor until run() has returned,
// so declare the runner first, and cancel a sleeper before its future goes out of scope.
std::future<TaskOutcome> in_background(TaskRunner& runner, TaskRequest request, std::stop_token cancel = {}) {
  return std::async(std::launch::async, [&runner, request = std::move(request), cancel] {
    return runner.run(request, cancel);
  });
}

// Waits until `count` workers are alive; their pids.
std::vector<pid_t> workers_alive(const TaskRunner& runner, std::size_t count) {
  // Filled anew at each look, so both the failure message and the return value show the last list
  // seen. A timeout does not stop the test but returns that list, which is why callers take the
  // first pid with at(), which throws on an empty list.
  std::vector<pid_t> pids;
  EXPECT_TRUE(eventually([&] { return (pids = runner.worker_pids()).size() == count; })) << "workers: " << pids.size();
  return pids;
}

class TaskRunnerTest : public ::testing::Test {
 protected:
  // Workers inherit the environment of this process, so the variable has to be set before the
  // first one is started. Without it the worker knows no test.* task types.
  static void SetUpTestSuite() { ::setenv("ZEQ_WORKER_TEST_HOOKS", "1", 1); }
};

TEST_F(TaskRunnerTest, EchoComesBackAndTheWorkerStaysForTheNextTask) {
  TaskRunner runner({.threads = 1}, program);
  // From a thread that ends before the next task: the worker must not end with it.
  TaskOutcome first;
  // join() comes before any use of first, so the outcome is complete and needs no lock.
  std::thread([&] { first = runner.run(echo); }).join();
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(first.result, echo.params);
  EXPECT_GT(first.worker_pid, 0);
  // Start numbers count from 1, which leaves 0 for a task that never started.
  EXPECT_EQ(first.start_order, 1u);

  runner.set_limits({.threads = 3});
  const TaskOutcome spun = runner.run(task("test.spin", {{"ms", 1}}));
  ASSERT_TRUE(spun.ok) << spun.error;
  EXPECT_EQ(spun.result["threads"], 3) << "a change of the limits applies to the next task";
  // The same process serves both tasks, so the thread count must travel with the request and not
  // be fixed when the worker starts.
  EXPECT_EQ(spun.worker_pid, first.worker_pid);
  EXPECT_EQ(spun.start_order, 2u);
}

TEST_F(TaskRunnerTest, TheWorkTimeIsTheWorkerMeasureOfTheTask) {
  TaskRunner runner({}, program);
  const TaskOutcome slept = runner.run(task("test.sleep", {{"ms", 300}}));
  ASSERT_TRUE(slept.ok) << slept.error;
  // A sleep does not return early, so the lower bound holds under any load. No upper bound is set,
  // because a busy machine can stretch the time.
  EXPECT_GE(slept.seconds, 0.3);
  EXPECT_LT(slept.cpu_seconds, slept.seconds) << "sleeping takes no processor";
}

TEST_F(TaskRunnerTest, AFailingTaskFailsAloneAndItsWorkerServesTheNext) {
  struct Case {
    TaskRequest request;
    std::string error;
  };
  TaskRunner runner({}, program);
  // An unknown type, a parameter of the wrong kind and a value out of range. All three are turned
  // down inside the worker, and the echo after each shows by its pid that the process lived
  // through it.
  for (const auto& [request, error] : std::vector<Case>{
           {task("no.such.type"), "不支持的任务类型: no.such.type"},
           {task("test.sleep", {{"ms", "soon"}}), "任务参数无效"},
           {task("test.allocate", {{"bytes", -1}}), "任务参数无效"},
       }) {
    const TaskOutcome failed = runner.run(request);
    EXPECT_FALSE(failed.ok) << request.type;
    EXPECT_EQ(failed.error, error);
    const TaskOutcome next = runner.run(echo);
    EXPECT_TRUE(next.ok) << next.error;
    EXPECT_EQ(next.worker_pid, failed.worker_pid) << request.type;
  }
}

TEST_F(TaskRunnerTest, ACrashFailsOnlyItsTaskAndTheNextRunsInAFreshWorker) {
  TaskRunner runner({}, program);
  const TaskOutcome crashed = runner.run(task("test.crash"));
  EXPECT_FALSE(crashed.ok);
  // Signal 11 is SIGSEGV on Linux. The text is built from how the process ended, as a crashed
  // worker sends no reply.
  EXPECT_EQ(crashed.error, "任务进程异常退出（信号 11）");
  // Checked without waiting: by the time run() returns, the dead worker has already been reaped.
  EXPECT_TRUE(gone(crashed.worker_pid));
  const TaskOutcome next = runner.run(echo);
  EXPECT_TRUE(next.ok) << next.error;
  EXPECT_NE(next.worker_pid, crashed.worker_pid);
}

TEST_F(TaskRunnerTest, ATaskPastItsTimeIsKilledWithItsWorker) {
  TaskRunner runner({}, program);
  // A copy, because sleeper is shared by the tests. It asks for ten minutes, so only the limit of
  // 500 ms can end it this soon.
  TaskRequest late = sleeper;
  late.time_limit = 500ms;
  const TaskOutcome outcome = runner.run(late);
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.error, "任务超时");
  EXPECT_TRUE(gone(outcome.worker_pid)) << "the worker is ended and reaped";
  // The killed worker has to leave the list before run() returns, or the next task could be handed
  // to a dead process.
  EXPECT_TRUE(runner.worker_pids().empty());
  const TaskOutcome next = runner.run(echo);
  EXPECT_TRUE(next.ok) << next.error;
  EXPECT_NE(next.worker_pid, outcome.worker_pid);
}

TEST_F(TaskRunnerTest, CancellingARunningTaskKillsItsWorker) {
  TaskRunner runner({}, program);
  std::stop_source cancel;
  auto running = in_background(runner, sleeper, cancel.get_token());
  // Cancelling must wait until the worker is alive. A task cancelled in the queue gives the same
  // error text but a worker_pid of 0, and this test would then exercise the other path.
  const pid_t worker = workers_alive(runner, 1).at(0);
  cancel.request_stop();
  const TaskOutcome outcome = running.get();
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.error, "任务已取消");
  EXPECT_EQ(outcome.worker_pid, worker);
  EXPECT_TRUE(gone(worker));
}

TEST_F(TaskRunnerTest, TasksBeyondTheConcurrencyWaitAndCanBeCancelledWhileWaiting) {
  TaskRunner runner({.concurrency = 2}, program);
  std::stop_source cancel_running;
  std::stop_source cancel_waiting;
  auto first = in_background(runner, sleeper, cancel_running.get_token());
  auto second = in_background(runner, sleeper, cancel_running.get_token());
  // Both places have to be taken before the third task arrives, otherwise the third could get one
  // and a different task would be the one that waits.
  const std::vector<pid_t> workers = workers_alive(runner, 2);
  auto third = in_background(runner, sleeper, cancel_waiting.get_token());
  ASSERT_TRUE(eventually([&] { return runner.queued() == 1; }));

  cancel_waiting.request_stop();
  const TaskOutcome waited = third.get();
  EXPECT_EQ(waited.error, "任务已取消");
  EXPECT_EQ(waited.worker_pid, 0) << "it never got a worker";
  EXPECT_EQ(waited.start_order, 0u);
  // Compares the pids in order as well, so the list must keep its order while the workers stay the
  // same.
  EXPECT_EQ(runner.worker_pids(), workers) << "the running tasks go on";
  // A wait of zero only looks: timeout means that run() has not returned yet.
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);

  // Both running tasks hold tokens of this one source, so a single request stops them both.
  cancel_running.request_stop();
  EXPECT_EQ(first.get().error, "任务已取消");
  EXPECT_EQ(second.get().error, "任务已取消");
  for (const pid_t pid : workers) EXPECT_TRUE(gone(pid));
}

TEST_F(TaskRunnerTest, QueuedTasksRunHighestKeyFirstAndEqualKeysInArrivalOrder) {
  // With one place only, the queued tasks run strictly one after another and their start numbers
  // give the order the queue chose.
  TaskRunner runner({.release_memory_when_idle = true, .concurrency = 1}, program);
  std::stop_source cancel_blocker;
  auto blocker = in_background(runner, sleeper, cancel_blocker.get_token());
  // The blocker must hold the only place before anything else is submitted, or the first task
  // would run at once and never be queued.
  workers_alive(runner, 1);
  struct Queued {
    std::string name;
    double key;
  };
  // Sorted by key this gives b and d (5), c and f (3), a (1), e (-2). Two pairs share a key to
  // show that the earlier arrival goes first, and the negative key comes after all the others.
  const std::vector<Queued> submitted = {{"a", 1}, {"b", 5}, {"c", 3}, {"d", 5}, {"e", -2}, {"f", 3}};
  std::vector<std::future<TaskOutcome>> outcomes;
  for (const auto& [name, key] : submitted) {
    outcomes.push_back(in_background(runner, task("test.echo", {{"name", name}}, key)));
    // One at a time, so that the arrival order is the order written here.
    ASSERT_TRUE(eventually([&] { return runner.queued() == outcomes.size(); }));
  }
  cancel_blocker.request_stop();
  EXPECT_EQ(blocker.get().error, "任务已取消");

  std::vector<std::pair<std::uint64_t, std::string>> ran;
  pid_t worker = 0;
  // The futures are read in the order of submission, which says nothing about when each task ran.
  // That is taken from start_order.
  for (auto& future : outcomes) {
    const TaskOutcome outcome = future.get();
    ASSERT_TRUE(outcome.ok) << outcome.error;
    ran.emplace_back(outcome.start_order, outcome.result["name"]);
    // The blocker's worker was killed when it was cancelled, so the pid to compare with comes from
    // the first outcome read here.
    if (worker == 0) worker = outcome.worker_pid;
    EXPECT_EQ(outcome.worker_pid, worker) << "released only when nothing waits";
  }
  // Pairs compare by their first member, so this sorts the names by start number.
  std::sort(ran.begin(), ran.end());
  std::vector<std::string> order;
  for (const auto& [start, name] : ran) order.push_back(name);
  EXPECT_EQ(order, (std::vector<std::string>{"b", "d", "c", "f", "a", "e"}));
  EXPECT_TRUE(eventually([&] { return gone(worker); })) << "released once the queue is empty";
}

TEST_F(TaskRunnerTest, ReleasingMemoryWhenIdleDecidesWhetherTheWorkerStays) {
  for (const bool release : {true, false}) {
    TaskRunner runner({.release_memory_when_idle = release}, program);
    const TaskOutcome first = runner.run(echo);
    ASSERT_TRUE(first.ok) << first.error;
    // One comparison covers both settings: the worker must be gone when release is true and still
    // there when it is false. Nothing waits here, so the release must be finished before run()
    // returns.
    EXPECT_EQ(gone(first.worker_pid), release) << "right after the task, release " << release;
    const TaskOutcome second = runner.run(echo);
    ASSERT_TRUE(second.ok) << second.error;
    EXPECT_EQ(second.worker_pid == first.worker_pid, !release) << "release " << release;
  }
}

TEST_F(TaskRunnerTest, ATaskOverItsMemoryBoundFailsAndTheNextGetsAFreshWorker) {
  // 64 << 20 is 67108864 bytes, the 64 MB named in the error text. The tasks below ask for 96 MB,
  // which is over it, and for 16 MB, which is well within.
  TaskRunner runner({.threads = 4, .memory_bytes = 64 << 20}, program);
  const TaskOutcome greedy = runner.run(task("test.allocate", {{"bytes", 96 << 20}}));
  EXPECT_FALSE(greedy.ok);
  EXPECT_EQ(greedy.error, "任务内存超出限制（上限 64 MB）");
  // A worker that ran out of memory is not used again, although the process itself might have gone
  // on.
  EXPECT_TRUE(gone(greedy.worker_pid));

  const TaskOutcome modest = runner.run(task("test.allocate", {{"bytes", 16 << 20}}));
  EXPECT_TRUE(modest.ok) << modest.error;
  EXPECT_NE(modest.worker_pid, greedy.worker_pid);
  // Each thread's stack and malloc arena reserve address space; that is no
  // use of memory.
  const TaskOutcome threaded = runner.run(task("test.spin", {{"ms", 1}}));
  EXPECT_TRUE(threaded.ok) << threaded.error;
  EXPECT_EQ(threaded.result["threads"], 4);

  // This replaces the limits as a whole, so threads returns to its default. The 96 MB that failed
  // before now fit into 256 MB.
  runner.set_limits({.memory_bytes = 256 << 20});
  const TaskOutcome larger = runner.run(task("test.allocate", {{"bytes", 96 << 20}}));
  EXPECT_TRUE(larger.ok) << "the new bound holds from the next task: " << larger.error;
}

TEST_F(TaskRunnerTest, WorkersRunAtIdlePriorityInOneSessionAndAutogroupApartFromTheHost) {
  // Autogroups are weighed per processor: workers in groups of their own
  // would each weigh as much as the one group of all of them.
  TaskRunner runner({.concurrency = 2}, program);
  // One source for both tasks. They run side by side because two workers have to exist at once for
  // their sessions to be compared.
  std::stop_source cancel;
  auto first = in_background(runner, sleeper, cancel.get_token());
  auto second = in_background(runner, sleeper, cancel.get_token());
  const auto workers = workers_alive(runner, 2);
  ASSERT_EQ(workers.size(), 2u);
  for (const pid_t worker : workers) {
    const auto fields = stat_fields(worker);
    // proc(5) numbers the fields of the stat file from 1. The vector begins with field 3, the
    // state, so field n is at index n - 3. Field 41, the policy, is the highest one used and sits
    // at 38, so more than 38 entries are needed.
    ASSERT_GT(fields.size(), 38u);
    const int policy = std::stoi(fields[41 - 3]);
    const int nice = std::stoi(fields[19 - 3]);
    // Either one is enough: the idle policy, or the lowest ordinary priority where that policy was
    // not set.
    EXPECT_TRUE(policy == 5 || nice == 19) << "SCHED_IDLE is policy 5; policy " << policy << ", nice " << nice;
    // A group's id is the pid of its leader, so equality means that the worker leads its own
    // group. A signal to that group then reaches its children but no other worker.
    EXPECT_EQ(::getpgid(worker), worker) << "a process group of its own, to be paused and ended whole";
    EXPECT_NE(::getsid(worker), ::getsid(0));
    EXPECT_EQ(::getsid(worker), ::getsid(workers.front()));
    // The file can be absent or hold 0, depending on the kernel and its settings. The autogroup
    // checks are skipped then.
    if (read_text("/proc/sys/kernel/sched_autogroup_enabled").starts_with("1")) {
      EXPECT_NE(read_text("/proc/" + std::to_string(worker) + "/autogroup").find("nice 19"), std::string::npos);
      EXPECT_EQ(read_text("/proc/" + std::to_string(worker) + "/autogroup"),
                read_text("/proc/" + std::to_string(workers.front()) + "/autogroup"));
    }
    // The text includes the padding between the columns of the limits file. A limit of 0 means
    // that a crashing worker writes no core file.
    EXPECT_NE(read_text("/proc/" + std::to_string(worker) + "/limits").find("Max core file size        0"),
              std::string::npos);
  }
  cancel.request_stop();
  EXPECT_EQ(first.get().error, "任务已取消");
  EXPECT_EQ(second.get().error, "任务已取消");
}

TEST_F(TaskRunnerTest, ALauncherThatDiesFailsTheRunningTaskAndANewOneStartsTheNext) {
  TaskRunner runner({}, program);
  auto running = in_background(runner, sleeper);
  const pid_t worker = workers_alive(runner, 1).at(0);
  const auto fields = stat_fields(worker);
  ASSERT_GT(fields.size(), 1u);
  // Field 4 is the parent's pid, and a worker's parent is the launcher. The runner does not hand
  // out that pid, so the test reads it here.
  const pid_t launcher = std::stoi(fields[4 - 3]);
  // If the host were the parent, the kill below would end the test program itself.
  ASSERT_NE(launcher, ::getpid());
  ASSERT_EQ(::kill(launcher, SIGKILL), 0);
  // The signal went to the launcher alone. The worker dies with it, and the task reports that as
  // signal 9.
  EXPECT_EQ(running.get().error, "任务进程异常退出（信号 9）");
  const TaskOutcome next = runner.run(echo);
  EXPECT_TRUE(next.ok) << next.error;
  // The runner notices that its launcher is dead and starts another by itself. The next caller
  // sees no error.
  EXPECT_NE(std::stoi(stat_fields(next.worker_pid).at(4 - 3)), launcher);
}

TEST_F(TaskRunnerTest, AWorkerOverItsProcessorShareIsStoppedAndLetRunAgain) {
  // Processor time is made up here: whether a worker really gets any depends
  // on the load of the machine; the decision is tested in duty_cycle_test.
  std::mutex mutex;
  // busy and used are shared by this thread and the runner, which calls the clock, so both are
  // touched only under the mutex. They are declared before the runner so that they outlive it.
  bool busy = true;
  std::map<pid_t, double> used;
  // Every core of the machine at the supervisor's pace of ten looks a
  // second: far over a tenth of it, however many cores there are.
  const double cores = std::max(1u, std::thread::hardware_concurrency());
  // On four cores each look adds 0.4 core-seconds, about 4 a second where 10 percent allows 0.4.
  // While busy is false the total stands still, so the measured share falls and the worker may run
  // again. A pid not seen before starts at 0.
  const CpuClock made_up = [&](pid_t pid) -> std::optional<double> {
    std::lock_guard lock(mutex);
    if (busy) used[pid] += 0.1 * cores;
    return used[pid];
  };
  TaskRunner runner({.cpu_percent = 10}, program, made_up);
  std::stop_source cancel;
  auto running = in_background(runner, sleeper, cancel.get_token());
  const pid_t worker = workers_alive(runner, 1).at(0);
  EXPECT_TRUE(eventually([&] { return state_of(worker) == 'T'; })) << "stopped";
  // The count goes up with each stop, so a pause shows here even after the worker has been let run
  // again.
  EXPECT_GT(runner.pauses(), 0u);
  {
    std::lock_guard lock(mutex);
    busy = false;
  }
  EXPECT_TRUE(eventually([&] { return state_of(worker) == 'S'; })) << "let run once the window's share is low";
  {
    std::lock_guard lock(mutex);
    busy = true;
  }
  // The second stop shows that letting the worker run does not end the supervision.
  EXPECT_TRUE(eventually([&] { return state_of(worker) == 'T'; })) << "stopped again";
  // The worker is stopped at this moment and could not react to a polite request, so cancelling
  // must work without its help.
  cancel.request_stop();
  EXPECT_EQ(running.get().error, "任务已取消");
  EXPECT_TRUE(gone(worker)) << "a stopped worker is killed all the same";
}

TEST_F(TaskRunnerTest, WithinItsShareAWorkerIsNeverStopped) {
  // One busy thread against a share of one and a half cores (all of a
  // single-core machine), measured from /proc as the client does.
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  // The percentage is of the whole machine. Four cores give 1 + 150 / 4 = 38 percent, about 1.52
  // cores; the added 1 makes up for the division rounding down. One core would give 151, which is
  // cut to 100.
  TaskRunner runner({.cpu_percent = std::min(100, 1 + 150 / cores)}, program);
  const TaskOutcome spun = runner.run(task("test.spin", {{"ms", 300}}));
  EXPECT_TRUE(spun.ok) << spun.error;
  EXPECT_EQ(runner.pauses(), 0u);
}

TEST_F(TaskRunnerTest, AWorkerThatMisbehavesFailsItsTaskWithAClearText) {
  struct Case {
    std::string script;  // what the worker does, in sh; the first request's id is 1
    bool ok;
    std::string error;
  };
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  // The first script answers well and then sleeps, so the reply alone must finish the task. The
  // others end without a reply, or send a line that is no JSON, a reply to another id or one
  // nested too deep. The two that end must be told apart by exit code and signal.
  for (const auto& [script, ok, error] : std::vector<Case>{
           {R"(read line; echo '{"id": 1, "ok": true, "result": 42}'; sleep 600)", true, ""},
           {"exit 3", false, "任务进程异常退出（代码 3）"},
           {"read line; kill -9 $$", false, "任务进程异常退出（信号 9）"},
           {"read line; echo garbage; sleep 600", false, "任务进程通信失败"},
           {R"(read line; echo '{"id": 2, "ok": true, "result": 1}'; sleep 600)", false, "任务进程通信失败"},
           {R"(read line; echo '{"id": 1, "ok": true, "result": )" + deep + "}'; sleep 600", false, "任务进程通信失败"},
       }) {
    // A new runner for each script, because request ids begin at 1 in every runner and the scripts
    // answer with a fixed id. The last argument names the launcher's program, as the shell cannot
    // play that part itself.
    TaskRunner runner({}, {"/bin/sh", "-c", script}, process_cpu_seconds, ZEQ_PROGRAM);
    const TaskOutcome outcome = runner.run(echo);
    EXPECT_EQ(outcome.ok, ok) << script;
    EXPECT_EQ(outcome.error, error) << script;
    // The worker that answered well is still asleep in its script and may be kept, so only the
    // failed ones must be gone.
    if (!ok) {
      EXPECT_TRUE(gone(outcome.worker_pid)) << script;
    }
  }
  TaskRunner missing({}, {"/nonexistent/zeq-worker", "--worker"});
  const TaskOutcome outcome = missing.run(echo);
  EXPECT_EQ(outcome.error, "任务进程无法启动");
  // No process ever ran, so there is no pid to report.
  EXPECT_EQ(outcome.worker_pid, 0);
}

TEST_F(TaskRunnerTest, ParametersThatCannotBeSentFailTheTaskNotTheHost) {
  TaskRunner runner({}, program);
  json deep = json::parse(std::string(100000, '[') + std::string(100000, ']'));
  EXPECT_EQ(runner.run(task("test.echo", std::move(deep))).error, "任务参数无效");
  // The byte c3 opens a two-byte UTF-8 character, but 28 is a plain parenthesis and cannot
  // complete it. The text fails while the request is being written, before the worker sees it.
  EXPECT_EQ(runner.run(task("test.echo", {{"text", std::string("\xc3\x28")}})).error, "任务参数无效");
  // NaN compares false with every number, itself included, so a queue ordered by such a key would
  // lose its order. The task has to run all the same.
  const TaskOutcome nan_key = runner.run(task("test.echo", {}, std::nan("")));
  EXPECT_TRUE(nan_key.ok) << nan_key.error;
}

TEST_F(TaskRunnerTest, ShutdownCancelsWhatRunsAndWhatComesAfter) {
  auto runner = std::make_unique<TaskRunner>(WorkerLimits{}, program);
  auto running = in_background(*runner, sleeper);
  const pid_t worker = workers_alive(*runner, 1).at(0);
  // Called while another thread is inside run(). That call must come back with an outcome of its
  // own and not be left waiting.
  runner->shutdown();
  EXPECT_EQ(running.get().error, "任务已取消");
  EXPECT_TRUE(gone(worker));
  // After shutdown a new task is answered as cancelled at once, and no new worker is started for
  // it.
  EXPECT_EQ(runner->run(echo).error, "任务已取消");
  // Destroying a runner that has already been shut down has to work too.
  runner.reset();
}

TEST_F(TaskRunnerTest, DestroyingTheRunnerEndsItsIdleWorkers) {
  auto runner = std::make_unique<TaskRunner>(WorkerLimits{.concurrency = 2}, program);
  auto first = in_background(*runner, echo);
  auto second = in_background(*runner, echo);
  // The two tasks may overlap or not: if one ends early its worker can serve the other, and both
  // pids are then the same. The checks hold either way.
  std::vector<pid_t> workers = {first.get().worker_pid, second.get().worker_pid};
  for (const pid_t pid : workers) ASSERT_FALSE(gone(pid));
  runner.reset();
  // Checked without waiting, so the destructor must have ended and reaped the workers before it
  // returns.
  for (const pid_t pid : workers) EXPECT_TRUE(gone(pid));
}

}  // namespace
}  // namespace zeq::worker
