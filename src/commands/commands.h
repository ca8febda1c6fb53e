// The program's own commands. Each runs on a worker thread, gives its result as
// JSON or throws an exception whose what() is the error text for the page.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api_client/api_client.h"
#include "desktop/system_facts.h"

namespace zeq::commands {

// Signs in through `api`; the result is the LoginResponse with all four keys.
nlohmann::json login(api_client::ApiClient& api, const std::string& email, const std::string& password);

// Registers this machine as a compute node and gives the service's reply as parsed.
nlohmann::json register_node(api_client::ApiClient& api, const desktop::SystemFacts& facts, const std::string& username);

// The machine-facts object; sends nothing and touches no state.
nlohmann::json get_system_info(const desktop::SystemFacts& facts);

// "dorvan-{host}-{seconds}".
std::string node_id(std::string_view host, std::int64_t unix_seconds);

struct RegistrationFacts {
  std::string host;
  std::int64_t unix_seconds = 0;
  std::size_t processors = 0;
  desktop::MemoryFacts memory;
};
nlohmann::json registration_body(const RegistrationFacts& facts, const std::string& username);

struct MachineFacts {
  std::string host;
  std::vector<float> processor_usage;  // one figure per logical processor
  desktop::MemoryFacts memory;
  desktop::NetworkCounters network;
};
nlohmann::json machine_facts_object(const MachineFacts& facts);

}  // namespace zeq::commands
