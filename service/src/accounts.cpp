/*
 * Creates accounts, checks passwords, and issues and verifies the two credentials a request can
 * carry: session tokens and API keys. The store keeps digests of both, so the plain text exists
 * only in the value returned when one is made. Sign-up and password change do their slow hashing
 * first and then settle everything in one store write. Session look-ups go through an in-memory
 * cache guarded by a mutex and a generation counter; code that ends sessions must change the store
 * first and call forget_sessions afterwards. API keys are looked up in the store on each use.
 */
#include "accounts.h"

#include "crypto.h"
#include "identity.h"

#include <algorithm>
#include <vector>

namespace zeq::service {

namespace {

// Compared with stored addresses as it stands, without normalize_email, so it must already be in
// the form email_identity gives, or ensure_demo_account would not find its own row.
constexpr const char* kDemoEmail = "demo@zeq.local";
constexpr const char* kDemoUsername = "demo";
// No 0/O or 1/I/L, so a code read aloud or copied by hand stays right.
constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
constexpr std::string_view kBase58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

constexpr const char* kPasswordPolicy = "密码长度需为8到256个字符";
constexpr std::string_view kApiKeyPrefix = "zq-";
constexpr std::string_view kApiKeyAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
// With the three-character prefix a key is 39 characters long. is_api_key_form tests for exactly
// this shape, so a change to prefix, alphabet or length also shuts out keys already handed out.
constexpr std::size_t kApiKeyBodyLength = 36;

// Sign-up and password change hold every account to the same rule.
bool meets_password_policy(const std::string& password) {
  return password.size() >= 8 && password.size() <= 256;
}

std::string new_api_key() {
  return std::string(kApiKeyPrefix) + random_text(kApiKeyBodyLength, kApiKeyAlphabet);
}

// Another kind of credential than a session, so a key's digest can never be
// taken for a session's when sessions are ended or requests counted.
std::string api_key_credential(const std::string& digest) { return "key:" + digest; }

bool has_space_or_control(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, the bytes of a non-ASCII UTF-8 character are negative and would pass
    // as <= 0x20; the cast keeps such names from being refused as containing spaces.
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
}

// The e-mail address and name as normalised; the password as typed.
std::string validate(const Identity& email, const Identity& name, const std::string& password,
                     bool enforce_password_policy) {
  // The first fault found is returned, in the order address, name, password; an empty string means
  // all three passed.
  if (!email.ok()) return email.error;
  const std::string& address = email.text;
  const auto at = address.find('@');
  // The shortest address that passes is "a@b": "@ab" fails on at == 0, "ab@" on at + 1 == size,
  // and "a@b@c" on the second search for '@'.
  if (address.size() < 3 || address.size() > 254 || at == std::string::npos || at == 0 ||
      at + 1 == address.size() || address.find('@', at + 1) != std::string::npos ||
      has_space_or_control(address)) {
    return "邮箱格式不正确";
  }
  if (!name.ok()) return name.error;
  if (name.text.size() < 2 || name.text.size() > 48 || has_space_or_control(name.text)) {
    return "用户名需为2到48个字符，且不含空格";
  }
  // With the policy switched off, as for the demo account, a password still has to be 1 to 256
  // long.
  if (password.empty() || password.size() > 256 ||
      (enforce_password_policy && !meets_password_policy(password))) {
    return kPasswordPolicy;
  }
  return {};
}

// Reads by position, so the indexes must follow the column order of kUserColumns; adding a column
// means changing both together.
User read_user(const Statement& row) {
  User user;
  user.id = row.integer(0);
  user.email = row.text(1);
  user.username = row.text(2);
  user.referral_code = row.text(3);
  user.wallet_address = row.text(4);
  user.referred_by = row.optional_integer(5);
  user.created_ms = row.integer(6);
  return user;
}

constexpr const char* kUserColumns =
    "id, email, username, referral_code, wallet_address, referred_by, created_ms";

// Ends the account's sessions but `keep_digest`, and retires its API key, which
// would otherwise outlive them; the next ask for a key makes a new one.
// Returns the sessions ended; expired ones are not counted: they had ended already.
std::int64_t end_other_credentials(Database& db, std::int64_t user_id,
                                   const std::string& keep_digest, std::int64_t now) {
  Statement st(db,
               "DELETE FROM sessions WHERE user_id = ? AND token_digest <> ? AND expires_ms > ?");
  st.bind_all(user_id, keep_digest, now);
  st.run();
  // Must be read before the next statement runs, because changes() reports on the latest one and
  // would otherwise count the deleted API key.
  const std::int64_t ended = db.changes();
  Statement key(db, "DELETE FROM api_keys WHERE user_id = ?");
  key.bind_all(user_id);
  key.run();
  return ended;
}

// `sql` must have exactly one placeholder, which takes `value`; a row of any content counts as
// found.
bool exists(Database& db, const char* sql, const std::string& value) {
  Statement st(db, sql);
  st.bind_all(value);
  return st.step();
}

}  // namespace

std::string normalize_email(const std::string& email) {
  // An address that email_identity refuses can still be looked up: only A to Z are lowered below
  // and other bytes stay as they are. key_older_names likewise leaves such stored addresses alone.
  if (Identity identity = email_identity(email); identity.ok()) return std::move(identity.text);
  std::string out = email;
  std::transform(out.begin(), out.end(), out.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return out;
}

bool is_api_key_form(std::string_view text) {
  // The length is tested first, so the later parts work on a full 39 characters. The alphabet
  // search starts after the prefix because the prefix's '-' is not in the alphabet.
  return text.size() == kApiKeyPrefix.size() + kApiKeyBodyLength &&
         text.substr(0, kApiKeyPrefix.size()) == kApiKeyPrefix &&
         text.find_first_not_of(kApiKeyAlphabet, kApiKeyPrefix.size()) == std::string_view::npos;
}

// Takes the open Database rather than the store, so it can run inside a caller's read or write;
// insert_account uses it to read back the row it has just added.
std::optional<User> load_user(Database& db, std::int64_t id) {
  // The temporary string holding the SQL dies at the end of this declaration, so Statement must be
  // done with the text once its constructor returns.
  Statement st(db, (std::string("SELECT ") + kUserColumns + " FROM users WHERE id = ?").c_str());
  st.bind_all(id);
  if (!st.step()) return std::nullopt;
  return read_user(st);
}

// open_session stores this digest and authenticate searches by it; changing the function would
// orphan each stored session.
std::string Accounts::token_digest(const std::string& token) { return sha256_hex(token); }

std::optional<std::int64_t> Accounts::user_by_referral_code(Database& db,
                                                           const std::string& code) {
  Statement st(db, "SELECT id FROM users WHERE referral_code = ?");
  st.bind_all(code);
  if (!st.step()) return std::nullopt;
  return st.integer(0);
}

SignUpResult Accounts::create(const SignUp& request) { return insert_account(request, true); }

Accounts::Accounts(Store& store, const ServiceConfig& config, PasswordHasher& hasher)
    : store_(store), config_(config), hasher_(hasher) {
  // Runs in the constructor, so older rows have been given their keys before any sign-up can be
  // checked against them.
  key_older_names();
}

void Accounts::key_older_names() {
  struct Row {
    std::int64_t id;
    std::string email, username;
  };
  // Rows are collected in a read first, so a start with nothing to do takes no write. A row whose
  // update was ignored keeps its NULL key and is tried again at the next start.
  const auto rows = store_.read([](Database& db) {
    Statement st(db, "SELECT id, email, username FROM users WHERE username_key IS NULL");
    std::vector<Row> found;
    while (st.step()) found.push_back({st.integer(0), st.text(1), st.text(2)});
    return found;
  });
  if (rows.empty()) return;
  store_.write([&](Database& db) {
    for (const Row& row : rows) {
      // A name that would be refused today keeps working; it still takes its
      // key, so that nobody can sign up as its look-alike. Where a look-alike
      // came first, the key stays with it (OR IGNORE).
      Statement name(db, "UPDATE OR IGNORE users SET username_key = ? WHERE id = ?");
      name.bind_all(username_key(row.username), row.id);
      name.run();
      // Only an address that is valid and not yet in normal form is rewritten, so that
      // credentials_for, which searches by the normalised form, finds it.
      if (const Identity email = email_identity(row.email); email.ok() && email.text != row.email) {
        Statement address(db, "UPDATE OR IGNORE users SET email = ? WHERE id = ?");
        address.bind_all(email.text, row.id);
        address.run();
      }
    }
  });
}

// Names and address are checked first, then the secrets are made, and only then does one write
// look for clashes, resolve the referrer and insert. Keeping those last steps in a single write
// leaves no gap for another sign-up to take the name in between.
SignUpResult Accounts::insert_account(const SignUp& raw, bool enforce_password_policy) {
  const Identity email = email_identity(raw.email);
  const Identity name = username_identity(raw.username);
  if (std::string error = validate(email, name, raw.password, enforce_password_policy);
      !error.empty()) {
    return {std::nullopt, error};
  }

  // The slow hash runs before the store is locked, so sign-ups never hold up other requests.
  const std::string salt = random_bytes(16);
  // `this->` is needed because the local variable being declared already hides the member function
  // of the same name.
  const std::string hash = this->hash(raw.password, salt);
  const std::string code = random_text(8, kCodeAlphabet);
  // "T" and 33 random characters make 34; the text is drawn at random, not derived from a key.
  const std::string address = "T" + random_text(33, kBase58);
  const std::int64_t now = config_.now_ms();

  return store_.write([&](Database& db) -> SignUpResult {
    if (exists(db, "SELECT 1 FROM users WHERE email = ?", email.text)) {
      return {std::nullopt, "该邮箱已注册"};
    }
    // Either an identical name or an equal key blocks the sign-up, so a look-alike is caught even
    // when its spelling differs.
    Statement same(db, "SELECT username FROM users WHERE username = ? OR username_key = ?");
    same.bind_all(name.text, name.key);
    if (same.step()) {
      // The folded names decide only which message is given: equal means the name is taken,
      // different means just the keys collided and the name is too similar.
      const bool same_name = folded(same.text(0)) == folded(name.text);
      return {std::nullopt, same_name ? "该用户名已被使用" : "该用户名与已有用户名过于相似"};
    }
    std::optional<std::int64_t> referrer;
    // No code means no referrer, but a code that matches nobody refuses the whole sign-up instead
    // of being dropped.
    if (!raw.referral_code.empty()) {
      referrer = user_by_referral_code(db, raw.referral_code);
      if (!referrer) return {std::nullopt, "推荐码无效"};
    }
    Statement insert(db,
                     "INSERT INTO users(email, username, username_key, password_salt, "
                     "password_hash, password_iterations, referral_code, referred_by, "
                     "wallet_address, created_ms) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    // The values follow the column list above one for one. Salt and hash go in as hex, the form
    // matches() expects, and the iteration count is stored with them so that this password stays
    // checkable after the setting changes.
    insert.bind_all(email.text, name.text, name.key, to_hex(salt), to_hex(hash),
                    config_.pbkdf2_iterations, code, referrer, address, now);
    insert.run();
    return {load_user(db, db.last_insert_id()), {}};
  });
}

std::optional<Accounts::Credentials> Accounts::credentials_for(const std::string& email) {
  return store_.read([&](Database& db) -> std::optional<Credentials> {
    Statement st(db,
                 "SELECT id, password_salt, password_hash, password_iterations FROM users "
                 "WHERE email = ?");
    st.bind_all(normalize_email(email));
    if (!st.step()) return std::nullopt;
    return Credentials{st.integer(0), st.text(1), st.text(2), static_cast<int>(st.integer(3))};
  });
}

std::optional<Accounts::Credentials> Accounts::credentials_of(std::int64_t user_id) {
  return store_.read([&](Database& db) -> std::optional<Credentials> {
    Statement st(db,
                 "SELECT id, password_salt, password_hash, password_iterations FROM users "
                 "WHERE id = ?");
    st.bind_all(user_id);
    if (!st.step()) return std::nullopt;
    return Credentials{st.integer(0), st.text(1), st.text(2), static_cast<int>(st.integer(3))};
  });
}

// Derives with the salt and iteration count saved in the row, not the configured count, so
// passwords set under an earlier setting still match. Both sides are compared as hex, in constant
// time.
bool Accounts::matches(const Credentials& credentials, const std::string& password) {
  const std::string computed =
      to_hex(hasher_.derive(password, from_hex(credentials.salt), credentials.iterations));
  return constant_time_equal(computed, credentials.hash);
}

std::optional<User> Accounts::check_password(const std::string& email,
                                             const std::string& password) {
  const auto credentials = credentials_for(email);
  if (!credentials) {
    // Hash anyway, so that the answer for an unknown address takes as long as
    // the one for a wrong password.
    hash(password, "unknown-account");
    return std::nullopt;
  }
  if (!matches(*credentials, password)) return std::nullopt;
  // A second read, so the store is not held during the slow hash; should the account be gone by
  // now, load_user returns nothing and the check fails.
  return store_.read([&](Database& db) { return load_user(db, credentials->user_id); });
}

Session Accounts::open_session(std::int64_t user_id) {
  // 32 random bytes become 64 hex characters, the only length authenticate accepts.
  Session session{to_hex(random_bytes(32)), config_.now_ms() + config_.token_ttl_ms};
  const std::int64_t now = config_.now_ms();
  store_.write([&](Database& db) {
    // Uses the same bound as authenticate: with a lifetime of 500, a session opened at 1000
    // expires at 1500 and is already dead at exactly 1500.
    Statement purge(db, "DELETE FROM sessions WHERE expires_ms <= ?");
    purge.bind_all(now);
    purge.run();
    Statement insert(db,
                     "INSERT INTO sessions(token_digest, user_id, created_ms, expires_ms) "
                     "VALUES(?, ?, ?, ?)");
    insert.bind_all(token_digest(session.token), user_id, now, session.expires_ms);
    insert.run();
  });
  return session;
}

namespace {
// Far more live sessions than a service of this kind sees; past it the cache
// starts again rather than growing.
constexpr std::size_t kMaxSeenSessions = 10000;
}  // namespace

std::optional<Authenticated> Accounts::seen_session(const std::string& digest, std::int64_t now,
                                                    std::uint64_t& generation) {
  std::lock_guard lock(seen_mutex_);
  // Handed out under the same lock as the look-up and even on a miss, so that remember_session can
  // later tell whether sessions were ended in between.
  generation = sessions_generation_;
  const auto seen = seen_sessions_.find(digest);
  if (seen == seen_sessions_.end()) return std::nullopt;
  if (seen->second.expires_ms <= now) {
    seen_sessions_.erase(seen);
    return std::nullopt;
  }
  return seen->second.auth;
}

// Guards against caching a session that has just ended. Say authenticate got generation 4 and read
// the row, then close_session deleted it and raised the counter to 5: 4 no longer matches, and the
// entry is dropped.
void Accounts::remember_session(const Authenticated& auth, std::int64_t expires_ms,
                                std::uint64_t generation) {
  std::lock_guard lock(seen_mutex_);
  if (generation != sessions_generation_) return;  // sessions ended while it was read
  if (seen_sessions_.size() >= kMaxSeenSessions) seen_sessions_.clear();
  seen_sessions_.insert_or_assign(auth.token_digest, SeenSession{auth, expires_ms});
}

// Must come after the store write. Called earlier, it would let authenticate read the still
// present row under the new generation and cache it past its end. It empties the cache for all
// accounts, which costs each live session one more store read.
void Accounts::forget_sessions() {
  std::lock_guard lock(seen_mutex_);
  ++sessions_generation_;
  seen_sessions_.clear();
}

std::optional<Authenticated> Accounts::authenticate(const std::string& token) {
  // Text of any other shape, upper-case hex included, is turned away before a digest is computed
  // or the store is asked.
  const bool well_formed =
      token.size() == 64 && std::all_of(token.begin(), token.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      });
  if (!well_formed) return std::nullopt;
  const std::string digest = token_digest(token);
  const std::int64_t now = config_.now_ms();
  std::uint64_t generation = 0;
  // A hit returns the User as it was when cached. Code that changes a user's columns has to call
  // forget_sessions for the change to show before the session expires.
  if (auto seen = seen_session(digest, now, generation)) return seen;
  std::int64_t expires_ms = 0;
  auto auth = store_.read([&](Database& db) -> std::optional<Authenticated> {
    Statement st(db, "SELECT token_digest, user_id, expires_ms FROM sessions WHERE token_digest = ?");
    st.bind_all(digest);
    // The order matters: columns may be read only after step() has found a row.
    if (!st.step() || !constant_time_equal(st.text(0), digest) || st.integer(2) <= now) {
      return std::nullopt;
    }
    expires_ms = st.integer(2);
    auto user = load_user(db, st.integer(1));
    if (!user) return std::nullopt;
    return Authenticated{std::move(*user), digest};
  });
  // Only successes are cached, so an unknown or expired token goes to the store each time.
  if (auth) remember_session(*auth, expires_ms, generation);
  return auth;
}

void Accounts::close_session(const std::string& digest) {
  store_.write([&](Database& db) {
    Statement st(db, "DELETE FROM sessions WHERE token_digest = ?");
    st.bind_all(digest);
    st.run();
  });
  forget_sessions();
}

// The session whose digest is `keep_digest` survives. The "key:" form carried by a request with an
// API key matches no stored digest, so passing that would end them all.
std::int64_t Accounts::close_other_sessions(std::int64_t user_id,
                                           const std::string& keep_digest) {
  const std::int64_t now = config_.now_ms();
  const std::int64_t ended = store_.write([&](Database& db) {
    return end_other_credentials(db, user_id, keep_digest, now);
  });
  forget_sessions();
  return ended;
}

PasswordChange Accounts::change_password(std::int64_t user_id, const std::string& current,
                                         const std::string& next,
                                         const std::string& keep_digest) {
  // The new password's length is checked first because it costs nothing, while checking the
  // current one takes a slow hash. The second field of the result separates the two failures:
  // false here, true for a wrong current password.
  if (!meets_password_policy(next)) return {false, false, kPasswordPolicy, 0};
  const auto credentials = credentials_of(user_id);
  if (!credentials || !matches(*credentials, current)) return {false, true, "当前密码错误", 0};

  // As at sign-up: a fresh salt, and the slow hash before the store is locked.
  const std::string salt = random_bytes(16);
  const std::string hash = this->hash(next, salt);
  const std::int64_t now = config_.now_ms();
  const PasswordChange change = store_.write([&](Database& db) -> PasswordChange {
    // Only the hash that was checked is replaced: when another change landed
    // meanwhile, `current` was not the password any more.
    Statement update(db,
                     "UPDATE users SET password_salt = ?, password_hash = ?, "
                     "password_iterations = ? WHERE id = ? AND password_hash = ?");
    update.bind_all(to_hex(salt), to_hex(hash), config_.pbkdf2_iterations, user_id,
                    credentials->hash);
    update.run();
    if (db.changes() == 0) return {false, true, "当前密码错误", 0};
    // Done inside the write that replaced the hash, and only when a row really changed, so a
    // failed attempt leaves sessions and API key as they were.
    return {true, false, {}, end_other_credentials(db, user_id, keep_digest, now)};
  });
  if (change.changed) forget_sessions();
  return change;
}

// Hands out a key only when it creates one. An account that already has a key gets an empty grant,
// since just the digest is stored and the text cannot be shown again.
ApiKeyGrant Accounts::api_key(std::int64_t user_id) {
  const bool has_key = store_.read([&](Database& db) {
    Statement st(db, "SELECT 1 FROM api_keys WHERE user_id = ?");
    st.bind_all(user_id);
    return st.step();
  });
  if (has_key) return {};
  const std::string key = new_api_key();
  const std::int64_t now = config_.now_ms();
  return store_.write([&](Database& db) -> ApiKeyGrant {
    // Of two first asks at once, only the one whose key landed hands it over.
    Statement insert(db,
                     "INSERT OR IGNORE INTO api_keys(user_id, key_digest, created_ms) "
                     "VALUES(?, ?, ?)");
    insert.bind_all(user_id, sha256_hex(key), now);
    insert.run();
    if (db.changes() == 0) return {};
    return {key};
  });
}

std::string Accounts::regenerate_api_key(std::int64_t user_id) {
  const std::string key = new_api_key();
  const std::int64_t now = config_.now_ms();
  // One row per account: the upsert overwrites the old digest, so the previous key stops working
  // with this write. There is no cache of keys to clear.
  store_.write([&](Database& db) {
    Statement st(db,
                 "INSERT INTO api_keys(user_id, key_digest, created_ms) VALUES(?, ?, ?) "
                 "ON CONFLICT(user_id) DO UPDATE SET "
                 "key_digest = excluded.key_digest, created_ms = excluded.created_ms");
    st.bind_all(user_id, sha256_hex(key), now);
    st.run();
  });
  return key;
}

std::optional<Authenticated> Accounts::authenticate_api_key(const std::string& key) {
  if (!is_api_key_form(key)) return std::nullopt;
  // Found through the digest's index, so the look-up's timing depends on the
  // digest, never on how much of a guessed key is right.
  const std::string digest = sha256_hex(key);
  return store_.read([&](Database& db) -> std::optional<Authenticated> {
    Statement st(db, "SELECT user_id FROM api_keys WHERE key_digest = ?");
    st.bind_all(digest);
    if (!st.step()) return std::nullopt;
    auto user = load_user(db, st.integer(0));
    if (!user) return std::nullopt;
    // The third field is set only here, not for sessions, and the digest carries its "key:" mark.
    // No expiry is checked: a key lasts until it is replaced or its row is deleted.
    return Authenticated{std::move(*user), api_key_credential(digest), true};
  });
}

// Creates the demo account when it is absent, and otherwise sets its password to the given one, so
// repeated calls are fine and the latest password holds.
void Accounts::ensure_demo_account(const std::string& password) {
  const bool present = store_.read(
      [&](Database& db) { return exists(db, "SELECT 1 FROM users WHERE email = ?", kDemoEmail); });
  if (!present) {
    // The operator picks the demo password, so the sign-up length rule does not apply.
    SignUpResult result = insert_account({kDemoEmail, kDemoUsername, password, ""}, false);
    if (!result.user) throw std::runtime_error("cannot create the demo account: " + result.error);
    return;
  }
  // insert_account validates for itself; this path bypasses it and has to apply the same 1 to 256
  // limit before hashing.
  if (password.empty() || password.size() > 256) {
    throw std::runtime_error("the demo password needs 1 to 256 characters");
  }
  const std::string salt = random_bytes(16);
  const std::string hash = this->hash(password, salt);
  store_.write([&](Database& db) {
    Statement st(db,
                 "UPDATE users SET password_salt = ?, password_hash = ?, password_iterations = ? "
                 "WHERE email = ?");
    st.bind_all(to_hex(salt), to_hex(hash), config_.pbkdf2_iterations, kDemoEmail);
    st.run();
  });
}

}  // namespace zeq::service
