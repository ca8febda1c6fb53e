// What an account has earned, withdrawn and brought in by referral, derived
// from the booked records.
#pragma once

#include "accounts.h"
#include "config.h"
#include "money.h"
#include "store.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace zeq::service {

// What a withdrawal or a transfer came to. On refusal nothing was booked.
struct WithdrawalOutcome {
  bool accepted = false;
  std::string error;
  std::int64_t balance_units = 0;   // after the booking, or as it stood when refused
  std::int64_t fee_units = 0;
  std::string transaction_id;       // as the transaction list names it
};

inline constexpr std::int64_t kMinimumWithdrawalUnits = 10 * kUnitsPerZeq;
// 0.1 ZEQ, charged on top of every withdrawal.
inline constexpr std::int64_t kWithdrawalFeeUnits = 1000;

class Ledger {
 public:
  Ledger(Store& store, const ServiceConfig& config) : store_(store), config_(config) {}

  nlohmann::json earnings(std::int64_t user_id);
  nlohmann::json wallet(const User& user);
  nlohmann::json transactions(const User& user);
  nlohmann::json referral_info(const User& user);
  nlohmann::json referral_users(std::int64_t user_id);
  // Accounts by what they have earned, most first.
  nlohmann::json ranking(int limit);
  // The account's node with what it has earned; empty when the node is not the account's.
  std::optional<nlohmann::json> node(std::int64_t user_id, const std::string& node_id);
  // Both check the balance and book in one transaction, so requests that
  // arrive together cannot spend the same money twice. A non-empty
  // `request_id` books the request at most once: sent again, it is answered
  // with what was booked the first time.
  WithdrawalOutcome withdraw(std::int64_t user_id, std::int64_t units, const std::string& address,
                             const std::string& request_id = {});
  WithdrawalOutcome transfer(const User& sender, std::int64_t units, const std::string& address,
                             const std::string& request_id = {});

 private:
  Store& store_;
  const ServiceConfig& config_;
};

}  // namespace zeq::service
