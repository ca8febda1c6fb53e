// The program's commands on the bridge without a web view: calls go straight
// into a dispatcher of the command table and the answers come back through a
// recording reply.
#include "app/command_table.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge.h"
#include "bridge/dispatcher.h"
#include "desktop/picked_file.h"
#include "desktop/start_options.h"
#include "fake_facts.h"
#include "json_order.h"
#include "loopback.h"
#include "recording_reply.h"
#include "temp_folder.h"

namespace zeq::bridge {
namespace {

using nlohmann::json;
using namespace zeq::testing;

class DispatcherTest : public ::testing::Test {
 protected:
  LoopbackService service;
  std::shared_ptr<api_client::ApiClient> api = std::make_shared<api_client::ApiClient>(service.base_url());
  std::shared_ptr<FakeFacts> facts = std::make_shared<FakeFacts>();
  std::vector<std::string> opened;
  std::vector<desktop::RevealTarget> revealed;
  // What both opener callbacks return after recording their argument: empty means success, a text
  // is the platform's failure.
  std::optional<std::string> opener_failure;
  Dispatcher dispatcher{app::program_commands({.api = api, .facts = facts}),
                        SystemOpener{[this](const std::string& uri) {
                                       opened.push_back(uri);
                                       return opener_failure;
                                     },
                                     [this](const desktop::RevealTarget& target) {
                                       revealed.push_back(target);
                                       return opener_failure;
                                     }},
                        4};

