#include "bridge/capability.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <span>

namespace zeq::bridge {

namespace {

// Launchers and the programs they start split their command lines on
// whitespace, and some count Unicode separators (U+2028, U+00A0, …) as
// whitespace too; no address in scope needs any of them unencoded. Every
// White_Space character is a control (Cc) or a separator (Zs, Zl, Zp).
bool is_whitespace_or_control(gunichar c) {
  switch (g_unichar_type(c)) {
    case G_UNICODE_CONTROL:
    case G_UNICODE_SPACE_SEPARATOR:
    case G_UNICODE_LINE_SEPARATOR:
    case G_UNICODE_PARAGRAPH_SEPARATOR:
      return true;
    default:
      return false;
  }
}

bool has_unsafe_character(std::string_view url) {
  const char* end = url.data() + url.size();
  for (const char* at = url.data(); at < end; at = g_utf8_next_char(at)) {
    if (is_whitespace_or_control(g_utf8_get_char(at))) return true;
  }
  return false;
}

// A user part is refused: "https://user:pw@host/" hands credentials to the
// browser, and "https://bank.example@evil.example/" hides the real host from a
// reader of the address.
bool parses_as_absolute_uri_without_user(std::string_view url) {
  // GUri wants a NUL-terminated text; NULs inside were refused before.
  const std::string text(url);
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return false;
  const bool has_user = g_uri_get_userinfo(uri) != nullptr;
  g_uri_unref(uri);
  return !has_user;
}

bool starts_with_any(std::string_view url, std::span<const std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return url.starts_with(p); });
}

// The checks every address passes before the system launcher sees it, in
// order of cost: the bound first, so a huge address is never scanned or parsed.
bool launchable(std::string_view url, std::span<const std::string_view> schemes) {
  return url.size() <= max_opened_address_bytes && starts_with_any(url, schemes) &&
         g_utf8_validate(url.data(), static_cast<gssize>(url.size()), nullptr) && !has_unsafe_character(url) &&
         parses_as_absolute_uri_without_user(url);
}

}  // namespace

Capability main_window_capability() {
  return {std::string(main_window_label), {std::string(open_url_operation), std::string(reveal_operation)}};
}

bool opener_scope_allows(std::string_view url) {
  static constexpr std::array<std::string_view, 4> scope = {"http://", "https://", "mailto:", "tel:"};
  return launchable(url, scope);
}

bool is_web_address(std::string_view url) {
  static constexpr std::array<std::string_view, 2> web = {"http://", "https://"};
  return launchable(url, web);
}

}  // namespace zeq::bridge
