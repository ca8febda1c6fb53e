#include "bridge/capability.h"

#include <algorithm>
#include <array>
#include <span>

namespace zeq::bridge {

namespace {

bool has_unsafe_character(std::string_view url) {
  return std::any_of(url.begin(), url.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f;
  });
}

bool starts_with_any(std::string_view url, std::span<const std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return url.starts_with(p); });
}

}  // namespace

Capability main_window_capability() {
  return {std::string(main_window_label), {std::string(open_url_operation), std::string(reveal_operation)}};
}

bool opener_scope_allows(std::string_view url) {
  static constexpr std::array<std::string_view, 4> scope = {"http://", "https://", "mailto:", "tel:"};
  return starts_with_any(url, scope) && !has_unsafe_character(url);
}

bool is_web_address(std::string_view url) {
  static constexpr std::array<std::string_view, 2> web = {"http://", "https://"};
  return starts_with_any(url, web) && !has_unsafe_character(url);
}

}  // namespace zeq::bridge
