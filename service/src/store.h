// The service's SQLite store: one connection, used by one thread at a time.
// Every write runs inside a transaction; every value reaches SQL as a bound
// parameter, never as part of the statement text.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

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

  void exec(const char* sql);
  sqlite3* handle() { return db_; }
  std::int64_t changes() const { return sqlite3_changes64(db_); }
  std::int64_t last_insert_id() const { return sqlite3_last_insert_rowid(db_); }

 private:
  sqlite3* db_ = nullptr;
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

// Holds the connection for one caller. `write` wraps the work in an immediate
// transaction that is committed when the work returns and rolled back when it
// throws.
class Store {
 public:
  explicit Store(const std::filesystem::path& file);

  template <typename Work>
  auto write(Work&& work) {
    std::lock_guard lock(mutex_);
    Transaction transaction(db_);
    if constexpr (std::is_void_v<decltype(work(db_))>) {
      work(db_);
      transaction.commit();
    } else {
      auto result = work(db_);
      transaction.commit();
      return result;
    }
  }

  template <typename Work>
  auto read(Work&& work) {
    std::lock_guard lock(mutex_);
    return work(db_);
  }

 private:
  class Transaction {
   public:
    explicit Transaction(Database& db);
    ~Transaction();
    void commit();

   private:
    Database& db_;
    bool open_ = true;
  };

  void create_schema();

  Database db_;
  std::mutex mutex_;
};

}  // namespace zeq::service
