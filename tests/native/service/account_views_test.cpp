// What the earnings, wallet and history views read, checked against
// what the store holds: booked task results, credits, withdrawals with their
// fee and transfers between accounts.
#include "harness.h"
#include "reference_worker.h"
#include "store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zeq::service::testing {
namespace {

// What a test needs to act for a signed-up user: the session token for its requests, the numeric
// id for rows written straight into the store, and the wallet address for others to pay to.
struct Account {
  std::string token;
  std::int64_t id = 0;
  std::string address;
};

class AccountViewsTest : public ServiceFixture {
 protected:
  // A single task type is offered, so complete_one_task is handed the same kind of work each time.
  void adjust(ServiceConfig& config) override { config.task_types = {"data_analysis"}; }

  // Registers the account, then signs in, and takes the token, id and wallet address from the
  // sign-in reply. A refused registration throws, and a failed sign-in throws through at(), so a
  // test cannot run on with a half-filled Account. The password is the same for each account; the
  // withdrawal form test below relies on it.
  Account open_account(const std::string& name) {
    const json request = {{"email", name + "@example.com"}, {"username", name},
                          {"password", "secret-pass"}};
    const Reply created = api_->post("/api/v1/auth/register", request);
    if (created.body["success"] != true) throw std::runtime_error(created.text);
    const Reply login = api_->post("/api/v1/auth/login",
                                   {{"email", name + "@example.com"}, {"password", "secret-pass"}});
    const json& user = login.body.at("user");
    return {login.body.at("token"), user.at("id"), user.at("walletAddress")};
  }

  // Books an earning straight into the store, as another kind of reward would be.
  void credit(const Account& account, std::int64_t units) {
    // A second connection to the service's own database file, opened while the service is running.
    Database db(dir_.path() / "service.db");
    // The service may hold the lock at this moment; waiting up to five seconds keeps the insert
    // from failing at once as busy.
    sqlite3_busy_timeout(db.handle(), 5000);
    // Amounts are stored as whole units of 0.0001 ZEQ, so 25000 units read back as 2.5. The row
    // names no task, which sets a bonus apart from a task reward in the views.
    Statement st(db,
                 "INSERT INTO earnings(user_id, amount_units, earnings_type, description, "
                 "created_ms) VALUES(?, ?, 'bonus', 'test credit', ?)");
    // The time comes from the test clock, not the machine's, so credits sort correctly among the
    // bookings made through the service.
    st.bind_all(account.id, units, clock_.now());
    st.run();
  }

  // Pulls one task for the node, reports its honest output and returns the reward.
  double complete_one_task(const Account& account, const std::string& node) {
    // at(0) throws when no task was handed out, so the failure shows here and not as a wrong
    // reward later.
    const json task = api_->pull(account.token, node, 1).at(0);
    // Three seconds pass between pull and report, so the 2500 ms claimed below fits into the time
    // the task was out.
    clock_.advance_ms(3000);
    const Reply reply = api_->post(
        "/api/v1/compute/tasks/result",
        {{"task_id", task["id"]},
         {"result",
          {{"status", "completed"},
           {"result", reference_result(task["type"].get<std::string>(), task["data"])},
           {"execution_time", 2500}}}},
        account.token);
    // The paid flag is what counts here: without it there would be no earning for the callers to
    // compare with the views.
    if (reply.body["data"]["paid"] != true) throw std::runtime_error(reply.text);
    return reply.body["data"]["earnings"].get<double>();
  }

  // Unwraps the data member of a successful reply. Any other answer throws with the reply's text,
  // so tests of refusals call api_ directly instead.
  json data(const std::string& path, const std::string& token) {
    const Reply reply = api_->get(path, token);
    if (reply.status != 200 || reply.body["success"] != true) throw std::runtime_error(reply.text);
    return reply.body["data"];
  }

  // The wallet sends its balance as text with four decimals. Parsing "10.0500" gives the same
  // double as the literal 10.05, which is why some tests can compare it exactly.
  double balance(const Account& account) {
    return std::stod(data("/api/v1/blockchain/wallet/info", account.token)["balance"]
                         .get<std::string>());
  }

