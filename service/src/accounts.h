// Accounts, passwords and sign-in sessions.
#pragma once

#include "config.h"
#include "store.h"

#include <cstdint>
#include <optional>
#include <string>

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
  std::string token_digest;
};

class Accounts {
 public:
  Accounts(Store& store, const ServiceConfig& config) : store_(store), config_(config) {}

  SignUpResult create(const SignUp& request);
  std::optional<User> check_password(const std::string& email, const std::string& password);
  Session open_session(std::int64_t user_id);
  std::optional<Authenticated> authenticate(const std::string& token);
  void close_session(const std::string& token_digest);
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
  std::optional<std::int64_t> user_by_referral_code(Database& db, const std::string& code);

  Store& store_;
  const ServiceConfig& config_;
};

std::optional<User> load_user(Database& db, std::int64_t id);
std::string normalize_email(const std::string& email);

}  // namespace zeq::service
