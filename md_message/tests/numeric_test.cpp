// Decimal fraction routines: split of a double into whole part and decimal
// fraction, its text form, and the power-of-ten helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "MD/MD_numeric.h"

namespace {

namespace b10 = MD::base10_optimised;

// The text form keeps at least one decimal, so 3.0 stays "3.0", drops other trailing zeros, and
// pads the fraction on the left, as in "0.001". A fraction that rounds up to a whole unit carries
// into the whole part: 0.999999999999999 becomes "1.0". For -0.5 the whole part is zero, so the
// minus sign has to come from the fraction.
TEST(FracDoubleToString, EdgeCases) {
    const struct {
        double input;
        const char* want;
    } cases[] = {
        {1.25, "1.25"},
        {100.1, "100.1"},
        {3.0, "3.0"},
        {0.001, "0.001"},
        {-1.25, "-1.25"},
        {-0.5, "-0.5"},
        {99.99, "99.99"},
        {12345.678, "12345.678"},
        {1.0 / 3, "0.33333333333333"},
        {2.0 / 3, "0.66666666666667"},
        {0.999999999999999, "1.0"},
        {1000000000000000.5, "1000000000000000.0"},
        {1e-16, "0.0"},
        {3e-15, "0.000000000000000"},
        {-8e-15, "-0.00000000000001"},
        {std::nan(""), "-9223372036854775808.0"},
        {1e19, "-9223372036854775808.0"},
        {0.0, "0.0"},
        {-3.0, "-3.0"},
        {std::numeric_limits<double>::infinity(), "-9223372036854775808.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(MD::frac_double_to_string(c.input), c.want);
    }
}

TEST(FracDouble, SixtyFourBitParts) {
    const struct {
        double input;
        // The parts satisfy input ≈ whole + num / denom with denom = 10^places, and a negative
        // input puts its sign on both: -1.25 is -1 + -25/100. A whole number still reports one
        // place, so 3.0 is 3 + 0/10.
        long whole, num, denom;
        int places;
    } cases[] = {
        {1.25, 1, 25, 100, 2},
        {-1.25, -1, -25, 100, 2},
        {100.1, 100, 1, 10, 1},
        {3.0, 3, 0, 10, 1},
        {1.0 / 3, 0, 33333333333333, 100000000000000, 14},
        {0.999999999999999, 1, 0, 10, 1},  // rounded up to a whole unit
        {-0.999999999999999, -1, 0, 10, 1},
        {3e-15, 0, 0, 1000000000000000, 15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        // No row expects 7, so an output the call failed to write shows up as a mismatch.
        long whole = 7, num = 7, denom = 7;
        EXPECT_EQ(MD::frac_double(c.input, whole, num, denom), c.places);
        EXPECT_EQ(whole, c.whole);
        EXPECT_EQ(num, c.num);
        EXPECT_EQ(denom, c.denom);
    }
}

TEST(FracDouble, ThirtyTwoBitForm) {
    int whole = 7, num = 7, denom = 7;
    // Nine whole digits leave six places, 15 digits in total, so .123456789 rounds to 123457 /
    // 1000000.
    EXPECT_EQ(MD::frac_double(123456789.123456789, whole, num, denom), 6);
    EXPECT_EQ(whole, 123456789);
    EXPECT_EQ(num, 123457);
    EXPECT_EQ(denom, 1000000);

    // 11 places (25 / 10^11) cut to 9.
    EXPECT_EQ(MD::frac_double(2.5e-10, whole, num, denom), 9);
    // Dropping two places turns 25 into 0, yet the denominator stays at 10^9, the largest power of
    // ten an int can hold.
    EXPECT_EQ(whole, 0);
    EXPECT_EQ(num, 0);
    EXPECT_EQ(denom, 1000000000);

    EXPECT_EQ(MD::frac_double(-2.5, whole, num, denom), 1);
    EXPECT_EQ(whole, -2);
    EXPECT_EQ(num, -5);
    EXPECT_EQ(denom, 10);

    // Whole part beyond 32 bits: -1 and the outputs untouched.
    whole = num = denom = 7;
    EXPECT_EQ(MD::frac_double(3e9, whole, num, denom), -1);
    EXPECT_EQ(MD::frac_double(-3e9, whole, num, denom), -1);
    EXPECT_EQ(MD::frac_double(std::nan(""), whole, num, denom), -1);
    EXPECT_EQ(whole, 7);
    EXPECT_EQ(num, 7);
    EXPECT_EQ(denom, 7);
}

TEST(Base10, PowerOfTenSearch) {
    const struct {
        double v;
        int floor;
        // Zero for every value below 10, not 10^0 = 1; from 10 upwards it is 10^floor, capped at
        // 10^18.
        int64_t pow;
    } cases[] = {
        {5.0, 0, 0},
        {9.99, 0, 0},
        {10.0, 1, 10},
        {99.0, 1, 10},
        {100.0, 2, 100},
        {0.0, 0, 0},
        {-500.0, 0, 0},
        {std::nan(""), 0, 0},
        {1e15, 15, 1000000000000000LL},
        {1e18, 18, b10::LOG10_18},
        {1e19, 18, b10::LOG10_18},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.v);
        EXPECT_EQ(b10::log10_floor(c.v), c.floor);
        EXPECT_EQ(b10::log10_floor_pow10(c.v), c.pow);
    }
}

TEST(Base10, Constants) {
    EXPECT_EQ(MD::base_double, 1000000000000000L);
    EXPECT_EQ(MD::base_double_places, 15);
    EXPECT_EQ(b10::INT_MAX_LOG10_FLOOR, 9);
    int64_t p = 1;
    for (int k = 0; k < 19; ++k) {
        EXPECT_EQ(b10::pow10_64[k], p) << k;
        if (k < 10) {
            EXPECT_EQ(b10::pow10[k], p) << k;
        }
        // Stops after reaching 10^18, since 10^19 would overflow int64_t.
        if (k < 18) p *= 10;
    }
    EXPECT_EQ(b10::LOG10_00, 1);
    EXPECT_EQ(b10::LOG10_09, 1000000000);
}

}  // namespace
