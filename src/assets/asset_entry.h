// One file of an embedded folder, as the build step writes it: the key is the
// file's path relative to the folder with a leading "/", the bytes are one
// independent Brotli stream. Tables are sorted by key (byte order).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace zeq::assets {

struct Entry {
  std::string_view key;
  const unsigned char* brotli;
  std::size_t brotli_size;
  std::size_t original_size;
};

namespace generated {
// The front end (ui/) and the application icons (packaging/icons/).
std::span<const Entry> ui_entries();
std::span<const Entry> icon_entries();
}  // namespace generated

}  // namespace zeq::assets
