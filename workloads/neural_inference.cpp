/*
 * Runs pictures drawn from a seed through one of three small convolutional networks, and checks a
 * result by running some samples again. The parameters pick an entry of the model table, whose
 * shared network turns a sample index into an output tensor and a class distribution. The tensor
 * goes into the result only as a digest, while the distributions are listed and averaged into the
 * ranking. Running and checking share the code for drawing, layers, averaging and ranking: their
 * comparisons are exact, so a changed order of random draws or floating-point sums makes results
 * disagree.
 */
#include "workloads/neural.h"

#include "workloads/digest.h"
#include "workloads/exact_math.h"
#include "workloads/neural_common.h"
#include "workloads/raster.h"
#include "workloads/seeded_random.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <numeric>

namespace zeq::workloads {

using nlohmann::json;
using namespace neural_common;

namespace {

constexpr int kDefaultSamples = 256;
constexpr int kMostSamples = 1024;
// Must not exceed the smallest class count, 6 for segmentation, because ranked_predictions reads
// this many entries of its order.
constexpr int kPredictionCount = 5;

// ---- Tensors and layers -------------------------------------------------

struct Tensor {
  // Channels lie one after another, each as rows of pixels. In a 3 x 32 x 32 tensor channel 1
  // starts at 1024, so its pixel at x = 5, y = 2 has index 1024 + 2 * 32 + 5 = 1093.
  int channels = 0, height = 0, width = 0;
  std::vector<double> values;

