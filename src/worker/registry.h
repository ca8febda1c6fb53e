// The task types a worker can run, each a workload function looked up by name.
// The program's entry registers every task type's workload (task_workloads);
// the test hooks are added only when ZEQ_WORKER_TEST_HOOKS=1.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "workloads/work_context.h"

namespace zeq::worker {

// What a running workload may know of its surroundings: the threads it may
// keep busy, and a stop flag set when the worker is asked to end (SIGTERM, or
// the host went away). The host does not rely on the flag: a task past its
// time is ended with SIGKILL.
using WorkContext = workloads::WorkContext;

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

// Every task type of the workloads library.
Registry task_workloads();

}  // namespace zeq::worker
