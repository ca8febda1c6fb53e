/*
 * Draws a seeded moving picture, encodes it in one-second segments as H.264 or VP9, and checks
 * such results by making picked segments again. read_task turns the parameters into a VideoTask
 * for each entry point; VideoSource then computes frames from it, and make_segment digests them
 * and feeds them to a new encoder. Segments share nothing but the read-only source, so they can
 * run on separate threads and be redone singly. The digest covers the raw frames and must match
 * exactly, while encoded sizes are compared with a tolerance, since encoder releases may differ.
 */
#include "workloads/video.h"

#include "workloads/digest.h"
#include "workloads/raster.h"

#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>

namespace zeq::workloads {

using nlohmann::json;

namespace {

// The order is tied to the choices in read_task, whose index is cast to this type, and to
// kCodecNames, which is indexed by it.
enum class Codec { h264, h265, vp9 };

// The name is what the result echoes; width and height are luma pixels.
struct Resolution {
  const char* name;
  int width;
  int height;
};
// In the order of the choices read_task passes for "resolution", whose index picks the entry.
constexpr std::array<Resolution, 3> kResolutions = {
    {{"480p", 854, 480}, {"720p", 1280, 720}, {"1080p", 1920, 1080}}};

// Within these the encoders keep to the target, bar content too simple to
// fill it; far below, a second's key frame alone outweighs the budget.
constexpr std::int64_t kMinKbps = 500;
// In bits per second this is 20 000 000, which fits the int that the H.264 encoder takes.
constexpr std::int64_t kMaxKbps = 20000;
// What rate control lets through: measured here from 0.15 (vp9, 480p at
// 20000k, where the picture needs less) to 3.1 (h264, 1080p at 500k, a key
// frame a second) of bitrate x seconds, with room either side.
constexpr std::uint64_t kRateFloorDivisor = 20;
// Both bounds apply to the total over all segments, not to a single one.
constexpr std::uint64_t kRateCeilingFactor = 8;
// An honest node's encoder may be another release than the service's; rate
// control holds each release near the target, but their tools differ.
constexpr std::uint64_t kPickedTolerancePercent = 25;
// Applies to each claimed segment against the average of the picked ones made here, while the
// tolerance above compares a picked segment with its own remake.
constexpr std::uint64_t kSegmentSpreadPercent = 30;
// Added on top of either percentage, so that it matters mainly for small segments.
constexpr std::uint64_t kToleranceBytes = 1024;
// Limits what a task may ask for; the seconds really encoded are cut further by segments().
constexpr std::int64_t kMaxDuration = 24 * 3600;

// The parameters after read_task has checked them. The duration stays as requested, even where
// fewer seconds are encoded, because the result echoes it.
struct VideoTask {
  Codec codec;
  Resolution resolution;
  std::int64_t kbps;
  std::string bitrate;  // as given
  std::int64_t duration;
  std::uint64_t seed;

