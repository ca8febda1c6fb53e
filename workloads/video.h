// video_encoding: a moving picture drawn from the task's seed, really encoded
// with a permissively licensed encoder (openh264 for "h264", libvpx for "vp9")
// in segments of one second, each a stream of its own that starts with a key
// frame, so the service can check a result by redoing a few segments.
//
// Parameters: codec ("h264", "vp9"; "h265" is refused: no encoder under a
// licence a binary client may ship), resolution ("480p", "720p", "1080p"),
// bitrate ("<kbit/s>k", 500k..20000k), duration (seconds of the clip, 1..86400)
// and seed. The first min(duration, kVideoMaxEncodedSeconds) seconds are
// encoded, at the full resolution, 30 frames a second. Bad parameters throw
// std::invalid_argument.
#pragma once

#include "workloads/work_context.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zeq::workloads {

inline constexpr int kVideoFps = 30;
inline constexpr int kVideoMaxEncodedSeconds = 10;

// The result: the parameters echoed, "encoded", "fps", "frames" (frames
// encoded), "outputSize" (encoded KB), "segments" (SHA-256 of each segment's
// source frames), "segmentBytes" (each segment's encoded size) and "checksum"
// (SHA-256 of the segment digests joined).
nlohmann::json run_video_encoding(const nlohmann::json& params, const WorkContext& ctx);

// Redoes the picked segments and compares; nullopt when the result holds,
// else the reason. Throws std::invalid_argument for bad parameters or picks.
std::optional<std::string> check_video_encoding(const nlohmann::json& params,
                                                const nlohmann::json& result,
                                                const std::vector<int>& picked_segments);

int video_segment_count(const nlohmann::json& params);

// Frame `index` of the clip as I420: the full-size Y plane, then U and V at
// half size (rounded up), rows packed without padding.
struct VideoFrame {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> i420;
};
VideoFrame video_frame(const nlohmann::json& params, int index);

// One segment as the encoder gave it: one packet per frame (an H.264 access
// unit in Annex B form, or a VP9 frame).
std::vector<std::vector<std::uint8_t>> encode_video_segment(const nlohmann::json& params,
                                                            int segment);

}  // namespace zeq::workloads
