#include "bridge/worker_pool.h"

#include <algorithm>

namespace zeq::bridge {

WorkerPool::WorkerPool(std::size_t threads, std::size_t max_waiting_per_lane)
    : max_waiting_(max_waiting_per_lane), max_running_per_lane_(threads > 1 ? threads - 1 : 1) {
  threads = std::max<std::size_t>(1, threads);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    lanes_.clear();
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
}

bool WorkerPool::submit(std::string_view lane_name, std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    auto lane = lanes_.find(lane_name);
    if (lane == lanes_.end()) lane = lanes_.emplace(std::string(lane_name), Lane{}).first;
    if (lane->second.waiting.size() >= max_waiting_) return false;
    lane->second.waiting.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

WorkerPool::Lanes::iterator WorkerPool::next_ready_lane() {
  const auto ready = [this](const Lanes::value_type& lane) {
    return !lane.second.waiting.empty() && lane.second.running < max_running_per_lane_;
  };
  const auto after = lanes_.upper_bound(last_served_);
  if (const auto found = std::find_if(after, lanes_.end(), ready); found != lanes_.end()) return found;
  const auto found = std::find_if(lanes_.begin(), after, ready);
  return found == after ? lanes_.end() : found;
}

void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  while (true) {
    Lanes::iterator lane;
    wake_.wait(lock, [&] { return stopping_ || (lane = next_ready_lane()) != lanes_.end(); });
    if (stopping_) return;
    auto job = std::move(lane->second.waiting.front());
    lane->second.waiting.pop_front();
    ++lane->second.running;
    last_served_ = lane->first;
    lock.unlock();
    job();
    // Drop what the job holds (its reply, its arguments) before taking the lock.
    job = nullptr;
    lock.lock();
    // Lanes are only ever added, except by the destructor, which clears them
    // when it stops the pool.
    if (stopping_) return;
    --lane->second.running;
    // Whichever lane this frees may be the one another thread waits for.
    wake_.notify_all();
  }
}

}  // namespace zeq::bridge
