// The lines between host and worker: how bytes become frames, and which
// frames are turned away before anything acts on them.
#include "worker/frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zeq::worker {
namespace {

using nlohmann::json;

// Empties the buffer of finished lines. The loop stops at an empty optional, not at an empty
// string, so a blank line is collected as "" and an unfinished tail stays behind in the buffer.
std::vector<std::string> drain(LineBuffer& lines) {
  std::vector<std::string> out;
  while (auto line = lines.next_line()) out.push_back(*line);
  return out;
}

TEST(LineBuffer, LinesCutAnywhereComeOutWhole) {
  LineBuffer lines;
  lines.append("ab");
  EXPECT_TRUE(drain(lines).empty());
  lines.append("c\nde");
  EXPECT_EQ(drain(lines), std::vector<std::string>{"abc"});
  lines.append("\n\nf");
  EXPECT_EQ(drain(lines), (std::vector<std::string>{"de", ""}));
  EXPECT_FALSE(lines.empty()) << "\"f\" waits for its newline";
  lines.append("\n");
  EXPECT_EQ(drain(lines), std::vector<std::string>{"f"});
  EXPECT_TRUE(lines.empty());
}

TEST(LineBuffer, ManyLinesByteByByteSurviveTheBufferBeingCompacted) {
  LineBuffer lines(64);
  std::vector<std::string> sent;
  std::vector<std::string> received;
  for (int i = 0; i < 500; ++i) {
    sent.push_back("line " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 7), '.'));
    for (const char c : sent.back() + "\n") {
      // The view covers one loop variable that is gone after this round, so the test passes only
      // if the buffer holds bytes of its own.
      lines.append(std::string_view(&c, 1));
      for (auto& line : drain(lines)) received.push_back(std::move(line));
    }
  }
  EXPECT_EQ(received, sent);
}

TEST(LineBuffer, ALineLongerThanTheBoundIsRefused) {
  {
    // Eight bytes without a newline still fit a bound of 8. The ninth throws in append itself, so
    // a sender that never ends its line cannot make the buffer grow on.
    LineBuffer lines(8);
    lines.append("12345678");
    EXPECT_THROW(lines.append("9"), FrameError) << "an unfinished line past the bound";
  }
  {
    LineBuffer lines(8);
    lines.append("ok\n");
    // This append does not throw although its first line has nine bytes. The error comes from
    // next_line when that line is reached, so the good line before it is still delivered.
    lines.append("123456789\nok\n");
    EXPECT_EQ(lines.next_line(), "ok");
    EXPECT_THROW(lines.next_line(), FrameError) << "a finished line past the bound, arrived in one piece";
  }
}

TEST(Frames, ARequestKeepsWhatItCarries) {
  // The values are given by position: id, type, params, threads, memory_bytes. None equals the
  // default checked below, so a field lost on the way would show.
  const Request sent{7, "test.echo", {{"text", "二"}, {"list", {1, 2}}}, 3, 1 << 20};
  const Request read = parse_request(encode(sent));
  EXPECT_EQ(read.id, 7u);
  EXPECT_EQ(read.type, "test.echo");
  EXPECT_EQ(read.params, sent.params);
  EXPECT_EQ(read.threads, 3);
  EXPECT_EQ(read.memory_bytes, 1 << 20);
  // The newline is what separates frames, so an encoded frame must not contain one.
  EXPECT_EQ(encode(sent).find('\n'), std::string::npos);

  // Only id and type are required. The other fields fall back to an empty object, one thread and a
  // memory figure of 0.
  const Request bare = parse_request(R"({"id": 1, "type": "t"})");
  EXPECT_EQ(bare.params, json::object());
  EXPECT_EQ(bare.threads, 1);
  EXPECT_EQ(bare.memory_bytes, 0);
}

