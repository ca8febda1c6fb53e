// How much room the profile folder has: the free and total space of the
// filesystem that holds it, and what the folder itself takes. The web view
// keeps its local storage and caches there, so these are the figures that
// decide whether the page can still store anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace zeq::desktop {

struct StorageFigures {
  std::uint64_t free_bytes = 0;   // what an unprivileged process may still write
  std::uint64_t total_bytes = 0;  // the filesystem's size
  std::uint64_t used_bytes = 0;   // the sizes of the regular files under the folder
};

// A walk over a profile gone wild (millions of cache entries) would hold a
// worker thread for minutes; past this many entries the walk stops and
// `used_bytes` counts only the files seen so far, an underestimate.
inline constexpr std::size_t max_walked_entries = 100'000;

class StorageUnreadable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws StorageUnreadable when `folder` is missing, is not a folder, or its
// filesystem cannot be asked. Symbolic links are not followed; files and
// folders that cannot be read are left out of `used_bytes`.
StorageFigures storage_figures(const std::string& folder, std::size_t max_entries = max_walked_entries);

}  // namespace zeq::desktop
