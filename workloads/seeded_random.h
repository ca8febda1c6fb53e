// The one generator every workload draws its inputs from. A task's inputs are
// a pure function of its seed, so the service can make any part of them again
// to check a result; the standard library's distributions are not specified
// bit for bit and may differ between library versions, so none is used.
#pragma once

#include <cstdint>

namespace zeq::workloads {

// SplitMix64: small, fast, and the same on every machine.
class SeededRandom {
 public:
  explicit SeededRandom(std::uint64_t seed) : state_(seed) {}

  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Uniform in [0, 1), with 53 random bits.
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  // Uniform in [0, bound) for bound > 0, without modulo bias.
  std::uint64_t below(std::uint64_t bound) {
    const std::uint64_t limit = ~std::uint64_t{0} - (~std::uint64_t{0} % bound);
    std::uint64_t value;
    do {
      value = next();
    } while (value >= limit);
    return value % bound;
  }

 private:
  std::uint64_t state_;
};

// A seed for the n-th independent part of a task (a band, a sample, a member),
// so that each part can be made on its own, in any order.
inline std::uint64_t part_seed(std::uint64_t task_seed, std::uint64_t part) {
  SeededRandom mix(task_seed ^ (part * 0xd1b54a32d192ed03ULL));
  return mix.next();
}

}  // namespace zeq::workloads
