/*
 * Trains 64 small ReLU classifiers on one synthetic data set, and checks such a result by training
 * a picked few of them again. Both directions go through read_task, task_dataset and run_member,
 * which derive the points, starting weights and shuffles from the task's seed. train_member does
 * the learning and returns a member's figures per epoch with a digest over them and the final
 * weights. The check compares digests and figures exactly, so the order of random draws and of
 * floating-point sums is part of the result: reordering either makes earlier results fail.
 */
#include "workloads/neural.h"

#include "workloads/digest.h"
#include "workloads/exact_math.h"
#include "workloads/neural_common.h"
#include "workloads/raster.h"
#include "workloads/seeded_random.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace zeq::workloads {

using nlohmann::json;
using namespace neural_common;
using neural_internals::Dataset;
using neural_internals::EpochFigures;
using neural_internals::MemberRun;
using neural_internals::TrainingOptions;

namespace {

// These sizes shape the random draws, the weight block and the lists in a result. A changed value
// gives different digests or list lengths, so the side that runs a task and the side that checks
// it must be built with the same ones.
constexpr int kFeatures = 16;
constexpr int kHidden = 32;
constexpr int kClasses = 4;
constexpr int kClustersPerClass = 2;
constexpr int kTrainCount = 4096;
constexpr int kValidationCount = 1024;
constexpr int kMembers = 64;

constexpr int kMostEpochs = 50;
constexpr int kLargestBatch = 1024;
constexpr double kSmallestRate = 1e-6;
constexpr double kLargestRate = 10.0;

constexpr double kCentreSpread = 0.7;
constexpr double kLabelNoise = 0.05;
constexpr double kMomentum = 0.9;
// Keeps every step finite whatever the learning rate, so that the figures
// stay numbers even when a large rate makes training diverge.
constexpr double kGradientClip = 5.0;

// Weights in one block: [hidden][feature], hidden biases, [class][hidden],
// class biases; the digest is taken over the block in this order.
constexpr std::size_t kW1 = 0;
// With 16 features, 32 hidden units and 4 classes the offsets are kB1 = 512, kW2 = 544, kB2 = 672
// and the total 676. The weight from hidden unit h to class c is at 544 + 32c + h.
constexpr std::size_t kB1 = kW1 + std::size_t{kHidden} * kFeatures;
constexpr std::size_t kW2 = kB1 + kHidden;
constexpr std::size_t kB2 = kW2 + std::size_t{kClasses} * kHidden;
constexpr std::size_t kWeightCount = kB2 + kClasses;

// The data set's stream is kept apart from the members' (parts 0..kMembers-1).
constexpr std::uint64_t kDatasetPart = 0xda7a5e7;

// Draws the hidden weights first and the output weights second from one stream; the biases stay
// zero and use up no draws. The weights are uniform in plus or minus a limit of sqrt(6/16), about
// 0.61, for the hidden layer and sqrt(6/36), about 0.41, for the output layer.
std::vector<double> initial_weights(std::uint64_t init_seed) {
  SeededRandom random(init_seed);
  std::vector<double> w(kWeightCount, 0.0);
  const double hidden_limit = std::sqrt(6.0 / kFeatures);
  const double output_limit = std::sqrt(6.0 / (kHidden + kClasses));
  for (std::size_t i = kW1; i < kB1; ++i) w[i] = (2.0 * random.uniform() - 1.0) * hidden_limit;
  for (std::size_t i = kW2; i < kB2; ++i) w[i] = (2.0 * random.uniform() - 1.0) * output_limit;
  return w;
}

// What one pass over a point leaves behind: accumulate_gradient needs hidden and probability,
// while evaluate and the training loop sum loss and correct.
struct Forward {
  std::array<double, kHidden> hidden;        // after ReLU
  std::array<double, kClasses> probability;  // softmax of the scores
  double loss;                               // cross-entropy against the label
  bool correct;                              // the first highest score is the label
};

// Runs one point through both layers. `x` must point at kFeatures values and `label` must lie in
// 0..kClasses-1, since it indexes the scores unchecked.
Forward forward(const std::vector<double>& w, const double* x, int label) {
  Forward f{};
  for (int h = 0; h < kHidden; ++h) {
    double a = w[kB1 + h];
    const double* row = &w[kW1 + std::size_t(h) * kFeatures];
    for (int d = 0; d < kFeatures; ++d) a += row[d] * x[d];
    f.hidden[h] = a > 0.0 ? a : 0.0;
  }
  std::array<double, kClasses> scores{};
  int best = 0;
  for (int c = 0; c < kClasses; ++c) {
    double z = w[kB2 + c];
    const double* row = &w[kW2 + std::size_t(c) * kHidden];
    for (int h = 0; h < kHidden; ++h) z += row[h] * f.hidden[h];
    scores[c] = z;
    // The strict comparison keeps the earlier class on a tie: scores 2, 5, 5, 1 pick class 1.
    if (z > scores[best]) best = c;
  }
  // Worked out from the raw scores instead of as the log of the softmax value, which could
  // underflow to zero for a very unlikely label and make the loss infinite.
  f.loss = log_sum_exp(scores) - scores[label];
  f.correct = best == label;
  f.probability = scores;
  softmax_in_place(f.probability);
  return f;
}

// Adds one point's gradient of the loss to `gradient`.
void accumulate_gradient(const std::vector<double>& w, const double* x, int label, const Forward& f,
                         std::vector<double>& gradient) {
  std::array<double, kClasses> dz{};
  // The gradient of softmax with cross-entropy by the scores is probability minus the one-hot
  // label. For probabilities 0.1, 0.2, 0.6, 0.1 and label 2 it is 0.1, 0.2, -0.4, 0.1.
  for (int c = 0; c < kClasses; ++c) dz[c] = f.probability[c] - (c == label ? 1.0 : 0.0);
  for (int c = 0; c < kClasses; ++c) {
    double* row = &gradient[kW2 + std::size_t(c) * kHidden];
    for (int h = 0; h < kHidden; ++h) row[h] += dz[c] * f.hidden[h];
    gradient[kB2 + c] += dz[c];
  }
  for (int h = 0; h < kHidden; ++h) {
    if (f.hidden[h] <= 0.0) continue;  // ReLU passes no gradient where it was off
    double dh = 0.0;
    // Carries the score gradients back through column h of the output weights. They must be the
    // weights `f` was computed with, which holds because the training loop changes them after the
    // whole batch has been summed.
    for (int c = 0; c < kClasses; ++c) dh += w[kW2 + std::size_t(c) * kHidden + h] * dz[c];
    double* row = &gradient[kW1 + std::size_t(h) * kFeatures];
    for (int d = 0; d < kFeatures; ++d) row[d] += dh * x[d];
    gradient[kB1 + h] += dh;
  }
}

// Averages loss and hit rate over a set without touching the weights. An empty set would divide
// zero by zero; train_member refuses one before it gets here.
void evaluate(const std::vector<double>& w, const std::vector<double>& xs,
              const std::vector<int>& ys, double& loss, double& accuracy) {
  double total = 0.0;
  int correct = 0;
  for (std::size_t i = 0; i < ys.size(); ++i) {
    const Forward f = forward(w, &xs[i * kFeatures], ys[i]);
    total += f.loss;
    correct += f.correct ? 1 : 0;
  }
  loss = total / static_cast<double>(ys.size());
  accuracy = static_cast<double>(correct) / static_cast<double>(ys.size());
}

// Digests the weight block and then four numbers per epoch. The field order is part of the digest,
// so a reordered or added field changes every member's digest.
std::string member_digest(const std::vector<double>& weights,
                          const std::vector<EpochFigures>& epochs) {
  std::string bytes;
  append_bytes(bytes, weights);
  for (const EpochFigures& e : epochs) {
    append_bytes(bytes, e.loss);
    append_bytes(bytes, e.accuracy);
    append_bytes(bytes, e.val_loss);
    append_bytes(bytes, e.val_accuracy);
  }
  return sha256_hex(bytes);
}

// ---- Parameters ----------------------------------------------------------

struct TrainingTask {
  TrainingOptions options;
  std::uint64_t seed;
};

double learning_rate(const json& params) {
  const auto it = params.find("learningRate");
  // The next line reads through `it`, so this relies on throw_invalid not returning.
  if (it == params.end() || !it->is_number()) raster::throw_invalid("learningRate");
  const double rate = it->get<double>();
  // Must come before the range test: NaN compares false with both limits and would pass it.
  if (!std::isfinite(rate)) raster::throw_invalid("learningRate");
  if (rate < kSmallestRate || rate > kLargestRate) raster::throw_out_of_limits("learningRate");
  return rate;
}

TrainingTask read_task(const json& params) {
  TrainingOptions options;
  options.epochs = static_cast<int>(raster::read_integer(params, "epochs", 1, kMostEpochs));
  options.batch_size =
      static_cast<int>(raster::read_integer(params, "batchSize", 1, kLargestBatch));
  options.learning_rate = learning_rate(params);
  return {options, raster::read_seed(params)};
}

// Every member trains on this same set, and since it depends on the seed alone the check can
// rebuild it.
Dataset task_dataset(std::uint64_t seed) {
  return neural_internals::make_dataset(part_seed(seed, kDatasetPart), kTrainCount,
                                        kValidationCount);
}

// Member m's own starting weights and its own order of the points.
MemberRun run_member(const Dataset& data, const TrainingTask& task, int member,
                     const WorkContext& context) {
  // The seed is split twice: by member number, then into part 1 for the starting weights and part
  // 2 for the shuffles. A member thus depends on nothing another member does, which lets one be
  // trained again by itself.
  const std::uint64_t member_seed = part_seed(task.seed, static_cast<std::uint64_t>(member));
  return neural_internals::train_member(data, task.options, part_seed(member_seed, 1),
                                        part_seed(member_seed, 2), context);
}

// Answers false for a missing, non-numeric or non-finite value instead of throwing; both bounds
// are inclusive.
bool is_figure(const json& entry, const char* key, double low, double high) {
  const auto it = entry.find(key);
  if (it == entry.end() || !it->is_number()) return false;
  const double v = it->get<double>();
  return std::isfinite(v) && v >= low && v <= high;
}

// Each epoch's entry: the members' mean of their own figures, summed in
// member order, so that the node and the service come to the same bits.
json mean_history(const std::vector<std::vector<EpochFigures>>& members, int epochs) {
  json history = json::array();
  // `members` must not be empty, and each member must hold at least `epochs` entries, because the
  // index below is unchecked.
  const auto count = static_cast<double>(members.size());
  for (int e = 0; e < epochs; ++e) {
    EpochFigures mean{0.0, 0.0, 0.0, 0.0};
    for (const std::vector<EpochFigures>& member : members) {
      const EpochFigures& f = member[static_cast<std::size_t>(e)];
      mean.loss += f.loss;
      mean.accuracy += f.accuracy;
      mean.val_loss += f.val_loss;
      mean.val_accuracy += f.val_accuracy;
    }
    // Epochs are numbered from 1 in the result, and check_history expects k + 1 at index k.
    history.push_back({{"epoch", e + 1},
                       {"loss", mean.loss / count},
                       {"accuracy", mean.accuracy / count},
                       {"val_loss", mean.val_loss / count},
                       {"val_accuracy", mean.val_accuracy / count}});
  }
  return history;
}

// result["memberHistory"]: each member's [loss, accuracy, val_loss,
// val_accuracy] per epoch.
std::optional<std::string> read_member_figures(const json& result, int epochs,
                                               std::vector<std::vector<EpochFigures>>& members) {
  const auto it = result.find("memberHistory");
  if (it == result.end() || !it->is_array() || it->size() != static_cast<std::size_t>(kMembers)) {
    return failure("memberHistory 数量不符");
  }
  members.clear();
  for (const json& rows : *it) {
    std::vector<double> values;
    // The reader looks its rows up by key, so each member's array is wrapped in a small object. It
    // fills `values` flat, four per epoch: the second epoch is values[4] to values[7].
    if (auto fault = read_number_rows(json{{"rows", rows}}, "rows", epochs, 4, values)) {
      return failure("memberHistory 格式错误");
    }
    std::vector<EpochFigures> figures;
    for (std::size_t e = 0; e < static_cast<std::size_t>(epochs); ++e) {
      figures.push_back({values[4 * e], values[4 * e + 1], values[4 * e + 2], values[4 * e + 3]});
    }
    members.push_back(std::move(figures));
  }
  return std::nullopt;
}

// Exact equality, without a tolerance, as retraining is expected to reproduce the same bits. The
// four-iterator std::equal also makes lists of different lengths unequal.
bool same_figures(const std::vector<EpochFigures>& a, const std::vector<EpochFigures>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const EpochFigures& x, const EpochFigures& y) {
                      return x.loss == y.loss && x.accuracy == y.accuracy &&
                             x.val_loss == y.val_loss && x.val_accuracy == y.val_accuracy;
                    });
}

