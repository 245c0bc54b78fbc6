// Variable-length integers: varint reads, writes and sizes with the exact
// bytes, over-long and incomplete inputs, and the folded integer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vorn/log/vorn_Logger.h"
#include "vorn/text/vorn_VarInt.h"

namespace {

// Checks the integer codings byte by byte: each written value is compared with its expected
// encoding, its computed size and the value read back. Reads return the number of bytes consumed,
// or 0 on failure with the output left alone. The tests on failed reads install a sink that
// gathers log messages and levels in two shared vectors, which they must clear first because the
// vectors outlive a single test.
std::vector<std::string> g_logged;
std::vector<vorn::LogLevel> g_levels;

// Stores each message as its own string, so the checks do not depend on the records after the call
// returns.
void capture_sink(const vorn::Logger::Message* records, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        g_logged.push_back(records[i].m_msg);
        g_levels.push_back(records[i].m_level);
    }
}

// Takes an explicit length because an encoding may hold a zero byte; the value 0 is one such byte.
std::string bytes(const char* p, int n) { return std::string(p, static_cast<size_t>(n)); }

TEST(vorn_VarInt, WriteUnsigned32Bytes) {
    // Groups of seven bits go out lowest first, with the top bit set on every byte but the last.
    // For 300 the low group is 0x2C, sent as 0xAC, and the remaining 2 follows as 0x02.
    struct Case {
        uint32_t value;
        std::string encoded;
    };
    const Case cases[] = {
        {0, std::string(1, '\0')}, {127, "\x7F"},           {128, "\x80\x01"},
        {300, "\xAC\x02"},         {16384, "\x80\x80\x01"}, {0xFFFFFFFFu, "\xFF\xFF\xFF\xFF\x0F"},
    };
    for (const auto& c : cases) {
        char buf[5];
        int n = vorn::VarInt::write_unsigned32(buf, sizeof(buf), c.value);
        EXPECT_EQ(c.encoded, bytes(buf, n)) << c.value;
        EXPECT_EQ(static_cast<int>(c.encoded.size()), vorn::VarInt::unsigned_size32(c.value))
            << c.value;
        uint32_t back = 0;
        EXPECT_EQ(n, vorn::VarInt::read_unsigned32(buf, static_cast<size_t>(n), back)) << c.value;
        EXPECT_EQ(c.value, back);
    }
}

TEST(vorn_VarInt, WriteIntoShortBufferWritesAllOrNothing) {
    char buf[4] = {'x', 'x', 'x', 'x'};
    // 300 needs two bytes, so a limit of one returns 0 and must not leave a first byte behind.
    EXPECT_EQ(0, vorn::VarInt::write_unsigned32(buf, 1, 300));
    EXPECT_EQ('x', buf[0]);
    EXPECT_EQ(1, vorn::VarInt::write_unsigned32(buf, 1, 127));
    EXPECT_EQ('\x7F', buf[0]);
    EXPECT_EQ('x', buf[1]);
    EXPECT_EQ(2, vorn::VarInt::write_unsigned32(buf, 2, 300));
    // Bit 35 falls in the sixth group of seven, so four bytes are too few, and buf still starts
    // with the 0xAC of the write before.
    EXPECT_EQ(0, vorn::VarInt::write_unsigned64(buf, 4, 1ull << 35));
    EXPECT_EQ('\xAC', buf[0]);
}

