#include "tasks.h"

#include "crypto.h"
#include "money.h"
#include "nodes.h"
#include "workloads.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace zeq::service {

using nlohmann::json;

namespace {

#define ZEQ_AVAILABLE "state <> 'done' AND (state = 'open' OR lease_expires_ms <= ?)"
constexpr const char* kCountAvailable = "SELECT COUNT(*) FROM tasks WHERE " ZEQ_AVAILABLE;
// Oldest first. "+rowid" keeps SQLite from walking the whole table in rowid
// order (done tasks included) to skip the sort; the pending ones, found through
// their index, are few.
constexpr const char* kPickAvailable =
    "SELECT id, type, reward_units, created_ms FROM tasks WHERE " ZEQ_AVAILABLE
    " ORDER BY +rowid LIMIT ?";
#undef ZEQ_AVAILABLE

std::uint64_t random_seed() {
  std::uint64_t seed = 0;
  const std::string bytes = random_bytes(sizeof seed);
  std::memcpy(&seed, bytes.data(), sizeof seed);
  return seed;
}

struct TaskRow {
  std::string type;
  json params;
  std::int64_t reward_units = 0;
  std::string state;
  std::optional<std::string> node_id;
  std::optional<std::int64_t> user_id;
  std::int64_t leased_ms = 0;
  std::int64_t lease_expires_ms = 0;
  std::int64_t earned_units = 0;
  double duration_s = 0;
};

// A task as a pull leases it, read inside the write and turned into its reply after.
struct LeasedRow {
  std::string id;
  std::string type;
  std::string params;  // JSON text
  std::int64_t reward_units = 0;
  std::int64_t created_ms = 0;
};

std::string params_text(Database& db, const std::string& task_id) {
  Statement st(db, "SELECT params FROM task_params WHERE task_id = ?");
  st.bind_all(task_id);
  return st.step() ? st.text(0) : std::string("null");
}

// The parameters are left out where the caller has judged the result already.
std::optional<TaskRow> load_task(Database& db, const std::string& id, bool with_params = true) {
  Statement st(db,
               "SELECT type, reward_units, state, node_id, user_id, "
               "COALESCE(leased_ms, 0), COALESCE(lease_expires_ms, 0), "
               "COALESCE(earned_units, 0), COALESCE(duration_s, 0) FROM tasks WHERE id = ?");
  st.bind_all(id);
  if (!st.step()) return std::nullopt;
  TaskRow row;
  row.type = st.text(0);
  row.reward_units = st.integer(1);
  row.state = st.text(2);
  if (!st.is_null(3)) row.node_id = st.text(3);
  row.user_id = st.optional_integer(4);
  row.leased_ms = st.integer(5);
  row.lease_expires_ms = st.integer(6);
  row.earned_units = st.integer(7);
  row.duration_s = st.real(8);
  if (with_params) row.params = json::parse(params_text(db, id));
  return row;
}

void release(Database& db, const std::string& id) {
  Statement st(db,
               "UPDATE tasks SET state = 'open', node_id = NULL, user_id = NULL, "
               "leased_ms = NULL, lease_expires_ms = NULL WHERE id = ?");
  st.bind_all(id);
  st.run();
}

void book_earning(Database& db, std::int64_t user_id, std::int64_t units, const char* type,
                  const std::string& task_id, std::optional<std::int64_t> source_user,
                  const std::string& description, std::int64_t now) {
  if (units <= 0) return;
  Statement st(db,
               "INSERT INTO earnings(user_id, amount_units, earnings_type, task_id, "
               "source_user_id, description, created_ms) VALUES(?, ?, ?, ?, ?, ?, ?)");
  st.bind_all(user_id, units, type, task_id, source_user, description, now);
  st.run();
}

double round_to_tenth(double seconds) { return std::round(seconds * 10) / 10; }

struct Verdict {
  bool checked = false;                 // the output was there and passed its check
  std::optional<std::string> refusal;  // why the result is refused, if it is
  // The most seconds of work the result may be paid for.
  double most_seconds = std::numeric_limits<double>::infinity();
};

// Pay is for output that proves the work. The queue route may still report a
// run without output: that is recorded, so the task is not handed out again,
// and earns nothing. Output that is there is checked, whatever the shape; the
// heavy types' checks run in `checks`.
Verdict judge(const std::string& type, const json& params, const Submission& submission,
              BoundedPool& checks, double pay_slack) {
  const bool executor = submission.form == Submission::Form::executor;
  if (submission.status != (executor ? "success" : "completed")) return {false, "任务未成功执行"};
  if (!executor && !holds_output(type, submission.output)) return {false, std::nullopt};
  std::optional<std::string> problem;
  try {
    const auto check = [&] { problem = check_result(type, params, submission.output); };
    if (checked_by_parts(type)) {
      checks.run(check);
    } else {
      check();
    }
  } catch (const std::invalid_argument&) {
    // Parameters the workload no longer takes (a task made before the heavy
    // types had seeds): nothing can be checked, so nothing is paid, and the
    // run is recorded so that the task is not handed out again.
    return {false, std::nullopt};
  }
  if (problem) return {true, "结果校验失败: " + *problem};
  return {true, std::nullopt, expected_seconds(type, params, pay_slack)};
}

bool held_by_submitter(const TaskRow& task, const User& user, const Submission& submission,
                       std::int64_t now) {
  return task.state == "leased" && task.user_id == user.id && task.lease_expires_ms > now &&
         (!submission.node_id || submission.node_id == task.node_id);
}

SubmitOutcome refuse(std::string error) {
  SubmitOutcome outcome;
  outcome.error = std::move(error);
  return outcome;
}

}  // namespace

