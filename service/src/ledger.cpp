/*
 * Keeps accounts' money as rows of whole units and works out balances by summing those rows. The
 * reading methods run their queries inside store_.read and shape the rows as JSON. The two that
 * move money do all their database work in one store_.write call: look for an earlier booking
 * under the request id, check the balance, insert the rows, then remember the outcome for a
 * repeat. Refusals are returned and not remembered, so the same id can be tried again after one.
 */
#include "ledger.h"

#include "nodes.h"
#include "tasks.h"

#include <algorithm>
#include <optional>

namespace zeq::service {

using nlohmann::json;

namespace {

// Earnings older than the listed ones are summed per day and kind, so that the
// client's period sums stay right without sending every record.
constexpr std::int64_t kSummaryDays = 40;
constexpr int kListedTransactions = 100;
constexpr int kListedReferrals = 100;
constexpr std::int64_t kDayMs = 24 * 60 * 60 * 1000;
constexpr std::int64_t kActiveReferralWindowMs = kDayMs;

// SUM over no rows still yields one row, holding NULL, which is read as 0. The statement must have
// its parameters bound already.
std::int64_t single_integer(Statement& st) {
  st.step();
  return st.is_null(0) ? 0 : st.integer(0);
}

// The SQL must have one parameter, the user id, and return a single sum.
std::int64_t sum_for(Database& db, const char* sql, std::int64_t user_id) {
  Statement st(db, sql);
  st.bind_all(user_id);
  return single_integer(st);
}

// Referral commission is included, since it is booked in the same table under its own
// earnings_type.
std::int64_t total_earned(Database& db, std::int64_t user_id) {
  return sum_for(db, "SELECT SUM(amount_units) FROM earnings WHERE user_id = ?", user_id);
}

std::int64_t total_withdrawn(Database& db, std::int64_t user_id) {
  return sum_for(db, "SELECT SUM(amount_units) FROM withdrawals WHERE user_id = ?", user_id);
}

// Fees have a table of their own, so the total withdrawn shown to the client does not contain
// them.
std::int64_t total_fees(Database& db, std::int64_t user_id) {
  return sum_for(db, "SELECT SUM(amount_units) FROM fees WHERE user_id = ?", user_id);
}

std::int64_t total_sent(Database& db, std::int64_t user_id) {
  return sum_for(db, "SELECT SUM(amount_units) FROM transfers WHERE from_user_id = ?", user_id);
}

std::int64_t total_received(Database& db, std::int64_t user_id) {
  return sum_for(db, "SELECT SUM(amount_units) FROM transfers WHERE to_user_id = ?", user_id);
}

// This formula decides what an account may spend, so a new kind of money movement needs a term
// here. Earned 50, withdrawn 10, fee 0.1, sent 5 and received 2 give 36.9.
std::int64_t balance_of(Database& db, std::int64_t user_id) {
  return total_earned(db, user_id) - total_withdrawn(db, user_id) - total_fees(db, user_id) -
         total_sent(db, user_id) + total_received(db, user_id);
}

// Refusals made before the balance is read leave it at 0, which then means "not looked up" rather
// than an empty account.
WithdrawalOutcome refused(std::string error, std::int64_t balance_units = 0) {
  WithdrawalOutcome outcome;
  outcome.error = std::move(error);
  outcome.balance_units = balance_units;
  return outcome;
}

// One prefix per table, so ids stay unique across the merged list.
std::string transaction_id(const std::string& kind, std::int64_t row) {
  // The kinds must match those in the SQL of transactions. Both "transfer" and "receive" fall
  // through to the last prefix because they show the same row from two sides: row 7 is tx_t7 for
  // sender and recipient alike.
  const char* prefix = kind == "earnings"   ? "tx_e"
                       : kind == "withdraw" ? "tx_w"
                       : kind == "fee"      ? "tx_f"
                                            : "tx_t";
  return prefix + std::to_string(row);
}

// A withdrawal or transfer as the client asked for it.
struct MoneyRequest {
  const char* kind;
  std::int64_t units;
  // Held by reference, so a MoneyRequest must not outlive the string it was built from.
  const std::string& address;
};

// The answer to a request id booked before: what was booked then, or a
// refusal when the id comes back with a different request.
std::optional<WithdrawalOutcome> replay(Database& db, std::int64_t user_id,
                                        const std::string& request_id,
                                        const MoneyRequest& request) {
  // Without an id there is nothing to recognise a repeat by, and two equal requests are booked as
  // two.
  if (request_id.empty()) return std::nullopt;
  Statement st(db,
               "SELECT kind, amount_units, address, fee_units, transaction_id "
               "FROM money_requests WHERE user_id = ? AND request_id = ?");
  // Ids are looked up per account, so two accounts may use the same one.
  st.bind_all(user_id, request_id);
  if (!st.step()) return std::nullopt;
  // The balance is the present one, also in the answer to a repeat; the fee and transaction id are
  // those of the first booking.
  const std::int64_t balance = balance_of(db, user_id);
  // All three must agree. An id first used to withdraw 10 and sent again with 20 is refused, as
  // the old answer would make the caller believe that 20 had been booked.
  if (st.text(0) != request.kind || st.integer(1) != request.units ||
      st.text(2) != request.address) {
    return refused("请求标识已用于另一笔申请", balance);
  }
  return WithdrawalOutcome{true, {}, balance, st.integer(3), st.text(4)};
}

// To be called in the same write as the booking and only after it succeeded, since replay reports
// whatever it finds here as a success.
void remember(Database& db, std::int64_t user_id, const std::string& request_id,
              const MoneyRequest& request, const WithdrawalOutcome& outcome) {
  if (request_id.empty()) return;
  Statement st(db,
               "INSERT INTO money_requests(user_id, request_id, kind, amount_units, address, "
               "fee_units, transaction_id) VALUES(?, ?, ?, ?, ?, ?, ?)");
  st.bind_all(user_id, request_id, std::string(request.kind), request.units, request.address,
              outcome.fee_units, outcome.transaction_id);
  st.run();
}

// The task id is passed as json rather than text so that it can be null, as it is for summed
// records.
json earning_record(std::int64_t units, const std::string& type, const json& task_id,
                    const std::string& description, std::int64_t created_ms) {
  return {{"amount", units_value(units)},
          {"earnings_type", type},
          {"task_id", task_id},
          {"description", description},
          {"created_at", iso_utc(created_ms)}};
}

}  // namespace

json Ledger::earnings(std::int64_t user_id) {
  // The 40 days limit only the summed records; the listed ones are limited by number, however old
  // they are.
  const std::int64_t since = config_.now_ms() - kSummaryDays * kDayMs;
  return store_.read([&](Database& db) {
    json records = json::array();
    std::int64_t oldest_listed = 0;
    Statement listed(db,
                     "SELECT id, amount_units, earnings_type, task_id, description, created_ms "
                     "FROM earnings WHERE user_id = ? ORDER BY id DESC LIMIT ?");
    listed.bind_all(user_id, config_.listed_earnings);
    while (listed.step()) {
      // Rows come with the highest id first, so after the loop this holds the lowest listed id.
      // The sums below take only ids under it, and no record is counted twice.
      oldest_listed = listed.integer(0);
      json task_id = listed.is_null(3) ? json(nullptr) : json(listed.text(3));
      records.push_back(earning_record(listed.integer(1), listed.text(2), task_id,
                                       listed.text(4), listed.integer(5)));
    }
    // A shorter list already holds everything, so there is nothing to sum. With a limit of 500 and
    // 620 earnings, 500 are listed and the other 120 are summed, as far as they fall within the 40
    // days.
    if (records.size() == static_cast<std::size_t>(config_.listed_earnings)) {
      Statement summed(db,
                       "SELECT strftime('%Y-%m-%d', created_ms / 1000, 'unixepoch') AS day, "
                       "earnings_type, SUM(amount_units), COUNT(*), MAX(created_ms) "
                       "FROM earnings WHERE user_id = ? AND id < ? AND created_ms >= ? "
                       "GROUP BY day, earnings_type ORDER BY day DESC, earnings_type");
      summed.bind_all(user_id, oldest_listed, since);
      while (summed.step()) {
        // The latest time in the group stands for the whole group; it lies in the same UTC day, so
        // the record keeps the right date. Three rewards of 2 on one day become one record of 6
        // whose text gives the count 3.
        records.push_back(earning_record(
            summed.integer(2), summed.text(1), nullptr,
            summed.text(0) + " 共" + std::to_string(summed.integer(3)) + "笔汇总",
            summed.integer(4)));
      }
    }
    // Taken from all rows rather than from the records above, so earnings too old for the sums
    // still count.
    const double total = units_value(total_earned(db, user_id));
    return json{{"total", total}, {"totalEarnings", total}, {"earnings", std::move(records)}};
  });
}

json Ledger::wallet(const User& user) {
  // Only nodes heard from within this window add to the computing power, so it falls when nodes go
  // quiet.
  const std::int64_t online_since = config_.now_ms() - kOnlineWindowMs;
  return store_.read([&](Database& db) {
    const std::int64_t earned = total_earned(db, user.id);
    const std::int64_t withdrawn = total_withdrawn(db, user.id);
    Statement power(db,
                    "SELECT SUM(compute_power) FROM nodes WHERE user_id = ? AND last_seen_ms >= ?");
    power.bind_all(user.id, online_since);
    // Amounts go out as text here, while the lists of earnings and transactions give them as
    // numbers.
    return json{{"address", user.wallet_address},
                {"balance", units_text(balance_of(db, user.id))},
                {"totalEarned", units_text(earned)},
                {"totalWithdrawn", units_text(withdrawn)},
                {"computingPower", single_integer(power)}};
  });
}

json Ledger::transactions(const User& user) {
  return store_.read([&](Database& db) {
    // Amounts are positive; the type says which way the money went. Readers
    // take `toAddress`, else `fromAddress`, as the other party, so incoming
    // rows carry only the sender. A withdrawal sorts before the fee booked with it.
    Statement st(db,
                 "SELECT kind, id, amount_units, created_ms, counterpart, description FROM ("
                 " SELECT 'earnings' AS kind, 0 AS rank, id, amount_units, created_ms,"
                 "  NULL AS counterpart, description FROM earnings WHERE user_id = ?1"
                 " UNION ALL SELECT 'withdraw', 1, id, amount_units, created_ms, address, '提现'"
                 "  FROM withdrawals WHERE user_id = ?1"
                 " UNION ALL SELECT 'fee', 2, id, amount_units, created_ms, NULL, '提现手续费'"
                 "  FROM fees WHERE user_id = ?1"
                 " UNION ALL SELECT 'transfer', 3, t.id, t.amount_units, t.created_ms,"
                 "  u.wallet_address, '转账' FROM transfers t JOIN users u ON u.id = t.to_user_id"
                 "  WHERE t.from_user_id = ?1"
                 " UNION ALL SELECT 'receive', 4, t.id, t.amount_units, t.created_ms,"
                 "  u.wallet_address, '收款' FROM transfers t JOIN users u ON u.id = t.from_user_id"
                 "  WHERE t.to_user_id = ?1"
                 ") ORDER BY created_ms DESC, rank, id DESC LIMIT ?2");
    // The numbered parameters are reused: the first value fills ?1 in every branch of the union,
    // the second is the limit on the merged list.
    st.bind_all(user.id, kListedTransactions);
    json list = json::array();
    while (st.step()) {
      const std::string kind = st.text(0);
      // These kinds take money out of the account; "earnings" and "receive" bring it in.
      const bool outgoing = kind == "withdraw" || kind == "fee" || kind == "transfer";
      json record = {{"id", transaction_id(kind, st.integer(1))},
                     {"type", kind},
                     {"amount", units_value(st.integer(2))},
                     {"createdAt", iso_utc(st.integer(3))},
                     {"status", "success"},
                     {"description", st.text(5)}};
      if (outgoing) {
        record["fromAddress"] = user.wallet_address;
        // Only a fee has no counterpart among the outgoing kinds, so the network is shown as its
        // recipient.
        record["toAddress"] = st.is_null(4) ? json("ZEQ-NETWORK") : json(st.text(4));
      } else {
        // Earnings have no counterpart and show the network as sender; for "receive" it is the
        // sender's wallet.
        record["fromAddress"] = st.is_null(4) ? json("ZEQ-NETWORK") : json(st.text(4));
      }
      list.push_back(std::move(record));
    }
    return list;
  });
}

json Ledger::referral_info(const User& user) {
  const std::int64_t active_since = config_.now_ms() - kActiveReferralWindowMs;
  return store_.read([&](Database& db) {
    Statement total(db, "SELECT COUNT(*) FROM users WHERE referred_by = ?");
    total.bind_all(user.id);
    // The join gives a row per node, so DISTINCT is needed: a referred user with three active
    // nodes counts once. Users without a node seen in the last day drop out.
    Statement active(db,
                     "SELECT COUNT(DISTINCT u.id) FROM users u JOIN nodes n ON n.user_id = u.id "
                     "WHERE u.referred_by = ? AND n.last_seen_ms >= ?");
    active.bind_all(user.id, active_since);
    Statement earned(db,
                     "SELECT SUM(amount_units) FROM earnings "
                     "WHERE user_id = ? AND earnings_type = 'referral_level1'");
    earned.bind_all(user.id);
    return json{{"code", user.referral_code},
                {"totalReferrals", single_integer(total)},
                {"activeReferrals", single_integer(active)},
                {"totalEarnings", units_text(single_integer(earned))},
                {"commissionRate", config_.commission_percent}};
  });
}

json Ledger::referral_users(std::int64_t user_id) {
  const std::int64_t active_since = config_.now_ms() - kActiveReferralWindowMs;
  return store_.read([&](Database& db) {
    Statement st(db,
                 "SELECT u.username, u.created_ms, "
                 "EXISTS(SELECT 1 FROM nodes n WHERE n.user_id = u.id AND n.last_seen_ms >= ?), "
                 "(SELECT SUM(e.amount_units) FROM earnings e "
                 " WHERE e.user_id = ? AND e.source_user_id = u.id) "
                 "FROM users u WHERE u.referred_by = ? ORDER BY u.id DESC LIMIT ?");
    // Values follow the question marks in the text, and those of the subqueries come first. The
    // user id appears twice: as the owner of the earnings, then as the referrer.
    st.bind_all(active_since, user_id, user_id, kListedReferrals);
    json users = json::array();
    while (st.step()) {
      // A referred user who has brought in nothing yet has a NULL sum, shown as 0.
      users.push_back({{"username", st.text(0)},
                       {"registeredAt", iso_utc(st.integer(1))},
                       {"status", st.integer(2) ? "active" : "inactive"},
                       {"contributedEarnings", units_text(st.is_null(3) ? 0 : st.integer(3))}});
    }
    return users;
  });
}

WithdrawalOutcome Ledger::withdraw(std::int64_t user_id, std::int64_t units,
                                   const std::string& address, const std::string& request_id) {
  // The ranges are spelled out so that the result does not depend on a locale; bytes outside ASCII
  // fail.
  const bool address_ok =
      address.size() >= 10 && address.size() <= 64 &&
      std::all_of(address.begin(), address.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      });
  if (!address_ok) return refused("提现地址格式不正确");
  // The texts here and at the balance check spell out the minimum and the fee, so they must change
  // together with the constants.
  if (units < kMinimumWithdrawalUnits) return refused("最小提现额度为 10 ZEQ");
  // Read once so that the withdrawal and its fee carry the same time; the ordering in transactions
  // needs that to show the two in sequence.
  const std::int64_t now = config_.now_ms();
  const MoneyRequest request{"withdraw", units, address};
  return store_.write([&](Database& db) -> WithdrawalOutcome {
    // This has to come before the balance check. With 15 in the account, a withdrawal of 10 leaves
    // 4.9; its repeat would then be refused for lack of money although the first one was booked.
    if (auto earlier = replay(db, user_id, request_id, request)) return *earlier;
    // Money for a wallet of this network, the account's own included, moves by
    // transfer: withdrawn, it would leave the network and never arrive.
    Statement wallet(db, "SELECT 1 FROM users WHERE wallet_address = ? COLLATE NOCASE");
    // The comparison ignores case, so an address of this network typed in other capitals is
    // recognised too.
    wallet.bind_all(address);
    if (wallet.step()) return refused("该地址是ZEQ站内钱包地址，不能提现，请使用转账");
    const std::int64_t balance = balance_of(db, user_id);
    // The fee is taken off the balance instead of being added to the amount, as a huge amount plus
    // the fee could overflow. A balance of 10.1 allows a withdrawal of 10 and ends at 0; with
    // 10.05, 10 exceeds 9.95 and is refused.
    if (units > balance - kWithdrawalFeeUnits) {
      return refused("余额不足（提现另收手续费 0.1 ZEQ）", balance);
    }
    Statement st(db,
                 "INSERT INTO withdrawals(user_id, amount_units, address, created_ms) "
                 "VALUES(?, ?, ?, ?)");
    st.bind_all(user_id, units, address, now);
    st.run();
    // Must be read before the fee is inserted, which would replace the last id. The fee row refers
    // to it, and so does the transaction id.
    const std::int64_t withdrawal = db.last_insert_id();
    Statement fee(db,
                  "INSERT INTO fees(user_id, withdrawal_id, amount_units, created_ms) "
                  "VALUES(?, ?, ?, ?)");
    fee.bind_all(user_id, withdrawal, kWithdrawalFeeUnits, now);
    fee.run();
    // The new balance is worked out from the one read above, less the amount and the fee, without
    // summing the tables again.
    const WithdrawalOutcome booked{true, {}, balance - units - kWithdrawalFeeUnits,
                                   kWithdrawalFeeUnits, transaction_id("withdraw", withdrawal)};
    remember(db, user_id, request_id, request, booked);
    return booked;
  });
}

