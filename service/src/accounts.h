// Accounts, passwords and sign-in sessions.
#pragma once

#include "config.h"
#include "password_hasher.h"
#include "store.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zeq::service {

struct User {
  std::int64_t id = 0;
  std::string email;
  std::string username;
  std::string referral_code;
  std::string wallet_address;
  std::optional<std::int64_t> referred_by;
  std::int64_t created_ms = 0;
};

struct SignUp {
  std::string email;
  std::string username;
  std::string password;
  std::string referral_code;  // empty when nobody referred the account
};

struct SignUpResult {
  std::optional<User> user;
  std::string error;  // the reason, for the person signing up, when `user` is empty
};

struct Session {
  std::string token;  // handed to the client once; only its digest is stored
  std::int64_t expires_ms = 0;
};

struct Authenticated {
  User user;
  // The session's digest. A request made with the account's API key carries
  // "key:" and the key's digest instead, which names no session.
  std::string token_digest;
  // Made with the API key rather than a signed-in session: it may use the
  // account, but not change its credentials or sessions.
  bool by_api_key = false;
};

struct PasswordChange {
  bool changed = false;
  bool wrong_password = false;  // `current` was not the password
  std::string error;      // the reason, for the account holder, when not changed
  std::int64_t ended = 0;  // sessions ended with the change
};

// The key itself is there only when this ask made it: it is not kept.
struct ApiKeyGrant {
  std::optional<std::string> key;
};

class Accounts {
 public:
  // Gives the names of accounts made before names were compared by their
  // keys a key of their own, where no look-alike holds it already.
  Accounts(Store& store, const ServiceConfig& config, PasswordHasher& hasher);

  SignUpResult create(const SignUp& request);
  std::optional<User> check_password(const std::string& email, const std::string& password);
  Session open_session(std::int64_t user_id);
  std::optional<Authenticated> authenticate(const std::string& token);
  void close_session(const std::string& token_digest);
  // Ends every live session of the account except `keep_digest`, and retires
  // its API key; returns how many sessions ended.
  std::int64_t close_other_sessions(std::int64_t user_id, const std::string& keep_digest);
  // Checks `current`, then replaces the password, ends the account's other
  // sessions and retires its API key in one transaction.
  PasswordChange change_password(std::int64_t user_id, const std::string& current,
                                 const std::string& next, const std::string& keep_digest);

  // Makes the account's API key when it has none (the first ask, or after the
  // last one was retired) and hands it over then only.
  ApiKeyGrant api_key(std::int64_t user_id);
  // Replaces the key; the old one stops authenticating at once.
  std::string regenerate_api_key(std::int64_t user_id);
  std::optional<Authenticated> authenticate_api_key(const std::string& key);
  // Creates the demo account, or gives an existing one the password, so that
  // the password printed by the start script is always the one that works.
  void ensure_demo_account(const std::string& password);

  static std::string token_digest(const std::string& token);

 private:
  struct Credentials {
    std::int64_t user_id;
    std::string salt, hash;
    int iterations;
  };
  SignUpResult insert_account(const SignUp& request, bool enforce_password_policy);
  std::optional<Credentials> credentials_for(const std::string& email);
  std::optional<Credentials> credentials_of(std::int64_t user_id);
  bool matches(const Credentials& credentials, const std::string& password);
  std::optional<std::int64_t> user_by_referral_code(Database& db, const std::string& code);
  std::string hash(std::string_view password, std::string_view salt) {
    return hasher_.derive(password, salt, config_.pbkdf2_iterations);
  }
  void key_older_names();

  // Every node request is authenticated, and the store's answer for a session
  // changes only when the session ends: no route edits what a User holds. So
  // sessions seen recently are kept here by digest, with their expiry. Every
  // way a session ends goes through this class, which empties the cache once
  // the end is committed; a read that began before that is not kept.
  struct SeenSession {
    Authenticated auth;
    std::int64_t expires_ms = 0;
  };
  std::optional<Authenticated> seen_session(const std::string& digest, std::int64_t now,
                                            std::uint64_t& generation);
  void remember_session(const Authenticated& auth, std::int64_t expires_ms,
                        std::uint64_t generation);
  void forget_sessions();

  Store& store_;
  const ServiceConfig& config_;
  PasswordHasher& hasher_;
  std::mutex seen_mutex_;
  std::unordered_map<std::string, SeenSession> seen_sessions_;
  std::uint64_t sessions_generation_ = 0;  // moves on each time sessions end
};

std::optional<User> load_user(Database& db, std::int64_t id);
// The address as accounts are found by it; one that could never be an
// account's comes back only with ASCII letters lower-cased.
std::string normalize_email(const std::string& email);
// "zq-" and 36 lower-case letters and digits.
bool is_api_key_form(std::string_view text);

}  // namespace zeq::service
