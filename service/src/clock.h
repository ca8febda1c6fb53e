// Time as the service sees it: milliseconds since 1970, from a replaceable
// source so that tests can move time forward instead of waiting.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace zeq::service {

using Clock = std::function<std::int64_t()>;

std::int64_t system_now_ms();

// "2024-05-01T12:34:56.789Z": the form the client compares by its first ten
// characters to find today's records.
std::string iso_utc(std::int64_t ms);

}  // namespace zeq::service
