// The page's compute tasks, run in the host's worker processes: run_task hands
// a task to the runner on a thread of its own and answers when it ends;
// cancel_task ends one by its id.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "worker/frames.h"
#include "worker/task_runner.h"

namespace zeq::commands {

// run_task's arguments as the page sends them:
//   {taskId: text, type: text, params: object,
//    limits: {threads, cpuPercent, memoryMb, releaseMemory, concurrency, priority},
//    timeLimitMs: whole number, 0 for none}
struct TaskCall {
  std::string task_id;
  worker::TaskRequest request;
  worker::WorkerLimits limits;
};

// Throws std::invalid_argument naming the argument that is missing or wrong.
TaskCall read_task_call(const nlohmann::json& arguments);

// Tasks that may be running or waiting at once; the page runs at most ten.
inline constexpr std::size_t max_tasks_in_hand = 16;

class TaskDesk {
 public:
  // The task's result {result, seconds, cpuSeconds}, or the failure text.
  struct Answer {
    std::optional<nlohmann::json> reply;
    std::string error;
  };
  using Done = std::function<void(Answer)>;

  explicit TaskDesk(std::vector<std::string> worker_command = {"/proc/self/exe", "--worker"});
  // Cancels every task and waits for their threads; each still answers.
  ~TaskDesk();
  TaskDesk(const TaskDesk&) = delete;
  TaskDesk& operator=(const TaskDesk&) = delete;

  // Starts the task and returns at once; `done` is called exactly once, from
  // the task's thread, or here when the task is refused (its id is running
  // already, or too many tasks are in hand). The call's limits apply from
  // this task on.
  void start(TaskCall call, Done done);
  // False when no task of that id is in hand.
  bool cancel(const std::string& task_id);

  std::size_t in_hand() const;

 private:
  struct Running {
    std::stop_source stop;
    std::jthread thread;
  };
  void finished(const std::string& task_id);

  worker::TaskRunner runner_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Running>, std::less<>> running_;
  // Threads of tasks that have answered, joined by the next start or the destructor.
  std::vector<std::jthread> ended_;
};

}  // namespace zeq::commands
