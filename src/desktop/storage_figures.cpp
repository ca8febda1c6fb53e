#include "desktop/storage_figures.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace zeq::desktop {

namespace {

namespace fs = std::filesystem;

std::string failure(const std::string& folder, int error) { return folder + ": " + std::strerror(error); }

// Walks folder by folder with its own stack rather than a recursive
// iterator: an unreadable subfolder then costs only that subfolder, never
// the rest of the walk.
std::uint64_t size_of_files_under(const fs::path& root, std::size_t max_entries) {
  std::uint64_t total = 0;
  std::size_t entries = 0;
  std::vector<fs::path> folders{root};
  while (!folders.empty() && entries < max_entries) {
    const fs::path folder = std::move(folders.back());
    folders.pop_back();
    std::error_code error;
    fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
      if (entries == max_entries) break;
      ++entries;
      // symlink_status: a link is counted as neither its target file nor its target folder.
      std::error_code ignored;
      const fs::file_status status = it->symlink_status(ignored);
      if (fs::is_directory(status)) {
        folders.push_back(it->path());
      } else if (fs::is_regular_file(status)) {
        const std::uintmax_t size = it->file_size(ignored);
        if (!ignored) total += size;
      }
    }
  }
  return total;
}

}  // namespace

StorageFigures storage_figures(const std::string& folder, std::size_t max_entries) {
  struct stat facts {};
  if (::stat(folder.c_str(), &facts) != 0) throw StorageUnreadable(failure(folder, errno));
  if (!S_ISDIR(facts.st_mode)) throw StorageUnreadable(failure(folder, ENOTDIR));
  struct statvfs space {};
  if (::statvfs(folder.c_str(), &space) != 0) throw StorageUnreadable(failure(folder, errno));
  // f_frsize is the unit of the block counts; a few old filesystems leave it 0.
  const std::uint64_t unit = space.f_frsize != 0 ? space.f_frsize : space.f_bsize;
  return {static_cast<std::uint64_t>(space.f_bavail) * unit, static_cast<std::uint64_t>(space.f_blocks) * unit,
          size_of_files_under(folder, max_entries)};
}

}  // namespace zeq::desktop
