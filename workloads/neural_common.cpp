/*
 * Turns untrusted JSON shapes into plain vectors, or into a reason why they do not fit. The two
 * list readers return nullopt on success and a prefixed message otherwise; they fill the caller's
 * vector as they go, so its contents count only after nullopt. The checksum is recomputed with the
 * same join that the producing workload uses, so both sides hash identical text.
 */
#include "workloads/neural_common.h"

#include <cmath>

#include "workloads/digest.h"

namespace zeq::workloads::neural_common {

using nlohmann::json;

namespace {

bool is_digest(const json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  if (text.size() != 64) return false;
  for (char c : text) {
    // Uppercase hex is refused because digests are compared as plain text.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::string failure(std::string_view reason) { return "结果校验失败: " + std::string(reason); }

std::string joined_checksum(const std::vector<std::string>& digests) {
  std::string joined;
  joined.reserve(64 * digests.size());
  // Joined in list order without separators, so two swapped digests give another checksum.
  for (const auto& digest : digests) joined += digest;
  return sha256_hex(joined);
}

std::optional<std::string> read_digest_list(const json& result, const char* key, int count,
                                            std::vector<std::string>& digests) {
  const auto it = result.find(key);
  // Once the length matches, a caller may index digests by any part number below count.
  if (it == result.end() || !it->is_array() || it->size() != static_cast<std::size_t>(count)) {
    return failure(std::string(key) + " 数量不符");
  }
  digests.clear();
  for (const json& digest : *it) {
    if (!is_digest(digest)) return failure(std::string(key) + " 摘要格式错误");
    digests.push_back(digest.get<std::string>());
  }
  const auto checksum = result.find("checksum");
  if (checksum == result.end() || !checksum->is_string() ||
      checksum->get_ref<const std::string&>() != joined_checksum(digests)) {
    return failure("校验和与 " + std::string(key) + " 不符");
  }
  return std::nullopt;
}

std::optional<std::string> read_number_rows(const json& result, const char* key, int rows,
                                            int columns, std::vector<double>& values) {
  const auto it = result.find(key);
  if (it == result.end() || !it->is_array() || it->size() != static_cast<std::size_t>(rows)) {
    return failure(std::string(key) + " 数量不符");
  }
  values.clear();
  values.reserve(static_cast<std::size_t>(rows) * static_cast<std::size_t>(columns));
  for (const json& row : *it) {
    if (!row.is_array() || row.size() != static_cast<std::size_t>(columns)) {
      return failure(std::string(key) + " 格式错误");
    }
    for (const json& value : row) {
      // The type test comes first because get<double> throws on a string; an integer such as 1
      // passes like 1.0.
      if (!value.is_number() || !std::isfinite(value.get<double>())) {
        return failure(std::string(key) + " 格式错误");
      }
      values.push_back(value.get<double>());
    }
  }
  return std::nullopt;
}

bool number_equals(const json& object, const char* key, double expected) {
  const auto it = object.find(key);
  // Exact equality without tolerance; a JSON integer is converted first, so 256 matches 256.0.
  return it != object.end() && it->is_number() && it->get<double>() == expected;
}

bool flag_is_true(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace zeq::workloads::neural_common
