// The neural workloads: their outputs are real network outputs, the same for
// any thread count, and the service's check passes honest results and
// refuses forged ones.
#include "workloads/neural.h"

#include "workloads/digest.h"
#include "workloads/exact_math.h"
#include "workloads/seeded_random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zeq::workloads {
namespace {

using neural_internals::inference_output;
using neural_internals::model_weight_seed;
using nlohmann::json;

// The names the inference tests loop over. class_distribution below treats any name but the first
// two as segmentation, so a new model needs its own branch there as well.
const char* const kModels[] = {"classification", "detection", "segmentation"};

// The seed goes in as a json number, which the parameter check accepts only up to 2^53. Tests with
// larger seeds build their parameters by hand with the seed as text.
json inference_params(const std::string& model, std::uint64_t seed, int samples) {
  return {{"modelType", model}, {"seed", seed}, {"samples", samples}};
}

json training_params(int epochs, int batch_size, double rate, std::uint64_t seed) {
  return {{"epochs", epochs}, {"batchSize", batch_size}, {"learningRate", rate}, {"seed", seed}};
}

// A context with n threads and no stop flag.
WorkContext threads(int n) { return WorkContext{n, nullptr}; }

// Hashes the tensor's exact bytes, so a difference in the last bit of a single value gives another
// digest. Equal digests therefore mean bit-for-bit equal outputs.
std::string output_digest(const std::vector<double>& tensor) {
  std::string bytes;
  append_bytes(bytes, tensor);
  return sha256_hex(bytes);
}

// Hashes the hex texts joined in list order, the way the results form their checksum. Swapping two
// digests changes it even though the set of digests stays the same.
std::string joined(const json& digests) {
  std::string all;
  for (const json& d : digests) all += d.get<std::string>();
  return sha256_hex(all);
}

// A sample's class distribution read back from its output tensor, as the
// result's predictions are documented to average it.
std::vector<double> class_distribution(const std::string& model, const std::vector<double>& t) {
  if (model == "classification") return t;
  if (model == "detection") {
    // The tensor holds 16 boxes of 13 values each: four for the box, the objectness at index 4,
    // then 8 class probabilities. The result is their mean weighted by objectness: weights 0.8 and
    // 0.2 with probabilities 0.5 and 1.0 give 0.4 + 0.2 = 0.6.
    std::vector<double> mix(8, 0.0);
    double weight = 0.0;
    for (std::size_t box = 0; box < 16; ++box) {
      const double objectness = t[box * 13 + 4];
      for (std::size_t k = 0; k < 8; ++k) mix[k] += objectness * t[box * 13 + 5 + k];
      weight += objectness;
    }
    // The weight cannot be zero for a proper output, because each objectness lies strictly above
    // 0, as the range test below expects.
    for (double& p : mix) p /= weight;
    return mix;
  }
  // The remaining model has six class planes of 64 x 64 = 4096 pixels, one after the other, so
  // class k at pixel p is at k * 4096 + p. Averaging a plane over its pixels gives that class's
  // share.
  std::vector<double> mean(6, 0.0);
  for (std::size_t k = 0; k < 6; ++k) {
    for (std::size_t p = 0; p < 4096; ++p) mean[k] += t[k * 4096 + p];
    mean[k] /= 4096;
  }
  return mean;
}

// ---- Inference -------------------------------------------------------------

TEST(NeuralInference, OutputsAreProbabilitiesAndBoxesInRange) {
  for (int index : {0, 1}) {
    const auto cls =
        inference_output("classification", model_weight_seed("classification"), 5, index);
    ASSERT_EQ(cls.size(), 10u);
    EXPECT_NEAR(std::accumulate(cls.begin(), cls.end(), 0.0), 1.0, 1e-14);
    // The bounds are strict: a probability rounded to exactly 0 or 1 fails too.
    for (double p : cls) EXPECT_TRUE(p > 0.0 && p < 1.0) << p;

    const auto det = inference_output("detection", model_weight_seed("detection"), 5, index);
    ASSERT_EQ(det.size(), 16u * 13u);
    for (std::size_t box = 0; box < 16; ++box) {
      const double* b = &det[box * 13];
      // The boxes lie on a 4 x 4 grid and each centre must stay in its own cell. Box 6 has column
      // 2 / 4 = 0.5 and row 1 / 4 = 0.25, so x lies between 0.5 and 0.75 and y between 0.25 and
      // 0.5.
      const double column = static_cast<double>(box % 4) / 4.0;
      const double row = static_cast<double>(box / 4) / 4.0;
      EXPECT_TRUE(b[0] > column && b[0] < column + 0.25) << "x of box " << box;
      EXPECT_TRUE(b[1] > row && b[1] < row + 0.25) << "y of box " << box;
      // Indices 2 and 3 are the rest of the box, and 4 is the objectness.
      for (int k = 2; k < 5; ++k) EXPECT_TRUE(b[k] > 0.0 && b[k] < 1.0) << box << ":" << k;
      EXPECT_NEAR(std::accumulate(b + 5, b + 13, 0.0), 1.0, 1e-14) << "box " << box;
    }

    const auto seg = inference_output("segmentation", model_weight_seed("segmentation"), 5, index);
    ASSERT_EQ(seg.size(), 6u * 64u * 64u);
    // Keeps the largest deviation and tests it once, instead of one expectation for each of the
    // 4096 pixels.
    double worst = 0.0;
    for (std::size_t p = 0; p < 4096; ++p) {
      double sum = 0.0;
      for (std::size_t k = 0; k < 6; ++k) sum += seg[k * 4096 + p];
      worst = std::max(worst, std::fabs(sum - 1.0));
    }
    EXPECT_LT(worst, 1e-14);
  }
}

TEST(NeuralInference, OutputsDependOnTheWeightsTheSeedAndTheSample) {
  for (const char* model : kModels) {
    const std::uint64_t weights = model_weight_seed(model);
    const auto base = inference_output(model, weights, 21, 0);
    // A second call with the same arguments must repeat the output exactly, so nothing may carry
    // over from one call to the next. The calls after it change one argument at a time.
    EXPECT_EQ(inference_output(model, weights, 21, 0), base) << model;
    EXPECT_NE(inference_output(model, weights + 1, 21, 0), base) << model << ": other weights";
    EXPECT_NE(inference_output(model, weights, 22, 0), base) << model << ": other task";
    EXPECT_NE(inference_output(model, weights, 21, 1), base) << model << ": other sample";
  }
  // Model names must lead to different weight seeds.
  EXPECT_NE(model_weight_seed("classification"), model_weight_seed("detection"));
}

TEST(NeuralInference, ResultListsEachSamplesOutputAndRanksTheMeanDistribution) {
  constexpr int kSamples = 4;
  for (const std::string model : kModels) {
    const json result = run_ai_inference(inference_params(model, 31, kSamples), threads(2));
    ASSERT_EQ(result["outputs"].size(), static_cast<std::size_t>(kSamples)) << model;
    // Starts empty because the number of classes differs by model: 10, 8 or 6.
    std::vector<double> mean;
    for (int i = 0; i < kSamples; ++i) {
      const auto tensor = inference_output(model, model_weight_seed(model), 31, i);
      EXPECT_EQ(result["outputs"][i], output_digest(tensor)) << model << " sample " << i;
      const auto distribution = class_distribution(model, tensor);
      // Sets the length on the first sample. On later ones the length already fits, so the sums so
      // far are kept.
      mean.resize(distribution.size(), 0.0);
      for (std::size_t k = 0; k < mean.size(); ++k) mean[k] += distribution[k] / kSamples;
    }
    EXPECT_EQ(result["checksum"], joined(result["outputs"]));
    EXPECT_EQ(result["modelType"], model);
    EXPECT_EQ(result["samples"], kSamples);
    EXPECT_EQ(result["processed"], true);

    std::vector<int> ranked(mean.size());
    std::iota(ranked.begin(), ranked.end(), 0);
    // The sort is stable and starts from ascending class numbers, so classes with equal means keep
    // the lower number first. A plain sort could order ties differently from one library to
    // another.
    std::stable_sort(ranked.begin(), ranked.end(), [&](int a, int b) { return mean[a] > mean[b]; });
    const json& predictions = result["predictions"];
    ASSERT_EQ(predictions.size(), 5u);
    for (std::size_t r = 0; r < 5; ++r) {
      EXPECT_EQ(predictions[r]["class"], "class_" + std::to_string(ranked[r]))
          << model << " rank " << r;
      const double confidence = predictions[r]["confidence"].get<double>();
      // Allows a little rounding, since the mean here is built up in its own way. The class order
      // above must match exactly.
      EXPECT_NEAR(confidence, mean[static_cast<std::size_t>(ranked[r])], 1e-12);
      // Compared exactly: the score has to be the listed confidence times 100, not a figure
      // rounded on its own.
      EXPECT_EQ(predictions[r]["score"].get<double>(), confidence * 100.0);
    }
    EXPECT_EQ(result["topPrediction"], predictions[0]);
    const std::string time = result["inferenceTime"];
    // The dot and three decimals make four characters: for "12.345" the length 6 minus the dot's
    // position 2 is 4.
    EXPECT_EQ(time.size() - time.find('.'), 4u) << time;
    EXPECT_GE(std::stod(time), 0.0);
  }
}

TEST(NeuralInference, SameForAnyThreadCountAndAnotherSeedDiffers) {
  for (const char* model : kModels) {
    json one = run_ai_inference(inference_params(model, 77, 5), threads(1));
    json three = run_ai_inference(inference_params(model, 77, 5), threads(3));
    json other = run_ai_inference(inference_params(model, 78, 5), threads(3));
    // The inference time is measured, so it differs between equal runs and has to go before whole
    // results are compared.
    for (json* r : {&one, &three, &other}) r->erase("inferenceTime");
    EXPECT_EQ(one, three) << model;
    // Each sample must change with the seed, not just the checksum over them.
    for (int i = 0; i < 5; ++i)
      EXPECT_NE(one["outputs"][i], other["outputs"][i]) << model << " " << i;
  }
}

TEST(NeuralInference, SampleCountHasADefaultAndASeedMayBeText) {
  // Without a samples entry the count is 256.
  EXPECT_EQ(inference_sample_count({{"modelType", "detection"}, {"seed", 1}}), 256);
  EXPECT_EQ(inference_sample_count(inference_params("detection", 1, 3)), 3);
  // A seed past 2^53 travels as text and must mean the same number.
  const json as_text = {
      {"modelType", "classification"}, {"seed", "18446744073709551615"}, {"samples", 1}};
  // The seed is 2^64 - 1. Read through a double it would be rounded to 2^64, so a matching digest
  // shows that the text was parsed as a whole number.
  const json result = run_ai_inference(as_text, threads(1));
  EXPECT_EQ(result["outputs"][0],
            output_digest(inference_output("classification", model_weight_seed("classification"),
                                           18446744073709551615ULL, 0)));
}

TEST(NeuralInference, OutputsArePinned) {
  // The node and the service are built apart; these are the reference
  // build's digests of sample 0 of task 1 for each model.
  const std::pair<const char*, const char*> pinned[] = {
      {"classification", "5696a0216b5a75687d786a60c28e2ad2e4cfc1579014ca4bfb7c195d3ab0923e"},
      {"detection", "728b0070f644a8287a2fc9b62cd2cf349e976355de8d2e2545a1da4ff3cf2772"},
      {"segmentation", "3a675a49bba9943f1ad0ef7f37bba89eff4a14f9d0cdd5ddb592e4a708edb4c2"},
  };
  for (const auto& [model, digest] : pinned) {
    // The model's own weight seed is used, so a change in how that seed is derived shows here as
    // well as a change in the network.
    EXPECT_EQ(output_digest(inference_output(model, model_weight_seed(model), 1, 0)), digest)
        << model;
  }
}

// One way to spoil an honest result: forge edits a copy in place, and what names the case in
// failure messages.
struct Forgery {
  const char* what;
  std::function<void(json&)> forge;
};

// Each forgery of `honest` must be refused by `check` with a reason.
void expect_refused_forgeries(const json& honest, std::initializer_list<Forgery> forgeries,
                              const std::function<std::optional<std::string>(const json&)>& check) {
  for (const Forgery& f : forgeries) {
    // A fresh copy each time keeps the forgeries apart.
    json forged = honest;
    f.forge(forged);
    const auto reason = check(forged);
    // Ends this helper at the first forgery that is accepted, so the reason below is never read
    // from an empty optional.
    ASSERT_TRUE(reason.has_value()) << f.what;
    // rfind with position 0 tries only the start of the string, so this tests for the common
    // prefix and leaves the rest of the reason open.
    EXPECT_EQ(reason->rfind("结果校验失败", 0), 0u) << f.what << ": " << *reason;
  }
}

// What a forger who knows the format would write: the ranking of the listed
// distributions' mean, so that only redoing a sample can tell.
void rank_from_classes(json& r) {
  // One row per sample, one probability per class. There must be at least one row, as the first
  // gives the number of classes.
  const json& rows = r["classes"];
  std::vector<double> mean(rows[0].size(), 0.0);
  for (const json& row : rows) {
    for (std::size_t k = 0; k < mean.size(); ++k) mean[k] += row[k].get<double>();
  }
  // Sums first and divides once. The caller expects a refitted honest result to equal the original
  // exactly, so this order of operations has to give the same bits as the real ranking.
  for (double& p : mean) p /= static_cast<double>(rows.size());
  std::vector<std::size_t> order(mean.size());
  std::iota(order.begin(), order.end(), 0);
  // Stable, so that ties fall to the lower class number here too.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return mean[a] > mean[b]; });
  json predictions = json::array();
  // Takes the first five ranks, so the model needs at least five classes; the smallest has six.
  for (std::size_t rank = 0; rank < 5; ++rank) {
    const double c = mean[order[rank]];
    predictions.push_back(
        {{"class", "class_" + std::to_string(order[rank])}, {"confidence", c}, {"score", c * 100.0}});
  }
  r["predictions"] = predictions;
  // The first entry is stored a second time under this key, and leaving the old one would give the
  // forgery away for the wrong reason.
  r["topPrediction"] = predictions[0];
}

// Likewise the members' mean per epoch.
void history_from_members(json& r) {
  // Indexed by member, then epoch, then figure. The four figures come in the order of the keys
  // below.
  const json& members = r["memberHistory"];
  // A reference into the result: the means are overwritten in place, and each entry's epoch number
  // stays as it was.
  json& history = r["trainingHistory"];
  const char* keys[] = {"loss", "accuracy", "val_loss", "val_accuracy"};
  for (std::size_t e = 0; e < history.size(); ++e) {
    for (std::size_t f = 0; f < 4; ++f) {
      double sum = 0;
      for (const json& member : members) sum += member[e][f].get<double>();
      // Adds in member order and divides once, since the refitted honest history must come out
      // equal to the last bit.
      history[e][keys[f]] = sum / static_cast<double>(members.size());
    }
  }
  // The final figures repeat the last epoch, so they must follow the new history or the check
  // would stop at them.
  r["finalLoss"] = history.back()["loss"];
  r["finalAccuracy"] = history.back()["accuracy"];
}

TEST(NeuralInference, CheckPassesHonestResultsAndRefusesForgeries) {
  constexpr int kSamples = 6;
  const json params = inference_params("classification", 11, kSamples);
  const json honest = run_ai_inference(params, threads(2));
  const json other_task =
      run_ai_inference(inference_params("classification", 12, kSamples), threads(2));
  // The samples the check works out again. Forgeries meant to be caught that way are placed in
  // samples 1 and 4.
  const std::vector<int> picked = {1, 4};
  EXPECT_EQ(check_ai_inference(params, honest, picked), std::nullopt);
  // With no picks nothing is recomputed, and an honest result must still pass the checks on its
  // form and sums.
  EXPECT_EQ(check_ai_inference(params, honest, {}), std::nullopt);
  json refit = honest;
  rank_from_classes(refit);
  EXPECT_EQ(refit, honest);  // so the refitted forgeries below meet the samples' check

  // Makes the checksum fit the altered outputs, so that a refusal comes from the outputs
  // themselves.
  const auto rechecksum = [](json& r) { r["checksum"] = joined(r["outputs"]); };
  expect_refused_forgeries(
      honest,
      {
          {"an invented digest for a picked sample",
           [&](json& r) {
             // A well-formed digest with a matching checksum: only working out sample 4 again
             // shows that it is invented.
             r["outputs"][4] = sha256_hex("invented");
             rechecksum(r);
           }},
          {"a picked sample's digest from another task",
           [&](json& r) {
             r["outputs"][1] = other_task["outputs"][1];
             rechecksum(r);
           }},
          {"outputs in another order",
           [&](json& r) {
             // Both digests are genuine and just stand in each other's place, so the check must
             // tie each one to its own sample number.
             std::swap(r["outputs"][1], r["outputs"][4]);
             rechecksum(r);
           }},
          {"a checksum that is not of the outputs",
           [](json& r) { r["checksum"] = sha256_hex("x"); }},
          {"a whole result of another task", [&](json& r) { r = other_task; }},
          {"another model type", [](json& r) { r["modelType"] = "detection"; }},
          {"another sample count", [](json& r) { r["samples"] = kSamples + 1; }},
          {"one output missing",
           [&](json& r) {
             // The samples field still says 6 while five outputs are left.
             r["outputs"].erase(r["outputs"].size() - 1);
             rechecksum(r);
           }},
          {"an output that is no digest",
           [&](json& r) {
             // Sample 0 is not among the picks, so this must fail on its form alone.
             r["outputs"][0] = "abc";
             rechecksum(r);
           }},
          {"not processed", [](json& r) { r["processed"] = false; }},
          {"an inference time that is no figure", [](json& r) { r["inferenceTime"] = "fast"; }},
          {"predictions out of order",
           [](json& r) {
             // The top prediction is moved along with the swap, which leaves the falling order of
             // confidences as the thing that is wrong.
             std::swap(r["predictions"][0], r["predictions"][1]);
             r["topPrediction"] = r["predictions"][0];
           }},
          {"a top prediction that is not the first",
           [](json& r) { r["topPrediction"] = r["predictions"][1]; }},
          // Made up but well formed: sorted, scores of the confidences, sum below 1.
          {"confidences made up in the right range",
           [](json& r) {
             for (std::size_t k = 0; k < r["predictions"].size(); ++k) {
               // Gives 0.19, 0.16, 0.13, 0.10 and 0.07, which fall in order and sum to 0.65.
               // Nothing in the predictions themselves looks wrong; they just don't follow from
               // the listed distributions.
               const double c = 0.19 - 0.03 * static_cast<double>(k);
               r["predictions"][k]["confidence"] = c;
               r["predictions"][k]["score"] = c * 100.0;
             }
             r["topPrediction"] = r["predictions"][0];
           }},
          {"a sample's distribution changed under the ranking",
           [](json& r) {
             // "class_" has six characters, so the text from position 6 on is the class number:
             // "class_7" gives 7.
             const auto top = std::stoul(r["topPrediction"]["class"].get<std::string>().substr(6));
             // Sample 0 is not picked. Adding 0.25 lifts the mean of six samples by about 0.042
             // and makes the row sum to more than 1, so the listed figures no longer fit together.
             r["classes"][0][top] = r["classes"][0][top].get<double>() + 0.25;
           }},
          {"a picked sample's distribution from another task, the ranking made to fit",
           [&](json& r) {
             // The digest of sample 4 stays honest and the ranking is refitted. So when a sample
             // is redone, its listed distribution must be compared as well as its digest.
             r["classes"][4] = other_task["classes"][4];
             rank_from_classes(r);
           }},
          {"distributions missing", [](json& r) { r.erase("classes"); }},
          {"a distribution one class short", [](json& r) { r["classes"][2].erase(0); }},
          {"a confidence above 1",
           [](json& r) {
             // Score and top prediction are changed to match, so that the confidence's range is
             // what is tested.
             r["predictions"][0]["confidence"] = 1.5;
             r["predictions"][0]["score"] = 150.0;
             r["topPrediction"] = r["predictions"][0];
           }},
          {"a negative confidence",
           [](json& r) {
             // The last entry is used because a negative value there keeps the falling order, and
             // the top prediction needs no change.
             r["predictions"][4]["confidence"] = -0.01;
             r["predictions"][4]["score"] = -1.0;
           }},
          {"confidences summing past 1",
           [](json& r) {
             // Five times 0.3 is 1.5. Each value is in range, and equal values still count as
             // sorted, so the sum is what gives it away.
             for (json& p : r["predictions"]) {
               p["confidence"] = 0.3;
               p["score"] = 30.0;
             }
             r["topPrediction"] = r["predictions"][0];
           }},
          {"a score that is not confidence x 100",
           [](json& r) { r["predictions"][2]["score"] = 99.0; }},
          {"a class the model does not have",
           [](json& r) { r["predictions"][3]["class"] = "class_10"; }},
          {"a class named twice",
           [](json& r) { r["predictions"][3]["class"] = r["predictions"][2]["class"]; }},
          {"only four predictions", [](json& r) { r["predictions"].erase(4); }},
          {"not an object", [](json& r) { r = json::array(); }},
      },
      [&](const json& forged) { return check_ai_inference(params, forged, picked); });
}

// ---- Training --------------------------------------------------------------

TEST(NeuralTraining, HistoryIsTheMembersMeanAndEachDigestIsItsMember) {
  const json params = training_params(3, 128, 0.05, 5);
  const json result = run_model_training(params, threads(2));
  const int members = training_member_count();
  ASSERT_EQ(result["members"].size(), static_cast<std::size_t>(members));
  EXPECT_EQ(result["checksum"], joined(result["members"]));

  // Asks for every member, in order, so that position m in runs is member m of the result.
  std::vector<int> all(static_cast<std::size_t>(members));
  std::iota(all.begin(), all.end(), 0);
  const auto runs = neural_internals::training_members(params, all);
  const json& history = result["trainingHistory"];
  ASSERT_EQ(history.size(), 3u);
  for (std::size_t e = 0; e < 3; ++e) {
    double loss = 0.0, accuracy = 0.0, val_loss = 0.0, val_accuracy = 0.0;
    for (const auto& run : runs) {
      loss += run.epochs[e].loss;
      accuracy += run.epochs[e].accuracy;
      val_loss += run.epochs[e].val_loss;
      val_accuracy += run.epochs[e].val_accuracy;
    }
    // Epochs are numbered from 1, while the list is indexed from 0.
    EXPECT_EQ(history[e]["epoch"], e + 1);
    // Exact equality holds only if the result also adds in member order and divides once, since
    // floating-point sums depend on their order. A change to how members are combined across
    // threads would show here.
    EXPECT_EQ(history[e]["loss"].get<double>(), loss / members);
    EXPECT_EQ(history[e]["accuracy"].get<double>(), accuracy / members);
    EXPECT_EQ(history[e]["val_loss"].get<double>(), val_loss / members);
    EXPECT_EQ(history[e]["val_accuracy"].get<double>(), val_accuracy / members);
  }
  // Ties each listed digest to the member trained again on its own, so a member's result cannot
  // depend on the others trained beside it.
  for (int m = 0; m < members; ++m) EXPECT_EQ(result["members"][m], runs[m].digest) << m;
  EXPECT_EQ(result["finalLoss"], history[2]["loss"]);
  EXPECT_EQ(result["finalAccuracy"], history[2]["accuracy"]);
  EXPECT_EQ(result["epochs"], 3);
  EXPECT_EQ(result["batchSize"], 128);
  EXPECT_EQ(result["learningRate"], 0.05);
  EXPECT_EQ(result["trained"], true);
}

TEST(NeuralTraining, LearnsTheGeneratedClasses) {
  const json result = run_model_training(training_params(8, 32, 0.05, 9), threads(2));
  const json& history = result["trainingHistory"];
  ASSERT_EQ(history.size(), 8u);
  // Four classes: chance is 0.25; 5% of labels are random, so about 0.96 is the ceiling.
  EXPECT_GT(history[7]["val_accuracy"].get<double>(), 0.7);
  // The training loss must fall by at least a fifth from the first epoch to the last.
  EXPECT_LT(history[7]["loss"].get<double>(), 0.8 * history[0]["loss"].get<double>());
  EXPECT_LT(history[7]["val_loss"].get<double>(), history[0]["val_loss"].get<double>());
}

// Training settings below are given as epochs, batch size and learning rate. With 256 training
// points a batch of 16 makes 16 steps per epoch.
neural_internals::Dataset small_dataset() { return neural_internals::make_dataset(41, 256, 128); }

TEST(NeuralTraining, ZeroLearningRateLeavesWeightsAndLossWhereTheyStarted) {
  const auto data = small_dataset();
  // Zero epochs returns the weights as initialised. The two numbers after the settings must be the
  // same in both calls, or the runs would not start from the same weights.
  const auto untrained = neural_internals::train_member(data, {0, 16, 0.0}, 1, 2, WorkContext{});
  const auto idle = neural_internals::train_member(data, {4, 16, 0.0}, 1, 2, WorkContext{});
  EXPECT_EQ(idle.weights, untrained.weights);
  ASSERT_EQ(idle.epochs.size(), 4u);
  for (const auto& e : idle.epochs) {
    // The same points, only summed in a new shuffled order each epoch.
    EXPECT_NEAR(e.loss, idle.epochs[0].loss, 1e-12);
    // Accuracy and validation loss are compared exactly, unlike the training loss above: the count
    // of right answers doesn't depend on the order, and validation has to go through its points in
    // a fixed order.
    EXPECT_EQ(e.accuracy, idle.epochs[0].accuracy);
    EXPECT_EQ(e.val_loss, idle.epochs[0].val_loss);
  }
  // The same run with a real learning rate must improve, which shows that the stillness above
  // comes from the zero rate and not from a trainer that does nothing.
  const auto moving = neural_internals::train_member(data, {4, 16, 0.05}, 1, 2, WorkContext{});
  EXPECT_LT(moving.epochs[3].val_loss, idle.epochs[3].val_loss);
}

TEST(NeuralTraining, ABatchOfTheWholeSetIsFullBatchDescent) {
  const auto data = small_dataset();  // 256 training points
  // Varies only the batch size and the shuffle seed; five epochs, the rate and the other seed stay
  // the same.
  const auto train = [&](int batch, std::uint64_t shuffle) {
    return neural_internals::train_member(data, {5, batch, 0.1}, 1, shuffle, WorkContext{});
  };
  // One step per epoch over every point: the shuffle no longer matters.
  const auto full = train(256, 2);
  // Weights are compared to the last bit. Floating-point sums change with their order, so a full
  // batch must add its points in an order that the shuffle does not touch.
  EXPECT_EQ(train(256, 3).weights, full.weights);
  EXPECT_EQ(train(256, 3).digest, full.digest);
  // A batch larger than the 256 points must act as one of exactly 256.
  EXPECT_EQ(train(1000, 4).digest, full.digest);
  // Mini-batches: the shuffle decides which points share a step.
  EXPECT_NE(train(32, 3).weights, train(32, 2).weights);
  // A batch of 32 takes 8 steps per epoch instead of one, so it ends at other weights.
  EXPECT_NE(train(32, 2).weights, full.weights);
}

TEST(NeuralTraining, EpochsAreHonoured) {
  for (int epochs : {1, 4}) {
    const json result = run_model_training(training_params(epochs, 1024, 0.01, 3), threads(2));
    EXPECT_EQ(result["trainingHistory"].size(), static_cast<std::size_t>(epochs));
    // The last entry's number equals the epoch count, as numbering starts at 1.
    EXPECT_EQ(result["trainingHistory"].back()["epoch"], epochs);
  }
}

TEST(NeuralTraining, HugeLearningRatesStillGiveFiguresInRange) {
  // One point per step at rate 10 makes the weights jump about widely, which is where a loss could
  // overflow or turn into NaN.
  const json params = training_params(3, 1, 10.0, 8);
  const auto runs = neural_internals::training_members(params, {0});
  for (const auto& e : runs[0].epochs) {
    // isfinite is false for infinity and for NaN alike.
    EXPECT_TRUE(std::isfinite(e.loss) && e.loss >= 0.0) << e.loss;
    EXPECT_TRUE(std::isfinite(e.val_loss) && e.val_loss >= 0.0) << e.val_loss;
  }
}

TEST(NeuralTraining, SameForAnyThreadCountAndAnotherSeedDiffers) {
  const json one = run_model_training(training_params(2, 64, 0.01, 17), threads(1));
  const json three = run_model_training(training_params(2, 64, 0.01, 17), threads(3));
  const json other = run_model_training(training_params(2, 64, 0.01, 18), threads(3));
  // Whole results can be compared without removing anything, since unlike inference they hold no
  // measured time.
  EXPECT_EQ(one, three);
  for (int m = 0; m < training_member_count(); ++m)
    EXPECT_NE(one["members"][m], other["members"][m]);
  EXPECT_NE(one["trainingHistory"], other["trainingHistory"]);
}

TEST(NeuralTraining, MemberIsPinned) {
  // The reference build's digest of member 0 of one task: a change in the
  // data, the initialisation, the order of sums or the build shows here.
  const auto runs = neural_internals::training_members(training_params(2, 32, 0.01, 1), {0});
  EXPECT_EQ(runs[0].digest, "163fc6b47e9729bb89638412cfab2f0655503f35c350de7df03456494fab87ff");
}

TEST(NeuralTraining, CheckPassesHonestResultsAndRefusesForgeries) {
  const json params = training_params(2, 64, 0.02, 23);
  const json honest = run_model_training(params, threads(2));
  const json other_task = run_model_training(training_params(2, 64, 0.02, 24), threads(2));
  // The members the check trains again; forged digests and figures that need this go into members
  // 3 and 40.
  const std::vector<int> picked = {3, 40};
  EXPECT_EQ(check_model_training(params, honest, picked), std::nullopt);
  json refit = honest;
  history_from_members(refit);
  EXPECT_EQ(refit, honest);  // so the refitted forgeries below meet the members' check

  // As with inference, keeps the checksum in step with the altered list of digests.
  const auto rechecksum = [](json& r) { r["checksum"] = joined(r["members"]); };
  expect_refused_forgeries(
      honest,
      {
          {"an invented digest for a picked member",
           [&](json& r) {
             r["members"][40] = sha256_hex("invented");
             rechecksum(r);
           }},
          {"a picked member's digest from another task",
           [&](json& r) {
             // A real digest from a task that differs only in its seed, so its form gives no hint.
             r["members"][3] = other_task["members"][3];
             rechecksum(r);
           }},
          {"a checksum that is not of the members",
           [](json& r) { r["checksum"] = sha256_hex("x"); }},
          {"a whole result of another task", [&](json& r) { r = other_task; }},
          {"one member missing",
           [&](json& r) {
             // Removing the first member also shifts each later one down by a place.
             r["members"].erase(0);
             rechecksum(r);
           }},
          {"a history one epoch short", [](json& r) { r["trainingHistory"].erase(1); }},
          {"a history one epoch long",
           [](json& r) {
             // The added epoch repeats the last one and is numbered 3, so the numbering runs on
             // and the final figures still match the last entry. Only the length disagrees with
             // the two epochs asked for.
             json extra = r["trainingHistory"][1];
             extra["epoch"] = 3;
             r["trainingHistory"].push_back(extra);
           }},
          {"epochs numbered wrong", [](json& r) { r["trainingHistory"][1]["epoch"] = 1; }},
          {"a final loss that is not the last epoch's",
           [](json& r) { r["finalLoss"] = r["trainingHistory"][0]["loss"]; }},
          {"a final accuracy that is not the last epoch's",
           [](json& r) { r["finalAccuracy"] = 0.99; }},
          {"an accuracy above 1", [](json& r) { r["trainingHistory"][0]["accuracy"] = 1.2; }},
          {"a negative validation accuracy",
           [](json& r) { r["trainingHistory"][0]["val_accuracy"] = -0.1; }},
          {"a negative loss", [](json& r) { r["trainingHistory"][0]["loss"] = -0.5; }},
          // Made up but in range: only the members' own figures say otherwise.
          {"a loss made up in the right range", [](json& r) { r["trainingHistory"][0]["loss"] = 0.75; }},
          {"an accuracy made up in the right range",
           [](json& r) {
             // There is no final field for validation accuracy, so the final figures stay in
             // agreement and only the mean over the members tells that 0.5 is made up.
             r["trainingHistory"][1]["val_accuracy"] = 0.5;
             r["finalAccuracy"] = r["trainingHistory"][1]["accuracy"];
           }},
          {"a member's figures changed under the history",
           [](json& r) { r["memberHistory"][0][0][0] = 0.0; }},
          {"a picked member's figures from another task, the history made to fit",
           [&](json& r) {
             // Member 3 keeps its honest digest and the history is refitted, so the figures have
             // to be compared when the member is trained again.
             r["memberHistory"][3] = other_task["memberHistory"][3];
             history_from_members(r);
           }},
          {"member figures missing", [](json& r) { r.erase("memberHistory"); }},
          {"member figures one epoch short", [](json& r) { r["memberHistory"][5].erase(1); }},
          {"a loss that is no number",
           [](json& r) { r["trainingHistory"][0]["val_loss"] = nullptr; }},
          {"another epoch count", [](json& r) { r["epochs"] = 3; }},
          {"another batch size", [](json& r) { r["batchSize"] = 32; }},
          {"another learning rate", [](json& r) { r["learningRate"] = 0.01; }},
          {"not trained", [](json& r) { r.erase("trained"); }},
          {"not an object", [](json& r) { r = "trained"; }},
      },
      [&](const json& forged) { return check_model_training(params, forged, picked); });
}

// ---- Parameters and stopping ------------------------------------------------

const std::string kInvalid = "任务参数无效";
// For numbers of the right kind but outside their limits, too small as well as too large; the text
// above is for values that are missing, unknown or of the wrong type.
const std::string kOversized = "任务参数超出限制";

// Holds the complete parameters rather than a change to them, so a case can also send something
// that is not an object.
struct BadParams {
  const char* what;
  json params;
  std::string text;
};

// `params` with `key` set to `value`, or taken out for none.
json changed(json params, const char* key, std::optional<json> value) {
  // An empty optional removes the key, which is not the same as setting it to a json null. The
  // parameters come in by value, so the caller's good set stays as it is.
  if (value) {
    params[key] = std::move(*value);
  } else {
    params.erase(key);
  }
  return params;
}

// Passes only if the call throws invalid_argument with a message that starts with the text. An
// exception of another type is not caught here and fails the test through gtest.
void expect_refused(const std::function<void()>& call, const std::string& text,
                    const std::string& what) {
  try {
    call();
    ADD_FAILURE() << what << ": accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()).rfind(text, 0), 0u) << what << ": " << e.what();
  }
}

TEST(NeuralParameters, BadInferenceParametersAreRefusedWithAReason) {
  const json good = inference_params("segmentation", 1, 2);
  // Each case differs from the good parameters in a single entry, so the refusal can only be about
  // that entry.
  const auto with = [&](const char* key, json value) {
    return changed(good, key, std::move(value));
  };
  const auto without = [&](const char* key) { return changed(good, key, std::nullopt); };
  // A seed may be any 64-bit number as text, but as a json number it stops at 2^53: 2^60 is
  // refused as a number, and as text 2^64 is the first one too large.
  const BadParams cases[] = {
      {"no model type", without("modelType"), kInvalid},
      {"unknown model type", with("modelType", "generation"), kInvalid},
      {"model type as a number", with("modelType", 3), kInvalid},
      {"no seed", without("seed"), kInvalid},
      {"seed as letters", with("seed", "abc"), kInvalid},
      {"negative seed as text", with("seed", "-1"), kInvalid},
      {"seed past 2^64 as text", with("seed", "18446744073709551616"), kOversized},
      {"seed past 2^53 as a number", with("seed", 1ULL << 60), kOversized},
      {"negative seed", with("seed", -4), kOversized},
      {"no samples", with("samples", 0), kOversized},
      {"a billion samples", with("samples", 1000000000), kOversized},
      {"samples as text", with("samples", "5"), kInvalid},
      {"fractional samples", with("samples", 1.5), kInvalid},
      {"params not an object", json::array({1, 2}), kInvalid},
  };
  for (const BadParams& c : cases) {
    expect_refused([&] { run_ai_inference(c.params, threads(1)); }, c.text, c.what);
    // The result passed here is an empty object, which would itself be refused with a reason. The
    // expected exception therefore shows that the parameters are looked at before the result.
    expect_refused([&] { check_ai_inference(c.params, json::object(), {}); }, c.text, c.what);
  }
  // The good parameters ask for 2 samples, so the valid picks are 0 and 1. Picks too must be
  // refused before the empty result is looked at.
  expect_refused([&] { check_ai_inference(good, json::object(), {2}); }, kInvalid,
                 "pick past the end");
  expect_refused([&] { check_ai_inference(good, json::object(), {-1}); }, kInvalid,
                 "negative pick");
}

TEST(NeuralParameters, BadTrainingParametersAreRefusedWithAReason) {
  const json good = training_params(1, 8, 0.01, 1);
  const auto with = [&](const char* key, json value) {
    return changed(good, key, std::move(value));
  };
  const auto without = [&](const char* key) { return changed(good, key, std::nullopt); };
  // A json true is a type of its own and must not pass as a batch size of 1.
  const BadParams cases[] = {
      {"no epochs", without("epochs"), kInvalid},
      {"zero epochs", with("epochs", 0), kOversized},
      {"too many epochs", with("epochs", 51), kOversized},
      {"epochs as text", with("epochs", "10"), kInvalid},
      {"fractional epochs", with("epochs", 2.5), kInvalid},
      {"zero batch", with("batchSize", 0), kOversized},
      {"huge batch", with("batchSize", 1 << 30), kOversized},
      {"batch as a flag", with("batchSize", true), kInvalid},
      {"no learning rate", without("learningRate"), kInvalid},
      {"zero learning rate", with("learningRate", 0.0), kOversized},
      {"negative learning rate", with("learningRate", -0.1), kOversized},
      {"huge learning rate", with("learningRate", 1e300), kOversized},
      {"learning rate as text", with("learningRate", "0.1"), kInvalid},
      {"no seed", without("seed"), kInvalid},
      {"params not an object", json("epochs"), kInvalid},
  };
  // As for inference, the node's run and the service's check must refuse the same parameters with
  // the same text.
  for (const BadParams& c : cases) {
    expect_refused([&] { run_model_training(c.params, threads(1)); }, c.text, c.what);
    expect_refused([&] { check_model_training(c.params, json::object(), {}); }, c.text, c.what);
  }
  // Members are numbered from 0, so the count itself is the first index past the end.
  expect_refused([&] { check_model_training(good, json::object(), {training_member_count()}); },
                 kInvalid, "pick past the end");
}

TEST(NeuralStopping, ASetStopFlagEndsTheWork) {
  // Set before any work starts, so each call has to notice the flag by itself rather than run to
  // its end.
  std::atomic<bool> stop{true};
  const WorkContext stopped{2, &stop};
  EXPECT_THROW(run_ai_inference(inference_params("segmentation", 1, 64), stopped), Stopped);
  EXPECT_THROW(run_model_training(training_params(50, 1, 0.01, 1), stopped), Stopped);
  // Training a single member directly must heed the flag as well, not only the run that spreads
  // members over threads.
  EXPECT_THROW(neural_internals::train_member(small_dataset(), {3, 8, 0.01}, 1, 2, stopped),
               Stopped);
}

}  // namespace
}  // namespace zeq::workloads
