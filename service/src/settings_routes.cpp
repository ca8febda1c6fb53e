// The account actions of the client's settings view (password change, the
// account's API key, ending other sessions), the update check, and the page
// the update check sends the user to.
#include "http_util.h"
#include "pages.h"
#include "service.h"

namespace zeq::service {

using nlohmann::json;

namespace {

constexpr const char* kApi = "/api/v1";
constexpr std::size_t kLongestPassword = 256;

std::string api(const char* path) { return std::string(kApi) + path; }

// The API key opens the account's routes, but whoever holds it must not be
// able to change how the account is reached: that needs the account's password,
// through a signed-in session.
void need_session(const Authenticated& auth) {
  if (auth.by_api_key) throw HttpError(403, "API密钥不能修改密码、密钥或会话，请登录后操作");
}

json key_reply(const std::optional<std::string>& key) {
  return {{"apiKey", key ? json(*key) : json(nullptr)}, {"prefix", "zq-"}, {"configured", true}};
}

}  // namespace

void Service::install_settings_routes() {
  server_.Post(api("/users/password"), authed(&Service::change_password));
  server_.Get(api("/users/api-key"), authed(&Service::api_key));
  server_.Post(api("/users/api-key/regenerate"), authed(&Service::regenerate_api_key));
  server_.Post(api("/auth/sessions/revoke-others"), authed(&Service::revoke_other_sessions));
  server_.Get(api("/system/version"),
              guarded([this](auto& req, auto& res) { client_version(req, res); }));
  server_.Get("/download", guarded([this](auto& req, auto& res) { download_page(req, res); }));
}

// The calling session stays open: the client signs out itself once the change
// is accepted, and that sign-out needs the token to still be valid.
void Service::change_password(const httplib::Request& req, httplib::Response& res,
                              const Authenticated& auth) {
  need_session(auth);
  const json body = parse_object(req);
  const std::string current = need_text(body, "currentPassword", kLongestPassword);
  const std::string next = need_text(body, "newPassword", kLongestPassword);
  // A token must not let anyone try passwords faster than signing in would.
  admit_password_try(auth.user.email, req, res);
  const PasswordChange change =
      accounts_.change_password(auth.user.id, current, next, auth.token_digest);
  if (change.wrong_password) password_try_failed(auth.user.email, req);
  if (!change.changed) return send_refusal(res, change.error);
  send_ok(res, {{"ended", change.ended}});
}

// The key is in the reply only when this ask made it; after that the account
// holder sees it masked, and regenerates it to see one again.
void Service::api_key(const httplib::Request&, httplib::Response& res,
                      const Authenticated& auth) {
  need_session(auth);
  send_ok(res, key_reply(accounts_.api_key(auth.user.id).key));
}

void Service::regenerate_api_key(const httplib::Request&, httplib::Response& res,
                                 const Authenticated& auth) {
  need_session(auth);
  send_ok(res, key_reply(accounts_.regenerate_api_key(auth.user.id)));
}

void Service::revoke_other_sessions(const httplib::Request&, httplib::Response& res,
                                    const Authenticated& auth) {
  need_session(auth);
  send_ok(res, {{"ended", accounts_.close_other_sessions(auth.user.id, auth.token_digest)}});
}

std::string Service::client_download_url() const {
  if (!config_.client_download_url.empty()) return config_.client_download_url;
  return "http://127.0.0.1:" + std::to_string(port_) + "/download";
}

void Service::client_version(const httplib::Request&, httplib::Response& res) {
  json data = {{"latestVersion", config_.latest_client_version},
               {"downloadUrl", client_download_url()}};
  if (!config_.client_release_notes.empty()) data["releaseNotes"] = config_.client_release_notes;
  send_ok(res, std::move(data));
}

void Service::download_page(const httplib::Request&, httplib::Response& res) {
  send_page(res, 200,
            service::download_page(config_.latest_client_version, config_.client_release_notes));
  res.set_header("Content-Security-Policy", kPagePolicy);
  res.set_header("X-Frame-Options", "DENY");
}

}  // namespace zeq::service
