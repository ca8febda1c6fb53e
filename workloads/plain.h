// The four workloads the page can compute too: statistics of a data set, the
// general computation, a SHA-256 hash chain and the page's compression. Their
// results are member for member what the page's executor returns for the
// same parameters, so the service checks both alike by recomputing them.
//
// Parameters, as the service hands them out:
//   data_analysis     {dataset: [number, ...]}            (1..100 000 numbers)
//   compute           {complexity?: 1..10^8}               (default 1 000 000)
//   hash_calculation  {input: text, algorithm?: text, iterations?: 1..10^6}
//   data_compression  {input: text}                        (texts up to 1 MiB)
// Missing or bad parameters throw std::invalid_argument with "任务参数无效: <name>"
// or "任务参数超出限制: <name>".
#pragma once

#include "workloads/work_context.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zeq::workloads {

nlohmann::json run_data_analysis(const nlohmann::json& params, const WorkContext& context);
nlohmann::json run_compute(const nlohmann::json& params, const WorkContext& context);
nlohmann::json run_hash_calculation(const nlohmann::json& params, const WorkContext& context);
nlohmann::json run_data_compression(const nlohmann::json& params, const WorkContext& context);

// ---- The pieces, shared with the service's checks -----------------------------

struct Statistics {
  std::size_t count = 0;
  double sum = 0, mean = 0, median = 0, variance = 0, std_dev = 0, min = 0, max = 0;
};
// Summed in the data set's order, as the page sums; the median is the value a
// sort would put at index count / 2.
Statistics statistics_of(const std::vector<double>& values);

// SHA-256 of the input as hex, then `iterations` rounds of SHA-256 over the
// previous hex and the round number (0, 1, ...).
std::string hash_chain(std::string_view input, std::int64_t iterations, const WorkContext& context = {});

// The sum over i < complexity of √i·sin i·cos i, and the sum of the terms'
// sizes, which bounds how far another machine's rounding can move it.
struct ComputeSum {
  double sum = 0;
  double magnitude = 0;
};
ComputeSum compute_sum(std::int64_t complexity, const WorkContext& context = {});

// The page's compression: base64 of the text's URI-component form.
std::string page_compress(std::string_view text);
// The length and SHA-256 (lower-case hex) of page_compress(text), worked out
// a slice at a time without holding the packed text, which for a long input
// is four times its size: all a compression result reports of it.
struct PackedDigest {
  std::size_t size = 0;
  std::string sha256;
};
PackedDigest packed_digest(std::string_view text);
// encodeURIComponent: UTF-8 bytes, percent-encoded except A-Z a-z 0-9 - _ . ! ~ * ' ( )
std::string uri_component_encode(std::string_view text);
std::string base64_encode(std::string_view bytes);
// The text a browser's Number#toString gives for the value.
std::string js_number_text(double value);
// Length of the text in UTF-16 code units, as a browser counts it.
std::size_t utf16_length(std::string_view utf8);
// The longest start of the text that is at most `units` UTF-16 code units
// long and ends on a whole character.
std::string_view utf16_prefix(std::string_view utf8, std::size_t units);

}  // namespace zeq::workloads
