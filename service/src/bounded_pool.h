// A few threads of their own for costly work that requests wait for: the
// slow password hash, the checks that redo parts of a heavy result.
//
// Run on the request threads, a burst of such work from anyone would take
// every thread and leave nodes' heartbeats and pulls waiting. Here at most
// `threads` jobs run at once, below the request threads in the processor's
// queue, and `queue` more wait; a caller beyond that is told at once to come
// back later instead of tying up a request thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zeq::service {

// Thrown when the pool's queue is full; answered 429, with the seconds to wait.
class PoolBusy : public std::runtime_error {
 public:
  explicit PoolBusy(std::int64_t retry_after_s)
      : std::runtime_error("work queue full"), retry_after_s_(retry_after_s) {}
  std::int64_t retry_after_s() const { return retry_after_s_; }

 private:
  std::int64_t retry_after_s_;
};

class BoundedPool {
 public:
  // `nice` is added to the pool threads' nice value: without contention it
  // changes nothing, so a quiet service runs its jobs at full speed.
  BoundedPool(int threads, int queue, int nice);
  ~BoundedPool();
  BoundedPool(const BoundedPool&) = delete;
  BoundedPool& operator=(const BoundedPool&) = delete;

  // Runs the job on a thread of the pool and waits for it; what the job
  // throws is thrown here. Throws PoolBusy at once when `queue` jobs are
  // waiting already.
  void run(const std::function<void()>& job);

  // The most jobs that ever ran at the same time.
  int peak_running() const;

 private:
  struct Job;
  void work();

  const int queue_limit_;
  const int nice_;
  mutable std::mutex mutex_;
  std::condition_variable job_ready_;
  std::deque<Job*> queue_;
  bool stopping_ = false;
  int running_ = 0;
  int peak_running_ = 0;
  double average_ms_ = 0;  // of recent jobs, to say how long to wait
  std::vector<std::thread> threads_;
};

}  // namespace zeq::service
