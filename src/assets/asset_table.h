// Lookup in an embedded asset table: the root rule, the fallback chain ending at
// the start page, content types by extension and Brotli decoding of the one
// entry served. Nothing is read from disk.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "assets/asset_entry.h"

namespace zeq::assets {

struct Asset {
  std::string key;  // the entry actually served, e.g. "/index.html" for "/wallet"
  std::string body;
  std::string content_type;
};

class AssetTable {
 public:
  explicit AssetTable(std::span<const Entry> entries) : entries_(entries) {}

  // The answer for the path part of a requested address, or nothing when not
  // even the start page is in the table.
  std::optional<Asset> serve(std::string_view path) const;

  // The entry with exactly this key, without fallbacks.
  const Entry* find(std::string_view key) const;

 private:
  std::span<const Entry> entries_;
};

// The front end carried in this program.
const AssetTable& ui_table();

std::string_view content_type_for(std::string_view key);

// Decodes one entry. Throws std::runtime_error on a corrupt stream.
std::string decompress(const Entry& entry);

}  // namespace zeq::assets
