/*
 * Reads and checks task parameters, draws seeded integer noise and shapes, and turns per-part
 * digests and sizes into a result and back. A workload reads its parameters first, runs its parts
 * through for_each_part, then hands the collected digests and sizes to add_parts; the checking
 * side passes such a result to read_parts, which recomputes the same checksum and size from the
 * claimed lists. Pictures come from ValueNoise and shape_row, whose numbers hang on mix and on
 * fixed-point arithmetic, so a change of rounding or of a constant there changes pixels and with
 * them the digests.
 */
#include "workloads/raster.h"

#include "workloads/digest.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace zeq::workloads::raster {

using nlohmann::json;

// For a value that is missing, of the wrong type or malformed; throw_out_of_limits is for one that
// reads well but lies outside its range.
void throw_invalid(std::string_view name) {
  throw std::invalid_argument("任务参数无效: " + std::string(name));
}

void throw_out_of_limits(std::string_view name) {
  throw std::invalid_argument("任务参数超出限制: " + std::string(name));
}

namespace {

// The reference points into params and lives no longer than it does. Params that are not an object
// are reported under a general name, since no single member is at fault.
const json& member(const json& params, std::string_view name) {
  if (!params.is_object()) throw_invalid("参数");
  const auto it = params.find(name);
  if (it == params.end()) throw_invalid(name);
  return *it;
}

}  // namespace

// A number may be at most 2^53, a string may use the full 64 bits. Twenty digits are let through
// because 2^64 - 1 has twenty, but some twenty-digit texts are larger, such as twenty nines;
// from_chars reports those as out of range.
std::uint64_t read_seed(const json& params) {
  const json& seed = member(params, "seed");
  if (seed.is_number_integer()) {
    // Signed when made in C++ from an int, unsigned when parsed from text.
    if (seed.is_number_integer() && !seed.is_number_unsigned() && seed.get<std::int64_t>() < 0) {
      throw_out_of_limits("seed");
    }
    const auto value = seed.get<std::uint64_t>();
    if (value > (std::uint64_t{1} << 53)) throw_out_of_limits("seed");
    return value;
  }
  if (!seed.is_string()) throw_invalid("seed");
  const auto& text = seed.get_ref<const std::string&>();
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  // from_chars alone would take a leading '-' or stop early at a stray character.
  const bool digits_only = !text.empty() && text.size() <= 20 &&
                           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits_only) throw_invalid("seed");
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error == std::errc::result_out_of_range) throw_out_of_limits("seed");
  if (error != std::errc() || stop != end) throw_invalid("seed");
  return value;
}

// Expects high to be zero or more. An unsigned value is compared with high before the cast,
// because one of 2^63 or above would turn negative as a signed number. A floating-point number
// such as 5.0 is refused as invalid, not rounded.
std::int64_t read_integer(const json& params, std::string_view name, std::int64_t low,
                          std::int64_t high) {
  const json& value = member(params, name);
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(high)) throw_out_of_limits(name);
    if (static_cast<std::int64_t>(v) < low) throw_out_of_limits(name);
    return static_cast<std::int64_t>(v);
  }
  if (!value.is_number_integer()) throw_invalid(name);
  const auto v = value.get<std::int64_t>();
  if (v < low || v > high) throw_out_of_limits(name);
  return v;
}

// The index follows the order of the caller's list, so a caller that casts it to an enum or
// indexes a table must keep both in the same order. A value that is no string and an unknown name
// fail alike.
int read_choice(const json& params, std::string_view name,
                std::initializer_list<std::string_view> choices) {
  const json& value = member(params, name);
  if (value.is_string()) {
    int index = 0;
    for (std::string_view choice : choices) {
      if (value.get_ref<const std::string&>() == choice) return index;
      ++index;
    }
  }
  throw_invalid(name);
}

// An empty list passes, and so do repeated parts.
void check_picks(const std::vector<int>& picked, int part_count) {
  for (int part : picked) {
    if (part < 0 || part >= part_count) throw_invalid("抽查分块");
  }
}

