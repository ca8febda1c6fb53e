#include "workloads/image.h"

#include "workloads/digest.h"
#include "workloads/raster.h"

#include <jpeglib.h>
#include <png.h>
#include <webp/encode.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace zeq::workloads {

using nlohmann::json;

namespace {

enum class Operation { resize, filter, enhance, compress };
enum class Format { jpeg, png, webp };

constexpr std::int64_t kMinSide = 16;
constexpr std::int64_t kMaxSide = 4096;
constexpr std::int64_t kMaxPixels = 8 * 1024 * 1024;
// An honest node's libraries may be other versions than the service's: the
// JPEG bytes are fixed by the standard tables and the integer DCT, but zlib's
// match search and libwebp's tuning move sizes by a few percent between
// releases, and more on a small band, hence the share plus a few bytes.
constexpr std::uint64_t kSizeTolerancePercent = 15;
constexpr std::uint64_t kSizeToleranceBytes = 64;

struct ImageTask {
  Operation operation;
  Format format;
  int width;
  int height;
  std::uint64_t seed;

  int out_width() const { return operation == Operation::resize ? width / 2 : width; }
  int out_height() const { return operation == Operation::resize ? height / 2 : height; }
  int bands() const { return (out_height() + kImageBandRows - 1) / kImageBandRows; }
};

ImageTask read_task(const json& params) {
  ImageTask task{};
  task.operation = static_cast<Operation>(
      raster::read_choice(params, "operation", {"resize", "filter", "enhance", "compress"}));
  task.format = static_cast<Format>(raster::read_choice(params, "format", {"jpeg", "png", "webp"}));
  task.width = static_cast<int>(raster::read_integer(params, "width", kMinSide, kMaxSide));
  task.height = static_cast<int>(raster::read_integer(params, "height", kMinSide, kMaxSide));
  if (std::int64_t{task.width} * task.height > kMaxPixels) raster::throw_out_of_limits("width × height");
  task.seed = raster::read_seed(params);
  return task;
}

// ---- The source picture -----------------------------------------------------

// A landscape of light bent into swirls, broad patches of colour, a fine
// grain and a few seeded discs and boxes over it: it has the gradients, edges
// and texture of a photograph, so the encoders work as they do on one.
class ImageSource {
 public:
  ImageSource(std::uint64_t seed, int width, int height)
      : width_(width),
        height_(height),
        light_(raster::mix(seed, 1), {{9, 64}, {7, 40}, {5, 22}, {4, 14}, {3, 10}, {2, 6}, {1, 4}}),
        warm_(raster::mix(seed, 2), {{8, 48}, {6, 16}}),
        cool_(raster::mix(seed, 3), {{8, 48}, {6, 16}}),
        bend_x_(raster::mix(seed, 5), {{8, 40}, {6, 12}}),
        bend_y_(raster::mix(seed, 6), {{8, 40}, {6, 12}}) {
    SeededRandom random(raster::mix(seed, 4));
    auto between = [&](std::int64_t low, std::int64_t high) { return raster::between(random, low, high); };
    const std::int64_t gx = between(-60, 60);
    gy_ = between(-60, 60);
    for (auto& t : tint_) t = between(-20, 20) * 256;
    gradient_x_.resize(static_cast<std::size_t>(width));
    for (int x = 0; x < width; ++x) {
      gradient_x_[static_cast<std::size_t>(x)] =
          static_cast<std::int32_t>(gx * (2 * x - width) * 256 / (2 * width));
    }
    const std::int64_t side = std::min(width, height);
    const std::int64_t shapes = between(12, 24);
    for (std::int64_t i = 0; i < shapes; ++i) {
      Painted p;
      p.shape.disc = random.below(5) < 3;
      p.shape.cx = between(0, width - 1);
      p.shape.cy = between(0, height - 1);
      p.shape.rx = between(side / 40 + 1, side / 6 + 1);
      p.shape.ry = p.shape.disc ? p.shape.rx : between(side / 40 + 1, side / 6 + 1);
      for (auto& c : p.colour) c = between(0, 255) * 256;
      p.alpha = between(150, 256);
      painted_.push_back(p);
    }
  }

  int width() const { return width_; }
  int height() const { return height_; }

