// Facts about this machine for the native commands: logical processors and
// their usage, physical memory, network traffic and the host name. Every call
// reads afresh; only the processor counters of the previous reading are kept,
// so that usage needs no wait.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zeq::desktop {

struct MemoryFacts {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;  // never more than total_bytes
};

// Bytes moved through the machine's network interfaces since each came up,
// loopback left out: traffic between programs on this machine is not the
// machine's network load. The page turns two readings into rates.
struct NetworkCounters {
  std::uint64_t received_bytes = 0;
  std::uint64_t sent_bytes = 0;
};

// A fact the system would not give. what() is the text handed to the page.
class SystemFactsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SystemFacts {
 public:
  virtual ~SystemFacts() = default;
  virtual std::size_t processor_count() const = 0;
  // Usage of each logical processor in percent since an earlier reading of
  // the counters; answers at once.
  virtual std::vector<float> processor_usage() const = 0;
  virtual MemoryFacts memory() const = 0;
  virtual NetworkCounters network_counters() const = 0;
  // The part of the host name before the first dot.
  virtual std::string host_name() const = 0;
};

// The reader for the platform the program is built for.
std::unique_ptr<SystemFacts> make_system_facts();

// The texts of the build target, as the service expects them.
#if defined(__linux__)
inline constexpr std::string_view build_platform = "linux";
#elif defined(_WIN32)
inline constexpr std::string_view build_platform = "windows";
#else
#error "no platform text for this build target"
#endif
#if defined(__x86_64__)
inline constexpr std::string_view build_architecture = "x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view build_architecture = "aarch64";
#else
#error "no architecture text for this build target"
#endif

// The pieces of the Linux reader, open to tests.
namespace proc {

// Cumulative time of one logical processor, in clock ticks.
struct ProcessorTimes {
  int index = 0;  // N of the "cpuN" line
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};

// The "cpuN" lines of /proc/stat; the summary "cpu" line is left out.
std::vector<ProcessorTimes> parse_processor_times(std::string_view proc_stat);

// MemTotal and MemAvailable of /proc/meminfo in bytes. Throws SystemFactsError
// when MemTotal is missing; MemFree stands in for a missing MemAvailable.
MemoryFacts parse_memory(std::string_view meminfo);

// Received and sent bytes of /proc/net/dev, summed over every interface but
// loopback ("lo"); lines that are not an interface's counters are skipped.
NetworkCounters parse_network_counters(std::string_view net_dev);

// Usage in percent of each processor listed in `later`, between the two samples.
std::vector<float> usage_between(const std::vector<ProcessorTimes>& earlier, const std::vector<ProcessorTimes>& later);

// The part before the first dot; throws SystemFactsError when that is empty or
// not UTF-8, since it goes into JSON texts and the node id.
std::string short_host_name(std::string_view reported);

// Gives the text of /proc/stat at each call.
using StatSource = std::function<std::string()>;

// Usage is measured between readings of the counters, without waiting: the
// reader reads them once when it is made, and each processor_usage() call
// reads them once more and gives the usage since the kept reading. That
// reading is replaced only once at least `usage_interval_ticks` ticks per
// processor have passed (a quarter second at the kernel's 100 ticks a
// second), so that callers close together share figures over a fair interval
// instead of each measuring a tick or two. Until the first such interval has
// passed, the figures are the averages since boot.
inline constexpr std::uint64_t usage_interval_ticks = 25;

// The Linux reader with its processor counters taken from `stat`.
std::unique_ptr<SystemFacts> make_reader(StatSource stat);

}  // namespace proc

}  // namespace zeq::desktop
