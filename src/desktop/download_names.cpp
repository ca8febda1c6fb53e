#include "desktop/download_names.h"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "desktop/file_replace.h"

namespace zeq::desktop {

namespace {

using GText = std::unique_ptr<char, decltype(&g_free)>;

constexpr const char* fallback_name = "download";
// Longer "extensions" are part of the name: cutting keeps no more than this.
constexpr std::size_t max_kept_extension_bytes = 16;
// Far more than anyone keeps of one name; the bound keeps the search finite.
constexpr unsigned max_numbered_names = 9999;

std::string valid_utf8(std::string_view text) {
  GText mended(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())), g_free);
  return mended.get();
}

// The longest start of `text` of at most `bytes` that ends on a character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// The extension starts at the last dot, unless that dot begins the name.
std::size_t extension_start(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name.size() : dot;
}

}  // namespace

std::string safe_download_name(std::string_view suggested) {
  // Bytes below 0x80 are never part of a longer UTF-8 character, so they can
  // be replaced before the text is mended; a NUL must go before it is.
  std::string raw(suggested);
  for (char& c : raw) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7f) c = '_';
  }
  std::string name = valid_utf8(raw);
  name.erase(0, name.find_first_not_of(". "));
  if (name.empty()) return fallback_name;
  if (name.size() > max_download_name_bytes) {
    const std::size_t dot = extension_start(name);
    const std::string extension =
        name.size() - dot <= max_kept_extension_bytes ? name.substr(dot) : std::string();
    name = std::string(utf8_prefix(name, max_download_name_bytes - extension.size())) + extension;
  }
  return name;
}

std::string numbered_download_name(const std::string& safe_name, unsigned n) {
  if (n == 0) return safe_name;
  const std::size_t dot = extension_start(safe_name);
  return safe_name.substr(0, dot) + " (" + std::to_string(n) + ")" + safe_name.substr(dot);
}

std::string download_folder() {
  if (const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) return folder;
  GText folder(g_build_filename(g_get_home_dir(), "Downloads", nullptr), g_free);
  return folder.get();
}

std::string reserve_download_path(const std::string& folder, std::string_view suggested) {
  try {
    make_folder(folder, 0755);
  } catch (const FileWriteError& e) {
    throw DownloadError(e.what());
  }
  const std::string name = safe_download_name(suggested);
  for (unsigned n = 0; n <= max_numbered_names; ++n) {
    const std::string path = folder + "/" + numbered_download_name(name, n);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    if (errno != EEXIST) throw DownloadError("cannot save " + path + ": " + std::strerror(errno));
  }
  throw DownloadError("no free name for " + name + " in " + folder);
}

}  // namespace zeq::desktop