  // Counts the rows of the transaction list, earnings and fees included. An account that has had
  // one credit and nothing else therefore counts 1.
  std::size_t transaction_count(const Account& account) {
    return data("/api/v1/zeq-transactions", account.token).size();
  }
};

// The rewards returned when the tasks were reported are the reference; the earnings, node and
// history views must each agree with them. Two nodes with unequal work, two tasks against one,
// show up a view that mixes nodes.
TEST_F(AccountViewsTest, EarningsNodesAndHistoryMatchTheBookedResults) {
  const Account ann = open_account("ann");
  const std::string first = api_->register_node(ann.token, "ann-first");
  const std::string second = api_->register_node(ann.token, "ann-second");
  std::map<std::string, double> by_node;
  by_node[first] += complete_one_task(ann, first);
  by_node[first] += complete_one_task(ann, first);
  by_node[second] += complete_one_task(ann, second);
  // 2.5 ZEQ that belongs to no node and no task: it must raise the account's total but appear in
  // neither the node figures nor the task history.
  credit(ann, 25000);

  const json earnings = data("/api/v1/users/earnings", ann.token);
  EXPECT_NEAR(earnings["total"].get<double>(), by_node[first] + by_node[second] + 2.5, 1e-9);
  std::map<std::string, double> per_task;
  // A multiset, because the kind repeats and the order of the records is not part of this check.
  std::multiset<std::string> kinds;
  for (const json& record : earnings["earnings"]) {
    kinds.insert(record["earnings_type"].get<std::string>());
    // The bonus has no text task_id and is skipped, which leaves one reward for each completed
    // task.
    if (record["task_id"].is_string()) per_task[record["task_id"]] = record["amount"];
  }
  EXPECT_EQ(kinds, (std::multiset<std::string>{"bonus", "task_completion", "task_completion",
                                                "task_completion"}));

  for (const auto& [node, earned] : by_node) {
    SCOPED_TRACE(node);
    const json info = data("/api/v1/compute/nodes/" + node, ann.token);
    EXPECT_EQ(info["nodeId"], node);
    EXPECT_NEAR(info["earnings"].get<double>(), earned, 1e-9);
    // The first node completed two tasks and the second one; a count kept for the whole account
    // would give 3 for both.
    EXPECT_EQ(info["tasksCompleted"], node == first ? 2 : 1);
  }

  // Each history item carries the reward its earning record booked.
  const json history = data("/api/v1/compute/tasks/history", ann.token);
  // Three tasks and no bonus: the history lists work, not income.
  ASSERT_EQ(history.size(), 3u);
  for (const json& item : history) {
    SCOPED_TRACE(item.dump());
    // Checked first, because operator[] on the map would insert an unknown id with a reward of 0
    // and hide that the earning record is absent.
    ASSERT_TRUE(per_task.count(item["id"]));
    EXPECT_NEAR(item["earnings"].get<double>(), per_task[item["id"]], 1e-9);
    EXPECT_GT(item["earnings"].get<double>(), 0.0);
  }

  // Another account sees none of it, and cannot read ann's node.
  const Account bob = open_account("bob");
  EXPECT_TRUE(data("/api/v1/users/earnings", bob.token)["earnings"].empty());
  EXPECT_TRUE(data("/api/v1/compute/tasks/history", bob.token).empty());
  // A node of another account gets the same 404 as an id that does not exist, so the status does
  // not tell bob that the node is there.
  const Reply foreign = api_->get("/api/v1/compute/nodes/" + first, bob.token);
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.body["success"], false);
  EXPECT_EQ(api_->get("/api/v1/compute/nodes/no-such-node", ann.token).status, 404);
}

// The accounts are opened and credited in an order that differs from the expected ranking, so
// neither the order of sign-up nor that of the records can produce the result by chance.
TEST_F(AccountViewsTest, RankingListsEarnersByTotalMostFirst) {
  const Account ann = open_account("ann");
  const Account bob = open_account("bob");
  const Account idle = open_account("idle");
  const Account dee = open_account("dee");
  credit(ann, 30000);
  credit(bob, 50000);
  credit(bob, 25000);  // two records summed: 7.5 in all
  // Dee's single record equals bob's largest one. Only the sum, 5 + 2.5 against 5, puts bob ahead.
  credit(dee, 50000);
  const std::string node = api_->register_node(ann.token, "ann-node");
  // A task reward counts towards the total as a bonus does. The expected order holds as long as
  // this reward stays below 2, since ann starts from 3 and dee stands at 5.
  const double reward = complete_one_task(ann, node);

  // Asked for by the account that has earned nothing: the ranking covers the other users and is
  // not limited to the caller.
  const json ranking = data("/api/v1/users/earnings/ranking", idle.token);
  const std::vector<std::pair<std::int64_t, double>> expected = {
      {bob.id, 7.5}, {dee.id, 5.0}, {ann.id, 3.0 + reward}};
  // Fatal on a mismatch, because the loop below indexes the ranking by the expected size.
  ASSERT_EQ(ranking.size(), expected.size()) << ranking.dump();  // no row for an idle account
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ranking[i]["user_id"], expected[i].first);
    EXPECT_NEAR(ranking[i]["total_earnings"].get<double>(), expected[i].second, 1e-9);
    EXPECT_TRUE(ranking[i]["username"].is_string());
  }
  EXPECT_EQ(ranking[0]["username"], "bob");
}

