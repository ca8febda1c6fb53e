// What an account has earned, withdrawn and brought in by referral, derived
// from the booked records.
#pragma once

#include "accounts.h"
#include "config.h"
#include "store.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace zeq::service {

struct WithdrawalOutcome {
  bool accepted = false;
  std::string error;
  std::int64_t balance_units = 0;
};

inline constexpr std::int64_t kMinimumWithdrawalUnits = 10 * 10000;

class Ledger {
 public:
  Ledger(Store& store, const ServiceConfig& config) : store_(store), config_(config) {}

  nlohmann::json earnings(std::int64_t user_id);
  nlohmann::json wallet(const User& user);
  nlohmann::json transactions(const User& user);
  nlohmann::json referral_info(const User& user);
  nlohmann::json referral_users(std::int64_t user_id);
  WithdrawalOutcome withdraw(std::int64_t user_id, std::int64_t units, const std::string& address);

 private:
  Store& store_;
  const ServiceConfig& config_;
};

}  // namespace zeq::service