// Checks the form of the history alone: its length, epoch numbers, value ranges, and that the
// final figures repeat the last entry. Whether the numbers are the members' mean is tested later
// by the caller.
std::optional<std::string> check_history(const json& result, int epochs) {
  const auto history = result.find("trainingHistory");
  if (history == result.end() || !history->is_array() ||
      history->size() != static_cast<std::size_t>(epochs)) {
    return failure("训练记录数量不正确");
  }
  // The largest double as upper bound lets any finite, non-negative loss pass, since a diverging
  // run may have a huge one.
  constexpr double kAnyLoss = std::numeric_limits<double>::max();
  for (int k = 0; k < epochs; ++k) {
    const json& entry = (*history)[static_cast<std::size_t>(k)];
    if (!entry.is_object() || !number_equals(entry, "epoch", k + 1) ||
        !is_figure(entry, "loss", 0.0, kAnyLoss) || !is_figure(entry, "accuracy", 0.0, 1.0) ||
        !is_figure(entry, "val_loss", 0.0, kAnyLoss) ||
        !is_figure(entry, "val_accuracy", 0.0, 1.0)) {
      return failure("训练记录不正确: 第" + std::to_string(k + 1) + "轮");
    }
  }
  // back() needs a non-empty history; read_task asks for at least one epoch. The loop above has
  // shown that both fields read here exist and are numbers.
  const json& last = history->back();
  if (!number_equals(result, "finalLoss", last.at("loss").get<double>()) ||
      !number_equals(result, "finalAccuracy", last.at("accuracy").get<double>())) {
    return failure("最终损失或准确率与训练记录不符");
  }
  return std::nullopt;
}

}  // namespace

