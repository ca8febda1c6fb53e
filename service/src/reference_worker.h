// The result a correct node reports for a task: the client's own workloads,
// run here. The tests and the benchmark submit these as an honest node would.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

namespace zeq::service {

// Runs the type's workload on `threads` threads; throws std::invalid_argument
// for an unknown type or parameters the workload refuses.
nlohmann::json reference_result(std::string_view type, const nlohmann::json& params,
                                int threads = 2);

}  // namespace zeq::service