  // One segment is one second of kVideoFps frames. The minimum is taken in 64 bits before the cast
  // to int.
  int segments() const { return static_cast<int>(std::min<std::int64_t>(duration, kVideoMaxEncodedSeconds)); }
  int width() const { return resolution.width; }
  int height() const { return resolution.height; }
};

// Indexed by Codec, so h265 keeps its place although read_task refuses it.
const char* const kCodecNames[] = {"h264", "h265", "vp9"};

// "2500k" gives 2500. "0500k", "k" and "2500" are invalid, while "100k" reads well but is out of
// limits.
std::int64_t parse_kbps(const json& params) {
  const auto it = params.find("bitrate");
  if (it == params.end() || !it->is_string()) raster::throw_invalid("bitrate");
  const auto& text = it->get_ref<const std::string&>();
  // Digits then 'k', as the service writes it; at most 9 digits keeps the sum in range.
  if (text.size() < 2 || text.size() > 10 || text.back() != 'k' || text.front() == '0') {
    raster::throw_invalid("bitrate");
  }
  std::int64_t kbps = 0;
  // Stops before the final 'k', which the length and suffix test has already confirmed.
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') raster::throw_invalid("bitrate");
    kbps = kbps * 10 + (text[i] - '0');
  }
  if (kbps < kMinKbps || kbps > kMaxKbps) raster::throw_out_of_limits("bitrate");
  return kbps;
}

// The node's run and the service's check both come through here, so they refuse the same
// parameters and see the same task. The first bad parameter throws, in the order read below.
VideoTask read_task(const json& params) {
  VideoTask task{};
  task.codec = static_cast<Codec>(raster::read_choice(params, "codec", {"h264", "h265", "vp9"}));
  // H.265's encoders in Debian (x265) are GPL, which a client shipped as a
  // binary cannot link.
  if (task.codec == Codec::h265) throw std::invalid_argument("此客户端不支持 h265 编码");
  task.resolution = kResolutions[static_cast<std::size_t>(
      raster::read_choice(params, "resolution", {"480p", "720p", "1080p"}))];
  task.kbps = parse_kbps(params);
  // Kept as text for the echo in the result; parse_kbps has already made sure that it is a string.
  task.bitrate = params.at("bitrate").get<std::string>();
  task.duration = raster::read_integer(params, "duration", 1, kMaxDuration);
  task.seed = raster::read_seed(params);
  return task;
}

// ---- The moving picture ---------------------------------------------------------

constexpr int kTextureShift = 11;  // the luma texture is 2048 x 2048 and tiles
constexpr int kTextureSize = 1 << kTextureShift;
// Chroma tiles have half the side of the luma tile, so halved coordinates wrap at the same place
// in the picture.
constexpr int kChromaShift = kTextureShift - 1;
constexpr int kChromaSize = 1 << kChromaShift;

// Passing shift as the noise's wrap makes the last row and column continue into the first. The
// clamp is needed: the luma octaves add up to an amplitude of 132 around 128, which can leave the
// range 0 to 255 at either end.
std::vector<std::uint8_t> tile(std::uint64_t seed, int shift, std::vector<raster::Octave> octaves) {
  const raster::ValueNoise noise(seed, std::move(octaves), shift);
  const int size = 1 << shift;
  std::vector<std::uint8_t> texels(static_cast<std::size_t>(size) * static_cast<std::size_t>(size));
  std::vector<std::int32_t> row(static_cast<std::size_t>(size));
  for (int y = 0; y < size; ++y) {
    // add_row accumulates, so each row is set back to mid-grey, 128 in 1/256 units, before the
    // noise goes on.
    std::fill(row.begin(), row.end(), 128 * 256);
    noise.add_row(y, 0, size, row.data());
    for (int x = 0; x < size; ++x) {
      texels[static_cast<std::size_t>(y) * static_cast<std::size_t>(size) + static_cast<std::size_t>(x)] =
          raster::clamp_byte((row[static_cast<std::size_t>(x)] + 128) >> 8);
    }
  }
  return texels;
}

// A seeded tiling landscape seen through a camera that pans and slowly zooms
// in and out, with discs and boxes sliding across and bouncing off the edges:
// motion everywhere, as in filmed footage, so the encoders' motion search has
// real work. Frame t is a pure function of (t, seed).
class VideoSource {
 public:
  // Numbers 11 to 14 split the task seed into separate streams for the three tiles and the layout.
  // The layout draws share one generator, so adding, dropping or moving one changes the values
  // after it, and with them the digests of the frames.
  VideoSource(std::uint64_t seed, int width, int height)
      : width_(width),
        height_(height),
        luma_(tile(raster::mix(seed, 11), kTextureShift, {{8, 70}, {6, 36}, {4, 18}, {2, 8}})),
        blue_(tile(raster::mix(seed, 12), kChromaShift, {{7, 40}, {5, 12}})),
        red_(tile(raster::mix(seed, 13), kChromaShift, {{7, 40}, {5, 12}})) {
    SeededRandom random(raster::mix(seed, 14));
    auto between = [&](std::int64_t low, std::int64_t high) { return raster::between(random, low, high); };
    // Camera: start anywhere on the tile, drift 1..4 texels a frame each way.
    pan_x_ = between(0, kTextureSize - 1) << 16;
    // Positions are 16.16 fixed point, hence the shift by 16.
    pan_y_ = between(0, kTextureSize - 1) << 16;
    drift_x_ = between(1 << 16, 4 << 16) * (random.below(2) ? 1 : -1);
    // The vertical drift is 0 to 3 texels a frame and may be none; the horizontal one is at least
    // 1, so the camera's centre moves between any two neighbouring frames.
    drift_y_ = between(0, 3 << 16) * (random.below(2) ? 1 : -1);
    for (int i = 0; i < 10; ++i) {
      Mover m;
      m.shape.disc = random.below(3) != 0;
      // Sizes grow with the frame height, 17 to 61 pixels at 480p, while the speeds below are
      // plain pixels per frame and do not.
      m.shape.rx = between(height / 30 + 1, height / 8 + 1);
      // A disc repeats rx here because shape_row tests rows against ry for discs too.
      m.shape.ry = m.shape.disc ? m.shape.rx : between(height / 30 + 1, height / 8 + 1);
      m.x0 = between(0, width - 1);
      m.y0 = between(0, height - 1);
      m.vx = between(-12, 12);
      m.vy = between(-8, 8);
      // Luma 16 to 235 and chroma 16 to 240 are the usual limited range of video.
      m.colour = {between(16, 235), between(16, 240), between(16, 240)};
      movers_.push_back(m);
    }
  }