  // Row y (clamped into the picture, so that filters see repeated edges) as RGB.
  void row(int y, std::uint8_t* rgb) const {
    y = std::clamp(y, 0, height_ - 1);
    const auto w = static_cast<std::size_t>(width_);
    std::vector<std::int32_t> light(w), warm(w), cool(w), bend_x(w), bend_y(w), coverage(w);
    warm_.add_row(y, 0, width_, warm.data());
    cool_.add_row(y, 0, width_, cool.data());
    bend_x_.add_row(y, 0, width_, bend_x.data());
    bend_y_.add_row(y, 0, width_, bend_y.data());
    // The light is read along coordinates bent by two slower noises (domain
    // warping): swirls and strata like clouds, rock or foliage instead of
    // the blobs plain value noise gives.
    for (std::size_t x = 0; x < w; ++x) {
      light[x] = light_.at(static_cast<std::int64_t>(x) * 256 + bend_x[x], std::int64_t{y} * 256 + bend_y[x]);
    }
    const std::int64_t gradient_y = gy_ * (2 * y - height_) * 256 / (2 * height_);
    // Channels in 1/256 units until the end.
    std::vector<std::array<std::int32_t, 3>> colour(w);
    for (std::size_t x = 0; x < w; ++x) {
      const std::int32_t l = 128 * 256 + light[x] + gradient_x_[x] + static_cast<std::int32_t>(gradient_y);
      colour[x] = {l + warm[x] + tint_[0], l - (warm[x] + cool[x]) / 2 + tint_[1], l + cool[x] + tint_[2]};
    }
    for (const Painted& p : painted_) {
      const raster::Span span = raster::shape_row(p.shape, y, width_, coverage.data());
      for (int x = span.from; x <= span.to; ++x) {
        const auto i = static_cast<std::size_t>(x);
        const std::int64_t weight = coverage[i] * p.alpha >> 8;
        // The shape keeps some of the light's texture, as a lit surface would.
        const std::int64_t texture = light[i] / 2;
        for (int c = 0; c < 3; ++c) {
          const std::int64_t target = p.colour[c] + texture;
          colour[i][c] += static_cast<std::int32_t>(((target - colour[i][c]) * weight) >> 8);
        }
      }
    }
    for (std::size_t x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) rgb[3 * x + c] = raster::clamp_byte((colour[x][c] + 128) >> 8);
    }
  }

 private:
  struct Painted {
    raster::Shape shape;
    std::array<std::int64_t, 3> colour{};
    std::int64_t alpha = 256;
  };

  int width_;
  int height_;
  raster::ValueNoise light_, warm_, cool_, bend_x_, bend_y_;
  std::int64_t gy_ = 0;
  std::array<std::int32_t, 3> tint_{};
  std::vector<std::int32_t> gradient_x_;
  std::vector<Painted> painted_;
};

// Rows [first, first + count) of the source, edge rows repeated past the picture.
std::vector<std::uint8_t> source_rows(const ImageSource& source, int first, int count) {
  const auto stride = static_cast<std::size_t>(source.width()) * 3;
  std::vector<std::uint8_t> rgb(stride * static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) source.row(first + i, rgb.data() + stride * static_cast<std::size_t>(i));
  return rgb;
}

// ---- Operations -------------------------------------------------------------

// The 5-tap binomial kernel 1 4 6 4 1 (a Gaussian of sigma 1) both ways, in
// integers: `rows` input rows give rows - 4 output rows, each centred on input
// row i + 2; columns past the edges repeat the edge.
std::vector<std::uint8_t> gaussian5(const std::vector<std::uint8_t>& in, int width, int rows) {
  const auto w = static_cast<std::size_t>(width);
  std::vector<std::uint16_t> across(in.size());
  for (std::size_t r = 0; r < static_cast<std::size_t>(rows); ++r) {
    const std::uint8_t* row = in.data() + r * w * 3;
    std::uint16_t* out = across.data() + r * w * 3;
    for (std::size_t x = 0; x < w; ++x) {
      auto at = [&](std::ptrdiff_t dx, int c) {
        const auto xx = std::clamp<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(x) + dx, 0,
                                                   static_cast<std::ptrdiff_t>(w) - 1);
        return static_cast<unsigned>(row[static_cast<std::size_t>(xx) * 3 + static_cast<std::size_t>(c)]);
      };
      for (int c = 0; c < 3; ++c) {
        out[x * 3 + static_cast<std::size_t>(c)] = static_cast<std::uint16_t>(
            at(-2, c) + 4 * at(-1, c) + 6 * at(0, c) + 4 * at(1, c) + at(2, c));
      }
    }
  }
  const std::size_t stride = w * 3;
  std::vector<std::uint8_t> out(stride * static_cast<std::size_t>(rows - 4));
  for (std::size_t r = 0; r + 4 < static_cast<std::size_t>(rows); ++r) {
    const std::uint16_t* a = across.data() + r * stride;
    for (std::size_t i = 0; i < stride; ++i) {
      const unsigned sum = a[i] + 4u * a[i + stride] + 6u * a[i + 2 * stride] +
                           4u * a[i + 3 * stride] + a[i + 4 * stride];
      out[r * stride + i] = static_cast<std::uint8_t>((sum + 128) >> 8);
    }
  }
  return out;
}

