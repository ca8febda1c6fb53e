#include "store.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>

namespace zeq::service {

namespace {

// Amounts are whole ten-thousandths of a ZEQ ("units"), so sums never drift.
// Times are milliseconds since 1970.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS users(
  id INTEGER PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  username TEXT NOT NULL UNIQUE,
  password_salt BLOB NOT NULL,
  password_hash BLOB NOT NULL,
  password_iterations INTEGER NOT NULL,
  referral_code TEXT NOT NULL UNIQUE,
  referred_by INTEGER REFERENCES users(id),
  wallet_address TEXT NOT NULL UNIQUE,
  created_ms INTEGER NOT NULL,
  -- What the name is compared by (case, width and look-alike letters folded
  -- away); its unique index is made with the upgrade of older stores below.
  username_key TEXT);

CREATE TABLE IF NOT EXISTS sessions(
  token_digest BLOB PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id),
  created_ms INTEGER NOT NULL,
  expires_ms INTEGER NOT NULL);

-- The account's API key, a credential like a session token: only its digest
-- is kept, and the key is shown once, when it is made.
CREATE TABLE IF NOT EXISTS api_keys(
  user_id INTEGER PRIMARY KEY REFERENCES users(id),
  key_digest TEXT NOT NULL UNIQUE,
  created_ms INTEGER NOT NULL);

CREATE TABLE IF NOT EXISTS nodes(
  id TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id),
  node_name TEXT NOT NULL,
  platform TEXT NOT NULL,
  cpu_cores INTEGER NOT NULL,
  memory_total INTEGER NOT NULL,
  compute_power INTEGER NOT NULL,
  registered_ms INTEGER NOT NULL,
  last_seen_ms INTEGER NOT NULL,
  status TEXT NOT NULL,
  current_load REAL);
CREATE INDEX IF NOT EXISTS nodes_by_user ON nodes(user_id, last_seen_ms);

CREATE TABLE IF NOT EXISTS tasks(
  id TEXT PRIMARY KEY,
  type TEXT NOT NULL,
  reward_units INTEGER NOT NULL,
  state TEXT NOT NULL CHECK(state IN ('open', 'leased', 'done')),
  node_id TEXT,
  user_id INTEGER REFERENCES users(id),
  leased_ms INTEGER,
  lease_expires_ms INTEGER,
  created_ms INTEGER NOT NULL,
  completed_ms INTEGER,
  duration_s REAL,
  earned_units INTEGER,
  result TEXT,
  -- 1 once a result passed its type's check: the output proved the work.
  verified INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS tasks_pending ON tasks(state, lease_expires_ms) WHERE state <> 'done';
CREATE INDEX IF NOT EXISTS tasks_done_by_user ON tasks(user_id, completed_ms) WHERE state = 'done';

-- A task's parameters (JSON, up to several kilobytes) never change, while its
-- row in `tasks` is rewritten on every lease and on completion; kept apart,
-- they are written once instead of with each of those updates.
CREATE TABLE IF NOT EXISTS task_params(
  task_id TEXT PRIMARY KEY REFERENCES tasks(id),
  params TEXT NOT NULL);

CREATE TABLE IF NOT EXISTS earnings(
  id INTEGER PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id),
  amount_units INTEGER NOT NULL,
  earnings_type TEXT NOT NULL,
  task_id TEXT,
  source_user_id INTEGER REFERENCES users(id),
  description TEXT NOT NULL,
  created_ms INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS earnings_by_user ON earnings(user_id, id);
CREATE INDEX IF NOT EXISTS earnings_by_source ON earnings(source_user_id) WHERE source_user_id IS NOT NULL;
-- A task pays each account at most once, whatever happens above this table.
CREATE UNIQUE INDEX IF NOT EXISTS earnings_once ON earnings(task_id, user_id) WHERE task_id IS NOT NULL;

CREATE TABLE IF NOT EXISTS withdrawals(
  id INTEGER PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id),
  amount_units INTEGER NOT NULL,
  address TEXT NOT NULL,
  created_ms INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS withdrawals_by_user ON withdrawals(user_id, id);

-- The network's charge on each withdrawal, kept beside it so the wallet can
-- list it as a movement of its own.
CREATE TABLE IF NOT EXISTS fees(
  id INTEGER PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id),
  withdrawal_id INTEGER NOT NULL REFERENCES withdrawals(id),
  amount_units INTEGER NOT NULL,
  created_ms INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS fees_by_user ON fees(user_id, id);

-- Moves between two accounts' wallets: one row, seen by both sides.
CREATE TABLE IF NOT EXISTS transfers(
  id INTEGER PRIMARY KEY,
  from_user_id INTEGER NOT NULL REFERENCES users(id),
  to_user_id INTEGER NOT NULL REFERENCES users(id),
  amount_units INTEGER NOT NULL,
  created_ms INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS transfers_from ON transfers(from_user_id, id);
CREATE INDEX IF NOT EXISTS transfers_to ON transfers(to_user_id, id);

-- The client may send a withdrawal or transfer again when a reply was lost; the
-- request id it sends with each one books it at most once per account.
CREATE TABLE IF NOT EXISTS money_requests(
  user_id INTEGER NOT NULL REFERENCES users(id),
  request_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  amount_units INTEGER NOT NULL,
  address TEXT NOT NULL,
  fee_units INTEGER NOT NULL,
  transaction_id TEXT NOT NULL,
  PRIMARY KEY(user_id, request_id));
)sql";

[[noreturn]] void fail(sqlite3* db, const char* what) {
  throw StoreError(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "no connection"));
}

}  // namespace

