// A fixed set of threads that run command bodies away from the UI thread.
// Jobs wait in one lane per command: a lane holds a bounded number of waiting
// jobs, may not take every thread, and free threads serve the lanes in turn,
// so a flood of one command never starves another.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zeq::bridge {

class WorkerPool {
 public:
  // `threads` at least 1. With more than one thread, one lane runs at most
  // threads − 1 jobs at once, so another lane always finds a thread.
  WorkerPool(std::size_t threads, std::size_t max_waiting_per_lane);
  // Jobs not yet started are dropped; running ones are waited for.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job` in `lane`. False when the lane already holds its bound of
  // waiting jobs (the job is not queued) or the pool is stopping.
  bool submit(std::string_view lane, std::function<void()> job);

  std::size_t max_waiting_per_lane() const { return max_waiting_; }

 private:
  struct Lane {
    std::deque<std::function<void()>> waiting;
    std::size_t running = 0;
  };
  using Lanes = std::map<std::string, Lane, std::less<>>;

  void work();
  // The next lane after the last one served, in name order and round again,
  // that has a job waiting and a thread to spare; end() when none has.
  Lanes::iterator next_ready_lane();

  const std::size_t max_waiting_;
  const std::size_t max_running_per_lane_;
  std::mutex mutex_;
  std::condition_variable wake_;
  Lanes lanes_;
  std::string last_served_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace zeq::bridge
