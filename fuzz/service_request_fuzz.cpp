// Any bytes a client may send the reference service, read the ways its routes
// read them: as a JSON body through every body reader, as a query string or
// form body (decoded by cpp-httplib as the server does) through the query and
// form readers, and as the Authorization and Origin headers. Each reader must
// either refuse with a 400 or hand back a value inside its documented range;
// any other exception or a crash is a fault.
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "http_util.h"
#include "request_readers.h"

namespace {

using namespace zeq::service;
using nlohmann::json;

void require(bool condition) {
  if (!condition) __builtin_trap();
}

// The reader's value, or nothing when it refused the request with a 400.
template <class Read>
auto accepted(Read read) -> std::optional<decltype(read())> {
  try {
    return read();
  } catch (const HttpError& e) {
    require(e.status() == 400);
    return std::nullopt;
  }
}

// Texts go back out in JSON replies and the store; a cut that split a UTF-8
// sequence would make that strict serialisation throw.
bool is_utf8(const std::string& text) {
  try {
    (void)json(text).dump();
    return true;
  } catch (const json::type_error&) {
    return false;
  }
}

void check_text(const std::optional<std::string>& text, std::size_t max_bytes, bool may_be_empty) {
  if (!text) return;
  require(text->size() <= max_bytes && is_utf8(*text));
  if (!may_be_empty) require(!text->empty());
}

void check_integer(const json& body, const char* key, std::int64_t fallback, std::int64_t low,
                   std::int64_t high) {
  const auto value = accepted([&] { return integer_or(body, key, fallback, low, high); });
  if (value) require(*value == fallback || (*value >= low && *value <= high));
}

void check_number(const std::optional<std::optional<double>>& number) {
  if (number && *number) require(std::isfinite(**number));
}

void check_submission(const json& body) {
  const auto s = accepted([&] { return read_submission(body); });
  if (!s) return;
  check_text(s->task_id, 128, false);
  check_text(s->status, 32, s->form == Submission::Form::queue);
  if (s->node_id) check_text(*s->node_id, 128, false);
  require(s->result.is_object());
  require(std::isfinite(s->reported_seconds) && s->reported_seconds >= 0);
  require(s->result.dump().size() <= kMaxStoredResultBytes);
}

void check_wallet_request(const json& body) {
  if (const auto units = accepted([&] { return read_amount(body); })) {
    require(*units >= 1 && *units <= (std::int64_t{1} << 62));
  }
  if (const auto address = accepted([&] { return read_address(body); })) {
    require(is_plain_text(*address, kLongestAddress));
    require(address->find_first_not_of(' ') != std::string::npos);
  }
  if (const auto id = accepted([&] { return read_request_id(body); })) {
    require(id->empty() || (id->size() >= 8 && id->size() <= 64));
    require(std::all_of(id->begin(), id->end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    }));
  }
}

void check_body(const std::string& bytes) {
  httplib::Request req;
  req.body = bytes;
  const auto body = accepted([&] { return parse_object(req); });
  if (!body) return;
  require(body->is_object());
  // Stored results are serialised again; an accepted body must survive that.
  (void)body->dump();

  // Sign-in, sign-up, password change, node registration, heartbeat, pull.
  check_text(accepted([&] { return need_text(*body, "email", 254); }), 254, false);
  check_text(accepted([&] { return need_text(*body, "password", 256); }), 256, false);
  check_text(accepted([&] { return text_or(*body, "referralCode", "", 16); }), 16, true);
  check_text(accepted([&] { return text_or(*body, "node_name", "", 128); }), 128, true);
  check_integer(*body, "cpuCores", 0, 0, 4096);
  check_integer(*body, "memoryTotal", 0, 0, std::int64_t{1} << 50);
  check_integer(*body, "computePower", 0, 0, 10'000'000);
  check_integer(*body, "maxTasks", 5, 1, 10);
  check_number(accepted([&] { return optional_number(*body, "current_load"); }));
  if (const auto metrics = accepted([&] { return &need_object(*body, "metrics"); })) {
    require((*metrics)->is_object());
    if (const auto duration = accepted([&] { return need_number(**metrics, "duration"); })) {
      require(std::isfinite(*duration));
    }
  }
  check_submission(*body);
  check_wallet_request(*body);
}

// A query string and a urlencoded form body are decoded alike.
void check_query(const std::string& bytes) {
  httplib::Request req;
  httplib::detail::parse_query_text(bytes, req.params);
  if (const auto max_tasks = accepted([&] { return query_integer(req, "maxTasks", 3, 1, 10); })) {
    require(*max_tasks >= 1 && *max_tasks <= 10);
  }
  const std::string code = clean_referral_code(req.get_param_value("ref"));
  require(code.size() <= 16 && std::all_of(code.begin(), code.end(), [](char c) {
            return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
          }));
  if (const auto amount = parse_amount(req.get_param_value("amount"))) {
    require(std::isfinite(*amount) && *amount > 0 && *amount <= 1e12);
    // What the form books: whole units, within a unit's rounding of what was typed.
    if (const AmountUnits units = amount_units(*amount); units.error.empty()) {
      require(units.units >= 1 && units.units <= (std::int64_t{1} << 62));
      require(std::fabs(static_cast<double>(units.units) - *amount * 10000.0) < 0.5);
    }
  }
}

void check_headers(const std::string& bytes) {
  httplib::Request req;
  req.headers.emplace("Authorization", bytes);
  if (const auto token = bearer_token(req)) {
    require(!token->empty() && token->front() != ' ' && token->back() != ' ');
    require(bytes.find(*token, 7) != std::string::npos);
  }
  if (allowed_origin(bytes)) {
    require(bytes == "zeq://localhost" || bytes.starts_with("http://") || bytes.starts_with("https://"));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  check_body(bytes);
  check_query(bytes);
  check_headers(bytes);
  return 0;
}
