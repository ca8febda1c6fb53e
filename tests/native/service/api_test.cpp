// Sign-in, sign-up, sessions and the protocol-level answers: 400, 401, 404,
// 413, 429, CORS and the status probes.
#include "harness.h"

#include <gtest/gtest.h>

namespace zeq::service::testing {
namespace {

using ApiTest = ServiceFixture;

// The token and user must stand beside success, not inside a data member as in the other replies
// these tests read.
TEST_F(ApiTest, SignInRepliesWithTokenAndUserAtTheTopLevel) {
  api_->sign_up_and_in("alice@example.com", "alice", "right-password");
  // The address is matched without regard to letter case.
  const Reply reply = api_->post("/api/v1/auth/login",
                                 {{"email", "Alice@Example.com"}, {"password", "right-password"}});
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body["success"], true);
  // The same length as the made-up token in the session test below, which is therefore refused for
  // being unknown and not for its shape.
  EXPECT_EQ(reply.body["token"].get<std::string>().size(), 64u);
  EXPECT_EQ(reply.body["user"]["username"], "alice");
  // The address comes back as it was registered, not in the spelling used to sign in.
  EXPECT_EQ(reply.body["user"]["email"], "alice@example.com");
  EXPECT_FALSE(reply.body["user"].contains("password"));

  const std::string token = reply.body["token"];
  // The token is put to use, since its length alone does not prove that a session exists.
  EXPECT_EQ(api_->get("/api/v1/blockchain/wallet/info", token).status, 200);
}

// An unknown address and a wrong password get the same text, so the reply does not tell whether an
// address is registered. The last case adds a trailing space: passwords are compared as typed,
// without trimming.
TEST_F(ApiTest, WrongCredentialsAreRefusedWithSuccessFalseAndAnErrorText) {
  api_->sign_up_and_in("bob@example.com", "bob", "right-password");
  const struct {
    const char* email;
    const char* password;
  } cases[] = {{"bob@example.com", "wrong-password"},
               {"nobody@example.com", "right-password"},
               {"bob@example.com", "right-password "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.email) + " / " + c.password);
    const Reply reply =
        api_->post("/api/v1/auth/login", {{"email", c.email}, {"password", c.password}});
    // A failed sign-in is an ordinary answer with status 200; callers have to look at success, not
    // at the status.
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body["success"], false);
    EXPECT_EQ(reply.error(), "邮箱或密码错误");
    EXPECT_FALSE(reply.body.contains("token"));
  }
}

TEST_F(ApiTest, SignUpRefusesBadOrTakenDetails) {
  api_->sign_up_and_in("taken@example.com", "taken");
  // Each request has one fault and is otherwise acceptable, so the message belongs to that fault.
  // The first differs from the registered address only in letter case and must still count as
  // taken.
  const struct {
    json request;
    const char* error;
  } cases[] = {
      {{{"email", "TAKEN@example.com"}, {"username", "other"}, {"password", "long-enough"}},
       "该邮箱已注册"},
      {{{"email", "new@example.com"}, {"username", "taken"}, {"password", "long-enough"}},
       "该用户名已被使用"},
      {{{"email", "not-an-address"}, {"username", "other"}, {"password", "long-enough"}},
       "邮箱格式不正确"},
      {{{"email", "new@example.com"}, {"username", "other"}, {"password", "short"}},
       "密码长度需为8到256个字符"},
      {{{"email", "new@example.com"}, {"username", "has space"}, {"password", "long-enough"}},
       "用户名需为2到48个字符，且不含空格"},
      {{{"email", "new@example.com"},
        {"username", "other"},
        {"password", "long-enough"},
        {"referralCode", "NOSUCHCODE"}},
       "推荐码无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.dump());
    const Reply reply = api_->post("/api/v1/auth/register", c.request);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body["success"], false);
    EXPECT_EQ(reply.error(), c.error);
  }
  // None of the refused requests left an account behind.
  const Reply login =
      api_->post("/api/v1/auth/login", {{"email", "new@example.com"}, {"password", "long-enough"}});
  // Three of the refused requests used exactly this address and password, among them the one with
  // the bad referral code, so a refusal that came after the account was stored would let this
  // sign-in succeed.
  EXPECT_EQ(login.body["success"], false);
}