Database::Database(const std::filesystem::path& file) {
  // SQLite counts every allocation under one lock shared by all connections
  // unless told otherwise before its first use; the store never reads the counts.
  static const int no_memory_counts = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)no_memory_counts;
  // The data folder may be shared, so the store is made private by its own
  // mode. SQLite gives its -wal, -shm and journal files the mode of the
  // database file, so creating that one 0600 covers them all.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::fchmod(fd, 0600);  // whatever the umask
    ::close(fd);
  }
  if (sqlite3_open_v2(file.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw StoreError("cannot open " + file.string() + ": " + message);
  }
  sqlite3_busy_timeout(db_, 5000);
}

Database::~Database() {
  for (auto& [sql, statements] : idle_statements_) {
    for (sqlite3_stmt* stmt : statements) sqlite3_finalize(stmt);
  }
  sqlite3_close(db_);
}

void Database::exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : "unknown error";
    sqlite3_free(message);
    throw StoreError(text);
  }
}

void Database::run(const char* sql) { Statement(*this, sql).run(); }

sqlite3_stmt* Database::take_statement(const char* sql) {
  if (const auto idle = idle_statements_.find(std::string_view(sql));
      idle != idle_statements_.end() && !idle->second.empty()) {
    sqlite3_stmt* stmt = idle->second.back();
    idle->second.pop_back();
    return stmt;
  }
  // A statement in use (one step loop inside another) gets a second copy.
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    fail(db_, "prepare");
  }
  return stmt;
}

void Database::give_back(sqlite3_stmt* stmt) {
  // Reset ends the statement's read of the database; its error, if the last
  // step failed, was already thrown by that step.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  const std::string_view sql = sqlite3_sql(stmt);
  auto idle = idle_statements_.find(sql);
  if (idle == idle_statements_.end()) idle = idle_statements_.try_emplace(std::string(sql)).first;
  idle->second.push_back(stmt);
}

Statement::Statement(Database& db, const char* sql) : db_(db), stmt_(db.take_statement(sql)) {}

Statement::~Statement() { db_.give_back(stmt_); }

void Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) fail(db_.handle(), "bind");
}

void Statement::bind(int index, double value) {
  if (sqlite3_bind_double(stmt_, index, value) != SQLITE_OK) fail(db_.handle(), "bind");
}

void Statement::bind(int index, std::string_view value) {
  if (sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                          SQLITE_UTF8) != SQLITE_OK) {
    fail(db_.handle(), "bind");
  }
}

