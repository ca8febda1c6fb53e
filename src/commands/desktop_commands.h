// The commands behind the page's settings that the host carries out on the
// desktop: starting at login, starting minimised, handing the page a file
// the user picked, and the room left for the profile. Each throws an
// exception whose what() is the page's text.
#pragma once

#include <nlohmann/json.hpp>

#include "desktop/desktop_places.h"
#include "desktop/picked_file.h"

namespace zeq::commands {

inline constexpr const char* autostart_failed_prefix = "设置开机自启动失败: ";
inline constexpr const char* start_minimized_failed_prefix = "设置启动时最小化失败: ";
inline constexpr const char* storage_info_failed_prefix = "读取存储空间失败: ";

// Writes or removes the autostart entry; {"enabled", "path"} of the entry.
nlohmann::json set_autostart(const desktop::DesktopPlaces& places, bool enabled);

// Remembers for the next start whether the window starts minimised; {"enabled"}.
nlohmann::json set_start_minimized(const desktop::DesktopPlaces& places, bool enabled);

// {"free_bytes", "total_bytes", "used_bytes"} of the profile folder: the
// room on its filesystem and what the folder holds. Reads only.
nlohmann::json get_storage_info(const desktop::DesktopPlaces& places);

// {"name", "text"}.
nlohmann::json picked_file_object(const desktop::PickedFile& file);

}  // namespace zeq::commands