TEST_F(ApiTest, CallsThatNeedASessionAnswer401WithoutAValidOne) {
  const std::string token = api_->sign_up_and_in("carol@example.com", "carol");
  // The second case sends a valid token under the wrong scheme, which shows that the scheme is
  // checked and not just the token. The last one holds SQL text that must be treated as a plain,
  // unknown value.
  const struct {
    const char* name;
    httplib::Headers headers;
  } cases[] = {
      {"no header", {}},
      {"not bearer", {{"Authorization", "Basic " + token}}},
      {"unknown token", {{"Authorization", "Bearer " + std::string(64, 'a')}}},
      {"malformed token", {{"Authorization", "Bearer ' OR 1=1 --"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply reply = api_->get_with("/api/v1/users/earnings", c.headers);
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(reply.body["success"], false);
    EXPECT_FALSE(reply.error().empty());
  }
  // The same route answers with the proper header, so the refusals above were due to the headers
  // alone.
  EXPECT_EQ(api_->get("/api/v1/users/earnings", token).status, 200);
}

TEST_F(ApiTest, TokensExpireAndSignOutEndsTheSession) {
  const std::string first = api_->sign_up_and_in("dave@example.com", "dave");
  // One second short of seven days. The session still works here, and the request made now does
  // not extend it: one second later, at exactly seven days, it is over.
  clock_.advance_ms(7LL * 24 * 3600 * 1000 - 1000);
  EXPECT_EQ(api_->get("/api/v1/users/earnings", first).status, 200);
  clock_.advance_ms(1000);
  EXPECT_EQ(api_->get("/api/v1/users/earnings", first).status, 401);

  const std::string second = api_->sign_in("dave@example.com", "secret-pass");
  EXPECT_EQ(api_->post("/api/v1/auth/logout", json::object(), second).status, 200);
  // No time has passed since the sign-in, so it is the sign-out that ended this session and not
  // its age.
  EXPECT_EQ(api_->get("/api/v1/users/earnings", second).status, 401);
}

TEST_F(ApiTest, RequestsAboveTheRateAre429WithRetryAfterUntilTimePasses) {
  // A small limit can be used up with a few requests, and it gives a round interval to check.
  start([](ServiceConfig& c) { c.rate_limit_per_minute = 3; });
  const std::string token = api_->sign_up_and_in("erin@example.com", "erin");
  const std::string other = api_->sign_up_and_in("frank@example.com", "frank");
  // These three use up the whole allowance. The clock is not moved in between, so nothing is given
  // back before the fourth.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(api_->get("/api/v1/referral/info", token).status, 200);

  const Reply limited = api_->get("/api/v1/referral/info", token);
  ASSERT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body["success"], false);
  const int retry_after = std::stoi(limited.header("Retry-After"));
  EXPECT_EQ(retry_after, 20);  // one request back every 60 / 3 seconds
  EXPECT_EQ(limited.error(), "请求过于频繁，请20秒后重试");

  // Each token has its own allowance.
  EXPECT_EQ(api_->get("/api/v1/referral/info", other).status, 200);

  // At 19,999 ms the request is still refused and one millisecond later it passes. The refused
  // attempt in between must not push the waiting time back.
  clock_.advance_ms(retry_after * 1000 - 1);
  EXPECT_EQ(api_->get("/api/v1/referral/info", token).status, 429);
  clock_.advance_ms(1);
  EXPECT_EQ(api_->get("/api/v1/referral/info", token).status, 200);
}

TEST_F(ApiTest, MalformedRequestsAre400WithTheEnvelope) {
  const std::string token = api_->sign_up_and_in("gina@example.com", "gina");
  // A real node of this user, so that the pull with "5" as text fails on the count and not on the
  // node.
  const std::string node = api_->register_node(token, "node-gina");
  // 200 arrays inside one another, properly closed: the syntax is valid and the depth is what must
  // be refused.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // The bodies range from broken JSON to objects with one field absent or of the wrong type. Task
  // "t" does not exist, yet the answer must be 400, so the form of a result is judged before its
  // task is looked up.
  const struct {
    const char* name;
    const char* path;
    std::string body;
  } cases[] = {
      {"not JSON", "/api/v1/auth/login", "{email:"},
      {"not an object", "/api/v1/auth/login", "[1,2]"},
      {"missing password", "/api/v1/auth/login", R"({"email":"gina@example.com"})"},
      {"email of the wrong type", "/api/v1/auth/login", R"({"email":5,"password":"x"})"},
      {"heartbeat without node", "/api/v1/compute/clients/heartbeat", R"({"status":"online"})"},
      {"pull without node", "/api/v1/compute/tasks/pull", R"({"maxTasks":2})"},
      {"pull with text count", "/api/v1/compute/tasks/pull",
       R"({"nodeId":"node-gina","maxTasks":"5"})"},
      {"result without task", "/api/v1/compute/tasks/result", R"({"result":{}})"},
      {"result not an object", "/api/v1/compute/tasks/result", R"({"task_id":"t","result":3})"},
      {"executor result without metrics", "/api/v1/compute/tasks/result",
       R"({"taskId":"t","status":"success","result":{}})"},
      {"negative duration", "/api/v1/compute/tasks/result",
       R"({"taskId":"t","status":"success","result":{},"metrics":{"duration":-1}})"},
      {"deeply nested", "/api/v1/compute/tasks/result",
       R"({"task_id":"t","result":{"x":)" + deep + "}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply reply = api_->post_raw(c.path, c.body, "application/json", token);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body["success"], false);
    EXPECT_FALSE(reply.error().empty());
  }
  // The same route by GET takes its node from the query string, and the error names the absent
  // parameter.
  const Reply no_query = api_->get("/api/v1/compute/tasks/pull", token);
  EXPECT_EQ(no_query.status, 400);
  EXPECT_EQ(no_query.error(), "缺少参数: nodeId");
  // The service still answers normally afterwards.
  EXPECT_EQ(api_->pull(token, node, 1).size(), 1u);
}

TEST_F(ApiTest, UnknownPathsAre404Json) {
  const std::string token = api_->sign_up_and_in("hank@example.com", "hank");
  // The last request carries no token and still gets 404, not 401: a path that does not exist is
  // reported as such even without a session.
  for (const Reply& reply : {api_->get("/api/v1/no/such/path", token),
                             api_->post("/api/v1/compute/tasks/nothing", json::object(), token),
                             api_->get("/index.php")}) {
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body["success"], false);
    EXPECT_EQ(reply.error(), "接口不存在");
  }
}

TEST_F(ApiTest, BodiesOverOneMebibyteAreRefused) {
  const std::string token = api_->sign_up_and_in("ivy@example.com", "ivy");
  // The padding alone is 1,048,576 bytes, exactly one mebibyte; the JSON around it takes the body
  // over the limit.
  const std::string huge = R"({"task_id":"t","result":{"pad":")" + std::string(1024 * 1024, 'x') +
                           R"("}})";
  const Reply reply = api_->post_raw("/api/v1/compute/tasks/result", huge, "application/json",
                                     token);
  // 413 and not 400: the body is well formed, and its size is the only objection.
  EXPECT_EQ(reply.status, 413);
  EXPECT_EQ(reply.body["success"], false);
}

