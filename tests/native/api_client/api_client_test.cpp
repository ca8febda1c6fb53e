// The native service client against a service on the loopback interface.
#include "api_client/api_client.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"

namespace zeq::api_client {
namespace {

using nlohmann::json;
using namespace zeq::testing;

// Gives the error text of `action`, or fails when it succeeded.
template <typename Action>
std::string failure_of(Action&& action) {
  // Only ApiError becomes text. Another exception type leaves this function, and when the action
  // runs under std::async it surfaces at the future's get().
  try {
    action();
  } catch (const ApiError& e) {
    return e.what();
  }
  // ADD_FAILURE records the failure and goes on, which a function that returns a value needs:
  // FAIL() contains a bare return and would not compile here. The empty text that follows also
  // fails the caller's prefix check.
  ADD_FAILURE() << "the call succeeded";
  return {};
}

// GoogleTest builds a new fixture for each test, so the kept token, the scripted replies and the
// list of received requests start afresh every time.
class ApiClientTest : public ::testing::Test {
 protected:
  // Declared before the client, so the client (and its kept connections)
  // goes first and the service need not wait for them.
  LoopbackService service;
  ApiClient client{service.base_url()};

  // Scripts the sign-in answer and then really signs in, so each call adds one request to
  // service.received(). Tests that count or index requests have to reckon with it. The scripted
  // reply also replaces the one set before for that path.
  void sign_in_with_token(const std::string& token) {
    service.reply("/auth/login", {200, json{{"success", true}, {"token", token}}.dump()});
    // A failed ASSERT returns from this helper only; the calling test runs on with the failure
    // recorded.
    ASSERT_EQ(client.login("a@b.cn", "pw").token, token);
  }
};

// The helper's own sign-in is received[0], so received[1] is the one under test. By then a token
// is kept, which is what gives the check for a missing authorization its meaning. The empty
// password is still sent as a key, and the non-ASCII address travels as plain UTF-8 without
// escapes.
TEST_F(ApiClientTest, LoginPostsTheBodyAsJsonWithoutAuthorization) {
  sign_in_with_token("earlier");
  service.reply("/auth/login", {200, R"({"success":true,"token":"later"})"});
  client.login("user@例子.cn", "");

  const auto received = service.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[1].path, "/api/v1/auth/login");
  EXPECT_EQ(received[1].content_type, "application/json");
  EXPECT_EQ(received[1].body, R"({"email":"user@例子.cn","password":""})");
  EXPECT_FALSE(received[1].authorization.has_value()) << "the sign-in must not send the kept token";
}

// A 401 with a readable body comes back as a record and does not throw. Since that record has no
// token, the one kept from before must survive.
TEST_F(ApiClientTest, FailedSignInWithoutTokenLeavesTheKeptToken) {
  sign_in_with_token("kept");
  service.reply("/auth/login", {401, R"({"success":false,"error":"密码错误"})"});

  const LoginResponse response = client.login("a@b.cn", "wrong");

  EXPECT_FALSE(response.success);
  EXPECT_EQ(response.error, "密码错误");
  EXPECT_FALSE(response.token.has_value());
  EXPECT_TRUE(response.user.is_null());
  EXPECT_EQ(client.token(), "kept");
}

// Whether a token is stored depends on its presence in the record, not on the success flag: here
// success is false and "odd" still replaces "kept".
TEST_F(ApiClientTest, FailedSignInThatCarriesATokenStoresIt) {
  sign_in_with_token("kept");
  service.reply("/auth/login", {200, R"({"success":false,"token":"odd","error":"x"})"});
  client.login("a@b.cn", "pw");
  EXPECT_EQ(client.token(), "odd");
}

TEST_F(ApiClientTest, TwoSignInsLeaveTheLaterToken) {
  sign_in_with_token("first");
  sign_in_with_token("second");
  EXPECT_EQ(client.token(), "second");
}

TEST_F(ApiClientTest, UnreadableSignInReplyStoresNothing) {
  sign_in_with_token("kept");
  // The first body has a usable token but lacks success, the second has success but a number as
  // token, and the last two are no JSON at all. The first shows that the whole record must be read
  // before its token is stored; storing earlier would leave "sneaky" behind.
  for (const char* body : {R"({"token":"sneaky"})", R"({"success":true,"token":7})", "<html></html>", ""}) {
    service.reply("/auth/login", {200, body});
    const auto text = failure_of([&] { client.login("a@b.cn", "pw"); });
    EXPECT_TRUE(text.starts_with("解析响应失败: ")) << body << " gave " << text;
    EXPECT_EQ(client.token(), "kept") << body;
  }
}

// The client judges a reply by its body alone. A 500 with readable JSON is handed on as it is by
// both calls, so callers have to look at success and error themselves.
TEST_F(ApiClientTest, StatusIsNeverAnError) {
  service.reply("/auth/login", {500, R"({"success":false,"error":"internal"})"});
  EXPECT_EQ(client.login("a@b.cn", "pw").error, "internal");

  service.reply("/compute/clients/register", {500, R"({"success":false,"error":"db down"})"});
  EXPECT_EQ(client.register_node(json{{"id", "n"}}), json::parse(R"({"success":false,"error":"db down"})"));
}

TEST_F(ApiClientTest, RegistrationBeforeSignInCarriesNoAuthorization) {
  service.reply("/compute/clients/register", {200, R"({"success":true,"nodeId":"n1"})"});
  const json body = {{"username", "张三"}, {"cpuCores", 8}};

  EXPECT_EQ(client.register_node(body), json::parse(R"({"success":true,"nodeId":"n1"})"));

  const auto received = service.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].path, "/api/v1/compute/clients/register");
  EXPECT_EQ(received[0].content_type, "application/json");
  // The request body is the caller's JSON exactly as dump() writes it. Objects of this JSON type
  // keep their keys sorted, so cpuCores precedes username although the literal names them the
  // other way round.
  EXPECT_EQ(received[0].body, body.dump());
  EXPECT_FALSE(received[0].authorization.has_value());
}

