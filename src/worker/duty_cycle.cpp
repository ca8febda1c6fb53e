/*
 * Keeps one running balance between calls; the first call only stores a sample, as there is no
 * earlier one to measure from.
 */
#include "worker/duty_cycle.h"

#include <algorithm>

namespace zeq::worker {

bool DutyCycle::should_pause(Clock::time_point now, double cpu_seconds, double allowed) {
  if (last_) {
    const double elapsed = std::chrono::duration<double>(now - last_->at).count();
    const double cap = allowed * std::chrono::duration<double>(burst_).count();
    // The cap applies before usage is charged: credit 0.4, allowed 0.5, one second elapsed and
    // 0.75 used give min(0.9, 0.5) - 0.75 = -0.25, so pause.
    credit_ = std::min(credit_ + allowed * elapsed, cap) - (cpu_seconds - last_->cpu_seconds);
  }
  last_ = Sample{now, cpu_seconds};
  return credit_ < 0;
}

}  // namespace zeq::worker
