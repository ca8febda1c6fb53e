/*
 * Builds the path and the text of the autostart entry as strings and leaves writing them to the
 * caller. Most of the work is in exec_key_value, which first refuses paths the format cannot hold
 * and then escapes in two rounds, first for the quoted Exec word and then for the file's strings.
 */
#include "desktop/autostart.h"

#include <glib.h>

#include <algorithm>

namespace zeq::desktop {

namespace {

bool has_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, the bytes of a non-ASCII character are negative and would wrongly
    // count as below 0x20.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

}  // namespace

std::string exec_key_value(std::string_view program) {
  if (!program.starts_with('/')) {
    throw AutostartError("the program path is not absolute: " + std::string(program));
  }
  // Given a length, this check also refuses a NUL byte inside the path.
  if (!g_utf8_validate(program.data(), static_cast<gssize>(program.size()), nullptr)) {
    throw AutostartError("the program path is not UTF-8, which a desktop entry cannot hold");
  }
  if (has_control_character(program)) {
    throw AutostartError("the program path holds a control character, which a desktop entry cannot hold");
  }
  std::string quoted = "\"";
  for (const char c : program) {
    switch (c) {
      case '"':
      case '`':
      case '$':
        quoted += '\\';
        quoted += c;
        break;
      case '\\':
        quoted += "\\\\";
        break;
      case '%':
        quoted += "%%";
        break;
      default:
        quoted += c;
    }
  }
  quoted += '"';
  // The file's string escapes come last: each backslash of the Exec text is
  // written as two.
  std::string value;
  // The rounds must keep this order. A dollar sign becomes a backslash and a dollar in the first
  // round, and two backslashes and a dollar here; a single backslash in the path ends up as four.
  for (const char c : quoted) {
    value += c;
    if (c == '\\') value += '\\';
  }
  return value;
}

std::string autostart_entry_text(const AutostartEntry& entry) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.5\n"
         "Name=" + entry.name + "\n"
         "Comment=" + entry.comment + "\n"
         "Exec=" + exec_key_value(entry.program) + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::string autostart_entry_path(const std::string& autostart_folder, std::string_view app_id) {
  return autostart_folder + "/" + std::string(app_id) + ".desktop";
}

}  // namespace zeq::desktop