int training_member_count() { return kMembers; }

json run_model_training(const json& params, const WorkContext& context) {
  const TrainingTask task = read_task(params);
  const Dataset data = task_dataset(task.seed);
  // Sized beforehand so that each part writes its own slot; the order in which parts finish then
  // has no effect on the result.
  std::vector<MemberRun> members(kMembers);
  raster::for_each_part(kMembers, context,
                        [&](int m) { members[m] = run_member(data, task, m, context); });

  std::vector<std::vector<EpochFigures>> figures;
  json member_history = json::array();
  for (const MemberRun& member : members) {
    figures.push_back(member.epochs);
    json rows = json::array();
    for (const EpochFigures& f : member.epochs) {
      rows.push_back({f.loss, f.accuracy, f.val_loss, f.val_accuracy});
    }
    member_history.push_back(std::move(rows));
  }
  json history = mean_history(figures, task.options.epochs);
  std::vector<std::string> digests;
  for (const MemberRun& member : members) digests.push_back(member.digest);
  // The final figures must stand before trainingHistory in this list: its elements are evaluated
  // left to right, and the history is moved from at that entry.
  json result = {{"epochs", task.options.epochs},
                 {"batchSize", task.options.batch_size},
                 {"learningRate", task.options.learning_rate},
                 {"finalLoss", history.back()["loss"]},
                 {"finalAccuracy", history.back()["accuracy"]},
                 {"trainingHistory", std::move(history)},
                 {"trained", true},
                 {"members", digests},
                 {"memberHistory", std::move(member_history)},
                 {"checksum", joined_checksum(digests)}};
  return result;
}

