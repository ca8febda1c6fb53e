// The service's SQLite store: one writer connection that commits writes in
// groups, and read connections beside it (WAL lets readers run during a commit).
// Every write runs inside a transaction; every value reaches SQL as a bound
// parameter, never as part of the statement text.
#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace zeq::service {

class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Database {
 public:
  explicit Database(const std::filesystem::path& file);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs SQL text that may hold several statements, parsed each time.
  void exec(const char* sql);
  // Runs one statement that returns no rows, prepared once per connection.
  void run(const char* sql);
  sqlite3* handle() { return db_; }
  std::int64_t changes() const { return sqlite3_changes64(db_); }
  std::int64_t last_insert_id() const { return sqlite3_last_insert_rowid(db_); }

 private:
  friend class Statement;
  // Parsing a statement costs more than running most of ours, and the writer
  // runs them one after another for every request; so each connection keeps
  // the statements it has prepared, keyed by their text (all of it fixed in
  // the code, so the set stays small), and hands them out again once reset.
  // Looked up by the text as it stands, so taking one allocates nothing.
  sqlite3_stmt* take_statement(const char* sql);
  void give_back(sqlite3_stmt* stmt);

  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };

  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, std::vector<sqlite3_stmt*>, TextHash, std::equal_to<>>
      idle_statements_;
};

class Statement {
 public:
  Statement(Database& db, const char* sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  template <typename... Args>
  Statement& bind_all(const Args&... args) {
    int index = 1;
    (bind(index++, args), ...);
    return *this;
  }
  void bind(int index, std::int64_t value);
  void bind(int index, int value) { bind(index, static_cast<std::int64_t>(value)); }
  void bind(int index, double value);
  void bind(int index, std::string_view value);
  void bind(int index, const std::string& value) { bind(index, std::string_view(value)); }
  void bind(int index, const char* value) { bind(index, std::string_view(value)); }
  void bind(int index, std::nullptr_t);
  template <typename T>
  void bind(int index, const std::optional<T>& value) {
    if (value) bind(index, *value);
    else bind(index, nullptr);
  }

  // True while there is a row to read.
  bool step();
  // Runs a statement that returns no rows.
  void run();

  bool is_null(int column) const;
  std::int64_t integer(int column) const;
  double real(int column) const;
  std::string text(int column) const;
  std::optional<std::int64_t> optional_integer(int column) const;

 private:
  Database& db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// Group commit: every write runs on one writer thread and connection. The
// writer takes all the writes that queued up while its previous commit was
// syncing and commits them together, so one fsync covers many requests. Each
// write runs inside its own savepoint: one that throws is undone alone and its
// caller gets the exception, the others in the batch still commit. `write`
// returns only once its commit is durable.
//
// Reads run on connections of their own, each inside a read transaction, so
// they see one committed state throughout and never wait for the writer or a
// sync. Logic that reads and then writes on what it read (balance checks,
// booking a result once) belongs inside one `write`: writes are serialised,
// reads are not.
class Store {
 public:
  struct Stats {
    std::uint64_t commits = 0;  // transactions committed by the writer
    std::uint64_t writes = 0;   // write work items that committed
    std::uint64_t checkpoints = 0;
    // Where the writer's time went: running the work, and committing it.
    std::uint64_t work_us = 0;
    std::uint64_t commit_us = 0;
    // Processor time the writer thread used on both: on a busy machine the
    // times above also count the waits for a processor.
    std::uint64_t writer_cpu_us = 0;
  };

  explicit Store(const std::filesystem::path& file);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  template <typename Work>
  auto write(Work&& work) {
    using Result = std::invoke_result_t<Work&, Database&>;
    if constexpr (std::is_void_v<Result>) {
      run_write([&](Database& db) { work(db); });
    } else {
      std::optional<Result> result;
      run_write([&](Database& db) { result.emplace(work(db)); });
      return std::move(*result);
    }
  }

  template <typename Work>
  auto read(Work&& work) {
    using Result = std::invoke_result_t<Work&, Database&>;
    if constexpr (std::is_void_v<Result>) {
      run_read([&](Database& db) { work(db); });
    } else {
      std::optional<Result> result;
      run_read([&](Database& db) { result.emplace(work(db)); });
      return std::move(*result);
    }
  }

  Stats stats() const;
  // Writes waiting for the writer to take them.
  std::size_t queued() const;

 private:
  using WorkRef = std::function<void(Database&)>;
  struct Pending;
  class ReaderLease;

  void run_write(const WorkRef& work);
  void run_read(const WorkRef& work);
  void run_nested(const WorkRef& work);
  void writer_loop();
  void commit_batch(std::vector<Pending*>& batch);
  void checkpoint_if_due();
  void create_schema();

  const std::filesystem::path file_;
  Database writer_db_;

  mutable std::mutex queue_mutex_;
  std::condition_variable queue_ready_;
  std::deque<Pending*> queue_;
  bool stopping_ = false;
  Stats stats_;

  std::mutex readers_mutex_;
  std::vector<std::unique_ptr<Database>> idle_readers_;

  // The writer's own, touched by it alone (its commit hook sets them).
  bool checkpoint_due_ = false;
  int next_checkpoint_pages_ = 0;

  std::thread writer_;
};

}  // namespace zeq::service
