// Per-key token buckets: each key may burst up to `capacity` requests and
// regains them evenly over `window_ms` (600 a minute: one back every 100 ms).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace zeq::service {

class RateLimiter {
 public:
  // A capacity of 0 or less admits everything.
  explicit RateLimiter(int per_minute) : RateLimiter(per_minute, 60'000) {}
  RateLimiter(int capacity, std::int64_t window_ms);

  // Takes one token: 0 when the request may go ahead, else the whole seconds to wait.
  std::int64_t admit(const std::string& key, std::int64_t now_ms);
  // The same answer without taking a token.
  std::int64_t wait(const std::string& key, std::int64_t now_ms);
  // Takes a token if there is one; never refuses.
  void take(const std::string& key, std::int64_t now_ms);

 private:
  struct Bucket {
    double tokens;
    std::int64_t updated_ms;
  };
  // The key's bucket, refilled up to now.
  Bucket& bucket(const std::string& key, std::int64_t now_ms);
  std::int64_t seconds_until_token(const Bucket& bucket) const;
  void forget_full_buckets(std::int64_t now_ms);

  double capacity_;
  double per_ms_;
  std::mutex mutex_;
  std::unordered_map<std::string, Bucket> buckets_;
};

}  // namespace zeq::service
