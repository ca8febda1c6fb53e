// The task pool: generation, leases to nodes, and the booking of results.
#pragma once

#include "accounts.h"
#include "bounded_pool.h"
#include "config.h"
#include "store.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace zeq::service {

struct Submission {
  // Both shapes pass the same checks. The queue route nests the workload's
  // output under `result.result` and says "completed"; the executor sends the
  // output as `result` and says "success".
  enum class Form { queue, executor };
  Form form = Form::queue;
  std::string task_id;
  std::optional<std::string> node_id;  // executor form only
  std::string status;
  nlohmann::json result;  // stored as sent
  nlohmann::json output;  // the workload's output, null when absent
  double reported_seconds = 0;
};

struct SubmitOutcome {
  bool accepted = false;
  bool duplicate = false;  // booked before: answered again, paid once
  // False when the result was recorded without output to check, and so unpaid.
  bool paid = false;
  std::string error;
  std::int64_t earned_units = 0;
  double duration_s = 0;
};

// A new task's id, made at `now_ms`; its random part is drawn from `random`.
std::string new_task_id(std::int64_t now_ms, std::mt19937_64& random);

// Tasks a pull leased, as the pull routes answer them: the text of a JSON
// array whose items carry their parameters under "data".
struct PulledTasks {
  std::string json;
  std::size_t count = 0;
};

class TaskBook {
 public:
  TaskBook(Store& store, const ServiceConfig& config);

  // Leases up to `max_tasks` tasks to the node, within the node's and the
  // account's share; empty when the node is not the account's.
  std::optional<PulledTasks> pull(std::int64_t user_id, const std::string& node_id,
                                  int max_tasks);
  SubmitOutcome submit(const User& user, const Submission& submission);
  // The account's finished tasks, newest first.
  nlohmann::json history(std::int64_t user_id, int limit);
  // Generates tasks until the pool holds its configured size.
  void fill_pool();
  // Tasks that a pull could hand out right now.
  std::int64_t available_count();

 private:
  // A task's parameters as stored (JSON text) and as parsed, with its type.
  struct Params {
    std::string text;
    nlohmann::json value;
    std::string type;
  };
  using ParamsRef = std::shared_ptr<const Params>;

  // A generated task as it goes into the store.
  struct NewTask {
    std::string id;
    ParamsRef params;
    std::int64_t reward_units = 0;
  };
  NewTask make_task();
  std::vector<NewTask> make_tasks(int count);
  // Adds tasks until the pool holds its size or `wanted`, taking `ready` first.
  void top_up(Database& db, std::int64_t now, int wanted, std::vector<NewTask>& ready);

  // The parameters of the tasks this process made and has not seen done: a
  // pull's reply and a result's check then need neither a read nor a parse.
  // Tasks made before the service started are read from the store, and so
  // are all of them for a while once the cache was emptied for its size.
  ParamsRef known_params(const std::string& task_id);
  void remember_params(const std::string& task_id, ParamsRef params);
  void forget_params(const std::string& task_id);

  Store& store_;
  const ServiceConfig& config_;
  std::vector<std::string> types_;
  // The checks that redo parts of a heavy result: tens of milliseconds to a
  // second of processor each, kept off the request threads.
  BoundedPool checks_;
  std::mutex params_mutex_;
  std::unordered_map<std::string, ParamsRef> known_params_;
};

}  // namespace zeq::service
