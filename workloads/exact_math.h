// Arithmetic that gives the same bits on every machine and C library.
//
// The node computes a result and the service recomputes parts of it on
// another machine, perhaps with another libm; their digests must match bit
// for bit. libm's exp and log are not specified to the last bit, so the
// functions here are built from + - * / and sqrt only, which IEEE 754 rounds
// the same everywhere, in a fixed order of evaluation. This only holds while
// the compiler keeps every product rounded on its own: GCC and Clang fuse a
// product into the following sum wherever the target has FMA (-march=native,
// AArch64) unless built with -ffp-contract=off. products_are_rounded_alone()
// lets a test catch a build that fuses.
#pragma once

#include <span>
#include <string>

#include "workloads/seeded_random.h"

namespace zeq::workloads {

// e^x within about one unit in the last place; +inf past 709.78, 0 below -745.13.
double exact_exp(double x);
// Natural logarithm; -inf at 0 and NaN below it, as libm gives.
double exact_log(double x);
// 1 / (1 + e^-x), without overflow for either sign.
double exact_sigmoid(double x);

// Probabilities from scores; the largest score is taken off first so that no
// term overflows and at least one term is exactly 1.
void softmax_in_place(std::span<double> scores);
// log(sum(e^score)), with the same care; -inf for no scores.
double log_sum_exp(std::span<const double> scores);

// Near-normal draws (mean 0, standard deviation 1) as a sum of twelve
// uniforms: the standard library's normal distribution differs between
// library versions.
double normal_draw(SeededRandom& random);

// Doubles as little-endian IEEE bytes: the form every digest is taken of, so
// that a big-endian machine would agree too.
void append_bytes(std::string& out, std::span<const double> values);
void append_bytes(std::string& out, double value);

// False when this build fuses a product into the sum that follows it, which
// would change results between machines.
bool products_are_rounded_alone();

}  // namespace zeq::workloads
