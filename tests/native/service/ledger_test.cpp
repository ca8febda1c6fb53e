// Earnings, wallet, transactions and referrals, all derived from what was booked.
#include "harness.h"
#include "reference_worker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

namespace zeq::service::testing {
namespace {

// Adds one helper that earns a single reward through the HTTP routes. The tests sum what it
// returns and compare that with what the reading routes report, so expected totals come from the
// bookings themselves and not from fixed prices.
class LedgerTest : public ServiceFixture {
 protected:
  // Pulls one task for the node and reports its honest output in the queue
  // route's form; returns what it earned.
  double complete_one_task(const std::string& token, const std::string& node) {
    // at(0) throws on an empty pull, which fails the test here and not later on a null task.
    const json task = api_->pull(token, node, 1).at(0);
    // The service's clock moves 3000 ms before the result is sent, so the 2500 ms of work claimed
    // below fit into the time the task was held.
    clock_.advance_ms(3000);
    const Reply reply = api_->post(
        "/api/v1/compute/tasks/result",
        {{"task_id", task["id"]},
         {"result",
          {{"status", "completed"},
           {"result", reference_result(task["type"].get<std::string>(), task["data"])},
           {"execution_time", 2500}}}},
        token);
    // A throw is used because ASSERT macros return without a value and so can't stand in a
    // function that returns double. The message carries the service's answer.
    if (reply.body["success"] != true || reply.body["data"]["paid"] != true) {
      throw std::runtime_error(reply.text);
    }
    return reply.body["data"]["earnings"].get<double>();
  }
};

TEST_F(LedgerTest, EarningsCarryTotalAndRecordsWithTheFieldsTheViewsRead) {
  const std::string token = api_->sign_up_and_in("ann@example.com", "ann");
  const std::string node = api_->register_node(token, "ann-node");
  const double first = complete_one_task(token, node);
  const double second = complete_one_task(token, node);

  const Reply reply = api_->get("/api/v1/users/earnings", token);
  ASSERT_EQ(reply.body["success"], true);
  const json& data = reply.body["data"];
  // The total may be added up in another way than first + second, so it is compared with a
  // tolerance.
  EXPECT_NEAR(data["total"].get<double>(), first + second, 1e-9);
  ASSERT_EQ(data["earnings"].size(), 2u);
  for (const json& record : data["earnings"]) {
    EXPECT_TRUE(record["amount"].is_number());
    EXPECT_EQ(record["earnings_type"], "task_completion");
    EXPECT_TRUE(record["task_id"].is_string());
    EXPECT_TRUE(record["description"].is_string());
    // Today's records are found by the UTC date at the start of the text.
    EXPECT_EQ(record["created_at"].get<std::string>().substr(0, 10),
              iso_utc(clock_.now()).substr(0, 10));
  }
}

// Twelve earnings are booked, four on each of three days, with single listing limited to five. The
// newest five are the four of the last day and one of the middle day. The other three of the
// middle day and the four of the first become one record per day, which gives 5 + 2 records.
TEST_F(LedgerTest, OlderEarningsAreSummedPerDaySoPeriodTotalsStayRight) {
  // Restarts the service with the lower limit before the account is made.
  start([](ServiceConfig& c) { c.listed_earnings = 5; });
  const std::string token = api_->sign_up_and_in("busy@example.com", "busy");
  const std::string node = api_->register_node(token, "busy-node");
  std::map<std::string, double> booked_by_day;
  for (int day = 0; day < 3; ++day) {
    for (int i = 0; i < 4; ++i) {
      const double reward = complete_one_task(token, node);
      // The day is taken from the fake clock as an ISO date, whose YYYY-MM-DD part is the first
      // ten characters; the listed records are grouped below by the same ten characters.
      booked_by_day[iso_utc(clock_.now()).substr(0, 10)] += reward;
    }
    clock_.advance_ms(24 * 3600 * 1000);
  }

  const json data = api_->get("/api/v1/users/earnings", token).body["data"];
  std::map<std::string, double> listed_by_day;
  int single = 0;
  for (const json& record : data["earnings"]) {
    // Single and summed records of one day are added together: the middle day is right when its
    // one single record and the sum of its other three equal the four booked.
    listed_by_day[record["created_at"].get<std::string>().substr(0, 10)] +=
        record["amount"].get<double>();
    // A task id marks a record of one task; a daily sum has no string there.
    if (record["task_id"].is_string()) ++single;
  }
  EXPECT_EQ(single, 5);
  EXPECT_EQ(data["earnings"].size(), 5u + 2u);  // the two older days summed, one record each
  // The sizes are compared first because listed_by_day[day] in the loop would quietly insert a
  // zero for a missing day, and a day listed but never booked would not be visited.
  ASSERT_EQ(listed_by_day.size(), booked_by_day.size());
  for (const auto& [day, amount] : booked_by_day) EXPECT_NEAR(listed_by_day[day], amount, 1e-9);
}

// Training pays the most per second, so a few long runs fill the wallet.
class TrainingLedgerTest : public LedgerTest {
 protected:
  // Limits the service to one task type, so each pull in the test yields a training task and the
  // reward per run stays predictable.
  void adjust(ServiceConfig& config) override {
    config.task_types = {"model_training"};
    // Small tasks reported as long runs, paid in full: the wallet is under
    // test here, not the cap on paid time.
    config.pay_slack = 1000;
  }
};

// Earns past the minimum, tries one withdrawal below it, one above the balance and one that fits,
// then reads the wallet and the transaction list. The refused attempts must leave no mark on the
// balance.
TEST_F(TrainingLedgerTest, WalletBalanceIsEarnedMinusWithdrawnAndItsFee) {
  const std::string token = api_->sign_up_and_in("wes@example.com", "wes");
  const std::string node = api_->register_node(token, "wes-node");
  double earned = 0;
  // One run of 290 s at 0.005 ZEQ pays 1.45, so seven runs give 10.15 and the eighth ends the loop
  // at 11.6. The bound of 10.5 leaves room for the withdrawal of 10 and its fee of 0.1.
  while (earned < 10.5) {
    // Long runs within the lease, paid at 0.005 ZEQ a second.
    const json task = api_->pull(token, node, 1).at(0);
    clock_.advance_ms(290'000);
    // This form of the result gives the duration in seconds, 290.0 for the 290'000 ms just passed,
    // while the form in complete_one_task gives execution_time in milliseconds.
    const Reply reply = api_->post(
        "/api/v1/compute/tasks/result",
        {{"taskId", task["id"]},
         {"nodeId", node},
         {"status", "success"},
         {"result", reference_result("model_training", task["data"])},
         {"metrics", {{"duration", 290.0}}}},
        token);
    ASSERT_EQ(reply.body["success"], true) << reply.text;
    earned += reply.body["data"]["earnings"].get<double>();
  }

  // Moves the clock on so that the withdrawal is later than the last earning and the newest-first
  // order checked below is not left to a tie.
  clock_.advance_ms(1000);
  const Reply too_little = api_->post("/api/v1/users/withdraw",
                                      {{"amount", 9.99}, {"address", "TWalletAddress0001"}}, token);
  EXPECT_EQ(too_little.body["success"], false);
  EXPECT_EQ(too_little.error(), "最小提现额度为 10 ZEQ");
  const Reply too_much = api_->post("/api/v1/users/withdraw",
                                    {{"amount", earned + 1}, {"address", "TWalletAddress0001"}},
                                    token);
  EXPECT_NE(too_much.error().find("余额不足"), std::string::npos);
  // Exactly 10 is accepted, so the minimum itself is allowed; 9.99 above was just under it.
  const Reply ok = api_->post("/api/v1/users/withdraw",
                              {{"amount", 10}, {"address", "TWalletAddress0001"}}, token);
  ASSERT_EQ(ok.body["success"], true) << ok.text;

  // Computing power counts the nodes heard from lately.
  ASSERT_EQ(api_->post("/api/v1/compute/clients/heartbeat", {{"nodeId", node}}, token)
                .body["success"],
            true);
  const json wallet = api_->get("/api/v1/blockchain/wallet/info", token).body["data"];
  EXPECT_EQ(wallet["address"].get<std::string>().size(), 34u);
  EXPECT_EQ(wallet["address"].get<std::string>()[0], 'T');
  EXPECT_NEAR(std::stod(wallet["totalEarned"].get<std::string>()), earned, 1e-9);
  EXPECT_EQ(wallet["totalWithdrawn"], "10.0000");
  // The fee comes off the balance but is not part of totalWithdrawn: with 11.6 earned, the balance
  // is 11.6 - 10 - 0.1 = 1.5 while totalWithdrawn reads 10.0000. The wallet gives these amounts as
  // text, hence stod.
  EXPECT_NEAR(std::stod(wallet["balance"].get<std::string>()), earned - 10 - 0.1, 1e-9);
  EXPECT_EQ(wallet["computingPower"], 400);

  const json transactions = api_->get("/api/v1/zeq-transactions", token).body["data"];
  ASSERT_FALSE(transactions.empty());
  EXPECT_EQ(transactions[0]["type"], "withdraw");  // the newest first
  EXPECT_DOUBLE_EQ(transactions[0]["amount"].get<double>(), 10.0);
  EXPECT_EQ(transactions[0]["toAddress"], "TWalletAddress0001");
  for (const json& tx : transactions) {
    EXPECT_TRUE(tx["id"].is_string());
    EXPECT_TRUE(tx["createdAt"].is_string());
    EXPECT_EQ(tx["status"], "success");
  }
  EXPECT_EQ(transactions.back()["type"], "earnings");
}

// Follows one referral from the code to the payment: the newcomer signs up through the page with
// the code, earns one reward, and the commission must then appear alike in the referrer's totals,
// user list and earnings.
TEST_F(LedgerTest, ReferrerIsPaidACommissionAndSeesTheReferredAccount) {
  const std::string referrer = api_->sign_up_and_in("rita@example.com", "rita");
  const json info = api_->get("/api/v1/referral/info", referrer).body["data"];
  const std::string code = info["code"];
  EXPECT_EQ(info["totalReferrals"], 0);
  EXPECT_EQ(info["commissionRate"], 10);

  // The referral link's page signs the newcomer up under the code.
  const Reply page = api_->post_raw(
      "/register",
      "email=newbie%40example.com&username=newbie&password=newbie-pass&password2=newbie-pass"
      "&ref=" + code,
      "application/x-www-form-urlencoded");
  ASSERT_EQ(page.status, 200) << page.text;
  const std::string newbie = api_->sign_in("newbie@example.com", "newbie-pass");
  const std::string node = api_->register_node(newbie, "newbie-node");
  const double reward = complete_one_task(newbie, node);

  const json after = api_->get("/api/v1/referral/info", referrer).body["data"];
  EXPECT_EQ(after["totalReferrals"], 1);
  EXPECT_EQ(after["activeReferrals"], 1);
  // Works out ten percent in whole ten-thousandths of a ZEQ, rounded down by the integer division:
  // a reward of 0.0125 is 125 units, 125 / 10 gives 12, so the commission is 0.0012.
  const double commission = static_cast<double>(std::llround(reward * 10000) / 10) / 10000;
  EXPECT_NEAR(std::stod(after["totalEarnings"].get<std::string>()), commission, 1e-9);

  const json users = api_->get("/api/v1/referral/users", referrer).body["data"];
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0]["username"], "newbie");
  EXPECT_EQ(users[0]["status"], "active");
  EXPECT_TRUE(users[0]["registeredAt"].is_string());
  EXPECT_NEAR(std::stod(users[0]["contributedEarnings"].get<std::string>()), commission, 1e-9);

  const json records = api_->get("/api/v1/users/earnings", referrer).body["data"]["earnings"];
  // The referrer has done no tasks, so the commission must be the one record.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["earnings_type"], "referral_level1");
  // Guards the comparisons above, which would also hold at zero: a reward of 0.0009 would give 9 /
  // 10 = 0 units and nothing to pay.
  EXPECT_GT(commission, 0.0);
  // The newcomer's own pay is not reduced by the commission.
  EXPECT_NEAR(api_->total_earnings(newbie), reward, 1e-9);
}

}  // namespace
}  // namespace zeq::service::testing