// The contrast stretch of "enhance": the levels come from a fixed set of
// sample rows of the whole picture, so every band stretches alike and a band
// can still be made alone.
using Levels = std::array<std::uint8_t, 256>;

Levels stretch_levels(const ImageSource& source) {
  constexpr int kSampleRows = 16;
  std::array<std::uint64_t, 256> histogram{};
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(source.width()) * 3);
  for (int k = 0; k < kSampleRows; ++k) {
    source.row((2 * k + 1) * source.height() / (2 * kSampleRows), rgb.data());
    for (std::size_t i = 0; i < rgb.size(); i += 3) {
      ++histogram[(77u * rgb[i] + 150u * rgb[i + 1] + 29u * rgb[i + 2] + 128) >> 8];
    }
  }
  // The darkest and brightest 1 % are let go to black and white.
  const std::uint64_t total = static_cast<std::uint64_t>(kSampleRows) * static_cast<std::uint64_t>(source.width());
  const std::uint64_t clip = total / 100;
  int low = 0, high = 255;
  for (std::uint64_t seen = 0; low < 255 && (seen += histogram[static_cast<std::size_t>(low)]) <= clip;) ++low;
  for (std::uint64_t seen = 0; high > 0 && (seen += histogram[static_cast<std::size_t>(high)]) <= clip;) --high;
  Levels levels;
  for (int v = 0; v < 256; ++v) levels[static_cast<std::size_t>(v)] = static_cast<std::uint8_t>(v);
  // A nearly flat picture has nothing to stretch; spreading it would only amplify its grain.
  if (high - low < 32) return levels;
  for (int v = 0; v < 256; ++v) {
    const int range = high - low;
    levels[static_cast<std::size_t>(v)] =
        v <= low ? 0 : raster::clamp_byte(((v - low) * 255 * 2 + range) / (2 * range));
  }
  return levels;
}

ImageBand make_band(const ImageTask& task, const ImageSource& source, const Levels& levels, int band) {
  ImageBand out;
  out.width = task.out_width();
  const int first = band * kImageBandRows;
  out.height = std::min(kImageBandRows, task.out_height() - first);
  const auto stride = static_cast<std::size_t>(out.width) * 3;
  switch (task.operation) {
    case Operation::compress:
      out.rgb = source_rows(source, first, out.height);
      break;
    case Operation::resize: {
      // The 2 x 2 box: each output pixel is the mean of the four it covers.
      const std::vector<std::uint8_t> in = source_rows(source, 2 * first, 2 * out.height);
      const std::size_t in_stride = static_cast<std::size_t>(task.width) * 3;
      out.rgb.resize(stride * static_cast<std::size_t>(out.height));
      for (std::size_t r = 0; r < static_cast<std::size_t>(out.height); ++r) {
        const std::uint8_t* top = in.data() + 2 * r * in_stride;
        const std::uint8_t* bottom = top + in_stride;
        for (std::size_t i = 0; i < stride; ++i) {
          const std::size_t x = i / 3, c = i % 3;
          const unsigned sum = top[6 * x + c] + top[6 * x + 3 + c] + bottom[6 * x + c] + bottom[6 * x + 3 + c];
          out.rgb[r * stride + i] = static_cast<std::uint8_t>((sum + 2) >> 2);
        }
      }
      break;
    }
    case Operation::filter:
      out.rgb = gaussian5(source_rows(source, first - 2, out.height + 4), out.width, out.height + 4);
      break;
    case Operation::enhance: {
      std::vector<std::uint8_t> stretched = source_rows(source, first - 2, out.height + 4);
      for (auto& v : stretched) v = levels[v];
      const std::vector<std::uint8_t> blurred = gaussian5(stretched, out.width, out.height + 4);
      // Unsharp mask of amount 1: the detail the blur takes away is added once more.
      out.rgb.resize(blurred.size());
      for (std::size_t i = 0; i < blurred.size(); ++i) {
        const int s = stretched[i + 2 * stride];
        out.rgb[i] = raster::clamp_byte(2 * s - blurred[i]);
      }
      break;
    }
  }
  return out;
}