namespace {
// Below the request threads, as the password hashes are: a node's heartbeat
// or pull should not wait behind another node's check.
constexpr int kCheckNice = 10;
}  // namespace

TaskBook::TaskBook(Store& store, const ServiceConfig& config)
    : store_(store),
      config_(config),
      types_(config.task_types.empty() ? workload_types() : config.task_types),
      checks_(config.check_threads, config.check_queue, kCheckNice) {
  for (const std::string& type : types_) {
    if (!is_workload_type(type)) throw std::invalid_argument("unknown workload type " + type);
  }
}

// "task_" and 24 hex digits: the creation time in milliseconds (12 digits),
// then 48 random bits. Ids made one after the other sort one after the other,
// so a new task's entries in the id indexes (the tasks', their parameters' and
// the earnings') go beside the previous task's instead of onto a random page
// of an index that grows all day, and a commit writes a few pages instead of
// one per task. The lease, not the id, decides who may submit a result, so the
// random part only has to keep the ids of one millisecond apart: it comes from
// the caller's generator, not the secure one, which cost more than the rest.
std::string new_task_id(std::int64_t now_ms, std::mt19937_64& random) {
  // The low 6 bytes of each, most significant first.
  const auto time = static_cast<std::uint64_t>(now_ms);
  const std::uint64_t noise = random();
  std::array<unsigned char, 12> bytes{};
  for (int i = 0; i < 6; ++i) {
    bytes[5 - i] = static_cast<unsigned char>(time >> (8 * i));
    bytes[11 - i] = static_cast<unsigned char>(noise >> (8 * i));
  }
  std::string id = "task_" + std::string(2 * bytes.size(), '0');
  write_hex(bytes, id.data() + 5);
  return id;
}

namespace {
// Far more than the pool and the leases of a busy service hold (a few hundred);
// past it the cache starts again rather than growing.
constexpr std::size_t kMaxKnownParams = 4096;
}  // namespace

TaskBook::ParamsRef TaskBook::known_params(const std::string& task_id) {
  std::lock_guard lock(params_mutex_);
  const auto known = known_params_.find(task_id);
  return known == known_params_.end() ? nullptr : known->second;
}

