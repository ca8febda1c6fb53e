// Runs compute tasks in worker processes of their own, politely: at idle
// priority, all in one session apart from the host's (launcher.h), within the user's memory
// bound and processor share, ended for real when a task's time runs out or it
// is cancelled. A crashing or misbehaving worker fails only its task; the
// next task gets a fresh worker.
//
// The memory bound is RLIMIT_DATA, set by the worker around each task
// (worker_main.cpp): it counts writable private memory (heap, anonymous
// mappings, thread stacks), which is what a workload allocates. RLIMIT_AS
// would also count the 64 MiB of address space glibc reserves, untouched, for
// each thread's malloc arena, and the mapped code, so a task would fail for
// using threads.
//
// The processor share is kept by a supervisor thread that reads the workers'
// processor time from /proc/<pid>/stat every 100 ms while a task runs, and
// stops and continues their process groups (SIGSTOP/SIGCONT, sent by the
// launcher) as the share's credit runs out and comes back (duty_cycle.h).
//
// Without privileges everything here works: setsid, SCHED_IDLE (else nice 19),
// the autogroup's nice, RLIMIT_DATA and SIGSTOP/SIGCONT need none.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "worker/duty_cycle.h"
#include "worker/launcher.h"
#include "worker/process.h"

namespace zeq::worker {

// The user's settings for task work; a change applies from the next task on.
struct WorkerLimits {
  int threads = 1;                        // threads one task may use
  std::int64_t memory_bytes = 0;          // what one task may allocate; 0: no bound
  int cpu_percent = 100;                  // of the whole machine, 1 to 100, shared by all workers
  bool release_memory_when_idle = false;  // end a worker when no task waits for it
  int concurrency = 1;                    // tasks running at once, one worker each
};

struct TaskRequest {
  std::string type;
  nlohmann::json params = nlohmann::json::object();
  std::chrono::milliseconds time_limit{0};  // 0: none; counted from the task's start, not its queueing
  double priority = 0;                      // higher runs first; equal keys in arrival order
};

struct TaskOutcome {
  bool ok = false;
  nlohmann::json result;
  std::string error;
  // The task's work time, from its start in the worker to its end (wall time,
  // including any pauses of the processor share), not its time in the queue.
  double seconds = 0;
  double cpu_seconds = 0;        // processor time the worker spent on it
  pid_t worker_pid = 0;          // the worker that ran it; 0 when none was started
  std::uint64_t start_order = 0;  // 1 for the runner's first task to leave the queue, 2 next...; 0 if none
};

inline constexpr std::string_view timed_out_text = "任务超时";
inline constexpr std::string_view cancelled_text = "任务已取消";
inline constexpr std::string_view start_failed_text = "任务进程无法启动";
inline constexpr std::string_view garbled_text = "任务进程通信失败";
inline constexpr std::string_view bad_params_text = "任务参数无效";
// "任务内存超出限制（上限 N MB）"; "任务内存不足" without a bound.
std::string memory_exceeded_text(std::int64_t memory_bytes);

class Wake;

// Reads how much processor time a worker has used, in seconds.
using CpuClock = std::function<std::optional<double>(pid_t)>;

class TaskRunner {
 public:
  // `command` runs a worker: the program and its arguments. The client starts
  // itself again through /proc/self/exe, which stays valid when the program
  // file is replaced by an update while the client runs. `launcher_program`
  // starts the workers (launcher.h); empty, it is the worker's program.
  // `cpu_clock` is for tests that need a worker to look busy.
  explicit TaskRunner(WorkerLimits limits, std::vector<std::string> command = {"/proc/self/exe", "--worker"},
                      CpuClock cpu_clock = process_cpu_seconds, std::string launcher_program = {});
  // Cancels what is queued or running, waits for those run() calls to return
  // and ends every worker.
  ~TaskRunner();
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  void set_limits(WorkerLimits limits);
  WorkerLimits limits() const;

  // Runs the task and returns how it went; never throws for what the task or
  // its worker does. Waits in the queue while `concurrency` tasks run.
  // Callable from any number of threads at once. A stop requested through
  // `cancel`, while queued or running, fails the task with 任务已取消 and ends
  // its worker.
  TaskOutcome run(const TaskRequest& task, std::stop_token cancel = {});

  // Fails every queued and running task with 任务已取消; later calls fail at once.
  void shutdown();

  // For watching the runner at work (diagnostics and tests).
  std::size_t queued() const;
  std::vector<pid_t> worker_pids() const;
  std::uint64_t pauses() const { return pauses_.load(); }

 private:
  struct Ticket {
    double priority;
    std::uint64_t arrival;
    bool operator<(const Ticket& other) const {
      return priority != other.priority ? priority > other.priority : arrival < other.arrival;
    }
  };
  struct Watched {
    double cpu_seconds = 0;  // as last read
    bool paused = false;
  };
  using Workers = std::vector<std::unique_ptr<WorkerProcess>>;
  struct Spawned {
    std::unique_ptr<WorkerProcess> worker;
    std::string failure;  // why there is no worker
  };

  TaskOutcome queue_and_run(const TaskRequest& task, const std::stop_token& cancel);
  // Runs the task on `worker`, started first if null; leaves it null when
  // the worker was ended. `id` is the task's start order and frame id.
  TaskOutcome run_on(std::unique_ptr<WorkerProcess>& worker, const TaskRequest& task, const WorkerLimits& limits,
                     std::uint64_t id, const std::stop_token& cancel);
  Spawned spawn();
  void supervise();
  void meter_processor_share();
  void resume_all();
  // Takes an idle worker, if one is kept; those found ended go to `to_end`.
  std::unique_ptr<WorkerProcess> take_idle(Workers& to_end);
  // Moves the idle workers no longer wanted into `to_end`.
  void trim_idle(Workers& to_end);
  // Forgets the workers for the supervisor (so that no signal goes to a pid
  // once reaped) and ends them; call without the lock.
  void end_workers(Workers& workers);
  void forget(pid_t pid);

  const std::vector<std::string> command_;
  const std::string launcher_program_;
  const CpuClock cpu_clock_;
  const double machine_cores_;
  mutable std::mutex mutex_;
  std::condition_variable_any turns_;
  std::condition_variable supervisor_wake_;
  WorkerLimits limits_;
  std::set<Ticket> queue_;
  std::uint64_t arrivals_ = 0;
  std::uint64_t started_ = 0;  // tasks that left the queue
  int busy_ = 0;     // tasks given a worker
  int callers_ = 0;  // run() calls not yet returned
  Workers idle_;
  std::map<pid_t, Watched> watched_;
  std::set<const Wake*> running_wakes_;  // of the tasks running, rung by shutdown()
  std::vector<std::shared_ptr<std::promise<Spawned>>> spawn_orders_;
  double workers_cpu_seconds_ = 0;
  DutyCycle duty_cycle_;
  std::atomic<bool> stopping_{false};
  bool supervisor_exit_ = false;
  std::atomic<std::uint64_t> pauses_{0};
  std::shared_ptr<Launcher> launcher_;  // the supervisor's alone; started with the first worker
  std::thread supervisor_;
};

}  // namespace zeq::worker