// Returns the first fault found, or nullopt if the result holds. Bad parameters throw from
// read_task instead. The comparisons that need no training come first, so a malformed result is
// turned down before any member is trained.
std::optional<std::string> check_model_training(const json& params, const json& result,
                                                const std::vector<int>& picked) {
  const TrainingTask task = read_task(params);
  raster::check_picks(picked, kMembers);
  if (!result.is_object()) return failure("结果不是对象");
  if (!number_equals(result, "epochs", task.options.epochs) ||
      !number_equals(result, "batchSize", task.options.batch_size) ||
      !number_equals(result, "learningRate", task.options.learning_rate)) {
    return failure("训练参数与任务不符");
  }
  std::vector<std::string> digests;
  if (auto fault = read_digest_list(result, "members", kMembers, digests)) return fault;
  if (auto fault = check_history(result, task.options.epochs)) return fault;
  if (!flag_is_true(result, "trained")) return failure("结果缺少训练标记");
  // The history must be the mean of the members' listed figures; the picked
  // members below show that the figures are the training's.
  std::vector<std::vector<EpochFigures>> figures;
  if (auto fault = read_member_figures(result, task.options.epochs, figures)) return fault;
  // Compares whole JSON values, so an extra field in an entry fails as well as a differing number.
  if (result.at("trainingHistory") != mean_history(figures, task.options.epochs)) {
    return failure("训练记录与各模型记录不符");
  }
  const std::vector<MemberRun> redone = neural_internals::training_members(params, picked);
  for (std::size_t i = 0; i < picked.size(); ++i) {
    const auto member = static_cast<std::size_t>(picked[i]);
    // redone[i] belongs to picked[i], while digests and figures are indexed by member number. With
    // picked = {7, 3}, redone[1] is held against entry 3.
    if (redone[i].digest != digests[member] || !same_figures(redone[i].epochs, figures[member])) {
      return failure("第 " + std::to_string(picked[i]) + " 个模型的训练结果不符");
    }
  }
  return std::nullopt;
}

