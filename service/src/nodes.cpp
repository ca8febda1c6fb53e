/*
 * Keeps the record of compute nodes: who owns each one and when it was last heard from.
 * Registration and heartbeat both refresh last_seen_ms, which the online count and the per-account
 * limit compare with kOnlineWindowMs. Both work through a store write, so the ownership lookup,
 * the count and the insert of one registration belong together.
 */
#include "nodes.h"

#include "crypto.h"

namespace zeq::service {

namespace {

std::optional<std::int64_t> owner_of(Database& db, const std::string& node_id) {
  Statement st(db, "SELECT user_id FROM nodes WHERE id = ?");
  st.bind_all(node_id);
  if (!st.step()) return std::nullopt;
  return st.integer(0);
}

// The client names a new node at every sign-in, so nodes that have fallen
// silent and hold no task stop counting; otherwise an account would be locked
// out after a few sign-ins.
std::int64_t active_nodes(Database& db, std::int64_t user_id, std::int64_t now) {
  Statement st(db,
               "SELECT COUNT(*) FROM nodes n WHERE n.user_id = ? AND (n.last_seen_ms >= ? OR "
               "EXISTS(SELECT 1 FROM tasks t WHERE t.state = 'leased' AND t.state <> 'done' "
               "AND t.node_id = n.id "
               "AND t.lease_expires_ms > ?))");
  // With a window of 300,000 ms and now at 1,000,000, a node last seen at 700,000 counts; one seen
  // at 699,999 counts only while it holds a lease ending after now.
  st.bind_all(user_id, now - kOnlineWindowMs, now);
  st.step();
  return st.integer(0);
}

}  // namespace

// Takes an open database, so it can run inside a caller's own read or write. An unknown node gives
// false, like one of another account.
bool node_owned_by(Database& db, std::int64_t user_id, const std::string& node_id) {
  auto owner = owner_of(db, node_id);
  return owner && *owner == user_id;
}

std::optional<std::string> Nodes::register_node(std::int64_t user_id,
                                                const NodeRegistration& registration) {
  const std::int64_t now = config_.now_ms();
  const std::string fallback_id = "node-" + to_hex(random_bytes(8));
  return store_.write([&](Database& db) -> std::optional<std::string> {
    std::string id = registration.requested_id;
    auto owner = id.empty() ? std::nullopt : owner_of(db, id);
    // Clearing the owner sends a swapped id to the insert. Left set, it would lead to an update
    // that matches no row, and the caller would get the id of a node never stored.
    if (id.empty() || (owner && *owner != user_id)) {
      id = fallback_id;
      owner.reset();
    }
    if (owner) {
      Statement update(db,
                       "UPDATE nodes SET node_name = ?, platform = ?, cpu_cores = ?, "
                       "memory_total = ?, compute_power = ?, last_seen_ms = ?, status = 'online' "
                       "WHERE id = ?");
      update.bind_all(registration.node_name, registration.platform, registration.cpu_cores,
                      registration.memory_total, registration.compute_power, now, id);
      update.run();
    } else {
      if (active_nodes(db, user_id, now) >= config_.max_nodes_per_account) return std::nullopt;
      Statement insert(db,
                       "INSERT INTO nodes(id, user_id, node_name, platform, cpu_cores, "
                       "memory_total, compute_power, registered_ms, last_seen_ms, status) "
                       "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, 'online')");
      insert.bind_all(id, user_id, registration.node_name, registration.platform,
                      registration.cpu_cores, registration.memory_total,
                      registration.compute_power, now, now);
      insert.run();
    }
    return id;
  });
}

bool Nodes::heartbeat(std::int64_t user_id, const Heartbeat& beat) {
  const std::int64_t now = config_.now_ms();
  return store_.write([&](Database& db) {
    // COALESCE keeps the stored load when the beat brings none. Another account's node matches no
    // row, so changes() is 0.
    Statement st(db,
                 "UPDATE nodes SET last_seen_ms = ?, status = ?, "
                 "current_load = COALESCE(?, current_load) WHERE id = ? AND user_id = ?");
    st.bind_all(now, beat.status, beat.load, beat.node_id, user_id);
    st.run();
    return db.changes() == 1;
  });
}

bool Nodes::owned_by(std::int64_t user_id, const std::string& node_id) {
  return store_.read([&](Database& db) { return node_owned_by(db, user_id, node_id); });
}

// Goes by last_seen_ms alone, over all accounts: unlike in active_nodes, a lease does not keep a
// silent node in.
std::int64_t Nodes::online_count() {
  const std::int64_t since = config_.now_ms() - kOnlineWindowMs;
  return store_.read([&](Database& db) {
    Statement st(db, "SELECT COUNT(*) FROM nodes WHERE last_seen_ms >= ?");
    st.bind_all(since);
    st.step();
    return st.integer(0);
  });
}

}  // namespace zeq::service
