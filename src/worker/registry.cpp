#include "worker/registry.h"

#include <utility>

namespace zeq::worker {

void Registry::add(std::string type, Workload workload) {
  workloads_.insert_or_assign(std::move(type), std::move(workload));
}

const Workload* Registry::find(std::string_view type) const {
  const auto found = workloads_.find(type);
  return found == workloads_.end() ? nullptr : &found->second;
}

}  // namespace zeq::worker
