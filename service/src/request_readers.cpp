/*
 * Turns untrusted request fields into values the routes can use. The JSON and query readers throw
 * HttpError(400) with a message for the client, while parse_amount and clean_referral_code report
 * bad input as an empty value and leave the reply to their caller. No state is kept between calls.
 */
#include "request_readers.h"

#include "http_util.h"
#include "workloads.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace zeq::service {

using nlohmann::json;

// Out-of-range numbers are pulled to the nearest limit: with limits 1 and 100, 500 becomes 100.
// Text that starts with no number, or one too large for 64 bits, gives a 400 instead. low must not
// exceed high.
std::int64_t query_integer(const httplib::Request& req, const char* key, std::int64_t fallback,
                           std::int64_t low, std::int64_t high) {
  if (!req.has_param(key)) return fallback;
  try {
    return std::clamp<std::int64_t>(std::stoll(req.get_param_value(key)), low, high);
  } catch (const std::exception&) {
    throw HttpError(400, std::string("参数无效: ") + key);
  }
}

// The spelling of the id field decides the shape, and task_id wins when both are present. The
// shapes differ in where status and time sit, so each branch fills the same Submission fields from
// its own places.
Submission read_submission(const json& body) {
  Submission s;
  if (body.contains("task_id")) {
    s.form = Submission::Form::queue;
    s.task_id = need_text(body, "task_id", 128);
    s.result = need_object(body, "result");
    s.status = text_or(s.result, "status", "completed", 32);
    if (const auto output = s.result.find("result"); output != s.result.end()) s.output = *output;
    // Milliseconds here, so 1500 becomes 1.5 seconds and a missing time counts as 0; the other
    // shape's duration is stored undivided.
    s.reported_seconds = optional_number(s.result, "execution_time").value_or(0) / 1000.0;
  } else if (body.contains("taskId")) {
    s.form = Submission::Form::executor;
    s.task_id = need_text(body, "taskId", 128);
    const std::string node = text_or(body, "nodeId", "", 128);
    if (!node.empty()) s.node_id = node;
    s.status = need_text(body, "status", 32);
    s.result = need_object(body, "result");
    s.output = s.result;
    s.reported_seconds = need_number(need_object(body, "metrics"), "duration");
  } else {
    throw HttpError(400, "缺少字段或类型错误: task_id");
  }
  if (s.reported_seconds < 0) throw HttpError(400, "执行时间不能为负数");
  // Measured after the part lists are removed, so a long list alone does not refuse a result.
  // Exactly 65536 bytes still passes.
  if (without_part_lists(s.result).dump().size() > kMaxStoredResultBytes) {
    throw HttpError(400, "结果数据过大");
  }
  return s;
}

std::int64_t read_amount(const json& body) {
  const auto it = body.find("amount");
  if (it == body.end() || it->is_null()) throw HttpError(400, "缺少金额");
  if (!it->is_number()) throw HttpError(400, "金额必须是数字");
  const AmountUnits amount = amount_units(it->get<double>());
  if (!amount.error.empty()) throw HttpError(400, amount.error);
  return amount.units;
}

std::string read_address(const json& body) {
  const auto it = body.find("address");
  if (it == body.end() || it->is_null()) throw HttpError(400, "缺少地址");
  if (!it->is_string()) throw HttpError(400, "地址必须是文本");
  const std::string& address = it->get_ref<const std::string&>();
  // Catches the empty string as well as one made of spaces. Spaces around a real address are not
  // trimmed.
  if (address.find_first_not_of(' ') == std::string::npos) throw HttpError(400, "地址不能为空");
  if (address.size() > kLongestAddress) throw HttpError(400, "地址过长");
  if (!is_plain_text(address, kLongestAddress)) throw HttpError(400, "地址包含非法字符");
  return address;
}

// Sent again with every retry of the same withdrawal or transfer. Optional: a
// request without one is booked each time it arrives.
std::string read_request_id(const json& body) {
  const auto it = body.find("requestId");
  if (it == body.end() || it->is_null()) return {};
  // The type test must come first, since get_ref throws on a value that is not a string. Absent or
  // null means no id, but an empty string is refused as too short.
  const bool valid = it->is_string() && [&] {
    const std::string& id = it->get_ref<const std::string&>();
    return id.size() >= 8 && id.size() <= 64 &&
           std::all_of(id.begin(), id.end(), [](char c) {
             return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                    (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
           });
  }();
  if (!valid) throw HttpError(400, "请求标识无效");
  return it->get<std::string>();
}

std::optional<double> parse_amount(const std::string& text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing characters such as 12abc. from_chars also accepts nan, which
  // passes both range comparisons, so the finite test is needed.
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value) ||
      value <= 0 || value > 1e12) {
    return std::nullopt;
  }
  return value;
}

// Referral codes are letters and digits; anything else in the link is dropped
// rather than echoed into the page.
std::string clean_referral_code(std::string code) {
  std::transform(code.begin(), code.end(), code.begin(), [](char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  });
  // Checked after upper-casing, so ab12 returns AB12, while ab-1 or a code of 17 characters
  // returns an empty string.
  const bool ok = code.size() <= 16 && std::all_of(code.begin(), code.end(), [](char c) {
                    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
                  });
  return ok ? code : std::string();
}

}  // namespace zeq::service
