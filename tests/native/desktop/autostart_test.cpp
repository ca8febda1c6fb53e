// The autostart entry as a desktop session reads it: GLib's key file and
// desktop-entry parser find the program, and launching the entry runs it.
#include "desktop/autostart.h"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "commands/desktop_commands.h"
#include "temp_folder.h"

namespace zeq::desktop {
namespace {

using zeq::testing::TempFolder;
namespace fs = std::filesystem;

std::string read_text(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The Exec key as GLib reads it, split into arguments the way launchers do,
// with field-code percent signs collapsed.
std::vector<std::string> exec_arguments(const std::string& entry_text) {
  GKeyFile* keys = g_key_file_new();
  std::vector<std::string> arguments;
  if (g_key_file_load_from_data(keys, entry_text.data(), entry_text.size(), G_KEY_FILE_NONE, nullptr)) {
    char* exec = g_key_file_get_string(keys, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_EXEC, nullptr);
    int argc = 0;
    char** argv = nullptr;
    if (exec && g_shell_parse_argv(exec, &argc, &argv, nullptr)) {
      for (int i = 0; i < argc; ++i) {
        std::string argument = argv[i];
        for (auto at = argument.find("%%"); at != std::string::npos; at = argument.find("%%", at + 1)) {
          argument.erase(at, 1);
        }
        arguments.push_back(argument);
      }
      g_strfreev(argv);
    }
    g_free(exec);
  }
  g_key_file_free(keys);
  return arguments;
}

bool wait_for_file(const std::string& path) {
  for (int i = 0; i < 200; ++i) {
    if (fs::exists(path) && fs::file_size(path) > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Program paths with every character the Exec key treats specially.
const std::vector<std::string> awkward_folders = {
    "plain",          "with space",      "quote\"d",     "back`tick", "dollar$HOME", "back\\slash",
    "percent%u here", "double%%percent", "中文 目录",     "semi;colon", "it's",       "tab-free=equals",
};

TEST(AutostartEntry, LaunchingTheEntryRunsTheProgramAtEveryAwkwardPath) {
  TempFolder root;
  for (const auto& folder : awkward_folders) {
    SCOPED_TRACE(folder);
    const std::string program = root.folder(folder) + "/zeq-edge-dorvan";
    const std::string marker = root.path("ran-" + std::to_string(&folder - awkward_folders.data()));
    // The stand-in program says how many arguments it was given.
    std::ofstream(program) << "#!/bin/sh\nprintf '%s' \"$#\" > '" << marker << "'\n";
    fs::permissions(program, fs::perms::owner_all);

    const std::string text = autostart_entry_text({"zeq-edge-dorvan", "ZEQ边缘算力客户端", program});
    EXPECT_EQ(exec_arguments(text), std::vector<std::string>{program});
    // GIO looks for the program before it undoes the doubled "%", so it
    // cannot load an entry for such a path however it is written; the
    // reading above is what the entry says.
    if (folder.find('%') != std::string::npos) continue;

    GKeyFile* keys = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_data(keys, text.data(), text.size(), G_KEY_FILE_NONE, nullptr)) << text;
    GDesktopAppInfo* app = g_desktop_app_info_new_from_keyfile(keys);
    g_key_file_free(keys);
    ASSERT_NE(app, nullptr) << "GIO refused the entry:\n" << text;
    EXPECT_STREQ(g_app_info_get_name(G_APP_INFO(app)), "zeq-edge-dorvan");
    GError* error = nullptr;
    EXPECT_TRUE(g_app_info_launch(G_APP_INFO(app), nullptr, nullptr, &error)) << (error ? error->message : "");
    g_clear_error(&error);
    g_object_unref(app);
    ASSERT_TRUE(wait_for_file(marker)) << "the program did not run:\n" << text;
    EXPECT_EQ(read_text(marker), "0") << "the program was started with arguments";
  }
}

TEST(AutostartEntry, PathsADesktopEntryCannotHoldAreRefused) {
  for (const std::string& program :
       {std::string("zeq-edge-dorvan"), std::string("./zeq-edge-dorvan"), std::string("~/bin/zeq"), std::string(),
        std::string("/opt/zeq\n/evil"), std::string("/opt/zeq\x01"), std::string("/opt/caf\xE9/zeq")}) {
    EXPECT_THROW(autostart_entry_text({"zeq-edge-dorvan", "c", program}), AutostartError) << program;
  }
}

TEST(AutostartEntry, IsAnAutostartedApplicationEntry) {
  const std::string text = autostart_entry_text({"zeq-edge-dorvan", "ZEQ边缘算力客户端", "/usr/bin/zeq-edge-dorvan"});
  GKeyFile* keys = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_data(keys, text.data(), text.size(), G_KEY_FILE_NONE, nullptr));
  const auto value = [&](const char* key) {
    char* v = g_key_file_get_string(keys, G_KEY_FILE_DESKTOP_GROUP, key, nullptr);
    std::string s = v ? v : "<missing>";
    g_free(v);
    return s;
  };
  EXPECT_EQ(value("Type"), "Application");
  EXPECT_EQ(value("Comment"), "ZEQ边缘算力客户端");
  EXPECT_EQ(value("Terminal"), "false");
  EXPECT_EQ(value("X-GNOME-Autostart-enabled"), "true");
  EXPECT_EQ(value("Hidden"), "<missing>") << "a hidden entry is not started";
  g_key_file_free(keys);
}

// The command in a folder of the test's own, as the user's config folder.
TEST(SetAutostart, WritesAndRemovesTheEntryInTheGivenFolder) {
  TempFolder root;
  const std::string program = root.file("zeq-edge-dorvan");
  const DesktopPlaces places{"com.qx.zeq-edge-dorvan", "zeq-edge-dorvan", root.path("data/com.qx.zeq-edge-dorvan"),
                             root.path("config/autostart"), program};
  const std::string entry = root.path("config/autostart/com.qx.zeq-edge-dorvan.desktop");

  const auto on = commands::set_autostart(places, true);
  EXPECT_EQ(on, (nlohmann::json{{"enabled", true}, {"path", entry}}));
  ASSERT_TRUE(fs::is_regular_file(entry));
  EXPECT_EQ(exec_arguments(read_text(entry)), std::vector<std::string>{program});

  // Again: the same one entry, and nothing else left in the folder.
  commands::set_autostart(places, true);
  EXPECT_EQ(std::distance(fs::directory_iterator(root.path("config/autostart")), fs::directory_iterator()), 1);

  EXPECT_EQ(commands::set_autostart(places, false), (nlohmann::json{{"enabled", false}, {"path", entry}}));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_NO_THROW(commands::set_autostart(places, false)) << "removing an entry that is gone is not a failure";
}

TEST(SetAutostart, FailuresSayWhatFailed) {
  TempFolder root;
  // The config folder is a file: nothing can be created under it.
  const std::string blocked = root.file("config");
  const DesktopPlaces places{"com.qx.zeq-edge-dorvan", "zeq-edge-dorvan", root.path("data"), blocked + "/autostart",
                             root.file("zeq-edge-dorvan")};
  try {
    commands::set_autostart(places, true);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with(commands::autostart_failed_prefix)) << e.what();
    EXPECT_NE(std::string(e.what()).find(blocked), std::string::npos) << e.what();
  }

  DesktopPlaces unknown_program = places;
  unknown_program.autostart_folder = root.path("autostart");
  unknown_program.program = "";
  EXPECT_THROW(commands::set_autostart(unknown_program, true), std::runtime_error);
  EXPECT_FALSE(fs::exists(root.path("autostart/com.qx.zeq-edge-dorvan.desktop")));
}

}  // namespace
}  // namespace zeq::desktop
