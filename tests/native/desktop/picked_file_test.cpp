// The text of a file the user picked, handed to the page whole or refused.
#include "desktop/picked_file.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "commands/desktop_commands.h"
#include "temp_folder.h"

namespace zeq::desktop {
namespace {

using zeq::testing::TempFolder;

std::string write(const TempFolder& root, const std::string& name, const std::string& bytes) {
  std::ofstream(root.path(name), std::ios::binary) << bytes;
  return root.path(name);
}

std::string refusal(const std::string& path) {
  try {
    read_picked_file(path);
  } catch (const PickedFileError& e) {
    return e.what();
  }
  return "<read>";
}

TEST(PickedFile, AUtf8FileUpTo1MiBIsReadWhole) {
  TempFolder root;
  const std::string backup = R"({"settings":{"nodeName":"节点一"},"timestamp":"2024-05-01T08:00:00.000Z"})";
  EXPECT_EQ(commands::picked_file_object(read_picked_file(write(root, "zeq-backup-1.json", backup))),
            (nlohmann::json{{"name", "zeq-backup-1.json"}, {"text", backup}}));

  const std::string full(max_picked_file_bytes, 'x');
  EXPECT_EQ(read_picked_file(write(root, "full.json", full)).text, full);
  EXPECT_EQ(read_picked_file(write(root, "empty.json", "")).text, "");
  // An editor's byte-order mark is no part of the text (JSON.parse would refuse it).
  EXPECT_EQ(read_picked_file(write(root, "bom.json", "\xEF\xBB\xBF{}")).text, "{}");
  // The name shown is always text, whatever bytes name the file.
  const std::string name = read_picked_file(write(root, "caf\xE9.json", "{}")).name;
  EXPECT_TRUE(g_utf8_validate(name.c_str(), -1, nullptr)) << name;
  EXPECT_TRUE(name.starts_with("caf")) << name;
}

TEST(PickedFile, WhatThePageMustNotGetIsRefusedWithItsReason) {
  TempFolder root;
  struct Case {
    std::string path;
    std::string says;
  };
  ::mkfifo(root.path("pipe.json").c_str(), 0600);
  const std::vector<Case> cases = {
      {write(root, "big.json", std::string(max_picked_file_bytes + 1, 'x')), "读取文件失败: big.json 超过 1 MiB"},
      {write(root, "latin1.json", "{\"name\":\"caf\xE9\"}"), "读取文件失败: latin1.json 不是 UTF-8 文本"},
      {write(root, "cut.json", "{\"name\":\"\xE8\x8A\"}"), "读取文件失败: cut.json 不是 UTF-8 文本"},
      {root.folder("folder.json"), "读取文件失败: folder.json 不是普通文件"},
      {root.path("pipe.json"), "读取文件失败: pipe.json 不是普通文件"},
      {root.path("gone.json"), "读取文件失败: gone.json 无法打开: No such file or directory"},
  };
  for (const auto& c : cases) {
    // A pipe without a writer must not hold the reader.
    auto said = std::async(std::launch::async, refusal, c.path);
    ASSERT_EQ(said.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.path;
    EXPECT_EQ(said.get(), c.says);
  }
}

}  // namespace
}  // namespace zeq::desktop
