#include "rate_limiter.h"

#include <algorithm>
#include <cmath>

namespace zeq::service {

namespace {
constexpr std::size_t kPruneAbove = 10000;
}

std::int64_t RateLimiter::admit(const std::string& key, std::int64_t now_ms) {
  if (per_minute_ <= 0) return 0;
  const double capacity = per_minute_;
  const double per_ms = capacity / 60000.0;
  std::lock_guard lock(mutex_);
  if (buckets_.size() > kPruneAbove) forget_full_buckets(now_ms);
  auto [it, fresh] = buckets_.try_emplace(key, Bucket{capacity, now_ms});
  Bucket& bucket = it->second;
  if (!fresh) {
    const auto elapsed = static_cast<double>(std::max<std::int64_t>(0, now_ms - bucket.updated_ms));
    bucket.tokens = std::min(capacity, bucket.tokens + elapsed * per_ms);
    bucket.updated_ms = now_ms;
  }
  // A hair of tolerance, so that waiting exactly the advertised time is enough.
  if (bucket.tokens >= 1.0 - 1e-9) {
    bucket.tokens = std::max(0.0, bucket.tokens - 1.0);
    return 0;
  }
  const double wait_ms = (1.0 - bucket.tokens) / per_ms;
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(wait_ms / 1000.0)));
}

void RateLimiter::forget_full_buckets(std::int64_t now_ms) {
  const double per_ms = per_minute_ / 60000.0;
  std::erase_if(buckets_, [&](const auto& entry) {
    const Bucket& b = entry.second;
    return b.tokens + static_cast<double>(now_ms - b.updated_ms) * per_ms >= per_minute_;
  });
}

}  // namespace zeq::service
