#include "workloads/exact_math.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace zeq::workloads {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// ln 2 split so that k * kLn2High is exact for every |k| < 2^11 (its low bits
// are zero); the rest of ln 2 goes in kLn2Low.
constexpr double kLn2High = 6.93147180369123816490e-01;
constexpr double kLn2Low = 1.90821492927058770002e-10;
constexpr double kInvLn2 = 1.44269504088896338700e+00;
constexpr double kSqrt2 = 1.41421356237309514547e+00;

// 2^k for k in [-1022, 1023], made from its bits: exact, and needs no libm.
double power_of_two(int k) {
  return std::bit_cast<double>(static_cast<std::uint64_t>(k + 1023) << 52);
}

// Multiplies by 2^k in steps that stay normal until the last one, so only
// the last step can round (into the subnormal range).
double scale_by_power_of_two(double value, int k) {
  if (k > 1023) {
    value *= power_of_two(1023);
    k -= 1023;
  } else if (k < -1021) {
    value *= power_of_two(k + 1000);
    k = -1000;
  }
  return value * power_of_two(k);
}

// e^r for |r| <= ln2 / 2: Taylor terms to r^13, whose remainder is below
// 5e-18 there.
double exp_near_zero(double r) {
  constexpr double c[] = {1.0,
                          1.0,
                          1.0 / 2.0,
                          1.0 / 6.0,
                          1.0 / 24.0,
                          1.0 / 120.0,
                          1.0 / 720.0,
                          1.0 / 5040.0,
                          1.0 / 40320.0,
                          1.0 / 362880.0,
                          1.0 / 3628800.0,
                          1.0 / 39916800.0,
                          1.0 / 479001600.0,
                          1.0 / 6227020800.0};
  double p = c[13];
  for (int n = 12; n >= 0; --n) p = p * r + c[n];
  return p;
}

// log(m) for m in [sqrt(1/2), sqrt(2)]: 2 atanh(s) with s = (m-1)/(m+1),
// |s| <= 0.172, odd terms to s^25 (remainder below 1e-19).
double log_near_one(double m) {
  const double s = (m - 1.0) / (m + 1.0);
  const double z = s * s;
  double series = 1.0 / 25.0;
  for (int n = 23; n >= 1; n -= 2) series = series * z + 1.0 / n;
  return 2.0 * s * series;
}

}  // namespace

double exact_exp(double x) {
  if (x != x) return x;
  if (x > 709.782712893383973096) return kInfinity;
  if (x < -745.133219101941108420) return 0.0;
  // x = k ln2 + r with |r| <= ln2/2; e^x = 2^k e^r.
  const double k = std::floor(x * kInvLn2 + 0.5);
  const double r = (x - k * kLn2High) - k * kLn2Low;
  return scale_by_power_of_two(exp_near_zero(r), static_cast<int>(k));
}

double exact_log(double x) {
  if (x != x) return x;
  if (x < 0.0) return std::numeric_limits<double>::quiet_NaN();
  if (x == 0.0) return -kInfinity;
  if (x == kInfinity) return kInfinity;
  int exponent = 0;
  if (x < 0x1p-1022) {  // subnormal: make it normal first
    x *= 0x1p54;
    exponent = -54;
  }
  const auto bits = std::bit_cast<std::uint64_t>(x);
  exponent += static_cast<int>((bits >> 52) & 0x7ff) - 1023;
  double m = std::bit_cast<double>((bits & 0x000fffffffffffffULL) | (1023ULL << 52));
  if (m > kSqrt2) {
    m *= 0.5;
    exponent += 1;
  }
  const double e = exponent;
  return e * kLn2High + (e * kLn2Low + log_near_one(m));
}

double exact_sigmoid(double x) {
  if (x >= 0.0) return 1.0 / (1.0 + exact_exp(-x));
  const double e = exact_exp(x);
  return e / (1.0 + e);
}

void softmax_in_place(std::span<double> scores) {
  if (scores.empty()) return;
  double top = scores[0];
  for (double s : scores) top = s > top ? s : top;
  double total = 0.0;
  for (double& s : scores) {
    s = exact_exp(s - top);
    total += s;
  }
  for (double& s : scores) s /= total;
}

double log_sum_exp(std::span<const double> scores) {
  if (scores.empty()) return -kInfinity;
  double top = scores[0];
  for (double s : scores) top = s > top ? s : top;
  if (top == kInfinity || top == -kInfinity) return top;
  double total = 0.0;
  for (double s : scores) total += exact_exp(s - top);
  return top + exact_log(total);
}

double normal_draw(SeededRandom& random) {
  double sum = 0.0;
  for (int i = 0; i < 12; ++i) sum += random.uniform();
  return sum - 6.0;
}

void append_bytes(std::string& out, double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  for (int byte = 0; byte < 8; ++byte)
    out.push_back(static_cast<char>((bits >> (8 * byte)) & 0xff));
}

void append_bytes(std::string& out, std::span<const double> values) {
  out.reserve(out.size() + 8 * values.size());
  for (double v : values) append_bytes(out, v);
}

bool products_are_rounded_alone() {
  // (1 + 2^-30)^2 - (1 + 2^-29) is exactly 2^-60; rounding the product to a
  // double first loses that term and leaves 0.
  volatile double a_in = 1.0 + 0x1p-30;
  volatile double c_in = 1.0 + 0x1p-29;
  const double a = a_in;
  const double c = c_in;
  return a * a - c == 0.0;
}

}  // namespace zeq::workloads
