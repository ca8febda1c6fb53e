#include "workloads.h"

#include "crypto.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <iterator>
#include <map>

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

GeneratedTask image_task(std::mt19937_64& random) {
  static const std::array<std::pair<const char*, double>, 4> operations = {
      {{"resize", 1.0}, {"filter", 2.0}, {"enhance", 3.0}, {"compress", 1.5}}};
  static const std::array<std::pair<int, int>, 3> sizes = {
      {{1280, 720}, {1920, 1080}, {2560, 1440}}};
  static const std::array<const char*, 3> formats = {"jpeg", "png", "webp"};
  const auto& [operation, seconds] = pick(operations, random);
  const auto& [width, height] = pick(sizes, random);
  return {"image_processing",
          {{"operation", operation},
           {"width", width},
           {"height", height},
           {"format", pick(formats, random)}},
          seconds};
}

GeneratedTask analysis_task(std::mt19937_64& random) {
  // Two decimals keep every value exact through the JSON round trip.
  std::uniform_int_distribution<int> hundredths(1, 9999);
  json dataset = json::array();
  for (int i = 0; i < 500; ++i) dataset.push_back(hundredths(random) / 100.0);
  return {"data_analysis", {{"dataset", std::move(dataset)}}, 2.0};
}

GeneratedTask inference_task(std::mt19937_64& random) {
  static const std::array<const char*, 3> models = {"classification", "detection",
                                                    "segmentation"};
  return {"ai_inference", {{"modelType", pick(models, random)}}, 3.0};
}

GeneratedTask video_task(std::mt19937_64& random) {
  static const std::array<const char*, 3> codecs = {"h264", "h265", "vp9"};
  static const std::array<const char*, 3> resolutions = {"720p", "1080p", "1440p"};
  static const std::array<const char*, 3> bitrates = {"2500k", "5000k", "8000k"};
  return {"video_encoding",
          {{"codec", pick(codecs, random)},
           {"resolution", pick(resolutions, random)},
           {"bitrate", pick(bitrates, random)},
           {"duration", pick_between(10, 120, random)}},
          5.0};
}

GeneratedTask training_task(std::mt19937_64& random) {
  static const std::array<int, 3> batch_sizes = {16, 32, 64};
  static const std::array<double, 3> learning_rates = {0.01, 0.001, 0.0005};
  const auto epochs = pick_between(4, 10, random);
  return {"model_training",
          {{"epochs", epochs},
           {"batchSize", pick(batch_sizes, random)},
           {"learningRate", pick(learning_rates, random)}},
          0.5 * static_cast<double>(epochs)};
}

GeneratedTask compute_task(std::mt19937_64& random) {
  static const std::array<int, 3> complexities = {200000, 500000, 1000000};
  return {"compute", {{"complexity", pick(complexities, random)}}, 1.0};
}

GeneratedTask hash_task(std::mt19937_64& random) {
  static const std::array<int, 3> iterations = {500, 1000, 2000};
  return {"hash_calculation",
          {{"input", random_alphanumeric(64, random)},
           {"algorithm", "SHA-256"},
           {"iterations", pick(iterations, random)}},
          1.0};
}

