// Where this program keeps what it remembers outside the web view: its
// profile folder, the user's autostart folder and its own program file.
#pragma once

#include <string>
#include <string_view>

namespace zeq::desktop {

struct DesktopPlaces {
  std::string app_id;            // names the profile folder and the autostart entry
  std::string program_name;      // what the desktop calls the program
  std::string profile_folder;    // $XDG_DATA_HOME/<app id>
  std::string autostart_folder;  // $XDG_CONFIG_HOME/autostart
  std::string program;           // absolute path of the running program
};

// The places of this user and process. Reads the XDG folders and
// /proc/self/exe; creates nothing.
DesktopPlaces desktop_places(std::string_view app_id, std::string_view program_name);

}  // namespace zeq::desktop
