// What "show this item in the file manager" may touch, decided before any
// launcher runs: the item must be an existing file or folder named by an
// absolute path, and the folder a launcher may open instead is the item itself
// when it is a folder, else the folder that holds it. Nothing here opens anything.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace zeq::desktop {

struct RevealTarget {
  std::string item;    // the path as given, to be shown selected
  std::string folder;  // the only thing a fallback may open, and only while it is a folder
  bool operator==(const RevealTarget&) const = default;
};

// A path that may not be revealed; what() says why, for the page.
class RevealRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws RevealRefused for an empty path, a path with a NUL byte, anything
// not starting with "/" (relative paths, "file:" addresses, "~/…") and a path
// that names nothing (missing, or under a file). Symbolic links are followed
// to tell a folder from a file; a link to a file is shown in the link's folder.
RevealTarget reveal_target(std::string_view path);

}  // namespace zeq::desktop
