// exact_math stands in for libm wherever a result must be the same bits on
// the node and the service: it has to be as accurate as libm, handle the
// ends of the range, and give pinned bits.
#include "workloads/exact_math.h"

#include "workloads/digest.h"
#include "workloads/seeded_random.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace zeq::workloads {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

double relative_error(double got, double want) {
  if (got == want) return 0.0;
  return std::fabs(got - want) / std::fabs(want);
}

// The largest relative error of `ours` against libm's `theirs` seen so far, and where.
struct WorstError {
  double (*ours)(double);
  double (*theirs)(double);
  double error = 0.0;
  double at = 0.0;

  void probe(double x) {
    const double e = relative_error(ours(x), theirs(x));
    if (e > error) {
      error = e;
      at = x;
    }
  }
};

double libm_exp(double x) { return std::exp(x); }
double libm_log(double x) { return std::log(x); }

TEST(ExactMath, ExpAgreesWithLibmOverItsNormalRange) {
  SeededRandom random(1);
  WorstError worst{exact_exp, libm_exp};
  for (int i = 0; i < 200000; ++i) worst.probe(-708.0 + 1417.0 * random.uniform());
  for (int i = -20000; i <= 20000; ++i) worst.probe(i * 1e-4);  // around 0, where k = 0 and +-1
  for (int k = -1000; k <= 1000; ++k) worst.probe(k * 0.6931471805599453);  // reduction edges
  EXPECT_LT(worst.error, 1e-13) << "at x = " << worst.at;
}

TEST(ExactMath, LogAgreesWithLibmFromSubnormalsToHuge) {
  SeededRandom random(2);
  WorstError worst{exact_log, libm_log};
  for (int i = 0; i < 200000; ++i) worst.probe(std::exp(-700.0 + 1400.0 * random.uniform()));
  for (int i = 1; i <= 20000; ++i) {  // near 1, where log is small and cancellation bites
    worst.probe(1.0 + i * 1e-12);
    worst.probe(1.0 - i * 1e-12);
    worst.probe(1.0 + i * 1e-5);
  }
  for (double x : {5e-324, 1e-320, 1e-310, 2.2250738585072014e-308, 1.4142135623730951,
                   0.7071067811865476, 2.0, 0.5, 1.7976931348623157e308}) {
    worst.probe(x);
  }
  EXPECT_LT(worst.error, 1e-13) << "at x = " << worst.at;
}

