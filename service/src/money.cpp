#include "money.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace zeq::service {

std::string units_text(std::int64_t units) {
  char buffer[40];
  const char* sign = units < 0 ? "-" : "";
  const std::int64_t magnitude = units < 0 ? -units : units;
  std::snprintf(buffer, sizeof buffer, "%s%lld.%04lld", sign,
                static_cast<long long>(magnitude / kUnitsPerZeq),
                static_cast<long long>(magnitude % kUnitsPerZeq));
  return buffer;
}

double units_value(std::int64_t units) {
  return static_cast<double>(units) / static_cast<double>(kUnitsPerZeq);
}

std::int64_t nearest_units(double zeq) { return std::llround(zeq * static_cast<double>(kUnitsPerZeq)); }

AmountUnits amount_units(double zeq) {
  if (!std::isfinite(zeq) || zeq <= 0) return {0, "金额必须大于0"};
  if (zeq > kLargestAmount) return {0, "金额过大"};
  const double scaled = zeq * static_cast<double>(kUnitsPerZeq);
  const double whole = std::round(scaled);
  if (scaled < 1 - 1e-9) return {0, "金额最小为 0.0001 ZEQ"};
  // The double nearest a decimal of four places lands within a few of its
  // last bits of a whole number of units; 10.00005 lands half a unit away.
  const double slack = std::max(1e-6, scaled * 4 * std::numeric_limits<double>::epsilon());
  if (std::fabs(scaled - whole) > slack) return {0, "金额最多保留4位小数（最小单位 0.0001 ZEQ）"};
  // Far above any balance, and still clear of overflow when the fee is added.
  return {static_cast<std::int64_t>(std::min(whole, 0x1p62)), {}};
}

}  // namespace zeq::service
