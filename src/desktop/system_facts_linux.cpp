/*
 * Reads machine facts from /proc and gethostname and turns them into numbers and text. The parsers
 * in proc work on text alone and keep no state; ProcReader feeds them fresh text at each call.
 * Only processor usage has memory: a kept reading and the figures last worked out, both guarded by
 * one mutex. Malformed lines are skipped, while an unreadable source, a missing memory total or an
 * unusable host name throws SystemFactsError.
 */
#if defined(__linux__)

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>

#include "desktop/system_facts.h"

namespace zeq::desktop {

namespace proc {

namespace {

// The pieces are views into the text, so the text must outlive them. A final newline adds no empty
// line, but an empty line in the middle is kept.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Runs of blanks count as one separator, so column padding never yields an empty field.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (true) {
    at = line.find_first_not_of(" \t", at);
    if (at == std::string_view::npos) break;
    const auto end = line.find_first_of(" \t", at);
    fields.push_back(line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) break;
    at = end;
  }
  return fields;
}

// The whole text must be the number: "12kB" is refused although from_chars would read the 12, and
// so is a value too large for Number.
template <typename Number>
bool parse_number(std::string_view text, Number& out) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

// The number N of a "cpuN" label, or nothing for any other label.
std::optional<int> processor_index(std::string_view label) {
  if (!label.starts_with("cpu") || label.size() == 3) return std::nullopt;
  int index = 0;
  if (!parse_number(label.substr(3), index)) return std::nullopt;
  return index;
}

// Decodes each sequence and checks the resulting code point as well as the byte pattern. For
// example, c3 a9 gives 0x03 shifted left by six plus 0x29, which is 0xe9.
bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t code = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xc2 && lead <= 0xdf) {
      length = 2, code = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      length = 3, code = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      length = 4, code = lead & 0x07;
    } else {
      return false;
    }
    // Must come before the loop, which would otherwise read past the end of a sequence cut short.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      code = (code << 6) | (next & 0x3f);
    }
    // Overlong two-byte forms are already ruled out by the lowest accepted lead, 0xc2. The longer
    // ones show only in the decoded value: e0 80 80 decodes to 0, below 0x800. Surrogates are
    // refused too.
    const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    if (overlong || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return false;
    i += length;
  }
  return true;
}

}  // namespace

std::vector<ProcessorTimes> parse_processor_times(std::string_view proc_stat) {
  std::vector<ProcessorTimes> processors;
  for (const auto line : split_lines(proc_stat)) {
    const auto fields = split_fields(line);
    // A label and the first four counters are the least that gives an idle figure; later columns
    // that are absent stay zero.
    if (fields.size() < 5) continue;
    const auto index = processor_index(fields[0]);
    if (!index) continue;
    // user nice system idle iowait irq softirq steal; guest time is already in user.
    std::uint64_t ticks[8] = {};
    const std::size_t count = std::min<std::size_t>(fields.size() - 1, 8);
    bool readable = true;
    for (std::size_t k = 0; k < count && readable; ++k) readable = parse_number(fields[k + 1], ticks[k]);
    if (!readable) continue;
    ProcessorTimes times{.index = *index};
    for (const auto tick : ticks) times.total += tick;
    // Waiting for I/O counts as idle. "cpu0 100 0 50 800 50" has a total of 1000 and 850 idle, so
    // 150 busy.
    const std::uint64_t idle = ticks[3] + ticks[4];
    times.busy = times.total - std::min(idle, times.total);
    processors.push_back(times);
  }
  return processors;
}

MemoryFacts parse_memory(std::string_view meminfo) {
  std::optional<std::uint64_t> total, available, free;
  for (const auto line : split_lines(meminfo)) {
    const auto fields = split_fields(line);
    if (fields.size() < 2) continue;
    std::uint64_t kibibytes = 0;
    if (!parse_number(fields[1], kibibytes)) continue;
    if (fields[0] == "MemTotal:") total = kibibytes * 1024;
    if (fields[0] == "MemAvailable:") available = kibibytes * 1024;
    if (fields[0] == "MemFree:") free = kibibytes * 1024;
  }
  if (!total) throw SystemFactsError("无法读取内存信息: /proc/meminfo has no MemTotal");
  // The cap keeps available from exceeding total, so a caller can subtract the two without
  // wrapping.
  const std::uint64_t left = available ? *available : free.value_or(0);
  return {.total_bytes = *total, .available_bytes = std::min(left, *total)};
}

NetworkCounters parse_network_counters(std::string_view net_dev) {
  NetworkCounters sum;
  for (const auto line : split_lines(net_dev)) {
    // "  eth0: 1234 ..." or, once the figures are wide, "eth0:1234 ...".
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const auto names = split_fields(line.substr(0, colon));
    // The title lines have no colon and are gone by now; this drops loopback and any label that is
    // not a single word.
    if (names.size() != 1 || names[0] == "lo") continue;
    // Received bytes lead the eight receive fields; sent bytes lead the transmit ones.
    const auto fields = split_fields(line.substr(colon + 1));
    std::uint64_t received = 0, sent = 0;
    // Both figures are parsed before either is added, so a bad line cannot leave half its traffic
    // in the sum.
    if (fields.size() < 9 || !parse_number(fields[0], received) || !parse_number(fields[8], sent)) continue;
    sum.received_bytes += received;
    sum.sent_bytes += sent;
  }
  return sum;
}

