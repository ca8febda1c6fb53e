/*
 * Turns requests and replies into single lines of JSON and back, and cuts an arriving byte stream
 * into such lines. Encoding measures a payload's nesting before copying it into a frame; parsing
 * bounds length, then syntax, then nesting, and only then reads members. LineBuffer stands apart
 * from the JSON: append() notes where the unfinished line begins, and next_line() hands out what
 * lies before it. Broken bounds and malformed required members surface as FrameError.
 */
#include "worker/frames.h"

#include <limits>
#include <utility>
#include <vector>

namespace zeq::worker {

using nlohmann::json;

namespace {

// The payload may come from a workload or from outside; it is looked at
// before it is copied into a frame, since copying recurses once per level.
void check_nesting(const json& payload) {
  if (nests_deeper_than(payload, max_frame_nesting)) throw FrameError("the frame nests too deeply");
}

std::string write_line(const json& frame) {
  // Text that is not UTF-8 cannot be written.
  try {
    // dump() in its default mode throws on invalid UTF-8, and it escapes newlines inside strings,
    // so the result stays one line.
    return frame.dump();
  } catch (const json::exception& e) {
    throw FrameError(std::string("the frame cannot be written: ") + e.what());
  }
}

json read_object(std::string_view line) {
  if (line.size() > max_frame_bytes) throw FrameError("the frame is longer than the bound");
  // The parser itself does not recurse; the depth is checked before any copy.
  json frame = json::parse(line, nullptr, false);
  // With exceptions turned off in parse(), a syntax error comes back as a discarded value instead
  // of a throw.
  if (frame.is_discarded()) throw FrameError("the frame is not JSON");
  if (!frame.is_object()) throw FrameError("the frame is not a JSON object");
  // The frame object is itself one level, so a payload at the full 256 levels makes a frame of
  // 257, which must still pass.
  if (nests_deeper_than(frame, max_frame_nesting + 1)) throw FrameError("the frame nests too deeply");
  return frame;
}

// The frame's member `name`, which must be there and of the kind `is_kind` asks for.
const json& member(const json& frame, const char* name, bool (json::*is_kind)() const noexcept, const char* kind) {
  const auto found = frame.find(name);
  if (found == frame.end() || !((*found).*is_kind)()) {
    throw FrameError(std::string("\"") + name + "\" is not " + kind);
  }
  return *found;
}

std::uint64_t read_id(const json& frame) {
  // The parser stores 7 as unsigned but -7 as signed and 7.0 as floating point, so the latter two
  // are refused.
  return member(frame, "id", &json::is_number_unsigned, "a whole number").get<std::uint64_t>();
}

double read_seconds(const json& frame, const char* name) {
  const auto value = frame.find(name);
  // A missing time counts as zero; only one that is present but negative or not a number is an
  // error.
  if (value == frame.end()) return 0;
  if (!value->is_number() || value->get<double>() < 0) {
    throw FrameError(std::string("\"") + name + "\" is not a count of seconds");
  }
  return value->get<double>();
}

}  // namespace

std::string encode(const Request& request) {
  check_nesting(request.params);
  json frame = {{"id", request.id}, {"type", request.type}, {"params", request.params}, {"threads", request.threads}};
  // Zero means no bound and is left out; parse_request() then keeps its default of 0.
  if (request.memory_bytes > 0) frame["memory_bytes"] = request.memory_bytes;
  return write_line(frame);
}

std::string encode(const Reply& reply) {
  json frame = {{"id", reply.id}, {"ok", reply.ok}, {"seconds", reply.seconds}, {"cpu_seconds", reply.cpu_seconds}};
  if (reply.ok) {
    check_nesting(reply.result);
    frame["result"] = reply.result;
  } else {
    frame["error"] = reply.error;
    if (reply.out_of_memory) frame["out_of_memory"] = true;
  }
  return write_line(frame);
}

Request parse_request(std::string_view line) {
  json frame = read_object(line);
  Request request;
  request.id = read_id(frame);
  request.type = member(frame, "type", &json::is_string, "a text").get<std::string>();
  // Moving avoids a deep copy; the local frame is not asked for this member again.
  if (const auto params = frame.find("params"); params != frame.end()) request.params = std::move(*params);
  if (const auto threads = frame.find("threads"); threads != frame.end()) {
    // The range is tested on the JSON number before it is narrowed to int, so 5000000000 is
    // refused rather than cut down to some other count.
    if (!threads->is_number_integer() || *threads < 1 || *threads > max_task_threads) {
      throw FrameError("\"threads\" is not a count from 1 to " + std::to_string(max_task_threads));
    }
    request.threads = threads->get<int>();
  }
  if (const auto memory = frame.find("memory_bytes"); memory != frame.end()) {
    // The parsed number may use all 64 unsigned bits, while the field is signed; anything above
    // the signed maximum would turn negative.
    if (!memory->is_number_unsigned() || memory->get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max()) {
      throw FrameError("\"memory_bytes\" is not a count of bytes");
    }
    request.memory_bytes = memory->get<std::int64_t>();
  }
  return request;
}

Reply parse_reply(std::string_view line) {
  json frame = read_object(line);
  Reply reply;
  reply.id = read_id(frame);
  reply.ok = member(frame, "ok", &json::is_boolean, "true or false").get<bool>();
  reply.seconds = read_seconds(frame, "seconds");
  reply.cpu_seconds = read_seconds(frame, "cpu_seconds");
  if (reply.ok) {
    const auto result = frame.find("result");
    if (result == frame.end()) throw FrameError("a reply that succeeded holds no \"result\"");
    reply.result = std::move(*result);
    return reply;
  }
  reply.error = member(frame, "error", &json::is_string, "a text").get<std::string>();
  const auto out_of_memory = frame.find("out_of_memory");
  // Absent, or anything but the JSON value true, reads as false without an error.
  reply.out_of_memory = out_of_memory != frame.end() && *out_of_memory == true;
  return reply;
}

bool nests_deeper_than(const json& value, std::size_t levels) {
  // The explicit stack replaces recursion, so hostile depth costs heap rather than call stack.
  // Each entry holds a node and the number of containers around it: for [[1]] with `levels` 1, the
  // outer array gives 0 + 1, which passes, and the inner one 1 + 1, which exceeds it.
  std::vector<std::pair<const json*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    if (depth + 1 > levels) return true;
    for (const auto& child : *node) pending.emplace_back(&child, depth + 1);
  }
  return false;
}

