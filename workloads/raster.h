// What the image and video workloads share, private to this library: reading
// their parameters, spreading independent parts over threads, and the seeded
// integer noise and shapes their pictures are drawn from. Everything here is
// integer arithmetic, so a picture is the same on every machine and build.
#pragma once

#include "workloads/seeded_random.h"
#include "workloads/work_context.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zeq::workloads::raster {

// ---- Task parameters --------------------------------------------------------

// Thrown texts name the parameter, so the service's log says which one was bad.
[[noreturn]] void throw_invalid(std::string_view name);
[[noreturn]] void throw_out_of_limits(std::string_view name);

// The task's seed: an unsigned 64-bit integer, as a JSON number up to 2^53
// (beyond that a JSON number loses digits on its way through JavaScript) or as
// a decimal string.
std::uint64_t read_seed(const nlohmann::json& params);
// A JSON integer within [low, high].
std::int64_t read_integer(const nlohmann::json& params, std::string_view name, std::int64_t low,
                          std::int64_t high);
// One of a few names; returns its index in `choices`.
int read_choice(const nlohmann::json& params, std::string_view name,
                std::initializer_list<std::string_view> choices);

// Which of a result's parts the service redoes: each must be one of the task's parts.
void check_picks(const std::vector<int>& picked, int part_count);

// ---- Results made of parts ----------------------------------------------------

// A result lists one digest and one encoded size per part, and sums them up
// in "checksum" (SHA-256 of the digests joined) and a size in KB.
struct PartKeys {
  const char* digests;
  const char* bytes;
  const char* kilobytes;
};

void add_parts(nlohmann::json& result, const PartKeys& keys, const std::vector<std::string>& digests,
               const std::vector<std::uint64_t>& bytes);

// What a result claims of its parts, in the form add_parts writes them.
struct PartClaims {
  std::vector<std::string> digests;
  std::vector<std::uint64_t> bytes;
};

// Reads the claims of `count` parts and checks that they add up to the
// result's checksum and size; the reason when they do not.
std::optional<std::string> read_parts(const nlohmann::json& result, const PartKeys& keys, int count,
                                      PartClaims& claims);

bool echoes(const nlohmann::json& result, const char* key, const nlohmann::json& expected);

// An encoded size made by another version of the same encoder: within
// `percent` of ours, plus `slack` bytes for headers on small parts.
bool size_close(std::uint64_t claimed, std::uint64_t local, std::uint64_t percent, std::uint64_t slack);

// ---- Parts over threads -----------------------------------------------------

// Runs work(part) for every part in [0, count) on up to ctx.threads threads.
// Parts are independent, so the outcome does not depend on the thread count.
// Looks at ctx.should_stop() before each part (throws Stopped); the first
// exception a part throws ends the run and is thrown again here.
void for_each_part(int count, const WorkContext& ctx, const std::function<void(int)>& work);

// ---- Pixels -----------------------------------------------------------------

inline std::uint8_t clamp_byte(std::int64_t v) {
  return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// A draw in [low, high], for the seeded layout of a picture.
std::int64_t between(SeededRandom& random, std::int64_t low, std::int64_t high);

// A 64-bit mix of a few integers (SplitMix64's finaliser): the lattice values
// and shape draws hang on it, one call per value, in any order.
std::uint64_t mix(std::uint64_t a, std::uint64_t b = 0, std::uint64_t c = 0, std::uint64_t d = 0);

// One octave of value noise: a lattice of cells 2^shift pixels wide holding
// seeded values in [-amplitude, amplitude], blended with a smoothstep.
struct Octave {
  int shift;
  int amplitude;
};

// Several octaves summed. With wrap_shift > 0 the noise repeats every
// 2^wrap_shift pixels both ways, so a texture drawn from it tiles seamlessly.
class ValueNoise {
 public:
  ValueNoise(std::uint64_t seed, std::vector<Octave> octaves, int wrap_shift = 0);
  // Adds the noise at pixels (x0 .. x0+count-1, y) to out, in 1/256 units; y >= 0, x0 >= 0.
  void add_row(int y, int x0, int count, std::int32_t* out) const;
  // The noise at one point given in 1/256 pixel (any sign), in 1/256 units:
  // for sampling along bent coordinates, where the rows above do not apply.
  std::int32_t at(std::int64_t x, std::int64_t y) const;

 private:
  std::int32_t lattice(std::size_t octave, std::int64_t cx, std::int64_t cy) const;

  std::uint64_t seed_;
  std::vector<Octave> octaves_;
  int wrap_shift_;
  // Per octave, the smoothstep weight (0..65536) of each offset inside a cell.
  std::vector<std::vector<std::int32_t>> weights_;
};

// A filled disc or box with a soft one-pixel edge, in whole pixels.
struct Shape {
  bool disc = true;
  std::int64_t cx = 0, cy = 0;  // centre
  std::int64_t rx = 1, ry = 1;  // radius (disc: rx), or half sides (box)
};

// The columns [from, to] of a row that a shape touches; from > to when none.
struct Span {
  int from = 0;
  int to = -1;
};

// The shape's coverage (0..256) of the pixels of row y within [0, width),
// written to coverage[from..to] of the span it returns and nowhere else.
Span shape_row(const Shape& shape, std::int64_t y, int width, std::int32_t* coverage);

// Reflects a position moving without end back and forth inside [0, span]:
// moving shapes bounce off the frame's edges.
std::int64_t bounce(std::int64_t position, std::int64_t span);

}  // namespace zeq::workloads::raster
