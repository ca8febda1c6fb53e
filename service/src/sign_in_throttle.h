// Who may try a password now: sign-in, the password change and the site's
// withdrawal form all ask here first and report each wrong password.
//
// Guessing is slowed where it comes from and for the account it aims at, yet
// someone else's guesses never lock the owner out: once an account has had
// too many failures, only addresses that have not failed lately may still try
// it. A correct password is never counted against anyone.
#pragma once

#include "rate_limiter.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace zeq::service {

// Wrong passwords from one address: this many, then one more each minute.
inline constexpr int kFailuresPerAddress = 10;
// Wrong passwords for one account, from anywhere: this many, then one more each minute.
inline constexpr int kFailuresPerAccount = 10;
// An address with no failure for this long counts as clean again.
inline constexpr std::int64_t kCleanAfterMs = 15 * 60 * 1000;

class SignInThrottle {
 public:
  // Every try from one address counts against `attempts_per_minute`, right or
  // wrong, since each costs a slow hash; 0 or less turns that limit off.
  explicit SignInThrottle(int attempts_per_minute);

  // 0 when `address` may try a password for `account` now, else the seconds to wait.
  std::int64_t admit(const std::string& account, const std::string& address, std::int64_t now_ms);
  // A wrong password for `account` from `address`.
  void failed(const std::string& account, const std::string& address, std::int64_t now_ms);

 private:
  bool failed_lately(const std::string& address, std::int64_t now_ms);

  RateLimiter attempts_by_address_;
  RateLimiter failures_by_address_;
  RateLimiter failures_by_account_;
  std::mutex last_failure_mutex_;
  std::unordered_map<std::string, std::int64_t> last_failure_;  // by address
};

}  // namespace zeq::service