  Tensor(int c, int h, int w)
      : channels(c), height(h), width(w), values(static_cast<std::size_t>(c) * h * w, 0.0) {}
  std::size_t plane_size() const { return static_cast<std::size_t>(height) * width; }
  double* plane(int c) { return values.data() + c * plane_size(); }
  const double* plane(int c) const { return values.data() + c * plane_size(); }
};

// With size 1 on a 1 x 1 picture this is a dense layer, which is how the classifier uses it.
struct Conv {
  int inputs = 0, outputs = 0, size = 0;  // size: 3 (padded to keep the shape) or 1
  std::vector<double> weights;            // [output][input][row][column]
  std::vector<double> biases;
};

// He-uniform weights keep activations at a steady scale through ReLU
// layers, so that deep outputs neither vanish nor saturate.
Conv make_conv(SeededRandom& random, int inputs, int outputs, int size) {
  Conv conv{inputs, outputs, size,
            std::vector<double>(static_cast<std::size_t>(outputs) * inputs * size * size),
            std::vector<double>(static_cast<std::size_t>(outputs))};
  // The fan-in is the number of weights feeding one output: 3 inputs with a 3 x 3 kernel give
  // sqrt(6 / 27), about 0.471.
  const double limit = std::sqrt(6.0 / (inputs * size * size));
  // A draw of 0 maps to -limit and 1 to +limit. All weights are drawn before the biases, and the
  // generator moves on with each draw, so swapping the two loops would change the layer and those
  // built after it.
  for (double& w : conv.weights) w = (2.0 * random.uniform() - 1.0) * limit;
  for (double& b : conv.biases) b = (2.0 * random.uniform() - 1.0) * 0.1;
  return conv;
}

// Every output starts from its bias and adds input x weight terms in the
// order (input channel, kernel row, kernel column): the order is part of
// the result. Looping over whole rows inside keeps that order per output and
// lets the compiler work on several outputs at once.
Tensor convolve(const Conv& conv, const Tensor& in) {
  // A size of 3 gives a border of 1 and a size of 1 none. The zero border lets the inner loops
  // read past the picture's edges without tests: a 64 x 64 map becomes 66 x 66.
  const int pad = conv.size / 2;
  const int padded_width = in.width + 2 * pad;
  const int padded_height = in.height + 2 * pad;
  std::vector<double> padded(static_cast<std::size_t>(in.channels) * padded_height * padded_width,
                             0.0);
  for (int c = 0; c < in.channels; ++c) {
    for (int y = 0; y < in.height; ++y) {
      const double* row = in.plane(c) + static_cast<std::size_t>(y) * in.width;
      std::copy(
          row, row + in.width,
          padded.begin() +
              ((static_cast<std::ptrdiff_t>(c) * padded_height + y + pad) * padded_width + pad));
    }
  }
  Tensor out(conv.outputs, in.height, in.width);
  const std::size_t kernel = static_cast<std::size_t>(conv.size) * conv.size;
  for (int o = 0; o < conv.outputs; ++o) {
    double* target = out.plane(o);
    std::fill(target, target + out.plane_size(), conv.biases[o]);
    for (int i = 0; i < in.channels; ++i) {
      // The input must have exactly conv.inputs channels, since the loop counts the tensor's
      // channels while the weights are laid out by conv.inputs.
      const double* w =
          conv.weights.data() + (static_cast<std::size_t>(o) * conv.inputs + i) * kernel;
      const double* source =
          padded.data() + static_cast<std::size_t>(i) * padded_height * padded_width;
      for (int ky = 0; ky < conv.size; ++ky) {
        for (int kx = 0; kx < conv.size; ++kx) {
          const double weight = w[ky * conv.size + kx];
          for (int y = 0; y < out.height; ++y) {
            // Picture row y sits at padded row y + pad, so reading row y + ky centres the kernel
            // on the output row. For size 3, ky = 0, 1 and 2 read the rows above, at and below y.
            const double* from = source + static_cast<std::size_t>(y + ky) * padded_width + kx;
            double* to = target + static_cast<std::size_t>(y) * out.width;
            for (int x = 0; x < out.width; ++x) to[x] += weight * from[x];
          }
        }
      }
    }
  }
  return out;
}

// Taken by value so that a temporary from convolve is reused in place. The comparison also turns
// -0.0 into 0.0, which matters where the bits are hashed.
Tensor relu(Tensor t) {
  for (double& v : t.values) v = v > 0.0 ? v : 0.0;
  return t;
}

// Keeps the largest value of each 2 x 2 block. An odd last row or column would be dropped, but the
// networks here halve only even sizes: 32 to 8, and 64 to 16 or 4.
Tensor max_pool(const Tensor& in) {
  Tensor out(in.channels, in.height / 2, in.width / 2);
  for (int c = 0; c < in.channels; ++c) {
    const double* from = in.plane(c);
    double* to = out.plane(c);
    for (int y = 0; y < out.height; ++y) {
      for (int x = 0; x < out.width; ++x) {
        const double* corner = from + static_cast<std::size_t>(2 * y) * in.width + 2 * x;
        to[y * out.width + x] = std::max(std::max(corner[0], corner[1]),
                                         std::max(corner[in.width], corner[in.width + 1]));
      }
    }
  }
  return out;
}

// Nearest-neighbour doubling, then the encoder's map of that size added in.
Tensor upsample_add(const Tensor& low, const Tensor& skip) {
  // Starts from a copy of skip, so low must have the same channel count and half its height and
  // width. Output pixels 0 and 1 both read low pixel 0, pixels 2 and 3 read pixel 1.
  Tensor out = skip;
  for (int c = 0; c < out.channels; ++c) {
    const double* from = low.plane(c);
    double* to = out.plane(c);
    for (int y = 0; y < out.height; ++y) {
      for (int x = 0; x < out.width; ++x)
        to[y * out.width + x] += from[(y / 2) * low.width + x / 2];
    }
  }
  return out;
}

// ---- Inputs --------------------------------------------------------------

// A picture: a lit gradient, a few filled discs and rectangles of their own
// colours, and a little sensor noise; centred on zero for the networks.
Tensor make_picture(std::uint64_t task_seed, int index, int size) {
  // The generator depends only on the task seed and the index, so one sample can be redrawn alone,
  // on any thread and in any order. The draws that follow come in a fixed sequence, and an added
  // or moved one shifts everything after it.
  SeededRandom random(part_seed(task_seed, static_cast<std::uint64_t>(index)));
  Tensor picture(3, size, size);
  for (int c = 0; c < 3; ++c) {
    const double base = random.uniform();
    const double slope_x = random.uniform() - 0.5;
    const double slope_y = random.uniform() - 0.5;
    double* plane = picture.plane(c);
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) {
        // The slopes act around the middle of the picture, where the value is the base itself.
        plane[y * size + x] = base + slope_x * (static_cast<double>(x) / size - 0.5) +
                              slope_y * (static_cast<double>(y) / size - 0.5);
      }
    }
  }
  const int shapes = 1 + static_cast<int>(random.below(4));
  for (int s = 0; s < shapes; ++s) {
    const bool disc = random.below(2) == 0;
    const double cx = (0.1 + 0.8 * random.uniform()) * size;
    const double cy = (0.1 + 0.8 * random.uniform()) * size;
    const double half_w = (0.08 + 0.22 * random.uniform()) * size;
    // A disc makes no draw for its half height, so the number of draws depends on the kind of
    // shape.
    const double half_h = disc ? half_w : (0.08 + 0.22 * random.uniform()) * size;
    std::array<double, 3> colour{};
    for (double& v : colour) v = random.uniform();
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) {
        // Distances are measured from pixel centres, hence the 0.5.
        const double dx = x + 0.5 - cx;
        const double dy = y + 0.5 - cy;
        const bool inside = disc ? dx * dx + dy * dy <= half_w * half_w
                                 : (dx >= -half_w && dx <= half_w && dy >= -half_h && dy <= half_h);
        if (!inside) continue;
        // A shape replaces what is beneath it, so where shapes overlap the later one shows.
        for (int c = 0; c < 3; ++c) picture.plane(c)[y * size + x] = colour[c];
      }
    }
  }
  // Noise comes last, with one draw per value, so the shapes carry it as well as the gradient.
  // Subtracting 0.5 moves mid-grey to zero.
  for (double& v : picture.values) v = v - 0.5 + 0.1 * (random.uniform() - 0.5);
  return picture;
}

