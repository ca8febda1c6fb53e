// Every task type's workload, looked up by the type's name.
#pragma once

#include "workloads/work_context.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace zeq::workloads {

using WorkloadFunction = nlohmann::json (*)(const nlohmann::json& params, const WorkContext& context);

// The eight task types, in the order the service lists them.
const std::vector<std::string>& task_types();
// Null for a type that has no workload.
WorkloadFunction find_workload(std::string_view type);

}  // namespace zeq::workloads
