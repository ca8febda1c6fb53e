// Money in the service: every amount is booked as a whole number of units,
// ten-thousandths of a ZEQ; ZEQ appear only where a request or a reply
// carries them. Every conversion between the two lives here.
#pragma once

#include <cstdint>
#include <string>

namespace zeq::service {

inline constexpr std::int64_t kUnitsPerZeq = 10000;

// Beyond this a double no longer holds every whole number, so larger amounts
// cannot be meant exactly.
inline constexpr double kLargestAmount = 9007199254740992.0;  // 2^53

std::string units_text(std::int64_t units);  // "12.3400"
double units_value(std::int64_t units);      // 12.34

// The nearest whole number of units to an amount worked out in ZEQ (a rate
// times a time).
std::int64_t nearest_units(double zeq);

// An amount of ZEQ that someone asked to book, in units: `error` says why it
// cannot be booked as it stands. A finer fraction is refused, never rounded.
struct AmountUnits {
  std::int64_t units = 0;
  std::string error;
};
AmountUnits amount_units(double zeq);

}  // namespace zeq::service
