// Names and places of the page's downloads.
#include "desktop/download_names.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "temp_folder.h"

namespace zeq::desktop {
namespace {

using zeq::testing::TempFolder;
namespace fs = std::filesystem;

// Counts repetitions, not bytes: "é" takes two bytes in UTF-8, so 150 of them make 300 bytes.
std::string repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

TEST(DownloadNames, SuggestedNamesBecomeOneSafeFileName) {
  struct Case {
    std::string suggested;
    std::string saved;
  };
  // Separators and control characters become underscores, then leading dots and spaces go:
  // "../../.bashrc" turns into ".._.._.bashrc" and then "_.._.bashrc". A name with nothing left
  // becomes "download". The NUL case passes its length, 13, because a plain literal would end at
  // the NUL. In the "é" case ".json" leaves 195 bytes, which hold 97 whole characters, 199 bytes
  // in all. An extension too long to keep is itself cut.
  const std::vector<Case> cases = {
      {"zeq-backup-1700000000000.json", "zeq-backup-1700000000000.json"},
      {"收益报表 2024.csv", "收益报表 2024.csv"},
      {"../../.bashrc", "_.._.bashrc"},
      {"/etc/passwd", "_etc_passwd"},
      {"a\\b\\c.json", "a_b_c.json"},
      {".hidden.json", "hidden.json"},
      {" . .profile", "profile"},
      {"..", "download"},
      {"", "download"},
      {"line\nbreak\t.txt", "line_break_.txt"},
      {std::string("nul\0byte.json", 13), "nul_byte.json"},
      {"caf\xE9.json", "caf\xEF\xBF\xBD.json"},
      // Cut to 200 bytes, the extension kept, never inside a character.
      {repeat("a", 300) + ".json", repeat("a", 195) + ".json"},
      {repeat("é", 150) + ".json", repeat("é", 97) + ".json"},
      {"a." + repeat("b", 300), "a." + repeat("b", 198)},
  };
  for (const auto& c : cases) {
    const std::string saved = safe_download_name(c.suggested);
    EXPECT_EQ(saved, c.saved) << c.suggested;
    EXPECT_LE(saved.size(), max_download_name_bytes);
  }
}

// The number goes before the last dot only, 0 leaves the name as it is, and a name without a dot
// gets it at the end.
TEST(DownloadNames, NumberedNamesKeepTheExtension) {
  EXPECT_EQ(numbered_download_name("zeq-config-1.json", 0), "zeq-config-1.json");
  EXPECT_EQ(numbered_download_name("zeq-config-1.json", 1), "zeq-config-1 (1).json");
  EXPECT_EQ(numbered_download_name("archive.tar.gz", 12), "archive.tar (12).gz");
  EXPECT_EQ(numbered_download_name("README", 2), "README (2)");
}

std::string read_text(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(ReserveDownloadPath, NeverHandsOutAnExistingFile) {
  TempFolder root;
  const std::string folder = root.path("home/下载");  // missing: made on the first download
  const std::string first = reserve_download_path(folder, "zeq-backup-1.json");
  EXPECT_EQ(first, folder + "/zeq-backup-1.json");
  ASSERT_TRUE(fs::is_regular_file(first));
  // Reserving creates the file empty, and that is what makes the next call for the same name move
  // on to a numbered one.
  EXPECT_EQ(fs::file_size(first), 0u);
  std::ofstream(first) << "first backup";

  EXPECT_EQ(reserve_download_path(folder, "zeq-backup-1.json"), folder + "/zeq-backup-1 (1).json");
  EXPECT_EQ(reserve_download_path(folder, "zeq-backup-1.json"), folder + "/zeq-backup-1 (2).json");
  EXPECT_EQ(read_text(first), "first backup");
  // The name is cleaned before it is joined to the folder, so "../" cannot lead out of it.
  EXPECT_EQ(reserve_download_path(folder, "../zeq-backup-1.json"), folder + "/_zeq-backup-1.json");
}

TEST(ReserveDownloadPath, DownloadsStartingTogetherGetANameEach) {
  TempFolder root;
  constexpr int downloads = 16;
  // Sized up front so that each thread writes only its own element and the vector never
  // reallocates.
  std::vector<std::string> paths(downloads);
  std::vector<std::thread> threads;
  for (int i = 0; i < downloads; ++i) {
    threads.emplace_back([&, i] { paths[i] = reserve_download_path(root.path(), "same.json"); });
  }
  for (auto& thread : threads) thread.join();
  // A set drops duplicates, so 16 entries mean 16 different paths. Looking for a free name and
  // creating it in two separate steps could give two threads the same one.
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()).size(), std::size_t{downloads});
}

TEST(ReserveDownloadPath, AFolderThatCannotBeMadeIsAnError) {
  TempFolder root;
  // A regular file stands where the folder should be, so the folder cannot be created.
  const std::string blocked = root.file("Downloads");
  EXPECT_THROW(reserve_download_path(blocked, "a.json"), DownloadError);
}

}  // namespace
}  // namespace zeq::desktop
