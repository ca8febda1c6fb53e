// How passwords may be tried: a guesser is slowed where it guesses from and
// for the account it aims at, without locking the owner out; and a flood of
// sign-ins or sign-ups costs no more than the hashing threads can give,
// leaving nodes' requests answered.
#include "harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace zeq::service::testing {
namespace {

constexpr const char* kLogin = "/api/v1/auth/login";
constexpr const char* kOwner = "owner@example.com";
constexpr const char* kPassword = "owner-pass-1";

class SignInTest : public ServiceFixture {
 protected:
  void adjust(ServiceConfig& config) override { config.sign_ins_per_minute_per_address = 30; }

  void SetUp() override {
    ServiceFixture::SetUp();
    api_->sign_up_and_in(kOwner, "owner", kPassword);
  }

  // A client on another loopback address: another machine, as the service sees it.
  ApiClient from(const std::string& address) { return ApiClient(service_->port(), address); }

  static Reply try_password(ApiClient& client, const std::string& email,
                            const std::string& password) {
    return client.post(kLogin, {{"email", email}, {"password", password}});
  }
};

TEST_F(SignInTest, AGuesserElsewhereNeverLocksTheOwnerOut) {
  ApiClient guesser = from("127.0.0.2");
  // Case variants of the address are one account, and count as one.
  const char* spellings[] = {"owner@example.com", "OWNER@example.com", "Owner@Example.COM"};
  int refused = 0;
  int held_back = 0;
  for (int i = 0; i < 20; ++i) {
    const Reply reply = try_password(guesser, spellings[i % 3], "guess-" + std::to_string(i));
    if (reply.status == 429) {
      ++held_back;
      EXPECT_GE(std::stoi(reply.header("Retry-After")), 1);
    } else {
      EXPECT_EQ(reply.error(), "邮箱或密码错误");
      ++refused;
    }
  }
  EXPECT_EQ(refused, kFailuresPerAddress);
  EXPECT_EQ(held_back, 20 - kFailuresPerAddress);

  // The guesser goes on, one try every 0.2 s for 30 s; the owner signs in
  // every 2 s from its own machine and is let in every time.
  int owner_in = 0;
  for (int step = 1; step <= 150; ++step) {
    clock_.advance_ms(200);
    EXPECT_NE(try_password(guesser, spellings[step % 3], "guess").body["success"], true);
    if (step % 10 == 0) {
      const Reply owner = try_password(*api_, kOwner, kPassword);
      EXPECT_EQ(owner.status, 200) << owner.text;
      if (owner.body["success"] == true) ++owner_in;
    }
  }
  EXPECT_EQ(owner_in, 15);
}

TEST_F(SignInTest, OneAddressGetsItsAllowanceOfWrongPasswordsAndThenWaits) {
  ApiClient guesser = from("127.0.0.2");
  for (int i = 0; i < kFailuresPerAddress; ++i) {
    EXPECT_EQ(try_password(guesser, "anyone-" + std::to_string(i) + "@example.com", "guess")
                  .error(),
              "邮箱或密码错误");
  }
  // Spread over many accounts or not, the address has used its allowance;
  // even a right password from there waits.
  const Reply held = try_password(guesser, kOwner, kPassword);
  ASSERT_EQ(held.status, 429);
  const int wait_s = std::stoi(held.header("Retry-After"));
  EXPECT_EQ(held.error(), "请求过于频繁，请" + std::to_string(wait_s) + "秒后重试");
  clock_.advance_ms(wait_s * 1000);
  EXPECT_EQ(try_password(guesser, kOwner, kPassword).body["success"], true);
}

TEST_F(SignInTest, RightPasswordsNeverCountAgainstTheAllowance) {
  for (int i = 0; i < kFailuresPerAddress - 1; ++i) {
    ASSERT_EQ(try_password(*api_, kOwner, "typo-" + std::to_string(i)).error(), "邮箱或密码错误");
  }
  // More sign-ins than the allowance of failures, fewer than that of attempts.
  for (int i = 0; i < 15; ++i) {
    ASSERT_EQ(try_password(*api_, kOwner, kPassword).body["success"], true) << i;
  }
  // The last wrong password of the allowance is still answered, not held back.
  EXPECT_EQ(try_password(*api_, kOwner, "typo-last").error(), "邮箱或密码错误");
  EXPECT_EQ(try_password(*api_, kOwner, "typo-more").status, 429);
}

// What a guesser with many addresses still gets: once an account has had its
// allowance of failures, each address may try it once, then not again until
// it has been quiet for kCleanAfterMs (or the account's allowance comes back).
TEST_F(SignInTest, ALockedAccountTakesOneTryFromEachQuietAddress) {
  ApiClient first = from("127.0.0.2");
  for (int i = 0; i < kFailuresPerAccount; ++i) try_password(first, kOwner, "guess");
  ApiClient second = from("127.0.0.3");
  EXPECT_EQ(try_password(second, kOwner, "guess").error(), "邮箱或密码错误");
  EXPECT_EQ(try_password(second, kOwner, "guess").status, 429);
  // The right password from an address that failed lately waits as well...
  EXPECT_EQ(try_password(second, kOwner, kPassword).status, 429);
  // ...while other accounts are open to that address.
  api_->sign_up_and_in("other@example.com", "other", "other-pass-1");
  EXPECT_EQ(try_password(second, "other@example.com", "other-pass-1").body["success"], true);
  // And the owner, from a quiet address, is in.
  EXPECT_EQ(try_password(*api_, kOwner, kPassword).body["success"], true);
}

TEST_F(SignInTest, TheWithdrawalFormCountsWrongPasswordsLikeSignIn) {
  ApiClient guesser = from("127.0.0.2");
  int held_back = 0;
  for (int i = 0; i < kFailuresPerAddress + 1; ++i) {
    const auto reply = guesser.post_raw(
        "/withdraw",
        "email=owner%40example.com&password=guess&amount=10&address=TExternal000001",
        "application/x-www-form-urlencoded");
    if (reply.status == 429) ++held_back;
  }
  EXPECT_EQ(held_back, 1);
  EXPECT_EQ(try_password(*api_, kOwner, kPassword).body["success"], true);
}

class FloodTest : public ServiceFixture {
 protected:
  void adjust(ServiceConfig& config) override {
    // Slow enough that the flood's hashes overlap.
    config.pbkdf2_iterations = 100'000;
    config.hash_threads = 1;
    config.hash_queue = 2;
    config.worker_threads = 16;
  }

