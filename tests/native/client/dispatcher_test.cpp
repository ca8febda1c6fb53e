// The bridge without a web view: calls go straight into the dispatcher and the
// answers come back through a recording reply.
#include "bridge/dispatcher.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge.h"
#include "fake_facts.h"
#include "json_order.h"
#include "loopback.h"

namespace zeq::bridge {
namespace {

using nlohmann::json;
using namespace zeq::testing;

// How one call ended. The default, not resolved, is also what a timed-out wait reports.
struct Answered {
  bool resolved = false;
  std::string text;  // the JSON value, or the error text
};

// Turns the dispatcher's callback into something a test can block on: the first answer, from
// whichever thread, is passed to wait() through a promise. Use one object for one call.
class RecordingReply : public platform::Reply {
 public:
  // The result's JSON text arrives wrapped in a JSON string.
  void resolve(std::string json_value) override {
    // Parsing without exceptions turns bad JSON into a value that is not a string, so the test
    // sees the marker text instead of a throw. A proper answer loses one layer: the JSON string
    // "null" becomes the text null.
    const auto wrapped = json::parse(json_value, nullptr, false);
    answer({true, wrapped.is_string() ? wrapped.get<std::string>() : "<not JSON text in a string: " + json_value + ">"});
  }
  void reject(std::string message) override { answer({false, std::move(message)}); }

  int answers() const { return answers_; }

  // Call it once: a promise gives out its future a single time, and a second request throws.
  Answered wait() {
    auto future = promise_.get_future();
    if (future.wait_for(patience) != std::future_status::ready) return {false, "<no answer>"};
    return future.get();
  }

 private:
  void answer(Answered answered) {
    // Setting a promise twice would throw, so later answers are only counted. That lets a test
    // assert through answers() that exactly one arrived.
    if (++answers_ == 1) promise_.set_value(std::move(answered));
  }
  std::promise<Answered> promise_;
  // Atomic because answers may come from a thread other than the one that reads the count.
  std::atomic<int> answers_ = 0;
};

// Every test gets its own local service, fake machine facts and dispatcher. Member order matters:
// the service must exist before state asks for its address, and the dispatcher comes last so that
// it is destroyed first, while the vectors its opener callbacks write to are still alive.
class DispatcherTest : public ::testing::Test {
 protected:
  LoopbackService service;
  std::shared_ptr<AppState> state = std::make_shared<AppState>(service.base_url());
  std::shared_ptr<FakeFacts> facts = std::make_shared<FakeFacts>();
  std::vector<std::string> opened;
  std::vector<std::string> revealed;
  // What both opener callbacks return: empty means success, a text is the platform's error.
  std::optional<std::string> opener_failure;
  Dispatcher dispatcher{state, facts,
                        SystemOpener{[this](const std::string& uri) {
                                       opened.push_back(uri);
                                       return opener_failure;
                                     },
                                     [this](const std::string& path) {
                                       revealed.push_back(path);
                                       return opener_failure;
                                     }},
                        4};

