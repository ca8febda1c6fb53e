// image_processing: the node's pixels and sizes must be the ones the service
// makes again, the operations must do to the picture what their names say,
// the bands must be real images in their format, and a result that was not
// earned must be refused.
#include "workloads/digest.h"
#include "workloads/image.h"

#include <gtest/gtest.h>

#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <stdexcept>

namespace zeq::workloads {
namespace {

using nlohmann::json;

// The seed is a json value rather than an integer, so a test can send it as a number or as decimal
// text. Each inner pair starts with a string, which makes nlohmann build an object from the list.
// The default 200 rows split into bands of 64, 64, 64 and 8.
json params(const char* operation, const char* format = "png", int width = 256, int height = 200,
            json seed = 42) {
  return {{"operation", operation}, {"format", format}, {"width", width}, {"height", height}, {"seed", seed}};
}

// The null second member of WorkContext is the stop flag left out, so these runs go to their end.
json run(const json& p, int threads = 1) { return run_image_processing(p, WorkContext{threads, nullptr}); }

// Lists the indices 0 to count - 1. Given to the check as its picks, it leaves no band of the task
// out.
std::vector<int> all_bands(const json& p) {
  std::vector<int> bands(static_cast<std::size_t>(image_band_count(p)));
  for (std::size_t i = 0; i < bands.size(); ++i) bands[i] = static_cast<int>(i);
  return bands;
}

// Mean absolute second difference along the rows: the fine detail a blur
// removes and a sharpening adds, blind to smooth gradients.
double roughness(const ImageBand& band) {
  double sum = 0;
  for (int y = 0; y < band.height; ++y) {
    // x counts samples, three to a pixel. Leaving out the first and last three of a row keeps i -
    // 3 and i + 3 on the same colour of the neighbouring pixels and within the same row.
    for (int x = 3; x + 3 < band.width * 3; ++x) {
      const std::size_t i = static_cast<std::size_t>(y * band.width * 3 + x);
      // The bytes are promoted to int, so a negative difference doesn't wrap. Samples 10, 20, 10
      // add 20, while an even ramp 10, 20, 30 adds 0.
      sum += std::abs(2 * band.rgb[i] - band.rgb[i - 3] - band.rgb[i + 3]);
    }
  }
  // The divisor also counts the edge samples that added nothing. That does no harm to a comparison
  // between bands of the same size, which the caller asserts first.
  return sum / static_cast<double>(band.rgb.size());
}

// Needs at least one value: an empty vector divides 0 by 0, and the resulting NaN fails any
// EXPECT_NEAR.
double mean(const std::vector<std::uint8_t>& v) {
  double sum = 0;
  for (auto b : v) sum += b;
  return sum / static_cast<double>(v.size());
}

// Reads b up to the length of a, so b must be at least as long. The caller asserts the decoded
// width and height before it comes here.
double mean_abs_difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += std::abs(a[i] - b[i]);
  return sum / static_cast<double>(a.size());
}

// Spread of the picture's values between its 1st and 99th percentile.
int spread(const ImageBand& band) {
  // Sorts a copy, because the band's own samples must keep their picture order.
  std::vector<std::uint8_t> sorted = band.rgb;
  std::sort(sorted.begin(), sorted.end());
  // A band of 256 x 8 pixels has 6144 samples, so this takes sorted[6082] minus sorted[61].
  // Leaving out the outer hundredths keeps a few extreme samples from deciding the figure. The
  // band must not be empty.
  return sorted[sorted.size() * 99 / 100] - sorted[sorted.size() / 100];
}

// ---- decoders, to show the bands are real images -------------------------------

ImageBand decode_jpeg(const std::vector<std::uint8_t>& bytes) {
  jpeg_decompress_struct info;
  jpeg_error_mgr error;
  // The error manager has to be in place before jpeg_create_decompress, which may already report
  // through it. Its standard handler ends the process on a fatal error, so badly broken bytes stop
  // the whole test program instead of failing one expectation.
  info.err = jpeg_std_error(&error);
  jpeg_create_decompress(&info);
  // libjpeg reads straight from this buffer, so bytes must stay alive until decompression is
  // finished.
  jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  EXPECT_EQ(jpeg_read_header(&info, TRUE), JPEG_HEADER_OK);
  // Reading the header fills in a default output colour space, so the choice of RGB must come
  // after it and before jpeg_start_decompress.
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  // The output sizes are settled by jpeg_start_decompress, hence the band is only made now.
  ImageBand out{static_cast<int>(info.output_width), static_cast<int>(info.output_height), {}};
  out.rgb.resize(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height) * 3);
  while (info.output_scanline < info.output_height) {
    // jpeg_read_scanlines advances output_scanline, so the row address is worked out anew each
    // time. At width 300, scanline 2 starts at byte 2 * 300 * 3 = 1800.
    JSAMPROW row = out.rgb.data() + static_cast<std::size_t>(info.output_scanline) * static_cast<std::size_t>(out.width) * 3;
    jpeg_read_scanlines(&info, &row, 1);
  }
  // Finishing is only allowed once every scanline has been read, which the loop's condition
  // ensures.
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return out;
}

