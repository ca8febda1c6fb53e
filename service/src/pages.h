// The network's two public pages, served by the service itself: account
// sign-up (also reached through a referral link) and withdrawal.
#pragma once

#include <string>
#include <string_view>

namespace zeq::service {

struct Notice {
  std::string text;  // plain text, escaped when placed in the page
  bool success = false;
};

std::string html_escape(std::string_view text);
std::string register_page(std::string_view referral_code, const Notice& notice = {});
std::string withdraw_page(const Notice& notice = {});
// Where and how to get the client's Debian package of `version`.
std::string download_page(std::string_view version, std::string_view release_notes);

// Sent with every page: no scripts, no outside resources, forms only to this site.
inline constexpr const char* kPagePolicy =
    "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; base-uri 'none'; "
    "frame-ancestors 'none'";

}  // namespace zeq::service
