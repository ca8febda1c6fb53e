// The HTTP/JSON API under /api/v1, with the reply fields the client reads.
#include "http_util.h"
#include "money.h"
#include "request_readers.h"
#include "service.h"
#include "workloads.h"

#include <cmath>

namespace zeq::service {

using nlohmann::json;

namespace {

constexpr const char* kApi = "/api/v1";
// The client cannot choose another limit, since task_history reads nothing from the request.
constexpr int kHistoryLimit = 500;
constexpr const char* kVersion = "0.1.0";

std::string api(const char* path) { return std::string(kApi) + path; }

// Shared by login and sign_up, so both replies describe an account with the same keys. The
// referrer and the creation time are left out.
json user_json(const User& user) {
  return {{"id", user.id},
          {"username", user.username},
          {"email", user.email},
          {"referralCode", user.referral_code},
          {"walletAddress", user.wallet_address}};
}

}  // namespace

// A handler wrapped in `guarded` gets only the request and reply; one wrapped in `authed` also
// gets the caller's Authenticated. The lambdas capture `this`, so the Service has to outlive any
// request still being handled.
void Service::install_api_routes() {
  server_.Post(api("/auth/login"), guarded([this](auto& req, auto& res) { login(req, res); }));
  server_.Post(api("/auth/register"),
               guarded([this](auto& req, auto& res) { sign_up(req, res); }));
  server_.Post(api("/auth/logout"), authed(&Service::logout));
  server_.Post(api("/compute/clients/register"), authed(&Service::register_node));
  server_.Post(api("/compute/clients/heartbeat"), authed(&Service::heartbeat));
  server_.Get(api("/compute/tasks/pull"), authed(&Service::pull_by_query));
  server_.Post(api("/compute/tasks/pull"), authed(&Service::pull_by_body));
  server_.Post(api("/compute/tasks/result"), authed(&Service::submit_result));
  server_.Get(api("/compute/tasks/history"), authed(&Service::task_history));
  install_account_routes();
  // GET routes answer HEAD as well, without the body.
  server_.Get(api("/system/status"),
              guarded([this](auto& req, auto& res) { system_status(req, res); }));
  server_.Get(api("/health"), guarded([this](auto& req, auto& res) { health(req, res); }));
  server_.Get("/health", guarded([this](auto& req, auto& res) { health(req, res); }));
}

void Service::login(const httplib::Request& req, httplib::Response& res) {
  const json body = parse_object(req);
  const std::string email = need_text(body, "email", 254);
  const std::string password = need_text(body, "password", 256);
  // The try is put to the limiter before the password is checked, and reported as failed only once
  // check_password comes back empty, so a successful login reports nothing.
  admit_password_try(email, req, res);
  const auto user = accounts_.check_password(email, password);
  // The empty result carries no reason, so one message covers both an unknown address and a wrong
  // password.
  if (!user) {
    password_try_failed(email, req);
    return send_refusal(res, "邮箱或密码错误");
  }
  const Session session = accounts_.open_session(user->id);
  const json who = user_json(*user);
  const std::string expires = iso_utc(session.expires_ms);
  // Token, user and expiry appear both at the top level and under `data`; a change to one set has
  // to be made in the other.
  send_json(res, 200,
            {{"success", true},
             {"token", session.token},
             {"user", who},
             {"expiresAt", expires},
             {"data", {{"token", session.token}, {"user", who}, {"expiresAt", expires}}}});
}

void Service::sign_up(const httplib::Request& req, httplib::Response& res) {
  const json body = parse_object(req);
  // The values reach SignUp's fields by position, so their order must follow its declaration. A
  // braced list is evaluated left to right, so the email is read first.
  SignUp request{need_text(body, "email", 254), need_text(body, "username", 48),
                 need_text(body, "password", 256), text_or(body, "referralCode", "", 16)};
  // Codes are shown in capitals, but people type them as they like, as the sign-up page allows.
  if (!request.referral_code.empty()) {
    // A code that cleaning reduces to nothing is refused rather than passed on, because an empty
    // code in SignUp means that nobody referred the account.
    request.referral_code = clean_referral_code(request.referral_code);
    if (request.referral_code.empty()) return send_refusal(res, "推荐码无效");
  }
  admit_sign_up(req, res);
  const SignUpResult result = accounts_.create(request);
  if (!result.user) return send_refusal(res, result.error);
  send_ok(res, user_json(*result.user));
}

// The session to end comes from the authentication and not from the request, so a caller cannot
// name another session here.
void Service::logout(const httplib::Request&, httplib::Response& res, const Authenticated& auth) {
  accounts_.close_session(auth.token_digest);
  send_ok(res, json::object());
}

void Service::register_node(const httplib::Request& req, httplib::Response& res,
                            const Authenticated& auth) {
  const json body = parse_object(req);
  NodeRegistration registration;
  // An id the service cannot keep as it is gets replaced; the reply names the one to use.
  const json& id = body.contains("id") ? body["id"] : json();
  // A missing id has become a null value, which fails is_string as a number would, and
  // requested_id keeps its default. The type is tested first because get<std::string> throws on
  // other types.
  if (id.is_string() && is_plain_text(id.get<std::string>(), 128)) {
    registration.requested_id = id.get<std::string>();
  }
  registration.node_name = text_or(body, "node_name", "", 128);
  registration.platform = text_or(body, "platform", "", 64);
  registration.cpu_cores = integer_or(body, "cpuCores", 0, 0, 4096);
  // The bound is 1,125,899,906,842,624. The shift is done on a 64-bit value because a 32-bit int
  // cannot be shifted by 50.
  registration.memory_total = integer_or(body, "memoryTotal", 0, 0, std::int64_t{1} << 50);
  registration.compute_power = integer_or(body, "computePower", 0, 0, 10'000'000);
  const auto registered = nodes_.register_node(auth.user.id, registration);
  if (!registered) {
    // The division drops any part of a minute: a window of 90,000 ms would be shown as 1 minute.
    throw HttpError(403, "此账户同时在线的节点已达上限（" +
                             std::to_string(config_.max_nodes_per_account) +
                             "个），请关闭不用的节点，或在其离线" +
                             std::to_string(kOnlineWindowMs / 60000) + "分钟后再试");
  }
  const std::string& node_id = *registered;
  send_json(res, 200,
            {{"success", true},
             {"nodeId", node_id},
             {"data", {{"nodeId", node_id}, {"registeredAt", iso_utc(config_.now_ms())}}}});
}

void Service::heartbeat(const httplib::Request& req, httplib::Response& res,
                        const Authenticated& auth) {
  const json body = parse_object(req);
  Heartbeat beat;
  beat.node_id = need_text(body, "nodeId", 128);
  beat.status = text_or(body, "status", "online", 32);
  // The page's heartbeat reports `current_load`, the automation runner `cpuUsage`.
  beat.load = optional_number(body, "current_load");
  // `cpuUsage` is read only when `current_load` gave no value. A reported load of 0 counts as a
  // value, so it is not replaced.
  if (!beat.load) beat.load = optional_number(body, "cpuUsage");
  if (!nodes_.heartbeat(auth.user.id, beat)) return send_refusal(res, "节点未注册");
  send_ok(res, {{"nodeId", beat.node_id},
                {"serverTime", iso_utc(config_.now_ms())},
                {"nextHeartbeatMs", 30000}});
}

void Service::pull_by_query(const httplib::Request& req, httplib::Response& res,
                            const Authenticated& auth) {
  const std::string node_id = req.get_param_value("nodeId");
  if (node_id.empty()) throw HttpError(400, "缺少参数: nodeId");
  // Without `maxTasks` this route asks for 3 tasks, while the one that takes a body asks for 5;
  // both use the bounds 1 and 10, so the later cast to int loses nothing.
  const auto max_tasks = query_integer(req, "maxTasks", 3, 1, 10);
  const auto tasks = tasks_.pull(auth.user.id, node_id, static_cast<int>(max_tasks));
  if (!tasks) return send_refusal(res, "节点未注册");
  // The tasks are already JSON text, so they go into the reply without being parsed again.
  send_ok_text(res, tasks->json);
}

void Service::pull_by_body(const httplib::Request& req, httplib::Response& res,
                           const Authenticated& auth) {
  const json body = parse_object(req);
  const std::string node_id = need_text(body, "nodeId", 128);
  const auto max_tasks = integer_or(body, "maxTasks", 5, 1, 10);
  const auto tasks = tasks_.pull(auth.user.id, node_id, static_cast<int>(max_tasks));
  if (!tasks) return send_refusal(res, "节点未注册");
  // Here `data` is an object, not the bare task list of the query route: two tasks give
  // {"count":2,"tasks":...}. The text is joined unparsed, so tasks->json must be one complete JSON
  // value.
  send_ok_text(res,
               R"({"count":)" + std::to_string(tasks->count) + R"(,"tasks":)" + tasks->json + "}");
}

void Service::submit_result(const httplib::Request& req, httplib::Response& res,
                            const Authenticated& auth) {
  const Submission submission = read_submission(parse_object(req));
  const SubmitOutcome outcome = tasks_.submit(auth.user, submission);
  // Refusal and non-payment are separate outcomes: a submission that is not accepted ends here,
  // while an accepted one may still have `paid` false and gets a success reply.
  if (!outcome.accepted) return send_refusal(res, outcome.error);
  const double earned = units_value(outcome.earned_units);
  // `earnings` and `reward` carry the same figure, converted once from the stored units.
  json reply = {{"success", true},
                {"data",
                 {{"taskId", submission.task_id},
                  {"earnings", earned},
                  {"reward", earned},
                  {"paid", outcome.paid},
                  {"duration", outcome.duration_s},
                  {"duplicate", outcome.duplicate}}}};
  // Still a success, so the client books the task as done; the text says why
  // nothing was paid.
  if (!outcome.paid) reply["message"] = "结果已记录，未包含可核验的计算结果，不计收益";
  send_json(res, 200, reply);
}

void Service::task_history(const httplib::Request&, httplib::Response& res,
                           const Authenticated& auth) {
  send_ok(res, tasks_.history(auth.user.id, kHistoryLimit));
}

void Service::system_status(const httplib::Request&, httplib::Response& res) {
  // The clock is read once so that the server time and the uptime describe the same moment. Uptime
  // is cut to whole seconds: 59,999 ms gives 59.
  const std::int64_t now = config_.now_ms();
  send_ok(res, {{"status", "online"},
                {"version", kVersion},
                {"serverTime", iso_utc(now)},
                {"uptimeSeconds", (now - started_ms_) / 1000},
                {"nodesOnline", nodes_.online_count()},
                {"tasksAvailable", tasks_.available_count()}});
}

// Answers from the clock alone, without asking for the node and task counts that system_status
// reports.
void Service::health(const httplib::Request&, httplib::Response& res) {
  send_json(res, 200,
            {{"success", true}, {"status", "ok"}, {"serverTime", iso_utc(config_.now_ms())}});
}

}  // namespace zeq::service
