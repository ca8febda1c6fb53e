/*
 * Checks the reading of processor, memory, network and host name facts, first on fixed text and
 * then on the running machine. The fixed-text tests call the functions in proc directly, so exact
 * results can be expected. The usage reader gets its text from a callback that hands out prepared
 * readings in order, which makes the number of reads part of the check. The tests on the running
 * machine share a fixture that makes a new SystemFacts for each test. They hold its answers
 * against other system sources, with bounds where a figure may move between two reads.
 */
#include "desktop/system_facts.h"

#include <gtest/gtest.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace zeq::desktop {
namespace {

using proc::ProcessorTimes;

// Copies the stream to its end instead of asking for a size first, because files under /proc
// report a size of 0. A file that cannot be opened gives an empty string.
std::string read_text(const char* path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Only cpu0, cpu1 and cpu7 qualify. The summary, the line without an idle field, the name without
// a number and the interrupt line are all passed over.
TEST(ProcStat, ListsEachProcessorLineButNotTheSummary) {
  const auto processors = proc::parse_processor_times(
      "cpu  100 0 100 800 0 0 0 0 0 0\n"
      "cpu0 10 1 9 70 10 0 0 0 0 0\n"
      "cpu1 50 0 50 0 0 0 0 0 0 0\n"
      "cpu3 1 2 3\n"  // no idle field
      "cpuX 1 2 3 4 5\n"
      "intr 12345 1 2 3\n"
      "cpu7 1 1 1 1 1 1 1 1 99 99");
  ASSERT_EQ(processors.size(), 3u);
  EXPECT_EQ(processors[0].index, 0);
  // 10 + 1 + 9 + 70 + 10 = 100. Without the idle 70 and the iowait 10, the busy part is 20.
  EXPECT_EQ(processors[0].total, 100u);
  EXPECT_EQ(processors[0].busy, 20u);  // idle and iowait are not busy
  EXPECT_EQ(processors[1].index, 1);
  EXPECT_EQ(processors[1].busy, 100u);
  // Guest time is already part of user time and is not counted twice.
  EXPECT_EQ(processors[2].index, 7);
  // The eight ones are summed, and the two 99s in the guest fields are left out.
  EXPECT_EQ(processors[2].total, 8u);
}

TEST(ProcStat, UsageComesFromTheIntervalBetweenSamples) {
  // The values are index, busy ticks and total ticks. For processor 0, busy grows by 50 while the
  // total grows by 100, hence 50 percent.
  const std::vector<ProcessorTimes> earlier = {{0, 100, 1000}, {1, 500, 1000}, {2, 0, 50}};
  const std::vector<ProcessorTimes> later = {{0, 150, 1100},   // half of the interval busy
                                             {1, 500, 1200},   // idle throughout
                                             {2, 0, 50},       // no time passed
                                             {5, 10, 20}};     // came on line in between
  const auto usage = proc::usage_between(earlier, later);
  // There is one figure for each processor in the later sample, including the one the earlier
  // sample lacks.
  ASSERT_EQ(usage.size(), 4u);
  EXPECT_FLOAT_EQ(usage[0], 50.0f);
  EXPECT_FLOAT_EQ(usage[1], 0.0f);
  // An interval of no ticks must give 0 and not divide zero by zero.
  EXPECT_FLOAT_EQ(usage[2], 0.0f);
  // Without an earlier sample the answer is 0, not the 50 percent that its own 10 of 20 ticks
  // would suggest.
  EXPECT_FLOAT_EQ(usage[3], 0.0f);
}

// One /proc/stat text: per processor, busy ticks of total ticks so far.
std::string stat_text(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& busy_of_total) {
  std::string text = "cpu  0 0 0 0 0 0 0 0 0 0\n";
  for (std::size_t i = 0; i < busy_of_total.size(); ++i) {
    const auto [busy, total] = busy_of_total[i];
    // Busy ticks go into the user field and the rest into idle, the fourth field, so the parsed
    // total is exactly the one passed in.
    text += "cpu" + std::to_string(i) + " " + std::to_string(busy) + " 0 0 " + std::to_string(total - busy) +
            " 0 0 0 0 0 0\n";
  }
  return text + "intr 1 2 3\n";
}

TEST(UsageReader, MeasuresSinceTheKeptReadingWithOneReadPerCall) {
  const std::vector<std::string> readings = {
      stat_text({{100, 1000}, {300, 1000}}),  // when the reader is made
      stat_text({{105, 1010}, {310, 1010}}),  // too soon after: no fair interval yet
      stat_text({{125, 1100}, {400, 1100}}),  // 100 ticks each since the first
      stat_text({{325, 1300}, {400, 1300}}),  // 200 ticks each since the third
  };
  std::size_t reads = 0;
  // The reader takes its first reading while it is being made. Because at() throws past the last
  // text, a surplus read shows up as an exception. The readings and the counter are declared
  // before the reader, so they outlive it.
  const auto reader = proc::make_reader([&] { return readings.at(reads++); });
  ASSERT_EQ(reads, 1u);

  // Before a fair interval has passed, the figures are those since boot.
  EXPECT_EQ(reader->processor_usage(), (std::vector<float>{10.0f, 30.0f}));
  EXPECT_EQ(reads, 2u);
  // From the first reading to the third: 25 of 100 ticks and 100 of 100. The reading that came too
  // soon did not replace the kept one.
  EXPECT_EQ(reader->processor_usage(), (std::vector<float>{25.0f, 100.0f}));
  EXPECT_EQ(reads, 3u);
  // Measured from the reading the previous figures ended at, not from the first.
  EXPECT_EQ(reader->processor_usage(), (std::vector<float>{100.0f, 0.0f}));
  EXPECT_EQ(reads, 4u);
}

TEST(ProcMeminfo, ReadsTotalAndAvailableInBytes) {
  // MemFree differs from MemAvailable here, so the test shows which of the two is preferred when
  // both are present.
  const auto memory = proc::parse_memory("MemTotal:       16384 kB\nMemFree:  1024 kB\nMemAvailable:   8192 kB\n");
  EXPECT_EQ(memory.total_bytes, 16384u * 1024);
  EXPECT_EQ(memory.available_bytes, 8192u * 1024);
}

TEST(ProcMeminfo, FallsBackToFreeAndRefusesAMissingTotal) {
  EXPECT_EQ(proc::parse_memory("MemTotal: 100 kB\nMemFree: 40 kB\n").available_bytes, 40u * 1024);
  // Free memory alone is not enough: without a total there is no answer, only the error.
  EXPECT_THROW(proc::parse_memory("MemFree: 40 kB\n"), SystemFactsError);
  EXPECT_THROW(proc::parse_memory(""), SystemFactsError);
}

TEST(ProcNetDev, SumsEveryInterfaceButLoopback) {
  // As the kernel writes it: two header lines, then one line per interface;
  // a wide figure runs straight into the colon.
  const auto counters = proc::parse_network_counters(
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n"
      "    lo: 9000000     100    0    0    0     0          0         0  9000000     100    0    0    0     0       0          0\n"
      "  eth0:123456789012 90000    0    0    0     0          0         0 2000     30    0    0    0     0       0          0\n"
      "wlan0:    1000      10    0    0    0     0          0         0      500       5    0    0    0     0       0          0\n"
      " bad0: 1 2 3\n"                  // too few fields
      "docker0: x 0 0 0 0 0 0 0 7 0 0 0 0 0 0 0\n");  // not a number
  // The eth0 figure does not fit in 32 bits, so the sums need 64. Loopback and the two malformed
  // lines add nothing, not even the readable 7 that docker0 has as its sent bytes.
  EXPECT_EQ(counters.received_bytes, 123456789012u + 1000u);
  EXPECT_EQ(counters.sent_bytes, 2000u + 500u);
}

TEST(ProcNetDev, OnlyLoopbackOrNothingGivesZero) {
  for (const char* text : {"", "    lo: 5 1 0 0 0 0 0 0 5 1 0 0 0 0 0 0\n"}) {
    const auto counters = proc::parse_network_counters(text);
    EXPECT_EQ(counters.received_bytes, 0u) << text;
    EXPECT_EQ(counters.sent_bytes, 0u) << text;
  }
}

TEST(HostName, KeepsThePartBeforeTheFirstDot) {
  EXPECT_EQ(proc::short_host_name("WORKSTATION7"), "WORKSTATION7");
  EXPECT_EQ(proc::short_host_name("build-01.example.org"), "build-01");
  EXPECT_EQ(proc::short_host_name("工作站.local"), "工作站");
}

TEST(HostName, RefusesWhatCannotBeText) {
  // The first two have nothing before the dot or the end. The other three are not valid UTF-8.
  for (const std::string& bad : {std::string(""), std::string(".example.org"), std::string("ab\xff"),
                                std::string("\xc0\xaf"), std::string("\xed\xa0\x80")}) {
    try {
      proc::short_host_name(bad);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const SystemFactsError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("无法读取主机名: ")) << e.what();
    }
  }
}

class ThisMachine : public ::testing::Test {
 protected:
  // GoogleTest makes a new fixture object for each test, so no usage reading is carried over from
  // one test to the next.
  std::unique_ptr<SystemFacts> facts = make_system_facts();
};

TEST_F(ThisMachine, ProcessorCountMatchesProc) {
  const auto stat = read_text("/proc/stat");
  std::size_t lines = 0;
  std::istringstream in(stat);
  for (std::string line; std::getline(in, line);) {
    // The length is checked before the fourth character is read, and the digit test leaves out the
    // summary line. The cast is needed because isdigit is undefined for negative char values.
    if (line.starts_with("cpu") && line.size() > 3 && std::isdigit(static_cast<unsigned char>(line[3]))) ++lines;
  }
  EXPECT_GT(lines, 0u);
  EXPECT_EQ(facts->processor_count(), lines);
  EXPECT_EQ(facts->processor_count(), static_cast<std::size_t>(sysconf(_SC_NPROCESSORS_ONLN)));
}

TEST_F(ThisMachine, UsageFiguresArePercentages) {
  const auto usage = facts->processor_usage();
  EXPECT_EQ(usage.size(), facts->processor_count());
  for (const float figure : usage) {
    EXPECT_GE(figure, 0.0f);
    EXPECT_LE(figure, 100.0f);
  }
}

TEST_F(ThisMachine, MemoryMatchesMeminfo) {
  const auto memory = facts->memory();
  struct sysinfo kernel {};
  ASSERT_EQ(sysinfo(&kernel), 0);
  // The kernel gives totalram in units of mem_unit bytes. The cast comes before the multiplication
  // so that the product is formed in 64 bits.
  EXPECT_EQ(memory.total_bytes, static_cast<std::uint64_t>(kernel.totalram) * kernel.mem_unit);
  EXPECT_GT(memory.total_bytes, 0u);
  EXPECT_LE(memory.available_bytes, memory.total_bytes);
}

// The kernel's per-interface statistics, a source apart from /proc/net/dev.
NetworkCounters sysfs_counters() {
  NetworkCounters sum;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net")) {
    // Loopback is left out here because the parser leaves it out too. Otherwise the two sums could
    // not be compared.
    if (entry.path().filename() == "lo") continue;
    const auto figure = [&](const char* name) {
      std::uint64_t value = 0;
      // A statistics file that cannot be read leaves the value at 0.
      std::ifstream(entry.path() / "statistics" / name) >> value;
      return value;
    };
    sum.received_bytes += figure("rx_bytes");
    sum.sent_bytes += figure("tx_bytes");
  }
  return sum;
}

TEST_F(ThisMachine, NetworkCountersMatchTheKernelsInterfaceStatistics) {
  // Traffic may flow meanwhile: the reading lies between two of the kernel's.
  const auto before = sysfs_counters();
  const auto counters = facts->network_counters();
  const auto after = sysfs_counters();
  EXPECT_GE(counters.received_bytes, before.received_bytes);
  EXPECT_LE(counters.received_bytes, after.received_bytes);
  EXPECT_GE(counters.sent_bytes, before.sent_bytes);
  EXPECT_LE(counters.sent_bytes, after.sent_bytes);
}

TEST_F(ThisMachine, HostNameIsTheSystemsUpToTheFirstDot) {
  // The buffer is zero-filled and one byte longer than the length passed on, so the name stays
  // terminated even if it is cut short.
  char name[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(gethostname(name, HOST_NAME_MAX), 0);
  const std::string reported(name);
  // When there is no dot, find gives npos and substr keeps the whole name.
  EXPECT_EQ(facts->host_name(), reported.substr(0, reported.find('.')));
}

}  // namespace
}  // namespace zeq::desktop