TEST_F(ApiTest, PreflightAllowsTheAppAndLoopbackOriginsOnly) {
  // Loopback hosts are accepted with or without a port, IPv6 included. The look-alikes begin with
  // an allowed origin and go on into another host name, so a prefix comparison would let them in.
  // Browsers send "null" for pages without an origin of their own, such as sandboxed frames.
  const struct {
    const char* origin;
    bool allowed;
  } cases[] = {{"zeq://localhost", true},          {"http://127.0.0.1:5173", true},
               {"http://localhost", true},         {"http://[::1]:8080", true},
               {"https://evil.example", false},    {"http://127.0.0.1.evil.example", false},
               {"zeq://localhost.evil", false},    {"null", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    const Reply reply = api_->options(
        "/api/v1/compute/tasks/result",
        {{"Origin", c.origin},
         {"Access-Control-Request-Method", "POST"},
         {"Access-Control-Request-Headers", "authorization, content-type"}});
    if (c.allowed) {
      EXPECT_EQ(reply.status, 204);
      // The caller's own origin is returned, not a wildcard.
      EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), c.origin);
      // Browsers do not let the * wildcard cover Authorization, so the header has to be named for
      // signed-in calls to pass the preflight.
      EXPECT_NE(reply.header("Access-Control-Allow-Headers").find("Authorization"),
                std::string::npos);
      EXPECT_NE(reply.header("Access-Control-Allow-Headers").find("Content-Type"),
                std::string::npos);
      EXPECT_NE(reply.header("Access-Control-Allow-Methods").find("POST"), std::string::npos);
    } else {
      EXPECT_EQ(reply.status, 403);
      // Without this header a browser withholds the reply from the page, whatever the status.
      EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "");
    }
  }
}

TEST_F(ApiTest, CrossOriginRepliesExposeRetryAfterToThePage) {
  // Sent without a token on purpose: refusals need the CORS headers too, or the page would see a
  // network error instead of the 401.
  const Reply reply = api_->get_with("/api/v1/users/earnings", {{"Origin", "zeq://localhost"}});
  EXPECT_EQ(reply.status, 401);
  EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "zeq://localhost");
  // Scripts can read only a few basic headers of a cross-origin reply unless others are exposed,
  // and a page needs this one to know how long to wait after a 429.
  EXPECT_EQ(reply.header("Access-Control-Expose-Headers"), "Retry-After");
}

TEST_F(ApiTest, StatusAndHealthAnswerWithoutASession) {
  const Reply status = api_->get("/api/v1/system/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body["success"], true);
  EXPECT_EQ(status.body["data"]["status"], "online");
  // The count is available before anyone has signed in or pulled a task.
  EXPECT_EQ(status.body["data"]["tasksAvailable"], 50);

  // HEAD must give the status that GET does but no body, which is why text is checked here and not
  // the JSON.
  const Reply head = api_->head("/api/v1/system/status");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.text.empty());

  for (const char* path : {"/api/v1/health", "/health"}) {
    const Reply health = api_->get(path);
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body["success"], true);
  }
}

}  // namespace
}  // namespace zeq::service::testing