  int width() const { return width_; }
  int height() const { return height_; }
  // One full luma plane and two chroma planes of half the width and height: 1280 x 720 needs
  // 921600 + 2 * 230400 = 1382400 bytes.
  std::size_t frame_bytes() const {
    return plane(width_, height_) + 2 * plane(chroma(width_), chroma(height_));
  }

  // Writes the Y, U and V planes one after another without padding into a buffer of frame_bytes()
  // bytes. It changes no member, so threads can share one source as long as each brings its own
  // buffer.
  void frame(int t, std::uint8_t* i420) const {
    // Texels per pixel in 16.16: the view spans 1280 texels at zoom 1 at every
    // resolution, so resolutions differ in detail, not content; the zoom swings
    // from 1 to 1.25 and back every 8 seconds.
    const std::int64_t phase = t % 240;
    // Rises from 0 to 65536 over 120 frames and falls back. At phase 60 it is 32768, which makes
    // the zoom 73728, or 1.125.
    const std::int64_t swing = (phase < 120 ? phase : 240 - phase) * 65536 / 120;
    const std::int64_t zoom = 65536 + swing / 4;
    // The shift applies last, to the whole product. At 1920 wide and zoom 1 the step is 43690,
    // about two thirds of a texel per pixel.
    const std::int64_t step = (std::int64_t{1280} << 16) / width_ * zoom >> 16;
    // Taking off half the view puts the camera at its centre, so the zoom works around the middle.
    // The corner may be negative or past the tile's end; sample_row wraps it.
    const std::int64_t left = pan_x_ + drift_x_ * t - step * (width_ / 2);
    const std::int64_t top = pan_y_ + drift_y_ * t - step * (height_ / 2);
    std::uint8_t* y_plane = i420;
    std::uint8_t* u_plane = y_plane + plane(width_, height_);
    std::uint8_t* v_plane = u_plane + plane(chroma(width_), chroma(height_));
    for (int y = 0; y < height_; ++y) {
      sample_row(luma_, kTextureShift, left, top + step * y, step, width_, y_plane + row(width_, y));
    }
    // Chroma texels are half size: the same place on the tile at half the coordinates.
    for (int y = 0; y < chroma(height_); ++y) {
      const std::int64_t v = (top + step * 2 * y) / 2;
      // The step stays whole: neighbouring chroma samples lie two pixels apart, and halving the
      // coordinates cancels that.
      sample_row(blue_, kChromaShift, left / 2, v, step, chroma(width_), u_plane + row(chroma(width_), y));
      sample_row(red_, kChromaShift, left / 2, v, step, chroma(width_), v_plane + row(chroma(width_), y));
    }
    // Comes last, since the shapes are blended over the background; a later mover covers an
    // earlier one.
    paint_movers(t, y_plane, u_plane, v_plane);
  }

 private:
  // x0 and y0 are the place at frame 0, vx and vy the pixels moved per frame. The shape's own
  // centre is not used; paint_movers sets it in a copy.
  struct Mover {
    raster::Shape shape;
    std::int64_t x0 = 0, y0 = 0, vx = 0, vy = 0;
    std::array<std::int64_t, 3> colour{};  // Y, U, V
  };

