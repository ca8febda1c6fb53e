/*
 * Stores one true/false flag as a JSON object in the profile folder and reads it back. Writer and
 * reader share options_path and the key, so a change to either must suit both. The reader answers
 * false for input it refuses, with a warning unless the file could not be opened.
 */
#include "desktop/start_options.h"

#include <cstdio>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "desktop/file_replace.h"

namespace zeq::desktop {

namespace {

constexpr const char* start_minimized_key = "startMinimized";
// The file holds one small object; anything much larger is not ours.
constexpr std::size_t max_options_bytes = 4096;

std::string options_path(const std::string& profile_folder) {
  return profile_folder + "/" + start_options_file_name;
}

void warn(const std::string& path, const char* why) {
  std::fprintf(stderr, "ignoring %s: %s; the window starts as usual\n", path.c_str(), why);
}

}  // namespace

bool read_start_minimized(const std::string& profile_folder) {
  const std::string path = options_path(profile_folder);
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  std::string text;
  // The extra byte tells a full file from an oversized one: 4096 bytes pass, while a longer file
  // yields 4097 and is refused. A short read sets eof and fail but not bad, and gcount gives the
  // true length.
  text.resize(max_options_bytes + 1);
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (file.bad()) {
    warn(path, "it cannot be read");
    return false;
  }
  text.resize(static_cast<std::size_t>(file.gcount()));
  if (text.size() > max_options_bytes) {
    warn(path, "it is too large");
    return false;
  }
  // With exceptions turned off, broken JSON gives a discarded value, which is not an object and is
  // refused below.
  const auto options = nlohmann::json::parse(text, nullptr, false);
  const auto flag = options.is_object() ? options.find(start_minimized_key) : options.end();
  if (!options.is_object() || flag == options.end() || !flag->is_boolean()) {
    warn(path, "it is not an object with a true/false startMinimized");
    return false;
  }
  return flag->get<bool>();
}

void write_start_minimized(const std::string& profile_folder, bool minimized) {
  make_folder(profile_folder, 0700);
  const nlohmann::json options = {{start_minimized_key, minimized}};
  replace_file(options_path(profile_folder), options.dump() + "\n", 0600);
}

}  // namespace zeq::desktop