TEST(vorn_VarInt, Unsigned64) {
    char buf[10];
    const uint64_t max = 18446744073709551615ull;
    ASSERT_EQ(10, vorn::VarInt::write_unsigned64(buf, sizeof(buf), max));
    // Nine bytes carry 63 bits, which leaves a single bit for the tenth.
    EXPECT_EQ(std::string(9, '\xFF') + "\x01", bytes(buf, 10));
    uint64_t back = 0;
    EXPECT_EQ(10, vorn::VarInt::read_unsigned64(buf, sizeof(buf), back));
    EXPECT_EQ(max, back);

    // The tenth byte contributes only its lowest bit, as bit 63.
    buf[9] = 0x7F;
    EXPECT_EQ(10, vorn::VarInt::read_unsigned64(buf, sizeof(buf), back));
    EXPECT_EQ(max, back);

    EXPECT_EQ(1, vorn::VarInt::unsigned_size64(127));
    EXPECT_EQ(5, vorn::VarInt::unsigned_size64(0xFFFFFFFFull));
    EXPECT_EQ(9, vorn::VarInt::unsigned_size64((1ull << 63) - 1));
    EXPECT_EQ(10, vorn::VarInt::unsigned_size64(1ull << 63));

    // A round trip through every size.
    for (int bits = 0; bits < 64; ++bits) {
        // Setting bit 0 as well puts data in both the first and the last byte, so a group that is
        // lost or out of order changes the value.
        uint64_t v = (1ull << bits) | 1;
        int n = vorn::VarInt::write_unsigned64(buf, sizeof(buf), v);
        EXPECT_EQ(vorn::VarInt::unsigned_size64(v), n);
        EXPECT_EQ(n, vorn::VarInt::read_unsigned64(buf, static_cast<size_t>(n), back));
        EXPECT_EQ(v, back);
    }
}

TEST(vorn_VarInt, Sizes32) {
    EXPECT_EQ(1, vorn::VarInt::unsigned_size32(127));
    EXPECT_EQ(2, vorn::VarInt::unsigned_size32(128));
    // Each power of two here is the smallest value that needs one more group: 14 bits fill two
    // bytes, and 1 << 14 is the first to need three.
    EXPECT_EQ(3, vorn::VarInt::unsigned_size32(1u << 14));
    EXPECT_EQ(4, vorn::VarInt::unsigned_size32(1u << 21));
    EXPECT_EQ(5, vorn::VarInt::unsigned_size32(1u << 28));
    EXPECT_EQ(5, vorn::VarInt::unsigned_size32(0xFFFFFFFFu));
}

TEST(vorn_VarInt, SignedZigZag) {
    struct Case {
        int64_t value;
        uint64_t mapped;
    };
    // Signed values are interleaved so that small magnitudes stay short: n maps to 2n when it is
    // not negative and to -2n - 1 when it is, so -2 becomes 3. The last case is the lowest 32-bit
    // value and maps to the highest unsigned one.
    const Case cases[] = {{0, 0}, {-1, 1}, {1, 2}, {-2, 3}, {2, 4}, {-2147483648LL, 4294967295ull}};
    for (const auto& c : cases) {
        char buf[10];
        int n = vorn::VarInt::write_signed32(buf, 5, static_cast<int32_t>(c.value));
        uint32_t raw = 0;
        // Reading the signed encoding as unsigned exposes the mapped number itself, which a signed
        // round trip alone would not check.
        ASSERT_EQ(n, vorn::VarInt::read_unsigned32(buf, static_cast<size_t>(n), raw));
        EXPECT_EQ(c.mapped, raw) << c.value;
        int32_t back32 = 0;
        EXPECT_EQ(n, vorn::VarInt::read_signed32(buf, static_cast<size_t>(n), back32));
        EXPECT_EQ(c.value, back32);
        EXPECT_EQ(n, vorn::VarInt::signed_size32(static_cast<int32_t>(c.value)));

        n = vorn::VarInt::write_signed64(buf, 10, c.value);
        int64_t back64 = 0;
        EXPECT_EQ(n, vorn::VarInt::read_signed64(buf, static_cast<size_t>(n), back64));
        EXPECT_EQ(c.value, back64);
        EXPECT_EQ(n, vorn::VarInt::signed_size64(c.value));
    }
    char buf[5];
    EXPECT_EQ(1, vorn::VarInt::write_signed32(buf, 5, -2));
    EXPECT_EQ('\x03', buf[0]);
    EXPECT_EQ(1, vorn::VarInt::signed_size32(-1));
    EXPECT_EQ(10, vorn::VarInt::signed_size64(INT64_MIN));
}