ImageBand decode_png(const std::vector<std::uint8_t>& bytes) {
  // libpng's simplified interface wants the structure zeroed and its version set before the first
  // call.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return {};
  // Must be set between the two calls: PNG_IMAGE_SIZE below is computed from the format, and the
  // finishing call converts the pixels to it.
  image.format = PNG_FORMAT_RGB;
  ImageBand out{static_cast<int>(image.width), static_cast<int>(image.height), {}};
  out.rgb.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 asks for rows packed without gaps, the layout the comparisons expect.
  if (!png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr)) return {};
  return out;
}

ImageBand decode_webp(const std::vector<std::uint8_t>& bytes) {
  int width = 0, height = 0;
  // The buffer returned belongs to the caller. It is copied into the band and then given back with
  // WebPFree; a null means the bytes could not be decoded.
  std::uint8_t* rgb = WebPDecodeRGB(bytes.data(), bytes.size(), &width, &height);
  if (!rgb) return {};
  ImageBand out{width, height, std::vector<std::uint8_t>(rgb, rgb + static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3)};
  WebPFree(rgb);
  return out;
}

// ---- determinism ---------------------------------------------------------------

TEST(ImageProcessing, SameTaskGivesTheSameResultOnAnyThreadCount) {
  for (const char* operation : {"resize", "filter", "enhance", "compress"}) {
    SCOPED_TRACE(operation);
    const json p = params(operation, "webp");
    const json one = run(p, 1);
    // Whole results are compared, so no field may depend on timing or on which thread made a band.
    EXPECT_EQ(one, run(p, 3));
    EXPECT_EQ(one["bands"].size(), static_cast<std::size_t>(image_band_count(p)));
  }
}

TEST(ImageProcessing, SeedIsTakenAsNumberOrDecimalStringAndChangesEveryBand) {
  // 9007199254740992 is 2^53. One more is refused as a number, as the test of bad parameters
  // shows, so this is the top of the numeric form.
  const json by_number = run(params("filter", "png", 256, 200, 9007199254740992ULL));
  EXPECT_EQ(by_number, run(params("filter", "png", 256, 200, "9007199254740992")));
  // Beyond 2^53 only the string form is allowed.
  EXPECT_NO_THROW(image_band_count(params("filter", "png", 256, 200, "18446744073709551615")));

  const json other = run(params("filter", "png", 256, 200, 9007199254740991ULL));
  ASSERT_EQ(by_number["bands"].size(), other["bands"].size());
  // Looking at the checksum alone would pass if just one band had changed, so each band is
  // compared with its counterpart.
  for (std::size_t i = 0; i < other["bands"].size(); ++i) EXPECT_NE(by_number["bands"][i], other["bands"][i]);
  EXPECT_NE(by_number["checksum"], other["checksum"]);
}

// ---- the operations -------------------------------------------------------------