namespace {

// Joins without separators, so the order of the parts counts; digests of a fixed 64 characters
// keep the joined text unambiguous.
std::string joined_digest(const std::vector<std::string>& digests) {
  std::string joined;
  for (const auto& d : digests) joined += d;
  return sha256_hex(joined);
}

// Rounds to the nearest KB but reports at least 1: 1535 bytes give 1, 1536 give 2, and 100 give 1
// instead of 0.
std::uint64_t kilobytes(std::uint64_t bytes) { return std::max<std::uint64_t>(1, (bytes + 512) / 1024); }

// Upper-case hex is refused: digests are compared as text, so one spelling has to hold.
bool is_digest(const json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Far beyond any part an encoder makes here; keeps sums of forged sizes from overflowing.
constexpr std::uint64_t kMaxPartBytes = std::uint64_t{1} << 32;

}  // namespace

// Entry i of both lists describes part i. read_parts repeats these sums, so the two functions must
// change together.
void add_parts(json& result, const PartKeys& keys, const std::vector<std::string>& digests,
               const std::vector<std::uint64_t>& bytes) {
  std::uint64_t total = 0;
  for (auto b : bytes) total += b;
  result["checksum"] = joined_digest(digests);
  result[keys.digests] = digests;
  result[keys.bytes] = bytes;
  result[keys.kilobytes] = kilobytes(total);
}

// Compares the list lengths with count before indexing, then checks each entry before adding it to
// the total. On failure claims may be left partly filled; after success both of its lists hold
// count entries.
std::optional<std::string> read_parts(const json& result, const PartKeys& keys, int count,
                                      PartClaims& claims) {
  const auto digests = result.find(keys.digests);
  const auto bytes = result.find(keys.bytes);
  const auto n = static_cast<std::size_t>(count);
  if (digests == result.end() || bytes == result.end() || !digests->is_array() || !bytes->is_array() ||
      digests->size() != n || bytes->size() != n) {
    return "结果校验失败: 分块数量不正确";
  }
  claims = {};
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Sizes must be unsigned JSON integers, which is how add_parts stores them and how a
    // non-negative integer parses from text. A part of zero bytes is refused.
    const json& size = (*bytes)[i];
    if (!is_digest((*digests)[i]) || !size.is_number_unsigned() || size.get<std::uint64_t>() == 0 ||
        size.get<std::uint64_t>() > kMaxPartBytes) {
      return "结果校验失败: 分块格式错误";
    }
    claims.digests.push_back((*digests)[i].get<std::string>());
    claims.bytes.push_back(size.get<std::uint64_t>());
    total += claims.bytes.back();
  }
  if (!echoes(result, "checksum", joined_digest(claims.digests))) return "结果校验失败: 校验和与分块不符";
  if (!echoes(result, keys.kilobytes, kilobytes(total))) return "结果校验失败: 输出大小与分块字节数不符";
  return std::nullopt;
}

// A missing key counts as a mismatch. The JSON comparison goes by numeric value, so a number
// parsed as unsigned equals one built here from an int.
bool echoes(const json& result, const char* key, const json& expected) {
  const auto it = result.find(key);
  return it != result.end() && *it == expected;
}

// With local 100000, percent 25 and slack 1024 the allowance is 26024, so 73976 to 126024 pass.
// Both tests add instead of subtracting, because local minus the allowance would wrap around for
// small parts.
bool size_close(std::uint64_t claimed, std::uint64_t local, std::uint64_t percent, std::uint64_t slack) {
  const std::uint64_t allowed = local * percent / 100 + slack;
  return claimed + allowed >= local && claimed <= local + allowed;
}

// The threads take part numbers from one shared counter, so a slow part holds up only the thread
// that runs it. The calling thread works too: 8 threads and 3 parts start 2 helpers, and a count
// of zero starts none. work runs on several threads at once, so it must write to places of its own
// part. After a failure no new part starts, but parts already running go on to their end.
void for_each_part(int count, const WorkContext& ctx, const std::function<void(int)>& work) {
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr first_error;
  std::mutex error_lock;
  auto worker = [&] {
    try {
      for (int part = next++; part < count && !failed; part = next++) {
        if (ctx.should_stop()) throw Stopped{};
        work(part);
      }
    } catch (...) {
      // The exception is kept here because one that leaves a thread's function would end the
      // program. The lock keeps the first when several threads fail together.
      std::lock_guard lock(error_lock);
      if (!first_error) first_error = std::current_exception();
      failed = true;
    }
  };
  // More threads than parts would only wait; a thread count beyond the
  // machine's cores is the caller's to avoid, bounded here all the same.
  const int helpers = std::clamp(std::min(ctx.threads, count), 1, 256) - 1;
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(helpers));
  for (int i = 0; i < helpers; ++i) threads.emplace_back(worker);
  worker();
  // Joining comes before the look at first_error, which can then be read without the lock; the
  // helpers also use this function's locals by reference.
  for (auto& thread : threads) thread.join();
  if (first_error) std::rethrow_exception(first_error);
}

