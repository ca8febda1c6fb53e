#include "reference_worker.h"

#include "crypto.h"
#include "workloads.h"

#include <cmath>
#include <cstdio>

namespace zeq::service {

using nlohmann::json;

namespace {

json image(const json& p) {
  return {{"operation", p["operation"]}, {"processed", true}, {"width", p["width"]},
          {"height", p["height"]},       {"format", p["format"]}, {"size", 2048},
          {"checksum", sha256_hex(p.dump() + "0")}};
}

json analysis(const json& p) {
  const Statistics s = statistics_of(p.at("dataset").get<std::vector<double>>());
  return {{"count", s.count}, {"sum", s.sum},     {"mean", s.mean},         {"median", s.median},
          {"stdDev", s.std_dev}, {"min", s.min},  {"max", s.max},           {"variance", s.variance},
          {"analyzed", true}};
}

json inference(const json& p) {
  json predictions = json::array();
  for (int i = 0; i < 5; ++i) {
    predictions.push_back(
        {{"class", "class_" + std::to_string(i)}, {"confidence", 0.9 - 0.2 * i}, {"score", 50}});
  }
  return {{"modelType", p["modelType"]}, {"predictions", predictions},
          {"topPrediction", predictions[0]}, {"inferenceTime", "1.500"}, {"processed", true}};
}

json video(const json& p) {
  return {{"codec", p["codec"]},       {"resolution", p["resolution"]}, {"bitrate", p["bitrate"]},
          {"duration", p["duration"]}, {"outputSize", 20000},           {"fps", 30},
          {"encoded", true},           {"checksum", sha256_hex(p.dump() + "0")}};
}

json training(const json& p) {
  const int epochs = p.at("epochs").get<int>();
  json history = json::array();
  for (int k = 0; k < epochs; ++k) {
    const double decay = std::exp(-k / 5.0);
    const double loss = decay * 0.5 + 0.1;
    const double accuracy = 1 - decay * 0.5;
    history.push_back({{"epoch", k + 1}, {"loss", loss}, {"accuracy", accuracy},
                       {"val_loss", loss * 1.1}, {"val_accuracy", accuracy * 0.95}});
  }
  return {{"epochs", epochs},
          {"batchSize", p["batchSize"]},
          {"learningRate", p["learningRate"]},
          {"trainingHistory", history},
          {"finalLoss", history.back()["loss"]},
          {"finalAccuracy", history.back()["accuracy"]},
          {"trained", true}};
}

json compute(const json& p) {
  const auto complexity = p.at("complexity").get<std::int64_t>();
  const double sum = compute_sum(complexity).sum;
  return {{"complexity", complexity}, {"result", sum}, {"computed", true},
          {"checksum", sha256_hex(js_number_text(sum))}};
}

json hash(const json& p) {
  const auto input = p.at("input").get<std::string>();
  return {{"algorithm", p["algorithm"]},
          {"iterations", p["iterations"]},
          {"input", input.substr(0, 100) + "..."},
          {"hash", hash_chain(input, p.at("iterations").get<std::int64_t>())},
          {"computed", true}};
}

json compression(const json& p) {
  const auto input = p.at("input").get<std::string>();
  const std::string packed = base64_encode(uri_component_encode(input));
  const double original = static_cast<double>(utf16_length(input));
  char ratio[32];
  std::snprintf(ratio, sizeof ratio, "%.2f%%", static_cast<double>(packed.size()) / original * 100);
  return {{"originalSize", utf16_length(input)}, {"compressedSize", packed.size()},
          {"compressionRatio", ratio},           {"compressed", true},
          {"checksum", sha256_hex(packed)}};
}

}  // namespace

json reference_result(std::string_view type, const json& params) {
  if (type == "image_processing") return image(params);
  if (type == "data_analysis") return analysis(params);
  if (type == "ai_inference") return inference(params);
  if (type == "video_encoding") return video(params);
  if (type == "model_training") return training(params);
  if (type == "hash_calculation") return hash(params);
  if (type == "data_compression") return compression(params);
  return compute(params);
}

}  // namespace zeq::service
