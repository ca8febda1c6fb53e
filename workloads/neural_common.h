// What the inference and training workloads share in checking a result: its
// list of part digests, and members that must hold given values.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zeq::workloads::neural_common {

std::string failure(std::string_view reason);
std::string joined_checksum(const std::vector<std::string>& digests);
// The list at result[key] must hold `count` digests whose joined checksum is
// result["checksum"]; on success `digests` holds them.
std::optional<std::string> read_digest_list(const nlohmann::json& result, const char* key,
                                            int count, std::vector<std::string>& digests);
// result[key] must be `rows` lists of `columns` finite numbers each; on
// success `values` holds them row after row.
std::optional<std::string> read_number_rows(const nlohmann::json& result, const char* key,
                                            int rows, int columns, std::vector<double>& values);
// object[key] must be a number equal to `expected`.
bool number_equals(const nlohmann::json& object, const char* key, double expected);
bool flag_is_true(const nlohmann::json& object, const char* key);

}  // namespace zeq::workloads::neural_common
