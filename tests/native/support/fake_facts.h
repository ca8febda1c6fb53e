// A machine with figures chosen by the test.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/system_facts.h"

namespace zeq::testing {

// Serves a test's chosen figures from public fields, with every override passing through
// note_read() first, which counts the read and keeps the reading thread's id. Processor usage can
// also be stopped midway: a test calls hold(), starts the reader, uses wait_for_usage_calls() to
// learn that it is inside, then lets it finish with release().
class FakeFacts : public desktop::SystemFacts {
 public:
  std::size_t processors = 8;
  std::vector<float> usage = {10.0f, 20.0f, 30.0f, 40.0f, 50.0f, 60.0f, 70.0f, 80.0f};
  desktop::MemoryFacts memory_figures{16ull << 30, 6ull << 30};
  desktop::NetworkCounters network_figures{.received_bytes = 5000000000, .sent_bytes = 70000};
  std::optional<std::string> host = "WORKSTATION7";  // none: the name cannot be read
  mutable std::atomic<int> reads = 0;
  mutable std::thread::id read_on;

  std::size_t processor_count() const override {
    note_read();
    return processors;
  }
  std::vector<float> processor_usage() const override {
    note_read();
    // Taken only after note_read() has returned, since that locks the same non-recursive mutex.
    std::unique_lock lock(gate_mutex_);
    ++usage_calls_;
    // Announced before blocking, so a waiting test sees the call begin even while it is held.
    gate_changed_.notify_all();
    // Waiting gives up the mutex, without which release() could never get in.
    gate_changed_.wait(lock, [this] { return !held_; });
    return usage;
  }

  // While held, processor_usage() calls wait until release().
  void hold() {
    std::lock_guard lock(gate_mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(gate_mutex_);
    held_ = false;
    gate_changed_.notify_all();
  }
  // Waits until `count` processor_usage() calls have begun, or `patience` passed.
  template <typename Duration>
  bool wait_for_usage_calls(int count, Duration patience) const {
    std::unique_lock lock(gate_mutex_);
    // The count runs from construction and is never reset: after two calls, waiting for one more
    // takes a `count` of 3.
    return gate_changed_.wait_for(lock, patience, [&] { return usage_calls_ >= count; });
  }
  desktop::MemoryFacts memory() const override {
    note_read();
    return memory_figures;
  }
  desktop::NetworkCounters network_counters() const override {
    note_read();
    return network_figures;
  }
  std::string host_name() const override {
    note_read();
    // A failed read still counts in `reads`.
    if (!host) throw desktop::SystemFactsError("无法读取主机名: no name for this test");
    return *host;
  }

 private:
  mutable std::mutex gate_mutex_;
  mutable std::condition_variable gate_changed_;
  bool held_ = false;
  mutable int usage_calls_ = 0;

  void note_read() const {
    ++reads;
    std::lock_guard lock(gate_mutex_);
    read_on = std::this_thread::get_id();
  }
};

}  // namespace zeq::testing
