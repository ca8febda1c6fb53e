// Per-key token buckets: each key may burst up to the per-minute limit and
// regains one request every 60 000 / limit ms.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace zeq::service {

class RateLimiter {
 public:
  explicit RateLimiter(int per_minute) : per_minute_(per_minute) {}

  // 0 when the request may go ahead, else the whole seconds to wait.
  std::int64_t admit(const std::string& key, std::int64_t now_ms);

 private:
  struct Bucket {
    double tokens;
    std::int64_t updated_ms;
  };
  void forget_full_buckets(std::int64_t now_ms);

  int per_minute_;
  std::mutex mutex_;
  std::unordered_map<std::string, Bucket> buckets_;
};

}  // namespace zeq::service