  Answered call(const json& message, const std::string& window = "main") {
    return call_text(message.dump(), window);
  }
  // Sends the text exactly as given, so tests can pass messages that are not valid JSON. It blocks
  // until the answer arrives or patience runs out.
  Answered call_text(const std::string& message, const std::string& window = "main") {
    auto reply = std::make_shared<RecordingReply>();
    dispatcher.handle(window, message, reply);
    return reply->wait();
  }
};

// The answer must contain every listed word; an empty list checks only that the call was rejected.
void expect_rejected(const Answered& answer, std::initializer_list<const char*> mentions) {
  EXPECT_FALSE(answer.resolved) << answer.text;
  for (const char* word : mentions) EXPECT_NE(answer.text.find(word), std::string::npos) << answer.text;
}

TEST_F(DispatcherTest, UnknownCommandIsRejectedByName) {
  expect_rejected(call({{"cmd", "format_disk"}, {"args", json::object()}}), {"format_disk"});
  // Command names are case-sensitive: "Login" is unknown even though its arguments would suit
  // login.
  expect_rejected(call({{"cmd", "Login"}, {"args", {{"email", "a"}, {"password", "b"}}}}), {"Login"});
  EXPECT_TRUE(service.received().empty());
}

TEST_F(DispatcherTest, BadArgumentsAreRejectedBeforeAnythingIsSent) {
  struct Case {
    json args;
    std::initializer_list<const char*> mentions;
  };
  // In order: a missing key, a number, a null, an array in place of a string, and arguments that
  // are not an object. The last has no key to blame, so only the command must be named.
  const std::vector<Case> cases = {
      {{{"email", "a@b.cn"}}, {"login", "password"}},
      {{{"email", 5}, {"password", "pw"}}, {"login", "email"}},
      {{{"email", "a@b.cn"}, {"password", nullptr}}, {"login", "password"}},
      {{{"email", {"a"}}, {"password", "pw"}}, {"login", "email"}},
      {json::array({"a@b.cn", "pw"}), {"login"}},
  };
  for (const auto& c : cases) expect_rejected(call({{"cmd", "login"}, {"args", c.args}}), c.mentions);
  expect_rejected(call({{"cmd", "register_node"}, {"args", {{"username", false}}}}), {"register_node", "username"});
  // Leaving out args altogether is reported like an empty object: the missing username is named.
  expect_rejected(call({{"cmd", "register_node"}}), {"register_node", "username"});

  EXPECT_TRUE(service.received().empty());
  // The argument check has to come before the machine facts are gathered, not merely before the
  // request goes out.
  EXPECT_EQ(facts->reads, 0) << "a rejected register_node must not read the machine";
}

TEST_F(DispatcherTest, MalformedMessagesAreRejected) {
  // This message is well-formed JSON with a valid email and password, and extra keys are normally
  // ignored. Its 100,000 nested arrays are therefore the sole reason to refuse it, and the refusal
  // must come as an answer, not as an exhausted stack.
  const std::string deep = R"({"cmd":"login","args":{"email":"a","password":"b","x":)" + std::string(100'000, '[') +
                           std::string(100'000, ']') + "}}";
  for (const std::string& message :
       {std::string(), std::string("{"), std::string("[]"), std::string("\"login\""), std::string(R"({"args":{}})"),
        std::string(R"({"cmd":7})"), deep}) {
    expect_rejected(call_text(message), {});
  }
  EXPECT_TRUE(service.received().empty());
}

TEST_F(DispatcherTest, LoginResolvesWithTheRecordAndIgnoresExtraKeys) {
  // A 401 with a readable body still resolves: the page gets the service's refusal as a record and
  // decides what to show.
  service.reply("/auth/login", {401, R"({"success":false,"error":"密码错误","extra":1})"});
  const auto answer = call({{"cmd", "login"}, {"args", {{"email", "a@b.cn"}, {"password", "x"}, {"remember", true}}}});

  ASSERT_TRUE(answer.resolved) << answer.text;
  // The record has a fixed shape: token and user are null when the service omits them, and "extra"
  // is dropped.
  EXPECT_EQ(answer.text, R"({"error":"密码错误","success":false,"token":null,"user":null})");
  ASSERT_EQ(service.received().size(), 1u);
  // Unknown arguments stop here as well: "remember" is not passed on to the service.
  EXPECT_EQ(service.received()[0].body, R"({"email":"a@b.cn","password":"x"})");
}

TEST_F(DispatcherTest, LoginFailureRejectsWithTheClientsText) {
  // The status is 200 but the body is not JSON, so there is no record to resolve with and the call
  // rejects with the client's parse error.
  service.reply("/auth/login", {200, "<html></html>", "text/html"});
  const auto answer = call({{"cmd", "login"}, {"args", {{"email", "a"}, {"password", "b"}}}});
  EXPECT_FALSE(answer.resolved);
  EXPECT_TRUE(answer.text.starts_with("解析响应失败: ")) << answer.text;
}

TEST_F(DispatcherTest, RegisterNodeSendsTheTokenOfTheNativeSignIn) {
  service.reply("/auth/login", {200, R"({"success":true,"token":"tk"})"});
  // Echoes the request body, so the answer to the page shows what was sent to the service.
  service.on("/compute/clients/register", [](const Received& r) { return Answer{200, r.body}; });

  // Signing in first stores "tk" in the shared state. The register_node call below carries no
  // token, so the Bearer header can come only from there.
  ASSERT_TRUE(call({{"cmd", "login"}, {"args", {{"email", "a"}, {"password", "b"}}}}).resolved);
  const auto answer = call({{"cmd", "register_node"}, {"args", {{"username", "张三"}}}});

  ASSERT_TRUE(answer.resolved) << answer.text;
  EXPECT_TRUE(unordered_objects(answer.text).empty()) << answer.text;
  const json body = json::parse(answer.text);
  EXPECT_EQ(body["cpuCores"], 8);
  EXPECT_EQ(body["username"], "张三");
  EXPECT_EQ(service.received().back().authorization, "Bearer tk");
}

TEST_F(DispatcherTest, GetSystemInfoIgnoresArgumentsAndRunsOffTheCallingThread) {
  // The arguments try to pass 99 cores, but the answer must still be the 8 of the fake facts.
  const auto answer = call({{"cmd", "get_system_info"}, {"args", {{"verbose", true}, {"cpu_cores", 99}}}});
  ASSERT_TRUE(answer.resolved) << answer.text;
  const json info = json::parse(answer.text);
  EXPECT_EQ(info["cpu_cores"], 8);
  EXPECT_DOUBLE_EQ(info["cpu_usage"].get<double>(), 45.0);
  EXPECT_EQ(info["hostname"], "WORKSTATION7");
  // Reading the facts on the caller's thread would block it for as long as the reading takes.
  EXPECT_NE(facts->read_on, std::this_thread::get_id());
  EXPECT_TRUE(call({{"cmd", "get_system_info"}}).resolved);
}

TEST_F(DispatcherTest, UnreadableHostNameRejectsBothMachineCommands) {
  // With no host name each command fails under its own error prefix, and registration gives up
  // before sending anything.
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
  // The service is ready to accept this sign-in, so only the check on the window's name can be
  // what stops it.
  service.reply("/auth/login", {200, R"({"success":true,"token":"x"})"});
  expect_rejected(call({{"cmd", "login"}, {"args", {{"email", "a"}, {"password", "b"}}}}, "popup"), {"popup"});
  expect_rejected(call({{"cmd", "opener:open_url"}, {"args", {{"url", "https://example.org"}}}}, "popup"), {});
  EXPECT_TRUE(service.received().empty());
  EXPECT_TRUE(opened.empty());
}

TEST_F(DispatcherTest, SlowCommandDoesNotHoldBackAnother) {
  // The sign-in is answered only after get_system_info has answered the page.
  std::promise<void> info_answered;
  // A shared future can be copied along with the lambda that holds it, which a plain future
  // cannot.
  auto info_answered_future = info_answered.get_future().share();
  service.on("/auth/login", [info_answered_future](const Received&) {
    // The wait is bounded, so a dispatcher that runs one command at a time makes the test fail
    // instead of hanging it.
    info_answered_future.wait_for(patience);
    return Answer{200, R"({"success":true})"};
  });

  auto login_reply = std::make_shared<RecordingReply>();
  dispatcher.handle("main", json{{"cmd", "login"}, {"args", {{"email", "a"}, {"password", "b"}}}}.dump(),
                    login_reply);
  // Makes sure the sign-in is really under way; otherwise get_system_info might finish before it
  // and prove nothing.
  ASSERT_TRUE(service.wait_for("/auth/login"));
  const auto info = call({{"cmd", "get_system_info"}});
  // Released before the checks, whatever info holds, so that the sign-in can finish without
  // sitting out its full wait.
  info_answered.set_value();

  EXPECT_TRUE(info.resolved) << info.text;
  EXPECT_TRUE(login_reply->wait().resolved);
  EXPECT_EQ(login_reply->answers(), 1);
}

TEST_F(DispatcherTest, OpenerOpensOnlyAddressesInScope) {
  struct Case {
    const char* url;
    bool opens;
  };
  // Schemes are matched exactly as written: upper case and a leading space are both refused. An
  // allowed scheme is not enough either, as the address with a line break in it shows.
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
  };
  for (const auto& c : cases) {
    opened.clear();
    const auto answer = call({{"cmd", "opener:open_url"}, {"args", {{"url", c.url}}}});
    EXPECT_EQ(answer.resolved, c.opens) << c.url << ": " << answer.text;
    // Checks the opener itself as well as the answer, so a refused address that was opened anyway
    // would be caught.
    EXPECT_EQ(opened.size(), c.opens ? 1u : 0u) << c.url;
    if (c.opens) {
      // Success has no value to report, so the page receives JSON null.
      EXPECT_EQ(answer.text, "null");
    }
  }
  expect_rejected(call({{"cmd", "opener:open_url"}, {"args", {{"url", 42}}}}), {"url"});
}

TEST_F(DispatcherTest, OpenerPassesOnThePlatformsFailureAndReveals) {
  ASSERT_TRUE(call({{"cmd", "opener:reveal_item_in_dir"}, {"args", {{"path", "/tmp/报告.txt"}}}}).resolved);
  EXPECT_EQ(revealed, std::vector<std::string>{"/tmp/报告.txt"});

  // Set only after the reveal above, because both callbacks return this same value.
  opener_failure = "no application for this address";
  const auto answer = call({{"cmd", "opener:open_url"}, {"args", {{"url", "https://example.org"}}}});
  EXPECT_FALSE(answer.resolved);
  // The platform's text reaches the page unchanged, with no prefix added.
  EXPECT_EQ(answer.text, "no application for this address");
}

// A host that records what install() hands it.
class RecordingHost : public platform::WebHost {
 public:
  std::vector<std::string> scripts;
  platform::MessageHandler message_handler;
  platform::NewWindowHandler new_window_handler;
  std::vector<std::string> opened;

  void add_init_script(std::string source) override { scripts.push_back(std::move(source)); }
  void set_message_handler(platform::MessageHandler handler) override { message_handler = std::move(handler); }
  void set_new_window_handler(platform::NewWindowHandler handler) override { new_window_handler = std::move(handler); }
  std::optional<std::string> open_with_default_app(const std::string& uri) override {
    opened.push_back(uri);
    return std::nullopt;
  }
  std::optional<std::string> reveal_in_file_manager(const std::string&) override { return std::nullopt; }
  // Returns at once without an event loop; the test calls the stored handlers itself.
  int run(const platform::HostConfig&) override { return 0; }
};

TEST(Install, WiresScriptsDispatcherAndNewWindows) {
  RecordingHost host;
  // The state points at an address that refuses connections, so a sign-in that gets as far as the
  // network fails with the client's request error.
  install(host, std::make_shared<AppState>(refused_base_url()));

  ASSERT_EQ(host.scripts.size(), 2u);
  EXPECT_NE(host.scripts[0].find("__ZEQ__"), std::string::npos) << "invoke must come before the link script uses it";
  EXPECT_NE(host.scripts[1].find("opener:open_url"), std::string::npos);

  ASSERT_TRUE(host.message_handler);
  auto reply = std::make_shared<RecordingReply>();
  // Going through the stored handler shows that install() connected it to a working dispatcher,
  // not just that some handler was set.
  host.message_handler("main", R"({"cmd":"login","args":{"email":"a","password":"b"}})", reply);
  const auto answer = reply->wait();
  EXPECT_FALSE(answer.resolved);
  EXPECT_TRUE(answer.text.starts_with("请求失败: ")) << answer.text;

  ASSERT_TRUE(host.new_window_handler);
  // New windows have a narrower scope than opener:open_url: "mailto:" is opened there but dropped
  // here, along with blank pages, files and scripts.
  for (const char* uri : {"https://example.org/register.html", "about:blank", "file:///etc/passwd",
                          "mailto:a@b.cn", "javascript:void(0)", "http://127.0.0.1:8790/withdraw.html"}) {
    host.new_window_handler(uri);
  }
  // Read without waiting, so the handler must have opened the address before it returned, and in
  // the order of the calls.
  EXPECT_EQ(host.opened,
            (std::vector<std::string>{"https://example.org/register.html", "http://127.0.0.1:8790/withdraw.html"}));
}

}  // namespace
}  // namespace zeq::bridge