  // Sends one message and blocks until it is answered. Use it only for calls that can finish
  // without further steps by the test; others need handle() with a reply of their own.
  Answered call(const json& message, const std::string& window = "main") {
    return call_text(message.dump(), window);
  }
  // Takes the raw text, so that tests can also send messages that are not JSON.
  Answered call_text(const std::string& message, const std::string& window = "main") {
    auto reply = std::make_shared<RecordingReply>();
    dispatcher.handle(window, message, reply);
    return reply->wait();
  }
};

// Each given word must occur in the rejection text; an empty list checks the rejection alone.
void expect_rejected(const Answered& answer, std::initializer_list<const char*> mentions) {
  EXPECT_FALSE(answer.resolved) << answer.text;
  for (const char* word : mentions) EXPECT_NE(answer.text.find(word), std::string::npos) << answer.text;
}

TEST_F(DispatcherTest, UnknownCommandIsRejectedByName) {
  expect_rejected(call({{"cmd", "format_disk"}, {"args", json::object()}}), {"format_disk"});
  // Command names are case-sensitive. The arguments would suit login, so only the capital letter
  // can be the reason for the refusal.
  expect_rejected(call({{"cmd", "Login"}, {"args", {{"email", "a"}, {"password", "b"}}}}), {"Login"});
  EXPECT_TRUE(service.received().empty());
}

// Arguments are checked before a command does any work. The rejection names both the command and
// the argument at fault, and neither the service nor the machine facts are touched.
TEST_F(DispatcherTest, BadArgumentsAreRejectedBeforeAnythingIsSent) {
  struct Case {
    json args;
    std::initializer_list<const char*> mentions;
  };
  const std::vector<Case> cases = {
      {{{"email", "a@b.cn"}}, {"login", "password"}},
      {{{"email", 5}, {"password", "pw"}}, {"login", "email"}},
      {{{"email", "a@b.cn"}, {"password", nullptr}}, {"login", "password"}},
      {{{"email", {"a"}}, {"password", "pw"}}, {"login", "email"}},
      {json::array({"a@b.cn", "pw"}), {"login"}},
  };
  for (const auto& c : cases) expect_rejected(call({{"cmd", "login"}, {"args", c.args}}), c.mentions);
  expect_rejected(call({{"cmd", "register_node"}, {"args", {{"username", false}}}}), {"register_node", "username"});
  // A message without args is treated like one that lacks the required argument, so username is
  // named here too.
  expect_rejected(call({{"cmd", "register_node"}}), {"register_node", "username"});

  EXPECT_TRUE(service.received().empty());
  EXPECT_EQ(facts->reads, 0) << "a rejected register_node must not read the machine";
}

TEST_F(DispatcherTest, MalformedMessagesAreRejected) {
  // The args hold everything login needs, and extra keys are ignored, so the depth of x is the
  // only fault in this message.
  const std::string deep = R"({"cmd":"login","args":{"email":"a","password":"b","x":)" + std::string(100'000, '[') +
                           std::string(100'000, ']') + "}}";
  for (const std::string& message :
       {std::string(), std::string("{"), std::string("[]"), std::string("\"login\""), std::string(R"({"args":{}})"),
        std::string(R"({"cmd":7})"), deep}) {
    expect_rejected(call_text(message), {});
  }
  EXPECT_TRUE(service.received().empty());
}

// A refused sign-in still resolves, because the client returned a record; the call is rejected
// only when the client throws. The missing token and user reach the page as null, while the
// service's extra key is dropped.
TEST_F(DispatcherTest, LoginResolvesWithTheRecordAndIgnoresExtraKeys) {
  service.reply("/auth/login", {401, R"({"success":false,"error":"密码错误","extra":1})"});
  const auto answer = call({{"cmd", "login"}, {"args", {{"email", "a@b.cn"}, {"password", "x"}, {"remember", true}}}});

  ASSERT_TRUE(answer.resolved) << answer.text;
  EXPECT_EQ(answer.text, R"({"error":"密码错误","success":false,"token":null,"user":null})");
  ASSERT_EQ(service.received().size(), 1u);
  // The page's remember key is not passed on: the request holds the two known fields only.
  EXPECT_EQ(service.received()[0].body, R"({"email":"a@b.cn","password":"x"})");
}

TEST_F(DispatcherTest, LoginFailureRejectsWithTheClientsText) {
  service.reply("/auth/login", {200, "<html></html>", "text/html"});
  const auto answer = call({{"cmd", "login"}, {"args", {{"email", "a"}, {"password", "b"}}}});
  EXPECT_FALSE(answer.resolved);
  EXPECT_TRUE(answer.text.starts_with("解析响应失败: ")) << answer.text;
}

// The page does not hand the token back. Both commands use the same ApiClient, so the token kept
// at sign-in goes out with the registration.
TEST_F(DispatcherTest, RegisterNodeSendsTheTokenOfTheNativeSignIn) {
  service.reply("/auth/login", {200, R"({"success":true,"token":"tk"})"});
  // Echoing the request makes the page's answer equal to the body that was sent, so it can be
  // checked below.
  service.on("/compute/clients/register", [](const Received& r) { return Answer{200, r.body}; });

  ASSERT_TRUE(call({{"cmd", "login"}, {"args", {{"email", "a"}, {"password", "b"}}}}).resolved);
  const auto answer = call({{"cmd", "register_node"}, {"args", {{"username", "张三"}}}});

  ASSERT_TRUE(answer.resolved) << answer.text;
  // The key order is checked on the text, since json::parse sorts the keys and would hide a wrong
  // order.
  EXPECT_TRUE(unordered_objects(answer.text).empty()) << answer.text;
  const json body = json::parse(answer.text);
  // The page sent only username, so this count comes from the machine facts.
  EXPECT_EQ(body["cpuCores"], 8);
  EXPECT_EQ(body["username"], "张三");
  EXPECT_EQ(service.received().back().authorization, "Bearer tk");
}

TEST_F(DispatcherTest, GetSystemInfoIgnoresArgumentsAndRunsOffTheCallingThread) {
  // The cpu_cores of 99 given here must not show in the answer, which reports 8 as the facts do.
  const auto answer = call({{"cmd", "get_system_info"}, {"args", {{"verbose", true}, {"cpu_cores", 99}}}});
  ASSERT_TRUE(answer.resolved) << answer.text;
  const json info = json::parse(answer.text);
  EXPECT_EQ(info["cpu_cores"], 8);
  EXPECT_DOUBLE_EQ(info["cpu_usage"].get<double>(), 45.0);
  EXPECT_EQ(info["hostname"], "WORKSTATION7");
  // handle() was called on this thread, so a different id proves that a worker read the facts.
  EXPECT_NE(facts->read_on, std::this_thread::get_id());
  EXPECT_TRUE(call({{"cmd", "get_system_info"}}).resolved);
}

// Both commands need the host name but report its absence under their own prefixes. The
// registration stops before it sends anything.
TEST_F(DispatcherTest, UnreadableHostNameRejectsBothMachineCommands) {
  facts->host.reset();
  const auto info = call({{"cmd", "get_system_info"}});
  EXPECT_FALSE(info.resolved);
  EXPECT_TRUE(info.text.starts_with("无法读取主机名: ")) << info.text;

  const auto registration = call({{"cmd", "register_node"}, {"args", {{"username", "u"}}}});
  EXPECT_FALSE(registration.resolved);
  EXPECT_TRUE(registration.text.starts_with("节点注册失败: ")) << registration.text;
  EXPECT_TRUE(service.received().empty());
}

TEST_F(DispatcherTest, OtherWindowsCannotCall) {
  // A good reply is ready, so a call let through by mistake would resolve and reach the service;
  // only the window name stands in its way.
  service.reply("/auth/login", {200, R"({"success":true,"token":"x"})"});
  expect_rejected(call({{"cmd", "login"}, {"args", {{"email", "a"}, {"password", "b"}}}}, "popup"), {"popup"});
  expect_rejected(call({{"cmd", "opener:open_url"}, {"args", {{"url", "https://example.org"}}}}, "popup"), {});
  EXPECT_TRUE(service.received().empty());
  EXPECT_TRUE(opened.empty());
}

TEST_F(DispatcherTest, SlowCommandDoesNotHoldBackAnother) {
  // The sign-in is answered only after get_system_info has answered the page.
  std::promise<void> info_answered;
  // A shared future can be copied into the handler, which a plain future cannot.
  auto info_answered_future = info_answered.get_future().share();
  service.on("/auth/login", [info_answered_future](const Received&) {
    // The wait is bounded, so if get_system_info were stuck behind the sign-in, the service would
    // still answer in the end.
    info_answered_future.wait_for(patience);
    return Answer{200, R"({"success":true})"};
  });

  auto login_reply = std::make_shared<RecordingReply>();
  dispatcher.handle("main", json{{"cmd", "login"}, {"args", {{"email", "a"}, {"password", "b"}}}}.dump(),
                    login_reply);
  // From here on the sign-in is known to occupy a worker, so the next call really does overlap
  // with it.
  ASSERT_TRUE(service.wait_for("/auth/login"));
  const auto info = call({{"cmd", "get_system_info"}});
  info_answered.set_value();

  EXPECT_TRUE(info.resolved) << info.text;
  EXPECT_TRUE(login_reply->wait().resolved);
  // The page must get exactly one answer per call, also when other calls finish in between.
  EXPECT_EQ(login_reply->answers(), 1);
}

TEST_F(DispatcherTest, OpenerOpensOnlyAddressesInScope) {
  struct Case {
    const char* url;
    bool opens;
  };
  // An address passes when its lower-case scheme is http, https, mailto or tel and its text is
  // well formed. Port 99999 is above the limit of 65535, and %zz is not a hexadecimal escape. An @
  // is refused in the host part only: it may stand in a path or query.
  const std::vector<Case> cases = {
      {"https://example.org/withdraw.html?a=1", true},
      {"http://127.0.0.1:8790/register.html", true},
      {"mailto:support@example.org", true},
      {"tel:+86-10-1234", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"/etc/passwd", false},
      {"ftp://example.org/x", false},
      {"HTTPS://example.org", false},
      {" https://example.org", false},
      {"https://example.org/\n--new-window", false},
      {"", false},
      // Unicode separators and no-break spaces that a launcher may split on.
      {"https://x\u2028", false},
      {"https://x\u2029y", false},
      {"https://x\u00a0y", false},
      {"https://example.org/a\u3000b", false},
      {"https://example.org/a\u0085b", false},
      {"https://example.org/\u200a", false},
      // What does not parse as an absolute URI.
      {"http://[::1", false},
      {"https://x:99999/", false},
      {"https://x/%zz", false},
      {"http://[::1]:8790/health", true},
      {"https://例子.cn/路径?q=值", true},
      {"https://example.org/a%E2%80%A8b", true},
      // A user part: credentials for the browser, or a false host for the reader.
      {"https://user:pw@example.org/download", false},
      {"https://user@example.org/", false},
      {"https://@example.org/", false},
      {"http://bank.example@evil.example/", false},
      {"https://example.org/a@b", true},
      {"https://example.org/?next=user:pw@x", true},
  };
  for (const auto& c : cases) {
    opened.clear();
    const auto answer = call({{"cmd", "opener:open_url"}, {"args", {{"url", c.url}}}});
    EXPECT_EQ(answer.resolved, c.opens) << c.url << ": " << answer.text;
    // A refused address must not reach the system opener at all; a rejected answer alone would not
    // show that.
    EXPECT_EQ(opened.size(), c.opens ? 1u : 0u) << c.url;
    if (c.opens) {
      EXPECT_EQ(answer.text, "null");
    }
  }
  expect_rejected(call({{"cmd", "opener:open_url"}, {"args", {{"url", 42}}}}), {"url"});

  // The length is bounded: 4096 bytes pass, one more or a 100 kB address do not.
  const std::string head = "https://example.org/?q=";
  for (const auto& [length, opens] : std::vector<std::pair<std::size_t, bool>>{{4096, true}, {4097, false},
                                                                               {100'000, false}}) {
    opened.clear();
    // Pads the query to the exact length: the head has 23 bytes, so 4096 needs 4073 letters.
    const std::string url = head + std::string(length - head.size(), 'a');
    EXPECT_EQ(call({{"cmd", "opener:open_url"}, {"args", {{"url", url}}}}).resolved, opens) << length;
    EXPECT_EQ(opened.size(), opens ? 1u : 0u) << length;
  }
  // A NUL inside would shorten the address that the launcher sees.
  opened.clear();
  // The explicit length of 15 keeps the NUL and the x behind it. Without it the string would end
  // at the NUL and be an acceptable address.
  EXPECT_FALSE(call({{"cmd", "opener:open_url"}, {"args", {{"url", std::string("https://a.cn/\0x", 15)}}}}).resolved);
  EXPECT_TRUE(opened.empty());
}

TEST_F(DispatcherTest, OpenerPassesOnThePlatformsFailure) {
  opener_failure = "no application for this address";
  const auto answer = call({{"cmd", "opener:open_url"}, {"args", {{"url", "https://example.org"}}}});
  EXPECT_FALSE(answer.resolved);
  // The platform's text reaches the page unchanged, without a prefix.
  EXPECT_EQ(answer.text, "no application for this address");
}

TEST_F(DispatcherTest, RevealHandsOnlyCheckedTargetsToThePlatform) {
  TempFolder folder;
  const std::string payload = folder.file("payload.sh");
  // Refused are a path that runs through a regular file, a relative path, a file URI and an empty
  // text. Only absolute paths of existing items are handed on.
  for (const std::string& refused : {payload + "/x", std::string("payload.sh"), "file://" + payload, std::string()}) {
    const auto answer = call({{"cmd", "opener:reveal_item_in_dir"}, {"args", {{"path", refused}}}});
    EXPECT_FALSE(answer.resolved) << refused;
    EXPECT_TRUE(answer.text.starts_with("cannot reveal")) << answer.text;
  }
  EXPECT_TRUE(revealed.empty());

  ASSERT_TRUE(call({{"cmd", "opener:reveal_item_in_dir"}, {"args", {{"path", payload}}}}).resolved);
  ASSERT_EQ(revealed.size(), 1u);
  // The target holds the item and the folder that contains it.
  EXPECT_EQ(revealed[0], (desktop::RevealTarget{payload, folder.path()}));

  opener_failure = "no file manager";
  const auto failed = call({{"cmd", "opener:reveal_item_in_dir"}, {"args", {{"path", folder.path()}}}});
  EXPECT_FALSE(failed.resolved);
  EXPECT_EQ(failed.text, "no file manager");
}

// Checks the limits per command. The facts are held so that get_system_info calls stay busy, which
// fills first the workers open to that command and then its waiting places, while the sign-in must
// still get through.
TEST_F(DispatcherTest, FloodOfOneCommandIsBoundedAndDoesNotHoldBackSignIn) {
  service.reply("/auth/login", {200, R"({"success":true})"});
  facts->hold();

  // Four workers: one command may take three of them, and eight of its calls may wait.
  std::vector<std::shared_ptr<RecordingReply>> flood;
  const auto ask_for_info = [&] {
    flood.push_back(std::make_shared<RecordingReply>());
    dispatcher.handle("main", R"({"cmd":"get_system_info"})", flood.back());
  };
  for (int i = 0; i < 3; ++i) ask_for_info();
  // Waiting until three calls are inside the facts makes the state certain: the next eight must
  // queue, because none of them can find a free worker.
  ASSERT_TRUE(facts->wait_for_usage_calls(3, patience));
  for (std::size_t i = 0; i < max_waiting_calls_per_command; ++i) ask_for_info();
  for (const auto& reply : flood) EXPECT_EQ(reply->answers(), 0);

  // Three running and eight waiting make eleven, so this twelfth call is over the limit. It is
  // refused at once, while the others are still held.
  const auto refused = call({{"cmd", "get_system_info"}});
  expect_rejected(refused, {"get_system_info", "8", "waiting"});

  // The sign-in runs while every call of the flood still holds or waits for a worker.
  const auto login = call({{"cmd", "login"}, {"args", {{"email", "a"}, {"password", "b"}}}});
  EXPECT_TRUE(login.resolved) << login.text;
  for (const auto& reply : flood) EXPECT_EQ(reply->answers(), 0);

  facts->release();
  // The queued calls were delayed, not dropped: all eleven resolve once the facts are released.
  for (const auto& reply : flood) EXPECT_TRUE(reply->wait().resolved);
  // Once the flood has drained, the command is taken again.
  EXPECT_TRUE(call({{"cmd", "get_system_info"}}).resolved);
}

// The settings commands: the desktop files they write where the places say,
// and the window's cache and file chooser through stand-in operations that
// answer when the test says.
class SettingsDispatchTest : public ::testing::Test {
 protected:
  // Declared before places, whose paths are built from it when the fixture is constructed.
  TempFolder root;
  desktop::DesktopPlaces places{"com.qx.zeq-edge-dorvan", "zeq-edge-dorvan", root.path("data/com.qx.zeq-edge-dorvan"),
                                 root.path("config/autostart"), root.file("zeq-edge-dorvan")};
  int cache_clears = 0;
  // The completion callback of the latest cache clearing. It is kept uncalled, so a test decides
  // when and how the web view finishes.
  platform::Finished cache_cleared;
  std::vector<platform::FileChooserRequest> choosers;
  // The completion callback of the latest chooser. Its argument is a path or an error; with
  // neither, the user cancelled.
  platform::FileChosen chosen;
  // Held by pointer so that a test can destroy the dispatcher while a call is still open.
  std::unique_ptr<Dispatcher> dispatcher = std::make_unique<Dispatcher>(
      app::program_commands(
          {.api = std::make_shared<api_client::ApiClient>(refused_base_url()),
           .facts = std::make_shared<FakeFacts>(),
           .places = places,
           .window = app::WindowOperations{[this](platform::Finished done) {
                         ++cache_clears;
                         cache_cleared = std::move(done);
                       },
                       [this](const platform::FileChooserRequest& request, platform::FileChosen done) {
                         choosers.push_back(request);
                         chosen = std::move(done);
                       }}}),
      SystemOpener{}, 4);

  // Returns without waiting for the answer. Commands that end through cache_cleared or chosen have
  // to be sent this way, because call() would block before the test could run the callback.
  std::shared_ptr<RecordingReply> send(const json& message) {
    auto reply = std::make_shared<RecordingReply>();
    dispatcher->handle("main", message.dump(), reply);
    return reply;
  }
  Answered call(const json& message) { return send(message)->wait(); }
  std::string entry() const { return places.autostart_folder + "/com.qx.zeq-edge-dorvan.desktop"; }
};

TEST_F(SettingsDispatchTest, SwitchesTakeOnlyTrueOrFalse) {
  for (const char* command : {"set_autostart", "set_start_minimized"}) {
    // Nothing is converted: "true", 1 and null are refused just like a missing key or a misspelt
    // one.
    for (const json& args : {json::object(), json{{"enabled", "true"}}, json{{"enabled", 1}}, json{{"enabled", nullptr}},
                             json{{"on", true}}}) {
      expect_rejected(call({{"cmd", command}, {"args", args}}), {command, "enabled"});
    }
  }
  // A refused switch leaves no trace, neither the autostart entry nor the profile folder.
  EXPECT_FALSE(std::filesystem::exists(entry()));
  EXPECT_FALSE(std::filesystem::exists(places.profile_folder));
}

// Switching autostart on creates the desktop entry and switching it off removes it; the answer
// gives the path in both cases. Start-minimized is read back with the program's own reader, so
// writer and reader must agree.
TEST_F(SettingsDispatchTest, AutostartAndStartMinimizedAnswerWithTheirState) {
  const auto on = call({{"cmd", "set_autostart"}, {"args", {{"enabled", true}}}});
  ASSERT_TRUE(on.resolved) << on.text;
  EXPECT_EQ(on.text, json({{"enabled", true}, {"path", entry()}}).dump());
  EXPECT_TRUE(std::filesystem::is_regular_file(entry()));
  const auto off = call({{"cmd", "set_autostart"}, {"args", {{"enabled", false}}}});
  ASSERT_TRUE(off.resolved) << off.text;
  EXPECT_EQ(off.text, json({{"enabled", false}, {"path", entry()}}).dump());
  EXPECT_FALSE(std::filesystem::exists(entry()));

  const auto minimized = call({{"cmd", "set_start_minimized"}, {"args", {{"enabled", true}}}});
  ASSERT_TRUE(minimized.resolved) << minimized.text;
  EXPECT_EQ(minimized.text, R"({"enabled":true})");
  EXPECT_TRUE(desktop::read_start_minimized(places.profile_folder));
}

TEST_F(SettingsDispatchTest, CacheClearingAnswersWhenTheWebViewIsDone) {
  auto reply = send({{"cmd", "clear_web_cache"}, {"args", {{"ignored", 1}}}});
  // The check follows send() directly, so the request for clearing must have been made before
  // handle() returned.
  ASSERT_EQ(cache_clears, 1);
  EXPECT_EQ(reply->answers(), 0) << "answered before the web view finished";
  cache_cleared(std::nullopt);
  const auto done = reply->wait();
  EXPECT_TRUE(done.resolved);
  EXPECT_EQ(done.text, "null");

  reply = send({{"cmd", "clear_web_cache"}});
  // A text instead of nullopt means failure. The command puts its own prefix before it.
  cache_cleared("the network process went away");
  const auto failed = reply->wait();
  EXPECT_FALSE(failed.resolved);
  EXPECT_EQ(failed.text, "清除缓存失败: the network process went away");
}

// A missing profile folder is an error that names the folder, not a size of zero.
TEST_F(SettingsDispatchTest, StorageInfoMeasuresTheProfileFolderOrSaysItIsMissing) {
  const auto missing = call({{"cmd", "get_storage_info"}});
  expect_rejected(missing, {"读取存储空间失败: ", places.profile_folder.c_str()});

  std::filesystem::create_directories(places.profile_folder + "/WebsiteData");
  // The temporary stream is closed at the end of this statement, so all 1234 bytes are in the file
  // before it is measured.
  std::ofstream(places.profile_folder + "/WebsiteData/local", std::ios::binary) << std::string(1234, 'x');
  const auto info = call({{"cmd", "get_storage_info"}, {"args", {{"ignored", true}}}});
  ASSERT_TRUE(info.resolved) << info.text;
  const json figures = json::parse(info.text);
  EXPECT_EQ(figures.at("used_bytes"), 1234);
  // The size of the disk depends on the machine, so the test asks only that it is above zero.
  EXPECT_GT(figures.at("total_bytes").get<std::uint64_t>(), 0u);
  EXPECT_TRUE(info.text.starts_with(R"({"free_bytes":)")) << "keys in ascending order: " << info.text;
}

TEST_F(SettingsDispatchTest, ChooserOpensOneAtATimeAndHandsOverTheFile) {
  expect_rejected(call({{"cmd", "choose_file"}}), {"choose_file", "purpose"});
  // A purpose of 201 characters is too long and is refused before a chooser opens.
  expect_rejected(call({{"cmd", "choose_file"}, {"args", {{"purpose", std::string(201, 'x')}}}}), {"purpose"});
  EXPECT_TRUE(choosers.empty());

  auto first = send({{"cmd", "choose_file"}, {"args", {{"purpose", "恢复数据"}}}});
  ASSERT_EQ(choosers.size(), 1u);
  EXPECT_EQ(choosers[0].title, "恢复数据");
  // The patterns list both spellings because file patterns may be matched with regard to case.
  EXPECT_EQ(choosers[0].patterns, (std::vector<std::string>{"*.json", "*.JSON"}));
  EXPECT_EQ(choosers[0].mime_types, std::vector<std::string>{"application/json"});

  // The first chooser is still open, so this call is rejected straight away instead of waiting its
  // turn.
  const auto second = call({{"cmd", "choose_file"}, {"args", {{"purpose", "导入配置"}}}});
  EXPECT_FALSE(second.resolved);
  EXPECT_EQ(second.text, "选择文件失败: 已有一个文件选择窗口打开");
  EXPECT_EQ(choosers.size(), 1u) << "a second chooser was shown";

  // Cancelled: null, and the next call may open one again.
  chosen({});
  const auto cancelled = first->wait();
  EXPECT_TRUE(cancelled.resolved);
  EXPECT_EQ(cancelled.text, "null");

  const std::string backup = root.path("zeq-backup-1.json");
  std::ofstream(backup) << R"({"settings":{}})";
  auto picked = send({{"cmd", "choose_file"}, {"args", {{"purpose", ""}}}});
  ASSERT_EQ(choosers.size(), 2u);
  // An empty purpose is allowed and gets a default title.
  EXPECT_EQ(choosers[1].title, "选择文件");
  chosen({backup, std::nullopt});
  const auto answer = picked->wait();
  ASSERT_TRUE(answer.resolved) << answer.text;
  // The page receives the file's name and text, but not the folder it came from.
  EXPECT_EQ(answer.text, json({{"name", "zeq-backup-1.json"}, {"text", R"({"settings":{}})"}}).dump());
}

// Covers the two ways a choice can fail: the file cannot be used, or the chooser itself could not
// be shown. Each has its own prefix, and neither may leave the chooser marked as open.
TEST_F(SettingsDispatchTest, ChooserFailuresAndUnreadablePicksReject) {
  const std::string big = root.path("big.json");
  // One byte over the limit, so the size is all that can be wrong with the pick.
  std::ofstream(big) << std::string(desktop::max_picked_file_bytes + 1, ' ');
  auto reply = send({{"cmd", "choose_file"}, {"args", {{"purpose", "导入配置"}}}});
  chosen({big, std::nullopt});
  const auto refused = reply->wait();
  EXPECT_FALSE(refused.resolved);
  EXPECT_EQ(refused.text, "读取文件失败: big.json 超过 1 MiB");

  reply = send({{"cmd", "choose_file"}, {"args", {{"purpose", "导入配置"}}}});
  ASSERT_EQ(choosers.size(), 2u) << "a refused pick must not keep the chooser taken";
  chosen({std::nullopt, "cannot show a dialog"});
  const auto failed = reply->wait();
  EXPECT_FALSE(failed.resolved);
  EXPECT_EQ(failed.text, "选择文件失败: cannot show a dialog");
}

TEST_F(SettingsDispatchTest, AChooserAnsweringAfterTheDispatcherHasGoneIsIgnored) {
  auto reply = send({{"cmd", "choose_file"}, {"args", {{"purpose", "恢复数据"}}}});
  // The callback kept in chosen outlives the dispatcher here. Calling it afterwards must not touch
  // the destroyed object, and the page's reply stays unanswered.
  dispatcher.reset();
  chosen({});
  EXPECT_EQ(reply->answers(), 0);
}

// A host that records what install() hands it.
class RecordingHost : public platform::WebHost {
 public:
  std::vector<std::string> scripts;
  platform::MessageHandler message_handler;
  platform::NewWindowHandler new_window_handler;
  platform::NavigationHandler navigation_handler;
  std::vector<std::string> opened;

  void add_init_script(std::string source) override { scripts.push_back(std::move(source)); }
  void set_message_handler(platform::MessageHandler handler) override { message_handler = std::move(handler); }
  void set_new_window_handler(platform::NewWindowHandler handler) override { new_window_handler = std::move(handler); }
  void set_navigation_handler(platform::NavigationHandler handler) override { navigation_handler = std::move(handler); }
  // Records the address and reports success, so opened lists exactly what passed the checks in
  // front of the host.
  std::optional<std::string> open_with_default_app(const std::string& uri) override {
    opened.push_back(uri);
    return std::nullopt;
  }
  std::optional<std::string> reveal_in_file_manager(const desktop::RevealTarget&) override { return std::nullopt; }
  // Completes at once with success, as the chooser below completes at once with a cancelled
  // choice; no callback stays pending.
  void clear_web_cache(platform::Finished done) override { done(std::nullopt); }
  void choose_file(const platform::FileChooserRequest&, platform::FileChosen done) override { done({}); }
  int run(const platform::HostConfig&) override { return 0; }
};

TEST(Install, WiresScriptsDispatcherNewWindowsAndNavigations) {
  RecordingHost host;
  // The address refuses connections, so the sign-in below must fail with the client's sending
  // prefix. That shows the message went through the dispatcher to the client.
  app::install_commands(host, std::make_shared<api_client::ApiClient>(refused_base_url()), desktop::DesktopPlaces{});

  ASSERT_EQ(host.scripts.size(), 2u);
  EXPECT_NE(host.scripts[0].find("__ZEQ__"), std::string::npos) << "invoke must come before the link script uses it";
  EXPECT_NE(host.scripts[1].find("opener:open_url"), std::string::npos);

  ASSERT_TRUE(host.message_handler);
  auto reply = std::make_shared<RecordingReply>();
  host.message_handler("main", R"({"cmd":"login","args":{"email":"a","password":"b"}})", reply);
  const auto answer = reply->wait();
  EXPECT_FALSE(answer.resolved);
  EXPECT_TRUE(answer.text.starts_with("请求失败: ")) << answer.text;

  ASSERT_TRUE(host.new_window_handler);
  // For a new window only http and https addresses are handed to the system. The mailto address is
  // dropped here, although a navigation to it is opened further down.
  for (const char* uri : {"https://example.org/register.html", "about:blank", "file:///etc/passwd",
                          "mailto:a@b.cn", "javascript:void(0)", "https://x\u2028", "http://[::1",
                          "http://127.0.0.1:8790/withdraw.html"}) {
    host.new_window_handler(uri);
  }
  EXPECT_EQ(host.opened,
            (std::vector<std::string>{"https://example.org/register.html", "http://127.0.0.1:8790/withdraw.html"}));

  // A navigation away from the app: what the link opener would open goes to
  // the system, mail and telephone addresses too; the rest goes nowhere.
  host.opened.clear();
  ASSERT_TRUE(host.navigation_handler);
  // The last address is over 100,000 bytes and fails on its length alone; the others fail on their
  // scheme, a user part or a line break. Only the first three may be opened, in this order.
  const std::vector<std::string> addresses = {
      "https://example.org/register.html", "mailto:a@b.cn", "tel:+86-10-1234", "blob:zeq://localhost/5f0e",
      "data:text/html,<p>x</p>", "file:///etc/passwd", "about:blank", "javascript:void(0)",
      "https://user:pw@example.org/", "https://example.org/\n--new-window",
      "https://example.org/?q=" + std::string(100'000, 'a')};
  for (const auto& uri : addresses) {
    host.navigation_handler(uri);
  }
  EXPECT_EQ(host.opened,
            (std::vector<std::string>{"https://example.org/register.html", "mailto:a@b.cn", "tel:+86-10-1234"}));
}

}  // namespace
}  // namespace zeq::bridge
