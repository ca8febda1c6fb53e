/*
 * Stores workload functions in a map by type name, and fills one from the catalogue's task types.
 */
#include "worker/registry.h"

#include <utility>

#include "workloads/catalogue.h"

namespace zeq::worker {

void Registry::add(std::string type, Workload workload) {
  workloads_.insert_or_assign(std::move(type), std::move(workload));
}

const Workload* Registry::find(std::string_view type) const {
  const auto found = workloads_.find(type);
  // Points into the map: adding other types leaves it valid, while adding this type again changes
  // the workload behind it.
  return found == workloads_.end() ? nullptr : &found->second;
}

Registry task_workloads() {
  Registry registry;
  for (const std::string& type : workloads::task_types()) registry.add(type, workloads::find_workload(type));
  return registry;
}

}  // namespace zeq::worker
