/*
 * Answers the program's commands with JSON, either by calling the service through the `api` it is
 * given or by reading facts about this machine. Collecting is kept apart from formatting:
 * register_node and get_system_info fill a plain struct, and registration_body and
 * machine_facts_object turn that struct into JSON without reading the machine or the clock.
 * Nothing is remembered between calls.
 */
#include "commands/commands.h"

#include <charconv>
#include <chrono>
#include <numeric>

#include "api_client/wire.h"

namespace zeq::commands {

namespace {

// The service has no way to measure this; the figure is a fixed estimate.
constexpr double assumed_processor_speed_ghz = 2.5;

// A single-precision figure written with its own shortest digits (12.5, not
// 12.5000003814697) once JSON widens it to double precision.
double as_json_number(float value) {
  // The shortest text of a float is about fifteen characters at most, so the buffer cannot run
  // out.
  char text[32];
  const auto written = std::to_chars(text, text + sizeof text, value);
  double widened = value;
  // Reading the text back as a double gives the double nearest to the short decimal: 0.1f widened
  // directly is 0.10000000149011612, but by way of the text "0.1" it becomes 0.1.
  std::from_chars(text, written.ptr, widened);
  return widened;
}

float average(const std::vector<float>& figures) {
  // Without this an empty list would divide zero by zero.
  if (figures.empty()) return 0.0f;
  const float sum = std::accumulate(figures.begin(), figures.end(), 0.0f);
  return sum / static_cast<float>(figures.size());
}

std::int64_t now_unix_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // The cast drops the fraction of a second: 1.9 seconds past the epoch gives 1.
  return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

}  // namespace

nlohmann::json login(api_client::ApiClient& api, const std::string& email, const std::string& password) {
  return api_client::to_json(api.login(email, password));
}

nlohmann::json register_node(api_client::ApiClient& api, const desktop::SystemFacts& facts, const std::string& username) {
  RegistrationFacts registration;
  try {
    registration.processors = facts.processor_count();
    registration.memory = facts.memory();
    registration.host = facts.host_name();
  } catch (const desktop::SystemFactsError& e) {
    // Facts that cannot be read become the same error type as a refusal by the service, and
    // nothing has been sent by then. The call to the service stands outside the try, so its own
    // errors pass through unchanged.
    throw api_client::ApiError(api_client::registration_failed_prefix, e.what());
  }
  // The time becomes part of the node's id, so the same host registering in a later second gets a
  // different id.
  registration.unix_seconds = now_unix_seconds();
  return api.register_node(registration_body(registration, username));
}

nlohmann::json get_system_info(const desktop::SystemFacts& facts) {
  // A SystemFactsError is not caught here and goes to the caller as it is.
  MachineFacts machine;
  machine.processor_usage = facts.processor_usage();
  machine.memory = facts.memory();
  machine.network = facts.network_counters();
  machine.host = facts.host_name();
  return machine_facts_object(machine);
}

std::string node_id(std::string_view host, std::int64_t unix_seconds) {
  // Host "lab" at 1700000000 gives "dorvan-lab-1700000000"; the host text goes in unchanged.
  return "dorvan-" + std::string(host) + "-" + std::to_string(unix_seconds);
}

nlohmann::json registration_body(const RegistrationFacts& facts, const std::string& username) {
  // With 8 processors, cores and cpuCores are 8 and computePower is 800.
  const auto processors = static_cast<std::uint64_t>(facts.processors);
  return {
      {"architecture", desktop::build_architecture},
      {"capabilities",
       {{"cpu", {{"avgSpeedGHz", assumed_processor_speed_ghz}, {"cores", processors}}},
        {"memory", {{"total", facts.memory.total_bytes}}}}},
      {"computePower", processors * 100},
      {"cpuCores", processors},
      {"gpuCount", 0},
      {"id", node_id(facts.host, facts.unix_seconds)},
      {"memoryFree", facts.memory.available_bytes},
      {"memoryTotal", facts.memory.total_bytes},
      {"node_name", facts.host + "-" + std::string(desktop::build_platform)},
      {"platform", desktop::build_platform},
      {"username", username},
  };
}

nlohmann::json machine_facts_object(const MachineFacts& facts) {
  const std::uint64_t total = facts.memory.total_bytes;
  // The subtraction is unsigned, so it relies on available_bytes being no greater than
  // total_bytes. With 16 GiB in total and 4 GiB available, used is 12 GiB and the share 75.0.
  const std::uint64_t used = total - facts.memory.available_bytes;
  // A zero total would make the share NaN, which JSON cannot carry.
  const double usage = total == 0 ? 0.0 : static_cast<double>(used) / static_cast<double>(total) * 100.0;
  return {
      {"cpu_cores", static_cast<std::uint64_t>(facts.processor_usage.size())},
      {"cpu_usage", as_json_number(average(facts.processor_usage))},
      {"hostname", facts.host},
      {"memory_free", facts.memory.available_bytes},
      {"memory_total", total},
      {"memory_usage", usage},
      {"memory_used", used},
      {"network_received_bytes", facts.network.received_bytes},
      {"network_sent_bytes", facts.network.sent_bytes},
      {"platform", desktop::build_platform},
  };
}

}  // namespace zeq::commands
