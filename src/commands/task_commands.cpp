/*
 * Checks the page's JSON arguments into a TaskCall and runs each task on its own thread through
 * one shared runner. A started task sits in running_ under its id until its thread calls finished,
 * which moves the thread handle to ended_; only then is the answer given. A thread cannot join
 * itself, so the handles in ended_ wait for a later start or the destructor. mutex_ guards both
 * containers and is not held while `done` runs.
 */
#include "commands/task_commands.h"

#include <cmath>
#include <stdexcept>
#include <utility>

namespace zeq::commands {

namespace {

using nlohmann::json;

[[noreturn]] void wrong(const std::string& name, const std::string& expected) {
  throw std::invalid_argument("invalid args `" + name + "` for command `run_task`: expected " + expected);
}

// `key` is looked up and `name` is what the error shows, such as "threads" and "limits.threads".
// The result refers into `object`, which must outlive it.
const json& member(const json& object, const std::string& key, const std::string& name) {
  const auto it = object.find(key);
  if (it == object.end()) throw std::invalid_argument("command run_task missing required key " + name);
  return *it;
}

// The limit counts bytes, not characters: a Chinese character usually takes three, so 200 bytes
// hold about 66 of them.
std::string text(const json& object, const std::string& key, std::size_t max_bytes) {
  const json& value = member(object, key, key);
  if (!value.is_string() || value.get_ref<const std::string&>().empty() ||
      value.get_ref<const std::string&>().size() > max_bytes) {
    wrong(key, "a text of 1 to " + std::to_string(max_bytes) + " bytes");
  }
  return value.get<std::string>();
}

std::int64_t whole(const json& object, const std::string& key, const std::string& name, std::int64_t low,
                   std::int64_t high) {
  const json& value = member(object, key, name);
  // A float passes when it has no fraction: 4.0 is taken as 4, 4.5 is refused. Infinity equals its
  // own floor, so it has to be ruled out separately.
  const bool whole_number = value.is_number_integer() ||
                            (value.is_number_float() && std::isfinite(value.get<double>()) &&
                             std::floor(value.get<double>()) == value.get<double>());
  if (!whole_number || value.get<double>() < static_cast<double>(low) ||
      value.get<double>() > static_cast<double>(high)) {
    wrong(name, "a whole number from " + std::to_string(low) + " to " + std::to_string(high));
  }
  // The range check must come first, because casting a double outside the target's range is
  // undefined. The bounds used in this file are far below 2^53, so comparing them as doubles is
  // exact.
  return static_cast<std::int64_t>(value.get<double>());
}

constexpr std::int64_t max_memory_mb = std::int64_t{1} << 24;  // 16 TiB: more than any machine holds
// Seven days, 604,800,000 ms.
constexpr std::int64_t max_time_limit_ms = std::int64_t{7} * 24 * 3600 * 1000;

}  // namespace

TaskCall read_task_call(const json& arguments) {
  TaskCall call;
  call.task_id = text(arguments, "taskId", 200);
  call.request.type = text(arguments, "type", 100);
  const json& params = member(arguments, "params", "params");
  if (!params.is_object()) wrong("params", "an object");
  call.request.params = params;
  call.request.time_limit = std::chrono::milliseconds(whole(arguments, "timeLimitMs", "timeLimitMs", 0, max_time_limit_ms));

  const json& limits = member(arguments, "limits", "limits");
  if (!limits.is_object()) wrong("limits", "an object");
  call.limits.threads = static_cast<int>(whole(limits, "threads", "limits.threads", 1, worker::max_task_threads));
  call.limits.cpu_percent = static_cast<int>(whole(limits, "cpuPercent", "limits.cpuPercent", 1, 100));
  // The product is computed in 64 bits: 512 becomes 536,870,912, and the largest allowed value
  // becomes 2^44, well within range.
  call.limits.memory_bytes = whole(limits, "memoryMb", "limits.memoryMb", 1, max_memory_mb) * 1024 * 1024;
  call.limits.concurrency =
      static_cast<int>(whole(limits, "concurrency", "limits.concurrency", 1, static_cast<std::int64_t>(max_tasks_in_hand)));
  const json& release = member(limits, "releaseMemory", "limits.releaseMemory");
  if (!release.is_boolean()) wrong("limits.releaseMemory", "a boolean");
  call.limits.release_memory_when_idle = release.get<bool>();
  const json& priority = member(limits, "priority", "limits.priority");
  if (!priority.is_number() || !std::isfinite(priority.get<double>())) wrong("limits.priority", "a finite number");
  // The page sends priority among the limits, but it belongs to the single request and not to the
  // runner's limits.
  call.request.priority = priority.get<double>();
  return call;
}

TaskDesk::TaskDesk(std::vector<std::string> worker_command) : runner_(worker::WorkerLimits{}, std::move(worker_command)) {}

TaskDesk::~TaskDesk() {
  runner_.shutdown();
  std::vector<std::jthread> threads;
  {
    // Handles are only collected under the lock and joined after it is released. A task thread
    // that is ending needs mutex_ in finished, so joining it here would wait forever.
    std::lock_guard lock(mutex_);
    for (auto& [id, task] : running_) {
      task->stop.request_stop();
      threads.push_back(std::move(task->thread));
    }
    running_.clear();
    for (auto& thread : ended_) threads.push_back(std::move(thread));
    ended_.clear();
  }
  // A task thread that finishes now finds itself gone from running_ and
  // leaves its thread to this vector, which joins on the way out.
  threads.clear();
}

void TaskDesk::start(TaskCall call, Done done) {
  // Declared before the lock and so destroyed after it: the old threads are joined once mutex_ is
  // free again.
  std::vector<std::jthread> joined;
  std::unique_lock lock(mutex_);
  joined.swap(ended_);
  if (running_.contains(call.task_id)) {
    // Unlocked first, so that a callback asking cancel or in_hand does not block on mutex_.
    lock.unlock();
    done({std::nullopt, "任务已在运行: " + call.task_id});
    return;
  }
  if (running_.size() >= max_tasks_in_hand) {
    lock.unlock();
    done({std::nullopt, "同时运行的任务过多，请稍后重试"});
    return;
  }
  // Reached only by accepted tasks; a refused call leaves the limits as they were.
  runner_.set_limits(call.limits);
  auto task = std::make_shared<Running>();
  running_.emplace(call.task_id, task);
  // The thread is created while mutex_ is held, so even a task that ends at once waits in finished
  // until task->thread has been assigned. The captured `task` keeps the stop source alive after
  // the map entry is erased.
  task->thread = std::jthread([this, task, call = std::move(call), done = std::move(done)] {
    const worker::TaskOutcome outcome = runner_.run(call.request, task->stop.get_token());
    // Comes before `done`, so that the id is free and no longer counted when the answer arrives.
    finished(call.task_id);
    if (outcome.ok) {
      done({json{{"result", outcome.result}, {"seconds", outcome.seconds}, {"cpuSeconds", outcome.cpu_seconds}}, {}});
    } else {
      done({std::nullopt, outcome.error});
    }
  });
}

void TaskDesk::finished(const std::string& task_id) {
  std::lock_guard lock(mutex_);
  const auto it = running_.find(task_id);
  if (it == running_.end()) return;  // the desk is closing and holds the thread itself
  // The handle is moved out before the erase, since destroying it on its own thread would make the
  // thread join itself.
  ended_.push_back(std::move(it->second->thread));
  running_.erase(it);
}

bool TaskDesk::cancel(const std::string& task_id) {
  std::lock_guard lock(mutex_);
  const auto it = running_.find(task_id);
  if (it == running_.end()) return false;
  // This only asks: the task stays in running_ until the runner returns, and its answer still
  // comes through `done`.
  it->second->stop.request_stop();
  return true;
}

std::size_t TaskDesk::in_hand() const {
  std::lock_guard lock(mutex_);
  return running_.size();
}

}  // namespace zeq::commands
