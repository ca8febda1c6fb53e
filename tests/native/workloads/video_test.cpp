// video_encoding: the frames are a pure function of the seed, the segments
// are real streams that decode on their own to the frames they were made
// from, and a result that was not earned is refused.
#include "workloads/digest.h"
#include "workloads/video.h"

#include <gtest/gtest.h>

#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <stdexcept>

namespace zeq::workloads {
namespace {

using nlohmann::json;

// The defaults form one valid task, so a test names just the field it varies. The seed is json,
// not an int, because a task may carry it as a number or as text; 5 and "6" are both used below.
json params(const char* codec = "h264", int duration = 2, json seed = 5, const char* resolution = "480p",
            const char* bitrate = "2500k") {
  return {{"codec", codec},       {"resolution", resolution}, {"bitrate", bitrate},
          {"duration", duration}, {"seed", seed}};
}

// The null pointer means no stop flag is given, so the work runs to its end. The stop test builds
// its own WorkContext for that reason.
json run(const json& p, int threads = 1) { return run_video_encoding(p, WorkContext{threads, nullptr}); }

// The decoded frames' luma planes, tightly packed.
struct Decoded {
  int width = 0;
  int height = 0;
  std::vector<std::vector<std::uint8_t>> luma;
};

// A decoder's rows lie stride bytes apart, which can be more than the picture width. Copying width
// bytes from each row drops the padding, so index y * width + x means the same pixel here and in
// the source frame. The copy is also needed because the decoder owns the plane and may reuse it
// for the next packet. The size kept in out is that of the latest frame.
void keep_luma(Decoded& out, int width, int height, const std::uint8_t* plane, int stride) {
  out.width = width;
  out.height = height;
  std::vector<std::uint8_t> luma;
  for (int y = 0; y < height; ++y) luma.insert(luma.end(), plane + y * stride, plane + y * stride + width);
  out.luma.push_back(std::move(luma));
}

// Returns an empty result if no decoder can be created; the caller's assertion on the frame count
// then fails the test.
Decoded decode_h264(const std::vector<std::vector<std::uint8_t>>& packets) {
  Decoded out;
  ISVCDecoder* decoder = nullptr;
  if (WelsCreateDecoder(&decoder) != 0) return out;
  SDecodingParam param{};
  param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  EXPECT_EQ(decoder->Initialize(&param), 0);
  for (const auto& packet : packets) {
    unsigned char* planes[3] = {};
    SBufferInfo info{};
    EXPECT_EQ(decoder->DecodeFrameNoDelay(packet.data(), static_cast<int>(packet.size()), planes, &info), 0);
    // Status 1 means a picture came out of this call. Without it the plane pointers hold nothing
    // to copy, so the packet adds no frame and the count comes out short.
    if (info.iBufferStatus == 1) {
      const auto& buffer = info.UsrData.sSystemBuffer;
      keep_luma(out, buffer.iWidth, buffer.iHeight, planes[0], buffer.iStride[0]);
    }
  }
  // The decoder must be shut down before it is destroyed, and keep_luma has already copied the
  // pixels by then.
  decoder->Uninitialize();
  WelsDestroyDecoder(decoder);
  return out;
}

Decoded decode_vp9(const std::vector<std::vector<std::uint8_t>>& packets) {
  Decoded out;
  vpx_codec_ctx_t codec;
  if (vpx_codec_dec_init(&codec, vpx_codec_vp9_dx(), nullptr, 0) != VPX_CODEC_OK) return out;
  for (const auto& packet : packets) {
    EXPECT_EQ(vpx_codec_decode(&codec, packet.data(), static_cast<unsigned>(packet.size()), nullptr, 0), VPX_CODEC_OK);
    // The iterator must start at null for each packet; libvpx then hands out that packet's frames
    // one by one and returns null when there are none left.
    vpx_codec_iter_t iterator = nullptr;
    while (vpx_image_t* image = vpx_codec_get_frame(&codec, &iterator)) {
      // d_w and d_h are the displayed size. The stored image can be larger because of block
      // alignment, and using that size would break the comparison with the 854 wide source.
      keep_luma(out, static_cast<int>(image->d_w), static_cast<int>(image->d_h), image->planes[0], image->stride[0]);
    }
  }
  vpx_codec_destroy(&codec);
  return out;
}

// Peak signal to noise ratio of a decoded luma plane against its source, in dB.
double psnr(const std::vector<std::uint8_t>& decoded, const std::uint8_t* source) {
  // The source must hold at least as many bytes as the decoded plane, which must not be empty. A
  // whole I420 frame will do as source, since its luma comes first.
  double squared = 0;
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    // Both bytes are promoted to int before the subtraction, so 10 - 20 gives -10 and does not
    // wrap.
    const double d = decoded[i] - source[i];
    squared += d * d;
  }
  const double mse = squared / static_cast<double>(decoded.size());
  // The floor keeps the division finite when the planes are identical; such a pair scores about
  // 138 dB.
  return 10 * std::log10(255.0 * 255.0 / std::max(mse, 1e-9));
}

// ---- determinism and the frames ---------------------------------------------------------

TEST(VideoEncoding, SameTaskGivesTheSameResultOnAnyThreadCount) {
  for (const char* codec : {"h264", "vp9"}) {
    SCOPED_TRACE(codec);
    const json p = params(codec, 3);
    const json one = run(p, 1);
    // The whole results are compared, so a field that depended on timing, thread count or the
    // order in which segments finish would fail here. Three seconds make three segments, one for
    // each of the three threads.
    EXPECT_EQ(one, run(p, 3));
    EXPECT_EQ(one["frames"], 90);
    EXPECT_EQ(one["fps"], 30);
    EXPECT_EQ(one["segments"].size(), 3u);
  }
}

TEST(VideoEncoding, AnotherSeedGivesOtherFrames) {
  const json a = run(params("h264", 2, 5));
  const json b = run(params("h264", 2, "6"));
  for (std::size_t i = 0; i < 2; ++i) EXPECT_NE(a["segments"][i], b["segments"][i]);
  // Segments of one task must differ too, or one digest could stand in for another.
  EXPECT_NE(a["segments"][0], a["segments"][1]);
}

TEST(VideoEncoding, PictureMovesFromFrameToFrame) {
  const json p = params("vp9", 2);
  // At 30 frames a second, 30 and 31 are the first two frames of the second segment.
  const VideoFrame first = video_frame(p, 30);
  const VideoFrame next = video_frame(p, 31);
  const std::size_t luma = static_cast<std::size_t>(first.width) * static_cast<std::size_t>(first.height);
  // For 854x480 this is 409920 luma bytes plus two chroma planes of 102480, 614880 in all. It is
  // an assertion because the loop below indexes the buffer.
  ASSERT_EQ(first.i420.size(), luma + 2 * 427 * 240);
  std::size_t changed = 0;
  for (std::size_t i = 0; i < luma; ++i) changed += first.i420[i] != next.i420[i];
  EXPECT_GT(changed, luma / 2);  // the camera pans: most of the picture moves
}

TEST(VideoEncoding, EncodesTheFirstSecondsOfLongClipsOnly) {
  EXPECT_EQ(video_segment_count(params("h264", 1)), 1);
  EXPECT_EQ(video_segment_count(params("h264", 7)), 7);
  // Below the cap there is one segment per second of video; 120 seconds is past it.
  EXPECT_EQ(video_segment_count(params("h264", 120)), kVideoMaxEncodedSeconds);
}

// ---- real streams --------------------------------------------------------------------------

TEST(VideoEncoding, ASegmentDecodesAloneToItsOwnFrames) {
  struct Case {
    const char* codec;
    std::function<Decoded(const std::vector<std::vector<std::uint8_t>>&)> decode;
  };
  const Case cases[] = {{"h264", decode_h264}, {"vp9", decode_vp9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codec);
    const json p = params(c.codec, 2);
    // The second segment, with nothing before it: it must start with a key frame.
    const auto packets = encode_video_segment(p, 1);
    // One packet per frame: the encoder may neither drop a frame nor hold one back at the end.
    ASSERT_EQ(packets.size(), static_cast<std::size_t>(kVideoFps));
    const Decoded decoded = c.decode(packets);
    ASSERT_EQ(decoded.luma.size(), static_cast<std::size_t>(kVideoFps));
    EXPECT_EQ(decoded.width, 854);
    EXPECT_EQ(decoded.height, 480);
    // The last frame matters most, as errors carried along by prediction from frame to frame would
    // have built up by then.
    for (int f : {0, 29}) {
      // Segment 1 starts at frame 30 of the clip, so f = 0 and 29 stand for source frames 30 and
      // 59.
      const VideoFrame source = video_frame(p, kVideoFps + f);
      // 28 dB is a mean squared error of about 103, or roughly 10 grey levels out of 255.
      EXPECT_GT(psnr(decoded.luma[static_cast<std::size_t>(f)], source.i420.data()), 28.0) << f;
    }
    std::uint64_t bytes = 0;
    for (const auto& packet : packets) bytes += packet.size();
    // The reported size is the plain sum of the packet sizes, and a segment encoded by itself must
    // match the one made in a full run.
    EXPECT_EQ(run(p)["segmentBytes"][1], bytes);
  }
}

TEST(VideoEncoding, OutputFollowsTheBitrate) {
  const json low = run(params("h264", 2, 5, "720p", "1000k"));
  const json high = run(params("h264", 2, 5, "720p", "4000k"));
  // Two seconds at the target rate, give or take what rate control lets through.
  EXPECT_NEAR(low["outputSize"].get<double>(), 2 * 1000.0 / 8 * 1000 / 1024, 60);
  // 4000 kbit/s for two seconds is 1000000 bytes, or about 977 units of 1024 bytes, so 737 to 1216
  // passes. The low rate expects about 244.
  EXPECT_NEAR(high["outputSize"].get<double>(), 2 * 4000.0 / 8 * 1000 / 1024, 240);
}

// ---- the service's check ---------------------------------------------------------------------

void reseal(json& result) {
  // Recomputes the two fields derived from the segments, so a forged result agrees with itself and
  // the check has to find the forgery elsewhere. The checksum covers the hex digests joined in
  // segment order.
  std::string joined;
  std::uint64_t total = 0;
  for (const auto& d : result["segments"]) joined += d.get<std::string>();
  for (const auto& b : result["segmentBytes"]) total += b.get<std::uint64_t>();
  result["checksum"] = sha256_hex(joined);
  // Adding 512 rounds to the nearest unit: 1535 bytes give 1, 1536 give 2. A tiny total still
  // counts as 1.
  result["outputSize"] = std::max<std::uint64_t>(1, (total + 512) / 1024);
}

// Changes the size alone and leaves the digest as it was. outputSize no longer matches afterwards,
// so call reseal unless that mismatch is wanted.
void scale_bytes(json& result, std::size_t segment, int percent) {
  result["segmentBytes"][segment] = result["segmentBytes"][segment].get<std::uint64_t>() * static_cast<unsigned>(percent) / 100;
}

TEST(VideoEncoding, CheckAcceptsHonestResultsAndAnotherEncoderVersionsDrift) {
  for (const char* codec : {"h264", "vp9"}) {
    SCOPED_TRACE(codec);
    const json p = params(codec, 3);
    json result = run(p, 2);
    // The list names the segments the check picks, and nullopt means the result is accepted.
    EXPECT_EQ(check_video_encoding(p, result, {0, 2}), std::nullopt);
    // Segment 2 is picked below and 15 % too big, segment 1 is unpicked and 12 % too small. Both
    // must pass, whereas the next test has a picked segment refused at 40 %.
    scale_bytes(result, 2, 115);
    scale_bytes(result, 1, 88);
    reseal(result);
    EXPECT_EQ(check_video_encoding(p, result, {2}), std::nullopt);
  }
}

TEST(VideoEncoding, CheckRefusesForgedResults) {
  const json p = params("h264", 3);
  const json honest = run(p);
  const json other_seed = run(params("h264", 3, 6));
  struct Case {
    const char* name;
    std::function<void(json&)> forge;
    const char* reason;
  };
  // Forgeries that alter segments are mostly resealed so that they reach the check they aim at.
  // "zero bytes" and "digest too short" are not, which also pins the order: the format is reported
  // before the broken sum or checksum.
  const Case cases[] = {
      {"random segment digest", [](json& r) { r["segments"][1] = sha256_hex("made up"); reseal(r); }, "视频分段校验不一致"},
      {"segment digest of another seed",
       [&](json& r) { r["segments"][1] = other_seed["segments"][1]; reseal(r); }, "视频分段校验不一致"},
      {"picked segment 40 % big", [](json& r) { scale_bytes(r, 1, 140); reseal(r); }, "视频分段编码大小不符"},
      {"picked segment 40 % small", [](json& r) { scale_bytes(r, 1, 60); reseal(r); }, "视频分段编码大小不符"},
      {"unpicked segment halved", [](json& r) { scale_bytes(r, 2, 50); reseal(r); }, "与抽查分段不符"},
      {"every segment ten times", [](json& r) { for (std::size_t s = 0; s < 3; ++s) scale_bytes(r, s, 1000); reseal(r); },
       "输出大小与码率不符"},
      {"output size not the sum", [](json& r) { r["outputSize"] = r["outputSize"].get<int>() + 3; }, "输出大小与分块字节数不符"},
      {"checksum of other segments", [](json& r) { r["checksum"] = sha256_hex("x"); }, "校验和与分块不符"},
      {"whole result of another seed", [&](json& r) { r = other_seed; }, "视频分段校验不一致"},
      {"codec", [](json& r) { r["codec"] = "vp9"; }, "回显字段与任务不符"},
      {"resolution", [](json& r) { r["resolution"] = "1080p"; }, "回显字段与任务不符"},
      {"bitrate", [](json& r) { r["bitrate"] = "5000k"; }, "回显字段与任务不符"},
      {"duration", [](json& r) { r["duration"] = 30; }, "回显字段与任务不符"},
      {"fps", [](json& r) { r["fps"] = 60; }, "回显字段与任务不符"},
      {"frames", [](json& r) { r["frames"] = 300; }, "回显字段与任务不符"},
      {"not encoded", [](json& r) { r["encoded"] = false; }, "回显字段与任务不符"},
      {"a segment missing", [](json& r) { r["segments"].erase(2); reseal(r); }, "分块数量不正确"},
      {"a size too many", [](json& r) { r["segmentBytes"].push_back(100000); reseal(r); }, "分块数量不正确"},
      {"zero bytes", [](json& r) { r["segmentBytes"][0] = 0; }, "分块格式错误"},
      {"digest too short", [](json& r) { r["segments"][0] = "abc"; }, "分块格式错误"},
      {"not an object", [](json& r) { r = "encoded"; }, "结果格式错误"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json forged = honest;
    c.forge(forged);
    // Segment 1 alone is picked, so the halved segment 2 has to be caught by comparing its size
    // with the picked one.
    const auto reason = check_video_encoding(p, forged, {1});
    // Must stop the test on an accepted forgery, because the next line dereferences the reason.
    ASSERT_TRUE(reason.has_value());
    EXPECT_NE(reason->find(c.reason), std::string::npos) << *reason;
  }
}

// ---- bad parameters and stopping -------------------------------------------------------------

TEST(VideoEncoding, H265IsRefusedForItsLicence) {
  try {
    run(params("h265"));
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "此客户端不支持 h265 编码");
  }
  // Bad parameters throw from the check as well, instead of coming back as a reason; a reason is
  // for a result that fails a valid task.
  EXPECT_THROW(check_video_encoding(params("h265"), json::object(), {0}), std::invalid_argument);
}

TEST(VideoEncoding, BadParametersAreRefusedWithAClearText) {
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    const char* text;
  };
  // Two texts are told apart: a value that cannot be read as its field, and one that can but lies
  // outside the limits. So "999999999k" is over the limit while forty nines are invalid, and 86401
  // is one second more than a day.
  const Case cases[] = {
      {"params not an object", [](json& p) { p = 5; }, "任务参数无效"},
      {"unknown codec", [](json& p) { p["codec"] = "av1"; }, "任务参数无效"},
      {"resolution beyond 1080p", [](json& p) { p["resolution"] = "1440p"; }, "任务参数无效"},
      {"resolution as a number", [](json& p) { p["resolution"] = 720; }, "任务参数无效"},
      {"bitrate without unit", [](json& p) { p["bitrate"] = "5000"; }, "任务参数无效"},
      {"bitrate in another unit", [](json& p) { p["bitrate"] = "5M"; }, "任务参数无效"},
      {"bitrate as a number", [](json& p) { p["bitrate"] = 5000; }, "任务参数无效"},
      {"bitrate with a sign", [](json& p) { p["bitrate"] = "-500k"; }, "任务参数无效"},
      {"bitrate too low", [](json& p) { p["bitrate"] = "100k"; }, "任务参数超出限制"},
      {"bitrate huge", [](json& p) { p["bitrate"] = "999999999k"; }, "任务参数超出限制"},
      {"bitrate endless", [](json& p) { p["bitrate"] = std::string(40, '9') + "k"; }, "任务参数无效"},
      {"duration zero", [](json& p) { p["duration"] = 0; }, "任务参数超出限制"},
      {"duration huge", [](json& p) { p["duration"] = 1e12; }, "任务参数无效"},
      {"duration beyond a day", [](json& p) { p["duration"] = 86401; }, "任务参数超出限制"},
      {"duration as text", [](json& p) { p["duration"] = "10"; }, "任务参数无效"},
      {"seed as an object", [](json& p) { p["seed"] = json::object(); }, "任务参数无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from valid parameters, so the one changed field must be the cause of the
    // refusal.
    json p = params();
    c.change(p);
    try {
      run(p);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
  }
}

TEST(VideoEncoding, StopsWhenAsked) {
  // The flag is set before the work begins, so both calls must end in Stopped and not return a
  // partial result, with one thread as with two.
  const std::atomic<bool> stop{true};
  EXPECT_THROW(run_video_encoding(params("vp9"), WorkContext{1, &stop}), Stopped);
  EXPECT_THROW(run_video_encoding(params("h264"), WorkContext{2, &stop}), Stopped);
}

}  // namespace
}  // namespace zeq::workloads