// One withdrawal and two transfers in opposite directions, followed through the wallet figures and
// then through both accounts' transaction lists.
TEST_F(AccountViewsTest, WalletBalanceIsEarnedLessWithdrawalsFeesAndTransfersSent) {
  const Account ann = open_account("ann");
  const Account bob = open_account("bob");
  credit(ann, 300000);  // 30
  credit(bob, 50000);   // 5
  // Time moves on between the bookings so that each has its own timestamp; with equal ones, newest
  // first would not settle the order expected below.
  clock_.advance_ms(1000);

  const Reply withdrawal = api_->post("/api/v1/users/withdraw",
                                      {{"amount", 10}, {"address", "TExternal000001"}}, ann.token);
  ASSERT_EQ(withdrawal.body["success"], true) << withdrawal.text;
  // The fee comes on top of the amount: 30 - 10 - 0.1 leaves the 19.9000 of the next line.
  EXPECT_DOUBLE_EQ(withdrawal.body["data"]["fee"].get<double>(), 0.1);
  EXPECT_EQ(withdrawal.body["data"]["balance"], "19.9000");
  clock_.advance_ms(1000);
  const Reply sent = api_->post("/api/v1/blockchain/wallet/transfer",
                                {{"amount", 4}, {"address", bob.address}}, ann.token);
  ASSERT_EQ(sent.body["success"], true) << sent.text;
  clock_.advance_ms(1000);
  const Reply back = api_->post("/api/v1/blockchain/wallet/transfer",
                                {{"amount", 1.5}, {"address", ann.address}}, bob.token);
  ASSERT_EQ(back.body["success"], true) << back.text;

  const json wallet = data("/api/v1/blockchain/wallet/info", ann.token);
  EXPECT_EQ(wallet["address"], ann.address);
  EXPECT_EQ(wallet["balance"], "17.4000");  // 30 - 10 - 0.1 - 4 + 1.5
  // The 1.5 that came back from bob raises the balance but is not counted as earned.
  EXPECT_EQ(wallet["totalEarned"], "30.0000");
  // Only the amount withdrawn: neither the 0.1 fee nor the 4 sent by transfer belongs to this
  // figure.
  EXPECT_EQ(wallet["totalWithdrawn"], "10.0000");
  // Bob's side of the same bookings: 5 + 4 - 1.5.
  EXPECT_EQ(data("/api/v1/blockchain/wallet/info", bob.token)["balance"], "7.5000");

  struct Row {
    std::string type;
    double amount;
    std::string counterpart;  // toAddress when set, else fromAddress: what the view shows
  };
  // Reads an account's list into rows that can be compared. On the way it checks what holds for
  // each row: a success status, and an id that occurs once in the list, which matters for a
  // withdrawal and its fee since they are booked together.
  const auto rows_of = [&](const Account& account) {
    std::vector<Row> rows;
    std::set<std::string> ids;
    for (const json& tx : data("/api/v1/zeq-transactions", account.token)) {
      // insert() reports false in second when the id is already in the set.
      EXPECT_TRUE(ids.insert(tx["id"].get<std::string>()).second) << "id repeated: " << tx;
      EXPECT_EQ(tx["status"], "success");
      // Some rows name who was paid, others who paid; the presence of toAddress decides, not the
      // row's type.
      const json& to = tx.contains("toAddress") ? tx["toAddress"] : tx["fromAddress"];
      rows.push_back({tx["type"], tx["amount"], to});
    }
    return rows;
  };
  // Newest first; the fee sits beside its withdrawal.
  const std::vector<Row> ann_rows = rows_of(ann);
  // Amounts are positive in both directions and the type tells which way the money went. The
  // transfer of 4 is a "transfer" to ann but a "receive" to bob, each naming the other's wallet.
  const std::vector<Row> ann_expected = {{"receive", 1.5, bob.address},
                                         {"transfer", 4, bob.address},
                                         {"withdraw", 10, "TExternal000001"},
                                         {"fee", 0.1, "ZEQ-NETWORK"},
                                         {"earnings", 30, "ZEQ-NETWORK"}};
  const std::vector<Row> bob_rows = rows_of(bob);
  const std::vector<Row> bob_expected = {{"transfer", 1.5, ann.address},
                                         {"receive", 4, ann.address},
                                         {"earnings", 5, "ZEQ-NETWORK"}};
  for (const auto& [rows, expected] : {std::pair{ann_rows, ann_expected},
                                       std::pair{bob_rows, bob_expected}}) {
    // Fatal, so that the loop cannot index past the shorter of the two lists.
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(expected[i].type);
      EXPECT_EQ(rows[i].type, expected[i].type);
      EXPECT_DOUBLE_EQ(rows[i].amount, expected[i].amount);
      EXPECT_EQ(rows[i].counterpart, expected[i].counterpart);
    }
  }
}