void Statement::bind(int index, std::nullptr_t) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) fail(db_.handle(), "bind");
}

bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail(db_.handle(), "step");
}

void Statement::run() {
  while (step()) {
  }
}

bool Statement::is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::real(int column) const { return sqlite3_column_double(stmt_, column); }

std::string Statement::text(int column) const {
  const auto* data = sqlite3_column_blob(stmt_, column);
  const int size = sqlite3_column_bytes(stmt_, column);
  return data ? std::string(static_cast<const char*>(data), static_cast<std::size_t>(size))
              : std::string();
}

std::optional<std::int64_t> Statement::optional_integer(int column) const {
  if (is_null(column)) return std::nullopt;
  return integer(column);
}

// One write waiting for the writer: the caller sleeps on `finished` until the
// writer has committed it, or until it failed.
struct Store::Pending {
  const WorkRef& work;
  std::exception_ptr error;
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;

  void finish(std::exception_ptr failure = nullptr) {
    std::lock_guard lock(mutex);
    error = std::move(failure);
    done = true;
    finished.notify_one();
  }
};

namespace {

// The writer thread marks itself, so that a write or read made from inside a
// write (which would otherwise wait for itself) runs on the batch's transaction.
thread_local const void* writer_of = nullptr;

constexpr std::size_t kMaxBatch = 256;
// Log pages after which the writer copies the log back into the database (four
// times SQLite's default: a page rewritten many times in between is copied
// once); the log is cut back to this size once it restarts.
constexpr int kCheckpointPages = 4000;
constexpr const char* kJournalSizeLimit = "PRAGMA journal_size_limit=16777216";

void rollback_quietly(Database& db) {
  if (sqlite3_get_autocommit(db.handle())) return;  // SQLite rolled back on its own
  try {
    db.exec("ROLLBACK");
  } catch (const StoreError&) {
  }
}

std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

// A read connection taken from the idle ones (or a new one) for one read.
class Store::ReaderLease {
 public:
  explicit ReaderLease(Store& store) : store_(store) {
    {
      std::lock_guard lock(store_.readers_mutex_);
      if (!store_.idle_readers_.empty()) {
        db_ = std::move(store_.idle_readers_.back());
        store_.idle_readers_.pop_back();
      }
    }
    if (!db_) {
      db_ = std::make_unique<Database>(store_.file_);
      // A read that tries to write is a fault in the caller; it must go
      // through `write` to be serialised with the other writes.
      db_->exec("PRAGMA query_only=ON");
    }
  }
  ~ReaderLease() {
    if (!db_ || !sqlite3_get_autocommit(db_->handle())) return;  // a broken one is dropped
    std::lock_guard lock(store_.readers_mutex_);
    store_.idle_readers_.push_back(std::move(db_));
  }
  Database& db() { return *db_; }

