#include "sign_in_throttle.h"

namespace zeq::service {

namespace {

constexpr std::int64_t kMinuteMs = 60'000;
constexpr std::size_t kPruneAbove = 10'000;
// Beyond this many addresses failing at once, every address is taken as one
// that failed lately: a guesser with more addresses than that cannot make
// room for new ones, and owners wait for their account's allowance instead.
constexpr std::size_t kMostRemembered = 100'000;

}  // namespace

SignInThrottle::SignInThrottle(int attempts_per_minute)
    : attempts_by_address_(attempts_per_minute, kMinuteMs),
      failures_by_address_(kFailuresPerAddress, kFailuresPerAddress * kMinuteMs),
      failures_by_account_(kFailuresPerAccount, kFailuresPerAccount * kMinuteMs) {}

std::int64_t SignInThrottle::admit(const std::string& account, const std::string& address,
                                   std::int64_t now_ms) {
  if (const auto wait = failures_by_address_.wait(address, now_ms)) return wait;
  if (const auto wait = failures_by_account_.wait(account, now_ms);
      wait && failed_lately(address, now_ms)) {
    return wait;
  }
  return attempts_by_address_.admit(address, now_ms);
}

void SignInThrottle::failed(const std::string& account, const std::string& address,
                            std::int64_t now_ms) {
  failures_by_address_.take(address, now_ms);
  failures_by_account_.take(account, now_ms);
  std::lock_guard lock(last_failure_mutex_);
  if (last_failure_.size() > kPruneAbove) {
    std::erase_if(last_failure_,
                  [&](const auto& entry) { return now_ms - entry.second >= kCleanAfterMs; });
  }
  if (last_failure_.size() < kMostRemembered || last_failure_.contains(address)) {
    last_failure_[address] = now_ms;
  }
}

bool SignInThrottle::failed_lately(const std::string& address, std::int64_t now_ms) {
  std::lock_guard lock(last_failure_mutex_);
  if (last_failure_.size() >= kMostRemembered) return true;
  const auto it = last_failure_.find(address);
  return it != last_failure_.end() && now_ms - it->second < kCleanAfterMs;
}

}  // namespace zeq::service
