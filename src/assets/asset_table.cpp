/*
 * Answers a requested path with a decoded file from a sorted table held in memory.
 * AssetTable::serve tries a short chain of keys through find, then decompresses the entry that
 * matched and takes the content type from that entry's key, not from the requested path. Decoded
 * bytes are not kept, so each request decodes again.
 */
#include "assets/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

namespace zeq::assets {

namespace {

constexpr std::string_view start_page = "/index.html";

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

std::string_view content_type_for(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> types{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
  }};
  const auto slash = key.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  for (const auto& [extension, type] : types) {
    if (ends_with(name, extension)) return type;
  }
  return "application/octet-stream";
}

std::string decompress(const Entry& entry) {
  std::string out(entry.original_size, '\0');
  std::size_t out_size = out.size();
  // out_size goes in as the buffer's capacity and comes back as the bytes written, so a stream
  // that decodes short is caught below too.
  const auto result = BrotliDecoderDecompress(entry.brotli_size, entry.brotli, &out_size,
                                              reinterpret_cast<uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || out_size != entry.original_size) {
    throw std::runtime_error("corrupt embedded asset " + std::string(entry.key));
  }
  return out;
}

const Entry* AssetTable::find(std::string_view key) const {
  // The binary search needs the entries sorted by key. It gives the first key not less than the
  // wanted one, so equality is still checked.
  const auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                                   [](const Entry& entry, std::string_view k) { return entry.key < k; });
  return it != entries_.end() && it->key == key ? &*it : nullptr;
}

std::optional<Asset> AssetTable::serve(std::string_view path) const {
  const std::string key = path.empty() || path == "/" ? std::string(start_page) : std::string(path);
  const Entry* entry = find(key);
  // For "/wallet" the keys tried are "/wallet", "/wallet.html", "/wallet/index.html" and last
  // "/index.html", so an unknown path gets the start page.
  if (!entry) entry = find(key + ".html");
  if (!entry) entry = find(key + "/index.html");
  if (!entry) entry = find(start_page);
  if (!entry) return std::nullopt;
  return Asset{std::string(entry->key), decompress(*entry), std::string(content_type_for(entry->key))};
}

const AssetTable& ui_table() {
  static const AssetTable table(generated::ui_entries());
  return table;
}

}  // namespace zeq::assets
