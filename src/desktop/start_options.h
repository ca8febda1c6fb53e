// What the host itself remembers between runs, in a small file of its own in
// the profile folder: today only whether the window starts minimised. The
// page's settings live in its local storage, which the host cannot read
// before the window exists.
#pragma once

#include <string>

namespace zeq::desktop {

inline constexpr const char* start_options_file_name = "host-settings.json";

// False when the file is missing; also when it cannot be read or is not this
// host's own, which is said on standard error (a start never fails on it).
bool read_start_minimized(const std::string& profile_folder);

// Creates the profile folder when missing (mode 0700) and replaces the file
// (mode 0600). Throws FileWriteError.
void write_start_minimized(const std::string& profile_folder, bool minimized);

}  // namespace zeq::desktop