  // Rounds up, so an odd side still has a chroma sample for its last pixel.
  static int chroma(int side) { return (side + 1) / 2; }
  // Widens to size_t before multiplying, here and in row, which gives the offset of a row's first
  // sample.
  static std::size_t plane(int w, int h) { return static_cast<std::size_t>(w) * static_cast<std::size_t>(h); }
  static std::size_t row(int w, int y) { return static_cast<std::size_t>(w) * static_cast<std::size_t>(y); }

  // Bilinear samples along one row of the tile, coordinates in 16.16 texels.
  static void sample_row(const std::vector<std::uint8_t>& texels, int shift, std::int64_t u,
                         std::int64_t v, std::int64_t step, int count, std::uint8_t* out) {
    // The tile's side is a power of two, so masking wraps positions on either side of it: texel
    // 2048 becomes 0 and -1 becomes 2047 on the luma tile.
    const std::int64_t mask = (std::int64_t{1} << shift) - 1;
    // Keeps the top 8 of the 16 fraction bits, so a blend weight runs from 0 to 255 out of 256.
    const std::int64_t fv = (v >> 8) & 255;
    const std::uint8_t* row0 = texels.data() + (((v >> 16) & mask) << shift);
    const std::uint8_t* row1 = texels.data() + ((((v >> 16) + 1) & mask) << shift);
    for (int x = 0; x < count; ++x, u += step) {
      const std::int64_t i0 = (u >> 16) & mask, i1 = ((u >> 16) + 1) & mask;
      const std::int64_t fu = (u >> 8) & 255;
      const std::int64_t upper = row0[i0] * (256 - fu) + row0[i1] * fu;
      const std::int64_t lower = row1[i0] * (256 - fu) + row1[i1] * fu;
      // The four weights add up to 65536 and 32768 rounds to nearest, so the result stays within 0
      // to 255 without a clamp. Halfway between 100 and 200 it gives 150.
      out[x] = static_cast<std::uint8_t>((upper * (256 - fv) + lower * fv + 32768) >> 16);
    }
  }

  // The coverage buffer is not cleared between rows, because only the span that shape_row has just
  // written is read.
  void paint_movers(int t, std::uint8_t* y_plane, std::uint8_t* u_plane, std::uint8_t* v_plane) const {
    std::vector<std::int32_t> coverage(static_cast<std::size_t>(width_));
    for (const Mover& m : movers_) {
      raster::Shape shape = m.shape;
      // The centre bounces within the frame, so a shape may hang over an edge by up to its radius;
      // shape_row cuts that part off. The position follows from t alone, so a frame needs no
      // earlier one.
      shape.cx = raster::bounce(m.x0 + m.vx * t, width_ - 1);
      shape.cy = raster::bounce(m.y0 + m.vy * t, height_ - 1);
      for (int y = 0; y < height_; ++y) {
        const raster::Span span = raster::shape_row(shape, y, width_, coverage.data());
        for (int x = span.from; x <= span.to; ++x) {
          blend(y_plane[row(width_, y) + static_cast<std::size_t>(x)], m.colour[0], coverage[static_cast<std::size_t>(x)]);
        }
        // Chroma at the even luma sites it stands for.
        if (y % 2 != 0) continue;
        // Starts at the first even column in the span: from 5 it begins at 6, chroma column 3.
        // Going back to 4 instead would read coverage that this row has not written.
        for (int x = span.from + (span.from & 1); x <= span.to; x += 2) {
          const std::size_t at = row(chroma(width_), y / 2) + static_cast<std::size_t>(x / 2);
          blend(u_plane[at], m.colour[1], coverage[static_cast<std::size_t>(x)]);
          blend(v_plane[at], m.colour[2], coverage[static_cast<std::size_t>(x)]);
        }
      }
    }
  }

  // Coverage 256 gives exactly the colour and 0 leaves the pixel; 128 moves 100 towards 200 to
  // 150. The result lies between the two, so no clamp is needed.
  static void blend(std::uint8_t& pixel, std::int64_t colour, std::int64_t coverage) {
    pixel = static_cast<std::uint8_t>(pixel + (((colour - pixel) * coverage) >> 8));
  }