// ---- Encoders -----------------------------------------------------------------

[[noreturn]] void encoding_failed() { throw std::runtime_error("图像编码失败"); }

// libjpeg reports errors by a callback that must not return; it jumps back
// here. Only plain data lives in this frame, so the jump skips no destructor.
struct JpegJob {
  jpeg_compress_struct info;
  jpeg_error_mgr error;
  std::jmp_buf jump;
  unsigned char* out = nullptr;
  unsigned long size = 0;
};

void jpeg_fail(j_common_ptr info) { std::longjmp(static_cast<JpegJob*>(info->client_data)->jump, 1); }

bool run_jpeg(JpegJob& job, const ImageBand& band, int quality) {
  job.info.err = jpeg_std_error(&job.error);
  job.error.error_exit = jpeg_fail;
  job.info.client_data = &job;
  if (setjmp(job.jump)) {
    jpeg_destroy_compress(&job.info);
    return false;
  }
  jpeg_create_compress(&job.info);
  jpeg_mem_dest(&job.info, &job.out, &job.size);
  job.info.image_width = static_cast<JDIMENSION>(band.width);
  job.info.image_height = static_cast<JDIMENSION>(band.height);
  job.info.input_components = 3;
  job.info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&job.info);
  // The integer DCT gives the same coefficients on every build; the float and
  // fast ones depend on the machine's arithmetic paths.
  job.info.dct_method = JDCT_ISLOW;
  jpeg_set_quality(&job.info, quality, TRUE);
  jpeg_start_compress(&job.info, TRUE);
  const auto stride = static_cast<std::size_t>(band.width) * 3;
  while (job.info.next_scanline < job.info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(band.rgb.data() + stride * job.info.next_scanline);
    jpeg_write_scanlines(&job.info, &row, 1);
  }
  jpeg_finish_compress(&job.info);
  jpeg_destroy_compress(&job.info);
  return true;
}

std::vector<std::uint8_t> encode_jpeg(const ImageBand& band, int quality) {
  JpegJob job{};
  const bool done = run_jpeg(job, band, quality);
  std::vector<std::uint8_t> bytes;
  if (done) bytes.assign(job.out, job.out + job.size);
  std::free(job.out);
  if (!done) encoding_failed();
  return bytes;
}

struct PngJob {
  std::jmp_buf jump;
  // Filled through the write callback, which must not throw into libpng's C frames.
  std::vector<std::uint8_t>* bytes = nullptr;
  bool out_of_memory = false;
};

void png_fail(png_structp png, png_const_charp) {
  std::longjmp(static_cast<PngJob*>(png_get_error_ptr(png))->jump, 1);
}
void png_quiet(png_structp, png_const_charp) {}

void png_append(png_structp png, png_bytep data, png_size_t length) {
  auto* job = static_cast<PngJob*>(png_get_io_ptr(png));
  try {
    job->bytes->insert(job->bytes->end(), data, data + length);
  } catch (...) {
    job->out_of_memory = true;
  }
}

