// The host's own client of the network service: sign-in and node registration,
// and the token of the last sign-in that the registration sends along.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "api_client/http_client.h"
#include "api_client/wire.h"

namespace zeq::api_client {

class ApiClient {
 public:
  // The service gets as long as the front end gives it for one attempt.
  static constexpr std::chrono::milliseconds default_timeout{10'000};

  // `base_url` ends in "/api/v1", without a trailing "/".
  explicit ApiClient(std::string base_url, std::chrono::milliseconds timeout = default_timeout);

  // Signs in and keeps the reply's token, whether or not `success` is true.
  // Throws ApiError ("请求失败: …" or "解析响应失败: …"); a failure leaves the token as it was.
  LoginResponse login(const std::string& email, const std::string& password);

  // Sends the registration body with the kept token, if any; gives the reply as parsed.
  // Throws ApiError ("节点注册失败: …" or "解析响应失败: …").
  nlohmann::json register_node(const nlohmann::json& body);

  std::optional<std::string> token() const;
  const std::string& base_url() const { return base_url_; }

  // Fails every request on the way and every later one; used when the host shuts down.
  void abort_requests() { http_.abort_all(); }

 private:
  void keep_token(const std::string& token);
  std::string read_body(const HttpReply& reply, std::string_view send_failure_prefix) const;

  const std::string base_url_;
  HttpClient http_;
  // Held only while the token is copied or replaced, never across a request.
  mutable std::mutex token_mutex_;
  std::optional<std::string> token_;
};

}  // namespace zeq::api_client