  int width_;
  int height_;
  // Built once in the constructor and read by each frame: about 4 MiB of luma and 1 MiB for each
  // chroma tile.
  std::vector<std::uint8_t> luma_, blue_, red_;
  std::int64_t pan_x_ = 0, pan_y_ = 0, drift_x_ = 0, drift_y_ = 0;
  std::vector<Mover> movers_;
};

// ---- Encoders -------------------------------------------------------------------

[[noreturn]] void encoding_failed() { throw std::runtime_error("视频编码失败"); }

using Packets = std::vector<std::vector<std::uint8_t>>;

// One segment's stream. Each encoder runs on one thread: its output then
// depends only on its input, not on the machine's load.
class SegmentEncoder {
 public:
  // make_encoder hands out the derived encoders through this base, so deleting one must reach its
  // own destructor to release the codec.
  virtual ~SegmentEncoder() = default;
  // Takes a frame in the layout VideoSource::frame writes. index counts from the start of the
  // video, not of the segment, and becomes the timestamp.
  virtual void add(const std::uint8_t* i420, int index, Packets& out) = 0;
  // Called once, after the last add, to collect what the encoder still holds.
  virtual void finish(Packets& out) = 0;
};

class H264Encoder final : public SegmentEncoder {
 public:
  H264Encoder(const VideoTask& task) : width_(task.width()), height_(task.height()) {
    if (WelsCreateSVCEncoder(&encoder_) != 0 || !encoder_) encoding_failed();
    int quiet = WELS_LOG_QUIET;
    encoder_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
    SEncParamExt param;
    // Fills in the library's defaults first; the assignments below replace the ones that matter
    // here, so this call must stay above them.
    encoder_->GetDefaultParams(&param);
    param.iUsageType = CAMERA_VIDEO_REAL_TIME;
    param.iPicWidth = width_;
    param.iPicHeight = height_;
    param.iTargetBitrate = static_cast<int>(task.kbps * 1000);
    param.iMaxBitrate = UNSPECIFIED_BIT_RATE;
    param.iRCMode = RC_BITRATE_MODE;
    param.fMaxFrameRate = kVideoFps;
    // Every frame is encoded: a skipped frame would leave the stream short of the segment.
    param.bEnableFrameSkip = false;
    param.iMultipleThreadIdc = 1;
    param.uiIntraPeriod = 0;  // the segment's first frame is its only IDR
    // With a single layer, its size, frame rate and bitrate repeat those of the whole picture.
    param.iSpatialLayerNum = 1;
    SSpatialLayerConfig& layer = param.sSpatialLayers[0];
    layer.iVideoWidth = width_;
    layer.iVideoHeight = height_;
    layer.fFrameRate = kVideoFps;
    layer.iSpatialBitrate = param.iTargetBitrate;
    layer.iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
    layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    if (encoder_->InitializeExt(&param) != cmResultSuccess) {
      // A constructor that throws doesn't run its class's destructor, so the encoder has to be
      // destroyed here.
      WelsDestroySVCEncoder(encoder_);
      encoding_failed();
    }
    int format = videoFormatI420;
    encoder_->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
  }
  ~H264Encoder() override {
    encoder_->Uninitialize();
    WelsDestroySVCEncoder(encoder_);
  }
  // encoder_ is owned through a raw pointer, and a copy would destroy it a second time.
  H264Encoder(const H264Encoder&) = delete;
  H264Encoder& operator=(const H264Encoder&) = delete;