// Needs low <= high: below must not get a bound of zero. It advances the generator, so the order
// of calls is part of what the seed means.
std::int64_t between(SeededRandom& random, std::int64_t low, std::int64_t high) {
  return low + static_cast<std::int64_t>(random.below(static_cast<std::uint64_t>(high - low + 1)));
}

// The constants differ for b, c and d so that swapping two coordinates gives another value: cell
// (1, 2) is not cell (2, 1).
std::uint64_t mix(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d) {
  std::uint64_t z = a ^ (b * 0x9e3779b97f4a7c15ULL) ^ (c * 0xc2b2ae3d27d4eb4fULL) ^
                    (d * 0x165667b19e3779f9ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  z = z ^ (z >> 31);
  // A second round: lattice neighbours differ in one input by one, and a
  // single round leaves traces of that in the low bits.
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  return z ^ (z >> 31);
}

// Tabulates the smoothstep 3t² - 2t³ in 16.16 fixed point for each whole-pixel offset. With shift
// 2, offset 1 has t = 16384 and weight 10240 (0.156), offset 2 has weight 32768 (one half). The
// loop reads octaves_, as the parameter has been moved from.
ValueNoise::ValueNoise(std::uint64_t seed, std::vector<Octave> octaves, int wrap_shift)
    : seed_(seed), octaves_(std::move(octaves)), wrap_shift_(wrap_shift) {
  for (const Octave& octave : octaves_) {
    const std::int64_t cell = std::int64_t{1} << octave.shift;
    std::vector<std::int32_t> weights(static_cast<std::size_t>(cell));
    for (std::int64_t f = 0; f < cell; ++f) {
      const std::int64_t t = (f << 16) >> octave.shift;  // 0 .. 65536 across the cell
      weights[static_cast<std::size_t>(f)] =
          static_cast<std::int32_t>((t * t * (3 * 65536 - 2 * t)) >> 32);
    }
    weights_.push_back(std::move(weights));
  }
}

// Wrapping masks the cell number: with wrap_shift 11 and shift 8 the period is 8 cells, so cell 8
// reads cell 0 and cell -1 reads cell 7. An octave whose cells are as wide as the wrap or wider is
// left unwrapped. The octave number goes into the mix so that octaves don't share values.
std::int32_t ValueNoise::lattice(std::size_t octave, std::int64_t cx, std::int64_t cy) const {
  const int shift = octaves_[octave].shift;
  if (wrap_shift_ > shift) {
    const std::int64_t period = std::int64_t{1} << (wrap_shift_ - shift);
    cx &= period - 1;
    cy &= period - 1;
  }
  const std::uint64_t h = mix(seed_, static_cast<std::uint64_t>(cx), static_cast<std::uint64_t>(cy),
                              octave + 1);
  // Scales the hash's top 24 bits to one of span values centred on zero. Amplitude 2 gives span
  // 1025 and results from -512 to 512, which is -2 to 2 in 1/256 units.
  const std::int64_t span = 2 * std::int64_t{octaves_[octave].amplitude} * 256 + 1;
  return static_cast<std::int32_t>((static_cast<std::int64_t>(h >> 40) * span >> 24) -
                                   std::int64_t{octaves_[octave].amplitude} * 256);
}

// Adds to out, so the caller sets the base value first. Blending vertically once per lattice
// column leaves one horizontal blend per pixel.
void ValueNoise::add_row(int y, int x0, int count, std::int32_t* out) const {
  std::vector<std::int32_t> column;
  for (std::size_t o = 0; o < octaves_.size(); ++o) {
    const int shift = octaves_[o].shift;
    const std::int64_t cy = y >> shift;
    const std::int64_t wy = weights_[o][static_cast<std::size_t>(y & ((1 << shift) - 1))];
    const std::int64_t first = x0 >> shift;
    // One column past the last pixel's cell, as its right neighbour: 2048 pixels from 0 with shift
    // 8 need columns 0 to 8.
    const std::int64_t last = ((x0 + count - 1) >> shift) + 1;
    // The row's blend between the two lattice rows around it, once per cell.
    column.resize(static_cast<std::size_t>(last - first + 1));
    for (std::int64_t cx = first; cx <= last; ++cx) {
      const std::int64_t top = lattice(o, cx, cy);
      const std::int64_t bottom = lattice(o, cx, cy + 1);
      column[static_cast<std::size_t>(cx - first)] =
          static_cast<std::int32_t>(top + (((bottom - top) * wy) >> 16));
    }
    const std::int32_t mask = (1 << shift) - 1;
    for (int i = 0; i < count; ++i) {
      const int x = x0 + i;
      const auto k = static_cast<std::size_t>((x >> shift) - first);
      const std::int64_t left = column[k];
      const std::int64_t right = column[k + 1];
      out[i] += static_cast<std::int32_t>(
          left + (((right - left) * weights_[o][static_cast<std::size_t>(x & mask)]) >> 16));
    }
  }
}

// Positions carry 8 fraction bits, so the cell shift grows by 8 and the weight is worked out here;
// the table holds whole-pixel offsets only. This blends across first and then down, the reverse of
// add_row, so rounding may make the two differ slightly at the same pixel.
std::int32_t ValueNoise::at(std::int64_t x, std::int64_t y) const {
  std::int64_t sum = 0;
  for (std::size_t o = 0; o < octaves_.size(); ++o) {
    const int shift = octaves_[o].shift + 8;
    const std::int64_t mask = (std::int64_t{1} << shift) - 1;
    const std::int64_t cx = x >> shift, cy = y >> shift;
    auto smooth = [&](std::int64_t offset) {
      const std::int64_t t = (offset << 16) >> shift;
      return (t * t * (3 * 65536 - 2 * t)) >> 32;
    };
    const std::int64_t wx = smooth(x & mask), wy = smooth(y & mask);
    const std::int64_t a = lattice(o, cx, cy), b = lattice(o, cx + 1, cy);
    const std::int64_t c = lattice(o, cx, cy + 1), d = lattice(o, cx + 1, cy + 1);
    const std::int64_t top = a + (((b - a) * wx) >> 16);
    const std::int64_t bottom = c + (((d - c) * wx) >> 16);
    sum += top + (((bottom - top) * wy) >> 16);
  }
  return static_cast<std::int32_t>(sum);
}

// The span covers the shape's bounding box cut to the frame, so a disc's span can include pixels
// of zero coverage. The row test uses ry for discs as well, so a disc needs ry equal to rx.
Span shape_row(const Shape& shape, std::int64_t y, int width, std::int32_t* coverage) {
  const std::int64_t dy = y - shape.cy;
  if (dy < -shape.ry || dy > shape.ry) return {};
  const auto from = static_cast<int>(std::max<std::int64_t>(0, shape.cx - shape.rx));
  const auto to = static_cast<int>(std::min<std::int64_t>(width - 1, shape.cx + shape.rx));
  if (from > to) return {};
  if (shape.disc) {
    // Full inside radius - 1, falling linearly in squared distance to none at
    // the radius: a one-pixel soft rim, in integers.
    const std::int64_t outer = shape.rx * shape.rx;
    const std::int64_t inner = (shape.rx - 1) * (shape.rx - 1);
    for (int x = from; x <= to; ++x) {
      const std::int64_t dx = x - shape.cx;
      const std::int64_t d2 = dx * dx + dy * dy;
      std::int32_t c = 0;
      if (d2 <= inner) {
        c = 256;
      } else if (d2 < outer) {
        // With radius 5, outer is 25 and inner 16, so a squared distance of 20 gives 5 * 256 / 9 =
        // 142. This branch needs inner < outer, so the divisor is above zero.
        c = static_cast<std::int32_t>((outer - d2) * 256 / (outer - inner));
      }
      coverage[x] = c;
    }
  } else {
    // The rim is found from the box's own edges, not the clipped ones, so a box cut off by the
    // frame has no soft edge at the cut.
    const bool rim_row = dy == -shape.ry || dy == shape.ry;
    for (int x = from; x <= to; ++x) {
      const bool rim = rim_row || x == shape.cx - shape.rx || x == shape.cx + shape.rx;
      coverage[x] = rim ? 128 : 256;
    }
  }
  return {from, to};
}

// A triangle wave of period 2 * span: with span 10, position 13 gives 7, 20 gives 0 and -3 gives
// 3. The remainder of a negative position is negative in C++, hence the added period.
std::int64_t bounce(std::int64_t position, std::int64_t span) {
  if (span <= 0) return 0;
  const std::int64_t period = 2 * span;
  std::int64_t m = position % period;
  if (m < 0) m += period;
  return m <= span ? m : period - m;
}

}  // namespace zeq::workloads::raster
