// The readers of one route's request that are more than a field lookup: the
// task result in its two shapes, wallet amounts, addresses and request ids,
// the page forms' fields and integer query parameters. Each either returns a
// value in range or throws HttpError(400); the routes and the fuzz target
// share them.
#pragma once

#include "money.h"
#include "tasks.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace zeq::service {

// The largest result a task may store, as serialised JSON once its lists of
// part digests are taken off (the body limit bounds those).
inline constexpr std::size_t kMaxStoredResultBytes = 64 * 1024;
inline constexpr std::size_t kLongestAddress = 128;

// A query parameter read as a whole number and clamped to [low, high];
// `fallback` when absent.
std::int64_t query_integer(const httplib::Request& req, const char* key, std::int64_t fallback,
                           std::int64_t low, std::int64_t high);

Submission read_submission(const nlohmann::json& body);

// Amounts arrive as JSON numbers of ZEQ and are booked in ten-thousandths.
std::int64_t read_amount(const nlohmann::json& body);
std::string read_address(const nlohmann::json& body);
// The client's id for one withdrawal or transfer, empty when not sent.
std::string read_request_id(const nlohmann::json& body);

// The withdrawal form's amount: a positive finite number up to 1e12, or nothing.
std::optional<double> parse_amount(const std::string& text);
// A referral code from a link or form, upper-cased; empty when it is not one.
std::string clean_referral_code(std::string code);

}  // namespace zeq::service
