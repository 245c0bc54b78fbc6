// Decimal fraction routines of MD_numeric.h. They run for every double a
// printout shows, so they avoid logarithms and double formatting: powers of
// ten are found by comparisons and the fraction is handled as a 64-bit
// integer at the scale 10^15. No state; safe from any thread.
#include "MD/MD_numeric.h"

#include <climits>
#include <cmath>
#include <cstdio>

namespace MD {

namespace base10_optimised {

namespace {
// Index of the largest power 10^1..10^18 not above v, tested from the top;
// 0 when v < 10.
int power_index(double v) {
    for (int k = 18; k >= 1; --k) {
        if (v >= static_cast<double>(pow10_64[k])) return k;
    }
    return 0;
}
}  // namespace

int log10_floor(double v) { return power_index(v); }

int64_t log10_floor_pow10(double v) {
    const int k = power_index(v);
    return k == 0 ? 0 : pow10_64[k];
}

}  // namespace base10_optimised

using base10_optimised::log10_floor;
using base10_optimised::log10_floor_pow10;
using base10_optimised::pow10_64;

int frac_double(double input, long& whole, long& num, long& denom) {
    // 2^63 is exact in a double; a whole part at or beyond it (or NaN) has
    // no 64-bit form.
    constexpr double kTwo63 = 9223372036854775808.0;
    const double truncated = std::trunc(input);
    whole = (truncated >= -kTwo63 && truncated < kTwo63) ? static_cast<long>(truncated) : LONG_MIN;

    const int64_t significant = log10_floor_pow10(std::fabs(static_cast<double>(whole)));
    if (significant >= base_double) {
        // 16 or more whole digits leave no room for a fraction. Checked before
        // the scaling below, which would overflow for an unrepresentable input.
        num = 0;
        denom = 10;
        return 1;
    }
    // |input - whole| < 1 here, so the scaled fraction fits easily.
    const long rem_as_int =
        static_cast<long>((input - static_cast<double>(whole)) * static_cast<double>(base_double));
    if (rem_as_int == 0) {
        num = 0;
        denom = 10;
        return 1;
    }

    // Keep 15 significant digits in all: one fraction digit is given up for
    // each whole digit beyond the first.
    const long change = significant == 0 ? 10 : 10 * significant;
    const long base = (rem_as_int / change) * change;
    const long rem = rem_as_int - base;
    const long add = std::floor((static_cast<double>(rem) + static_cast<double>(change / 2)) /
                                static_cast<double>(change)) != 0
                         ? change
                         : 0;
    const long manual = rem_as_int > 0 ? base + add : base - add;
    if (manual == 0) {
        num = 0;
        denom = base_double;
        return base_double_places;
    }

    long stripped = manual;
    while (stripped % 1000 == 0) stripped /= 1000;
    if (stripped % 100 == 0) stripped /= 100;
    if (stripped % 10 == 0) stripped /= 10;

    const int dplaces = base_double_places - log10_floor(std::fabs(static_cast<double>(manual))) +
                        log10_floor(std::fabs(static_cast<double>(stripped)));
    if (dplaces == 0) {
        // The fraction rounded up to a whole unit (stripped is then +-1).
        whole += stripped;
        num = 0;
        denom = 10;
        return 1;
    }
    num = stripped;
    denom = pow10_64[dplaces];
    return dplaces;
}

int frac_double(double input, int& whole, int& num, int& denom) {
    long w = 0, n = 0, d = 0;
    int dplaces = frac_double(input, w, n, d);
    if (w < INT_MIN || w > INT_MAX) return -1;
    if (dplaces > base10_optimised::INT_MAX_LOG10_FLOOR) {
        const long cut = pow10_64[dplaces - base10_optimised::INT_MAX_LOG10_FLOOR];
        n /= cut;
        d /= cut;
        dplaces = base10_optimised::INT_MAX_LOG10_FLOOR;
    }
    whole = static_cast<int>(w);
    num = static_cast<int>(n);
    denom = static_cast<int>(d);
    return dplaces;
}

std::string frac_double_to_string(double input) {
    long whole = 0, num = 0, denom = 0;
    const int dplaces = frac_double(input, whole, num, denom);
    char buf[64];
    if ((whole >= 0 && num >= 0) || whole == LONG_MIN) {
        std::snprintf(buf, sizeof buf, "%ld.%0*ld", whole, dplaces, num);
    } else {
        // Written with the sign in front so that -0.25 keeps its sign.
        std::snprintf(buf, sizeof buf, "-%ld.%0*ld", std::labs(whole), dplaces, std::labs(num));
    }
    return buf;
}

}  // namespace MD