GeneratedTask compression_task(std::mt19937_64& random) {
  const auto length = static_cast<std::size_t>(pick_between(2000, 10000, random));
  return {"data_compression", {{"input", random_alphanumeric(length, random)}}, 1.0};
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

bool is_sha256_hex(const json& object, const char* key) {
  const json* value = member(object, key);
  if (!value || !value->is_string()) return false;
  const auto& text = value->get_ref<const std::string&>();
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool whole_number_in(const json& object, const char* key, double low, double high) {
  auto value = number_at(object, key);
  return value && std::floor(*value) == *value && *value >= low && *value < high;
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

Check check_image(const json& params, const json& result) {
  if (auto e = check_echoes(params, result, {"operation", "width", "height", "format"})) return e;
  if (!flag_is_true(result, "processed")) return "结果缺少处理标记";
  if (!whole_number_in(result, "size", 1000, 6000)) return "图像大小超出范围";
  if (!is_sha256_hex(result, "checksum")) return "校验和格式错误";
  return kOk;
}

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

Check check_inference(const json& params, const json& result) {
  if (auto e = check_echoes(params, result, {"modelType"})) return e;
  const json* predictions = member(result, "predictions");
  if (!predictions || !predictions->is_array() || predictions->size() != 5) {
    return "预测结果数量不正确";
  }
  std::array<bool, 5> seen{};
  double previous = 1.0;
  for (const json& p : *predictions) {
    auto confidence = number_at(p, "confidence");
    if (!confidence || *confidence < 0 || *confidence >= 1 || *confidence > previous) {
      return "预测置信度无效或未排序";
    }
    previous = *confidence;
    bool known = false;
    for (int i = 0; i < 5; ++i) {
      if (text_is(p, "class", "class_" + std::to_string(i)) && !seen[i]) {
        seen[i] = known = true;
      }
    }
    if (!known) return "预测类别无效";
  }
  const json* top = member(result, "topPrediction");
  if (!top || *top != predictions->front()) return "最高预测与列表不符";
  if (!flag_is_true(result, "processed")) return "结果缺少处理标记";
  return kOk;
}

Check check_video(const json& params, const json& result) {
  if (auto e = check_echoes(params, result, {"codec", "resolution", "bitrate", "duration"})) {
    return e;
  }
  if (!number_is(result, "fps", 30)) return "帧率不正确";
  if (!whole_number_in(result, "outputSize", 10000, 60000)) return "输出大小超出范围";
  if (!flag_is_true(result, "encoded")) return "结果缺少编码标记";
  if (!is_sha256_hex(result, "checksum")) return "校验和格式错误";
  return kOk;
}

Check check_training(const json& params, const json& result) {
  if (auto e = check_echoes(params, result, {"epochs", "batchSize", "learningRate"})) return e;
  const auto epochs = params.at("epochs").get<std::size_t>();
  const json* history = member(result, "trainingHistory");
  if (!history || !history->is_array() || history->size() != epochs) return "训练记录数量不正确";
  for (std::size_t k = 0; k < epochs; ++k) {
    const json& entry = (*history)[k];
    const double decay = std::exp(-static_cast<double>(k) / 5.0);
    auto loss = number_at(entry, "loss");
    auto accuracy = number_at(entry, "accuracy");
    if (!number_is(entry, "epoch", static_cast<double>(k + 1)) || !loss || !accuracy ||
        *loss < 0.1 || *loss > decay + 0.1 + 1e-9 || *accuracy > 1 ||
        *accuracy < 1 - decay - 1e-9 || !number_is(entry, "val_loss", *loss * 1.1) ||
        !number_is(entry, "val_accuracy", *accuracy * 0.95)) {
      return "训练记录不正确: 第" + std::to_string(k + 1) + "轮";
    }
  }
  const json& last = history->back();
  if (!number_is(result, "finalLoss", last.at("loss").get<double>()) ||
      !number_is(result, "finalAccuracy", last.at("accuracy").get<double>())) {
    return "最终损失或准确率与训练记录不符";
  }
  if (!flag_is_true(result, "trained")) return "结果缺少训练标记";
  return kOk;
}

Check check_compute(const json& params, const json& result) {
  if (auto e = check_echoes(params, result, {"complexity"})) return e;
  auto sum = number_at(result, "result");
  if (!sum || !std::isfinite(*sum)) return "计算结果无效";
  // A browser's sine and cosine may differ from this library's in the last
  // bit; over a million terms that stays far below a billionth of their sizes.
  const ComputeSum expected = compute_sum(params.at("complexity").get<std::int64_t>());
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
  const auto input = params.at("input").get<std::string>();
  const std::string packed = base64_encode(uri_component_encode(input));
  const double original = static_cast<double>(utf16_length(input));
  const double packed_size = static_cast<double>(packed.size());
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
  if (!text_is(result, "checksum", sha256_hex(packed))) return "校验和与压缩数据不符";
  if (!flag_is_true(result, "compressed")) return "结果缺少压缩标记";
  return kOk;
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
  return std::llround(rate_per_second(type) * seconds * static_cast<double>(kUnitsPerZeq));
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
  GeneratedTask task = it->second(random);
  task.reward_units = std::max<std::int64_t>(1, earned_units(task.type, task.nominal_seconds));
  return task;
}

std::optional<std::string> check_result(std::string_view type, const json& params,
                                        const json& result) {
  using Checker = Check (*)(const json&, const json&);
  static const std::map<std::string, Checker, std::less<>> checkers = {
      {"image_processing", check_image},  {"data_analysis", check_analysis},
      {"ai_inference", check_inference},  {"video_encoding", check_video},
      {"model_training", check_training}, {"compute", check_compute},
      {"hash_calculation", check_hash},   {"data_compression", check_compression}};
  if (!result.is_object()) return "结果不是对象";
  auto it = checkers.find(type);
  if (it == checkers.end()) return "未知的任务类型";
  return it->second(params, result);
}

bool holds_output(std::string_view type, const json& result) {
  using Keys = std::vector<const char*>;
  static const std::map<std::string, Keys, std::less<>> checked_members = {
      {"image_processing", {"operation", "processed", "width", "height", "format", "size",
                            "checksum"}},
      {"data_analysis", {"count", "sum", "mean", "median", "stdDev", "min", "max", "variance",
                         "analyzed"}},
      {"ai_inference", {"modelType", "predictions", "topPrediction", "processed"}},
      {"video_encoding", {"codec", "resolution", "bitrate", "duration", "outputSize", "fps",
                          "encoded", "checksum"}},
      {"model_training", {"epochs", "batchSize", "learningRate", "trainingHistory", "finalLoss",
                          "finalAccuracy", "trained"}},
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
