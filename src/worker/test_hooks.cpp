/*
 * Provides small workloads that sleep, burn processor time, take memory, crash or echo, and
 * registers them under names starting with "test.". Their numeric parameters pass through one
 * range check, which throws before any work begins. The sleeping and spinning ones poll the
 * context for a stop and then return a normal result early.
 */
#include "worker/test_hooks.h"

#include <time.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zeq::worker {

using nlohmann::json;

namespace {

std::int64_t whole_number(const json& params, const char* name, std::int64_t most) {
  const auto value = params.is_object() ? params.find(name) : params.end();
  if (value == params.end() || !value->is_number_integer() || *value < 0 || *value > most) {
    throw std::invalid_argument("任务参数无效");
  }
  return value->get<std::int64_t>();
}

// At most one day, 86,400,000 ms.
std::int64_t milliseconds(const json& params) { return whole_number(params, "ms", 24 * 3600 * 1000); }

json sleep(const json& params, const WorkContext& context) {
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + std::chrono::milliseconds(milliseconds(params));
  while (!context.should_stop() && std::chrono::steady_clock::now() < until) {
    // Slices of at most 100 ms let a stop be noticed soon; with 30 ms left, the slice is 30 ms.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(100), until - std::chrono::steady_clock::now()));
  }
  // Measured rather than copied from the parameter, so a stopped sleep reports its shorter time.
  const auto slept = std::chrono::steady_clock::now() - start;
  return {{"slept_ms", std::chrono::duration_cast<std::chrono::milliseconds>(slept).count()}};
}

double thread_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Processor time rather than wall time, so that a worker held back by the
// host's processor share takes longer to finish.
json spin(const json& params, const WorkContext& context) {
  const double seconds = static_cast<double>(milliseconds(params)) / 1000;
  const auto burn = [&] {
    // Each thread reads its own clock: 500 ms on 4 threads costs 2 s of processor time in all.
    const double until = thread_cpu_seconds() + seconds;
    volatile std::uint64_t sink = 0;
    while (!context.should_stop() && thread_cpu_seconds() < until) {
      for (int i = 0; i < 10000; ++i) sink = sink + static_cast<std::uint64_t>(i);
    }
  };
  std::vector<std::thread> helpers;
  // Counts from 1 because the calling thread burns too: 4 threads need 3 helpers.
  for (int i = 1; i < context.threads; ++i) helpers.emplace_back(burn);
  burn();
  for (auto& helper : helpers) helper.join();
  return {{"threads", context.threads}};
}

json allocate(const json& params, const WorkContext&) {
  const auto bytes = static_cast<std::size_t>(whole_number(params, "bytes", std::int64_t{1} << 46));
  // A failed allocation throws std::bad_alloc, which the worker's run() reports as out of memory.
  const std::unique_ptr<char[]> block(new char[bytes]);
  // Written and read back through volatile, so that neither the pages nor the
  // allocation can be optimised away.
  volatile char* const pages = block.get();
  std::uint64_t sum = 0;
  for (std::size_t at = 0; at < bytes; at += 4096) pages[at] = 1;
  // Adds 1 per page touched: 10000 bytes touch offsets 0, 4096 and 8192, so the sum is 3.
  for (std::size_t at = 0; at < bytes; at += 4096) sum += static_cast<std::uint64_t>(pages[at]);
  return {{"bytes", bytes}, {"pages", sum}};
}

json crash(const json&, const WorkContext&) {
  // The default action ends the process here, so no reply is written.
  std::raise(SIGSEGV);
  throw std::logic_error("SIGSEGV did not end the worker");
}

}  // namespace

void add_test_hooks(Registry& workloads) {
  workloads.add("test.sleep", sleep);
  workloads.add("test.spin", spin);
  workloads.add("test.allocate", allocate);
  workloads.add("test.crash", crash);
  workloads.add("test.echo", [](const json& params, const WorkContext&) { return params; });
}

}  // namespace zeq::worker
