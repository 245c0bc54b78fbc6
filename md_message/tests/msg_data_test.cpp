// Message byte buffer: growth rule, content kept across growth, capacity that
// never shrinks, range removal, and a failed growth that keeps the buffer.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "MD/MD_MsgData.h"

// An absurd request must come back as a failed allocation, not end the
// process inside the sanitizer's allocator.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

using MD::MsgData;

std::vector<uint8_t> pattern(std::size_t n, uint8_t seed) {
    std::vector<uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
    return bytes;
}

std::string content(const MsgData& data) {
    return std::string(reinterpret_cast<const char*>(data.data()), data.size());
}

TEST(MsgData, NewBufferHoldsNothing) {
    MsgData data;
    EXPECT_EQ(nullptr, data.data());
    EXPECT_EQ(0u, data.capacity());
    EXPECT_EQ(0u, data.size());
    EXPECT_EQ(1024u, MsgData::BLOCK_SIZE);
    EXPECT_EQ(1023u, MsgData::BLOCK_MASK);
}

TEST(MsgData, AppendGrowsToTheNextMultipleOf1024) {
    struct Case {
        std::size_t held;
        std::size_t record;
        std::size_t capacity;
    };
    const Case cases[] = {
        {1020, 7, 2048},                      // 1027 bytes needed
        {1020, 4, 1024},                      // exactly full
        {0, 1, 1024},    {1024, 1024, 2048},  // a multiple is kept as it is
        {2047, 2, 3072},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.held) + " + " + std::to_string(c.record));
        MsgData data;
        const std::vector<uint8_t> head = pattern(c.held, 1);
        const std::vector<uint8_t> record = pattern(c.record, 99);
        ASSERT_TRUE(data.assign(head.data(), head.size()));
        ASSERT_EQ((c.held + 1023) / 1024 * 1024, data.capacity());  // 1020 bytes: 1024
        ASSERT_TRUE(data.append(record.data(), record.size()));
        EXPECT_EQ(c.capacity, data.capacity());
        ASSERT_EQ(c.held + c.record, data.size());
        if (c.held > 0) {
            EXPECT_EQ(0, std::memcmp(head.data(), data.data(), head.size()));
        }
        EXPECT_EQ(0, std::memcmp(record.data(), data.data() + c.held, record.size()));
    }
}

// Appending the buffer's own bytes, with or without growth, and assigning
// them, read as if they had been copied first.
TEST(MsgData, OwnBytesAppendedAndAssigned) {
    struct Case {
        const char* name;
        std::size_t fill, from, len;
    };
    const Case cases[] = {
        {"fits", 100, 10, 50},
        {"grows", 1024, 0, 1024},
        {"grows from the tail", 1000, 900, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MsgData data;
        const std::vector<uint8_t> bytes = pattern(c.fill, 3);
        ASSERT_TRUE(data.append(bytes.data(), bytes.size()));
        const std::string before = content(data);
        ASSERT_TRUE(data.append(data.data() + c.from, c.len));
        EXPECT_EQ(before + before.substr(c.from, c.len), content(data));
        ASSERT_TRUE(data.assign(data.data() + c.from, c.len));
        EXPECT_EQ(before.substr(c.from, c.len), content(data));
    }
}

TEST(MsgData, CapacityNeverShrinks) {
    MsgData data;
    const std::vector<uint8_t> big = pattern(3000, 3);
    ASSERT_TRUE(data.assign(big.data(), big.size()));
    ASSERT_EQ(3072u, data.capacity());
    uint8_t* storage = data.data();

    ASSERT_TRUE(data.assign("\x06", 1));
    EXPECT_EQ(1u, data.size());
    data.erase(0, 1);
    EXPECT_EQ(0u, data.size());
    ASSERT_TRUE(data.resize(10));
    data.clear();
    ASSERT_TRUE(data.reserve(100));
    EXPECT_EQ(0u, data.size());
    EXPECT_EQ(3072u, data.capacity());
    EXPECT_EQ(storage, data.data());
}

TEST(MsgData, ResizeGrowsAndSetsTheSize) {
    MsgData data;
    ASSERT_TRUE(data.resize(0));
    EXPECT_EQ(0u, data.capacity());  // nothing needed, nothing allocated
    ASSERT_TRUE(data.resize(1));
    EXPECT_EQ(1024u, data.capacity());
    EXPECT_EQ(1u, data.size());
    ASSERT_TRUE(data.resize(1500));
    EXPECT_EQ(2048u, data.capacity());
    EXPECT_EQ(1500u, data.size());
}

TEST(MsgData, EraseMovesTheTailDown) {
    struct Case {
        std::size_t pos;
        std::size_t len;
        const char* left;
    };
    const Case cases[] = {
        {2, 3,
         "ab"
         "fgh"},              // middle
        {0, 2, "cdefgh"},     // front
        {5, 3, "abcde"},      // exactly the tail
        {5, 100, "abcde"},    // claims more than remains: everything from pos
        {8, 1, "abcdefgh"},   // at the end: nothing
        {20, 1, "abcdefgh"},  // beyond the end: nothing
        {3, 0, "abcdefgh"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.pos) + "," + std::to_string(c.len));
        MsgData data;
        ASSERT_TRUE(data.assign("abcdefgh", 8));
        data.erase(c.pos, c.len);
        EXPECT_EQ(c.left, content(data));
    }
}

TEST(MsgData, FailedGrowthKeepsTheBuffer) {
    const std::size_t absurd[] = {
        std::numeric_limits<std::size_t>::max(),         // rounding up would wrap
        std::numeric_limits<std::size_t>::max() - 1023,  // the largest that does not wrap
        std::size_t(1) << 50,                            // no address space for it
    };
    for (const std::size_t size : absurd) {
        SCOPED_TRACE(size);
        MsgData data;
        ASSERT_TRUE(data.assign("\x06payload", 8));
        uint8_t* storage = data.data();

        EXPECT_FALSE(data.reserve(size));
        EXPECT_FALSE(data.resize(size));
        EXPECT_FALSE(data.append(data.data(), size));
        EXPECT_FALSE(data.assign(data.data(), size));

        EXPECT_EQ(storage, data.data());
        EXPECT_EQ(1024u, data.capacity());
        EXPECT_EQ(std::string("\x06payload", 8), content(data));
        // Still usable.
        ASSERT_TRUE(data.append("!", 1));
        EXPECT_EQ(std::string("\x06payload!", 9), content(data));
    }
}

TEST(MsgData, AppendThatWouldWrapTheSizeFails) {
    MsgData data;
    ASSERT_TRUE(data.assign("abc", 3));
    EXPECT_FALSE(data.append("x", std::numeric_limits<std::size_t>::max() - 1));
    EXPECT_EQ("abc", content(data));
}

}  // namespace
