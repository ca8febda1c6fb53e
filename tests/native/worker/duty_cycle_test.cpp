// The processor share decision, fed a simulated worker: when let run it uses
// `demand` cores; when paused, none.
#include "worker/duty_cycle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace zeq::worker {
namespace {

using namespace std::chrono_literals;
constexpr auto tick = 100ms;

struct Simulated {
  double share = 0;  // cores used on average after the first 10 s
  int pauses = 0;
};

Simulated simulate(double allowed, double demand, std::chrono::seconds length = 40s) {
  DutyCycle duty;
  const auto start = DutyCycle::Clock::time_point{} + 1000s;
  double cpu = 0;
  double cpu_after_warm_up = 0;
  bool paused = false;
  Simulated run;
  for (auto now = start; now < start + length; now += tick) {
    if (now == start + 10s) cpu_after_warm_up = cpu;
    const bool pause = duty.should_pause(now, cpu, allowed);
    if (pause && !paused) ++run.pauses;
    paused = pause;
    if (!paused) cpu += demand * std::chrono::duration<double>(tick).count();
  }
  run.share = (cpu - cpu_after_warm_up) / std::chrono::duration<double>(length - 10s).count();
  return run;
}

TEST(DutyCycle, HoldsABusyWorkerToItsShare) {
  struct Case {
    double allowed;
    double demand;
  };
  // A tick of two busy cores overdraws a share of 0.02 tenfold: it is repaid
  // by a pause of ten seconds, not forgotten.
  for (const auto [allowed, demand] : std::vector<Case>{{0.5, 1}, {0.2, 1}, {0.24, 2}, {1.5, 2}, {0.02, 2}}) {
    const Simulated run = simulate(allowed, demand, 130s);
    EXPECT_NEAR(run.share, allowed, allowed * 0.05) << allowed << " of " << demand;
    EXPECT_GT(run.pauses, 1) << allowed << " of " << demand;
  }
}

TEST(DutyCycle, NeverPausesAWorkerWithinItsShare) {
  for (const double demand : {0.0, 0.5, 0.99}) {
    const Simulated run = simulate(1.0, demand);
    EXPECT_EQ(run.pauses, 0) << demand;
    EXPECT_NEAR(run.share, demand, 1e-9);
  }
}

TEST(DutyCycle, AfterALongQuietSpellABurstIsShort) {
  DutyCycle duty(1s);
  const auto start = DutyCycle::Clock::time_point{} + 1000s;
  EXPECT_FALSE(duty.should_pause(start, 0, 0.5));
  // A minute later a task starts and uses a whole core.
  auto now = start + 60s;
  double cpu = 0;
  while (!duty.should_pause(now, cpu, 0.5)) {
    cpu += 0.1;
    now += tick;
    ASSERT_LT(now, start + 70s) << "never paused";
  }
  // Saved: half a core for one second. Then it runs at twice the rate it
  // earns, so it pays off 0.5 core-seconds in one second; give or take a tick.
  EXPECT_LE(cpu, 1.0 + 0.15);
}

}  // namespace
}  // namespace zeq::worker