TEST_F(ApiClientTest, RegistrationAfterSignInCarriesTheBearerToken) {
  sign_in_with_token("tok-1");
  sign_in_with_token("tok-2");
  service.reply("/compute/clients/register", {200, "[]"});
  client.register_node(json::object());
  // The two sign-ins come first, so back() is the registration. It must carry the token of the
  // latest sign-in, not of the first.
  EXPECT_EQ(service.received().back().authorization, "Bearer tok-2");
}

// Registration demands no shape of its reply: an array, a number or null is returned unchanged,
// whereas a sign-in reply must be a readable record. In the 502 case it is the HTML body that
// fails the call, not the status.
TEST_F(ApiClientTest, RegistrationGivesAnyJsonAndRefusesNonJson) {
  for (const char* reply : {"[1,2]", "3", "null", R"({"nodeId":5})"}) {
    service.reply("/compute/clients/register", {200, reply});
    EXPECT_EQ(client.register_node(json::object()), json::parse(reply));
  }
  service.reply("/compute/clients/register", {502, "<html>Bad Gateway</html>", "text/html"});
  const auto text = failure_of([&] { client.register_node(json::object()); });
  EXPECT_TRUE(text.starts_with("解析响应失败: ")) << text;
}

TEST_F(ApiClientTest, DeeplyNestedRegistrationReplyIsUnreadable) {
  // The brackets balance, so this is well-formed JSON of about 400 kB, and only its depth of
  // 200,000 levels is left as a reason to refuse it.
  service.reply("/compute/clients/register", {200, std::string(200'000, '[') + std::string(200'000, ']')});
  const auto text = failure_of([&] { client.register_node(json::object()); });
  EXPECT_TRUE(text.starts_with("解析响应失败: ")) << text;
}

// The line break arrives escaped inside the JSON reply, so the sign-in accepts and keeps the
// token. It matters only when the token goes into a header, where the break would end the line and
// start another header. The registration therefore fails with the sending prefix before anything
// reaches the service.
TEST_F(ApiClientTest, TokenThatWouldBreakTheHeaderLineIsNotSent) {
  sign_in_with_token("abc\r\nX-Injected: 1");
  service.reply("/compute/clients/register", {200, "{}"});
  const auto text = failure_of([&] { client.register_node(json::object()); });
  EXPECT_TRUE(text.starts_with("节点注册失败: ")) << text;
  EXPECT_EQ(service.received().size(), 1u) << "only the sign-in may have reached the service";
}

TEST_F(ApiClientTest, RequestsReuseTheirConnection) {
  service.reply("/auth/login", {200, R"({"success":true})"});
  service.reply("/compute/clients/register", {200, "{}"});
  client.login("a@b.cn", "pw");
  client.register_node(json::object());
  client.login("a@b.cn", "pw");
  const auto received = service.received();
  ASSERT_EQ(received.size(), 3u);
  // Equal remote ports mean the same TCP connection. The calls alternate between sign-in and
  // registration, so both kinds must share one kept connection rather than hold one each.
  EXPECT_EQ(received[0].remote_port, received[1].remote_port);
  EXPECT_EQ(received[1].remote_port, received[2].remote_port);
}

TEST_F(ApiClientTest, OverlappingSignInAndRegistrationBothComplete) {
  // The sign-in is answered only once the registration has reached the
  // service: had either call held the token lock across its request, the
  // other could not get there.
  service.on("/auth/login", [this](const Received&) {
    // If the registration does not arrive in time, the answer carries "late" as its token, so a
    // broken overlap shows as a wrong token below.
    const bool overlapped = service.wait_for("/compute/clients/register");
    return Answer{200, json{{"success", true}, {"token", overlapped ? "t" : "late"}}.dump()};
  });
  service.reply("/compute/clients/register", {200, R"({"success":true})"});

  auto login = std::async(std::launch::async, [&] { return client.login("a@b.cn", "pw"); });
  // The registration starts only when the sign-in is known to be pending at the service; otherwise
  // the two could run one after the other and prove nothing.
  ASSERT_TRUE(service.wait_for("/auth/login"));
  auto registration = std::async(std::launch::async, [&] { return client.register_node(json::object()); });

  // Both futures are checked for readiness first, because get() would wait without a limit.
  ASSERT_EQ(registration.wait_for(patience), std::future_status::ready);
  ASSERT_EQ(login.wait_for(patience), std::future_status::ready);
  EXPECT_EQ(registration.get(), json::parse(R"({"success":true})"));
  EXPECT_EQ(login.get().token, "t");
  EXPECT_EQ(client.token(), "t");
}

TEST_F(ApiClientTest, ManyThreadsShareTheClient) {
  // Both handlers echo what they were sent: the token is the email and the registration reply is
  // the request body. A reply that reached the wrong thread would thus carry another thread's
  // name.
  service.on("/auth/login", [](const Received& r) {
    return Answer{200, json{{"success", true}, {"token", json::parse(r.body)["email"]}}.dump()};
  });
  service.on("/compute/clients/register", [](const Received& r) { return Answer{200, r.body}; });

  std::atomic<int> wrong = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const std::string name = std::to_string(t) + "-" + std::to_string(i);
        // The check uses the record returned by this call. client.token() would not do, since
        // another thread may have signed in meanwhile.
        if (client.login(name, "pw").token != name) ++wrong;
        if (client.register_node(json{{"username", name}})["username"] != name) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
  // Eight threads, ten rounds and two requests per round make 8 * 10 * 2 = 160.
  EXPECT_EQ(service.received().size(), 160u);
}

TEST(ApiClientUnreachable, ServiceDownGivesTheSendFailurePrefixes) {
  ApiClient client(refused_base_url());
  const auto login = failure_of([&] { client.login("a@b.cn", "pw"); });
  const auto registration = failure_of([&] { client.register_node(json::object()); });
  EXPECT_TRUE(login.starts_with("请求失败: ")) << login;
  EXPECT_TRUE(registration.starts_with("节点注册失败: ")) << registration;
  // The library's description follows the prefix.
  EXPECT_NE(login.find("onnect"), std::string::npos) << login;
  EXPECT_FALSE(client.token().has_value());
}

TEST(ApiClientUnreachable, SilentServiceIsBoundedAndReportedAsASendFailure) {
  RawListener silent;  // accepts connections, never answers
  // The second argument bounds the wait for a reply at 300 ms. A timeout counts as a failure to
  // send, even though the connection was accepted, so the texts below carry the sending prefixes.
  ApiClient client(silent.base_url(), std::chrono::milliseconds{300});
  auto login = std::async(std::launch::async, [&] { return failure_of([&] { client.login("a@b.cn", "pw"); }); });
  auto registration =
      std::async(std::launch::async, [&] { return failure_of([&] { client.register_node(json::object()); }); });

  ASSERT_EQ(login.wait_for(patience), std::future_status::ready) << "the wait is not bounded";
  ASSERT_EQ(registration.wait_for(patience), std::future_status::ready) << "the wait is not bounded";
  const auto login_text = login.get();
  const auto registration_text = registration.get();
  EXPECT_TRUE(login_text.starts_with("请求失败: ")) << login_text;
  EXPECT_NE(login_text.find("timed out"), std::string::npos) << login_text;
  EXPECT_TRUE(registration_text.starts_with("节点注册失败: ")) << registration_text;
}

// Here the reply has begun before it breaks off, so the failure gets the parsing prefix instead of
// the sending one, and no token is stored.
TEST(ApiClientUnreachable, ReplyBrokenOffMidBodyIsUnreadable) {
  TruncatingService service;
  ApiClient client(service.base_url());
  const auto text = failure_of([&] { client.login("a@b.cn", "pw"); });
  EXPECT_TRUE(text.starts_with("解析响应失败: ")) << text;
  EXPECT_FALSE(client.token().has_value());
}

TEST(ApiClientOversizedReply, IsUnreadableAndNotReadToTheEnd) {
  // A declared length can be refused from the header alone, while a chunked body shows its size
  // only as it arrives. The bound has to hold for both.
  for (const auto framing : {FloodingService::Framing::chunked, FloodingService::Framing::declared_length}) {
    const bool chunked = framing == FloodingService::Framing::chunked;
    FloodingService service(framing);
    // The generous minute leaves the size bound, not the timeout, to end the call.
    ApiClient client(service.base_url(), std::chrono::minutes{1});
    const auto text = chunked ? failure_of([&] { client.login("a@b.cn", "pw"); })
                              : failure_of([&] { client.register_node(json::object()); });
    EXPECT_TRUE(text.starts_with("解析响应失败: ")) << text;
    EXPECT_NE(text.find("larger than 1048576 bytes"), std::string::npos) << text;
    EXPECT_FALSE(client.token().has_value());
    // The client hung up long before the end: what it did not read was never sent.
    EXPECT_LT(service.body_sent(), FloodingService::body_bytes / 2) << (chunked ? "chunked" : "declared length");
  }
}

TEST_F(ApiClientTest, ReplyUpToTheBoundIsRead) {
  const std::string head = R"({"success":true,"user":")";
  const std::string tail = R"("})";
  // Builds a valid reply of exactly the given length by padding the user text. Head and tail take
  // 24 and 2 bytes, so a reply of 1,048,576 bytes holds 1,048,550 letters.
  const auto reply_of = [&](std::size_t length) {
    return head + std::string(length - head.size() - tail.size(), 'a') + tail;
  };
  service.reply("/auth/login", {200, reply_of(max_reply_bytes)});
  EXPECT_EQ(client.login("a@b.cn", "pw").user.get<std::string>().size(),
            max_reply_bytes - head.size() - tail.size());

  // One more letter is still valid JSON, so the size alone makes this reply unreadable.
  service.reply("/auth/login", {200, reply_of(max_reply_bytes + 1)});
  EXPECT_TRUE(failure_of([&] { client.login("a@b.cn", "pw"); }).starts_with("解析响应失败: "));
}

TEST(ApiClientShutdown, AbortEndsARequestWaitingOnASilentService) {
  RawListener silent;
  // With a ten-minute timeout, only the abort can end the request within the test's patience.
  ApiClient client(silent.base_url(), std::chrono::minutes{10});
  auto login = std::async(std::launch::async, [&] { return failure_of([&] { client.login("a@b.cn", "pw"); }); });
  // Abort only once the request is on its way.
  pollfd waiting{silent.fd(), POLLIN, 0};
  // A listening socket becomes readable when a connection is pending. poll() then returns 1; 0
  // would mean that the time ran out.
  ASSERT_EQ(::poll(&waiting, 1, static_cast<int>(std::chrono::milliseconds(patience).count())), 1);
  // The accepted connection stays open until after the checks, so the sign-in cannot end because
  // the peer hung up.
  const int connection = ::accept(silent.fd(), nullptr, nullptr);
  client.abort_requests();
  ASSERT_EQ(login.wait_for(patience), std::future_status::ready);
  // An aborted sign-in throws like any other failed request, with the same prefix.
  EXPECT_TRUE(login.get().starts_with("请求失败: "));
  ::close(connection);
}

}  // namespace
}  // namespace zeq::api_client
