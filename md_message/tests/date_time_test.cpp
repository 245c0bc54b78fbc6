// Packing, 8-byte form, printed form and year check of MD_DateTime, and the
// unit conversions of MD_EpochNS.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sstream>

#include "MD/MD_DateTime.h"
#include "MD/MD_EpochNS.h"

using MD::MD_DateTime;
using MD::MD_EpochNS;

namespace {

std::string printed(const MD_DateTime& dt) {
    std::ostringstream os;
    os << dt;
    return os.str();
}

// Wanted values stand apart from the inputs because packing reduces an out-of-range month, day or
// time without refusing it.
struct PackCase {
    int date, time;
    short offset;
    int want_date, want_time;
    short want_offset;
};

TEST(DateTime, FieldsRoundTripThroughThePackedWord) {
    // Year minus 1900 has 8 bits, so 2155 (255) is the last that fits; 268435455 is 2^28 - 1, the
    // last time. The offset must come back with its sign over the whole short range.
    const PackCase cases[] = {
        {20200131, 93000000, -300, 20200131, 93000000, -300},
        {19000101, 0, 0, 19000101, 0, 0},
        {21551231, 268435455, 32767, 21551231, 268435455, 32767},  // largest year and time
        {20201345, 1, -32768, 20201313, 1, -32768},                // month 13, day 45 % 32
        {20209999, 0x1FFFFFFF, -1, 20200303, 0x0FFFFFFF,
         -1},  // 99 % 16, 99 % 32; time cut to 28 bits
    };
    for (const PackCase& c : cases) {
        SCOPED_TRACE(c.date);
        MD_DateTime dt(c.date, c.time, c.offset);
        EXPECT_EQ(dt.date(), c.want_date);
        EXPECT_EQ(dt.time(), c.want_time);
        EXPECT_EQ(dt.exch_gmt_offset(), c.want_offset);
    }
}

TEST(DateTime, BitLayout) {
    // From bit 0 up: time in 28 bits, day in 5, month in 4, year minus 1900 in 8, then the signed
    // offset in 19.
    EXPECT_EQ(MD_DateTime(20200131, 93000000, -300).m_packed, 0xffda8f03f58b1140ULL);
    // 120 << 37 | 13 << 33 | 13 << 28, the day being 45 % 32 = 13.
    EXPECT_EQ(MD_DateTime(20201345, 0, 0).m_packed, 0xf1ad0000000ULL);
    // Offset -1 fills all of bits 45-63.
    EXPECT_EQ(MD_DateTime(19000000, 0, -1).m_packed >> 45, 0x7FFFFULL);
}

TEST(DateTime, ZeroWordAndPrintedForm) {
    MD_DateTime zero;
    EXPECT_EQ(zero.m_packed, 0u);
    // A zero word reads as year 1900 with month 0 and day 0, which is no calendar date.
    EXPECT_EQ(zero.date(), 19000000);
    EXPECT_EQ(printed(zero), "19000000 0 (0)");
    EXPECT_EQ(printed(MD_DateTime(20200131, 93000000, -300)), "20200131 93000000 (-300)");
}

TEST(DateTime, EightByteFormIsLittleEndian) {
    const unsigned char want[8] = {0x40, 0x11, 0x8b, 0xf5, 0x03, 0x8f, 0xda, 0xff};
    char buf[8];
    MD_DateTime::serialize(buf, MD_DateTime(20200131, 93000000, -300));
    EXPECT_EQ(std::memcmp(buf, want, 8), 0);

    MD_DateTime back;
    // Decodes the literal bytes, not buf, so that matching mistakes in the two directions cannot
    // cancel out.
    MD_DateTime::deserialize(back, reinterpret_cast<const char*>(want));
    EXPECT_EQ(back.date(), 20200131);
    EXPECT_EQ(back.time(), 93000000);
    EXPECT_EQ(back.exch_gmt_offset(), -300);

    // Any word is accepted unchecked.
    const unsigned char ones[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    MD_DateTime::deserialize(back, reinterpret_cast<const char*>(ones));
    EXPECT_EQ(back.m_packed, ~0ULL);
}

TEST(DateTimeDeathTest, YearOutsideRangeEndsTheProcess) {
    // The first two dates lie just past either end of the year range.
    for (int date : {21560101, 18991231, 0, -20200101}) {
        SCOPED_TRACE(date);
        // The exit happens in a child process, so the loop goes on to the next date; the anchored
        // pattern allows no other stderr output.
        EXPECT_EXIT(MD_DateTime(date, 0, 0), ::testing::ExitedWithCode(1),
                    "^Invalid year\\. Must be between 1900 and 2155\n$");
    }
}

TEST(EpochNS, UnitsDropTheRemainder) {
    MD_EpochNS t;
    EXPECT_EQ(t.get(), 0u);
    t.set(1234567891234ULL);
    EXPECT_EQ(t.get_s(), 1234u);
    // 1234567.89 ms gives 1234567, where rounding would give 1234568.
    EXPECT_EQ(t.get_ms(), 1234567u);
    EXPECT_EQ(t.get_us(), 1234567891u);
    t.set_s(3);
    // 3000000000 is beyond a signed 32-bit product, so the multiplication has to be done in a
    // wider type.
    EXPECT_EQ(t.epoch_ns, 3000000000ULL);
    t.set_ms(3);
    EXPECT_EQ(t.epoch_ns, 3000000ULL);
    t.set_us(3);
    EXPECT_EQ(t.epoch_ns, 3000ULL);
}

TEST(EpochNS, ComparesUnsigned) {
    // As a signed number, big would be negative and sort below small.
    const MD_EpochNS small{1}, big{0x8000000000000000ULL};
    EXPECT_TRUE(small < big);
    EXPECT_TRUE(small <= big);
    EXPECT_TRUE(big > small);
    EXPECT_TRUE(big >= small);
    EXPECT_TRUE(small != big);
    EXPECT_FALSE(small == big);
    EXPECT_TRUE(small == MD_EpochNS{1});
    EXPECT_TRUE(small <= MD_EpochNS{1});
    EXPECT_TRUE(small >= MD_EpochNS{1});
}

}  // namespace
