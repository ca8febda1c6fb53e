#include "ledger.h"

#include "nodes.h"
#include "tasks.h"

#include <algorithm>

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

std::int64_t single_integer(Statement& st) {
  st.step();
  return st.is_null(0) ? 0 : st.integer(0);
}

std::int64_t total_earned(Database& db, std::int64_t user_id) {
  Statement st(db, "SELECT SUM(amount_units) FROM earnings WHERE user_id = ?");
  st.bind_all(user_id);
  return single_integer(st);
}

std::int64_t total_withdrawn(Database& db, std::int64_t user_id) {
  Statement st(db, "SELECT SUM(amount_units) FROM withdrawals WHERE user_id = ?");
  st.bind_all(user_id);
  return single_integer(st);
}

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
  const std::int64_t since = config_.now_ms() - kSummaryDays * kDayMs;
  return store_.read([&](Database& db) {
    json records = json::array();
    std::int64_t oldest_listed = 0;
    Statement listed(db,
                     "SELECT id, amount_units, earnings_type, task_id, description, created_ms "
                     "FROM earnings WHERE user_id = ? ORDER BY id DESC LIMIT ?");
    listed.bind_all(user_id, config_.listed_earnings);
    while (listed.step()) {
      oldest_listed = listed.integer(0);
      json task_id = listed.is_null(3) ? json(nullptr) : json(listed.text(3));
      records.push_back(earning_record(listed.integer(1), listed.text(2), task_id,
                                       listed.text(4), listed.integer(5)));
    }
    if (records.size() == static_cast<std::size_t>(config_.listed_earnings)) {
      Statement summed(db,
                       "SELECT strftime('%Y-%m-%d', created_ms / 1000, 'unixepoch') AS day, "
                       "earnings_type, SUM(amount_units), COUNT(*), MAX(created_ms) "
                       "FROM earnings WHERE user_id = ? AND id < ? AND created_ms >= ? "
                       "GROUP BY day, earnings_type ORDER BY day DESC, earnings_type");
      summed.bind_all(user_id, oldest_listed, since);
      while (summed.step()) {
        records.push_back(earning_record(
            summed.integer(2), summed.text(1), nullptr,
            summed.text(0) + " 共" + std::to_string(summed.integer(3)) + "笔汇总",
            summed.integer(4)));
      }
    }
    const double total = units_value(total_earned(db, user_id));
    return json{{"total", total}, {"totalEarnings", total}, {"earnings", std::move(records)}};
  });
}

json Ledger::wallet(const User& user) {
  const std::int64_t online_since = config_.now_ms() - kOnlineWindowMs;
  return store_.read([&](Database& db) {
    const std::int64_t earned = total_earned(db, user.id);
    const std::int64_t withdrawn = total_withdrawn(db, user.id);
    Statement power(db,
                    "SELECT SUM(compute_power) FROM nodes WHERE user_id = ? AND last_seen_ms >= ?");
    power.bind_all(user.id, online_since);
    return json{{"address", user.wallet_address},
                {"balance", units_text(earned - withdrawn)},
                {"totalEarned", units_text(earned)},
                {"totalWithdrawn", units_text(withdrawn)},
                {"computingPower", single_integer(power)}};
  });
}

json Ledger::transactions(const User& user) {
  return store_.read([&](Database& db) {
    struct Row {
      std::int64_t created_ms;
      json record;
    };
    std::vector<Row> rows;
    Statement earned(db,
                     "SELECT id, amount_units, created_ms, description FROM earnings "
                     "WHERE user_id = ? ORDER BY created_ms DESC, id DESC LIMIT ?");
    earned.bind_all(user.id, kListedTransactions);
    while (earned.step()) {
      rows.push_back({earned.integer(2),
                      {{"id", "tx_e" + std::to_string(earned.integer(0))},
                       {"type", "earnings"},
                       {"amount", units_value(earned.integer(1))},
                       {"createdAt", iso_utc(earned.integer(2))},
                       {"status", "success"},
                       {"fromAddress", "ZEQ-NETWORK"},
                       {"toAddress", user.wallet_address},
                       {"description", earned.text(3)}}});
    }
    Statement withdrawn(db,
                        "SELECT id, amount_units, created_ms, address FROM withdrawals "
                        "WHERE user_id = ? ORDER BY created_ms DESC, id DESC LIMIT ?");
    withdrawn.bind_all(user.id, kListedTransactions);
    while (withdrawn.step()) {
      rows.push_back({withdrawn.integer(2),
                      {{"id", "tx_w" + std::to_string(withdrawn.integer(0))},
                       {"type", "withdraw"},
                       {"amount", units_value(withdrawn.integer(1))},
                       {"createdAt", iso_utc(withdrawn.integer(2))},
                       {"status", "success"},
                       {"fromAddress", user.wallet_address},
                       {"toAddress", withdrawn.text(3)},
                       {"description", "提现"}}});
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Row& a, const Row& b) { return a.created_ms > b.created_ms; });
    json list = json::array();
    for (std::size_t i = 0; i < rows.size() && i < kListedTransactions; ++i) {
      list.push_back(std::move(rows[i].record));
    }
    return list;
  });
}

json Ledger::referral_info(const User& user) {
  const std::int64_t active_since = config_.now_ms() - kActiveReferralWindowMs;
  return store_.read([&](Database& db) {
    Statement total(db, "SELECT COUNT(*) FROM users WHERE referred_by = ?");
    total.bind_all(user.id);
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
    st.bind_all(active_since, user_id, user_id, kListedReferrals);
    json users = json::array();
    while (st.step()) {
      users.push_back({{"username", st.text(0)},
                       {"registeredAt", iso_utc(st.integer(1))},
                       {"status", st.integer(2) ? "active" : "inactive"},
                       {"contributedEarnings", units_text(st.is_null(3) ? 0 : st.integer(3))}});
    }
    return users;
  });
}

WithdrawalOutcome Ledger::withdraw(std::int64_t user_id, std::int64_t units,
                                   const std::string& address) {
  const bool address_ok =
      address.size() >= 10 && address.size() <= 64 &&
      std::all_of(address.begin(), address.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      });
  if (!address_ok) return {false, "提现地址格式不正确", 0};
  if (units < kMinimumWithdrawalUnits) return {false, "最小提现额度为 10 ZEQ", 0};
  const std::int64_t now = config_.now_ms();
  return store_.write([&](Database& db) -> WithdrawalOutcome {
    const std::int64_t balance = total_earned(db, user_id) - total_withdrawn(db, user_id);
    if (units > balance) return {false, "余额不足", balance};
    Statement st(db,
                 "INSERT INTO withdrawals(user_id, amount_units, address, created_ms) "
                 "VALUES(?, ?, ?, ?)");
    st.bind_all(user_id, units, address, now);
    st.run();
    return {true, {}, balance - units};
  });
}

}  // namespace zeq::service
