// The workload rules the service shares with the client: rates, the building
// blocks of the checks, and the checks against honest and forged results.
#include "crypto.h"
#include "harness.h"
#include "reference_worker.h"
#include "workloads.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace zeq::service {
namespace {

using nlohmann::json;

TEST(Workloads, EarningsFollowTheRatePerSecond) {
  const struct {
    const char* type;
    double seconds;
    std::int64_t units;
  } cases[] = {{"video_encoding", 5.0, 200},    {"model_training", 1.234, 62},
               {"unknown_type", 1.0, 10},       {"hash_calculation", 2.0, 30},
               {"data_compression", 10.0, 120}, {"compute", 0.0, 0},
               {"ai_inference", -3.0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(earned_units(c.type, c.seconds), c.units);
  }
}

TEST(Workloads, StatisticsMatchTheClientsDefinitions) {
  const Statistics odd = statistics_of({5, 1, 4, 2, 3});
  EXPECT_DOUBLE_EQ(odd.median, 3);
  EXPECT_DOUBLE_EQ(odd.min, 1);
  EXPECT_DOUBLE_EQ(odd.max, 5);
  const Statistics one = statistics_of({7});
  EXPECT_DOUBLE_EQ(one.median, 7);
  EXPECT_DOUBLE_EQ(one.min, 7);
  EXPECT_DOUBLE_EQ(one.max, 7);
  const Statistics s = statistics_of({4, 1, 3, 2});
  EXPECT_EQ(s.count, 4u);
  EXPECT_DOUBLE_EQ(s.sum, 10);
  EXPECT_DOUBLE_EQ(s.mean, 2.5);
  EXPECT_DOUBLE_EQ(s.median, 3);  // the upper middle value
  EXPECT_DOUBLE_EQ(s.variance, 1.25);
  EXPECT_DOUBLE_EQ(s.std_dev, std::sqrt(1.25));
  EXPECT_DOUBLE_EQ(s.min, 1);
  EXPECT_DOUBLE_EQ(s.max, 4);
}

TEST(Workloads, Sha256GivesTheStandardDigestsOnEveryThread) {
  // Each thread keeps its own digest context; a context left in a bad state by
  // one digest, or shared between threads, would show as a wrong digest here.
  const std::pair<std::string, const char*> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"}};
  std::vector<std::string> failures(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < failures.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        for (const auto& [input, digest] : cases) {
          if (sha256_hex(input) != digest) failures[t] = "wrong digest of " + input.substr(0, 10);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& failure : failures) EXPECT_EQ(failure, "");
}

TEST(Workloads, HashChainAndPackingMatchIndependentlyComputedValues) {
  // Values from Python's hashlib, base64 and urllib.parse.quote(safe="-_.!~*'()").
  EXPECT_EQ(hash_chain("zeq", 3), "70e71089acf91d6b3000985a4e8c962b5a3ce54ee02c06ab63e95d177cef30ef");
  // Rounds past 9 append two-digit numbers.
  EXPECT_EQ(hash_chain("zeq", 12), "55323ca7e1f02ac1eb6054878176fc14ad0ff35575dcb108e2593f74412b9ee4");
  EXPECT_EQ(uri_component_encode("ABC xyz/ü"), "ABC%20xyz%2F%C3%BC");
  // RFC 4648's vectors: every length of the last group.
  const char* const base64[][2] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                   {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                                   {"foobar", "Zm9vYmFy"}};
  for (const auto& [bytes, text] : base64) EXPECT_EQ(base64_encode(bytes), text) << bytes;
  EXPECT_EQ(utf16_length("a😀ü"), 4u);
  // Long texts are counted eight bytes at a time: sequences of one to four
  // bytes across every boundary of those eight.
  for (std::size_t shift = 0; shift < 8; ++shift) {
    std::string text(shift, 'x');
    for (int i = 0; i < 10; ++i) text += "a😀ü世";
    EXPECT_EQ(utf16_length(text), shift + 50) << shift;
  }
  EXPECT_EQ(uri_component_encode("-_.!~*'()\x7f\x80"), "-_.!~*'()%7F%80");
  // The packing's length and digest are worked out in slices of 16 KiB of
  // input, whose encoded bytes rarely come in threes: texts that end on,
  // before and after such a boundary, with characters of one to four bytes.
  for (const std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{16383},
                                    std::size_t{16384}, std::size_t{16385}, std::size_t{50001}}) {
    std::string text;
    for (std::size_t i = 0; text.size() < length; ++i) text += i % 7 == 3 ? "世" : i % 11 == 5 ? "😀" : "a%";
    const std::string packed = workloads::page_compress(text);
    const workloads::PackedDigest digest = workloads::packed_digest(text);
    EXPECT_EQ(digest.size, packed.size()) << length;
    EXPECT_EQ(digest.sha256, sha256_hex(packed)) << length;
  }
  // 10 000 letters and digits pack into 13 336 characters.
  const json result = reference_result("data_compression", {{"input", std::string(10000, 'a')}});
  EXPECT_EQ(result["compressedSize"], 13336);
  EXPECT_EQ(result["compressionRatio"], "133.36%");
}

TEST(Workloads, NumbersAreWrittenAsABrowserWritesThem) {
  const struct {
    double value;
    const char* text;
  } cases[] = {{0.1 + 0.2, "0.30000000000000004"}, {123, "123"},        {-0.0, "0"},
               {1e21, "1e+21"},                    {1.5e-7, "1.5e-7"},  {0.000001, "0.000001"},
               {-2.5, "-2.5"},                     {123456789012, "123456789012"}};
  for (const auto& c : cases) EXPECT_EQ(js_number_text(c.value), c.text) << c.value;
}

// The heavy types run for seconds to tens of seconds on the client, the four
// the page computes for well under one; the workloads take every task the
// service hands out (they refuse what they cannot run, which counts as no
// work at all). Honest results pass: for the heavy types on the small tasks
// the tests hand out, which take milliseconds instead of seconds.
TEST(Workloads, GeneratedTasksRunForSecondsAndHonestResultsPass) {
  std::mt19937_64 random(20240501);
  for (const std::string& type : workload_types()) {
    const bool heavy = checked_by_parts(type);
    double longest = 0;
    for (int i = 0; i < 20; ++i) {
      const GeneratedTask task = generate_task_of_type(type, random);
      SCOPED_TRACE(type + " " + task.params.dump().substr(0, 200));
      EXPECT_GT(task.nominal_seconds, heavy ? 0.5 : 0.0);
      EXPECT_LE(task.nominal_seconds, heavy ? 30.0 : 1.0);
      longest = std::max(longest, task.nominal_seconds);
      EXPECT_GT(task.reward_units, 0);
      // The client replaces 0, "" and false by its defaults, so none is handed out.
      for (const auto& [key, value] : task.params.items()) {
        EXPECT_FALSE(value == 0 || value == "" || value == false) << key;
      }
      if (heavy && i >= 3) continue;
      const json params = heavy ? testing::small_task_params(type, random) : task.params;
      EXPECT_EQ(check_result(type, params, reference_result(type, params)), std::nullopt);
    }
    if (heavy) {
      EXPECT_GT(longest, 3.0) << type << " never hands out a task of seconds";
    }
  }
}

TEST(Workloads, GeneratedInputsUseEveryLetterAndDigitAboutEqually) {
  std::mt19937_64 random(7);
  std::map<char, int> seen;
  std::size_t total = 0;
  while (total < 200000) {
    const GeneratedTask task = generate_task_of_type("data_compression", random);
    const std::string input = task.params["input"];
    for (char c : input) ++seen[c];
    total += input.size();
  }
  ASSERT_EQ(seen.size(), 62u);  // nothing outside A-Z, a-z and 0-9, and all of them
  const double expected = static_cast<double>(total) / 62;
  for (const auto& [c, count] : seen) {
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
    EXPECT_NEAR(count, expected, expected * 0.1) << c;
  }
}

TEST(Workloads, ForgedResultsFailTheirCheck) {
  std::mt19937_64 random(7);
  using Forge = std::function<void(json&)>;
  const struct {
    const char* type;
    Forge forge;
    const char* reason;
  } cases[] = {
      {"hash_calculation", [](json& r) { r["hash"] = std::string(64, 'a'); }, "哈希链结果不正确"},
      {"hash_calculation", [](json& r) { r["iterations"] = 1; }, "结果与任务参数不符: iterations"},
      {"data_analysis", [](json& r) { r["mean"] = r["mean"].get<double>() + 0.001; },
       "统计结果不正确: mean"},
      {"data_analysis", [](json& r) { r.erase("median"); }, "统计结果不正确: median"},
      {"data_compression", [](json& r) { r["compressedSize"] = 1; }, "压缩后大小不正确"},
      {"data_compression", [](json& r) { r["compressionRatio"] = "50.00%"; }, "压缩率不正确"},
      {"data_compression", [](json& r) { r["checksum"] = std::string(64, '0'); },
       "校验和与压缩数据不符"},
      {"model_training", [](json& r) { r["trainingHistory"].erase(0); }, "训练记录数量不正确"},
      {"model_training", [](json& r) { r["trainingHistory"][0]["loss"] = 5.0; },
       "最终损失或准确率与训练记录不符"},
      {"model_training", [](json& r) { r["trainingHistory"][0]["val_loss"] = 5.0; },
       "训练记录与各模型记录不符"},
      {"compute", [](json& r) { r["checksum"] = sha256_hex("0"); }, "校验和与计算结果不符"},
      // A made-up sum with a checksum that agrees with it.
      {"compute",
       [](json& r) {
         const double made_up = r["result"].get<double>() + 1;
         r["result"] = made_up;
         r["checksum"] = sha256_hex(js_number_text(made_up));
       },
       "计算结果不正确"},
      {"ai_inference",
       [](json& r) { std::swap(r["predictions"][0], r["predictions"][4]); },
       "预测置信度无效或未排序"},
      {"image_processing", [](json& r) { r["width"] = 1; }, "回显字段与任务不符"},
      {"video_encoding", [](json& r) { r["checksum"] = "not-hex"; }, "校验和与分块不符"},
      {"video_encoding", [](json& r) { r = json::array(); }, "结果不是对象"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + ": " + c.reason);
    const json params = checked_by_parts(c.type) ? testing::small_task_params(c.type, random)
                                                 : generate_task_of_type(c.type, random).params;
    json result = reference_result(c.type, params);
    c.forge(result);
    EXPECT_EQ(check_result(c.type, params, result), std::optional<std::string>(c.reason));
  }
}

// The client's sine and cosine come from the browser's library, which may round
// differently in the last bit; such a sum is still the work done.
TEST(Workloads, ASumThatDiffersOnlyInRoundingPasses) {
  const json params = {{"complexity", 1000000}};
  json result = reference_result("compute", params);
  double sum = result["result"].get<double>();
  for (int ulp = 0; ulp < 64; ++ulp) sum = std::nextafter(sum, HUGE_VAL);
  result["result"] = sum;
  result["checksum"] = sha256_hex(js_number_text(sum));
  EXPECT_EQ(check_result("compute", params, result), std::nullopt);
}

}  // namespace
}  // namespace zeq::service
