/*
 * Runs a service on a background thread and drives it over loopback HTTP, so that a test acts as a
 * real client. A temporary folder and a hand-moved clock go into the service's settings; the port
 * the service binds then goes to the client. Requests end up in a plain reply value, where a
 * failed transport is status 0 rather than an exception, while the helpers for signing in,
 * registering, pulling and reading earnings throw when refused. The folder and the clock must
 * outlive the service that uses them.
 */
#include "harness.h"

#include "workloads.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <stdexcept>

namespace zeq::service::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zeq-service-test-XXXXXX");
  // mkdtemp writes the generated name over the X's in place, so it needs the string's own writable
  // buffer, and the pattern holds the real path afterwards.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

ServiceConfig test_config(const std::filesystem::path& data_dir, FakeClock& clock) {
  ServiceConfig config;
  config.data_dir = data_dir;
  config.pbkdf2_iterations = 1000;
  config.log_requests = false;
  config.worker_threads = 4;
  config.sign_ins_per_minute_per_address = 0;
  config.sign_ups_per_hour_per_address = 0;
  // The callable holds a pointer to the FakeClock, so the clock must stay alive and in place for
  // as long as the service may ask for the time.
  config.now_ms = clock.clock();
  config.make_task_params = small_task_params;
  return config;
}

json small_task_params(std::string_view type, std::mt19937_64& random) {
  // Drawn before the type is looked at, so types that fall through to the generator at the end
  // have also advanced the random engine by one step.
  const auto seed = std::to_string(random());
  const auto one_of = [&](std::initializer_list<const char*> names) {
    // The distribution includes both ends, hence the minus one: four names give an index from 0 to
    // 3. An empty list would be an invalid range.
    return *std::next(names.begin(),
                      std::uniform_int_distribution<long>(0, static_cast<long>(names.size()) - 1)(random));
  };
  if (type == "image_processing") {
    return {{"operation", one_of({"resize", "filter", "enhance", "compress"})},
            {"width", 96},
            {"height", 150},
            {"format", one_of({"jpeg", "png", "webp"})},
            {"seed", seed}};
  }
  if (type == "video_encoding") {
    return {{"codec", one_of({"h264", "vp9"})},
            {"resolution", "480p"},
            {"bitrate", one_of({"2500k", "5000k", "8000k"})},
            {"duration", 1},
            {"seed", seed}};
  }
  if (type == "ai_inference") {
    return {{"modelType", one_of({"classification", "detection", "segmentation"})},
            {"samples", 8},
            {"seed", seed}};
  }
  if (type == "model_training") {
    return {{"epochs", 1}, {"batchSize", 64}, {"learningRate", 0.01}, {"seed", seed}};
  }
  return generate_task_of_type(type, random).params;
}

RunningService::RunningService(ServiceConfig config)
    : service_(std::make_unique<Service>(std::move(config))) {
  // Binding before the thread starts makes the port known to the constructing thread without any
  // synchronization.
  port_ = service_->bind(0);
  thread_ = std::thread([this] { service_->run(); });
  // When a constructor throws, its destructor does not run, and destroying a joinable std::thread
  // terminates the program. The failure path therefore has to stop and join by itself.
  if (!eventually([this] { return service_->is_running(); })) {
    service_->stop();
    thread_.join();
    throw std::runtime_error("service did not start");
  }
}

RunningService::~RunningService() {
  // Stop has to come before the join, which waits for run() to return; the service object is
  // destroyed only after that, since the thread still uses it.
  service_->stop();
  thread_.join();
}

std::string Reply::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

