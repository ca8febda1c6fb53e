// The native client's records on the wire: the sign-in body, the sign-in reply
// as it is read and handed back to the page, and the failure texts.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zeq::api_client {

// Every failure text is one of these prefixes followed by the description that
// the HTTP or JSON library gave.
inline constexpr std::string_view login_failed_prefix = "请求失败: ";
inline constexpr std::string_view registration_failed_prefix = "节点注册失败: ";
inline constexpr std::string_view unreadable_reply_prefix = "解析响应失败: ";

// A failed request; what() is the full text handed to the page.
class ApiError : public std::runtime_error {
 public:
  ApiError(std::string_view prefix, std::string_view description);
};

struct LoginResponse {
  bool success = false;
  std::optional<std::string> token;
  nlohmann::json user;  // null when the reply had none; otherwise passed through unread
  std::optional<std::string> error;

  bool operator==(const LoginResponse&) const = default;
};

// Compact JSON with `email` before `password`.
std::string login_request_body(const std::string& email, const std::string& password);

// Parses a reply body as JSON of any shape. Throws ApiError with the
// unreadable-reply prefix when it is not JSON or nests too deeply.
nlohmann::json parse_reply(std::string_view body);

// Reads a sign-in reply body. Throws ApiError with the unreadable-reply prefix
// when the body is not JSON or not of the LoginResponse shape.
LoginResponse read_login_response(std::string_view body);

// All four keys, absent values as null.
nlohmann::json to_json(const LoginResponse& response);

}  // namespace zeq::api_client