// Processors are matched by index, not position, because one may go off line between samples and
// shift the rest. The result follows the order of `later`. From busy 100 of 1000 to busy 130 of
// 1100 is 30 of 100 ticks, or 30 percent.
std::vector<float> usage_between(const std::vector<ProcessorTimes>& earlier, const std::vector<ProcessorTimes>& later) {
  std::vector<float> usage;
  usage.reserve(later.size());
  for (const auto& now : later) {
    const auto before = std::find_if(earlier.begin(), earlier.end(),
                                     [&](const ProcessorTimes& t) { return t.index == now.index; });
    // A processor that came on line between the samples has no interval yet;
    // counters never run backwards unless the processor was reset.
    if (before == earlier.end() || now.total <= before->total || now.busy < before->busy) {
      usage.push_back(0.0f);
      continue;
    }
    const double busy = static_cast<double>(now.busy - before->busy);
    const double total = static_cast<double>(now.total - before->total);
    usage.push_back(static_cast<float>(std::min(100.0, busy / total * 100.0)));
  }
  return usage;
}

std::string short_host_name(std::string_view reported) {
  // Without a dot, find gives npos and substr keeps the whole name.
  const std::string_view name = reported.substr(0, reported.find('.'));
  if (name.empty()) throw SystemFactsError("无法读取主机名: the system reports an empty host name");
  if (!is_utf8(name)) throw SystemFactsError("无法读取主机名: the host name is not UTF-8 text");
  return std::string(name);
}

}  // namespace proc

namespace {

std::string read_file(const char* path) {
  std::ifstream file(path);
  if (!file) throw SystemFactsError(std::string("无法读取系统信息: cannot open ") + path + ": " + std::generic_category().message(errno));
  std::ostringstream text;
  // Streamed to the end, since files under /proc report no useful size in advance.
  text << file.rdbuf();
  return text.str();
}

// processor_usage() is the one method that changes state after construction; the others parse a
// new reading and need no lock.
class ProcReader final : public SystemFacts {
 public:
  explicit ProcReader(proc::StatSource stat) : stat_(std::move(stat)) {
    try {
      // If the source throws, kept_ stays empty, which processor_usage() takes as the sign that
      // there is no first reading yet.
      kept_ = proc::parse_processor_times(stat_());
      figures_ = proc::usage_between(at_boot(kept_), kept_);
    } catch (const SystemFactsError&) {
      // Start-up goes on; the first call that needs the counters reports it.
    }
  }

  std::size_t processor_count() const override { return proc::parse_processor_times(stat_()).size(); }

  std::vector<float> processor_usage() const override {
    // The lock also covers the reading itself, so an older reading cannot replace a newer one. If
    // the source throws, the kept reading and figures stay as they were.
    std::lock_guard lock(mutex_);
    auto now = proc::parse_processor_times(stat_());
    if (kept_.empty()) {
      figures_ = proc::usage_between(at_boot(now), now);
      kept_ = std::move(now);
    } else if (ticks_since_kept(now) >= proc::usage_interval_ticks * std::max<std::size_t>(1, now.size())) {
      figures_ = proc::usage_between(kept_, now);
      kept_ = std::move(now);
    }
    return figures_;
  }

  MemoryFacts memory() const override { return proc::parse_memory(read_file("/proc/meminfo")); }

  NetworkCounters network_counters() const override {
    return proc::parse_network_counters(read_file("/proc/net/dev"));
  }

  std::string host_name() const override {
    // The zeroed buffer is one byte longer than the length passed on, so the name stays terminated
    // even if it is cut short.
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0) {
      throw SystemFactsError(std::string("无法读取主机名: ") + std::generic_category().message(errno));
    }
    return proc::short_host_name(name);
  }

 private:
  // The same processors with counters at zero: usage against it is the share since boot.
  static std::vector<proc::ProcessorTimes> at_boot(std::vector<proc::ProcessorTimes> times) {
    for (auto& t : times) t.busy = t.total = 0;
    return times;
  }

  // Ticks of all processors together since the kept reading; a processor not
  // in that reading counts from zero, one whose counters went back counts none.
  std::uint64_t ticks_since_kept(const std::vector<proc::ProcessorTimes>& now) const {
    std::uint64_t ticks = 0;
    for (const auto& times : now) {
      const auto before = std::find_if(kept_.begin(), kept_.end(),
                                       [&](const proc::ProcessorTimes& t) { return t.index == times.index; });
      // Starting from zero lets a newly seen processor add its whole count, which can trigger a
      // new interval at once.
      const std::uint64_t earlier = before == kept_.end() ? 0 : before->total;
      if (times.total > earlier) ticks += times.total - earlier;
    }
    return ticks;
  }

  proc::StatSource stat_;
  // The state is mutable because processor_usage() is const for callers yet moves the kept reading
  // forward.
  mutable std::mutex mutex_;
  mutable std::vector<proc::ProcessorTimes> kept_;
  mutable std::vector<float> figures_;
};

}  // namespace

namespace proc {

std::unique_ptr<SystemFacts> make_reader(StatSource stat) { return std::make_unique<ProcReader>(std::move(stat)); }

}  // namespace proc

std::unique_ptr<SystemFacts> make_system_facts() {
  // The file is opened anew at each call, so every reading has current counters.
  return proc::make_reader([] { return read_file("/proc/stat"); });
}

}  // namespace zeq::desktop

#endif  // __linux__
