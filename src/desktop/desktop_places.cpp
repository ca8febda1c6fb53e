#include "desktop/desktop_places.h"

#include <glib.h>

#include <filesystem>
#include <memory>

namespace zeq::desktop {

namespace {

std::string join(const char* folder, const char* name) {
  std::unique_ptr<char, decltype(&g_free)> path(g_build_filename(folder, name, nullptr), g_free);
  return path.get();
}

// The program as the kernel started it, not as argv[0] spelled it: the
// autostart entry must find it from any working folder.
std::string running_program() {
  std::error_code error;
  const auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : path.string();
}

}  // namespace

DesktopPlaces desktop_places(std::string_view app_id, std::string_view program_name) {
  const std::string id(app_id);
  return {id, std::string(program_name), join(g_get_user_data_dir(), id.c_str()),
          join(g_get_user_config_dir(), "autostart"), running_program()};
}

}  // namespace zeq::desktop
