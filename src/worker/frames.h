// What the host and its task worker say to each other over the worker's
// standard input and output: one JSON object per line (newline-delimited JSON).
// JSON text written by nlohmann::json never holds a raw newline, so a line is
// always exactly one frame, and a person can talk to a worker from a shell:
//
//   request  {"id": 7, "type": "test.echo", "params": {...}, "threads": 2, "memory_bytes": 268435456}
//   reply    {"id": 7, "ok": true, "result": ..., "seconds": 0.01, "cpu_seconds": 0.01}
//            {"id": 7, "ok": false, "error": "...", "seconds": ..., "cpu_seconds": ...}
//
// A reply answers exactly one request, in order. `params` may be left out (an
// empty object), `threads` too (1) and `memory_bytes` (no bound: how much more
// memory the task may take than the worker held before it). An error reply carries
// "out_of_memory": true when the workload ran out of memory, which under the
// worker's memory bound means the task asked for more than it may have.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zeq::worker {

// Bounds a frame's length in either direction: a task's parameters are a few
// megabytes at most, and a peer that never ends a line must not fill memory.
inline constexpr std::size_t max_frame_bytes = 64u << 20;
// Writing or copying a JSON value recurses once per level; a value nested
// deeper than this is refused before anything walks it.
inline constexpr std::size_t max_frame_nesting = 256;
// The most threads one task may be given.
inline constexpr int max_task_threads = 1024;

class FrameError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Request {
  std::uint64_t id = 0;
  std::string type;
  nlohmann::json params = nlohmann::json::object();
  int threads = 1;
  std::int64_t memory_bytes = 0;  // 0: no bound
};

struct Reply {
  std::uint64_t id = 0;
  bool ok = false;
  nlohmann::json result;  // when ok
  std::string error;      // when not
  bool out_of_memory = false;
  double seconds = 0;      // wall time from the workload's start to its end
  double cpu_seconds = 0;  // processor time the worker used meanwhile, all threads
};

// Each returns the frame's line without its newline. Throws FrameError when
// the value cannot be written (nested too deeply, or text that is not UTF-8).
std::string encode(const Request& request);
std::string encode(const Reply& reply);

// Throw FrameError saying what is wrong with the line.
Request parse_request(std::string_view line);
Reply parse_reply(std::string_view line);

// Whether the arrays and objects of `value` nest deeper than `levels`; walks
// the value without recursing.
bool nests_deeper_than(const nlohmann::json& value, std::size_t levels);

// Collects bytes as they arrive and hands out complete lines. Each byte is
// looked at once, however slowly a long line trickles in.
class LineBuffer {
 public:
  explicit LineBuffer(std::size_t max_line_bytes = max_frame_bytes) : max_line_(max_line_bytes) {}

  // Throws FrameError when a line grows past the bound.
  void append(std::string_view bytes);
  // The next complete line without its newline, if one has arrived.
  std::optional<std::string> next_line();
  // Whether any bytes are held that no next_line() handed out yet.
  bool empty() const { return consumed_ == buffered_.size(); }

 private:
  const std::size_t max_line_;
  std::string buffered_;
  std::size_t consumed_ = 0;          // bytes already handed out
  std::size_t unfinished_start_ = 0;  // where the line after the last newline begins
};

}  // namespace zeq::worker
