// Time-of-day conversions between Eastern time, GMT and fixed-offset zones,
// on HHMMSS / HHMMSSmmm integers. Stateless, any thread.
#include "vorn/text/vorn_TimeUtils.h"

#include <ctime>

#include "vorn/sys/internal/vorn_sys_localtime.h"

namespace vorn {

namespace {

constexpr int kDay = 240000;
// Four and five hours in HHMMSS form. Whole hours leave the minute and second digits alone, so
// plain integer addition works.
constexpr int kEasternDst = 40000;
constexpr int kEasternStd = 50000;
constexpr int kMs = 1000;

int eastern_offset(bool dst) { return dst ? kEasternDst : kEasternStd; }

// Forward shifts wrap past the end of the day, backward ones below midnight.
int shift_forward(int t, int offset, int day) {
    // 213000 + 50000 = 263000, past the day, becomes 23000, which is 02:30:00. One correction is
    // enough for a valid time of day.
    t += offset;
    return t >= day ? t - day : t;
}

int shift_back(int t, int offset, int day) {
    // 13000 - 40000 = -27000 becomes 213000, the evening before.
    t -= offset;
    return t < 0 ? t + day : t;
}

}  // namespace

int est_to_gmt(int est, bool dst) { return shift_forward(est, eastern_offset(dst), kDay); }

int gmt_to_est(int gmt, bool dst) { return shift_back(gmt, eastern_offset(dst), kDay); }

int est_to_gmt_ms(int est, bool dst) {
    // Offset and day length are scaled together, and the sums stay well inside an int.
    return shift_forward(est, eastern_offset(dst) * kMs, kDay * kMs);
}

int gmt_to_est_ms(int gmt, bool dst) {
    return shift_back(gmt, eastern_offset(dst) * kMs, kDay * kMs);
}

bool is_dst() {
    time_t now = time(nullptr);
    struct tm tm_now {};
    sys_localtime::local(now, &tm_now);
    return tm_now.tm_isdst != 0;
}

int gmt_to_tz(int gmt, int gmt_offset_minutes) {
    const int gmt_hrs = gmt / 10000;
    const int gmt_mins = (gmt / 100) % 100;
    const int gmt_secs = gmt % 100;
    int new_hrs = gmt_hrs + gmt_offset_minutes / 60;
    // Division and remainder both keep the sign of the offset: -330 gives -5 hours and -30
    // minutes. 031500 becomes -2 hours and -15 minutes, then -3 and 45, and finally 214500.
    int new_mins = gmt_mins + gmt_offset_minutes % 60;
    if (new_mins > 59) {
        new_mins -= 60;
        ++new_hrs;
    } else if (new_mins < 0) {
        new_mins += 60;
        --new_hrs;
    }
    // A single correction covers offsets shorter than a day.
    if (new_hrs > 23)
        new_hrs -= 24;
    else if (new_hrs < 0)
        new_hrs += 24;
    return new_hrs * 10000 + new_mins * 100 + gmt_secs;
}

int gmt_to_tz_ms(int gmt, int gmt_offset_minutes) {
    // Milliseconds are set aside and added back, since the offset is in whole minutes.
    return gmt_to_tz(gmt / kMs, gmt_offset_minutes) * kMs + gmt % kMs;
}

int tz_to_gmt(int tzt, int gmt_offset_minutes) { return gmt_to_tz(tzt, -gmt_offset_minutes); }

int tz_to_gmt_ms(int tzt, int gmt_offset_minutes) { return gmt_to_tz_ms(tzt, -gmt_offset_minutes); }

}  // namespace vorn