// ---- Networks ------------------------------------------------------------

// What one sample gives: the output tensor whose digest the result carries,
// and the sample's distribution over classes that the predictions average.
struct SampleOutput {
  std::vector<double> tensor;
  std::vector<double> classes;
};

// An implementation holds nothing but weights set in its constructor, and run keeps its working
// tensors local. That is what lets run_ai_inference call one shared instance for many samples at
// the same time.
class Network {
 public:
  virtual ~Network() = default;
  virtual int class_count() const = 0;
  virtual SampleOutput run(std::uint64_t task_seed, int index) const = 0;
};

// The maps go from 3 x 32 x 32 to 32 x 16 x 16, 64 x 8 x 8 and 128 x 8 x 8. The last convolution
// is not pooled by blocks; its 8 x 8 planes are averaged whole.
class Classifier final : public Network {
 public:
  static constexpr int kClasses = 10;
  static constexpr int kSize = 32;

  explicit Classifier(std::uint64_t weight_seed) {
    // One generator feeds the layers in turn, so the order of the make_conv calls is part of the
    // weights. The same holds for the other two networks.
    SeededRandom random(weight_seed);
    conv1_ = make_conv(random, 3, 32, 3);
    conv2_ = make_conv(random, 32, 64, 3);
    conv3_ = make_conv(random, 64, 128, 3);
    dense_ = make_conv(random, 128, kClasses, 1);
  }
  int class_count() const override { return kClasses; }

  SampleOutput run(std::uint64_t task_seed, int index) const override {
    Tensor x = make_picture(task_seed, index, kSize);
    x = max_pool(relu(convolve(conv1_, x)));
    x = max_pool(relu(convolve(conv2_, x)));
    x = relu(convolve(conv3_, x));
    // The means form a 1 x 1 picture with 128 channels, on which the size-1 convolution computes
    // one weighted sum per class.
    Tensor pooled(x.channels, 1, 1);
    for (int c = 0; c < x.channels; ++c) {
      double sum = 0.0;
      for (std::size_t i = 0; i < x.plane_size(); ++i) sum += x.plane(c)[i];
      pooled.values[c] = sum / static_cast<double>(x.plane_size());
    }
    std::vector<double> probabilities = convolve(dense_, pooled).values;
    softmax_in_place(probabilities);
    // Here the output tensor is the distribution itself, so the digest and the listed row cover
    // the same ten numbers.
    return {probabilities, probabilities};
  }

 private:
  Conv conv1_, conv2_, conv3_, dense_;
};

// Four poolings take 64 pixels down to 4, so a head plane holds exactly one raw value per grid
// cell. kSize and kGrid are tied by this: kSize must stay 16 times kGrid, or the cell index no
// longer matches the planes.
class Detector final : public Network {
 public:
  static constexpr int kClasses = 8;
  static constexpr int kSize = 64;
  static constexpr int kGrid = 4;
  // 13 values per box, so the 16 boxes make a tensor of 208 doubles.
  static constexpr int kBoxValues = 5 + kClasses;

