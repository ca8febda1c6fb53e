/*
 * Replaces a file by filling a temporary one beside it and renaming that over the old. The order
 * is fixed: write, fsync, close, rename. A step that fails after the temporary file exists tries
 * to remove it and throws, and the old file keeps its place.
 */
#include "desktop/file_replace.h"

#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zeq::desktop {

namespace {

[[noreturn]] void fail(const std::string& what, const std::string& path, int error) {
  throw FileWriteError(what + " " + path + ": " + std::strerror(error));
}

}  // namespace

void make_folder(const std::string& folder, mode_t mode) {
  // A folder that already exists counts as success and keeps its mode.
  if (g_mkdir_with_parents(folder.c_str(), static_cast<int>(mode)) != 0) fail("cannot create", folder, errno);
}

void replace_file(const std::string& path, std::string_view contents, mode_t mode) {
  // In the same folder, because a rename cannot cross file systems. The six X are overwritten in
  // place with the name chosen.
  std::string temporary = path + ".XXXXXX";
  const int fd = g_mkstemp_full(temporary.data(), O_WRONLY | O_CLOEXEC, static_cast<int>(mode));
  if (fd < 0) fail("cannot write", path, errno);
  // The error number is passed in by value, so close and unlink may change errno without losing
  // the reason.
  const auto abandon = [&](int error) {
    ::close(fd);
    ::unlink(temporary.c_str());
    fail("cannot write", path, error);
  };
  // The mode asked for, whatever the umask took away from it.
  if (::fchmod(fd, mode) != 0) abandon(errno);
  for (std::size_t written = 0; written < contents.size();) {
    const ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      abandon(errno);
    } else {
      // A write may take only part: if 60 of 100 bytes go, the next round starts at offset 60 with
      // 40 left.
      written += static_cast<std::size_t>(n);
    }
  }
  // On disk before it takes the old file's place: a crash leaves one or the other.
  if (::fsync(fd) != 0) abandon(errno);
  if (::close(fd) != 0) {
    // `abandon` is not used here, as it would close the descriptor a second time.
    const int error = errno;
    ::unlink(temporary.c_str());
    fail("cannot write", path, error);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    fail("cannot write", path, error);
  }
}

}  // namespace zeq::desktop
