/*
 * Carries out the page's desktop settings by calling the desktop functions and wrapping their
 * failures. Where a call can fail, the low-level exception is caught and thrown again as a
 * runtime_error with the command's own prefix before the reason. Settings live on disk and not in
 * memory, so each call works from the places it is given.
 */
#include "commands/desktop_commands.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "desktop/autostart.h"
#include "desktop/file_replace.h"
#include "desktop/start_options.h"
#include "desktop/storage_figures.h"

namespace zeq::commands {

namespace {

constexpr const char* autostart_comment = "ZEQ边缘算力客户端";

}  // namespace

nlohmann::json set_autostart(const desktop::DesktopPlaces& places, bool enabled) {
  // Both branches use this one path, so turning autostart off removes the very file that turning
  // it on wrote.
  const std::string path = desktop::autostart_entry_path(places.autostart_folder, places.app_id);
  try {
    if (enabled) {
      // The text is built before the disk is touched: a program path that exec_key_value refuses
      // leaves no folder and no entry behind.
      const std::string text = desktop::autostart_entry_text({places.program_name, autostart_comment, places.program});
      desktop::make_folder(places.autostart_folder, 0700);
      desktop::replace_file(path, text, 0644);
    } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      // An entry that is already gone (ENOENT) counts as removed, so switching off twice succeeds
      // both times.
      throw desktop::FileWriteError("cannot remove " + path + ": " + std::strerror(errno));
    }
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(autostart_failed_prefix + std::string(e.what()));
  }
  return {{"enabled", enabled}, {"path", path}};
}

nlohmann::json set_start_minimized(const desktop::DesktopPlaces& places, bool enabled) {
  try {
    desktop::write_start_minimized(places.profile_folder, enabled);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(start_minimized_failed_prefix + std::string(e.what()));
  }
  return {{"enabled", enabled}};
}

nlohmann::json get_storage_info(const desktop::DesktopPlaces& places) {
  desktop::StorageFigures figures;
  try {
    figures = desktop::storage_figures(places.profile_folder);
  } catch (const desktop::StorageUnreadable& e) {
    throw std::runtime_error(storage_info_failed_prefix + std::string(e.what()));
  }
  return {{"free_bytes", figures.free_bytes}, {"total_bytes", figures.total_bytes}, {"used_bytes", figures.used_bytes}};
}

nlohmann::json picked_file_object(const desktop::PickedFile& file) {
  return {{"name", file.name}, {"text", file.text}};
}

}  // namespace zeq::commands