  // Sends `count` requests at once, one thread each; returns their replies.
  std::vector<Reply> at_once(int count, const std::function<Reply(ApiClient&, int)>& send) {
    std::vector<Reply> replies(static_cast<std::size_t>(count));
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
      threads.emplace_back([&, i] {
        ApiClient client(service_->port());
        ++ready;
        while (ready < count) std::this_thread::yield();
        replies[static_cast<std::size_t>(i)] = send(client, i);
      });
    }
    for (std::thread& thread : threads) thread.join();
    return replies;
  }
};

TEST_F(FloodTest, SignInsBeyondTheHashingQueueAreToldToComeBackAndNodesAreStillServed) {
  const std::string token = api_->sign_up_and_in("node@example.com", "node");
  const std::string node = api_->register_node(token, "node-1");

  std::atomic<bool> flooding{true};
  std::atomic<int> node_requests{0};
  std::atomic<int> node_failures{0};
  std::thread node_mix([&] {
    ApiClient client(service_->port());
    while (flooding) {
      const Reply beat =
          client.post("/api/v1/compute/clients/heartbeat", {{"nodeId", node}}, token);
      const Reply health = client.get("/health");
      if (beat.status != 200 || health.status != 200) ++node_failures;
      ++node_requests;
    }
  });
  const auto replies = at_once(32, [](ApiClient& client, int i) {
    return client.post(kLogin, {{"email", "nobody-" + std::to_string(i) + "@example.com"},
                                {"password", "guess"}});
  });
  flooding = false;
  node_mix.join();

  int refused = 0;
  int busy = 0;
  for (const Reply& reply : replies) {
    if (reply.status == 429) {
      ++busy;
      EXPECT_GE(std::stoi(reply.header("Retry-After")), 1);
      EXPECT_EQ(reply.error().rfind("服务繁忙，请", 0), 0u) << reply.text;
    } else {
      EXPECT_EQ(reply.error(), "邮箱或密码错误");
      ++refused;
    }
  }
  EXPECT_EQ(refused + busy, 32);
  EXPECT_GT(busy, 0);
  // Never more hashes at once than the hashing threads.
  EXPECT_EQ(service_->service().hasher().peak_running(), 1);
  EXPECT_GT(node_requests.load(), 0);
  EXPECT_EQ(node_failures.load(), 0);
  // Once the flood is over, signing in works at once.
  EXPECT_FALSE(api_->sign_in("node@example.com", "secret-pass").empty());
}

TEST_F(FloodTest, OneAddressMakesOnlyItsAllowanceOfAccounts) {
  start([](ServiceConfig& config) {
    config.sign_ups_per_hour_per_address = 10;
    config.hash_queue = 64;
  });
  const auto replies = at_once(32, [](ApiClient& client, int i) {
    const std::string name = "flood" + std::to_string(i);
    return client.post("/api/v1/auth/register",
                       {{"email", name + "@example.com"}, {"username", name},
                        {"password", "flood-pass-1"}});
  });
  int made = 0;
  for (const Reply& reply : replies) {
    if (reply.body["success"] == true) {
      ++made;
    } else {
      EXPECT_EQ(reply.status, 429) << reply.text;
      EXPECT_FALSE(reply.header("Retry-After").empty());
    }
  }
  EXPECT_EQ(made, 10);
  // Another address has an allowance of its own.
  ApiClient elsewhere(service_->port(), "127.0.0.2");
  EXPECT_EQ(elsewhere
                .post("/api/v1/auth/register", {{"email", "late@example.com"},
                                                {"username", "late"},
                                                {"password", "flood-pass-1"}})
                .body["success"],
            true);
}

}  // namespace
}  // namespace zeq::service::testing