  // The picture points into the caller's buffer without copying. The library's plane pointers are
  // not const, hence the cast.
  void add(const std::uint8_t* i420, int index, Packets& out) override {
    const int chroma_width = (width_ + 1) / 2;
    SSourcePicture picture{};
    picture.iColorFormat = videoFormatI420;
    picture.iPicWidth = width_;
    picture.iPicHeight = height_;
    picture.iStride[0] = width_;
    picture.iStride[1] = picture.iStride[2] = chroma_width;
    picture.pData[0] = const_cast<unsigned char*>(i420);
    picture.pData[1] = picture.pData[0] + static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_);
    picture.pData[2] = picture.pData[1] + static_cast<std::size_t>(chroma_width) * static_cast<std::size_t>((height_ + 1) / 2);
    // In milliseconds: at 30 frames a second, frame 45 gives 1500.
    picture.uiTimeStamp = static_cast<long long>(index) * 1000 / kVideoFps;
    SFrameBSInfo info{};
    if (encoder_->EncodeFrame(&picture, &info) != cmResultSuccess) encoding_failed();
    // A frame becomes one packet, joined from its layers. The NAL units of a layer lie back to
    // back in pBsBuf, so their lengths add up to the bytes to copy.
    std::vector<std::uint8_t> packet;
    for (int l = 0; l < info.iLayerNum; ++l) {
      const SLayerBSInfo& layer = info.sLayerInfo[l];
      std::size_t length = 0;
      for (int n = 0; n < layer.iNalCount; ++n) length += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
      packet.insert(packet.end(), layer.pBsBuf, layer.pBsBuf + length);
    }
    out.push_back(std::move(packet));
  }
  // Nothing is left to collect, since add stores the output of each frame at once.
  void finish(Packets&) override {}

 private:
  int width_;
  int height_;
  ISVCEncoder* encoder_ = nullptr;
};

class Vp9Encoder final : public SegmentEncoder {
 public:
  Vp9Encoder(const VideoTask& task) : width_(task.width()), height_(task.height()) {
    vpx_codec_enc_cfg_t config;
    if (vpx_codec_enc_config_default(vpx_codec_vp9_cx(), &config, 0) != VPX_CODEC_OK) encoding_failed();
    config.g_w = static_cast<unsigned>(width_);
    config.g_h = static_cast<unsigned>(height_);
    // One tick is one frame, so the frame index serves directly as the timestamp.
    config.g_timebase = {1, kVideoFps};
    config.g_threads = 1;
    config.g_lag_in_frames = 0;  // a packet for every frame as it comes
    config.g_pass = VPX_RC_ONE_PASS;
    config.rc_end_usage = VPX_CBR;
    config.rc_target_bitrate = static_cast<unsigned>(task.kbps);
    // Zero turns frame dropping off, so the stream keeps all frames of the segment, as in the
    // H.264 encoder.
    config.rc_dropframe_thresh = 0;
    config.kf_mode = VPX_KF_AUTO;
    config.kf_max_dist = static_cast<unsigned>(kVideoFps * 2);  // the segment's first frame is its only key frame
    if (vpx_codec_enc_init(&codec_, vpx_codec_vp9_cx(), &config, 0) != VPX_CODEC_OK) encoding_failed();
    // The real-time speed settings, as live encoders use them; slower ones
    // would make a task take minutes.
    if (vpx_codec_control(&codec_, VP8E_SET_CPUUSED, kVp9Speed) != VPX_CODEC_OK ||
        vpx_codec_control(&codec_, VP9E_SET_ROW_MT, 0) != VPX_CODEC_OK) {
      // The codec is already initialised here, and the destructor will not run after the throw.
      vpx_codec_destroy(&codec_);
      encoding_failed();
    }
  }
  ~Vp9Encoder() override { vpx_codec_destroy(&codec_); }
  Vp9Encoder(const Vp9Encoder&) = delete;
  Vp9Encoder& operator=(const Vp9Encoder&) = delete;

  // The wrap only points into the caller's buffer; an alignment of 1 fits its planes, which have
  // no padding, and there is no image memory to free.
  void add(const std::uint8_t* i420, int index, Packets& out) override {
    vpx_image_t image;
    if (!vpx_img_wrap(&image, VPX_IMG_FMT_I420, static_cast<unsigned>(width_), static_cast<unsigned>(height_), 1,
                      const_cast<unsigned char*>(i420))) {
      encoding_failed();
    }
    if (vpx_codec_encode(&codec_, &image, index, 1, 0, VPX_DL_REALTIME) != VPX_CODEC_OK) encoding_failed();
    collect(out);
  }
  void finish(Packets& out) override {
    // A null image tells the codec that the input has ended, so that it gives out anything it
    // still holds.
    if (vpx_codec_encode(&codec_, nullptr, -1, 1, 0, VPX_DL_REALTIME) != VPX_CODEC_OK) encoding_failed();
    collect(out);
  }

 private:
  static constexpr int kVp9Speed = 8;

