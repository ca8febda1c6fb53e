// The generator is the contract between the node and the service: the same
// seed must give the same inputs on every machine and build.
#include "workloads/digest.h"
#include "workloads/seeded_random.h"

#include <gtest/gtest.h>

#include <set>

namespace zeq::workloads {
namespace {

TEST(SeededRandom, GivesSplitMix64sPublishedSequence) {
  // The first outputs of SplitMix64 seeded with 1234567, as published with the algorithm.
  SeededRandom random(1234567);
  EXPECT_EQ(random.next(), 6457827717110365317ULL);
  EXPECT_EQ(random.next(), 3203168211198807973ULL);
  EXPECT_EQ(random.next(), 9817491932198370423ULL);
}

TEST(SeededRandom, DrawsStayInTheirRangesAndCoverThem) {
  SeededRandom random(42);
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 10000; ++i) {
    const double u = random.uniform();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
    const std::uint64_t d = random.below(7);
    ASSERT_LT(d, 7u);
    seen.insert(d);
  }
  EXPECT_EQ(seen.size(), 7u);
}

TEST(SeededRandom, PartsOfOneTaskDifferAndRepeat) {
  EXPECT_EQ(part_seed(99, 3), part_seed(99, 3));
  EXPECT_NE(part_seed(99, 3), part_seed(99, 4));
  EXPECT_NE(part_seed(99, 3), part_seed(100, 3));
}

TEST(Digest, IsSha256InLowerCaseHex) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace zeq::workloads