void LineBuffer::append(std::string_view bytes) {
  const std::size_t start = buffered_.size();
  buffered_.append(bytes);
  if (const auto newline = bytes.rfind('\n'); newline != std::string_view::npos) {
    // Offsets count from the start of the buffer: with 3 bytes held, appending "a\nbc" finds the
    // newline at 1 and sets this to 3 + 1 + 1 = 5, where "bc" begins.
    unfinished_start_ = start + newline + 1;
  }
  // Measures only the unfinished tail; lines completed by these bytes are measured in next_line().
  if (buffered_.size() - unfinished_start_ > max_line_) throw FrameError("a line is longer than the bound");
}

std::optional<std::string> LineBuffer::next_line() {
  if (consumed_ >= unfinished_start_) return std::nullopt;
  // A newline lies before unfinished_start_, so the search ends there.
  const std::size_t newline = buffered_.find('\n', consumed_);
  // A long line whose newline came in the same append() passes the check there, so it is caught
  // here.
  if (newline - consumed_ > max_line_) throw FrameError("a line is longer than the bound");
  std::string line = buffered_.substr(consumed_, newline - consumed_);
  consumed_ = newline + 1;
  // Drop what was handed out once it is most of the buffer, so a stream of
  // small lines neither grows the buffer nor moves its tail at each line.
  if (consumed_ * 2 >= buffered_.size()) {
    // Both offsets shift with the erased bytes: of 10 bytes with 6 consumed and the unfinished
    // line at 9, 4 remain and it starts at 3. No more bytes are moved than are dropped, which
    // keeps the total cost linear.
    buffered_.erase(0, consumed_);
    unfinished_start_ -= consumed_;
    consumed_ = 0;
  }
  return line;
}

}  // namespace zeq::worker
