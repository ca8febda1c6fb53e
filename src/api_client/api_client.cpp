#include "api_client/api_client.h"

#include <algorithm>

namespace zeq::api_client {

namespace {

// A token is sent in a header line; a control character in it would end the
// line early and let the reply of the sign-in add headers of its own.
bool fits_in_header(const std::string& value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
}

}  // namespace

ApiClient::ApiClient(std::string base_url, std::chrono::milliseconds timeout)
    : base_url_(std::move(base_url)), http_(timeout) {}

std::string ApiClient::read_body(const HttpReply& reply, std::string_view send_failure_prefix) const {
  switch (reply.outcome) {
    case HttpReply::Outcome::not_sent:
      throw ApiError(send_failure_prefix, reply.failure);
    case HttpReply::Outcome::body_broken:
      throw ApiError(unreadable_reply_prefix, reply.failure);
    case HttpReply::Outcome::complete:
      break;
  }
  return reply.body;
}

LoginResponse ApiClient::login(const std::string& email, const std::string& password) {
  // No Authorization here, even with a token kept: the sign-in makes a new one.
  const HttpReply reply = http_.post_json(base_url_ + "/auth/login", login_request_body(email, password), {});
  LoginResponse response = read_login_response(read_body(reply, login_failed_prefix));
  if (response.token) keep_token(*response.token);
  return response;
}

nlohmann::json ApiClient::register_node(const nlohmann::json& body) {
  std::vector<std::string> headers;
  if (const auto kept = token()) {
    if (!fits_in_header(*kept)) {
      throw ApiError(registration_failed_prefix, "the kept token holds a character that cannot be sent in a header");
    }
    headers.push_back("Authorization: Bearer " + *kept);
  }
  const HttpReply reply = http_.post_json(base_url_ + "/compute/clients/register", body.dump(), headers);
  return parse_reply(read_body(reply, registration_failed_prefix));
}

std::optional<std::string> ApiClient::token() const {
  std::lock_guard lock(token_mutex_);
  return token_;
}

void ApiClient::keep_token(const std::string& token) {
  std::lock_guard lock(token_mutex_);
  token_ = token;
}

}  // namespace zeq::api_client