// Each request breaks one condition, and afterwards the balances and the transaction lists must be
// as they were before the loop.
TEST_F(AccountViewsTest, RefusedWithdrawalsAndTransfersBookNothing) {
  const Account ann = open_account("ann");
  const Account bob = open_account("bob");
  credit(ann, 100500);  // 10.05: not enough for 10 plus the fee
  // With 10.05 in the account, a withdrawal of 10 fails because 10.1 is due, and a transfer of
  // 10.06 because it is 0.01 too much. 1e15 ZEQ would be 1e19 units, more than a signed 64-bit
  // integer holds, and must still be answered as too little money rather than wrap round to a
  // small or negative sum.
  const struct {
    const char* path;
    json body;
    const char* error;
  } cases[] = {
      {"/api/v1/users/withdraw", {{"amount", 10}, {"address", "TExternal000001"}}, "余额不足"},
      {"/api/v1/users/withdraw", {{"amount", 9.99}, {"address", "TExternal000001"}},
       "最小提现额度为 10 ZEQ"},
      {"/api/v1/users/withdraw", {{"amount", 10}, {"address", "short"}}, "提现地址格式不正确"},
      {"/api/v1/users/withdraw", {{"amount", 1e15}, {"address", "TExternal000001"}}, "余额不足"},
      {"/api/v1/blockchain/wallet/transfer", {{"amount", 10.06}, {"address", bob.address}},
       "余额不足"},
      {"/api/v1/blockchain/wallet/transfer", {{"amount", 1}, {"address", "TNoSuchWallet"}},
       "收款地址不存在"},
      {"/api/v1/blockchain/wallet/transfer", {{"amount", 1}, {"address", ann.address}},
       "不能转账给自己的钱包"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    const Reply reply = api_->post(c.path, c.body, ann.token);
    EXPECT_EQ(reply.body["success"], false);
    // A substring match: the reply may say more than the expected words.
    EXPECT_NE(reply.error().find(c.error), std::string::npos)
        << reply.text;
  }
  EXPECT_EQ(balance(ann), 10.05);
  EXPECT_EQ(balance(bob), 0.0);
  // The one row is the opening credit; a refused request must not leave a row behind, not even a
  // failed one.
  EXPECT_EQ(transaction_count(ann), 1u);
  EXPECT_EQ(transaction_count(bob), 0u);

  // The whole balance can still go by transfer, which carries no fee.
  const Reply all = api_->post("/api/v1/blockchain/wallet/transfer",
                               {{"amount", 10.05}, {"address", bob.address}}, ann.token);
  EXPECT_EQ(all.body["success"], true) << all.text;
  // Zero on one side and 10.05 on the other: the transfer neither leaves a remainder nor takes a
  // fee.
  EXPECT_EQ(balance(ann), 0.0);
  EXPECT_EQ(balance(bob), 10.05);
}

// Money is booked to the ten-thousandth as asked, or refused: never rounded,
// and up to the last unit of the balance.
TEST_F(AccountViewsTest, AmountsAreBookedExactlyOrRefused) {
  const Account bob = open_account("bob");
  // balance_units is in units of 0.0001 ZEQ, as the store keeps it, while amount and left are in
  // ZEQ. The first pair sits on either side of the limit: 101000 units pay for 10 plus the 0.1 fee
  // exactly, 100999 fall one unit short. In the last case 0.1 + 0.2 is 0.30000000000000004 as a
  // double; that tail is not a fifth decimal, so the amount is booked as 0.3 and leaves 4.7.
  const struct {
    const char* name;
    std::int64_t balance_units;
    const char* path;
    double amount;
    const char* error;  // nullptr: booked
    double left;
  } cases[] = {
      {"withdrawal plus fee is exactly the balance", 101000, "/api/v1/users/withdraw", 10,
       nullptr, 0},
      {"withdrawal plus fee is a unit more", 100999, "/api/v1/users/withdraw", 10, "余额不足",
       10.0999},
      {"transfer of the whole balance", 50000, "/api/v1/blockchain/wallet/transfer", 5, nullptr,
       0},
      {"transfer of a unit more", 50000, "/api/v1/blockchain/wallet/transfer", 5.0001, "余额不足",
       5},
      {"half a unit", 50000, "/api/v1/blockchain/wallet/transfer", 0.00005,
       "金额最小为 0.0001 ZEQ", 5},
      {"one unit", 50000, "/api/v1/blockchain/wallet/transfer", 0.0001, nullptr, 4.9999},
      {"a fifth decimal on a transfer", 50000, "/api/v1/blockchain/wallet/transfer", 1.23456,
       "金额最多保留4位小数（最小单位 0.0001 ZEQ）", 5},
      {"a fifth decimal on a withdrawal", 200000, "/api/v1/users/withdraw", 10.00005,
       "金额最多保留4位小数（最小单位 0.0001 ZEQ）", 20},
      {"a sum with a binary tail", 50000, "/api/v1/blockchain/wallet/transfer", 0.1 + 0.2,
       nullptr, 4.7},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh sender for each case, so left depends on that case alone. The counter keeps names
    // and email addresses distinct, as sign-up refuses one already taken.
    const Account sender = open_account("sender" + std::to_string(n++));
    credit(sender, c.balance_units);
    // The path picks the recipient, because each route refuses the other's: a transfer needs a
    // wallet of this network, and a withdrawal must not go to one.
    const std::string address = std::string(c.path).ends_with("transfer") ? bob.address
                                                                            : "TExternal000001";
    const Reply reply = api_->post(c.path, {{"amount", c.amount}, {"address", address}},
                                   sender.token);
    if (c.error) {
      EXPECT_EQ(reply.body["success"], false) << reply.text;
      EXPECT_NE(reply.error().find(c.error), std::string::npos) << reply.text;
    } else {
      EXPECT_EQ(reply.body["success"], true) << reply.text;
    }
    // Checked for refusals too, where left equals the opening balance.
    EXPECT_NEAR(balance(sender), c.left, 1e-9);
  }

  // The withdrawal page's form holds amounts to the same rule.
  const Account carl = open_account("carl");
  credit(carl, 200000);
  // The form signs in with the email and password in its own body, %40 being the encoded @, and no
  // token is sent. The password is the one open_account sets.
  const Reply form = api_->post_raw(
      "/withdraw",
      "email=carl%40example.com&password=secret-pass&amount=10.00005&address=TExternal000001",
      "application/x-www-form-urlencoded");
  EXPECT_EQ(form.status, 400);
  EXPECT_NE(form.text.find("金额最多保留4位小数"), std::string::npos);
  // Refused whole: the amount was not cut to 10.0000 and booked.
  EXPECT_EQ(balance(carl), 20.0);
}

// A wallet of this network is paid by transfer; withdrawn to, the money would
// leave the network for an address that only looks external.
TEST_F(AccountViewsTest, WithdrawalsToAWalletOfThisNetworkAreRefused) {
  // Ann has far more than the withdrawals need, so the address is the only ground for refusing
  // them.
  const Account ann = open_account("ann");
  const Account bob = open_account("bob");
  credit(ann, 1000000);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char can hold.
  auto lower = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  auto upper = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  };
  // Her own wallet and another user's, each in changed letter case as well: an exact string
  // comparison would take the altered spellings for external addresses.
  for (const std::string& address :
       {ann.address, lower(ann.address), bob.address, upper(bob.address), lower(bob.address)}) {
    SCOPED_TRACE(address);
    const Reply reply =
        api_->post("/api/v1/users/withdraw", {{"amount", 10}, {"address", address}}, ann.token);
    EXPECT_EQ(reply.body["success"], false);
    // Compared in full, since this text has to point the user to a transfer.
    EXPECT_EQ(reply.error(), "该地址是ZEQ站内钱包地址，不能提现，请使用转账");
  }
  EXPECT_EQ(balance(ann), 100.0);
  EXPECT_EQ(balance(bob), 0.0);
  EXPECT_EQ(transaction_count(ann), 1u);
}

