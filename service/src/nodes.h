// Compute nodes: registration by an account and the heartbeat that keeps them online.
#pragma once

#include "config.h"
#include "store.h"

#include <cstdint>
#include <optional>
#include <string>

namespace zeq::service {

struct NodeRegistration {
  std::string requested_id;  // may be empty: the service then names the node
  std::string node_name;
  std::string platform;
  std::int64_t cpu_cores = 0;
  std::int64_t memory_total = 0;
  std::int64_t compute_power = 0;
};

struct Heartbeat {
  std::string node_id;
  std::string status;
  std::optional<double> load;
};

class Nodes {
 public:
  Nodes(Store& store, const ServiceConfig& config) : store_(store), config_(config) {}

  // The id the node is known by from now on: the requested one, unless another
  // account already holds it. Empty when the account already has its most
  // active nodes and this registration would add one.
  std::optional<std::string> register_node(std::int64_t user_id,
                                           const NodeRegistration& registration);
  // False when the node does not exist or belongs to another account.
  bool heartbeat(std::int64_t user_id, const Heartbeat& beat);
  bool owned_by(std::int64_t user_id, const std::string& node_id);
  std::int64_t online_count();

 private:
  Store& store_;
  const ServiceConfig& config_;
};

// A node counts as online when it was heard from within this time.
inline constexpr std::int64_t kOnlineWindowMs = 5 * 60 * 1000;

bool node_owned_by(Database& db, std::int64_t user_id, const std::string& node_id);

}  // namespace zeq::service