TEST(vorn_VarInt, IncompleteReadReturnsZeroSilently) {
    g_logged.clear();
    vorn::Logger::set_log_sink(capture_sink);
    // The non-zero start values show that a failed read does not write to its output.
    uint32_t v32 = 7;
    uint64_t v64 = 7;
    EXPECT_EQ(0, vorn::VarInt::read_unsigned32("\x80\x80", 2, v32));
    EXPECT_EQ(0, vorn::VarInt::read_unsigned32("", 0, v32));
    // Nine bytes that all ask for another are still below the limit of ten, so this counts as
    // incomplete rather than over-long.
    EXPECT_EQ(0, vorn::VarInt::read_unsigned64("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 9, v64));
    EXPECT_EQ(7u, v32);
    EXPECT_EQ(7u, v64);
    EXPECT_TRUE(g_logged.empty());
}

TEST(vorn_VarInt, FifthByteDropsHighBits) {
    uint32_t v = 0;
    // Four bytes supply 28 bits, so only the low four of the fifth fit in 32; 0x7F therefore acts
    // like 0x0F.
    EXPECT_EQ(5, vorn::VarInt::read_unsigned32("\xFF\xFF\xFF\xFF\x7F", 5, v));
    EXPECT_EQ(0xFFFFFFFFu, v);
    // Only the first five of a longer buffer are read.
    EXPECT_EQ(5, vorn::VarInt::read_unsigned32("\x80\x80\x80\x80\x01\xFF", 6, v));
    EXPECT_EQ(1u << 28, v);
}

TEST(vorn_VarInt, OverLongReadIsLogged) {
    g_logged.clear();
    g_levels.clear();
    vorn::Logger::set_log_sink(capture_sink);
    uint32_t v32 = 7;
    // The fifth byte, 0x8F, still has its top bit set, so the value is over-long whatever follows,
    // and unlike an incomplete read this is reported.
    EXPECT_EQ(0, vorn::VarInt::read_unsigned32("\xFF\xFF\xFF\xFF\x8F", 5, v32));
    EXPECT_EQ(7u, v32);
    uint64_t v64 = 7;
    EXPECT_EQ(0,
              vorn::VarInt::read_unsigned64("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x80", 10, v64));
    EXPECT_EQ(7u, v64);
    // Stops the test here if a message is absent, since the next lines index both entries.
    ASSERT_EQ(2u, g_logged.size());
    EXPECT_EQ("Varint32 exceeded 5 bytes", g_logged[0]);
    EXPECT_EQ("Varint64 exceeded 10 bytes", g_logged[1]);
    EXPECT_EQ((std::vector<vorn::LogLevel>{vorn::VORN_LOG_ERROR, vorn::VORN_LOG_ERROR}), g_levels);

    // Not logged when ERROR is below the minimum level.
    vorn::Logger::log_level(vorn::VORN_LOG_PANIC);
    EXPECT_EQ(0, vorn::VarInt::read_unsigned32("\xFF\xFF\xFF\xFF\x8F", 5, v32));
    EXPECT_EQ(2u, g_logged.size());
}

TEST(vorn_VarInt, ParseFoldedInt) {
    // The top bits of the first byte give the length: 0 for one byte, 10 for two, 110 for three
    // and 111 for four, with the other bits leading the value, highest first. So 0x81 0x02 is 1 *
    // 256 + 2, or 0x102. Four bytes hold 29 bits, as 0x1FFFFFFE shows, but 29 ones are widened to
    // 0xFFFFFFFF.
    struct Case {
        std::vector<unsigned char> in;
        uint32_t value;
        size_t length;
    };
    const Case cases[] = {
        {{0x45}, 0x45, 1},
        {{0x81, 0x02}, 0x102, 2},
        {{0xBF, 0xFF}, 0x3FFF, 2},
        {{0xC1, 0x02, 0x03}, 0x10203, 3},
        {{0xE1, 0x02, 0x03, 0x04}, 0x1020304, 4},
        {{0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFFu, 4},
        {{0xFF, 0xFF, 0xFF, 0xFE}, 0x1FFFFFFE, 4},
    };
    for (const auto& c : cases) {
        uint32_t value = 0;
        // No end is passed in, so the input must hold as many bytes as its first byte announces;
        // the result points just past the last one used.
        const unsigned char* end = parse_folded_int(c.in.data(), &value);
        EXPECT_EQ(c.value, value);
        EXPECT_EQ(c.length, static_cast<size_t>(end - c.in.data()));
    }
}

}  // namespace