TEST(ImageProcessing, ResizeHalvesThePictureWithEachPixelWithinTheFourItCovers) {
  // Both halvings round down: width 257 gives 128, leaving the last source column out, and 300
  // rows give 150, split into bands of 64, 64 and 22.
  const json p = params("resize", "png", 257, 300);
  EXPECT_EQ(image_band_count(p), 3);  // 150 output rows
  const ImageBand half = image_band(p, 1);
  ASSERT_EQ(half.width, 128);
  ASSERT_EQ(half.height, 64);
  // The source rows 128..255 are bands 2 and 3 of the untouched picture.
  const ImageBand top = image_band(params("compress", "png", 257, 300), 2);
  const ImageBand bottom = image_band(params("compress", "png", 257, 300), 3);
  // Joining the two bands puts source row 128 at index 0, so output row y of this band covers rows
  // 2y and 2y + 1 of the joined samples.
  std::vector<std::uint8_t> source = top.rgb;
  source.insert(source.end(), bottom.rgb.begin(), bottom.rgb.end());
  // The source keeps its odd width, so its rows are 771 samples long while the output's are 384.
  const std::size_t stride = 257 * 3;
  for (std::size_t y = 0; y < 64; ++y) {
    for (std::size_t i = 0; i < 128 * 3; ++i) {
      // Splits a sample index into pixel and colour. For i = 4, x = 1 and c = 1, so the covered
      // samples of a source row are 6 + 1 = 7 and, one pixel on, 10.
      const std::size_t x = i / 3, c = i % 3;
      const std::uint8_t covered[] = {source[2 * y * stride + 6 * x + c], source[2 * y * stride + 6 * x + 3 + c],
                                      source[(2 * y + 1) * stride + 6 * x + c],
                                      source[(2 * y + 1) * stride + 6 * x + 3 + c]};
      const std::uint8_t v = half.rgb[y * 128 * 3 + i];
      // The bounds leave the way of averaging and rounding open, yet a pixel taken from the wrong
      // place soon falls outside them.
      ASSERT_GE(v, *std::min_element(std::begin(covered), std::end(covered))) << y << "," << i;
      ASSERT_LE(v, *std::max_element(std::begin(covered), std::end(covered))) << y << "," << i;
    }
  }
  // Only near, since rounding and the uncovered last source column both move the mean a little.
  EXPECT_NEAR(mean(half.rgb), mean(source), 1.0);
}

TEST(ImageProcessing, FilterBlursAndEnhanceStretchesAndSharpens) {
  for (int band : {0, 3}) {  // the top edge and the short last band
    SCOPED_TRACE(band);
    // The pixels of the compress operation stand for the untouched picture that the other two
    // operations are measured against.
    const ImageBand source = image_band(params("compress"), band);
    const ImageBand blurred = image_band(params("filter"), band);
    const ImageBand enhanced = image_band(params("enhance"), band);
    ASSERT_EQ(blurred.rgb.size(), source.rgb.size());
    ASSERT_EQ(enhanced.rgb.size(), source.rgb.size());
    EXPECT_LT(roughness(blurred), 0.6 * roughness(source));
    // A blur moves brightness between neighbours but should neither add nor remove much of it.
    EXPECT_NEAR(mean(blurred.rgb), mean(source.rgb), 1.0);
    EXPECT_GT(roughness(enhanced), 1.3 * roughness(source));
    EXPECT_GT(spread(enhanced), spread(source));
  }
}

// Both encodings get the same pixels and differ only in the operation named in the parameters, so
// any difference in size comes from the encoder settings chosen for it.
TEST(ImageProcessing, CompressKeepsFewerBytesThanTheOtherOperationsWouldForTheSamePixels) {
  for (const char* format : {"jpeg", "png", "webp"}) {
    SCOPED_TRACE(format);
    const ImageBand source = image_band(params("compress", format), 1);
    const auto low = encode_image_band(params("compress", format), source);
    const auto kept = encode_image_band(params("filter", format), source);
    EXPECT_LT(low.size(), kept.size());
  }
}

// ---- real encoded output ---------------------------------------------------------

