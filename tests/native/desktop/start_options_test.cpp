// The start-minimised flag the host keeps in its profile folder.
#include "desktop/start_options.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "commands/desktop_commands.h"
#include "temp_folder.h"

namespace zeq::desktop {
namespace {

using zeq::testing::TempFolder;
namespace fs = std::filesystem;

// Gives the permission bits along with setuid, setgid and sticky. A path that cannot be read gives
// 0, which matches neither mode expected below.
mode_t mode_of(const std::string& path) {
  struct stat facts {};
  return ::stat(path.c_str(), &facts) == 0 ? (facts.st_mode & 07777) : 0;
}

TEST(StartOptions, WhatIsWrittenIsReadAtTheNextStart) {
  TempFolder root;
  // The test creates neither level of this path, so the first read meets a missing folder and the
  // first write has to make both levels.
  const std::string profile = root.path("data/com.qx.zeq-edge-dorvan");
  EXPECT_FALSE(read_start_minimized(profile)) << "nothing written yet";

  write_start_minimized(profile, true);
  EXPECT_TRUE(read_start_minimized(profile));
  EXPECT_EQ(mode_of(profile), 0700u) << "a missing profile folder is made private";
  EXPECT_EQ(mode_of(profile + "/" + start_options_file_name), 0600u);

  // Writing over an existing file has to replace the flag, not only create it.
  write_start_minimized(profile, false);
  EXPECT_FALSE(read_start_minimized(profile));
  // A default-made iterator marks the end, so the distance is the number of entries: the options
  // file alone.
  EXPECT_EQ(std::distance(fs::directory_iterator(profile), fs::directory_iterator()), 1) << "no temporary file left";
}

TEST(StartOptions, AFileThatIsNotOursStartsTheWindowAsUsual) {
  TempFolder root;
  const std::string file = root.path(start_options_file_name);
  // All of these must read as false. The last one is well-formed and sets the flag, so only its
  // length of more than 5000 characters can make the reader turn it down.
  const std::vector<std::string> damaged = {
      "", "{", "true", R"([{"startMinimized":true}])", R"({"startMinimized":"true"})", R"({"startMinimized":1})",
      R"({"minimized":true})", R"({"startMinimized":true,"pad":")" + std::string(5000, 'x') + "\"}",
  };
  for (const auto& text : damaged) {
    // The unnamed stream is closed at the end of this statement, so the text is on disk before the
    // next line reads it.
    std::ofstream(file, std::ios::trunc) << text;
    EXPECT_FALSE(read_start_minimized(root.path())) << text;
  }
  std::ofstream(file, std::ios::trunc) << R"({"startMinimized": true, "later": 1})";
  EXPECT_TRUE(read_start_minimized(root.path())) << "keys of a later version do not spoil the flag";

  fs::remove(file);
  fs::create_directory(file);
  EXPECT_FALSE(read_start_minimized(root.path())) << "a folder in the file's place";
}

TEST(SetStartMinimized, AnswersWithTheStateOrSaysWhyNot) {
  TempFolder root;
  DesktopPlaces places;
  places.profile_folder = root.path("profile");
  EXPECT_EQ(commands::set_start_minimized(places, true), (nlohmann::json{{"enabled", true}}));
  EXPECT_TRUE(read_start_minimized(places.profile_folder));

  // The parent of the profile is a regular file, so the folder cannot be made, whatever rights the
  // test runs with.
  places.profile_folder = root.file("not-a-folder") + "/profile";
  try {
    commands::set_start_minimized(places, true);
    // FAIL records the failure and returns without throwing, so the handler below cannot swallow
    // it.
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with(commands::start_minimized_failed_prefix)) << e.what();
  }
}

}  // namespace
}  // namespace zeq::desktop
