// The signed-in account's own views: earnings and the ranking, the wallet with
// its withdrawals and transfers, referrals, and the account's nodes. Every
// figure is read from the store for the account the token belongs to.
#include "http_util.h"
#include "service.h"
#include "workloads.h"

#include <algorithm>
#include <cmath>

namespace zeq::service {

using nlohmann::json;

namespace {

constexpr const char* kApi = "/api/v1";
constexpr int kRankingLength = 20;
// Beyond this a double no longer holds every whole number, so larger amounts
// cannot be meant exactly.
constexpr double kLargestAmount = 9007199254740992.0;  // 2^53
constexpr std::size_t kLongestAddress = 128;

std::string api(const char* path) { return std::string(kApi) + path; }

// Amounts arrive as JSON numbers of ZEQ and are booked in ten-thousandths.
std::int64_t read_amount(const json& body) {
  const auto it = body.find("amount");
  if (it == body.end() || it->is_null()) throw HttpError(400, "缺少金额");
  if (!it->is_number()) throw HttpError(400, "金额必须是数字");
  const double amount = it->get<double>();
  if (!std::isfinite(amount) || amount <= 0) throw HttpError(400, "金额必须大于0");
  if (amount > kLargestAmount) throw HttpError(400, "金额过大");
  const double units = std::round(amount * static_cast<double>(kUnitsPerZeq));
  if (units < 1) throw HttpError(400, "金额最小为 0.0001 ZEQ");
  // Far above any balance, and still clear of overflow when the fee is added.
  return static_cast<std::int64_t>(std::min(units, 0x1p62));
}

std::string read_address(const json& body) {
  const auto it = body.find("address");
  if (it == body.end() || it->is_null()) throw HttpError(400, "缺少地址");
  if (!it->is_string()) throw HttpError(400, "地址必须是文本");
  const std::string& address = it->get_ref<const std::string&>();
  if (address.find_first_not_of(' ') == std::string::npos) throw HttpError(400, "地址不能为空");
  if (address.size() > kLongestAddress) throw HttpError(400, "地址过长");
  if (!is_plain_text(address, kLongestAddress)) throw HttpError(400, "地址包含非法字符");
  return address;
}

// The client's id for one withdrawal or transfer, sent again with every retry
// of it. Optional: a request without one is booked each time it arrives.
std::string read_request_id(const json& body) {
  const auto it = body.find("requestId");
  if (it == body.end() || it->is_null()) return {};
  const bool valid = it->is_string() && [&] {
    const std::string& id = it->get_ref<const std::string&>();
    return id.size() >= 8 && id.size() <= 64 &&
           std::all_of(id.begin(), id.end(), [](char c) {
             return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                    (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
           });
  }();
  if (!valid) throw HttpError(400, "请求标识无效");
  return it->get<std::string>();
}

}  // namespace

void Service::install_account_routes() {
  server_.Get(api("/users/earnings"), authed(&Service::earnings));
  server_.Get(api("/users/earnings/ranking"), authed(&Service::earnings_ranking));
  server_.Get(api("/compute/nodes/([^/]+)"), authed(&Service::node_info));
  server_.Post(api("/users/withdraw"), authed(&Service::withdraw));
  server_.Get(api("/blockchain/wallet/info"), authed(&Service::wallet_info));
  server_.Post(api("/blockchain/wallet/transfer"), authed(&Service::transfer));
  server_.Get(api("/zeq-transactions"), authed(&Service::transactions));
  server_.Get(api("/referral/info"), authed(&Service::referral_info));
  server_.Get(api("/referral/users"), authed(&Service::referral_users));
}

void Service::earnings(const httplib::Request&, httplib::Response& res,
                       const Authenticated& auth) {
  send_ok(res, ledger_.earnings(auth.user.id));
}

void Service::earnings_ranking(const httplib::Request&, httplib::Response& res,
                               const Authenticated&) {
  send_ok(res, ledger_.ranking(kRankingLength));
}

void Service::node_info(const httplib::Request& req, httplib::Response& res,
                        const Authenticated& auth) {
  const std::string node_id = req.matches.size() > 1 ? req.matches[1].str() : std::string();
  if (!is_plain_text(node_id, 128)) throw HttpError(400, "节点ID无效");
  auto node = ledger_.node(auth.user.id, node_id);
  // Another account's node is answered like a missing one, so ids cannot be probed.
  if (!node) throw HttpError(404, "节点不存在");
  send_ok(res, std::move(*node));
}

void Service::withdraw(const httplib::Request& req, httplib::Response& res,
                       const Authenticated& auth) {
  const json body = parse_object(req);
  const std::int64_t units = read_amount(body);
  const std::string address = read_address(body);
  const auto outcome = ledger_.withdraw(auth.user.id, units, address, read_request_id(body));
  if (!outcome.accepted) return send_refusal(res, outcome.error);
  send_ok(res, {{"transactionId", outcome.transaction_id},
                {"amount", units_value(units)},
                {"fee", units_value(outcome.fee_units)},
                {"address", address},
                {"balance", units_text(outcome.balance_units)}});
}

void Service::transfer(const httplib::Request& req, httplib::Response& res,
                       const Authenticated& auth) {
  const json body = parse_object(req);
  const std::int64_t units = read_amount(body);
  const std::string address = read_address(body);
  const auto outcome = ledger_.transfer(auth.user, units, address, read_request_id(body));
  if (!outcome.accepted) return send_refusal(res, outcome.error);
  send_ok(res, {{"transactionId", outcome.transaction_id},
                {"amount", units_value(units)},
                {"toAddress", address},
                {"balance", units_text(outcome.balance_units)}});
}

void Service::wallet_info(const httplib::Request&, httplib::Response& res,
                          const Authenticated& auth) {
  send_ok(res, ledger_.wallet(auth.user));
}

void Service::transactions(const httplib::Request&, httplib::Response& res,
                           const Authenticated& auth) {
  send_ok(res, ledger_.transactions(auth.user));
}

void Service::referral_info(const httplib::Request&, httplib::Response& res,
                            const Authenticated& auth) {
  send_ok(res, ledger_.referral_info(auth.user));
}

void Service::referral_users(const httplib::Request&, httplib::Response& res,
                             const Authenticated& auth) {
  send_ok(res, ledger_.referral_users(auth.user.id));
}

}  // namespace zeq::service