bool run_png(PngJob& job, const ImageBand& band, int level) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &job, png_fail, png_quiet);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(job.jump)) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &job, png_append, nullptr);
  png_set_compression_level(png, level);
  png_set_IHDR(png, info, static_cast<png_uint_32>(band.width), static_cast<png_uint_32>(band.height), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const auto stride = static_cast<std::size_t>(band.width) * 3;
  for (int r = 0; r < band.height; ++r) {
    png_write_row(png, band.rgb.data() + stride * static_cast<std::size_t>(r));
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

std::vector<std::uint8_t> encode_png(const ImageBand& band, int level) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(band.rgb.size() + 4096);
  PngJob job{};
  job.bytes = &bytes;
  if (!run_png(job, band, level) || job.out_of_memory) encoding_failed();
  return bytes;
}

std::vector<std::uint8_t> encode_webp(const ImageBand& band, int quality) {
  std::uint8_t* out = nullptr;
  const std::size_t size = WebPEncodeRGB(band.rgb.data(), band.width, band.height, band.width * 3,
                                         static_cast<float>(quality), &out);
  if (size == 0) encoding_failed();
  std::vector<std::uint8_t> bytes(out, out + size);
  WebPFree(out);
  return bytes;
}

std::vector<std::uint8_t> encode(const ImageTask& task, const ImageBand& band) {
  // "compress" is the low-quality setting; the other operations keep their output well.
  const bool low = task.operation == Operation::compress;
  switch (task.format) {
    case Format::jpeg:
      return encode_jpeg(band, low ? 40 : 90);
    case Format::png:
      return encode_png(band, low ? 9 : 6);
    case Format::webp:
      break;
  }
  return encode_webp(band, low ? 40 : 90);
}

Levels levels_for(const ImageTask& task, const ImageSource& source) {
  if (task.operation == Operation::enhance) return stretch_levels(source);
  return {};
}

std::string band_digest(const ImageBand& band) { return sha256_hex(band.rgb.data(), band.rgb.size()); }

constexpr raster::PartKeys kBandKeys{"bands", "bandBytes", "size"};

const char* const kOperationNames[] = {"resize", "filter", "enhance", "compress"};
const char* const kFormatNames[] = {"jpeg", "png", "webp"};

}  // namespace

int image_band_count(const json& params) { return read_task(params).bands(); }

ImageBand image_band(const json& params, int band) {
  const ImageTask task = read_task(params);
  raster::check_picks({band}, task.bands());
  const ImageSource source(task.seed, task.width, task.height);
  return make_band(task, source, levels_for(task, source), band);
}

std::vector<std::uint8_t> encode_image_band(const json& params, const ImageBand& band) {
  return encode(read_task(params), band);
}

json run_image_processing(const json& params, const WorkContext& ctx) {
  const ImageTask task = read_task(params);
  const ImageSource source(task.seed, task.width, task.height);
  const Levels levels = levels_for(task, source);
  const int count = task.bands();
  std::vector<std::string> digests(static_cast<std::size_t>(count));
  std::vector<std::uint64_t> sizes(static_cast<std::size_t>(count));
  raster::for_each_part(count, ctx, [&](int b) {
    const ImageBand band = make_band(task, source, levels, b);
    digests[static_cast<std::size_t>(b)] = band_digest(band);
    sizes[static_cast<std::size_t>(b)] = encode(task, band).size();
  });
  json result = {{"operation", kOperationNames[static_cast<int>(task.operation)]},
                 {"processed", true},
                 {"width", task.width},
                 {"height", task.height},
                 {"format", kFormatNames[static_cast<int>(task.format)]}};
  raster::add_parts(result, kBandKeys, digests, sizes);
  return result;
}

std::optional<std::string> check_image_processing(const json& params, const json& result,
                                                  const std::vector<int>& picked_bands) {
  const ImageTask task = read_task(params);
  const int count = task.bands();
  raster::check_picks(picked_bands, count);
  if (!result.is_object()) return "结果校验失败: 结果格式错误";
  using raster::echoes;
  if (!echoes(result, "operation", kOperationNames[static_cast<int>(task.operation)]) ||
      !echoes(result, "format", kFormatNames[static_cast<int>(task.format)]) ||
      !echoes(result, "width", task.width) || !echoes(result, "height", task.height) ||
      !echoes(result, "processed", true)) {
    return "结果校验失败: 回显字段与任务不符";
  }
  raster::PartClaims claims;
  if (auto reason = raster::read_parts(result, kBandKeys, count, claims)) return reason;
  const ImageSource source(task.seed, task.width, task.height);
  const Levels levels = levels_for(task, source);
  for (int b : picked_bands) {
    const auto i = static_cast<std::size_t>(b);
    const ImageBand band = make_band(task, source, levels, b);
    if (band_digest(band) != claims.digests[i]) return "结果校验失败: 图像分块校验不一致";
    if (!raster::size_close(claims.bytes[i], encode(task, band).size(), kSizeTolerancePercent,
                            kSizeToleranceBytes)) {
      return "结果校验失败: 图像分块编码大小不符";
    }
  }
  return std::nullopt;
}

}  // namespace zeq::workloads