WithdrawalOutcome Ledger::transfer(const User& sender, std::int64_t units,
                                   const std::string& address, const std::string& request_id) {
  // A negative amount would pass the balance check below and, once summed, move money from the
  // recipient to the sender.
  if (units <= 0) return refused("转账金额无效");
  // Decided from the sender's own record, before the database is touched.
  if (address == sender.wallet_address) return refused("不能转账给自己的钱包");
  const std::int64_t now = config_.now_ms();
  const MoneyRequest request{"transfer", units, address};
  return store_.write([&](Database& db) -> WithdrawalOutcome {
    // As for a withdrawal, a repeat gets its first answer even if the balance no longer covers the
    // amount.
    if (auto earlier = replay(db, sender.id, request_id, request)) return *earlier;
    Statement find(db, "SELECT id FROM users WHERE wallet_address = ?");
    find.bind_all(address);
    if (!find.step()) return refused("收款地址不存在");
    const std::int64_t recipient = find.integer(0);
    const std::int64_t balance = balance_of(db, sender.id);
    // Transfers carry no fee, so the whole balance can be sent: 5 out of 5 leaves 0.
    if (units > balance) return refused("余额不足", balance);
    Statement st(db,
                 "INSERT INTO transfers(from_user_id, to_user_id, amount_units, created_ms) "
                 "VALUES(?, ?, ?, ?)");
    st.bind_all(sender.id, recipient, units, now);
    st.run();
    // The last id is read here because remember inserts a row of its own afterwards.
    const WithdrawalOutcome booked{true, {}, balance - units, 0,
                                   transaction_id("transfer", db.last_insert_id())};
    remember(db, sender.id, request_id, request, booked);
    return booked;
  });
}

