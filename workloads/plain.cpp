// For SHA256_Init and the rest, which OpenSSL 3 still ships: a digest fed a
// slice at a time without the EVP layer's dispatch.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "workloads/plain.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <array>
#include <cstdint>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "workloads/digest.h"

namespace zeq::workloads {

using nlohmann::json;

namespace {

// The page's bounds on what one task may ask for.
constexpr std::size_t kMaxNumbers = 100000;
constexpr std::int64_t kMaxComplexity = 100000000;
constexpr std::int64_t kMaxIterations = 1000000;
constexpr std::size_t kMaxTextUnits = 1048576;

[[noreturn]] void invalid(std::string_view name) {
  throw std::invalid_argument("任务参数无效: " + std::string(name));
}
[[noreturn]] void oversized(std::string_view name) {
  throw std::invalid_argument("任务参数超出限制: " + std::string(name));
}

// The page takes a member that is absent, null, false, 0 or "" as not given.
const json* given(const json& params, const char* name) {
  if (!params.is_object()) return nullptr;
  const auto it = params.find(name);
  if (it == params.end()) return nullptr;
  const json& value = *it;
  if (value.is_null() || (value.is_boolean() && !value.get<bool>()) ||
      (value.is_number() && value.get<double>() == 0) ||
      (value.is_string() && value.get_ref<const std::string&>().empty())) {
    return nullptr;
  }
  return &value;
}

std::int64_t whole_number(const json& params, const char* name, std::int64_t fallback,
                          std::int64_t max) {
  const json* value = given(params, name);
  if (!value) return fallback;
  if (!value->is_number()) invalid(name);
  const double number = value->get<double>();
  if (!std::isfinite(number) || number < 1 || std::floor(number) != number) invalid(name);
  if (number > static_cast<double>(max)) oversized(name);
  return static_cast<std::int64_t>(number);
}

const std::string& required_text(const json& params, const char* name) {
  const json* value = given(params, name);
  if (!value || !value->is_string()) invalid(name);
  const auto& text = value->get_ref<const std::string&>();
  if (utf16_length(text) > kMaxTextUnits) oversized(name);
  return text;
}

void check_stop(const WorkContext& context) {
  if (context.should_stop()) throw Stopped{};
}

std::string fixed_two_decimals(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f", value);
  return buffer;
}

}  // namespace

json run_data_analysis(const json& params, const WorkContext& context) {
  const json* dataset = given(params, "dataset");
  if (!dataset || !dataset->is_array() || dataset->empty()) invalid("dataset");
  if (dataset->size() > kMaxNumbers) oversized("dataset");
  std::vector<double> values;
  values.reserve(dataset->size());
  for (const json& item : *dataset) {
    if (!item.is_number() || !std::isfinite(item.get<double>())) invalid("dataset");
    values.push_back(item.get<double>());
  }
  check_stop(context);
  const Statistics s = statistics_of(values);
  return {{"count", s.count}, {"sum", s.sum},       {"mean", s.mean},         {"median", s.median},
          {"stdDev", s.std_dev}, {"min", s.min},    {"max", s.max},           {"variance", s.variance},
          {"analyzed", true}};
}

json run_compute(const json& params, const WorkContext& context) {
  const std::int64_t complexity = whole_number(params, "complexity", 1000000, kMaxComplexity);
  const double sum = compute_sum(complexity, context).sum;
  return {{"complexity", complexity},
          {"result", sum},
          {"computed", true},
          {"checksum", sha256_hex(js_number_text(sum))}};
}

json run_hash_calculation(const json& params, const WorkContext& context) {
  const std::string& input = required_text(params, "input");
  const json* algorithm = given(params, "algorithm");
  if (algorithm && !algorithm->is_string()) invalid("algorithm");
  const std::int64_t iterations = whole_number(params, "iterations", 1000, kMaxIterations);
  const std::string hash = hash_chain(input, iterations, context);
  return {{"algorithm", algorithm ? algorithm->get<std::string>() : std::string("SHA-256")},
          {"iterations", iterations},
          {"input", std::string(utf16_prefix(input, 100)) + "..."},
          {"hash", hash},
          {"computed", true}};
}

json run_data_compression(const json& params, const WorkContext& context) {
  const std::string& input = required_text(params, "input");
  check_stop(context);
  const PackedDigest packed = packed_digest(input);
  const auto original = utf16_length(input);
  return {{"originalSize", original},
          {"compressedSize", packed.size},
          {"compressionRatio",
           fixed_two_decimals(static_cast<double>(packed.size) / static_cast<double>(original) * 100) + "%"},
          {"compressed", true},
          {"checksum", packed.sha256}};
}

Statistics statistics_of(const std::vector<double>& values) {
  Statistics s;
  s.count = values.size();
  if (values.empty()) return s;
  for (double v : values) s.sum += v;
  s.mean = s.sum / static_cast<double>(s.count);
  double squares = 0;
  for (double v : values) squares += (v - s.mean) * (v - s.mean);
  s.variance = squares / static_cast<double>(s.count);
  s.std_dev = std::sqrt(s.variance);
  const auto [lowest, highest] = std::minmax_element(values.begin(), values.end());
  s.min = *lowest;
  s.max = *highest;
  // The value a sort would put in the middle, without sorting the rest.
  std::vector<double> ordered = values;
  const auto middle = ordered.begin() + static_cast<std::ptrdiff_t>(s.count / 2);
  std::nth_element(ordered.begin(), middle, ordered.end());
  s.median = *middle;
  return s;
}

std::string hash_chain(std::string_view input, std::int64_t iterations, const WorkContext& context) {
  // Each round digests the previous digest's hex and the round number; both
  // are written in place, so a round allocates nothing.
  static constexpr char kHex[] = "0123456789abcdef";
  char text[2 * SHA256_DIGEST_LENGTH + 20];
  unsigned char digest[SHA256_DIGEST_LENGTH];
  const auto write_hex = [&] {
    for (std::size_t b = 0; b < SHA256_DIGEST_LENGTH; ++b) {
      text[2 * b] = kHex[digest[b] >> 4];
      text[2 * b + 1] = kHex[digest[b] & 15];
    }
  };
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  write_hex();
  for (std::int64_t i = 0; i < iterations; ++i) {
    if ((i & 0xFFF) == 0) check_stop(context);
    const char* end = std::to_chars(text + 2 * SHA256_DIGEST_LENGTH, std::end(text), i).ptr;
    SHA256(reinterpret_cast<const unsigned char*>(text), static_cast<std::size_t>(end - text), digest);
    write_hex();
  }
  return std::string(text, 2 * SHA256_DIGEST_LENGTH);
}

ComputeSum compute_sum(std::int64_t complexity, const WorkContext& context) {
  ComputeSum out;
  for (std::int64_t i = 0; i < complexity; ++i) {
    if ((i & 0xFFFF) == 0) check_stop(context);
    const double x = static_cast<double>(i);
    const double term = std::sqrt(x) * std::sin(x) * std::cos(x);
    out.sum += term;
    out.magnitude += std::fabs(term);
  }
  return out;
}

std::string page_compress(std::string_view text) { return base64_encode(uri_component_encode(text)); }

namespace {

// encodeURIComponent into `out`, which has room for three bytes a byte of
// `text`; returns the bytes written.
std::size_t write_uri_component(std::string_view text, char* out) {
  // The characters encodeURIComponent leaves as they are.
  static constexpr auto kept = [] {
    std::array<bool, 256> table{};
    for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
    for (int c = '0'; c <= '9'; ++c) table[c] = true;
    for (char c : std::string_view("-_.!~*'()")) table[static_cast<unsigned char>(c)] = true;
    return table;
  }();
  static constexpr char digits[] = "0123456789ABCDEF";
  char* next = out;
  for (unsigned char c : text) {
    if (kept[c]) {
      *next++ = static_cast<char>(c);
    } else {
      *next++ = '%';
      *next++ = digits[c >> 4];
      *next++ = digits[c & 0x0f];
    }
  }
  return static_cast<std::size_t>(next - out);
}

constexpr char kBase64Digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Base64 of `size` bytes, a multiple of three, into `out` (four characters
// for every three bytes).
void write_base64_groups(const unsigned char* in, std::size_t size, char* out) {
  // Two output characters per twelve bits, one look-up each.
  static const auto pairs = [] {
    std::array<std::array<char, 2>, 4096> t{};
    for (unsigned v = 0; v < 4096; ++v) t[v] = {kBase64Digits[v >> 6], kBase64Digits[v & 63]};
    return t;
  }();
  for (std::size_t i = 0; i < size; i += 3, out += 4) {
    const unsigned v = (unsigned{in[i]} << 16) | (unsigned{in[i + 1]} << 8) | in[i + 2];
    std::memcpy(out, pairs[v >> 12].data(), 2);
    std::memcpy(out + 2, pairs[v & 4095].data(), 2);
  }
}

// The last group of one or two bytes, padded with '=' to four characters.
void write_base64_tail(const unsigned char* in, std::size_t rest, char* out) {
  unsigned v = unsigned{in[0]} << 16;
  if (rest == 2) v |= unsigned{in[1]} << 8;
  out[0] = kBase64Digits[(v >> 18) & 63];
  out[1] = kBase64Digits[(v >> 12) & 63];
  out[2] = rest == 2 ? kBase64Digits[(v >> 6) & 63] : '=';
  out[3] = '=';
}

}  // namespace

std::string uri_component_encode(std::string_view text) {
  // Sized for the worst case and cut back after, so a long input is written
  // without a check of the capacity per character.
  std::string out(text.size() * 3, '\0');
  out.resize(write_uri_component(text, out.data()));
  return out;
}

std::string base64_encode(std::string_view bytes) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t whole = bytes.size() / 3 * 3;
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  write_base64_groups(in, whole, out.data());
  if (whole < bytes.size()) write_base64_tail(in + whole, bytes.size() - whole, out.data() + whole / 3 * 4);
  return out;
}

PackedDigest packed_digest(std::string_view text) {
  // Slices of whole UTF-8 bytes (encoding works byte by byte), whose encoded
  // bytes are packed three at a time; the one or two left over go before the
  // next slice's.
  constexpr std::size_t kSlice = 16 * 1024;
  std::vector<char> encoded(2 + 3 * kSlice);
  std::vector<char> packed(encoded.size() / 3 * 4 + 4);
  const auto* bytes = reinterpret_cast<const unsigned char*>(encoded.data());
  SHA256_CTX context;
  SHA256_Init(&context);
  PackedDigest out;
  std::size_t carried = 0;
  for (std::size_t at = 0; at < text.size(); at += kSlice) {
    const std::size_t filled =
        carried + write_uri_component(text.substr(at, kSlice), encoded.data() + carried);
    const std::size_t whole = filled / 3 * 3;
    write_base64_groups(bytes, whole, packed.data());
    SHA256_Update(&context, packed.data(), whole / 3 * 4);
    out.size += whole / 3 * 4;
    carried = filled - whole;
    std::memmove(encoded.data(), encoded.data() + whole, carried);
  }
  if (carried > 0) {
    write_base64_tail(bytes, carried, packed.data());
    SHA256_Update(&context, packed.data(), 4);
    out.size += 4;
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_Final(digest, &context);
  out.sha256 = hex_text(digest, sizeof digest);
  return out;
}

std::string js_number_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  if (value == 0) return "0";
  char buffer[64];
  const double magnitude = std::fabs(value);
  if (magnitude >= 1e-6 && magnitude < 1e21) {
    auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed).ptr;
    return std::string(buffer, end);
  }
  // Outside that range a browser writes the shortest digits with an exponent
  // that carries its sign and no leading zeros: 1e-7, 1.5e+21.
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
  std::string text(buffer, end);
  const auto e = text.find('e');
  std::string exponent = text.substr(e + 2);
  exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
  return text.substr(0, e + 2) + exponent;
}