TEST(ImageProcessing, EachBandIsARealImageOfItsSizeInItsFormat) {
  struct Case {
    const char* format;
    std::function<ImageBand(const std::vector<std::uint8_t>&)> decode;
    double max_error;  // mean per sample; PNG is lossless
  };
  const Case cases[] = {{"jpeg", decode_jpeg, 4.0}, {"png", decode_png, 0.0}, {"webp", decode_webp, 4.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    const json p = params("filter", c.format, 300, 150);
    // 150 rows make bands of 64, 64 and 22, so this is the short last one.
    const ImageBand band = image_band(p, 2);
    ASSERT_EQ(band.height, 150 - 128);
    const std::vector<std::uint8_t> bytes = encode_image_band(p, band);
    const ImageBand decoded = c.decode(bytes);
    // These stop the test on a wrong size, before the comparison below would index two bands of
    // different lengths.
    ASSERT_EQ(decoded.width, 300);
    ASSERT_EQ(decoded.height, band.height);
    EXPECT_LE(mean_abs_difference(decoded.rgb, band.rgb), c.max_error);
    // Ties the byte count in the full result to the length of the encoding just decoded.
    EXPECT_EQ(run(p)["bandBytes"][2], bytes.size());
  }
}

TEST(ImageProcessing, SizeIsTheBandBytesInKilobytes) {
  const json result = run(params("enhance", "png"));
  std::uint64_t total = 0;
  for (const auto& b : result["bandBytes"]) total += b.get<std::uint64_t>();
  EXPECT_GT(total, 20000u);  // a photograph-like picture is far from a flat one
  // Adding 512 before the division rounds to the nearest kilobyte: 1535 bytes give 1, 1536 give 2.
  EXPECT_EQ(result["size"], (total + 512) / 1024);
  std::string joined;
  // The checksum is taken over the digests' hex text, joined in band order, so moving a band
  // changes it too.
  for (const auto& d : result["bands"]) joined += d.get<std::string>();
  EXPECT_EQ(result["checksum"], sha256_hex(joined));
}

// ---- the service's check ---------------------------------------------------------

// Makes `result` consistent again after a forgery of its parts, so that the
// check has to find the forgery itself rather than a stale sum.
void reseal(json& result) {
  std::string joined;
  std::uint64_t total = 0;
  // Throws if a digest is not a string or a size not a number, so forgeries that put such values
  // in must not be resealed.
  for (const auto& d : result["bands"]) joined += d.get<std::string>();
  for (const auto& b : result["bandBytes"]) total += b.get<std::uint64_t>();
  result["checksum"] = sha256_hex(joined);
  // At least 1, because a total under 512 bytes would otherwise round to 0.
  result["size"] = std::max<std::uint64_t>(1, (total + 512) / 1024);
}

TEST(ImageProcessing, CheckAcceptsTheHonestResultForEveryFormat) {
  for (const char* format : {"jpeg", "png", "webp"}) {
    SCOPED_TRACE(format);
    const json p = params("enhance", format);
    // An empty optional means accepted; anything else is the reason for the refusal.
    EXPECT_EQ(check_image_processing(p, run(p, 2), all_bands(p)), std::nullopt);
  }
}

TEST(ImageProcessing, CheckRefusesForgedResults) {
  const json p = params("filter", "png");
  const json honest = run(p);
  const json other_seed = run(params("filter", "png", 256, 200, 43));
  struct Case {
    const char* name;
    std::function<void(json&)> forge;
    const char* reason;
  };
  // The check below picks bands 1 and 2. Forged digests and sizes that only a recomputation can
  // expose sit in band 1, while faults of form in bands 0 and 3 have to be found without redoing
  // those bands.
  const Case cases[] = {
      {"random band digest", [](json& r) { r["bands"][1] = sha256_hex("made up"); reseal(r); }, "图像分块校验不一致"},
      {"band digest of another seed",
       [&](json& r) { r["bands"][1] = other_seed["bands"][1]; reseal(r); }, "图像分块校验不一致"},
      {"band bytes 30 % high",
       [](json& r) { r["bandBytes"][1] = r["bandBytes"][1].get<std::uint64_t>() * 13 / 10; reseal(r); },
       "图像分块编码大小不符"},
      {"band bytes 30 % low",
       [](json& r) { r["bandBytes"][1] = r["bandBytes"][1].get<std::uint64_t>() * 7 / 10; reseal(r); },
       "图像分块编码大小不符"},
      {"size not the sum", [](json& r) { r["size"] = r["size"].get<int>() + 2; }, "输出大小与分块字节数不符"},
      {"checksum of other bands", [](json& r) { r["checksum"] = sha256_hex("x"); }, "校验和与分块不符"},
      {"whole result of another seed", [&](json& r) { r = other_seed; }, "图像分块校验不一致"},
      {"operation", [](json& r) { r["operation"] = "resize"; }, "回显字段与任务不符"},
      {"format", [](json& r) { r["format"] = "jpeg"; }, "回显字段与任务不符"},
      {"width", [](json& r) { r["width"] = 255; }, "回显字段与任务不符"},
      {"height as text", [](json& r) { r["height"] = "200"; }, "回显字段与任务不符"},
      {"not processed", [](json& r) { r["processed"] = false; }, "回显字段与任务不符"},
      {"a band missing", [](json& r) { r["bands"].erase(3); reseal(r); }, "分块数量不正确"},
      {"a size too many", [](json& r) { r["bandBytes"].push_back(100); reseal(r); }, "分块数量不正确"},
      {"no band sizes", [](json& r) { r.erase("bandBytes"); }, "分块数量不正确"},
      {"digest in capitals",
       [](json& r) {
         std::string d = r["bands"][0];
         // Digits come through unchanged, so only the letters a to f make this differ from the
         // honest digest.
         std::transform(d.begin(), d.end(), d.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
         r["bands"][0] = d;
       },
       "分块格式错误"},
      {"negative size", [](json& r) { r["bandBytes"][0] = -5; }, "分块格式错误"},
      {"size as text", [](json& r) { r["bandBytes"][0] = "5000"; }, "分块格式错误"},
      {"not an object", [](json& r) { r = json::array(); }, "结果格式错误"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy, so one forgery never hides behind another.
    json forged = honest;
    c.forge(forged);
    const auto reason = check_image_processing(p, forged, {1, 2});
    // Has to be an ASSERT, since the next line reads the optional's value.
    ASSERT_TRUE(reason.has_value());
    EXPECT_NE(reason->find(c.reason), std::string::npos) << *reason;
  }
}

TEST(ImageProcessing, CheckAllowsAnotherEncoderVersionsSmallSizeDrift) {
  const json p = params("filter", "webp");
  json result = run(p);
  // Ten percent more must pass, while the forgeries above show that thirty percent either way must
  // not. The limit lies somewhere between.
  result["bandBytes"][1] = result["bandBytes"][1].get<std::uint64_t>() * 11 / 10;
  // Brings the total size back in line, so that only the changed byte count is left to judge.
  reseal(result);
  EXPECT_EQ(check_image_processing(p, result, {1}), std::nullopt);
}

// ---- bad parameters and stopping --------------------------------------------------

TEST(ImageProcessing, BadParametersAreRefusedWithAClearText) {
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    const char* text;
  };
  // Two texts are told apart: one for a value that is missing, unknown or of the wrong kind, the
  // other for a proper number outside its limits. So -1 as a number is out of limits, but "-1" as
  // text is no valid seed.
  const Case cases[] = {
      {"params not an object", [](json& p) { p = json::array(); }, "任务参数无效"},
      {"unknown operation", [](json& p) { p["operation"] = "rotate"; }, "任务参数无效"},
      {"operation missing", [](json& p) { p.erase("operation"); }, "任务参数无效"},
      {"unknown format", [](json& p) { p["format"] = "gif"; }, "任务参数无效"},
      {"width as text", [](json& p) { p["width"] = "256"; }, "任务参数无效"},
      {"width with a fraction", [](json& p) { p["width"] = 256.5; }, "任务参数无效"},
      {"width too small", [](json& p) { p["width"] = 8; }, "任务参数超出限制"},
      {"height negative", [](json& p) { p["height"] = -200; }, "任务参数超出限制"},
      {"height huge", [](json& p) { p["height"] = 4000000000ULL; }, "任务参数超出限制"},
      {"too many pixels", [](json& p) { p["width"] = 4096; p["height"] = 4096; }, "任务参数超出限制"},
      {"seed missing", [](json& p) { p.erase("seed"); }, "任务参数无效"},
      {"seed negative", [](json& p) { p["seed"] = -1; }, "任务参数超出限制"},
      {"seed number beyond 2^53", [](json& p) { p["seed"] = 9007199254740993ULL; }, "任务参数超出限制"},
      {"seed with a fraction", [](json& p) { p["seed"] = 1.5; }, "任务参数无效"},
      {"seed text not a number", [](json& p) { p["seed"] = "12a"; }, "任务参数无效"},
      {"seed text signed", [](json& p) { p["seed"] = "-1"; }, "任务参数无效"},
      {"seed text beyond 64 bits", [](json& p) { p["seed"] = "18446744073709551616"; }, "任务参数超出限制"},
      {"seed text empty", [](json& p) { p["seed"] = ""; }, "任务参数无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json p = params("filter");
    c.change(p);
    try {
      run(p);
      // Reached only if run did not throw.
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
  }
}

TEST(ImageProcessing, PicksOutsideTheTaskAreRefused) {
  const json p = params("filter");
  const json result = run(p);
  // The two indices just outside the valid range 0 to count - 1.
  for (int band : {-1, image_band_count(p)}) {
    // A bad pick throws, whereas a bad result comes back as a reason, so the two cannot be mixed
    // up by the caller.
    EXPECT_THROW(check_image_processing(p, result, {band}), std::invalid_argument);
    EXPECT_THROW(image_band(p, band), std::invalid_argument);
  }
}

TEST(ImageProcessing, StopsWhenAsked) {
  const std::atomic<bool> stop{true};
  // The flag is set before the work begins. With three threads the Stopped exception must still
  // reach the calling thread.
  EXPECT_THROW(run_image_processing(params("filter"), WorkContext{1, &stop}), Stopped);
  EXPECT_THROW(run_image_processing(params("filter"), WorkContext{3, &stop}), Stopped);
}

}  // namespace
}  // namespace zeq::workloads
