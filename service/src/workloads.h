// The eight workload types a node runs: their reward rates, the parameters the
// service hands out with a task, what a task may take, and the checks of a
// reported result.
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

// Parameters are chosen so that a task runs for seconds on the client: the
// four heavy types for a few to about twenty, the four the page can compute
// for well under one.
GeneratedTask generate_task_of_type(std::string_view type, std::mt19937_64& random);
// A task with the given parameters, its reward from its nominal time.
GeneratedTask task_with_params(std::string_view type, nlohmann::json params);

// Seconds the task takes where it runs slowest on the machine the figures were
// measured on (a two-core x86-64): the client's worker on one thread, or the
// page for the four types it computes. 0 for parameters the workload refuses.
double nominal_seconds(std::string_view type, const nlohmann::json& params);
// The most seconds of work a result of the task is paid for: the nominal time
// `slack` times over, for slower machines and a worker held to a share of the
// processor, plus a floor for starting up and for rounding of short tasks.
inline constexpr double kDefaultPaySlack = 4;
double expected_seconds(std::string_view type, const nlohmann::json& params,
                        double slack = kDefaultPaySlack);

// Whether the type's check redoes parts of the work (bands, segments,
// samples, ensemble members): tens of milliseconds to a second of processor,
// which the service bounds and keeps away from the store.
bool checked_by_parts(std::string_view type);
// The parts such a check redoes, drawn from a generator seeded by the
// operating system once the result is in, so that a node cannot know which of
// its claims will be tried. Empty for the other types.
std::vector<int> pick_parts(std::string_view type, const nlohmann::json& params);

// Empty when the result agrees with the parameters; otherwise the reason, as
// shown to the node after "结果校验失败: ". The types checked by parts redo
// the parts pick_parts draws, or `picked` where given.
std::optional<std::string> check_result(std::string_view type, const nlohmann::json& params,
                                        const nlohmann::json& result);
std::optional<std::string> check_result(std::string_view type, const nlohmann::json& params,
                                        const nlohmann::json& result,
                                        const std::vector<int>& picked);

// The result as the service keeps it: without the lists of part digests and
// figures (bands, segments, samples, members) that the heavy types' results
// carry to be checked, which run to hundreds of kilobytes and say nothing
// once the result has passed. Taken off at the top and, for the queue route's
// shape, in its `result` member.
nlohmann::json without_part_lists(const nlohmann::json& result);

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