  // The iterator has to start at null for each drain. Packets of other kinds, such as statistics,
  // are passed over, and the bytes are copied because the buffer belongs to the codec.
  void collect(Packets& out) {
    vpx_codec_iter_t iterator = nullptr;
    while (const vpx_codec_cx_pkt_t* packet = vpx_codec_get_cx_data(&codec_, &iterator)) {
      if (packet->kind != VPX_CODEC_CX_FRAME_PKT) continue;
      const auto* data = static_cast<const std::uint8_t*>(packet->data.frame.buf);
      out.emplace_back(data, data + packet->data.frame.sz);
    }
  }

  int width_;
  int height_;
  vpx_codec_ctx_t codec_{};
};

// What is not VP9 becomes H.264; h265 does not get this far, as read_task throws on it.
std::unique_ptr<SegmentEncoder> make_encoder(const VideoTask& task) {
  if (task.codec == Codec::vp9) return std::make_unique<Vp9Encoder>(task);
  return std::make_unique<H264Encoder>(task);
}

// The packets stay empty when the segment was made without encoding.
struct Segment {
  std::string digest;  // of the source frames
  Packets packets;
};

// Makes the segment's frames, digests them, and encodes them when `encode`.
Segment make_segment(const VideoTask& task, const VideoSource& source, int segment, const WorkContext& ctx,
                     bool encode) {
  // Each segment gets a new encoder, so its stream doesn't depend on the segments before it. That
  // is what lets a check redo segment 3 without making 0 to 2.
  Segment out;
  std::unique_ptr<SegmentEncoder> encoder = encode ? make_encoder(task) : nullptr;
  std::vector<std::uint8_t> frame(source.frame_bytes());
  std::string frame_digests;
  for (int f = 0; f < kVideoFps; ++f) {
    // Looks before each frame, since for_each_part asks only between segments and a segment takes
    // a while.
    if (ctx.should_stop()) throw Stopped{};
    // Counts from the start of the video: at 30 frames a second, frame 5 of segment 2 is frame 65,
    // so the motion runs on across segments.
    const int index = segment * kVideoFps + f;
    source.frame(index, frame.data());
    // Digests the raw pixels before encoding, so the digest is the same whatever encoder release
    // is used.
    frame_digests += sha256_hex(frame.data(), frame.size());
    if (encoder) encoder->add(frame.data(), index, out.packets);
  }
  if (encoder) encoder->finish(out.packets);
  out.digest = sha256_hex(frame_digests);
  return out;
}

constexpr raster::PartKeys kSegmentKeys{"segments", "segmentBytes", "outputSize"};

// Counts the bare encoded stream; no container is added around it.
std::uint64_t byte_count(const Packets& packets) {
  std::uint64_t total = 0;
  for (const auto& p : packets) total += p.size();
  return total;
}

}  // namespace

// Checks all the parameters on the way, so it throws for a bad seed as well.
int video_segment_count(const json& params) { return read_task(params).segments(); }

VideoFrame video_frame(const json& params, int index) {
  const VideoTask task = read_task(params);
  // The frame must lie in the part that is encoded; for a long duration that ends before the
  // duration does.
  if (index < 0 || index >= task.segments() * kVideoFps) raster::throw_invalid("frame");
  const VideoSource source(task.seed, task.width(), task.height());
  VideoFrame frame{task.width(), task.height(), std::vector<std::uint8_t>(source.frame_bytes())};
  source.frame(index, frame.i420.data());
  return frame;
}

std::vector<std::vector<std::uint8_t>> encode_video_segment(const json& params, int segment) {
  const VideoTask task = read_task(params);
  // The segment must be one of the task's own; a number outside throws before any picture is made.
  raster::check_picks({segment}, task.segments());
  const VideoSource source(task.seed, task.width(), task.height());
  return make_segment(task, source, segment, WorkContext{}, true).packets;
}

