// Any path the web view asks the app scheme for, against the front end packed
// by the real build step. The table is searched by binary search, so a table
// out of byte order or a lookup that strays would serve the wrong file or
// none; each answer is checked against a plain scan of the same table.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "assets/asset_table.h"

namespace {

using zeq::assets::Entry;

constexpr std::string_view start_page = "/index.html";

void require(bool condition) {
  if (!condition) __builtin_trap();
}

const Entry* scan(std::span<const Entry> entries, std::string_view key) {
  const auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.key == key; });
  return it == entries.end() ? nullptr : &*it;
}

// A key names a file inside ui/: rooted, and no segment climbs or stays put.
bool is_inside_bundle(std::string_view key) {
  if (!key.starts_with('/') || key.find('\0') != std::string_view::npos) return false;
  std::size_t start = 1;
  while (start <= key.size()) {
    const std::size_t end = std::min(key.find('/', start), key.size());
    const std::string_view segment = key.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

std::span<const Entry> checked_entries() {
  const auto entries = zeq::assets::generated::ui_entries();
  require(scan(entries, start_page) != nullptr);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    require(is_inside_bundle(entries[i].key));
    if (i > 0) require(entries[i - 1].key < entries[i].key);
  }
  return entries;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::span<const Entry> entries = checked_entries();
  const auto& table = zeq::assets::ui_table();
  const std::string_view path(reinterpret_cast<const char*>(data), size);

  require(table.find(path) == scan(entries, path));

  const auto asset = table.serve(path);
  require(asset.has_value());
  const Entry* served = scan(entries, asset->key);
  require(served != nullptr);
  // Whatever the path holds ("..", "%2e%2e", NULs), only a file of ui/ comes back.
  require(is_inside_bundle(asset->key));
  require(asset->body.size() == served->original_size);
  require(asset->content_type == zeq::assets::content_type_for(asset->key));

  // The first of the path itself, the page of that name and the folder's start
  // page that is in the table is served; when none is, the start page is.
  const std::string base = path.empty() || path == "/" ? std::string(start_page) : std::string(path);
  const std::array<std::string, 3> candidates{base, base + ".html", base + "/index.html"};
  const auto first = std::find_if(candidates.begin(), candidates.end(),
                                  [&](const std::string& key) { return scan(entries, key) != nullptr; });
  require(asset->key == (first == candidates.end() ? start_page : std::string_view(*first)));

  const auto again = table.serve(path);
  require(again && again->key == asset->key && again->body == asset->body);
  return 0;
}