void TaskBook::remember_params(const std::string& task_id, ParamsRef params) {
  std::lock_guard lock(params_mutex_);
  if (known_params_.size() >= kMaxKnownParams) known_params_.clear();
  known_params_.insert_or_assign(task_id, std::move(params));
}

void TaskBook::forget_params(const std::string& task_id) {
  std::lock_guard lock(params_mutex_);
  known_params_.erase(task_id);
}

TaskBook::NewTask TaskBook::make_task() {
  // Generation runs on the request's thread, outside the store, so each thread
  // draws from a generator of its own.
  thread_local std::mt19937_64 random(random_seed());
  const auto pick = std::uniform_int_distribution<std::size_t>(0, types_.size() - 1)(random);
  const std::string& type = types_[pick];
  GeneratedTask task = config_.make_task_params
                           ? task_with_params(type, config_.make_task_params(type, random))
                           : generate_task_of_type(type, random);
  auto params = std::make_shared<const Params>(
      Params{task.params.dump(), std::move(task.params), std::move(task.type)});
  return {new_task_id(config_.now_ms(), random), std::move(params), task.reward_units};
}

std::vector<TaskBook::NewTask> TaskBook::make_tasks(int count) {
  std::vector<NewTask> made;
  made.reserve(static_cast<std::size_t>(std::max(count, 0)));
  for (int i = 0; i < count; ++i) made.push_back(make_task());
  return made;
}

void TaskBook::top_up(Database& db, std::int64_t now, int wanted, std::vector<NewTask>& ready) {
  Statement count(db, kCountAvailable);
  count.bind_all(now);
  count.step();
  const std::int64_t missing = std::max(config_.pool_size, wanted) - count.integer(0);
  for (std::int64_t i = 0; i < missing; ++i) {
    // Made in advance where the caller could; made here only past that.
    NewTask task;
    if (ready.empty()) {
      task = make_task();
    } else {
      task = std::move(ready.back());
      ready.pop_back();
    }
    Statement insert(db,
                     "INSERT INTO tasks(id, type, reward_units, state, created_ms) "
                     "VALUES(?, ?, ?, 'open', ?)");
    insert.bind_all(task.id, task.params->type, task.reward_units, now);
    insert.run();
    Statement insert_params(db, "INSERT INTO task_params(task_id, params) VALUES(?, ?)");
    insert_params.bind_all(task.id, task.params->text);
    insert_params.run();
    // Kept even if this write is undone: an id no task has is never asked for.
    remember_params(task.id, std::move(task.params));
  }
}

void TaskBook::fill_pool() {
  const std::int64_t now = config_.now_ms();
  std::vector<NewTask> none;
  store_.write([&](Database& db) { top_up(db, now, 0, none); });
}