namespace neural_internals {

// Trains the listed members one after another and returns the runs in the order of `which`. An
// empty list returns before the data set is built.
std::vector<MemberRun> training_members(const json& params, const std::vector<int>& which) {
  const TrainingTask task = read_task(params);
  raster::check_picks(which, kMembers);
  std::vector<MemberRun> runs;
  if (which.empty()) return runs;
  const Dataset data = task_dataset(task.seed);
  for (int m : which) runs.push_back(run_member(data, task, m, WorkContext{}));
  return runs;
}

// Four classes, each a mixture of two clusters so that no straight cut
// separates them; a few labels are replaced at random, so that no model can
// be perfect on held-out points.
Dataset make_dataset(std::uint64_t seed, int train_count, int val_count) {
  // One stream supplies the centres, then the training points, then the validation points. Both
  // sets share the centres, and changing train_count also changes the validation points.
  SeededRandom random(seed);
  std::vector<double> centres(std::size_t{kClasses} * kClustersPerClass * kFeatures);
  for (double& c : centres) c = kCentreSpread * normal_draw(random);
  const auto draw = [&](int count, std::vector<double>& xs, std::vector<int>& ys) {
    xs.resize(static_cast<std::size_t>(count) * kFeatures);
    ys.resize(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      // Centres are stored class by class: class 2 with its second cluster gives 2 * 2 + 1 = 5,
      // whose 16 coordinates start at index 80.
      const int cls = static_cast<int>(random.below(kClasses));
      const auto cluster = static_cast<std::size_t>(cls * kClustersPerClass) +
                           static_cast<std::size_t>(random.below(kClustersPerClass));
      for (int d = 0; d < kFeatures; ++d) {
        xs[std::size_t(i) * kFeatures + d] = centres[cluster * kFeatures + d] + normal_draw(random);
      }
      // The replacement is drawn from all four classes and may hit the true one again, so of the
      // 5% redrawn about 3.75% of points end up with a wrong label.
      ys[i] = random.uniform() < kLabelNoise ? static_cast<int>(random.below(kClasses)) : cls;
    }
  };
  Dataset data;
  draw(train_count, data.train_x, data.train_y);
  draw(val_count, data.val_x, data.val_y);
  return data;
}

MemberRun train_member(const Dataset& data, const TrainingOptions& options, std::uint64_t init_seed,
                       std::uint64_t shuffle_seed, const WorkContext& context) {
  // Zero epochs is accepted here: the run then holds the starting weights, no figures, and a
  // digest of those weights.
  if (options.epochs < 0 || options.batch_size < 1 || data.train_y.empty() || data.val_y.empty()) {
    raster::throw_invalid("训练设置");
  }
  MemberRun run;
  run.weights = initial_weights(init_seed);
  // Velocity carries over from batch to batch and across epochs, unlike the gradient, which is
  // cleared for each batch.
  std::vector<double> velocity(kWeightCount, 0.0);
  std::vector<double> gradient(kWeightCount, 0.0);
  SeededRandom shuffler(shuffle_seed);
  const int n = static_cast<int>(data.train_y.size());
  std::vector<int> order(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) order[i] = i;
  std::vector<int> batch;

  for (int epoch = 0; epoch < options.epochs; ++epoch) {
    // Looked at once per epoch, so a stop takes effect after the current epoch at the latest, and
    // the member's partial run is dropped.
    if (context.should_stop()) throw Stopped{};
    // Fisher-Yates shuffle from the top down. It starts from the previous epoch's order, not from
    // 0..n-1, so an epoch's order depends on all the shuffles before it.
    for (int i = n - 1; i > 0; --i) {
      std::swap(order[i],
                order[static_cast<int>(shuffler.below(static_cast<std::uint64_t>(i) + 1))]);
    }
    // Training figures are gathered while the weights still move, each batch measured before its
    // own step. The validation figures use the weights at the epoch's end, so the two are not
    // taken from the same model.
    double loss_sum = 0.0;
    int correct = 0;
    // The last batch may be short: 4096 points in batches of 1000 give four full ones and one of
    // 96.
    for (int start = 0; start < n; start += options.batch_size) {
      // A batch is a set: its points are summed in the data set's order, so
      // that a batch of the whole set gives the same step however it was
      // shuffled.
      batch.assign(order.begin() + start, order.begin() + std::min(n, start + options.batch_size));
      std::sort(batch.begin(), batch.end());
      std::fill(gradient.begin(), gradient.end(), 0.0);
      for (int i : batch) {
        const double* x = &data.train_x[std::size_t(i) * kFeatures];
        const Forward f = forward(run.weights, x, data.train_y[i]);
        loss_sum += f.loss;
        correct += f.correct ? 1 : 0;
        accumulate_gradient(run.weights, x, data.train_y[i], f, gradient);
      }
      // Divides by the batch's real size, so a short last batch also yields a mean gradient.
      const double size = static_cast<double>(batch.size());
      double norm_squared = 0.0;
      for (double& g : gradient) {
        g /= size;
        norm_squared += g * g;
      }
      const double norm = std::sqrt(norm_squared);
      // Scales the whole gradient by one factor, which keeps its direction: a norm of 20 gives
      // 0.25 and brings the norm down to 5.
      const double scale = norm > kGradientClip ? kGradientClip / norm : 1.0;
      for (std::size_t k = 0; k < kWeightCount; ++k) {
        // With the clipped norm at most 5 and momentum 0.9, the velocity's norm stays within 5 /
        // (1 - 0.9) = 50, so one step moves the weights by at most 50 times the learning rate.
        velocity[k] = kMomentum * velocity[k] + gradient[k] * scale;
        run.weights[k] -= options.learning_rate * velocity[k];
      }
    }
    EpochFigures figures{loss_sum / n, static_cast<double>(correct) / n, 0.0, 0.0};
    evaluate(run.weights, data.val_x, data.val_y, figures.val_loss, figures.val_accuracy);
    run.epochs.push_back(figures);
  }
  run.digest = member_digest(run.weights, run.epochs);
  return run;
}

}  // namespace neural_internals
}  // namespace zeq::workloads
