// Which paths the file-manager operation takes, and which folder it may open
// when no file manager answers.
#include "desktop/reveal_target.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "temp_folder.h"

namespace zeq::desktop {
namespace {

using zeq::testing::TempFolder;

TEST(RevealTarget, TakesOnlyAbsolutePathsToWhatExistsAndOpensOnlyFolders) {
  TempFolder root;
  // This file and the folder below really exist, so a refusal in the table comes from how the path
  // is written or from what it leads to.
  const std::string script = root.file("payload.sh");
  const std::string downloads = root.folder("下载");
  const std::string link = root.path("link-to-script");
  std::filesystem::create_symlink(script, link);
  const std::string folder_link = root.path("link-to-folder");
  std::filesystem::create_directory_symlink(downloads, folder_link);
  // The link itself exists but its target does not, so a check that looks only at the link would
  // wrongly take it.
  std::filesystem::create_symlink(root.path("gone"), root.path("dangling"));

  struct Case {
    std::string path;
    std::optional<std::string> folder;  // none: refused
  };
  const std::vector<Case> cases = {
      {script, root.path()},
      {downloads, downloads},
      {downloads + "/", downloads + "/"},
      {link, root.path()},  // shown where the link is, not where it points
      {folder_link, folder_link},
      {"/", "/"},
      {root.path("missing.txt"), std::nullopt},
      {script + "/x", std::nullopt},  // under a file: the file must not be opened instead
      {script + "/", std::nullopt},
      {root.path("dangling"), std::nullopt},
      {"payload.sh", std::nullopt},
      {"./" + std::filesystem::relative(script, std::filesystem::current_path()).string(), std::nullopt},
      {"~/Downloads", std::nullopt},
      {"file://" + script, std::nullopt},
      {"file://" + downloads, std::nullopt},
      {"", std::nullopt},
      {script + std::string(1, '\0') + "/x", std::nullopt},
      {std::string(1, '\0'), std::nullopt},
  };
  // Each case must end in one of two ways: a return when a folder is expected, or RevealRefused
  // when none is. An exception of another type leaves the loop and fails the test.
  for (const auto& c : cases) {
    try {
      const RevealTarget target = reveal_target(c.path);
      // The ASSERT leaves the test at once, so the optional is not read below when it is empty.
      ASSERT_TRUE(c.folder) << "took " << c.path;
      // The item comes back exactly as given: links are not resolved and a trailing slash is kept.
      EXPECT_EQ(target.item, c.path);
      EXPECT_EQ(target.folder, *c.folder) << c.path;
      // is_directory follows links, so the link to a folder passes as well.
      EXPECT_TRUE(std::filesystem::is_directory(target.folder)) << c.path;
    } catch (const RevealRefused& e) {
      EXPECT_FALSE(c.folder) << "refused " << c.path << ": " << e.what();
      EXPECT_TRUE(std::string(e.what()).starts_with("cannot reveal ")) << e.what();
    }
  }
}

TEST(RevealTarget, RefusalsSayWhatIsWrong) {
  TempFolder root;
  const std::string script = root.file("payload.sh");
  // Turns either outcome into text. The marker for a taken path contains none of the words
  // searched for below, so a path that is wrongly accepted fails its expectation.
  const auto refusal = [](const std::string& path) {
    try {
      reveal_target(path);
    } catch (const RevealRefused& e) {
      return std::string(e.what());
    }
    return std::string("<taken>");
  };
  EXPECT_NE(refusal("").find("empty"), std::string::npos);
  EXPECT_NE(refusal("docs/a.txt").find("absolute"), std::string::npos);
  EXPECT_NE(refusal("file://" + script).find("absolute"), std::string::npos);
  EXPECT_NE(refusal(script + "/x").find("no such file or folder"), std::string::npos);
  // Cut at the NUL, this would be the path of the existing script, so the whole string has to be
  // examined. The one-character string is needed because appending the literal "\0" would add
  // nothing.
  EXPECT_NE(refusal(script + std::string(1, '\0')).find("NUL"), std::string::npos);
}

}  // namespace
}  // namespace zeq::desktop