  explicit Detector(std::uint64_t weight_seed) {
    SeededRandom random(weight_seed);
    conv1_ = make_conv(random, 3, 16, 3);
    conv2_ = make_conv(random, 16, 32, 3);
    conv3_ = make_conv(random, 32, 64, 3);
    conv4_ = make_conv(random, 64, 64, 3);
    head_ = make_conv(random, 64, kBoxValues, 1);
  }
  int class_count() const override { return kClasses; }

  // One box per grid cell: centre inside its cell, size as a fraction of the
  // picture, objectness, and class probabilities.
  SampleOutput run(std::uint64_t task_seed, int index) const override {
    Tensor x = make_picture(task_seed, index, kSize);
    x = max_pool(relu(convolve(conv1_, x)));
    x = max_pool(relu(convolve(conv2_, x)));
    x = max_pool(relu(convolve(conv3_, x)));
    x = max_pool(relu(convolve(conv4_, x)));
    const Tensor head = convolve(head_, x);
    SampleOutput out{std::vector<double>(), std::vector<double>(kClasses, 0.0)};
    out.tensor.reserve(static_cast<std::size_t>(kGrid) * kGrid * kBoxValues);
    double total_objectness = 0.0;
    for (int cell = 0; cell < kGrid * kGrid; ++cell) {
      // Plane k of the head carries the same quantity for all cells: 0 to 3 the box, 4 the
      // objectness, 5 onwards the class scores.
      const auto raw = [&](int k) { return head.plane(k)[cell]; };
      const double objectness = exact_sigmoid(raw(4));
      std::array<double, kClasses> classes{};
      for (int k = 0; k < kClasses; ++k) classes[k] = raw(5 + k);
      softmax_in_place(classes);
      // Cells are numbered row by row, and the sigmoid places the centre within its cell. Cell 6
      // is column 2, row 1, so sigmoids of 0.5 give x = 2.5 / 4 = 0.625 and y = 1.5 / 4 = 0.375.
      out.tensor.push_back((cell % kGrid + exact_sigmoid(raw(0))) / kGrid);
      out.tensor.push_back((cell / kGrid + exact_sigmoid(raw(1))) / kGrid);
      out.tensor.push_back(exact_sigmoid(raw(2)));
      out.tensor.push_back(exact_sigmoid(raw(3)));
      out.tensor.push_back(objectness);
      out.tensor.insert(out.tensor.end(), classes.begin(), classes.end());
      for (int k = 0; k < kClasses; ++k) out.classes[k] += objectness * classes[k];
      total_objectness += objectness;
    }
    // Dividing by the summed weights makes the weighted sum a distribution again. Two boxes with
    // objectness 0.2 and 0.6 that give a class 0.5 and 0.1 yield (0.1 + 0.06) / 0.8 = 0.2.
    for (double& p : out.classes) p /= total_objectness;
    return out;
  }

 private:
  Conv conv1_, conv2_, conv3_, conv4_, head_;
};

// Works down to 16 x 16 and back up, adding the encoder maps on the way. Channel counts have to
// agree at both additions: narrow_ reduces 64 to the 32 of e2, and decode2_ reduces 32 to the 16
// of e1.
class Segmenter final : public Network {
 public:
  static constexpr int kClasses = 6;
  static constexpr int kSize = 64;

  explicit Segmenter(std::uint64_t weight_seed) {
    SeededRandom random(weight_seed);
    encode1_ = make_conv(random, 3, 16, 3);
    encode2_ = make_conv(random, 16, 32, 3);
    encode3_ = make_conv(random, 32, 64, 3);
    narrow_ = make_conv(random, 64, 32, 1);
    decode2_ = make_conv(random, 32, 16, 3);
    classify_ = make_conv(random, 16, kClasses, 3);
  }
  int class_count() const override { return kClasses; }