// Bodies are given as raw text, because several of them could not be built as a JSON object. For a
// request to fail with its own message, the type, range and form of the fields have to be told
// apart.
TEST_F(AccountViewsTest, HostileBodiesAreRefusedWithAClearErrorAndBookNothing) {
  const Account ann = open_account("ann");
  const Account bob = open_account("bob");
  credit(ann, 1000000);  // 100
  const std::string to = bob.address;
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer holds, and counts as
  // too large. 1e400 is beyond even a double, so the body already fails as JSON. The \n in the
  // address is a JSON escape: the body parses, and the line break only appears in the decoded
  // text. The 129 letters make an address that is refused for its length.
  const struct {
    std::string body;
    const char* error;
  } cases[] = {
      {R"({"address":")" + to + R"("})", "缺少金额"},
      {R"({"amount":null,"address":")" + to + R"("})", "缺少金额"},
      {R"({"amount":"10","address":")" + to + R"("})", "金额必须是数字"},
      {R"({"amount":"NaN","address":")" + to + R"("})", "金额必须是数字"},
      {R"({"amount":"Infinity","address":")" + to + R"("})", "金额必须是数字"},
      {R"({"amount":true,"address":")" + to + R"("})", "金额必须是数字"},
      {R"({"amount":[10],"address":")" + to + R"("})", "金额必须是数字"},
      {R"({"amount":{"value":10},"address":")" + to + R"("})", "金额必须是数字"},
      {R"({"amount":0,"address":")" + to + R"("})", "金额必须大于0"},
      {R"({"amount":-10,"address":")" + to + R"("})", "金额必须大于0"},
      {R"({"amount":0.00001,"address":")" + to + R"("})", "金额最小为"},
      {R"({"amount":1e300,"address":")" + to + R"("})", "金额过大"},
      {R"({"amount":18446744073709551616,"address":")" + to + R"("})", "金额过大"},
      {R"({"amount":1e400,"address":")" + to + R"("})", "请求体不是有效的JSON对象"},
      {R"({"amount":10})", "缺少地址"},
      {R"({"amount":10,"address":42})", "地址必须是文本"},
      {R"({"amount":10,"address":""})", "地址不能为空"},
      {R"({"amount":10,"address":"   "})", "地址不能为空"},
      {R"({"amount":10,"address":")" + std::string(129, 'T') + R"("})", "地址过长"},
      {R"({"amount":10,"address":"T\nabc0000000"})", "地址包含非法字符"},
      {R"([10, "T"])", "请求体不是有效的JSON对象"},
      {"amount=10&address=T", "请求体不是有效的JSON对象"},
      {"", "请求体不是有效的JSON对象"},
  };
  // Both routes must give the same messages. On the withdrawal route bob's address would itself be
  // refused as a wallet of this network, so getting the amount errors there shows that the amount
  // is judged first.
  for (const char* path : {"/api/v1/users/withdraw", "/api/v1/blockchain/wallet/transfer"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(path) + " " + c.body);
      const Reply reply = api_->post_raw(path, c.body, "application/json", ann.token);
      EXPECT_EQ(reply.status, 400);
      EXPECT_EQ(reply.body["success"], false);
      EXPECT_NE(reply.error().find(c.error), std::string::npos)
          << reply.text;
    }
  }
  EXPECT_EQ(balance(ann), 100.0);
  EXPECT_EQ(transaction_count(ann), 1u);
  EXPECT_EQ(transaction_count(bob), 0u);
}

