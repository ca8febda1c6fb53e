/*
 * Looks up request paths in a table of Brotli-packed front-end files and checks which key, content
 * type and body come back. Tests on the program's own table compare served bodies with the files
 * under ZEQ_UI_DIR, so the folder used to build the table and the one read here must hold the same
 * content. The other lookups run on small tables: FixtureTable packs plain text for the fallback
 * cases, and one hand-made entry holds bytes that cannot be unpacked. A lookup gives an asset,
 * nothing when no fallback matches, or an exception when the entry is corrupt.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "assets/asset_table.h"

namespace fs = std::filesystem;
using zeq::assets::AssetTable;
using zeq::assets::Entry;

namespace {

// Binary mode keeps line endings as they are on disk, which the byte comparisons need on Windows.
// A file that cannot be opened yields an empty string, so the comparison with the served body
// fails instead of the read throwing.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// A small table built in the test, to show the fallback order on keys the real bundle lacks.
class FixtureTable {
 public:
  // Takes key and plain text pairs in whatever order the test lists them, sorts them by key, and
  // packs each body the way an Entry expects it.
  FixtureTable(std::initializer_list<std::pair<std::string, std::string>> list) {
    std::vector<std::pair<std::string, std::string>> files(list);
    std::sort(files.begin(), files.end());
    for (auto& [key, body] : files) {
      // On input this is the room in the buffer; the encoder overwrites it with the length it
      // wrote, which is what the resize below trims to.
      std::size_t size = BrotliEncoderMaxCompressedSize(body.size()) + 16;
      std::string packed(size, '\0');
      BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, body.size(),
                            reinterpret_cast<const uint8_t*>(body.data()), &size,
                            reinterpret_cast<uint8_t*>(packed.data()));
      packed.resize(size);
      keys_.push_back(key);
      packed_.push_back(std::move(packed));
      sizes_.push_back(body.size());
    }
    // Entries are built in a second pass because they point into keys_ and packed_. Growing those
    // vectors in the first loop can move the strings, and short strings keep their bytes inside
    // the string object, so pointers taken earlier could dangle.
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      entries_.push_back({keys_[i], reinterpret_cast<const unsigned char*>(packed_[i].data()), packed_[i].size(),
                          sizes_[i]});
    }
  }
  // The entries hold pointers to this object's bytes, so keep the fixture alive for as long as the
  // table is used.
  AssetTable table() const { return AssetTable(entries_); }

 private:
  std::vector<std::string> keys_, packed_;
  std::vector<std::size_t> sizes_;
  std::vector<Entry> entries_;
};

}  // namespace

TEST(AssetTable, RootAndEmptyPathServeTheStartPage) {
  for (const char* path : {"/", ""}) {
    const auto asset = zeq::assets::ui_table().serve(path);
    ASSERT_TRUE(asset) << path;
    EXPECT_EQ(asset->key, "/index.html");
    EXPECT_EQ(asset->content_type, "text/html");
    EXPECT_EQ(asset->body, read_file(fs::path(ZEQ_UI_DIR) / "index.html"));
  }
}

TEST(AssetTable, UnknownPathsFallBackToTheStartPage) {
  // "/Index.html": keys are case-sensitive, so only the last fallback matches.
  for (const char* path : {"/main", "/Index.html", "/wallet", "/modules", "/no/such/file.js"}) {
    const auto asset = zeq::assets::ui_table().serve(path);
    ASSERT_TRUE(asset) << path;
    EXPECT_EQ(asset->key, "/index.html") << path;
    // The type follows the key that was found, not the path that was asked for: "/no/such/file.js"
    // gets text/html.
    EXPECT_EQ(asset->content_type, "text/html") << path;
  }
}

TEST(AssetTable, AFileInAFolderIsServedAsItself) {
  const auto asset = zeq::assets::ui_table().serve("/modules/tasks.js");
  ASSERT_TRUE(asset);
  EXPECT_EQ(asset->key, "/modules/tasks.js");
  EXPECT_EQ(asset->content_type, "text/javascript");
  EXPECT_EQ(asset->body, read_file(fs::path(ZEQ_UI_DIR) / "modules/tasks.js"));
}

// Every file of the front-end folder is in the table and served byte for byte, and the
// table holds nothing else.
TEST(AssetTable, EveryFileOfTheFolderIsServedByteForByte) {
  std::size_t files = 0;
  for (const auto& item : fs::recursive_directory_iterator(ZEQ_UI_DIR)) {
    if (!item.is_regular_file()) continue;
    ++files;
    // generic_string gives forward slashes on every platform, matching the form of the table's
    // keys.
    const std::string key = "/" + fs::relative(item.path(), ZEQ_UI_DIR).generic_string();
    const auto asset = zeq::assets::ui_table().serve(key);
    ASSERT_TRUE(asset) << key;
    // Without this check a file absent from the table could pass the assertion above, since an
    // unknown path is answered with the start page.
    EXPECT_EQ(asset->key, key);
    // Compared inside EXPECT_TRUE so that a mismatch prints the key and not two whole files.
    EXPECT_TRUE(asset->body == read_file(item.path())) << key << " differs from the file";
  }
  // Each file was found under its own key, so equal counts leave no room for an entry without a
  // file.
  EXPECT_EQ(zeq::assets::generated::ui_entries().size(), files);
}

// The bundle's file list, written out so that a file lost from the folder or one
// added to it by mistake changes the program's table and fails here.
TEST(AssetTable, TheTableHoldsExactlyTheBundlesFiles) {
  std::vector<std::string> expected = {
      "/index.html",
      "/styles.css", "/ui-optimizer.css", "/quality-fix.css", "/modern-charts.css", "/settings-styles.css",
      "/api-integration.js", "/security-sandbox.js", "/advanced-features.js", "/smart-features.js",
      "/real-task-executor.js", "/performance-optimizer.js", "/performance-monitor.js", "/css-charts.js",
      "/perf-updater.js", "/task-modules.js", "/task-processor.js", "/task-renderer.js", "/task-history.js",
      "/earnings-modules.js", "/earnings-loader.js", "/log-utils.js", "/dynamic-island.js",
      "/settings-manager.js", "/wallet-manager.js", "/referral-manager.js", "/diagnostics-manager.js",
      "/notifications-manager.js", "/updates-manager.js", "/advanced-ui-handlers.js", "/main.js",
      "/charts.js", "/api-config.json",
      "/build-progress.html", "/progress.html", "/realtime-progress.html",
      "/assets/javascript.svg", "/assets/dorvan.svg",
  };
  for (const char* module :
       {"ai_assistant", "ai_models", "analytics", "api", "auth", "automation", "cache", "community", "dashboard",
        "devtools", "diagnostics", "distributed", "earnings", "enterprise", "gamification", "gpu", "history",
        "logger", "market", "matrix", "mobile_sync", "node", "notifications", "performance", "plugins",
        "referral", "remote", "scheduler", "security", "settings", "sync", "tasks", "trading", "update",
        "wallet"}) {
    expected.push_back(std::string("/modules/") + module + ".js");
  }
  // 38 files written out above plus 35 modules. A slip in editing the list stops here, before it
  // is blamed on the table.
  ASSERT_EQ(expected.size(), 73u) << "the list itself";

  std::vector<std::string> keys;
  for (const Entry& entry : zeq::assets::generated::ui_entries()) keys.emplace_back(entry.key);
  // set_difference needs both ranges sorted the same way. It also counts copies, so a key held
  // twice in the table but listed once lands in stray.
  std::sort(expected.begin(), expected.end());
  std::sort(keys.begin(), keys.end());

  std::vector<std::string> missing, stray;
  std::set_difference(expected.begin(), expected.end(), keys.begin(), keys.end(), std::back_inserter(missing));
  std::set_difference(keys.begin(), keys.end(), expected.begin(), expected.end(), std::back_inserter(stray));
  EXPECT_TRUE(missing.empty()) << "missing from the table: " << ::testing::PrintToString(missing);
  EXPECT_TRUE(stray.empty()) << "not a file of the bundle: " << ::testing::PrintToString(stray);
  EXPECT_EQ(keys.size(), 73u) << "a key appears twice";
}

TEST(AssetTable, ContentTypesFollowTheExtension) {
  // Only the extension at the end of the last path segment counts: "/archive.js.map" is not a
  // script, and neither is "/folder.js/file". These keys need not be in the table, and an
  // extension without a known type gets the generic binary one.
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},
      {"/main.js", "text/javascript"},
      {"/styles.css", "text/css"},
      {"/api-config.json", "application/json"},
      {"/assets/dorvan.svg", "image/svg+xml"},
      {"/icon.png", "application/octet-stream"},
      {"/README", "application/octet-stream"},
      {"/archive.js.map", "application/octet-stream"},
      {"/folder.js/file", "application/octet-stream"},
  };
  for (const auto& [key, type] : cases) EXPECT_EQ(zeq::assets::content_type_for(key), type) << key;
}

TEST(AssetTable, FallbackTriesHtmlThenFolderIndexThenStartPage) {
  const FixtureTable fixture({{"/index.html", "start"},
                              {"/about.html", "about page"},
                              {"/about/index.html", "about folder"},
                              {"/docs/index.html", "docs folder"},
                              {"/data.bin", "raw"}});
  const AssetTable table = fixture.table();
  // "/about" could match both a page and a folder, and the page wins. "/docs" has no page, so its
  // folder index answers. "/docs/" goes to the start page, because the trailing slash is not
  // dropped before the lookup.
  const std::pair<const char*, const char*> cases[] = {
      {"/about", "about page"},  {"/docs", "docs folder"}, {"/docs/", "start"},
      {"/missing", "start"},     {"/", "start"},           {"/data.bin", "raw"},
  };
  for (const auto& [path, body] : cases) {
    const auto asset = table.serve(path);
    ASSERT_TRUE(asset) << path;
    EXPECT_EQ(asset->body, body) << path;
  }
  EXPECT_EQ(table.serve("/data.bin")->content_type, "application/octet-stream");
}

TEST(AssetTable, WithoutAStartPageAnUnknownPathIsNotFound) {
  const FixtureTable fixture({{"/a.js", "a"}});
  EXPECT_FALSE(fixture.table().serve("/b.js"));
  // "/" is no exception: it too needs "/index.html" in the table.
  EXPECT_FALSE(fixture.table().serve("/"));
}

TEST(AssetTable, ACorruptEntryIsReportedNotServed) {
  const unsigned char garbage[] = {0xff, 0xfe, 0x00, 0x13, 0x37};
  // Five bytes that are not a Brotli stream, declared to unpack to 100.
  const Entry entries[] = {{"/index.html", garbage, sizeof garbage, 100}};
  // An exception keeps damage apart from the empty result that means not found.
  EXPECT_THROW(AssetTable(entries).serve("/"), std::runtime_error);
}