  SampleOutput run(std::uint64_t task_seed, int index) const override {
    const Tensor picture = make_picture(task_seed, index, kSize);
    const Tensor e1 = relu(convolve(encode1_, picture));               // 16 x 64 x 64
    const Tensor e2 = relu(convolve(encode2_, max_pool(e1)));          // 32 x 32 x 32
    const Tensor e3 = relu(convolve(encode3_, max_pool(e2)));          // 64 x 16 x 16
    const Tensor d2 = upsample_add(relu(convolve(narrow_, e3)), e2);   // 32 x 32 x 32
    const Tensor d1 = upsample_add(relu(convolve(decode2_, d2)), e1);  // 16 x 64 x 64
    const Tensor scores = convolve(classify_, d1);                     // classes x 64 x 64
    // Class-major order, as the scores lie: probabilities of one class for
    // every pixel, then the next class.
    SampleOutput out{std::vector<double>(scores.values.size()), std::vector<double>(kClasses, 0.0)};
    const std::size_t pixels = scores.plane_size();
    std::array<double, kClasses> pixel{};
    // The softmax runs over the classes of one pixel, but those scores lie a whole plane of 4096
    // values apart. They are gathered into a small array first and then spread out again.
    for (std::size_t p = 0; p < pixels; ++p) {
      for (int k = 0; k < kClasses; ++k) pixel[k] = scores.plane(k)[p];
      softmax_in_place(pixel);
      for (int k = 0; k < kClasses; ++k) out.tensor[k * pixels + p] = pixel[k];
    }
    for (int k = 0; k < kClasses; ++k) {
      double sum = 0.0;
      for (std::size_t p = 0; p < pixels; ++p) sum += out.tensor[k * pixels + p];
      // A mean of per-pixel distributions is again a distribution, so it needs no further scaling.
      out.classes[k] = sum / static_cast<double>(pixels);
    }
    return out;
  }

 private:
  Conv encode1_, encode2_, encode3_, narrow_, decode2_, classify_;
};

// ---- Model table ---------------------------------------------------------

template <typename Net>
std::unique_ptr<Network> build(std::uint64_t weight_seed) {
  // Gives the constructors one common function type, so the model table can hold them as plain
  // pointers.
  return std::make_unique<Net>(weight_seed);
}

struct Model {
  std::string_view name;
  std::uint64_t weight_seed;  // the same weights for every task
  std::unique_ptr<Network> (*build)(std::uint64_t weight_seed);
};

// The position in this table counts: read_task uses the index of the chosen name, and
// shared_network stores its networks in the same order. A new model has to be added in both of
// those places too.
constexpr std::array<Model, 3> kModels = {{
    {"classification", 0x5a45'5143'4c53'0001ULL, build<Classifier>},
    {"detection", 0x5a45'5144'4554'0001ULL, build<Detector>},
    {"segmentation", 0x5a45'5153'4547'0001ULL, build<Segmenter>},
}};

// Looks a model up by name alone, for the internals that get no task parameters; an unknown name
// ends in throw_invalid.
const Model& model_named(std::string_view name) {
  for (const Model& model : kModels) {
    if (model.name == name) return model;
  }
  raster::throw_invalid("modelType");
}

// The fixed networks are built once per process and only read afterwards.
const Network& shared_network(const Model& model) {
  // The first call builds all three networks, whichever one is asked for. Initialisation of a
  // local static runs once even when several threads arrive together; the others wait.
  static const std::array<std::unique_ptr<Network>, 3> networks = {
      kModels[0].build(kModels[0].weight_seed), kModels[1].build(kModels[1].weight_seed),
      kModels[2].build(kModels[2].weight_seed)};
  // The index is the distance from the table's start, so the argument must be an element of
  // kModels itself; a copy of one would give a meaningless index.
  return *networks[static_cast<std::size_t>(&model - kModels.data())];
}

// The hash covers the doubles' bytes, so a difference in the last bit of a single value gives
// another digest.
std::string tensor_digest(const std::vector<double>& tensor) {
  std::string bytes;
  append_bytes(bytes, tensor);
  return sha256_hex(bytes);
}

// ---- Parameters and results ---------------------------------------------

struct InferenceTask {
  const Model* model;
  std::uint64_t seed;
  int samples;
};

InferenceTask read_task(const json& params) {
  // The names are passed in table order, so the returned choice can index kModels directly.
  const int model =
      raster::read_choice(params, "modelType", {kModels[0].name, kModels[1].name, kModels[2].name});
  const int samples =
      params.contains("samples")
          ? static_cast<int>(raster::read_integer(params, "samples", 1, kMostSamples))
          : kDefaultSamples;
  return {&kModels[static_cast<std::size_t>(model)], raster::read_seed(params), samples};
}

json prediction(int cls, double confidence) {
  return {{"class", "class_" + std::to_string(cls)},
          {"confidence", confidence},
          {"score", confidence * 100.0}};
}

// The mean of each column over `rows` rows of `columns` values, summed in row
// order: the node and the service must come to the same bits.
std::vector<double> mean_of_rows(const std::vector<double>& values, int rows, int columns) {
  std::vector<double> mean(static_cast<std::size_t>(columns), 0.0);
  for (int r = 0; r < rows; ++r) {
    for (int k = 0; k < columns; ++k) {
      mean[static_cast<std::size_t>(k)] +=
          values[static_cast<std::size_t>(r) * static_cast<std::size_t>(columns) +
                 static_cast<std::size_t>(k)];
    }
  }
  // The divisor is at least 1, because read_task accepts no smaller sample count.
  for (double& p : mean) p /= rows;
  return mean;
}

// The classes ranked by mean probability, highest first; ties keep the
// lower class number first.
json ranked_predictions(const std::vector<double>& mean) {
  // Sorts class numbers instead of the means, so that a rank still knows its class. Means of 0.1,
  // 0.3, 0.1, 0.2, 0.25 and 0.05 give the order 1, 4, 3, 0, 2, 5, of which the first five are
  // reported.
  std::vector<int> order(mean.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return mean[a] > mean[b]; });
  json predictions = json::array();
  for (int rank = 0; rank < kPredictionCount; ++rank) {
    predictions.push_back(prediction(order[rank], mean[order[rank]]));
  }
  return predictions;
}

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", seconds);
  return text;
}

// Elapsed time differs from run to run, so only its form can be checked, not its value.
bool is_seconds_text(const json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  const auto dot = text.find('.');
  // One to nine digits, a dot and exactly three decimals: "12.345" has its dot at 2 and a size of
  // 6. Without a dot, as in an empty string, the test fails before the sizes are compared.
  if (dot == std::string::npos || dot == 0 || dot > 9 || text.size() != dot + 4) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i != dot && (text[i] < '0' || text[i] > '9')) return false;
  }
  return true;
}

