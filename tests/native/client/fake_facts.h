// A machine with figures chosen by the test.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/system_facts.h"

namespace zeq::testing {

// Every override calls note_read before it answers, so a test can tell how often the figures were
// read and on which thread.
class FakeFacts : public platform::SystemFacts {
 public:
  std::size_t processors = 8;
  std::vector<float> usage = {10.0f, 20.0f, 30.0f, 40.0f, 50.0f, 60.0f, 70.0f, 80.0f};
  // The ull suffix makes the shift 64 bits wide: 16ull << 30 is 17179869184 bytes, which a 32-bit
  // int could not hold.
  platform::MemoryFacts memory_figures{16ull << 30, 6ull << 30};
  std::optional<std::string> host = "WORKSTATION7";  // none: the name cannot be read
  mutable std::atomic<int> reads = 0;
  mutable std::thread::id read_on;

  std::size_t processor_count() const override {
    note_read();
    return processors;
  }
  std::vector<float> processor_usage() const override {
    note_read();
    return usage;
  }
  platform::MemoryFacts memory() const override {
    note_read();
    return memory_figures;
  }
  std::string host_name() const override {
    note_read();
    // The read is already counted here, so a failed one still shows in reads.
    if (!host) throw platform::SystemFactsError("无法读取主机名: no name for this test");
    return *host;
  }

 private:
  void note_read() const {
    ++reads;
    read_on = std::this_thread::get_id();
  }
};

}  // namespace zeq::testing
