#include "store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
  created_ms INTEGER NOT NULL);

CREATE TABLE IF NOT EXISTS sessions(
  token_digest BLOB PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id),
  created_ms INTEGER NOT NULL,
  expires_ms INTEGER NOT NULL);

-- The account's API key, a credential like a session token. It is kept as it
-- is because the account holder may view it again; requests find it through
-- its digest.
CREATE TABLE IF NOT EXISTS api_keys(
  user_id INTEGER PRIMARY KEY REFERENCES users(id),
  api_key TEXT NOT NULL,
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
  params TEXT NOT NULL,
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
  result TEXT);
CREATE INDEX IF NOT EXISTS tasks_pending ON tasks(state, lease_expires_ms) WHERE state <> 'done';
CREATE INDEX IF NOT EXISTS tasks_done_by_user ON tasks(user_id, completed_ms) WHERE state = 'done';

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

Database::~Database() { sqlite3_close(db_); }

void Database::exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : "unknown error";
    sqlite3_free(message);
    throw StoreError(text);
  }
}

Statement::Statement(Database& db, const char* sql) : db_(db) {
  if (sqlite3_prepare_v2(db.handle(), sql, -1, &stmt_, nullptr) != SQLITE_OK) {
    fail(db.handle(), "prepare");
  }
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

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

Store::Store(const std::filesystem::path& file) : db_(file) {
  // WAL keeps every committed transaction across a crash of the process;
  // FULL also syncs each commit, so an acknowledged result survives a power cut.
  db_.exec("PRAGMA journal_mode=WAL");
  db_.exec("PRAGMA synchronous=FULL");
  db_.exec("PRAGMA foreign_keys=ON");
  create_schema();
}

void Store::create_schema() {
  std::lock_guard lock(mutex_);
  Transaction transaction(db_);
  db_.exec(kSchema);
  transaction.commit();
}

Store::Transaction::Transaction(Database& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }

Store::Transaction::~Transaction() {
  if (open_) {
    try {
      db_.exec("ROLLBACK");
    } catch (const StoreError&) {
      // The connection already rolled back on its own (a failed COMMIT does).
    }
  }
}

void Store::Transaction::commit() {
  db_.exec("COMMIT");
  open_ = false;
}

}  // namespace zeq::service