std::string Reply::error() const {
  if (!body.is_object()) return {};
  const auto it = body.find("error");
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

namespace {

Reply to_reply(const httplib::Result& result) {
  Reply reply;
  // Without a response the defaults stay: status 0, null body, empty text. Callers test for status
  // 0 to tell a lost answer from a refusal.
  if (!result) return reply;
  reply.status = result->status;
  reply.headers = result->headers;
  reply.text = result->body;
  // With exceptions turned off, a parse failure yields a discarded value, which is turned into
  // null so that callers meet one form of "no JSON".
  reply.body = json::parse(result->body, nullptr, false);
  if (reply.body.is_discarded()) reply.body = nullptr;
  return reply;
}

httplib::Headers auth_headers(const std::string& token) {
  httplib::Headers headers;
  // An empty token sends no Authorization header at all, which is how the default argument makes
  // an anonymous request.
  if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
  return headers;
}

}  // namespace

ApiClient::ApiClient(int port, const std::string& from) : client_("127.0.0.1", port) {
  client_.set_connection_timeout(5);
  client_.set_read_timeout(20);
  if (from.empty()) return;
  sockaddr_in source{};
  source.sin_family = AF_INET;
  if (inet_pton(AF_INET, from.c_str(), &source.sin_addr) != 1) {
    throw std::invalid_argument("not an IPv4 address: " + from);
  }
  // The callback runs later, whenever the client opens a socket, so it keeps its own copy of the
  // address. The port in it is zero, which lets the system choose a free source port for each
  // connection.
  client_.set_socket_options([source](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(sock, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
      throw std::runtime_error("cannot send from that address");
    }
  });
}

Reply ApiClient::get(const std::string& path, const std::string& token) {
  return to_reply(client_.Get(path, auth_headers(token)));
}

Reply ApiClient::head(const std::string& path) { return to_reply(client_.Head(path)); }

Reply ApiClient::post(const std::string& path, const json& body, const std::string& token) {
  return post_raw(path, body.dump(), "application/json", token);
}

Reply ApiClient::post_raw(const std::string& path, const std::string& body,
                          const std::string& content_type, const std::string& token) {
  return to_reply(client_.Post(path, auth_headers(token), body, content_type));
}

Reply ApiClient::options(const std::string& path, const httplib::Headers& headers) {
  return to_reply(client_.Options(path, headers));
}

Reply ApiClient::get_with(const std::string& path, const httplib::Headers& headers) {
  return to_reply(client_.Get(path, headers));
}

Reply ApiClient::post_with(const std::string& path, const json& body,
                           const httplib::Headers& headers) {
  return to_reply(client_.Post(path, headers, body.dump(), "application/json"));
}

std::string ApiClient::sign_up_and_in(const std::string& email, const std::string& username,
                                      const std::string& password,
                                      const std::string& referral_code) {
  json request = {{"email", email}, {"username", username}, {"password", password}};
  if (!referral_code.empty()) request["referralCode"] = referral_code;
  const Reply created = post("/api/v1/auth/register", request);
  if (created.body.value("success", false) != true) {
    throw std::runtime_error("sign-up failed: " + created.text);
  }
  // The token comes from a separate sign-in, so this helper exercises both routes and fails if
  // either one refuses.
  return sign_in(email, password);
}

std::string ApiClient::sign_in(const std::string& email, const std::string& password) {
  const Reply reply = post("/api/v1/auth/login", {{"email", email}, {"password", password}});
  if (!reply.body.is_object() || !reply.body.value("success", false)) {
    throw std::runtime_error("sign-in failed: " + reply.text);
  }
  return reply.body.at("token").get<std::string>();
}

std::string ApiClient::register_node(const std::string& token, const std::string& id) {
  const Reply reply = post("/api/v1/compute/clients/register",
                           {{"id", id}, {"username", "x"}, {"cpuCores", 4}, {"computePower", 400}},
                           token);
  if (!reply.body.is_object() || !reply.body.value("success", false)) {
    throw std::runtime_error("node registration failed: " + reply.text);
  }
  return reply.body.at("nodeId").get<std::string>();
}

json ApiClient::pull(const std::string& token, const std::string& node_id, int max_tasks) {
  const Reply reply =
      post("/api/v1/compute/tasks/pull", {{"nodeId", node_id}, {"maxTasks", max_tasks}}, token);
  // A vanished service leaves a null body, which is caught here before value() is called on it.
  // The resulting exception is what ends a worker loop that pulls until the service is killed.
  if (!reply.body.is_object() || !reply.body.value("success", false)) {
    throw std::runtime_error("pull failed: " + reply.text);
  }
  return reply.body.at("data").at("tasks");
}

double ApiClient::total_earnings(const std::string& token) {
  const Reply reply = get("/api/v1/users/earnings", token);
  if (!reply.body.is_object() || !reply.body.value("success", false)) {
    throw std::runtime_error("earnings failed: " + reply.text);
  }
  return reply.body.at("data").at("total").get<double>();
}

void ServiceFixture::start(const std::function<void(ServiceConfig&)>& more) {
  // The old client and service go first: resetting the service joins its thread, so two services
  // never share the data folder. The folder and clock are kept, so stored data and the current
  // fake time carry over a restart.
  api_.reset();
  service_.reset();
  ServiceConfig config = test_config(dir_.path(), clock_);
  adjust(config);
  // Applied after the fixture's own settings, so a change for this start wins over adjust().
  if (more) more(config);
  service_ = std::make_unique<RunningService>(std::move(config));
  // Each start binds to port 0 and may get a different port, so the client is rebuilt too;
  // pointers to the earlier one are no longer valid.
  api_ = std::make_unique<ApiClient>(service_->port());
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  // Measured in real time, so moving the fake clock neither shortens nor extends the wait.
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last check catches a condition that came true during the final sleep, and gives a zero
  // deadline a single try.
  return done();
}

}  // namespace zeq::service::testing