 private:
  Store& store_;
  std::unique_ptr<Database> db_;
};

Store::Store(const std::filesystem::path& file) : file_(file), writer_db_(file) {
  // WAL keeps every committed transaction across a crash of the process;
  // FULL also syncs each commit, so an acknowledged result survives a power cut.
  // (NORMAL would not: in WAL mode it leaves the last commits to the next
  // checkpoint's sync.)
  writer_db_.exec("PRAGMA journal_mode=WAL");
  writer_db_.exec("PRAGMA synchronous=FULL");
  writer_db_.exec("PRAGMA foreign_keys=ON");
  writer_db_.exec("PRAGMA cache_size=-32768");
  // Each write runs in a savepoint of its own, whose undo copies of the pages
  // it changes would otherwise spill into a temporary file past 64 KiB: two
  // system calls per page, for pages that are dropped at its release.
  writer_db_.exec("PRAGMA temp_store=MEMORY");
  writer_db_.exec(kJournalSizeLimit);
  create_schema();
  // SQLite would checkpoint inside every commit while the log is past the
  // limit; with readers always present a checkpoint often cannot copy all of
  // it, so nearly every commit would pay for an attempt and its sync. The hook
  // asks for one only when the log has grown by the limit again, and the
  // writer runs it between two batches: a checkpoint on another thread would
  // race the next commit, the log would never be fully copied at the moment a
  // write begins, and so it would never restart and grow without end.
  sqlite3_wal_autocheckpoint(writer_db_.handle(), 0);
  sqlite3_wal_hook(
      writer_db_.handle(),
      [](void* self, sqlite3*, const char*, int pages) {
        auto* store = static_cast<Store*>(self);
        if (pages < store->next_checkpoint_pages_ - kCheckpointPages) {
          store->next_checkpoint_pages_ = kCheckpointPages;  // the log restarted
        }
        if (pages >= std::max(store->next_checkpoint_pages_, kCheckpointPages)) {
          store->next_checkpoint_pages_ = pages + kCheckpointPages;
          store->checkpoint_due_ = true;
        }
        return SQLITE_OK;
      },
      this);
  writer_ = std::thread([this] { writer_loop(); });
}

Store::~Store() {
  {
    std::lock_guard lock(queue_mutex_);
    stopping_ = true;
  }
  queue_ready_.notify_one();
  writer_.join();
}

void Store::checkpoint_if_due() {
  if (!checkpoint_due_) return;
  checkpoint_due_ = false;
  // PASSIVE copies what no reader still needs and waits for nobody; the next
  // write restarts the log from its start when all of it was copied.
  if (sqlite3_wal_checkpoint_v2(writer_db_.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                nullptr) == SQLITE_OK) {
    std::lock_guard lock(queue_mutex_);
    ++stats_.checkpoints;
  }
}

namespace {

bool has_column(Database& db, const char* table, const char* column) {
  Statement st(db, "SELECT 1 FROM pragma_table_info(?) WHERE name = ?");
  st.bind_all(table, column);
  return st.step();
}

}  // namespace

void Store::create_schema() {
  writer_db_.exec("BEGIN IMMEDIATE");
  try {
    writer_db_.exec(kSchema);
    // A store made before the parameters had their table keeps them in
    // `tasks`; they move over once, in the same transaction.
    if (has_column(writer_db_, "tasks", "params")) {
      writer_db_.exec(
          "INSERT OR IGNORE INTO task_params(task_id, params) SELECT id, params FROM tasks;"
          "ALTER TABLE tasks DROP COLUMN params;");
    }
    // Older stores kept API keys as they were; their digests still find them.
    if (has_column(writer_db_, "api_keys", "api_key")) {
      writer_db_.exec("ALTER TABLE api_keys DROP COLUMN api_key;");
    }
    // Results an older service booked read as unverified: it took the heavy
    // types' results on their looks.
    if (!has_column(writer_db_, "tasks", "verified")) {
      writer_db_.exec("ALTER TABLE tasks ADD COLUMN verified INTEGER NOT NULL DEFAULT 0;");
    }
    // Older stores' names get their keys from Accounts when it starts.
    if (!has_column(writer_db_, "users", "username_key")) {
      writer_db_.exec("ALTER TABLE users ADD COLUMN username_key TEXT;");
    }
    writer_db_.exec(
        "CREATE UNIQUE INDEX IF NOT EXISTS users_by_username_key ON users(username_key);"
        // A withdrawal address is checked against every wallet, in any case.
        "CREATE INDEX IF NOT EXISTS users_by_wallet_nocase ON users(wallet_address COLLATE NOCASE);");
    writer_db_.exec("COMMIT");
  } catch (...) {
    rollback_quietly(writer_db_);
    throw;
  }
}

Store::Stats Store::stats() const {
  std::lock_guard lock(queue_mutex_);
  return stats_;
}

std::size_t Store::queued() const {
  std::lock_guard lock(queue_mutex_);
  return queue_.size();
}

void Store::run_write(const WorkRef& work) {
  if (writer_of == this) return run_nested(work);
  Pending pending{work, nullptr, {}, {}, false};
  {
    std::lock_guard lock(queue_mutex_);
    if (stopping_) throw StoreError("the store is closing");
    queue_.push_back(&pending);
  }
  queue_ready_.notify_one();
  std::unique_lock lock(pending.mutex);
  pending.finished.wait(lock, [&] { return pending.done; });
  if (pending.error) std::rethrow_exception(pending.error);
}

// A write made from inside a write joins the outer one's transaction, with a
// savepoint of its own, and becomes durable with it.
void Store::run_nested(const WorkRef& work) {
  writer_db_.exec("SAVEPOINT nested");
  try {
    work(writer_db_);
  } catch (...) {
    if (!sqlite3_get_autocommit(writer_db_.handle())) {
      writer_db_.exec("ROLLBACK TO nested");
      writer_db_.exec("RELEASE nested");
    }
    throw;
  }
  writer_db_.exec("RELEASE nested");
}

void Store::run_read(const WorkRef& work) {
  // Inside a write, the batch's own connection is the one that sees its changes.
  if (writer_of == this) return work(writer_db_);
  ReaderLease lease(*this);
  Database& db = lease.db();
  db.run("BEGIN");
  try {
    work(db);
  } catch (...) {
    rollback_quietly(db);
    throw;
  }
  db.run("COMMIT");
}

void Store::writer_loop() {
  pthread_setname_np(pthread_self(), "zeq-writer");
  writer_of = this;
  std::vector<Pending*> batch;
  for (;;) {
    {
      std::unique_lock lock(queue_mutex_);
      queue_ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and nothing left to commit
      while (!queue_.empty() && batch.size() < kMaxBatch) {
        batch.push_back(queue_.front());
        queue_.pop_front();
      }
    }
    commit_batch(batch);
    batch.clear();
    checkpoint_if_due();
  }
}

void Store::commit_batch(std::vector<Pending*>& batch) {
  std::size_t next = 0;
  // Normally one pass. When a failure takes the whole transaction down, the
  // items that had run are failed and the ones after start a new transaction.
  while (next < batch.size()) {
    try {
      writer_db_.run("BEGIN IMMEDIATE");
    } catch (...) {
      for (; next < batch.size(); ++next) batch[next]->finish(std::current_exception());
      return;
    }
    const auto started = std::chrono::steady_clock::now();
    std::vector<Pending*> ran;
    std::exception_ptr lost;  // why the transaction is gone, when it is
    for (; next < batch.size() && !lost; ++next) {
      Pending* item = batch[next];
      try {
        writer_db_.run("SAVEPOINT item");
        item->work(writer_db_);
        writer_db_.run("RELEASE item");
        ran.push_back(item);
      } catch (...) {
        const std::exception_ptr error = std::current_exception();
        try {
          if (sqlite3_get_autocommit(writer_db_.handle())) throw StoreError(describe(error));
          writer_db_.run("ROLLBACK TO item");
          writer_db_.run("RELEASE item");
        } catch (...) {
          lost = std::current_exception();
        }
        item->finish(error);
      }
    }
    const auto worked = std::chrono::steady_clock::now();
    if (!lost) {
      try {
        writer_db_.run("COMMIT");
      } catch (...) {
        lost = std::current_exception();
      }
    }
    if (lost) {
      rollback_quietly(writer_db_);
      const StoreError undone("the transaction was rolled back: " + describe(lost));
      for (Pending* item : ran) item->finish(std::make_exception_ptr(undone));
      continue;
    }
    const auto committed = std::chrono::steady_clock::now();
    timespec cpu{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
    {
      using std::chrono::duration_cast;
      using std::chrono::microseconds;
      std::lock_guard lock(queue_mutex_);
      ++stats_.commits;
      stats_.writes += ran.size();
      stats_.work_us += static_cast<std::uint64_t>(duration_cast<microseconds>(worked - started).count());
      stats_.commit_us +=
          static_cast<std::uint64_t>(duration_cast<microseconds>(committed - worked).count());
      stats_.writer_cpu_us = static_cast<std::uint64_t>(cpu.tv_sec) * 1000000u +
                             static_cast<std::uint64_t>(cpu.tv_nsec / 1000);
    }
    for (Pending* item : ran) item->finish();
  }
}

}  // namespace zeq::service