// Tests the list by itself: names, order, scores and sum. Whether it follows from the samples is
// settled later, in check_ai_inference.
std::optional<std::string> check_predictions(const json& result, int classes) {
  const auto list = result.find("predictions");
  if (list == result.end() || !list->is_array() || list->size() != kPredictionCount) {
    return failure("预测结果数量不正确");
  }
  std::vector<bool> seen(static_cast<std::size_t>(classes), false);
  // Starting at 1 makes the ordering test below also cap the first confidence at 1.
  double previous = 1.0;
  double total = 0.0;
  for (const json& p : *list) {
    // Three members, together with the tests for class, confidence and score, leave no room for an
    // extra key.
    if (!p.is_object() || p.size() != 3) return failure("预测结果格式错误");
    const auto cls = p.find("class");
    const auto confidence = p.find("confidence");
    if (cls == p.end() || !cls->is_string() || confidence == p.end() || !confidence->is_number()) {
      return failure("预测结果格式错误");
    }
    int number = -1;
    for (int k = 0; k < classes; ++k) {
      // Comparing with the generated names accepts one spelling per class, so "class_01" is
      // refused.
      if (cls->get_ref<const std::string&>() == "class_" + std::to_string(k)) number = k;
    }
    if (number < 0 || seen[number]) return failure("预测类别无效");
    seen[number] = true;
    const double c = confidence->get<double>();
    // Written as a negated range so that NaN, which fails both comparisons, is rejected as well.
    if (!(c >= 0.0 && c <= previous)) return failure("预测置信度无效或未排序");
    if (!number_equals(p, "score", c * 100.0)) return failure("预测得分与置信度不符");
    previous = c;
    total += c;
  }
  // The five are part of one probability distribution.
  if (total > 1.0 + 1e-9) return failure("预测置信度之和超过 1");
  const auto top = result.find("topPrediction");
  if (top == result.end() || *top != list->front()) return failure("最高预测与列表不符");
  return std::nullopt;
}

}  // namespace

// Reads the whole task, so a bad model type or seed throws here too.
int inference_sample_count(const json& params) { return read_task(params).samples; }

