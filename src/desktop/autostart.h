// The XDG autostart entry that starts this program when the user logs in.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace zeq::desktop {

class AutostartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct AutostartEntry {
  std::string name;
  std::string comment;
  std::string program;  // absolute path, started without arguments
};

// The program path as the one word of an Exec key, written as the key's value
// in a desktop file: quoted, with `"`, `` ` ``, `$` and `\` escaped inside the
// quotes, `%` doubled so that it is no field code, and every backslash doubled
// once more for the file's own string escapes. Throws AutostartError for a
// path that is not absolute, not UTF-8 or holds a control character, which a
// desktop file cannot carry.
std::string exec_key_value(std::string_view program);

// The whole desktop entry text. Name and comment must be plain UTF-8 text
// without control characters or backslashes.
std::string autostart_entry_text(const AutostartEntry& entry);

// "<folder>/<app id>.desktop".
std::string autostart_entry_path(const std::string& autostart_folder, std::string_view app_id);

}  // namespace zeq::desktop