// The result reports digests and sizes; the packets are dropped as soon as they are counted, which
// keeps memory down.
json run_video_encoding(const json& params, const WorkContext& ctx) {
  const VideoTask task = read_task(params);
  const VideoSource source(task.seed, task.width(), task.height());
  const int count = task.segments();
  std::vector<std::string> digests(static_cast<std::size_t>(count));
  std::vector<std::uint64_t> sizes(static_cast<std::size_t>(count));
  // The lists already have their full length and a segment writes only its own entry, so the
  // threads need no lock.
  raster::for_each_part(count, ctx, [&](int s) {
    Segment segment = make_segment(task, source, s, ctx, true);
    digests[static_cast<std::size_t>(s)] = std::move(segment.digest);
    sizes[static_cast<std::size_t>(s)] = byte_count(segment.packets);
  });
  // "frames" counts what was encoded while "duration" repeats the request, so the two need not
  // agree for long videos. check_video_encoding compares these fields one by one and has to follow
  // a change here.
  json result = {{"codec", kCodecNames[static_cast<int>(task.codec)]},
                 {"resolution", task.resolution.name},
                 {"bitrate", task.bitrate},
                 {"duration", task.duration},
                 {"fps", kVideoFps},
                 {"frames", count * kVideoFps},
                 {"encoded", true}};
  raster::add_parts(result, kSegmentKeys, digests, sizes);
  return result;
}

// Goes from cheap tests to costly ones: echoed fields, lists and checksum, total size, and last
// the remaking of picked segments. A wrong result comes back as a reason, while bad parameters or
// picks throw.
std::optional<std::string> check_video_encoding(const json& params, const json& result,
                                                const std::vector<int>& picked_segments) {
  const VideoTask task = read_task(params);
  const int count = task.segments();
  raster::check_picks(picked_segments, count);
  if (!result.is_object()) return "结果校验失败: 结果格式错误";
  using raster::echoes;
  if (!echoes(result, "codec", kCodecNames[static_cast<int>(task.codec)]) ||
      !echoes(result, "resolution", task.resolution.name) || !echoes(result, "bitrate", task.bitrate) ||
      !echoes(result, "duration", task.duration) || !echoes(result, "fps", kVideoFps) ||
      !echoes(result, "frames", count * kVideoFps) || !echoes(result, "encoded", true)) {
    return "结果校验失败: 回显字段与任务不符";
  }
  raster::PartClaims claims;
  // Once this passes, the claims hold one entry per segment, which the indexing by picked segment
  // below relies on.
  if (auto reason = raster::read_parts(result, kSegmentKeys, count, claims)) return reason;
  std::uint64_t total = 0;
  for (auto b : claims.bytes) total += b;
  const std::uint64_t target_bits = static_cast<std::uint64_t>(task.kbps) * 1000 * static_cast<std::uint64_t>(count);
  // Multiplies instead of dividing, so nothing is lost to rounding. One segment at 2000k has a
  // target of 2 000 000 bits and may weigh from 12 500 to 2 000 000 bytes.
  if (total * 8 * kRateFloorDivisor < target_bits || total * 8 > target_bits * kRateCeilingFactor) {
    return "结果校验失败: 输出大小与码率不符";
  }
  const VideoSource source(task.seed, task.width(), task.height());
  std::uint64_t local_total = 0;
  for (int s : picked_segments) {
    const auto i = static_cast<std::size_t>(s);
    const Segment segment = make_segment(task, source, s, WorkContext{}, true);
    // Compared before the sizes and without tolerance, because a different digest means a
    // different picture.
    if (segment.digest != claims.digests[i]) return "结果校验失败: 视频分段校验不一致";
    const std::uint64_t local = byte_count(segment.packets);
    if (!raster::size_close(claims.bytes[i], local, kPickedTolerancePercent, kToleranceBytes)) {
      return "结果校验失败: 视频分段编码大小不符";
    }
    local_total += local;
  }
  // Without picks there is no local size to compare with, and the average below would divide by
  // zero.
  if (picked_segments.empty()) return std::nullopt;
  // Every segment has the same target, content of the same kind and its own
  // key frame, so the picked ones tell what the others weigh.
  const std::uint64_t typical = local_total / picked_segments.size();
  // Covers the segments that were not remade. With a typical size of 250 000 bytes the allowance
  // is 76 024, so 173 976 to 326 024 pass.
  for (std::uint64_t bytes : claims.bytes) {
    if (!raster::size_close(bytes, typical, kSegmentSpreadPercent, kToleranceBytes)) {
      return "结果校验失败: 视频分段大小与抽查分段不符";
    }
  }
  return std::nullopt;
}

}  // namespace zeq::workloads
