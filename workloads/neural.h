// The two neural-network workloads: inference with small fixed networks, and
// the training of a small classifier.
//
// A task is made of independent parts (inference samples, ensemble members)
// whose digests the result lists; the service recomputes a few parts it picks
// and compares their digests exactly. The parts' arithmetic is exact_math's
// (same bits on every machine) in a fixed order; threads only share out parts.
//
// Parameters that are missing, of the wrong type or out of range throw
// std::invalid_argument with "任务参数无效" or "任务参数超出限制". The checks
// return nothing for a result that holds, else a reason in Chinese.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "workloads/work_context.h"

namespace zeq::workloads {

// ai_inference: {modelType: "classification" | "detection" | "segmentation",
// seed, samples?: 1..1024 (default 256)}.
//
// Classification: 32x32 RGB -> conv 3x3 (32) -> pool -> conv (64) -> pool ->
// conv (128) -> global mean -> dense -> softmax over 10 classes.
// Detection: 64x64 RGB -> four conv/pool stages -> a 4x4 grid of boxes
// (x, y, w, h, objectness, softmax over 8 classes).
// Segmentation: 64x64 RGB -> three-level encoder/decoder with skips ->
// softmax over 6 classes per pixel.
//
// `predictions` rank the classes by the mean over all samples of each
// sample's class distribution: its softmax (classification), the
// objectness-weighted mean of its boxes' class probabilities (detection), the
// mean of its pixels' class probabilities (segmentation); `classes[i]` lists
// sample i's distribution, so that the ranking can be checked against them.
// `outputs[i]` is the SHA-256 of sample i's output tensor as little-endian
// doubles.
nlohmann::json run_ai_inference(const nlohmann::json& params, const WorkContext& context);
std::optional<std::string> check_ai_inference(const nlohmann::json& params,
                                              const nlohmann::json& result,
                                              const std::vector<int>& picked);
int inference_sample_count(const nlohmann::json& params);

// model_training: {epochs: 1..50, batchSize: 1..1024, learningRate: 1e-6..10, seed}.
//
// An ensemble of training_member_count() MLPs (16 -> 32 ReLU -> 4, softmax
// cross-entropy, SGD with momentum 0.9 and the gradient's norm clipped to 5)
// trained on the same generated data set (4096 training, 1024 validation
// points in four classes of two clusters each, 5% of labels random), each
// member with its own initialisation and shuffling. Each history entry is the
// members' mean of their own figures for that epoch: mean training loss and
// accuracy over the epoch's batches, loss and accuracy on the validation set
// after the epoch. `memberHistory[m]` lists member m's own figures per epoch
// as [loss, accuracy, val_loss, val_accuracy], and `members[m]` is the SHA-256
// of its final weights and those figures.
nlohmann::json run_model_training(const nlohmann::json& params, const WorkContext& context);
std::optional<std::string> check_model_training(const nlohmann::json& params,
                                                const nlohmann::json& result,
                                                const std::vector<int>& picked);
int training_member_count();

// The pieces the tasks are made of, open to tests.
namespace neural_internals {

int class_count(std::string_view model_type);
std::uint64_t model_weight_seed(std::string_view model_type);
// Sample `index` of a task with `task_seed`, through the model's network
// with weights made from `weight_seed`.
std::vector<double> inference_output(std::string_view model_type, std::uint64_t weight_seed,
                                     std::uint64_t task_seed, int index);

struct Dataset {
  std::vector<double> train_x, val_x;  // 16 features per point, point after point
  std::vector<int> train_y, val_y;
};
Dataset make_dataset(std::uint64_t seed, int train_count, int val_count);

struct TrainingOptions {
  int epochs = 1;
  int batch_size = 1;
  double learning_rate = 0.0;
};
struct EpochFigures {
  double loss, accuracy, val_loss, val_accuracy;
};
struct MemberRun {
  std::vector<double> weights;
  std::vector<EpochFigures> epochs;
  std::string digest;
};
MemberRun train_member(const Dataset& data, const TrainingOptions& options, std::uint64_t init_seed,
                       std::uint64_t shuffle_seed, const WorkContext& context);
// Members `which` of the model_training task `params`, trained as
// run_model_training trains them.
std::vector<MemberRun> training_members(const nlohmann::json& params,
                                        const std::vector<int>& which);

}  // namespace neural_internals
}  // namespace zeq::workloads
