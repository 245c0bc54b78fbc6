// Decimal fraction routines: split a double into a whole part and a decimal
// fraction with the floating-point noise of the last digits rounded away, so
// that prices such as 100.1 print as 100.1. Integer arithmetic only, no
// state; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace MD {

// The fixed scale (10^15) at which the fraction of a double is taken.
constexpr long base_double = 1000000000000000L;
constexpr int base_double_places = 15;

namespace base10_optimised {

constexpr int32_t pow10[10] = {1,      10,      100,      1000,      10000,
                               100000, 1000000, 10000000, 100000000, 1000000000};

constexpr int64_t LOG10_00 = 1LL;
constexpr int64_t LOG10_01 = 10LL;
constexpr int64_t LOG10_02 = 100LL;
constexpr int64_t LOG10_03 = 1000LL;
constexpr int64_t LOG10_04 = 10000LL;
constexpr int64_t LOG10_05 = 100000LL;
constexpr int64_t LOG10_06 = 1000000LL;
constexpr int64_t LOG10_07 = 10000000LL;
constexpr int64_t LOG10_08 = 100000000LL;
constexpr int64_t LOG10_09 = 1000000000LL;
constexpr int64_t LOG10_10 = 10000000000LL;
constexpr int64_t LOG10_11 = 100000000000LL;
constexpr int64_t LOG10_12 = 1000000000000LL;
constexpr int64_t LOG10_13 = 10000000000000LL;
constexpr int64_t LOG10_14 = 100000000000000LL;
constexpr int64_t LOG10_15 = 1000000000000000LL;
constexpr int64_t LOG10_16 = 10000000000000000LL;
constexpr int64_t LOG10_17 = 100000000000000000LL;
constexpr int64_t LOG10_18 = 1000000000000000000LL;

constexpr int64_t pow10_64[19] = {LOG10_00, LOG10_01, LOG10_02, LOG10_03, LOG10_04,
                                  LOG10_05, LOG10_06, LOG10_07, LOG10_08, LOG10_09,
                                  LOG10_10, LOG10_11, LOG10_12, LOG10_13, LOG10_14,
                                  LOG10_15, LOG10_16, LOG10_17, LOG10_18};

// floor(log10) of a 32-bit int's largest power of ten.
constexpr int INT_MAX_LOG10_FLOOR = 9;

// The largest k in 1..18 with v >= 10^k; 0 when v < 10 (zero, negatives
// and NaN included).
int log10_floor(double v);
// 10^k for the same k; 0 (not 1) when v < 10.
int64_t log10_floor_pow10(double v);

}  // namespace base10_optimised

// input = whole + num / denom with denom = 10^result. num carries the sign of
// the fraction and has no trailing zeros unless it is 0. NaN and whole parts
// beyond 64 bits give whole = the smallest 64-bit integer.
int frac_double(double input, long& whole, long& num, long& denom);
// The same in 32 bits, at most 9 places; -1 (outputs untouched) when the
// whole part does not fit a signed 32-bit integer.
int frac_double(double input, int& whole, int& num, int& denom);
// Decimal text, always with at least one digit after the point.
std::string frac_double_to_string(double input);

}  // namespace MD
