// image_processing: a picture drawn from the task's seed, the operation really
// applied to it and the output really encoded, in bands of 64 output rows.
// Each band is made and encoded on its own, so the service can check a result
// by redoing a few bands instead of the whole task.
//
// Parameters: operation ("resize", "filter", "enhance", "compress"), width and
// height (16..4096 pixels, at most 8 Mpixel), format ("jpeg", "png", "webp")
// and seed. Bad parameters throw std::invalid_argument.
#pragma once

#include "workloads/work_context.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zeq::workloads {

// Output rows per band.
inline constexpr int kImageBandRows = 64;

// The result: the parameters echoed, "processed", "size" (encoded KB),
// "bands" (SHA-256 of each band's RGB pixels), "bandBytes" (each band's
// encoded size) and "checksum" (SHA-256 of the band digests joined).
nlohmann::json run_image_processing(const nlohmann::json& params, const WorkContext& ctx);

// Redoes the picked bands and compares; nullopt when the result holds, else
// the reason. Throws std::invalid_argument for bad parameters or picks.
std::optional<std::string> check_image_processing(const nlohmann::json& params,
                                                  const nlohmann::json& result,
                                                  const std::vector<int>& picked_bands);

int image_band_count(const nlohmann::json& params);

// One processed band: `height` rows of `width` RGB pixels, row after row.
struct ImageBand {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
};

ImageBand image_band(const nlohmann::json& params, int band);
// The band encoded in the task's format, as run_image_processing counts it.
std::vector<std::uint8_t> encode_image_band(const nlohmann::json& params, const ImageBand& band);

}  // namespace zeq::workloads
