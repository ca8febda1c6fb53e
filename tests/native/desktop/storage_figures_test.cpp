// The profile folder's storage figures behind get_storage_info: what the
// folder's files take, and the room on its filesystem.
#include "desktop/storage_figures.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "commands/desktop_commands.h"
#include "temp_folder.h"

namespace zeq::desktop {
namespace {

using zeq::testing::TempFolder;
namespace fs = std::filesystem;

// Makes the parent folders first, because an output stream does not create them. A count of 0
// leaves an empty file.
void write_bytes(const std::string& path, std::size_t count) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << std::string(count, 'x');
}

TEST(StorageFigures, UsedIsTheSizeOfTheFolderOwnFilesOnly) {
  TempFolder root;
  const std::string profile = root.folder("profile");
  write_bytes(profile + "/localstorage/zeq_localhost_0.localstorage", 1000);
  write_bytes(profile + "/storage/salt", 2345);
  write_bytes(profile + "/storage/deeper/still/deeper/journal", 7);
  write_bytes(profile + "/empty", 0);
  fs::create_directories(profile + "/empty-folder");
  // What lies behind links is not the profile's: a large file, a folder of
  // files and a loop back to the profile itself.
  write_bytes(root.path("outside/big"), 100'000);
  fs::create_symlink(root.path("outside/big"), profile + "/link-to-file");
  fs::create_directory_symlink(root.path("outside"), profile + "/link-to-folder");
  // A walk that followed this link would enter the profile again and count its files repeatedly.
  fs::create_directory_symlink(profile, profile + "/storage/loop");
  fs::create_symlink(root.path("gone"), profile + "/dangling");
  ASSERT_EQ(::mkfifo((profile + "/fifo").c_str(), 0600), 0) << "a pipe is no file with a size";

  const StorageFigures figures = storage_figures(profile);
  // The sum is 3352. Following either outside link would add 100,000 bytes, and the empty file,
  // the folders and the pipe add nothing.
  EXPECT_EQ(figures.used_bytes, 1000u + 2345u + 7u);
  EXPECT_GT(figures.total_bytes, 0u);
  EXPECT_GT(figures.free_bytes, 0u);
  EXPECT_LE(figures.free_bytes, figures.total_bytes);
  // The capacity can be compared exactly. Free space may change between two calls, so it is only
  // checked against bounds.
  EXPECT_EQ(figures.total_bytes, fs::space(profile).capacity) << "the filesystem's size, as the library reads it";
}

TEST(StorageFigures, AFolderThatCannotBeReadIsLeftOutAndTheRestCounted) {
  // Permission bits do not hold root back: the locked 500 bytes would be counted and the result
  // would be 530.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  TempFolder root;
  const std::string profile = root.folder("profile");
  write_bytes(profile + "/readable", 10);
  write_bytes(profile + "/locked/inside", 500);
  write_bytes(profile + "/zlast/after", 20);
  // With no rights left the folder can still be seen in its parent, but it cannot be opened.
  fs::permissions(profile + "/locked", fs::perms::none);
  const StorageFigures figures = storage_figures(profile);
  // The rights are given back before the check, since the file inside cannot be deleted without
  // them.
  fs::permissions(profile + "/locked", fs::perms::owner_all);
  // 10 bytes beside the locked folder and 20 in a sibling folder: one failure must not end the
  // walk.
  EXPECT_EQ(figures.used_bytes, 30u);
}

TEST(StorageFigures, TheWalkStopsAfterItsBoundOfEntries) {
  TempFolder root;
  const std::string files = root.folder("files");
  // The files are equally large, so the expected sums do not depend on the order in which the
  // directory lists them.
  for (const char* name : {"a", "b", "c", "d", "e"}) write_bytes(files + "/" + name, 100);
  // A bound equal to the number of entries still counts them all, a bound of 3 gives 300 whichever
  // three come first, and 0 visits nothing.
  for (const auto& [bound, used] : std::vector<std::pair<std::size_t, std::uint64_t>>{
           {max_walked_entries, 500}, {5, 500}, {3, 300}, {0, 0}}) {
    EXPECT_EQ(storage_figures(files, bound).used_bytes, used) << "bound " << bound;
  }
  // Entries, not files, are counted: a folder costs one as well.
  const std::string nested = root.folder("nested");
  write_bytes(nested + "/folder/inside", 100);
  // A bound of 1 is used up by the folder itself. With 2 the walk also reaches the file inside.
  EXPECT_EQ(storage_figures(nested, 1).used_bytes, 0u);
  EXPECT_EQ(storage_figures(nested, 2).used_bytes, 100u);
}

TEST(StorageFigures, AMissingFolderOrAFileInItsPlaceIsAnError) {
  TempFolder root;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {root.path("no-such-profile"), "No such file or directory"},
      {root.file("a-file"), "Not a directory"},
  };
  // The message is the path, a colon and the system's text for the error, compared as a whole.
  for (const auto& [path, reason] : cases) {
    try {
      storage_figures(path);
      // Unlike FAIL, this does not return, so the remaining case still runs.
      ADD_FAILURE() << "no error for " << path;
    } catch (const StorageUnreadable& e) {
      EXPECT_EQ(std::string(e.what()), path + ": " + reason);
    }
  }
}

TEST(GetStorageInfo, AnswersWithTheThreeFiguresOrThePagesErrorText) {
  TempFolder root;
  DesktopPlaces places;
  places.profile_folder = root.folder("profile");
  write_bytes(places.profile_folder + "/cache/entry", 4096);
  const nlohmann::json info = commands::get_storage_info(places);
  // nlohmann::json keeps its keys sorted, so free_bytes comes before total_bytes and used_bytes in
  // the text.
  EXPECT_TRUE(info.dump().starts_with(R"({"free_bytes":)")) << info.dump();
  EXPECT_EQ(info.size(), 3u);
  EXPECT_EQ(info.at("used_bytes"), 4096u);
  EXPECT_TRUE(info.at("free_bytes").is_number_unsigned());
  EXPECT_LE(info.at("free_bytes").get<std::uint64_t>(), info.at("total_bytes").get<std::uint64_t>());

  places.profile_folder = root.path("never-created");
  try {
    commands::get_storage_info(places);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    // The command puts its own prefix before the path and the reason, and nothing else is added.
    EXPECT_EQ(std::string(e.what()),
              std::string(commands::storage_info_failed_prefix) + places.profile_folder + ": No such file or directory");
  }
}

}  // namespace
}  // namespace zeq::desktop
