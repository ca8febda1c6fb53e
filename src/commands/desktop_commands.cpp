#include "commands/desktop_commands.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/autostart.h"
#include "platform/file_replace.h"
#include "platform/start_options.h"
#include "platform/storage_figures.h"

namespace zeq::commands {

namespace {

constexpr const char* autostart_comment = "ZEQ边缘算力客户端";

}  // namespace

nlohmann::json set_autostart(const platform::DesktopPlaces& places, bool enabled) {
  const std::string path = platform::autostart_entry_path(places.autostart_folder, places.app_id);
  try {
    if (enabled) {
      const std::string text = platform::autostart_entry_text({places.program_name, autostart_comment, places.program});
      platform::make_folder(places.autostart_folder, 0700);
      platform::replace_file(path, text, 0644);
    } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      throw platform::FileWriteError("cannot remove " + path + ": " + std::strerror(errno));
    }
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(autostart_failed_prefix + std::string(e.what()));
  }
  return {{"enabled", enabled}, {"path", path}};
}

nlohmann::json set_start_minimized(const platform::DesktopPlaces& places, bool enabled) {
  try {
    platform::write_start_minimized(places.profile_folder, enabled);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(start_minimized_failed_prefix + std::string(e.what()));
  }
  return {{"enabled", enabled}};
}

nlohmann::json get_storage_info(const platform::DesktopPlaces& places) {
  platform::StorageFigures figures;
  try {
    figures = platform::storage_figures(places.profile_folder);
  } catch (const platform::StorageUnreadable& e) {
    throw std::runtime_error(storage_info_failed_prefix + std::string(e.what()));
  }
  return {{"free_bytes", figures.free_bytes}, {"total_bytes", figures.total_bytes}, {"used_bytes", figures.used_bytes}};
}

nlohmann::json picked_file_object(const platform::PickedFile& file) {
  return {{"name", file.name}, {"text", file.text}};
}

}  // namespace zeq::commands
