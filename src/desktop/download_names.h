// Where a download the page starts lands: the user's download folder, under
// the name the page suggested made safe, never over an earlier file.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zeq::desktop {

class DownloadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Room is left below the file system's 255-byte bound for " (9999)".
inline constexpr std::size_t max_download_name_bytes = 200;

// The suggested name as one file name of this folder: path separators and
// control characters become "_", leading dots and spaces go (no hidden file,
// no "..") , text that is not UTF-8 is mended, and a long name is cut at a
// character boundary, keeping a short extension. Nothing left: "download".
std::string safe_download_name(std::string_view suggested);

// "name.json" with n = 2 is "name (2).json"; n = 0 is the name itself.
std::string numbered_download_name(const std::string& safe_name, unsigned n);

// The XDG download folder, else ~/Downloads.
std::string download_folder();

// Creates `folder` if missing and an empty file in it under the first free
// name of safe_download_name(suggested), numbered_download_name(…, 1), …: the
// file holds the name, so two downloads that start together never pick the
// same one. Returns its path. Throws DownloadError.
std::string reserve_download_path(const std::string& folder, std::string_view suggested);

}  // namespace zeq::desktop
