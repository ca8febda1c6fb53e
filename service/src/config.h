// Settings of one service instance. The command line fills them; tests set them
// directly, with a fake clock and short leases.
#pragma once

#include "clock.h"
#include "workloads.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zeq::service {

// The version the client of this build carries, the update check's default answer.
extern const char* const kBuiltClientVersion;

struct ServiceConfig {
  std::filesystem::path data_dir;
  // Creates (or resets the password of) the demo account demo@zeq.local.
  std::optional<std::string> demo_password;

  std::int64_t lease_ms = 5 * 60 * 1000;
  std::int64_t token_ttl_ms = 7LL * 24 * 60 * 60 * 1000;
  // Requests per minute per sign-in token; bursts up to the same number.
  int rate_limit_per_minute = 600;
  int pbkdf2_iterations = 600000;
  // Password hashes run on threads of their own: this many at once, and this
  // many more waiting; a sign-in beyond that is answered 429 at once, so a
  // flood of them never takes the threads that nodes' requests need.
  int hash_threads = std::max(1, static_cast<int>(std::thread::hardware_concurrency() / 2));
  int hash_queue = 4;
  // Per client address: password tries (sign-in, password change, the
  // withdrawal form) a minute, and sign-ups an hour; 0 turns a limit off.
  int sign_ins_per_minute_per_address = 30;
  int sign_ups_per_hour_per_address = 10;

  // Results of the heavy types are checked by redoing a few of their parts,
  // tens of milliseconds to a second of processor each, on threads of their
  // own: this many at once and this many more waiting; a result beyond that
  // is answered 429, to be sent again later.
  int check_threads = std::max(1, static_cast<int>(std::thread::hardware_concurrency() / 2));
  int check_queue = 4;

  // A result is paid for at most this many times the seconds its work takes
  // on the reference machine (plus a floor of two): room for slow machines
  // and for a worker held to a share of the processor, none for waiting.
  double pay_slack = kDefaultPaySlack;

  int pool_size = 50;            // open tasks kept ready
  // Workload types the generator hands out; empty means all eight.
  std::vector<std::string> task_types;
  // Makes a new task's parameters in place of the generator's; tests hand out
  // small tasks of the heavy types here, whose real results they compute.
  std::function<nlohmann::json(std::string_view type, std::mt19937_64& random)> make_task_params;
  int max_leases_per_node = 20;  // a node holds no more than this many tasks at once
  // Nodes one account may have active at once (heard from lately, or holding a
  // task); the account holds no more tasks than that many nodes would.
  int max_nodes_per_account = 10;
  int commission_percent = 10;   // paid to the referrer on each task reward
  // Earnings records sent one by one; older ones go out as sums per day and kind.
  int listed_earnings = 500;

  // What the client's update check is told: the newest client version, where
  // to get it (empty: this service's own /download page) and optional notes.
  std::string latest_client_version = kBuiltClientVersion;
  std::string client_download_url;
  std::string client_release_notes;

  std::size_t max_body_bytes = 1024 * 1024;
  int worker_threads = 16;
  bool log_requests = true;
  Clock now_ms = system_now_ms;
};

}  // namespace zeq::service
