/*
 * Writes the sign-in body and turns reply text into checked values. A sign-in reply passes through
 * parse_reply, which bounds its nesting before parsing, and then has the type of `success`,
 * `token` and `error` checked key by key. What fails on the reading side leaves as an ApiError
 * with one shared prefix, so callers need not know the JSON library's exceptions.
 */
#include "api_client/wire.h"

#include "api_client/json_nesting.h"

namespace zeq::api_client {

namespace {

std::string join(std::string_view prefix, std::string_view description) {
  std::string text(prefix);
  text += description;
  return text;
}

[[noreturn]] void unreadable(std::string_view description) { throw ApiError(unreadable_reply_prefix, description); }

// A key that may be absent, null or a text; anything else makes the reply unreadable.
std::optional<std::string> optional_text(const nlohmann::json& reply, const char* key) {
  const auto found = reply.find(key);
  if (found == reply.end() || found->is_null()) return std::nullopt;
  if (!found->is_string()) {
    unreadable(std::string("invalid type for `") + key + "`: " + found->type_name() + ", expected a string or null");
  }
  return found->get<std::string>();
}

}  // namespace

nlohmann::json parse_reply(std::string_view body) {
  // Must come before the parse: a value nested too deeply is then never built, and so never copied
  // or destroyed.
  if (nests_deeper_than(body, max_json_nesting)) {
    unreadable("the reply nests deeper than " + std::to_string(max_json_nesting) + " levels");
  }
  try {
    return nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    unreadable(e.what());
  }
}

ApiError::ApiError(std::string_view prefix, std::string_view description)
    : std::runtime_error(join(prefix, description)) {}

// Both texts must be valid UTF-8, or dump() throws the JSON library's own type_error and not an
// ApiError. The key order comes from nlohmann::json, which keeps object keys sorted.
std::string login_request_body(const std::string& email, const std::string& password) {
  return nlohmann::json{{"email", email}, {"password", password}}.dump();
}

LoginResponse read_login_response(std::string_view body) {
  const nlohmann::json reply = parse_reply(body);
  // find() on an array or number just gives end(), so without this check a reply of `[]` would be
  // reported as a missing `success`.
  if (!reply.is_object()) unreadable(std::string("invalid type: ") + reply.type_name() + ", expected an object");

  const auto success = reply.find("success");
  if (success == reply.end()) unreadable("missing field `success`");
  if (!success->is_boolean()) {
    unreadable(std::string("invalid type for `success`: ") + success->type_name() + ", expected a boolean");
  }

  LoginResponse response;
  response.success = success->get<bool>();
  response.token = optional_text(reply, "token");
  response.error = optional_text(reply, "error");
  if (const auto user = reply.find("user"); user != reply.end()) response.user = *user;
  return response;
}

nlohmann::json to_json(const LoginResponse& response) {
  nlohmann::json out = nlohmann::json::object();
  out["success"] = response.success;
  // Both branches are spelled out as nlohmann::json because ?: needs one common type.
  out["token"] = response.token ? nlohmann::json(*response.token) : nlohmann::json(nullptr);
  out["user"] = response.user;
  out["error"] = response.error ? nlohmann::json(*response.error) : nlohmann::json(nullptr);
  return out;
}

}  // namespace zeq::api_client
