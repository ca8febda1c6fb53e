/*
 * Checks a path and works out the folder a launcher may open for it. The checks on the text come
 * first, since the stat call and containing_folder rely on them; stat then shows that the item
 * exists and tells a folder from a file.
 */
#include "desktop/reveal_target.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace zeq::desktop {

namespace {

std::string quoted(std::string_view path) { return "\"" + std::string(path) + "\""; }

// The folder part of an absolute path: "/a/b" -> "/a", "/a" -> "/", "/a/b/" -> "/a".
std::string containing_folder(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // The caller has checked for a leading slash, so one is found. For "/a//b" the cut leaves "/a/",
  // trimmed to "/a"; for "/a" it leaves nothing, which stands for the root.
  const auto slash = path.rfind('/');
  std::string_view folder = path.substr(0, slash);
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  return folder.empty() ? "/" : std::string(folder);
}

}  // namespace

RevealTarget reveal_target(std::string_view path) {
  const std::string prefix = "cannot reveal ";
  if (path.empty()) throw RevealRefused(prefix + "an empty path: an absolute path to a file or folder is needed");
  // stat reads up to the first NUL, so it would test a shorter path than the one given.
  if (path.find('\0') != std::string_view::npos) {
    throw RevealRefused(prefix + "a path with a NUL character in it");
  }
  if (!path.starts_with('/')) {
    throw RevealRefused(prefix + quoted(path) +
                        ": only an absolute path (starting with \"/\") is accepted, not a relative path or an address");
  }
  const std::string item(path);
  struct stat info {};
  if (::stat(item.c_str(), &info) != 0) {
    throw RevealRefused(prefix + quoted(path) + ": no such file or folder (" + std::generic_category().message(errno) + ")");
  }
  if (S_ISDIR(info.st_mode)) return {item, item};
  return {item, containing_folder(item)};
}

}  // namespace zeq::desktop
