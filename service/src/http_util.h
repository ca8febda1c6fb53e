// The reply envelope and the reading of request fields, shared by all routes.
#pragma once

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zeq::service {

// Thrown by a handler to answer with an HTTP error status and a text.
class HttpError : public std::runtime_error {
 public:
  HttpError(int status, const std::string& message)
      : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

void send_json(httplib::Response& res, int status, const nlohmann::json& body);
// {"success": true, "data": …}
void send_ok(httplib::Response& res, nlohmann::json data);
// The same, for data that is JSON text already.
void send_ok_text(httplib::Response& res, std::string_view data_json);
// A refusal the caller should show: 200 with success false.
void send_refusal(httplib::Response& res, const std::string& error);
// {"success": false, "error": …, "message": …} with an error status.
void send_error(httplib::Response& res, int status, const std::string& error);
void send_page(httplib::Response& res, int status, const std::string& html);

nlohmann::json parse_object(const httplib::Request& req);

// Field readers; a missing or ill-typed required field is a 400.
std::string need_text(const nlohmann::json& object, const char* key, std::size_t max_bytes);
// Absent or null gives the fallback; another type is a 400; longer texts are cut.
std::string text_or(const nlohmann::json& object, const char* key, std::string fallback,
                    std::size_t max_bytes);
double need_number(const nlohmann::json& object, const char* key);
std::optional<double> optional_number(const nlohmann::json& object, const char* key);
std::int64_t integer_or(const nlohmann::json& object, const char* key, std::int64_t fallback,
                        std::int64_t low, std::int64_t high);
const nlohmann::json& need_object(const nlohmann::json& object, const char* key);

std::optional<std::string> bearer_token(const httplib::Request& req);
bool allowed_origin(std::string_view origin);
// Text without control characters, at most `max_bytes` long and not empty.
bool is_plain_text(std::string_view text, std::size_t max_bytes);
// A header name or value without control characters; a value may hold tabs.
bool is_clean_header_text(std::string_view text);

}  // namespace zeq::service
