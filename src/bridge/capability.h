// What page script may ask of the host beyond the program's own commands: the
// link opener's operations, granted to the main window only, with the opener's
// scope of addresses.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>

namespace zeq::bridge {

// The only window whose page may call into the host.
inline constexpr std::string_view main_window_label = "main";

// The link opener's operations as page script names them.
inline constexpr std::string_view open_url_operation = "opener:open_url";
inline constexpr std::string_view reveal_operation = "opener:reveal_item_in_dir";

struct Capability {
  std::string window_label;
  std::set<std::string, std::less<>> operations;

  bool grants(std::string_view window, std::string_view operation) const {
    return window == window_label && operations.contains(operation);
  }
};

// The main window may open addresses in scope and reveal files; opening a
// local path with its default application is not granted.
Capability main_window_capability();

// Longer addresses are refused: no link of this program comes near it, and the
// launcher hands the address on as one command-line argument.
inline constexpr std::size_t max_opened_address_bytes = 4096;

// "http://…", "https://…", "mailto:…" and "tel:…" that parse as an absolute
// URI without a user part ("user:pw@"), hold no whitespace, separator or
// control character that a launcher could split on, are UTF-8 and not longer
// than max_opened_address_bytes.
bool opener_scope_allows(std::string_view url);

// The addresses that a new-window request may hand to the system browser:
// "http://…" and "https://…" under the same checks.
bool is_web_address(std::string_view url);

}  // namespace zeq::bridge