std::optional<PulledTasks> TaskBook::pull(std::int64_t user_id, const std::string& node_id,
                                          int max_tasks) {
  // A pull takes from the pool about as many tasks as it adds back, so the
  // ones it will add are made before the store is taken, where making them
  // holds up no other request.
  std::vector<NewTask> ready = make_tasks(max_tasks);
  const std::int64_t now = config_.now_ms();
  const std::int64_t expires = now + config_.lease_ms;
  auto rows = store_.write([&](Database& db) -> std::optional<std::vector<LeasedRow>> {
    if (!node_owned_by(db, user_id, node_id)) return std::nullopt;

    // "state <> 'done'" says nothing new, but lets SQLite use the index of
    // pending tasks instead of reading every task ever made.
    Statement held(db,
                   "SELECT COUNT(*), COALESCE(SUM(node_id = ?), 0) FROM tasks "
                   "WHERE state = 'leased' AND state <> 'done' AND user_id = ? "
                   "AND lease_expires_ms > ?");
    held.bind_all(node_id, user_id, now);
    held.step();
    // The account's share matters as well: nodes that fell silent stop counting
    // against the node limit, but may still pull.
    const std::int64_t account_share =
        std::int64_t{config_.max_leases_per_node} * config_.max_nodes_per_account;
    const std::int64_t grant = std::min<std::int64_t>(
        {max_tasks, config_.max_leases_per_node - held.integer(1),
         account_share - held.integer(0)});
    std::vector<LeasedRow> leased;
    if (grant <= 0) return leased;

    top_up(db, now, static_cast<int>(grant), ready);
    Statement pick(db, kPickAvailable);
    pick.bind_all(now, grant);
    while (pick.step()) {
      leased.push_back({pick.text(0), pick.text(1), {}, pick.integer(2), pick.integer(3)});
    }
    for (const LeasedRow& row : leased) {
      Statement lease(db,
                      "UPDATE tasks SET state = 'leased', node_id = ?, user_id = ?, "
                      "leased_ms = ?, lease_expires_ms = ? WHERE id = ?");
      lease.bind_all(node_id, user_id, now, expires, row.id);
      lease.run();
    }
    return leased;
  });
  if (!rows) return std::nullopt;

  // The reply is built once the writer is free again; parameters never
  // change, so reading them after the lease reads what was leased.
  std::vector<LeasedRow*> unknown;
  for (LeasedRow& row : *rows) {
    if (const ParamsRef known = known_params(row.id)) row.params = known->text;
    else unknown.push_back(&row);
  }
  if (!unknown.empty()) {
    store_.read([&](Database& db) {
      for (LeasedRow* row : unknown) row->params = params_text(db, row->id);
    });
  }
  // The parameters go in as the JSON text they were stored as (written by
  // make_task): parsing a dataset or a long input only to write it out again
  // cost more than the rest of the pull.
  PulledTasks pulled{"[", rows->size()};
  for (const LeasedRow& row : *rows) {
    const std::string fields = json{{"id", row.id},
                                    {"taskId", row.id},
                                    {"type", row.type},
                                    {"task_type", row.type},
                                    {"name", workload_name(row.type)},
                                    {"reward", units_text(row.reward_units)},
                                    {"createdAt", iso_utc(row.created_ms)},
                                    {"leaseExpiresAt", iso_utc(expires)}}
                                   .dump();
    if (pulled.json.size() > 1) pulled.json += ',';
    pulled.json += R"({"data":)";
    pulled.json += row.params;
    pulled.json += ',';
    pulled.json.append(fields, 1);  // the other fields, after their object's opening brace
  }
  pulled.json += ']';
  return pulled;
}

