/*
 * Reads one file the user picked into memory as UTF-8 text, within a size limit. The file is
 * opened first and then checked through its descriptor, so the checks and the reading concern the
 * same file even if the path changes meanwhile. Failures after the name is worked out go through
 * refuse, which throws with that name, and Descriptor closes the file on the way out.
 */
#include "desktop/picked_file.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace zeq::desktop {

namespace {

constexpr const char* failure_prefix = "读取文件失败: ";
constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

[[noreturn]] void refuse(const std::string& name, const std::string& why) {
  throw PickedFileError(failure_prefix + name + " " + why);
}

// Owns the descriptor, so a throw from refuse still closes it. Copying is deleted because two
// owners would close the same number twice.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// File names need not be UTF-8; the display name is, so it can go into error texts and JSON.
std::string display_name(const std::string& path) {
  std::unique_ptr<char, decltype(&g_free)> base(g_path_get_basename(path.c_str()), g_free);
  std::unique_ptr<char, decltype(&g_free)> shown(g_filename_display_name(base.get()), g_free);
  return shown.get();
}

std::string size_text(std::size_t bytes) {
  // 2097152 is shown as "2 MiB", while 1500 stays a count of bytes.
  if (bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " MiB";
  return std::to_string(bytes) + " 字节";
}

}  // namespace

PickedFile read_picked_file(const std::string& path, std::size_t max_bytes) {
  const std::string name = display_name(path);
  // Non-blocking, so that a pipe without a writer cannot hold the open.
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (file.get() < 0) refuse(name, std::string("无法打开: ") + std::strerror(errno));
  struct stat facts {};
  if (::fstat(file.get(), &facts) != 0) refuse(name, std::string("无法读取: ") + std::strerror(errno));
  // A folder can also be opened for reading, so the type has to be checked separately.
  if (!S_ISREG(facts.st_mode)) refuse(name, "不是普通文件");
  // Refuses a file already known to be too large before the buffer is allocated.
  if (static_cast<std::size_t>(facts.st_size) > max_bytes) refuse(name, "超过 " + size_text(max_bytes));

  // The size may have changed since: read one byte past the bound to know.
  std::string text(max_bytes + 1, '\0');
  std::size_t length = 0;
  while (length < text.size()) {
    const ssize_t n = ::read(file.get(), text.data() + length, text.size() - length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) refuse(name, std::string("无法读取: ") + std::strerror(errno));
    if (n == 0) break;
    length += static_cast<std::size_t>(n);
  }
  // With a limit of 10 the buffer holds 11: a file of exactly 10 bytes passes, and an eleventh
  // byte shows it is too long.
  if (length > max_bytes) refuse(name, "超过 " + size_text(max_bytes));
  // The unused zero bytes must go before the check below, which does not accept NUL.
  text.resize(length);
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) refuse(name, "不是 UTF-8 文本");
  // The mark is removed last, so its three bytes count towards the size limit.
  if (text.starts_with(byte_order_mark)) text.erase(0, byte_order_mark.size());
  return {name, std::move(text)};
}

}  // namespace zeq::desktop
