// The signed-in account's own views: earnings and the ranking, the wallet with
// its withdrawals and transfers, referrals, and the account's nodes. Every
// figure is read from the store for the account the token belongs to.
#include "http_util.h"
#include "money.h"
#include "request_readers.h"
#include "service.h"
#include "workloads.h"

namespace zeq::service {

using nlohmann::json;

namespace {

constexpr const char* kApi = "/api/v1";
constexpr int kRankingLength = 20;

// One operand has to be a std::string: kApi and `path` are both bare pointers, which + cannot
// join.
std::string api(const char* path) { return std::string(kApi) + path; }

}  // namespace

// Each handler is given as a member pointer wrapped by authed() and takes the account it answers
// for as its third argument, so a new route that needs the account has to go through the same
// wrapper.
void Service::install_account_routes() {
  server_.Get(api("/users/earnings"), authed(&Service::earnings));
  server_.Get(api("/users/earnings/ranking"), authed(&Service::earnings_ranking));
  // The group takes one path segment, since [^/] stops at a slash; node_info reads it back as
  // matches[1].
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

// The Authenticated stays unnamed because the ranking is asked for by length alone, so the answer
// does not depend on which account asks.
void Service::earnings_ranking(const httplib::Request&, httplib::Response& res,
                               const Authenticated&) {
  send_ok(res, ledger_.ranking(kRankingLength));
}

void Service::node_info(const httplib::Request& req, httplib::Response& res,
                        const Authenticated& auth) {
  // matches[0] is the whole path, so a captured id exists only from size 2 on; without one the
  // empty string goes on to the plain-text check.
  const std::string node_id = req.matches.size() > 1 ? req.matches[1].str() : std::string();
  if (!is_plain_text(node_id, 128)) throw HttpError(400, "节点ID无效");
  auto node = ledger_.node(auth.user.id, node_id);
  // Another account's node is answered like a missing one, so ids cannot be probed.
  if (!node) throw HttpError(404, "节点不存在");
  send_ok(res, std::move(*node));
}

// The body readers refuse bad input by throwing HttpError, and all of them, read_request_id
// included, have run before the ledger is called, so a malformed request books nothing.
void Service::withdraw(const httplib::Request& req, httplib::Response& res,
                       const Authenticated& auth) {
  const json body = parse_object(req);
  const std::int64_t units = read_amount(body);
  const std::string address = read_address(body);
  const auto outcome = ledger_.withdraw(auth.user.id, units, address, read_request_id(body));
  // A refusal by the ledger comes back as an outcome, not an exception, and ends the handler here;
  // the outcome's id, fee and balance are used only once it is accepted.
  if (!outcome.accepted) return send_refusal(res, outcome.error);
  send_ok(res, {{"transactionId", outcome.transaction_id},
                {"amount", units_value(units)},
                {"fee", units_value(outcome.fee_units)},
                {"address", address},
                {"balance", units_text(outcome.balance_units)}});
}

// Runs in the same order as withdraw, but hands the ledger the whole user instead of the id,
// reports no fee, and names the recipient `toAddress` in the reply.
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
