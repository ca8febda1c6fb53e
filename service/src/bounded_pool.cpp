/*
 * Runs callers' work on a fixed set of threads while each caller blocks until its own job is done.
 * The caller queues a pointer to a Job on its own stack; a worker runs it outside the lock and
 * hands back any exception for the caller to rethrow. One mutex covers the queue, the counters and
 * the average run time. When threads and queue are full, the caller gets PoolBusy with an
 * estimated wait in seconds.
 */
#include "bounded_pool.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>

namespace zeq::service {

struct BoundedPool::Job {
  const std::function<void()>& run;
  std::exception_ptr error;
  bool done = false;
  std::condition_variable finished;
};

BoundedPool::BoundedPool(int threads, int queue, int nice)
    : queue_limit_(std::max(0, queue)), nice_(nice) {
  const int count = std::max(1, threads);
  threads_.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) threads_.emplace_back([this] { work(); });
}

BoundedPool::~BoundedPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  job_ready_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void BoundedPool::run(const std::function<void()>& run) {
  Job job{run, nullptr, false, {}};
  std::unique_lock lock(mutex_);
  const int threads = static_cast<int>(threads_.size());
  if (static_cast<int>(queue_.size()) + running_ >= threads + queue_limit_) {
    // The waiting ones and this one, shared among the threads.
    const double wait_ms = average_ms_ * static_cast<double>(queue_.size() + 1) /
                           static_cast<double>(threads);
    // With a 900 ms average, 3 waiting and 2 threads, the wait is 1,800 ms, rounded up to 2
    // seconds. Before any job has been timed the estimate is 0, raised to 1.
    throw PoolBusy(std::max<std::int64_t>(1, std::llround(std::ceil(wait_ms / 1000.0))));
  }
  queue_.push_back(&job);
  job_ready_.notify_one();
  job.finished.wait(lock, [&] { return job.done; });
  if (job.error) std::rethrow_exception(job.error);
}

int BoundedPool::peak_running() const {
  std::lock_guard lock(mutex_);
  return peak_running_;
}

void BoundedPool::work() {
  // On Linux a thread id here changes the priority of this thread alone.
  setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), nice_);
  std::unique_lock lock(mutex_);
  while (true) {
    job_ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and nobody is left waiting
    Job& job = *queue_.front();
    queue_.pop_front();
    peak_running_ = std::max(peak_running_, ++running_);
    lock.unlock();

    const auto started = std::chrono::steady_clock::now();
    std::exception_ptr error;
    try {
      job.run();
    } catch (...) {
      error = std::current_exception();
    }
    const double took_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count();

    lock.lock();
    --running_;
    average_ms_ = average_ms_ == 0 ? took_ms : 0.8 * average_ms_ + 0.2 * took_ms;
    job.error = error;
    job.done = true;
    // Notified while the lock is held: the Job lives on the caller's stack, and the caller could
    // otherwise see `done`, return and destroy `finished` first.
    job.finished.notify_one();
  }
}

}  // namespace zeq::service