std::size_t utf16_length(std::string_view utf8) {
  // One unit for the first byte of each code point (any but 10xxxxxx), and
  // one more for the first byte of a four-byte one (11110xxx), which needs a
  // surrogate pair. Eight bytes at a time: in each byte's top bit, w << k
  // holds that byte's bit 7 - k.
  constexpr std::uint64_t top = 0x8080808080808080ULL;
  // Top bits set in a word, summed by one multiplication: the program is built
  // for x86-64's base set, where std::popcount is a library call.
  const auto top_bits = [](std::uint64_t mask) {
    return static_cast<std::size_t>(((mask >> 7) * 0x0101010101010101ULL) >> 56);
  };
  std::size_t units = 0;
  std::size_t i = 0;
  for (; i + 8 <= utf8.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, utf8.data() + i, 8);
    const std::uint64_t continuation = w & ~(w << 1) & top;
    const std::uint64_t four_byte_lead = w & (w << 1) & (w << 2) & (w << 3) & ~(w << 4) & top;
    units += 8 - top_bits(continuation) + top_bits(four_byte_lead);
  }
  for (; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if ((c & 0xC0) != 0x80) ++units;
    if ((c & 0xF8) == 0xF0) ++units;
  }
  return units;
}

std::string_view utf16_prefix(std::string_view utf8, std::size_t units) {
  std::size_t counted = 0;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if ((c & 0xC0) == 0x80) continue;
    const std::size_t width = (c & 0xF8) == 0xF0 ? 2 : 1;
    if (counted + width > units) return utf8.substr(0, i);
    counted += width;
  }
  return utf8;
}

}  // namespace zeq::workloads
