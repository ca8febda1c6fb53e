// The text of a file the user picked for the page: a backup or a
// configuration to restore. The page gets it whole or not at all.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace zeq::desktop {

// The page's backups are far smaller; a larger pick is the wrong file.
inline constexpr std::size_t max_picked_file_bytes = 1024 * 1024;

// what() is the text the page shows.
class PickedFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct PickedFile {
  std::string name;  // the file's name for display, always UTF-8
  std::string text;  // its whole contents, UTF-8, a leading byte-order mark left out
};

// Reads a regular file of at most `max_bytes` whose contents are UTF-8.
// Never waits on a pipe or device. Throws PickedFileError.
PickedFile read_picked_file(const std::string& path, std::size_t max_bytes = max_picked_file_bytes);

}  // namespace zeq::desktop
