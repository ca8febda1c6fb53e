// The public pages: sign-up (also the target of referral links) and withdrawal.
#include "http_util.h"
#include "money.h"
#include "pages.h"
#include "request_readers.h"
#include "service.h"
#include "workloads.h"

namespace zeq::service {

namespace {

// Used for refusals as well as successes, so each page these routes send, the ones with a password
// form included, carries the content policy and refuses to be framed.
void reply_page(httplib::Response& res, int status, const std::string& html) {
  send_page(res, status, html);
  res.set_header("Content-Security-Policy", kPagePolicy);
  res.set_header("X-Frame-Options", "DENY");
}

}  // namespace

void Service::install_site_routes() {
  server_.Get("/register.html", guarded([this](auto& req, auto& res) { sign_up_page(req, res); }));
  server_.Get("/register", guarded([this](auto& req, auto& res) { sign_up_page(req, res); }));
  server_.Post("/register", guarded([this](auto& req, auto& res) { sign_up_form(req, res); }));
  server_.Get("/withdraw.html",
              guarded([this](auto& req, auto& res) { withdraw_page(req, res); }));
  server_.Post("/withdraw", guarded([this](auto& req, auto& res) { withdraw_form(req, res); }));
}

void Service::sign_up_page(const httplib::Request& req, httplib::Response& res) {
  reply_page(res, 200, register_page(clean_referral_code(req.get_param_value("ref"))));
}

// The mismatch and referral checks return before `admit_sign_up` is asked, so a typing slip does
// not reach it. Refusals hand the cleaned code back to the form, so a retry keeps its referral.
void Service::sign_up_form(const httplib::Request& req, httplib::Response& res) {
  const std::string code = clean_referral_code(req.get_param_value("ref"));
  const std::string password = req.get_param_value("password");
  if (password != req.get_param_value("password2")) {
    return reply_page(res, 400, register_page(code, {"两次输入的密码不一致", false}));
  }
  // No `ref` at all is fine: both strings are empty and sign-up goes on. One that was given but
  // cleans to nothing is refused, since otherwise the account would be made without its referral.
  if (!req.get_param_value("ref").empty() && code.empty()) {
    return reply_page(res, 400, register_page("", {"推荐码无效", false}));
  }
  admit_sign_up(req, res);
  const SignUpResult result = accounts_.create(
      {req.get_param_value("email"), req.get_param_value("username"), password, code});
  if (!result.user) return reply_page(res, 400, register_page(code, {result.error, false}));
  reply_page(res, 200,
             register_page("", {"注册成功！欢迎 " + result.user->username +
                                    "，现在可以在 ZEQ边缘算力客户端 中登录了。",
                                true}));
}

void Service::withdraw_page(const httplib::Request&, httplib::Response& res) {
  // Qualified because the member of the same name hides the free function here.
  reply_page(res, 200, service::withdraw_page());
}

void Service::withdraw_form(const httplib::Request& req, httplib::Response& res) {
  const std::string email = req.get_param_value("email");
  // Must come before the password is checked. Nothing is returned to test, so a refusal has to
  // leave by exception.
  admit_password_try(email, req, res);
  const auto user = accounts_.check_password(email, req.get_param_value("password"));
  if (!user) {
    password_try_failed(email, req);
    return reply_page(res, 400, service::withdraw_page({"邮箱或密码错误", false}));
  }
  const auto amount = parse_amount(req.get_param_value("amount"));
  if (!amount) return reply_page(res, 400, service::withdraw_page({"提现金额无效", false}));
  // Units are ten-thousandths of a ZEQ, so 1.5 ZEQ is 15000 units; an amount that parsed can still
  // be refused here, with its own message.
  const auto units = amount_units(*amount);
  if (!units.error.empty()) {
    return reply_page(res, 400, service::withdraw_page({units.error, false}));
  }
  // There is no session on this route: the account is the one the password just proved, never an
  // id from the form.
  const auto outcome = ledger_.withdraw(user->id, units.units, req.get_param_value("address"));
  if (!outcome.accepted) {
    return reply_page(res, 400, service::withdraw_page({outcome.error, false}));
  }
  reply_page(res, 200,
             service::withdraw_page({"✅ 提现申请已提交！当前余额 " +
                                         units_text(outcome.balance_units) + " ZEQ",
                                     true}));
}

}  // namespace zeq::service