json Ledger::ranking(int limit) {
  return store_.read([&](Database& db) {
    // Ranks by what was earned, so withdrawals and transfers do not move anyone. The join leaves
    // out users without earnings, and equal totals are ordered by the lower id to keep the order
    // stable.
    Statement st(db,
                 "SELECT u.id, u.username, SUM(e.amount_units) AS total "
                 "FROM earnings e JOIN users u ON u.id = e.user_id "
                 "GROUP BY u.id ORDER BY total DESC, u.id LIMIT ?");
    st.bind_all(limit);
    json list = json::array();
    while (st.step()) {
      list.push_back({{"user_id", st.integer(0)},
                      {"username", st.text(1)},
                      {"total_earnings", units_value(st.integer(2))}});
    }
    return list;
  });
}

std::optional<json> Ledger::node(std::int64_t user_id, const std::string& node_id) {
  // The same window as in wallet, so a node shown as online here is one whose power is counted
  // there.
  const std::int64_t online_since = config_.now_ms() - kOnlineWindowMs;
  return store_.read([&](Database& db) -> std::optional<json> {
    // Tasks are matched by node and by account, so work done on this node under another account is
    // not counted.
    Statement st(db,
                 "SELECT n.id, n.node_name, n.platform, n.cpu_cores, n.memory_total, "
                 "n.compute_power, n.registered_ms, n.last_seen_ms, "
                 "(SELECT COUNT(*) FROM tasks t WHERE t.node_id = n.id AND t.user_id = n.user_id "
                 " AND t.state = 'done'), "
                 "(SELECT SUM(t.earned_units) FROM tasks t WHERE t.node_id = n.id "
                 " AND t.user_id = n.user_id AND t.state = 'done') "
                 "FROM nodes n WHERE n.id = ? AND n.user_id = ?");
    st.bind_all(node_id, user_id);
    // A node of another account gives the same empty result as one that does not exist.
    if (!st.step()) return std::nullopt;
    // The id is sent under two keys with the same value. A node without finished tasks has a NULL
    // sum, which becomes 0.
    return json{{"id", st.text(0)},
                {"nodeId", st.text(0)},
                {"node_name", st.text(1)},
                {"platform", st.text(2)},
                {"cpuCores", st.integer(3)},
                {"memoryTotal", st.integer(4)},
                {"computePower", st.integer(5)},
                {"registeredAt", iso_utc(st.integer(6))},
                {"lastSeenAt", iso_utc(st.integer(7))},
                {"status", st.integer(7) >= online_since ? "online" : "offline"},
                {"tasksCompleted", st.integer(8)},
                {"earnings", units_value(st.is_null(9) ? 0 : st.integer(9))}};
  });
}

}  // namespace zeq::service