SubmitOutcome TaskBook::submit(const User& user, const Submission& submission) {
  // The lease is judged as it stood when the result arrived, however long its check took.
  const std::int64_t now = config_.now_ms();
  // The checks run before the store is taken: recomputing a sum takes tens of
  // milliseconds, redoing parts of a heavy task up to a second, and every
  // other request waits while the store is held. A task's type and parameters
  // never change, so the verdict stays good; the write decides whether the
  // submitter may still hand the task in. A task of a light type that this
  // process made is judged without a read: it is open or leased. A heavy
  // check is spent only on a result from the node that holds the task.
  std::optional<Verdict> verdict;
  const ParamsRef known = known_params(submission.task_id);
  if (known && !checked_by_parts(known->type)) {
    verdict = judge(known->type, known->value, submission, checks_, config_.pay_slack);
  } else if (const auto seen = store_.read(
                 [&](Database& db) { return load_task(db, submission.task_id, !known); });
             seen && held_by_submitter(*seen, user, submission, now)) {
    verdict = judge(seen->type, known ? known->value : seen->params, submission, checks_,
                    config_.pay_slack);
  }
  const std::string result_text = without_part_lists(submission.result).dump();
  SubmitOutcome booked = store_.write([&](Database& db) -> SubmitOutcome {
    const auto task = load_task(db, submission.task_id, !verdict);
    if (!task) return refuse("任务不存在");

    if (task->state == "done") {
      if (task->user_id != user.id) return refuse("任务已由其他节点完成");
      SubmitOutcome again;
      again.accepted = again.duplicate = true;
      again.paid = task->earned_units > 0;
      again.earned_units = task->earned_units;
      again.duration_s = task->duration_s;
      return again;
    }
    if (!held_by_submitter(*task, user, submission, now)) {
      return refuse("任务未分配给此节点或租约已过期");
    }
    if (!verdict) {
      // Leased to the submitter only after the result arrived.
      if (checked_by_parts(task->type)) return refuse("任务未分配给此节点或租约已过期");
      verdict = judge(task->type, task->params, submission, checks_, config_.pay_slack);
    }
    if (verdict->refusal) {
      release(db, submission.task_id);
      return refuse(*verdict->refusal);
    }

    // Pay is for the work the node reports, which leaves out its waits: no
    // longer than it held the task, and no longer than expected_seconds
    // allows this task on a slow machine, so that a node cannot claim hours
    // for seconds of work. A report shorter than the work could take is paid
    // as reported.
    const double leased_seconds = static_cast<double>(now - task->leased_ms) / 1000.0;
    const double paid_seconds = std::clamp(submission.reported_seconds, 0.0,
                                           std::min(leased_seconds, verdict->most_seconds));
    // Checked work earns at least the ledger's smallest amount, the least a
    // task is offered for: the worker does the plain types in milliseconds,
    // which would round to nothing.
    const std::int64_t earned =
        verdict->checked ? std::max<std::int64_t>(1, earned_units(task->type, paid_seconds)) : 0;

    Statement done(db,
                   "UPDATE tasks SET state = 'done', completed_ms = ?, duration_s = ?, "
                   "earned_units = ?, result = ?, verified = ? WHERE id = ? AND state = 'leased'");
    done.bind_all(now, paid_seconds, earned, result_text, verdict->checked ? 1 : 0,
                  submission.task_id);
    done.run();
    const std::string description = workload_name(task->type) + "任务";
    book_earning(db, user.id, earned, "task_completion", submission.task_id, std::nullopt,
                 description, now);
    if (user.referred_by) {
      book_earning(db, *user.referred_by, earned * config_.commission_percent / 100,
                   "referral_level1", submission.task_id, user.id,
                   "一级推荐佣金: " + user.username, now);
    }
    SubmitOutcome outcome;
    outcome.accepted = true;
    outcome.paid = verdict->checked;
    outcome.earned_units = earned;
    outcome.duration_s = paid_seconds;
    return outcome;
  });
  if (booked.accepted) forget_params(submission.task_id);  // never handed out again
  return booked;
}

json TaskBook::history(std::int64_t user_id, int limit) {
  return store_.read([&](Database& db) {
    Statement st(db,
                 "SELECT id, type, leased_ms, completed_ms, duration_s, earned_units, result "
                 "FROM tasks WHERE user_id = ? AND state = 'done' "
                 "ORDER BY completed_ms DESC, rowid DESC LIMIT ?");
    st.bind_all(user_id, limit);
    json items = json::array();
    while (st.step()) {
      const std::string start = iso_utc(st.integer(2));
      const std::string end = iso_utc(st.integer(3));
      items.push_back({{"id", st.text(0)},
                       {"taskId", st.text(0)},
                       {"type", st.text(1)},
                       {"status", "success"},
                       {"startTime", start},
                       {"createdAt", start},
                       {"endTime", end},
                       {"completedAt", end},
                       {"duration", round_to_tenth(st.real(4))},
                       {"earnings", units_value(st.integer(5))},
                       {"result", json::parse(st.text(6), nullptr, false)}});
    }
    return items;
  });
}

std::int64_t TaskBook::available_count() {
  const std::int64_t now = config_.now_ms();
  return store_.read([&](Database& db) {
    Statement st(db, kCountAvailable);
    st.bind_all(now);
    st.step();
    return st.integer(0);
  });
}

}  // namespace zeq::service