json run_ai_inference(const json& params, const WorkContext& context) {
  const InferenceTask task = read_task(params);
  // Fetched before the clock starts, so that building the networks on first use does not count as
  // inference time.
  const Network& network = shared_network(*task.model);
  const auto started = std::chrono::steady_clock::now();
  // Both vectors get their full size up front: a part writes only to its own index, so the threads
  // need no lock and the order of the results does not depend on scheduling.
  std::vector<SampleOutput> outputs(static_cast<std::size_t>(task.samples));
  std::vector<std::string> digests(outputs.size());
  raster::for_each_part(task.samples, context, [&](int i) {
    outputs[i] = network.run(task.seed, i);
    digests[i] = tensor_digest(outputs[i].tensor);
    outputs[i].tensor = {};
  });
  // The distributions are gathered twice from the same doubles, flat for the mean and as rows for
  // the result, so a checker can repeat the mean from the rows.
  std::vector<double> classes;
  classes.reserve(outputs.size() * static_cast<std::size_t>(network.class_count()));
  json class_rows = json::array();
  for (const SampleOutput& out : outputs) {
    classes.insert(classes.end(), out.classes.begin(), out.classes.end());
    class_rows.push_back(out.classes);
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;

  json predictions =
      ranked_predictions(mean_of_rows(classes, task.samples, network.class_count()));
  json result = {{"modelType", std::string(task.model->name)},
                 {"topPrediction", predictions.front()},
                 {"predictions", std::move(predictions)},
                 {"inferenceTime", seconds_text(elapsed.count())},
                 {"processed", true},
                 {"samples", task.samples},
                 {"outputs", digests},
                 {"classes", std::move(class_rows)},
                 {"checksum", joined_checksum(digests)}};
  return result;
}

std::optional<std::string> check_ai_inference(const json& params, const json& result,
                                              const std::vector<int>& picked) {
  const InferenceTask task = read_task(params);
  // Comes before the picks are used as indexes into digests and classes.
  raster::check_picks(picked, task.samples);
  if (!result.is_object()) return failure("结果不是对象");
  const auto type = result.find("modelType");
  if (type == result.end() || !type->is_string() ||
      type->get_ref<const std::string&>() != task.model->name) {
    return failure("模型类型不符");
  }
  if (!number_equals(result, "samples", task.samples)) return failure("样本数量不符");
  std::vector<std::string> digests;
  // Also settles that there is one digest per sample, which the loop over the picks relies on.
  if (auto fault = read_digest_list(result, "outputs", task.samples, digests)) return fault;
  if (!flag_is_true(result, "processed")) return failure("结果缺少处理标记");
  const auto time = result.find("inferenceTime");
  if (time == result.end() || !is_seconds_text(*time)) return failure("推理时间格式错误");
  const Network& network = shared_network(*task.model);
  const int class_count = network.class_count();
  if (auto fault = check_predictions(result, class_count)) return fault;
  // The ranking must be the one the listed distributions give; the picked
  // samples below show that the distributions are the network's.
  std::vector<double> classes;
  if (auto fault = read_number_rows(result, "classes", task.samples, class_count, classes)) {
    return fault;
  }
  // Averages all listed rows, not just the picked ones, and compares the complete list exactly.
  // The key is known to exist, since check_predictions has already found it.
  if (result.at("predictions") != ranked_predictions(mean_of_rows(classes, task.samples,
                                                                  class_count))) {
    return failure("预测结果与样本输出不符");
  }
  for (int i : picked) {
    const SampleOutput redone = network.run(task.seed, i);
    // The digest covers the output tensor only. For detection and segmentation the listed
    // distribution is derived from that tensor and not part of it, so it gets a comparison of its
    // own below.
    if (tensor_digest(redone.tensor) != digests[i]) {
      return failure("第 " + std::to_string(i) + " 个样本的输出不符");
    }
    // Rows lie end to end: with 8 classes, sample 3 starts at 24.
    const auto row = classes.begin() + static_cast<std::ptrdiff_t>(i) * class_count;
    if (!std::equal(redone.classes.begin(), redone.classes.end(), row)) {
      return failure("第 " + std::to_string(i) + " 个样本的类别概率不符");
    }
  }
  return std::nullopt;
}

namespace neural_internals {

int class_count(std::string_view model_type) {
  return shared_network(model_named(model_type)).class_count();
}

std::uint64_t model_weight_seed(std::string_view model_type) {
  return model_named(model_type).weight_seed;
}

std::vector<double> inference_output(std::string_view model_type, std::uint64_t weight_seed,
                                     std::uint64_t task_seed, int index) {
  const Model& model = model_named(model_type);
  // The table's own seed reuses the shared network; another seed builds one for this call alone,
  // at the cost of drawing all its weights again.
  if (weight_seed == model.weight_seed) return shared_network(model).run(task_seed, index).tensor;
  return model.build(weight_seed)->run(task_seed, index).tensor;
}

}  // namespace neural_internals
}  // namespace zeq::workloads
