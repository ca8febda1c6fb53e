// The reference network service: the HTTP/JSON API under /api/v1, the two
// public pages, and the store behind them, on one loopback port.
#pragma once

#include "accounts.h"
#include "config.h"
#include "ledger.h"
#include "nodes.h"
#include "password_hasher.h"
#include "rate_limiter.h"
#include "sign_in_throttle.h"
#include "store.h"
#include "tasks.h"

#include <httplib.h>

#include <functional>

namespace zeq::service {

class Service {
 public:
  explicit Service(ServiceConfig config);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Binds 127.0.0.1; port 0 takes any free port. Returns the port, or throws.
  int bind(int port);
  // Serves until stop() is called.
  void run();
  void stop();
  bool is_running() const { return server_.is_running(); }

  Accounts& accounts() { return accounts_; }
  const PasswordHasher& hasher() const { return hasher_; }
  // How the writes were grouped into commits so far.
  Store::Stats store_stats() const { return store_.stats(); }

 private:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  using AuthedHandler = void (Service::*)(const httplib::Request&, httplib::Response&,
                                          const Authenticated&);

  void install_middleware();
  void install_api_routes();
  // The account's own views: earnings, wallet, referrals and its nodes.
  void install_account_routes();
  void install_site_routes();
  // Account actions of the settings view, the update check and the download page.
  void install_settings_routes();
  httplib::Server::Handler guarded(Handler handler);
  httplib::Server::Handler authed(AuthedHandler handler);
  // Sign-in, the password change and the withdrawal form ask before trying a
  // password (429 while they must wait) and report each wrong one, so that
  // passwords cannot be guessed at speed.
  void admit_password_try(const std::string& email, const httplib::Request& req,
                          httplib::Response& res);
  void password_try_failed(const std::string& email, const httplib::Request& req);
  void admit_sign_up(const httplib::Request& req, httplib::Response& res);

  void login(const httplib::Request& req, httplib::Response& res);
  void sign_up(const httplib::Request& req, httplib::Response& res);
  void logout(const httplib::Request&, httplib::Response& res, const Authenticated& auth);
  void register_node(const httplib::Request& req, httplib::Response& res,
                     const Authenticated& auth);
  void heartbeat(const httplib::Request& req, httplib::Response& res, const Authenticated& auth);
  void pull_by_query(const httplib::Request& req, httplib::Response& res,
                     const Authenticated& auth);
  void pull_by_body(const httplib::Request& req, httplib::Response& res,
                    const Authenticated& auth);
  void submit_result(const httplib::Request& req, httplib::Response& res,
                     const Authenticated& auth);
  void task_history(const httplib::Request&, httplib::Response& res, const Authenticated& auth);
  void earnings(const httplib::Request&, httplib::Response& res, const Authenticated& auth);
  void earnings_ranking(const httplib::Request&, httplib::Response& res,
                        const Authenticated& auth);
  void node_info(const httplib::Request& req, httplib::Response& res, const Authenticated& auth);
  void withdraw(const httplib::Request& req, httplib::Response& res, const Authenticated& auth);
  void transfer(const httplib::Request& req, httplib::Response& res, const Authenticated& auth);
  void wallet_info(const httplib::Request&, httplib::Response& res, const Authenticated& auth);
  void transactions(const httplib::Request&, httplib::Response& res, const Authenticated& auth);
  void referral_info(const httplib::Request&, httplib::Response& res, const Authenticated& auth);
  void referral_users(const httplib::Request&, httplib::Response& res,
                      const Authenticated& auth);
  void system_status(const httplib::Request&, httplib::Response& res);
  void health(const httplib::Request&, httplib::Response& res);

  void change_password(const httplib::Request& req, httplib::Response& res,
                       const Authenticated& auth);
  void api_key(const httplib::Request&, httplib::Response& res, const Authenticated& auth);
  void regenerate_api_key(const httplib::Request&, httplib::Response& res,
                          const Authenticated& auth);
  void revoke_other_sessions(const httplib::Request&, httplib::Response& res,
                             const Authenticated& auth);
  void client_version(const httplib::Request&, httplib::Response& res);
  void download_page(const httplib::Request&, httplib::Response& res);
  std::string client_download_url() const;

  void sign_up_page(const httplib::Request& req, httplib::Response& res);
  void sign_up_form(const httplib::Request& req, httplib::Response& res);
  void withdraw_page(const httplib::Request& req, httplib::Response& res);
  void withdraw_form(const httplib::Request& req, httplib::Response& res);

  ServiceConfig config_;
  Store store_;
  PasswordHasher hasher_;
  Accounts accounts_;
  Nodes nodes_;
  TaskBook tasks_;
  Ledger ledger_;
  RateLimiter request_limiter_;
  SignInThrottle sign_in_throttle_;
  RateLimiter sign_ups_by_address_;
  std::int64_t started_ms_;
  int port_ = 0;  // the bound loopback port
  socket_t listen_socket_ = INVALID_SOCKET;
  httplib::Server server_;
};

// Opens (creating if needed) the data folder and the store inside it.
std::filesystem::path prepare_data_dir(const std::filesystem::path& dir);

}  // namespace zeq::service
