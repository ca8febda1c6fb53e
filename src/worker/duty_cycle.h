// The processor share of the task workers, kept by pausing them: each tick the
// supervisor reports how much processor time the workers have used in all,
// and learns whether they must stay stopped (SIGSTOP) or may run (SIGCONT)
// until the next tick.
//
// The share accrues as credit, at `allowed` processor-seconds per second;
// what the workers use is paid from it, and they pause while it is spent.
// Overdrawing within a tick (many threads, a worker's start-up) is repaid by
// pausing for as long as it takes, so the share holds over time however coarse
// the ticks. Credit saved while quiet is capped at `burst` seconds' worth of
// the share, so a task starting after a long idle spell runs at full speed
// only briefly.
#pragma once

#include <chrono>
#include <optional>

namespace zeq::worker {

class DutyCycle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit DutyCycle(Clock::duration burst = std::chrono::seconds(1)) : burst_(burst) {}

  // `cpu_seconds`: the processor time the workers have used so far, never
  // decreasing. `allowed`: processor-seconds per second they may have (0.5 is
  // half of one core, 2 is two cores). Returns whether they must pause.
  bool should_pause(Clock::time_point now, double cpu_seconds, double allowed);

 private:
  struct Sample {
    Clock::time_point at;
    double cpu_seconds;
  };
  Clock::duration burst_;
  std::optional<Sample> last_;
  double credit_ = 0;  // processor-seconds; negative while overdrawn
};

}  // namespace zeq::worker
