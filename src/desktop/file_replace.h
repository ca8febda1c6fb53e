// Writing a small file so that a reader sees either the old contents or the
// new, never a half-written file, even when the program dies mid-write.
#pragma once

#include <sys/types.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace zeq::desktop {

class FileWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes `contents` to a new file beside `path` with `mode` and renames it over
// `path`. Throws FileWriteError naming the path and the system's reason.
void replace_file(const std::string& path, std::string_view contents, mode_t mode);

// Creates `folder` and its missing parents with `mode`; throws FileWriteError.
void make_folder(const std::string& folder, mode_t mode);

}  // namespace zeq::desktop
