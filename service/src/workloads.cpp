#include "workloads.h"

#include "crypto.h"
#include "money.h"

#include "workloads/image.h"
#include "workloads/neural.h"
#include "workloads/video.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>

namespace zeq::service {

using nlohmann::json;

namespace {

struct TypeInfo {
  const char* name;
  double rate;
};

const std::map<std::string, TypeInfo, std::less<>>& type_table() {
  static const std::map<std::string, TypeInfo, std::less<>> table = {
      {"image_processing", {"图像处理", 0.001}},  {"data_analysis", {"数据分析", 0.002}},
      {"ai_inference", {"AI推理", 0.003}},        {"video_encoding", {"视频编码", 0.004}},
      {"model_training", {"模型训练", 0.005}},    {"compute", {"通用计算", 0.001}},
      {"hash_calculation", {"哈希计算", 0.0015}}, {"data_compression", {"数据压缩", 0.0012}},
  };
  return table;
}

constexpr std::string_view kAlphanumeric =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// The choices of the heavy types' parameters, in the order of the tables of
// their costs below. The client ships no H.265 encoder (the only one it could
// link is GPL), so video tasks are never H.265.
constexpr std::array<const char*, 4> kImageOperations = {"resize", "filter", "enhance",
                                                         "compress"};
constexpr std::array<const char*, 3> kImageFormats = {"jpeg", "png", "webp"};
constexpr std::array<const char*, 2> kVideoCodecs = {"h264", "vp9"};
constexpr std::array<const char*, 3> kVideoResolutions = {"480p", "720p", "1080p"};
constexpr std::array<const char*, 3> kInferenceModels = {"classification", "detection",
                                                         "segmentation"};

template <typename T, std::size_t N>
const T& pick(const std::array<T, N>& choices, std::mt19937_64& random) {
  return choices[std::uniform_int_distribution<std::size_t>(0, N - 1)(random)];
}

std::int64_t pick_between(std::int64_t low, std::int64_t high, std::mt19937_64& random) {
  return std::uniform_int_distribution<std::int64_t>(low, high)(random);
}

std::string random_alphanumeric(std::size_t length, std::mt19937_64& random) {
  static_assert(kAlphanumeric.size() <= 64);
  // Ten 6-bit draws from each 64-bit number, the ones past the alphabet
  // dropped, so that every character stays equally likely; one number per
  // character made a long input cost more than the rest of its task.
  std::string out(length, ' ');
  std::size_t filled = 0;
  while (filled < length) {
    std::uint64_t bits = random();
    for (int draw = 0; draw < 10 && filled < length; ++draw, bits >>= 6) {
      const std::size_t index = bits & 63;
      if (index < kAlphanumeric.size()) out[filled++] = kAlphanumeric[index];
    }
  }
  return out;
}

// A task's seed as a decimal string: a JSON number past 2^53 would lose
// digits on its way through the page's JavaScript.
std::string seed_text(std::mt19937_64& random) { return std::to_string(random()); }

GeneratedTask image_task(std::mt19937_64& random) {
  // The largest pictures the workload takes (8 Mpixel), so that the cheapest
  // operation and encoder still run for about a second.
  static const std::array<std::pair<int, int>, 3> sizes = {
      {{3200, 1800}, {3840, 2160}, {4096, 2048}}};
  const auto& [width, height] = pick(sizes, random);
  return task_with_params("image_processing", {{"operation", pick(kImageOperations, random)},
                                               {"width", width},
                                               {"height", height},
                                               {"format", pick(kImageFormats, random)},
                                               {"seed", seed_text(random)}});
}

GeneratedTask analysis_task(std::mt19937_64& random) {
  // Two decimals keep every value exact through the JSON round trip.
  std::uniform_int_distribution<int> hundredths(1, 9999);
  json dataset = json::array();
  for (int i = 0; i < 500; ++i) dataset.push_back(hundredths(random) / 100.0);
  return task_with_params("data_analysis", {{"dataset", std::move(dataset)}});
}

GeneratedTask inference_task(std::mt19937_64& random) {
  static const std::array<int, 3> samples = {512, 768, 1024};
  return task_with_params("ai_inference", {{"modelType", pick(kInferenceModels, random)},
                                           {"samples", pick(samples, random)},
                                           {"seed", seed_text(random)}});
}

GeneratedTask video_task(std::mt19937_64& random) {
  static const std::array<const char*, 3> bitrates = {"2500k", "5000k", "8000k"};
  return task_with_params("video_encoding", {{"codec", pick(kVideoCodecs, random)},
                                             {"resolution", pick(kVideoResolutions, random)},
                                             {"bitrate", pick(bitrates, random)},
                                             {"duration", pick_between(10, 120, random)},
                                             {"seed", seed_text(random)}});
}

GeneratedTask training_task(std::mt19937_64& random) {
  static const std::array<int, 3> batch_sizes = {16, 32, 64};
  static const std::array<double, 3> learning_rates = {0.01, 0.001, 0.0005};
  return task_with_params("model_training", {{"epochs", pick_between(8, 40, random)},
                                             {"batchSize", pick(batch_sizes, random)},
                                             {"learningRate", pick(learning_rates, random)},
                                             {"seed", seed_text(random)}});
}

GeneratedTask compute_task(std::mt19937_64& random) {
  static const std::array<int, 3> complexities = {200000, 500000, 1000000};
  return task_with_params("compute", {{"complexity", pick(complexities, random)}});
}

GeneratedTask hash_task(std::mt19937_64& random) {
  static const std::array<int, 3> iterations = {500, 1000, 2000};
  return task_with_params("hash_calculation", {{"input", random_alphanumeric(64, random)},
                                               {"algorithm", "SHA-256"},
                                               {"iterations", pick(iterations, random)}});
}

GeneratedTask compression_task(std::mt19937_64& random) {
  const auto length = static_cast<std::size_t>(pick_between(2000, 10000, random));
  return task_with_params("data_compression", {{"input", random_alphanumeric(length, random)}});
}

// Result fields as the client's JSON gives them.

const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<double> number_at(const json& object, const char* key) {
  const json* value = member(object, key);
  if (!value || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

bool close_to(double actual, double expected) {
  return std::isfinite(actual) &&
         std::fabs(actual - expected) <= 1e-9 * std::max(1.0, std::fabs(expected));
}

bool number_is(const json& object, const char* key, double expected) {
  auto value = number_at(object, key);
  return value && close_to(*value, expected);
}

bool text_is(const json& object, const char* key, std::string_view expected) {
  const json* value = member(object, key);
  return value && value->is_string() && value->get_ref<const std::string&>() == expected;
}

bool flag_is_true(const json& object, const char* key) {
  const json* value = member(object, key);
  return value && value->is_boolean() && value->get<bool>();
}

// Every parameter the service handed out that the result repeats.
std::optional<std::string> check_echoes(const json& params, const json& result,
                                        std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const json& expected = params.at(key);
    const bool same = expected.is_string() ? text_is(result, key, expected.get<std::string>())
                                           : number_is(result, key, expected.get<double>());
    if (!same) return std::string("结果与任务参数不符: ") + key;
  }
  return std::nullopt;
}

using Check = std::optional<std::string>;
const Check kOk = std::nullopt;

Check check_analysis(const json& params, const json& result) {
  const auto values = params.at("dataset").get<std::vector<double>>();
  const Statistics s = statistics_of(values);
  const std::pair<const char*, double> expected[] = {
      {"count", static_cast<double>(s.count)}, {"sum", s.sum}, {"mean", s.mean},
      {"median", s.median}, {"stdDev", s.std_dev}, {"min", s.min}, {"max", s.max},
      {"variance", s.variance}};
  for (const auto& [key, value] : expected) {
    if (!number_is(result, key, value)) return std::string("统计结果不正确: ") + key;
  }
  if (!flag_is_true(result, "analyzed")) return "结果缺少分析标记";
  return kOk;
}

// The sum a complexity gives never changes, and the service hands out only a
// few complexities: each is summed once, and a check after that costs a look-up
// instead of some milliseconds of a request thread per million terms.
ComputeSum expected_sum(std::int64_t complexity) {
  constexpr std::size_t kKeptSums = 64;
  static std::mutex mutex;
  static std::map<std::int64_t, ComputeSum> kept;
  {
    std::lock_guard lock(mutex);
    if (const auto it = kept.find(complexity); it != kept.end()) return it->second;
  }
  const ComputeSum sum = compute_sum(complexity);
  std::lock_guard lock(mutex);
  if (kept.size() < kKeptSums) kept.emplace(complexity, sum);
  return sum;
}

Check check_compute(const json& params, const json& result) {
  if (auto e = check_echoes(params, result, {"complexity"})) return e;
  auto sum = number_at(result, "result");
  if (!sum || !std::isfinite(*sum)) return "计算结果无效";
  // A browser's sine and cosine may differ from this library's in the last
  // bit; over a million terms that stays far below a billionth of their sizes.
  const ComputeSum expected = expected_sum(params.at("complexity").get<std::int64_t>());
  if (std::fabs(*sum - expected.sum) > 1e-9 * std::max(1.0, expected.magnitude)) {
    return "计算结果不正确";
  }
  if (!text_is(result, "checksum", sha256_hex(js_number_text(*sum)))) return "校验和与计算结果不符";
  if (!flag_is_true(result, "computed")) return "结果缺少计算标记";
  return kOk;
}

Check check_hash(const json& params, const json& result) {
  if (auto e = check_echoes(params, result, {"algorithm", "iterations"})) return e;
  const auto input = params.at("input").get<std::string>();
  if (!text_is(result, "input", input.substr(0, 100) + "...")) return "结果与任务参数不符: input";
  if (!text_is(result, "hash", hash_chain(input, params.at("iterations").get<std::int64_t>()))) {
    return "哈希链结果不正确";
  }
  if (!flag_is_true(result, "computed")) return "结果缺少计算标记";
  return kOk;
}

Check check_compression(const json& params, const json& result) {
  const std::string& input = params.at("input").get_ref<const std::string&>();
  const workloads::PackedDigest packed = workloads::packed_digest(input);
  const double original = static_cast<double>(utf16_length(input));
  const double packed_size = static_cast<double>(packed.size);
  if (!number_is(result, "originalSize", original)) return "原始大小不正确";
  if (!number_is(result, "compressedSize", packed_size)) return "压缩后大小不正确";
  const json* ratio = member(result, "compressionRatio");
  if (!ratio || !ratio->is_string()) return "压缩率格式错误";
  std::string ratio_text = ratio->get<std::string>();
  double reported = 0;
  const auto parsed = std::from_chars(ratio_text.data(), ratio_text.data() + ratio_text.size(),
                                      reported);
  if (ratio_text.size() < 2 || ratio_text.back() != '%' ||
      parsed.ptr != ratio_text.data() + ratio_text.size() - 1 ||
      std::fabs(reported - packed_size / original * 100) > 0.005 + 1e-9) {
    return "压缩率不正确";
  }
  if (!text_is(result, "checksum", packed.sha256)) return "校验和与压缩数据不符";
  if (!flag_is_true(result, "compressed")) return "结果缺少压缩标记";
  return kOk;
}

// ---- The types checked by redoing a few of their parts --------------------------

using PartCheck = Check (*)(const json& params, const json& result, const std::vector<int>& picked);

struct PartsOf {
  PartCheck check;
  int (*count)(const json& params);
  // Parts redone per check. A node that did a share s of the parts and made
  // up the rest passes with about s to this power; more parts cost the
  // service more of the node's work (see nominal_seconds for the sizes).
  int picked;
};

int members_of_training(const json&) { return workloads::training_member_count(); }

const std::map<std::string, PartsOf, std::less<>>& part_checks() {
  static const std::map<std::string, PartsOf, std::less<>> table = {
      // Two of 25 to 32 bands (half as many for "resize"): 6 to 12 % of the work.
      {"image_processing", {workloads::check_image_processing, workloads::image_band_count, 2}},
      // One of the ten encoded seconds: 10 %, and 0.2 to 1.4 s of processor,
      // the dearest check the service runs.
      {"video_encoding", {workloads::check_video_encoding, workloads::video_segment_count, 1}},
      // Eight of 512 to 1024 samples: 1 to 2 %.
      {"ai_inference", {workloads::check_ai_inference, workloads::inference_sample_count, 8}},
      // Two of the 64 members: 3 %.
      {"model_training", {workloads::check_model_training, members_of_training, 2}},
  };
  return table;
}

const PartsOf* parts_of(std::string_view type) {
  const auto it = part_checks().find(type);
  return it == part_checks().end() ? nullptr : &it->second;
}

// `count` different numbers below `below`, in the order drawn.
std::vector<int> distinct_below(int count, int below, std::mt19937_64& random) {
  std::vector<int> picked;
  while (static_cast<int>(picked.size()) < std::min(count, below)) {
    const int part = std::uniform_int_distribution<int>(0, below - 1)(random);
    if (std::find(picked.begin(), picked.end(), part) == picked.end()) picked.push_back(part);
  }
  return picked;
}

// ---- What a task takes --------------------------------------------------------------

// Processor seconds per unit of work, measured on a two-core x86-64 VM: the
// client's worker on one thread for the heavy types, Node's V8 (as the page's
// engine) for the four types the page computes, where it is the slower.

// Per megapixel of the source picture. "compress" writes PNG at level 9,
// whose match search costs far more than the other encoders.
constexpr double kImageSecondsPerMpx[4][3] = {
    // jpeg png   webp
    {0.17, 0.25, 0.19},  // resize
    {0.22, 0.50, 0.28},  // filter
    {0.19, 0.56, 0.29},  // enhance
    {0.14, 1.90, 0.21},  // compress
};

// Per encoded second of 30 frames.
constexpr double kVideoSecondsPerSegment[2][3] = {
    // 480p 720p  1080p
    {0.20, 0.37, 0.70},  // h264
    {0.36, 0.61, 1.40},  // vp9
};

constexpr double kInferenceSecondsPerSample[3] = {0.0042, 0.0053, 0.0083};

// One epoch of one ensemble member; the batch size hardly matters.
constexpr double kTrainingSecondsPerMemberEpoch = 0.0056;

// The page: Math.sin/cos/sqrt per term, and SubtleCrypto's digest per round
// of the chain, which awaits a promise each time and costs a hundred native rounds.
constexpr double kComputeSecondsPerTerm = 70e-9;
constexpr double kHashSecondsPerRound = 90e-6;
constexpr double kAnalysisSecondsPerNumber = 1e-6;
constexpr double kCompressionSecondsPerUnit = 0.1e-6;

constexpr double kPayFloorSeconds = 2;

template <std::size_t N>
std::size_t choice_index(const json& params, const char* key, const std::array<const char*, N>& names) {
  const std::string& value = params.at(key).get_ref<const std::string&>();
  for (std::size_t i = 0; i < N; ++i) {
    if (value == names[i]) return i;
  }
  throw std::invalid_argument(std::string("任务参数无效: ") + key);
}

// The workloads' own readers refuse what they cannot run before these read
// the parameters.
double image_seconds(const json& p) {
  workloads::image_band_count(p);
  const double mpx = p.at("width").get<double>() * p.at("height").get<double>() / 1e6;
  return mpx * kImageSecondsPerMpx[choice_index(p, "operation", kImageOperations)]
                                  [choice_index(p, "format", kImageFormats)];
}

double video_seconds(const json& p) {
  const int segments = workloads::video_segment_count(p);
  return segments * kVideoSecondsPerSegment[choice_index(p, "codec", kVideoCodecs)]
                                           [choice_index(p, "resolution", kVideoResolutions)];
}

double inference_seconds(const json& p) {
  const int samples = workloads::inference_sample_count(p);
  return samples * kInferenceSecondsPerSample[choice_index(p, "modelType", kInferenceModels)];
}

double training_seconds(const json& p) {
  const json& epochs = p.at("epochs");
  if (!epochs.is_number_integer() || epochs.get<std::int64_t>() < 1 ||
      epochs.get<std::int64_t>() > 50) {
    throw std::invalid_argument("任务参数无效: epochs");
  }
  return static_cast<double>(epochs.get<std::int64_t>()) * workloads::training_member_count() *
         kTrainingSecondsPerMemberEpoch;
}

double compute_seconds(const json& p) {
  return p.value("complexity", 1000000.0) * kComputeSecondsPerTerm;
}

double hash_seconds(const json& p) { return p.value("iterations", 1000.0) * kHashSecondsPerRound; }

double analysis_seconds(const json& p) {
  return static_cast<double>(p.at("dataset").size()) * kAnalysisSecondsPerNumber;
}

double compression_seconds(const json& p) {
  return static_cast<double>(utf16_length(p.at("input").get_ref<const std::string&>())) *
         kCompressionSecondsPerUnit;
}

}  // namespace

const std::vector<std::string>& workload_types() {
  static const std::vector<std::string> types = {
      "image_processing", "data_analysis", "ai_inference",     "video_encoding",
      "model_training",   "compute",       "hash_calculation", "data_compression"};
  return types;
}

bool is_workload_type(std::string_view type) { return type_table().contains(type); }

double rate_per_second(std::string_view type) {
  auto it = type_table().find(type);
  return it == type_table().end() ? 0.001 : it->second.rate;
}

std::string workload_name(std::string_view type) {
  auto it = type_table().find(type);
  return it == type_table().end() ? std::string(type) : it->second.name;
}

std::int64_t earned_units(std::string_view type, double seconds) {
  if (!(seconds > 0)) return 0;
  return nearest_units(rate_per_second(type) * seconds);
}

GeneratedTask generate_task_of_type(std::string_view type, std::mt19937_64& random) {
  using Maker = GeneratedTask (*)(std::mt19937_64&);
  static const std::map<std::string, Maker, std::less<>> makers = {
      {"image_processing", image_task}, {"data_analysis", analysis_task},
      {"ai_inference", inference_task}, {"video_encoding", video_task},
      {"model_training", training_task}, {"compute", compute_task},
      {"hash_calculation", hash_task},  {"data_compression", compression_task}};
  auto it = makers.find(type);
  if (it == makers.end()) throw std::invalid_argument("unknown workload type");
  return it->second(random);
}

GeneratedTask task_with_params(std::string_view type, json params) {
  GeneratedTask task{std::string(type), std::move(params), 0, 0};
  task.nominal_seconds = nominal_seconds(type, task.params);
  task.reward_units = std::max<std::int64_t>(1, earned_units(task.type, task.nominal_seconds));
  return task;
}

double nominal_seconds(std::string_view type, const json& params) {
  using Estimate = double (*)(const json&);
  static const std::map<std::string, Estimate, std::less<>> estimates = {
      {"image_processing", image_seconds}, {"data_analysis", analysis_seconds},
      {"ai_inference", inference_seconds}, {"video_encoding", video_seconds},
      {"model_training", training_seconds}, {"compute", compute_seconds},
      {"hash_calculation", hash_seconds},  {"data_compression", compression_seconds}};
  const auto it = estimates.find(type);
  if (it == estimates.end() || !params.is_object()) return 0;
  try {
    return it->second(params);
  } catch (const std::exception&) {
    return 0;  // the workload refuses the task: there is no work to expect
  }
}

double expected_seconds(std::string_view type, const json& params, double slack) {
  return slack * nominal_seconds(type, params) + kPayFloorSeconds;
}

bool checked_by_parts(std::string_view type) { return parts_of(type) != nullptr; }

std::vector<int> pick_parts(std::string_view type, const json& params) {
  const PartsOf* parts = parts_of(type);
  if (!parts) return {};
  std::uint64_t seed = 0;
  const std::string bytes = random_bytes(sizeof seed);
  std::memcpy(&seed, bytes.data(), sizeof seed);
  std::mt19937_64 random(seed);
  return distinct_below(parts->picked, parts->count(params), random);
}

std::optional<std::string> check_result(std::string_view type, const json& params,
                                        const json& result) {
  return check_result(type, params, result, pick_parts(type, params));
}

std::optional<std::string> check_result(std::string_view type, const json& params,
                                        const json& result, const std::vector<int>& picked) {
  using Checker = Check (*)(const json&, const json&);
  static const std::map<std::string, Checker, std::less<>> checkers = {
      {"data_analysis", check_analysis},
      {"compute", check_compute},
      {"hash_calculation", check_hash},
      {"data_compression", check_compression}};
  if (!result.is_object()) return "结果不是对象";
  if (const PartsOf* parts = parts_of(type)) {
    Check reason = parts->check(params, result, picked);
    // The workloads word a reason in full; the service puts the same opening
    // before every type's reason.
    constexpr std::string_view kOpening = "结果校验失败: ";
    if (reason && reason->starts_with(kOpening)) reason->erase(0, kOpening.size());
    return reason;
  }
  auto it = checkers.find(type);
  if (it == checkers.end()) return "未知的任务类型";
  return it->second(params, result);
}

json without_part_lists(const json& result) {
  static constexpr const char* kPartLists[] = {"bands",   "bandBytes", "segments", "segmentBytes",
                                               "outputs", "classes",   "members",  "memberHistory"};
  json kept = result;
  const auto strip = [](json& object) {
    if (!object.is_object()) return;
    for (const char* key : kPartLists) object.erase(key);
  };
  strip(kept);
  if (kept.is_object()) {
    if (const auto inner = kept.find("result"); inner != kept.end()) strip(*inner);
  }
  return kept;
}

bool holds_output(std::string_view type, const json& result) {
  using Keys = std::vector<const char*>;
  static const std::map<std::string, Keys, std::less<>> checked_members = {
      {"image_processing", {"operation", "processed", "width", "height", "format", "size",
                            "bands", "bandBytes", "checksum"}},
      {"data_analysis", {"count", "sum", "mean", "median", "stdDev", "min", "max", "variance",
                         "analyzed"}},
      {"ai_inference", {"modelType", "predictions", "topPrediction", "inferenceTime",
                        "processed", "samples", "outputs", "classes", "checksum"}},
      {"video_encoding", {"codec", "resolution", "bitrate", "duration", "outputSize", "fps",
                          "frames", "encoded", "segments", "segmentBytes", "checksum"}},
      {"model_training", {"epochs", "batchSize", "learningRate", "trainingHistory", "finalLoss",
                          "finalAccuracy", "trained", "members", "memberHistory", "checksum"}},
      {"compute", {"complexity", "result", "computed", "checksum"}},
      {"hash_calculation", {"algorithm", "iterations", "input", "hash", "computed"}},
      {"data_compression", {"originalSize", "compressedSize", "compressionRatio", "checksum",
                            "compressed"}}};
  if (!result.is_object()) return false;
  auto it = checked_members.find(type);
  if (it == checked_members.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const char* key) { return result.contains(key); });
}

}  // namespace zeq::service
