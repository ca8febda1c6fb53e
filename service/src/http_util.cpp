/*
 * Turns request bodies into checked fields, and handler results into JSON or HTML replies. A
 * handler gets an object from parse_object and passes it to the field readers, which share one
 * lookup and throw HttpError with status 400 on a bad field. JSON replies of the send_ok and
 * send_error kind share an envelope with a success flag, and failures carry their text under two
 * keys. The functions at the end judge single strings: the bearer token, the origin and control
 * characters.
 */
#include "http_util.h"

#include <algorithm>
#include <cmath>
#include <regex>

namespace zeq::service {

using nlohmann::json;

namespace {

constexpr const char* kJsonType = "application/json; charset=utf-8";

[[noreturn]] void missing(const char* key) {
  throw HttpError(400, std::string("缺少字段或类型错误: ") + key);
}

// Null counts as absent. The pointer leads into `object`, so it holds only while that object lives
// unchanged.
const json* find(const json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

std::string cut_utf8(std::string text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[end] is the first byte to be dropped; while it is a continuation byte the cut would split
  // a character, so it moves back. "a中" has 4 bytes: a limit of 3 moves end from 3 to 1 and leaves
  // "a".
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

// Deeply nested input would make the recursive serialisation of a stored
// result overflow the stack, so it is refused before it is parsed.
constexpr int kMaxNesting = 64;

// One pass without recursion that counts only brackets outside strings: 64 open levels pass, the
// 65th fails. Mismatched brackets are left to the parser.
bool nesting_within_limit(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      // The character after a backslash is skipped, so an escaped quote does not end the string.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNesting) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace

void send_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  // Replacement characters instead of an exception for text that is not UTF-8.
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), kJsonType);
}

void send_ok(httplib::Response& res, json data) {
  send_json(res, 200, {{"success", true}, {"data", std::move(data)}});
}

// The text is pasted in unparsed, so it must be one complete JSON value. The keys stand in the
// sorted order that json's own dump gives.
void send_ok_text(httplib::Response& res, std::string_view data_json) {
  res.status = 200;
  std::string body = R"({"data":)";
  body += data_json;
  body += R"(,"success":true})";
  res.set_content(body, kJsonType);
}

void send_refusal(httplib::Response& res, const std::string& error) {
  send_json(res, 200, {{"success", false}, {"error", error}, {"message", error}});
}

void send_error(httplib::Response& res, int status, const std::string& error) {
  send_json(res, status, {{"success", false}, {"error", error}, {"message", error}});
}

void send_page(httplib::Response& res, int status, const std::string& html) {
  res.status = status;
  res.set_content(html, "text/html; charset=utf-8");
}

json parse_object(const httplib::Request& req) {
  if (!nesting_within_limit(req.body)) throw HttpError(400, "请求体嵌套过深");
  // With exceptions off, bad syntax comes back as a discarded value and gets the same 400 as a
  // valid array or scalar.
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    throw HttpError(400, "请求体不是有效的JSON对象");
  }
  return body;
}

std::string need_text(const json& object, const char* key, std::size_t max_bytes) {
  const json* value = find(object, key);
  if (!value || !value->is_string() || value->get_ref<const std::string&>().empty()) {
    missing(key);
  }
  // The limit counts bytes, not characters. Required text that is too long is refused, where
  // text_or would cut it.
  if (value->get_ref<const std::string&>().size() > max_bytes) {
    throw HttpError(400, std::string("字段过长: ") + key);
  }
  return value->get<std::string>();
}

std::string text_or(const json& object, const char* key, std::string fallback,
                    std::size_t max_bytes) {
  const json* value = find(object, key);
  if (!value) return fallback;
  if (!value->is_string()) missing(key);
  return cut_utf8(value->get<std::string>(), max_bytes);
}

std::optional<double> optional_number(const json& object, const char* key) {
  const json* value = find(object, key);
  if (!value) return std::nullopt;
  // NaN and infinity are refused, so integer_or has a real number to clamp.
  if (!value->is_number() || !std::isfinite(value->get<double>())) missing(key);
  return value->get<double>();
}

double need_number(const json& object, const char* key) {
  auto value = optional_number(object, key);
  if (!value) missing(key);
  return *value;
}

std::int64_t integer_or(const json& object, const char* key, std::int64_t fallback,
                        std::int64_t low, std::int64_t high) {
  auto value = optional_number(object, key);
  if (!value) return fallback;
  // Clamped while still a double, because converting one outside the integer's range is undefined.
  // With bounds 1 and 100, 7.9 gives 7 and 1e30 gives 100.
  return static_cast<std::int64_t>(std::clamp(std::floor(*value), static_cast<double>(low),
                                              static_cast<double>(high)));
}

// The reference points into `object`, which must outlive it.
const json& need_object(const json& object, const char* key) {
  const json* value = find(object, key);
  if (!value || !value->is_object()) missing(key);
  return *value;
}

std::optional<std::string> bearer_token(const httplib::Request& req) {
  const std::string header = req.get_header_value("Authorization");
  // Kept in lower case because the header's letters are lowered before they are compared; the
  // space belongs to the scheme.
  constexpr std::string_view scheme = "bearer ";
  if (header.size() <= scheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(header[i])) != scheme[i]) return std::nullopt;
  }
  std::string token = header.substr(scheme.size());
  const auto first = token.find_first_not_of(' ');
  const auto last = token.find_last_not_of(' ');
  // A token of spaces only has no first character, so this must come before the substr that uses
  // `first`.
  if (first == std::string::npos) return std::nullopt;
  return token.substr(first, last - first + 1);
}

bool allowed_origin(std::string_view origin) {
  if (origin == "zeq://localhost") return true;
  // Built once, on the first call that gets here. The whole origin must match, so a longer host
  // name that merely starts with localhost is refused, as is anything after the port.
  static const std::regex loopback(
      R"(^https?://(127\.0\.0\.1|localhost|\[::1\])(:[0-9]{1,5})?$)");
  return std::regex_match(origin.begin(), origin.end(), loopback);
}

// Bytes from 0x80 up pass, so UTF-8 text in any script counts as plain.
bool is_plain_text(std::string_view text, std::size_t max_bytes) {
  return !text.empty() && text.size() <= max_bytes &&
         std::none_of(text.begin(), text.end(), [](char c) {
           const auto u = static_cast<unsigned char>(c);
           return u < 0x20 || u == 0x7f;
         });
}

// Empty text passes here, unlike in is_plain_text.
bool is_clean_header_text(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
}

}  // namespace zeq::service
