/*
 * Limits requests per key with buckets that are refilled on access, from the time passed since the
 * last one, so no timer is needed. admit(), wait() and take() hold the mutex around both the
 * refill and the use of the bucket.
 */
#include "rate_limiter.h"

#include <algorithm>
#include <cmath>

namespace zeq::service {

namespace {
// A threshold for cleaning up, not a hard cap: buckets that are not yet full stay.
constexpr std::size_t kPruneAbove = 10000;
// A hair of tolerance, so that waiting exactly the advertised time is enough.
constexpr double kOneToken = 1.0 - 1e-9;
}  // namespace

// 600 per 60000 ms gives 0.01 tokens per ms. A window of zero or less would break the division, so
// the whole capacity then returns every millisecond.
RateLimiter::RateLimiter(int capacity, std::int64_t window_ms)
    : capacity_(std::max(0, capacity)),
      per_ms_(window_ms > 0 ? capacity_ / static_cast<double>(window_ms) : capacity_) {}

// Call with mutex_ held, and drop the reference before releasing it. Pruning comes before the
// lookup, as it could otherwise erase the bucket being returned.
RateLimiter::Bucket& RateLimiter::bucket(const std::string& key, std::int64_t now_ms) {
  if (buckets_.size() > kPruneAbove) forget_full_buckets(now_ms);
  auto [it, fresh] = buckets_.try_emplace(key, Bucket{capacity_, now_ms});
  Bucket& bucket = it->second;
  if (!fresh) {
    // A clock that stepped back counts as no time passed, so it cannot remove tokens.
    const auto elapsed = static_cast<double>(std::max<std::int64_t>(0, now_ms - bucket.updated_ms));
    bucket.tokens = std::min(capacity_, bucket.tokens + elapsed * per_ms_);
    bucket.updated_ms = now_ms;
  }
  return bucket;
}

// Needs per_ms_ above zero, which the callers' capacity check ensures. At 1 per minute, half a
// token leaves 30000 ms, so 30 seconds; shorter waits round up to 1.
std::int64_t RateLimiter::seconds_until_token(const Bucket& bucket) const {
  if (bucket.tokens >= kOneToken) return 0;
  const double wait_ms = (1.0 - bucket.tokens) / per_ms_;
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(wait_ms / 1000.0)));
}

std::int64_t RateLimiter::admit(const std::string& key, std::int64_t now_ms) {
  if (capacity_ <= 0) return 0;
  std::lock_guard lock(mutex_);
  Bucket& b = bucket(key, now_ms);
  if (const std::int64_t wait = seconds_until_token(b)) return wait;
  b.tokens = std::max(0.0, b.tokens - 1.0);
  return 0;
}

std::int64_t RateLimiter::wait(const std::string& key, std::int64_t now_ms) {
  if (capacity_ <= 0) return 0;
  std::lock_guard lock(mutex_);
  return seconds_until_token(bucket(key, now_ms));
}

void RateLimiter::take(const std::string& key, std::int64_t now_ms) {
  if (capacity_ <= 0) return;
  std::lock_guard lock(mutex_);
  Bucket& b = bucket(key, now_ms);
  b.tokens = std::max(0.0, b.tokens - 1.0);
}

// A full bucket behaves exactly like a new one, so dropping it changes no answer.
void RateLimiter::forget_full_buckets(std::int64_t now_ms) {
  std::erase_if(buckets_, [&](const auto& entry) {
    const Bucket& b = entry.second;
    return b.tokens + static_cast<double>(now_ms - b.updated_ms) * per_ms_ >= capacity_;
  });
}

}  // namespace zeq::service