// A client that got no answer may send its request again with the same requestId. The second reply
// must then be a success that names the first booking, with the money taken once.
TEST_F(AccountViewsTest, ARequestSentAgainIsBookedOnce) {
  const Account ann = open_account("ann");
  const Account bob = open_account("bob");
  credit(ann, 1000000);  // 100
  // The withdrawal costs its amount plus the fee, 10 + 0.1; the transfer costs just its amount.
  const struct {
    const char* path;
    json body;
    double cost;  // what one booking takes from the balance
  } cases[] = {
      {"/api/v1/users/withdraw",
       {{"amount", 10}, {"address", "TExternal000001"}, {"requestId", "retry-withdraw-0001"}},
       10.1},
      {"/api/v1/blockchain/wallet/transfer",
       {{"amount", 4}, {"address", bob.address}, {"requestId", "retry-transfer-0001"}},
       4},
  };
  // Runs from 100 to 89.9 after the withdrawal and 85.9 after the transfer. Repeated subtraction
  // leaves binary tails, hence the comparisons with a tolerance.
  double expected = 100;
  std::vector<json> first_ids;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::size_t rows_before = transaction_count(ann);
    // The two requests are identical to the byte; only the second should find the id already used.
    const Reply first = api_->post(c.path, c.body, ann.token);
    const Reply again = api_->post(c.path, c.body, ann.token);
    ASSERT_EQ(first.body["success"], true) << first.text;
    ASSERT_EQ(again.body["success"], true) << again.text;
    EXPECT_EQ(again.body["data"]["transactionId"], first.body["data"]["transactionId"]);
    // Kept to show further down that bob's request with the same id gets a booking of its own.
    first_ids.push_back(first.body["data"]["transactionId"]);
    expected -= c.cost;
    EXPECT_NEAR(balance(ann), expected, 1e-9);
    // A withdrawal books two rows (itself and its fee), a transfer one.
    EXPECT_EQ(transaction_count(ann) - rows_before, c.cost > 10 ? 2u : 1u);
  }
  EXPECT_NEAR(balance(bob), 4, 1e-9);

  // The same id with anything changed is a mistake, not a retry.
  const Account carl = open_account("carl");
  // Amount, recipient or route differs from the request that first used the id. The route case
  // sends the withdrawal's id to the transfer route, so an account's ids are shared by both routes
  // and not counted for each separately.
  const struct {
    const char* change;
    const char* path;
    json body;
  } mismatches[] = {
      {"amount", cases[0].path,
       {{"amount", 20}, {"address", "TExternal000001"}, {"requestId", "retry-withdraw-0001"}}},
      {"address", cases[0].path,
       {{"amount", 10}, {"address", "TExternal000002"}, {"requestId", "retry-withdraw-0001"}}},
      {"route", cases[1].path,
       {{"amount", 10}, {"address", bob.address}, {"requestId", "retry-withdraw-0001"}}},
      {"transfer's recipient", cases[1].path,
       {{"amount", 4}, {"address", carl.address}, {"requestId", "retry-transfer-0001"}}},
      {"transfer's amount", cases[1].path,
       {{"amount", 5}, {"address", bob.address}, {"requestId", "retry-transfer-0001"}}},
  };
  for (const auto& m : mismatches) {
    SCOPED_TRACE(m.change);
    const Reply mismatch = api_->post(m.path, m.body, ann.token);
    EXPECT_EQ(mismatch.body["success"], false);
    EXPECT_EQ(mismatch.error(), "请求标识已用于另一笔申请");
  }
  // Still 85.9: a mismatch neither books the new request nor repeats or undoes the old one.
  EXPECT_NEAR(balance(ann), expected, 1e-9);
  EXPECT_NEAR(balance(bob), 4, 1e-9);
  EXPECT_EQ(balance(carl), 0.0);
  // Without an id, or with a new one, each request is a new booking.
  json fresh = cases[1].body;
  fresh["requestId"] = "retry-transfer-0002";
  EXPECT_EQ(api_->post(cases[1].path, fresh, ann.token).body["success"], true);
  fresh.erase("requestId");
  EXPECT_EQ(api_->post(cases[1].path, fresh, ann.token).body["success"], true);
  // Two more transfers of 4, which leaves 77.9. Without the id, a body that matches an earlier one
  // is not taken for a retry.
  EXPECT_NEAR(balance(ann), expected - 8, 1e-9);

  // Ids belong to their account: bob's use of ann's id is his own request.
  credit(bob, 100000);
  json bobs = cases[0].body;
  const Reply other = api_->post(cases[0].path, bobs, bob.token);
  EXPECT_EQ(other.body["success"], true) << other.text;
  EXPECT_NE(other.body["data"]["transactionId"], first_ids[0]);
  // Bob received three transfers of 4 and a credit of 10, then paid 10.1 for his withdrawal: 11.9.
  EXPECT_NEAR(balance(bob), 3 * 4 + 10 - 10.1, 1e-9);
}

