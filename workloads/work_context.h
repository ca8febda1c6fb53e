// What a workload may use while it runs, and how it learns to stop early.
#pragma once

#include <atomic>

namespace zeq::workloads {

struct WorkContext {
  // Threads the task may keep busy at once (the user's "使用CPU核心数"); at least 1.
  int threads = 1;
  // Set from outside when the task is cancelled or out of time; long loops
  // look at it between chunks of work and throw Stopped.
  const std::atomic<bool>* stop = nullptr;

  bool should_stop() const { return stop && stop->load(std::memory_order_relaxed); }
};

// Thrown by a workload that saw should_stop().
struct Stopped {};

}  // namespace zeq::workloads
