// The slow password hash, on a few threads of its own.
//
// Every sign-in, sign-up and password change costs a deliberately slow key
// derivation. Run on the request threads, a burst of them from anyone would
// take every thread and leave nodes' heartbeats and results waiting. Here at
// most `threads` hashes run at once and `queue` more wait; a caller beyond
// that is told to come back later instead of tying up a request thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zeq::service {

// Thrown when the hashing queue is full; the request may be sent again later.
class HashingBusy : public std::runtime_error {
 public:
  explicit HashingBusy(std::int64_t retry_after_s)
      : std::runtime_error("password hashing queue full"), retry_after_s_(retry_after_s) {}
  std::int64_t retry_after_s() const { return retry_after_s_; }

 private:
  std::int64_t retry_after_s_;
};

class PasswordHasher {
 public:
  PasswordHasher(int threads, int queue);
  ~PasswordHasher();
  PasswordHasher(const PasswordHasher&) = delete;
  PasswordHasher& operator=(const PasswordHasher&) = delete;

  // PBKDF2-HMAC-SHA256, 32 bytes; waits for a free hashing thread, or throws
  // HashingBusy at once when `queue` hashes are waiting already.
  std::string derive(std::string_view password, std::string_view salt, int iterations);

  // The most hashes that ever ran at the same time.
  int peak_running() const;

 private:
  struct Job;
  void work();

  const int queue_limit_;
  mutable std::mutex mutex_;
  std::condition_variable job_ready_;
  std::deque<Job*> queue_;
  bool stopping_ = false;
  int running_ = 0;
  int peak_running_ = 0;
  double average_ms_ = 0;  // of recent hashes, to say how long to wait
  std::vector<std::thread> threads_;
};

}  // namespace zeq::service
