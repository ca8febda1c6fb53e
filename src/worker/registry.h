// The task types a worker can run, each a workload function looked up by name.
// The client's workloads register themselves in the worker's entry; the test
// hooks are added only when ZEQ_WORKER_TEST_HOOKS=1.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zeq::worker {

// What a running workload may know of its surroundings.
class WorkContext {
 public:
  WorkContext(int threads, const std::atomic<bool>& stop) : threads_(threads), stop_(&stop) {}

  // How many threads the task may keep busy.
  int threads() const { return threads_; }
  // True once the worker is asked to end (SIGTERM, or the host went away); a
  // long workload checks it now and then and returns early. The host does not
  // rely on it: a task past its time is ended with SIGKILL.
  bool should_stop() const { return stop_->load(std::memory_order_relaxed); }

 private:
  int threads_;
  const std::atomic<bool>* stop_;
};

// Returns the task's result, or throws: the exception's what() becomes the
// task's error text, and std::bad_alloc reports that memory ran out.
using Workload = std::function<nlohmann::json(const nlohmann::json& params, const WorkContext& context)>;

class Registry {
 public:
  // A later workload of the same type replaces the earlier one.
  void add(std::string type, Workload workload);
  // Null when no workload has that type.
  const Workload* find(std::string_view type) const;

 private:
  std::map<std::string, Workload, std::less<>> workloads_;
};

}  // namespace zeq::worker
