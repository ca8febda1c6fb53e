// An in-process service on a free loopback port, a clock the test moves by
// hand, and a small JSON client for driving it over HTTP.
#pragma once

#include "config.h"
#include "service.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>

namespace zeq::service::testing {

using nlohmann::json;

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class FakeClock {
 public:
  std::int64_t now() const { return now_.load(); }
  void advance_ms(std::int64_t ms) { now_ += ms; }
  Clock clock() {
    return [this] { return now_.load(); };
  }

 private:
  std::atomic<std::int64_t> now_{1'760'000'000'000};
};

// Settings for tests: a cheap password hash, no request log, the given clock,
// and no per-address sign-in or sign-up allowance (every test client shares
// one address); the tests of those limits set their own.
// Tasks of the heavy types are the small ones of small_task_params.
ServiceConfig test_config(const std::filesystem::path& data_dir, FakeClock& clock);

// A task's parameters as the generator makes them, except that the heavy
// types' tasks are a few bands, one encoded second, a few samples or one
// epoch: their real results take well under a second to compute.
json small_task_params(std::string_view type, std::mt19937_64& random);

class RunningService {
 public:
  explicit RunningService(ServiceConfig config);
  ~RunningService();
  int port() const { return port_; }
  Service& service() { return *service_; }

 private:
  std::unique_ptr<Service> service_;
  std::thread thread_;
  int port_ = 0;
};

struct Reply {
  int status = 0;  // 0 when no reply arrived
  json body;       // null when the body is not JSON
  httplib::Headers headers;
  std::string text;
  std::string header(const std::string& name) const;
  // The envelope's `error`, or "" when the reply has none, so a refusal that
  // did not come reads as a failed comparison rather than an exception.
  std::string error() const;
};

class ApiClient {
 public:
  // `from`: the loopback address requests come from (any 127.x.y.z), so that
  // one test can speak for several clients.
  explicit ApiClient(int port, const std::string& from = "");
  Reply get(const std::string& path, const std::string& token = "");
  Reply head(const std::string& path);
  Reply post(const std::string& path, const json& body, const std::string& token = "");
  Reply post_raw(const std::string& path, const std::string& body,
                 const std::string& content_type, const std::string& token = "");
  Reply options(const std::string& path, const httplib::Headers& headers);
  Reply get_with(const std::string& path, const httplib::Headers& headers);
  Reply post_with(const std::string& path, const json& body, const httplib::Headers& headers);

  // Creates an account through the API and signs it in; returns the token.
  std::string sign_up_and_in(const std::string& email, const std::string& username,
                             const std::string& password = "secret-pass",
                             const std::string& referral_code = "");
  std::string sign_in(const std::string& email, const std::string& password);
  // Registers a node under the requested id and returns the id the service assigned.
  std::string register_node(const std::string& token, const std::string& id);
  json pull(const std::string& token, const std::string& node_id, int max_tasks);
  double total_earnings(const std::string& token);

 private:
  httplib::Client client_;
};

// A fresh service per test, on its own data folder and fake clock.
class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  // Settings of this fixture's service, applied at every start.
  virtual void adjust(ServiceConfig&) {}
  // Starts (or restarts) the service on the same data folder; `more` changes
  // settings for this start only.
  void start(const std::function<void(ServiceConfig&)>& more = {});

  TempDir dir_;
  FakeClock clock_;
  std::unique_ptr<RunningService> service_;
  std::unique_ptr<ApiClient> api_;
};

// Polls until `done` holds or the deadline passes; true when it held.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds deadline = std::chrono::seconds(20));

}  // namespace zeq::service::testing