TEST(Frames, MalformedRequestsAreRefused) {
  // Balanced brackets, so this is valid JSON. It is refused for its 300 levels of nesting and not
  // for its syntax.
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  // Most lines differ from the accepted {"id": 1, "type": "t"} in one point, so each refusal has
  // one cause. 18446744073709551615 is the largest unsigned 64-bit number; converted unchecked to
  // a signed one it would turn into -1.
  for (const std::string& line : std::vector<std::string>{
           "not json",
           "[1, 2]",
           R"({"type": "t"})",
           R"({"id": -1, "type": "t"})",
           R"({"id": 1.5, "type": "t"})",
           R"({"id": "1", "type": "t"})",
           R"({"id": 1})",
           R"({"id": 1, "type": 7})",
           R"({"id": 1, "type": "t", "threads": 0})",
           R"({"id": 1, "type": "t", "threads": 1025})",
           R"({"id": 1, "type": "t", "threads": "2"})",
           R"({"id": 1, "type": "t", "memory_bytes": -5})",
           R"({"id": 1, "type": "t", "memory_bytes": 18446744073709551615})",
           R"({"id": 1, "type": "t", "params": )" + deep + "}",
       }) {
    EXPECT_THROW(parse_request(line), FrameError) << line;
  }
}

TEST(Frames, RepliesOfBothKindsKeepWhatTheyCarry) {
  Reply done;
  done.id = 9;
  done.ok = true;
  done.result = {{"hash", "00ab"}};
  done.seconds = 1.5;
  done.cpu_seconds = 0.25;
  const Reply read_done = parse_reply(encode(done));
  EXPECT_TRUE(read_done.ok);
  EXPECT_EQ(read_done.result, done.result);
  // 1.5 and 0.25 have exact binary forms, so comparing for equality is sound here.
  EXPECT_EQ(read_done.seconds, 1.5);
  EXPECT_EQ(read_done.cpu_seconds, 0.25);

  Reply failed;
  failed.id = 10;
  failed.error = "任务内存不足";
  failed.out_of_memory = true;
  const Reply read_failed = parse_reply(encode(failed));
  EXPECT_FALSE(read_failed.ok);
  EXPECT_EQ(read_failed.error, "任务内存不足");
  EXPECT_TRUE(read_failed.out_of_memory);
  // The flag may be left out of a failed reply and then reads as false.
  EXPECT_FALSE(parse_reply(R"({"id": 1, "ok": false, "error": "x"})").out_of_memory);
}

// The value of ok decides which field must come with it: a result when true, an error text when
// false. It has to be a real boolean, and times must be numbers that are not negative.
TEST(Frames, MalformedRepliesAreRefused) {
  for (const std::string& line : std::vector<std::string>{
           R"({"id": 1, "result": 1})",
           R"({"id": 1, "ok": "yes", "result": 1})",
           R"({"id": 1, "ok": true})",
           R"({"id": 1, "ok": false})",
           R"({"id": 1, "ok": false, "error": 5})",
           R"({"id": 1, "ok": true, "result": 1, "seconds": -1})",
           R"({"id": 1, "ok": true, "result": 1, "cpu_seconds": "0"})",
       }) {
    EXPECT_THROW(parse_reply(line), FrameError) << line;
  }
}

TEST(Frames, AResultThatCannotBeWrittenIsRefusedNotCrashedOn) {
  Reply reply;
  reply.ok = true;
  reply.result = std::string("\xff\xfe");
  EXPECT_THROW(encode(reply), FrameError) << "not UTF-8";
  // The library's parser keeps its own stack and copes with this depth, but its writer calls
  // itself once per level. encode has to measure the nesting before it starts writing.
  reply.result = json::parse(std::string(100000, '[') + std::string(100000, ']'));
  EXPECT_THROW(encode(reply), FrameError) << "deep enough to overflow the writer's stack";
}

TEST(Frames, NestingIsCountedPerLevelOfArraysAndObjects) {
  struct Case {
    json value;
    std::size_t depth;
  };
  // Depth is that of the deepest branch, not the number of containers: the last value holds five
  // of them but is four deep. A bare number has depth 0 and an empty array already counts as 1.
  for (const auto& [value, depth] : std::vector<Case>{
           {json(1), 0},
           {json::array(), 1},
           {json::parse("[[1], 2]"), 2},
           {json::parse(R"({"a": [{}], "b": 1})"), 3},
           {json::parse(R"([1, [2, [3, [4]]], {}])"), 4},
       }) {
    EXPECT_FALSE(nests_deeper_than(value, depth)) << value;
    // The depth is unsigned, so 0 - 1 would wrap round to the largest value and the check would
    // mean nothing.
    if (depth > 0) {
      EXPECT_TRUE(nests_deeper_than(value, depth - 1)) << value;
    }
  }
}

}  // namespace
}  // namespace zeq::worker