// The ids are too short, too long, hold a space or markup, or are not text at all. Amount and
// recipient are good, so the id alone is the reason for the refusal; it is not dropped to let the
// request through unprotected against a repeat.
TEST_F(AccountViewsTest, MalformedRequestIdsAreRefusedAndBookNothing) {
  const Account ann = open_account("ann");
  const Account bob = open_account("bob");
  credit(ann, 1000000);
  for (const json& id : {json("short"), json(std::string(65, 'a')), json("has space 01"),
                         json("<b>x</b>-123"), json(12345678), json::array({"retry-0001"})}) {
    SCOPED_TRACE(id.dump());
    const Reply reply = api_->post("/api/v1/blockchain/wallet/transfer",
                                   {{"amount", 1}, {"address", bob.address}, {"requestId", id}},
                                   ann.token);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.error(), "请求标识无效");
  }
  EXPECT_EQ(balance(ann), 100.0);
}

TEST_F(AccountViewsTest, AccountRoutesNeedASignIn) {
  // any-node does not exist, yet the answer is 401 and not 404: the session is checked before the
  // node is looked up.
  for (const char* path : {"/api/v1/users/earnings/ranking", "/api/v1/compute/nodes/any-node"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(api_->get(path).status, 401);
  }
  const Reply reply =
      api_->post("/api/v1/blockchain/wallet/transfer", {{"amount", 1}, {"address", "T1"}});
  // The address is no wallet either, but the absent session is reported first.
  EXPECT_EQ(reply.status, 401);
  EXPECT_EQ(reply.body["success"], false);
}

// Ten requests race for a balance that covers three. If checking the balance and booking the
// request were separate steps, several could pass the check on the same money.
TEST_F(AccountViewsTest, RequestsArrivingTogetherCannotOverdraw) {
  constexpr int kRequests = 10;
  const Account ann = open_account("ann");
  const Account bob = open_account("bob");
  // Three withdrawals take 30.3 and three transfers 30, so between 0.2 and 0.5 is left, too little
  // for a fourth.
  credit(ann, 305000);  // 30.5: room for three of the requests below, whatever their mix
  std::atomic<int> accepted{0};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    // The index is captured by value because the loop changes it while the threads run. The rest
    // is captured by reference and outlives them, as they are joined below.
    threads.emplace_back([&, i] {
      // A client for each thread, so the requests are not queued behind one another in a shared
      // one.
      ApiClient client(service_->port());
      // Requests 0 and 5 are withdrawals and the other eight transfers, so the two routes must
      // guard the balance against each other as well.
      const bool withdraw = i % 5 == 0;
      const std::string path =
          withdraw ? "/api/v1/users/withdraw" : "/api/v1/blockchain/wallet/transfer";
      const json body = {{"amount", 10},
                         {"address", withdraw ? std::string("TExternal000001") : bob.address}};
      // A start gate: each thread reports in and then spins until all ten have, so the posts go
      // out as close together as possible.
      ++ready;
      while (ready < kRequests) std::this_thread::yield();
      if (client.post(path, body, ann.token).body["success"] == true) ++accepted;
    });
  }
  // Joined before the counter and the balance are read; a request still under way would make both
  // unsettled.
  for (std::thread& t : threads) t.join();

  EXPECT_EQ(accepted, 3);
  const double left = balance(ann);
  EXPECT_GE(left, 0.0);
  // Every accepted request shows in the list, and the balance accounts for each.
  double spent = 0;
  int booked = 0;
  for (const json& tx : data("/api/v1/zeq-transactions", ann.token)) {
    const std::string type = tx["type"];
    if (type == "withdraw" || type == "transfer") ++booked;
    // Fees count as spent as well. With one withdrawal and two transfers this comes to 30.1 and
    // 0.4 must be left. Ann receives nothing here, so each row other than her earnings is money
    // going out.
    if (type != "earnings") spent += tx["amount"].get<double>();
  }
  // Matches the number of accepted replies: a request that was answered with success but not
  // booked, or booked but refused, would show here.
  EXPECT_EQ(booked, 3);
  EXPECT_NEAR(left, 30.5 - spent, 1e-9);
}

}  // namespace
}  // namespace zeq::service::testing