TEST(ExactMath, EndsOfTheRange) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    double got;
    double want;
  };
  const Case cases[] = {
      {"exp(0)", exact_exp(0.0), 1.0},
      {"exp(-0)", exact_exp(-0.0), 1.0},
      {"exp(-1000) underflows to 0", exact_exp(-1000.0), 0.0},
      {"exp(-inf)", exact_exp(-kInf), 0.0},
      {"exp(1000) overflows to inf", exact_exp(1000.0), kInf},
      {"exp(inf)", exact_exp(kInf), kInf},
      {"exp just below overflow stays finite", std::isfinite(exact_exp(709.78)) ? 1.0 : 0.0, 1.0},
      {"exp(-745) is the smallest subnormal", exact_exp(-745.0), std::exp(-745.0)},
      {"exp(-740) subnormal", exact_exp(-740.0), std::exp(-740.0)},
      {"log(1)", exact_log(1.0), 0.0},
      {"log(0)", exact_log(0.0), -kInf},
      {"log(-0)", exact_log(-0.0), -kInf},
      {"log(inf)", exact_log(kInf), kInf},
      {"sigmoid(0)", exact_sigmoid(0.0), 0.5},
      {"sigmoid(800)", exact_sigmoid(800.0), 1.0},
      {"sigmoid(-800) without NaN", exact_sigmoid(-800.0), 0.0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  EXPECT_TRUE(std::isnan(exact_exp(nan)));
  EXPECT_TRUE(std::isnan(exact_log(nan)));
  EXPECT_TRUE(std::isnan(exact_log(-1.0)));
  EXPECT_TRUE(std::isnan(exact_log(-kInf)));
  // The subnormal tail: within one unit of libm's.
  for (double x = -745.0; x < -708.0; x += 0.37) {
    EXPECT_LE(std::fabs(exact_exp(x) - std::exp(x)), 4.9406564584124654e-324) << x;
  }
}

TEST(ExactMath, SigmoidIsAccurateOnBothSides) {
  for (double x = -700.0; x <= 40.0; x += 0.25) {
    const double want = 1.0 / (1.0 + std::exp(-x));
    EXPECT_LT(relative_error(exact_sigmoid(x), want), 1e-13) << x;
    if (x > -30.0 && x < 30.0) {
      EXPECT_NEAR(exact_sigmoid(x) + exact_sigmoid(-x), 1.0, 4e-16) << x;
    }
  }
}

TEST(ExactMath, SoftmaxSurvivesHugeScoresByTakingTheLargestOff) {
  std::vector<double> equal = {1000.0, 1000.0};
  softmax_in_place(equal);
  EXPECT_EQ(equal, (std::vector<double>{0.5, 0.5}));

  std::vector<double> far = {-1000.0, 0.0, 800.0};
  softmax_in_place(far);
  EXPECT_EQ(far, (std::vector<double>{0.0, 0.0, 1.0}));

  std::vector<double> moderate = {0.3, -1.2, 2.5, 0.0};
  std::vector<double> want = moderate;
  double total = 0.0;
  for (double& w : want) total += (w = std::exp(w));
  softmax_in_place(moderate);
  double sum = 0.0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_NEAR(moderate[i], want[i] / total, 1e-15);
    sum += moderate[i];
  }
  EXPECT_NEAR(sum, 1.0, 1e-15);

  const std::vector<double> large = {1000.0, 1000.0};
  EXPECT_NEAR(log_sum_exp(large), 1000.0 + std::log(2.0), 1e-12);
  const std::vector<double> mixed = {-3.0, 0.5, 2.0};
  EXPECT_NEAR(log_sum_exp(mixed), std::log(std::exp(-3.0) + std::exp(0.5) + std::exp(2.0)), 1e-14);
  EXPECT_EQ(log_sum_exp(std::vector<double>{}), -kInf);
}

TEST(ExactMath, NormalDrawsHaveUnitSpreadAndStayBounded) {
  SeededRandom random(3);
  constexpr int kDraws = 200000;
  double sum = 0.0;
  double squares = 0.0;
  int beyond_two = 0;
  for (int i = 0; i < kDraws; ++i) {
    const double x = normal_draw(random);
    ASSERT_GE(x, -6.0);
    ASSERT_LE(x, 6.0);
    sum += x;
    squares += x * x;
    beyond_two += std::fabs(x) > 2.0 ? 1 : 0;
  }
  EXPECT_NEAR(sum / kDraws, 0.0, 0.01);
  EXPECT_NEAR(squares / kDraws, 1.0, 0.02);
  // A normal law puts 4.55% beyond two deviations; a flat one of the same
  // spread puts none there.
  EXPECT_NEAR(static_cast<double>(beyond_two) / kDraws, 0.0455, 0.004);
}

TEST(ExactMath, DoublesAreDigestedAsLittleEndianBytes) {
  std::string bytes;
  append_bytes(bytes, 1.0);
  append_bytes(bytes, std::vector<double>{-2.0});
  EXPECT_EQ(bytes, std::string("\x00\x00\x00\x00\x00\x00\xf0\x3f"
                               "\x00\x00\x00\x00\x00\x00\x00\xc0",
                               16));
}

TEST(ExactMath, ThisBuildRoundsEveryProductOnItsOwn) {
  // A build that fuses multiply-adds computes other bits than the service's.
  EXPECT_TRUE(products_are_rounded_alone());
}

TEST(ExactMath, BitsArePinned) {
  // The node and the service must agree bit for bit whatever machine built
  // them; these digests were taken on the reference build, and any change in
  // evaluation order, constants or compilation shows up here.
  std::string bytes;
  for (int i = -4000; i <= 4000; ++i) {
    append_bytes(bytes, exact_exp(i * 0.17));
    append_bytes(bytes, exact_log(std::fabs(i) * 1.37 + 1e-3));
    append_bytes(bytes, exact_sigmoid(i * 0.01));
  }
  EXPECT_EQ(sha256_hex(bytes), "cdfcd19847db568d122cdb1da8ba140d0dba29ab5870078e7ca194b970e7561c");
}

}  // namespace
}  // namespace zeq::workloads
