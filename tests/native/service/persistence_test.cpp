// What survives a restart on the same data folder, and the demo account.
#include "harness.h"
#include "reference_worker.h"

#include <gtest/gtest.h>

namespace zeq::service::testing {
namespace {

// Runs the service with a demo account whose password comes from a member. Calling start() again
// replaces the service on the same dir_, so a test can restart as it stands or change
// demo_password_ first.
class PersistenceTest : public ServiceFixture {
 protected:
  // Reads the member each time a config is prepared, which is why a new password takes effect with
  // the next start() and not before.
  void adjust(ServiceConfig& config) override { config.demo_password = demo_password_; }
  std::string demo_password_ = "pw";
};

TEST_F(PersistenceTest, DemoAccountSignsInWithTheGivenPassword) {
  const Reply reply =
      api_->post("/api/v1/auth/login", {{"email", "demo@zeq.local"}, {"password", "pw"}});
  EXPECT_EQ(reply.body["success"], true);
  EXPECT_EQ(reply.body["user"]["username"], "demo");
}

TEST_F(PersistenceTest, RestartKeepsAccountsSessionsAndEarnings) {
  const std::string token = api_->sign_up_and_in("keep@example.com", "keep");
  const std::string node = api_->register_node(token, "keep-node");
  const json task = api_->pull(token, node, 1).at(0);
  clock_.advance_ms(2000);
  const json output = reference_result(task["type"].get<std::string>(), task["data"]);
  // Asserted before the restart, since without a paid result there would be no earnings or history
  // to find again.
  ASSERT_EQ(api_->post("/api/v1/compute/tasks/result",
                       {{"task_id", task["id"]},
                        {"result", {{"result", output}, {"execution_time", 2000}}}},
                       token)
                .body["data"]["paid"],
            true);
  const double earned = api_->total_earnings(token);
  ASSERT_GT(earned, 0.0);
  const std::string code = api_->get("/api/v1/referral/info", token).body["data"]["code"];

  start();
  // The token from before the restart is used without signing in again, so this also shows that
  // the session was kept.
  EXPECT_NEAR(api_->total_earnings(token), earned, 1e-12);
  EXPECT_EQ(api_->get("/api/v1/referral/info", token).body["data"]["code"], code);
  EXPECT_EQ(api_->sign_in("keep@example.com", "secret-pass").size(), 64u);
  EXPECT_EQ(api_->get("/api/v1/compute/tasks/history", token).body["data"].size(), 1u);
}

// A new run knows nothing of the tasks the last one made: it hands them out and
// checks their results from what the store holds.
class HashTaskPersistenceTest : public PersistenceTest {
 protected:
  // The base version is called first so that the demo password stays set; dropping that call would
  // start this service with a different demo set-up.
  void adjust(ServiceConfig& config) override {
    PersistenceTest::adjust(config);
    config.task_types = {"hash_calculation"};  // results that are checked
  }
};

TEST_F(HashTaskPersistenceTest, TasksMadeBeforeARestartAreHandedOutAndCheckedAfterIt) {
  const std::string token = api_->sign_up_and_in("again@example.com", "again");
  const std::string node = api_->register_node(token, "again-node");
  // This task is already handed out when the service restarts, so its later payment shows that the
  // hold on it survives as well as the task.
  const json held = api_->pull(token, node, 1).at(0);

  start();
  const json pooled = api_->pull(token, node, 2);  // made by the first run, for its pool
  ASSERT_EQ(pooled.size(), 2u);
  clock_.advance_ms(2000);
  // Sends a result for one task under the current token and node, so the honest and the forged
  // submissions differ in nothing but the output.
  const auto submit = [&](const json& task, const json& output) {
    return api_->post("/api/v1/compute/tasks/result",
                      {{"taskId", task["id"]},
                       {"nodeId", node},
                       {"status", "success"},
                       {"result", output},
                       {"metrics", {{"duration", 1.0}}}},
                      token);
  };
  // Covers both kinds of earlier task: one held by the node across the restart and one first
  // handed out after it.
  for (const json& task : {held, pooled[0]}) {
    const Reply reply = submit(task, reference_result("hash_calculation", task["data"]));
    EXPECT_EQ(reply.body["data"]["paid"], true) << reply.text;
  }
  json forged = reference_result("hash_calculation", pooled[1]["data"]);
  // Just the hash is swapped in an otherwise honest output, so the refusal must come from checking
  // that value against the stored task.
  forged["hash"] = std::string(64, '0');
  const Reply refused = submit(pooled[1], forged);
  EXPECT_EQ(refused.body["success"], false) << refused.text;
}

TEST_F(PersistenceTest, NewDemoPasswordReplacesTheOldOneAndKeepsTheAccount) {
  const std::string token = api_->sign_in("demo@zeq.local", "pw");
  // The wallet address serves as the account's mark: finding the same one after the change shows
  // that the account was updated and not made anew.
  const std::string address =
      api_->get("/api/v1/blockchain/wallet/info", token).body["data"]["address"];

  demo_password_ = "a-new-dev-password";
  start();
  EXPECT_EQ(api_->post("/api/v1/auth/login", {{"email", "demo@zeq.local"}, {"password", "pw"}})
                .body["success"],
            false);
  const std::string again = api_->sign_in("demo@zeq.local", "a-new-dev-password");
  EXPECT_EQ(api_->get("/api/v1/blockchain/wallet/info", again).body["data"]["address"], address);
}

// A restart must find the port free even while the last run's connections
// linger, but a second service must not share a port that is in use.
TEST(ServicePort, ASecondServiceCannotTakeAPortInUse) {
  // Each service gets its own folder, so the port is the one thing they compete for. The folders
  // and the clock are declared first and are therefore destroyed after the services that use them.
  TempDir first_data, second_data;
  FakeClock clock;
  RunningService first(test_config(first_data.path(), clock));
  Service second(test_config(second_data.path(), clock));
  // The first service is still in scope here and holds the port; the refusal arrives as an
  // exception from bind.
  EXPECT_THROW(second.bind(first.port()), std::runtime_error);
}

}  // namespace
}  // namespace zeq::service::testing
