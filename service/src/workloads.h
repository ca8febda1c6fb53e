// The eight workload types a node runs: their reward rates, the parameters the
// service hands out with a task, and the checks of a reported result that are
// cheap enough to run on every submission.
#pragma once

#include <nlohmann/json.hpp>

#include "workloads/plain.h"

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace zeq::service {

// One ZEQ is 10 000 units; every amount the service books is a whole number of units.
inline constexpr std::int64_t kUnitsPerZeq = 10000;

const std::vector<std::string>& workload_types();
bool is_workload_type(std::string_view type);

// Reward per second of measured run time; 0.001 for a type outside the table.
double rate_per_second(std::string_view type);

// The type's Chinese name for descriptions shown to the user.
std::string workload_name(std::string_view type);

// What a reported duration earns, rounded to the nearest unit.
std::int64_t earned_units(std::string_view type, double seconds);

struct GeneratedTask {
  std::string type;
  nlohmann::json params;
  double nominal_seconds = 0;
  std::int64_t reward_units = 0;
};

// Parameters are chosen so that a task runs for seconds on the client.
GeneratedTask generate_task_of_type(std::string_view type, std::mt19937_64& random);

// Empty when the result agrees with the parameters; otherwise the reason, as
// shown to the node.
std::optional<std::string> check_result(std::string_view type, const nlohmann::json& params,
                                        const nlohmann::json& result);

// Whether the result holds any member its type is checked on, that is, any
// output at all to check. A result that does is held to the whole check.
bool holds_output(std::string_view type, const nlohmann::json& result);

// The building blocks of the checks, shared with the client's workloads.
using workloads::compute_sum;
using workloads::ComputeSum;
using workloads::hash_chain;
using workloads::js_number_text;
using workloads::statistics_of;
using workloads::Statistics;
using workloads::uri_component_encode;
using workloads::utf16_length;

}  // namespace zeq::service
