// Time-of-day conversions between Eastern time, GMT and offset zones.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "vorn/text/vorn_TimeUtils.h"

namespace {

// Checks the Eastern, GMT and offset-zone conversions against fixed values, and the
// daylight-saving query against the C library. Times are plain integers in HHMMSS form, with three
// more digits for milliseconds in the _ms calls, and results wrap at midnight without carrying a
// date.
TEST(vorn_TimeUtils, Eastern) {
    EXPECT_EQ(133000, vorn::est_to_gmt(93000, true));
    EXPECT_EQ(3000, vorn::est_to_gmt(193000, false));
    EXPECT_EQ(0, vorn::est_to_gmt(190000, false));
    EXPECT_EQ(220000, vorn::gmt_to_est(30000, false));
    EXPECT_EQ(0, vorn::gmt_to_est(40000, true));
    EXPECT_EQ(235959, vorn::gmt_to_est(35959, true));

    EXPECT_EQ(0, vorn::est_to_gmt_ms(200000000, true));
    EXPECT_EQ(190001500, vorn::gmt_to_est_ms(1500, false));
    EXPECT_EQ(143000250, vorn::est_to_gmt_ms(93000250, false));
}

TEST(vorn_TimeUtils, Zones) {
    struct Case {
        int gmt;
        int offset;
        int expected;
    };
    // Offsets are minutes added to GMT: 1500 is 00:15:00, and 90 minutes less wraps back to
    // 22:45:00, or 224500.
    const Case cases[] = {
        {233000, 60, 3000}, {1500, -90, 224500}, {123456, 330, 180456}, {120000, 0, 120000},
        {5959, -1, 5859},   {235959, 1, 59},     {120000, -300, 70000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, vorn::gmt_to_tz(c.gmt, c.offset)) << c.gmt << " " << c.offset;

    EXPECT_EQ(233000, vorn::tz_to_gmt(3000, 60));
    EXPECT_EQ(3000123, vorn::gmt_to_tz_ms(233000123, 60));
    EXPECT_EQ(233000123, vorn::tz_to_gmt_ms(3000123, 60));
}

TEST(vorn_TimeUtils, IsDstFollowsTheLocalZone) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    EXPECT_FALSE(vorn::is_dst());
    time_t now = time(nullptr);
    struct tm tm_now {};
    ::setenv("TZ", "America/New_York", 1);
    ::tzset();
    // The expected answer depends on the day the test runs, so it comes from the C library rather
    // than a constant.
    localtime_r(&now, &tm_now);
    EXPECT_EQ(tm_now.tm_isdst != 0, vorn::is_dst());
}

}  // namespace
