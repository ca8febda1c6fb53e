// The eight workload types a node runs: their reward rates, the parameters the
// service hands out with a task, and the checks of a reported result that are
// cheap enough to run on every submission.
#pragma once

#include <nlohmann/json.hpp>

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

// Building blocks that the client's workloads use, exposed for the checks and
// for the reference worker.
struct Statistics {
  std::size_t count = 0;
  double sum = 0, mean = 0, median = 0, variance = 0, std_dev = 0, min = 0, max = 0;
};
Statistics statistics_of(const std::vector<double>& values);
std::string hash_chain(std::string_view input, std::int64_t iterations);
// The general computation: the sum over i < complexity of √i·sin i·cos i, and
// the sum of the terms' sizes, which bounds how far rounding can move it.
struct ComputeSum {
  double sum = 0;
  double magnitude = 0;
};
ComputeSum compute_sum(std::int64_t complexity);
// encodeURIComponent: UTF-8 bytes, percent-encoded except A-Z a-z 0-9 - _ . ! ~ * ' ( )
std::string uri_component_encode(std::string_view text);
// The text a browser's Number#toString gives for the value.
std::string js_number_text(double value);
// Length of the text in UTF-16 code units, as a browser counts it.
std::size_t utf16_length(std::string_view utf8);

}  // namespace zeq::service
