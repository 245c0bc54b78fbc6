// DynBuffer: growth, front consumption with compaction, self-assignment,
// terminator, copies, and growth failures that leave the buffer intact.
#include <gtest/gtest.h>

#include <limits>
#include <new>
#include <string>

#include "vorn/text/vorn_DynBuffer.h"

namespace {

// The tests fill a byte buffer with known text, run one group of operations and compare its bytes,
// size and capacity with exact values. Many also save the data pointer: if it is unchanged, or
// moved by exactly the erased count, the bytes are still in the same allocation. Erasing moves the
// start of the data forward and leaves a gap in front, and later calls either reclaim that gap or
// grow, which is why so many tests erase first. The text is read by size, not up to a terminator.
std::string content(const vorn::DynBuffer& b) {
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// Repeats the alphabet, so pattern(28) ends in "zab". Lost or misplaced bytes show up in a
// comparison unless the shift is a multiple of 26.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
}

TEST(vorn_DynBuffer, GrowthAtLeastDoublesAndKeepsContent) {
    vorn::DynBuffer b(512);
    EXPECT_EQ(b.capacity(), 512u);
    EXPECT_TRUE(b.empty());

    std::string first = pattern(700);
    b.append(first.data(), first.size());
    // 700 bytes do not fit in 512, and one doubling is enough. The next append needs 1100, which
    // is over 1024, so it doubles again.
    EXPECT_EQ(b.capacity(), 1024u);

    std::string second(400, 'Z');
    b.append(second);
    EXPECT_EQ(b.size(), 1100u);
    EXPECT_EQ(b.capacity(), 2048u);
    EXPECT_EQ(content(b), first + second);
}

TEST(vorn_DynBuffer, EraseThenReserveCompactsWithoutAllocating) {
    vorn::DynBuffer b(512);
    std::string s = pattern(500);
    b.append(s);
    const unsigned char* base = b.data();

    b.erase(400);
    EXPECT_EQ(b.size(), 100u);
    EXPECT_EQ(b.data(), base + 400);
    EXPECT_EQ(b.capacity(), 512u);
    EXPECT_EQ(content(b), s.substr(400));

    // 112 bytes remain behind the data (512 - 400): a reservation up to that
    // leaves the data where it is.
    b.reserve(112);
    EXPECT_EQ(b.data(), base + 400);

    b.reserve(300);  // more than the 112 bytes behind the data, less than the capacity
    // The 100 bytes moved to the front of the same allocation, which makes all 512 usable without
    // a new one.
    EXPECT_EQ(b.data(), base);
    EXPECT_EQ(b.capacity(), 512u);
    EXPECT_EQ(content(b), s.substr(400));

    // The whole capacity is now available from the data on.
    b.reserve(512);
    EXPECT_EQ(b.data(), base);
}

TEST(vorn_DynBuffer, EraseAllRestoresFullCapacity) {
    // After the first erase 100 bytes remain, so these counts are exactly all, one too many and
    // far too many. The excess is ignored, and the front gap of 200 disappears with the data.
    for (size_t n : {size_t(100), size_t(101), size_t(5000)}) {
        vorn::DynBuffer b(512);
        const unsigned char* base = b.data();
        b.append(pattern(300));
        b.erase(200);
        b.erase(n);
        EXPECT_TRUE(b.empty()) << n;
        EXPECT_EQ(b.data(), base) << n;
        EXPECT_EQ(b.capacity(), 512u) << n;
        b.reserve(512);
        EXPECT_EQ(b.data(), base) << n;
    }
}

TEST(vorn_DynBuffer, AssignFromOwnData) {
    vorn::DynBuffer b(16);
    b.append(std::string("0123456789"));
    b.erase(2);  // data no longer at the start of the allocation
    // The buffer holds "23456789" here, so offset 3 is the '5'. Source and destination overlap, so
    // the bytes must not be cleared or overwritten before they are read.
    b.assign(b.data() + 3, 5);
    EXPECT_EQ(content(b), "56789");

    b.assign(b.begin() + 1, b.end());
    EXPECT_EQ(content(b), "6789");

    b = b;
    EXPECT_EQ(content(b), "6789");
}

TEST(vorn_DynBuffer, AssignGrowsLikeReserve) {
    vorn::DynBuffer b(8);
    b.assign(std::string("abc"));
    EXPECT_EQ(b.capacity(), 8u);
    b.assign(pattern(10));
    EXPECT_EQ(b.capacity(), 16u);
    b.assign(pattern(40));
    // Doubling 16 gives 32, too little for 40, so the capacity becomes the requested size. For 10
    // bytes in 8, the doubled 16 was the larger and won.
    EXPECT_EQ(b.capacity(), 40u);
    EXPECT_EQ(content(b), pattern(40));
}

TEST(vorn_DynBuffer, CStrTerminatesWithoutChangingSize) {
    vorn::DynBuffer b(3);
    b.append("abc", 3);  // exactly the capacity: the terminator uses the spare byte
    EXPECT_EQ(b.capacity(), 3u);
    EXPECT_STREQ(b.c_str(), "abc");
    EXPECT_EQ(b.size(), 3u);

    b.erase(1);
    const vorn::DynBuffer& cb = b;
    // With a front gap, the string has to start at the remaining data and not at the allocation.
    EXPECT_STREQ(cb.c_str(), "bc");
    EXPECT_STREQ(b.c_str_nc(), "bc");
}

TEST(vorn_DynBuffer, CopyKeepsCapacityAndBytes) {
    vorn::DynBuffer b(1024);
    b.append(pattern(14));
    b.erase(4);
    vorn::DynBuffer c(b);
    // The copy takes over the capacity of 1024, not just room for the 10 bytes left after the
    // erase.
    EXPECT_EQ(c.capacity(), 1024u);
    EXPECT_EQ(c.size(), 10u);
    EXPECT_EQ(content(c), pattern(14).substr(4));
    EXPECT_NE(c.data(), b.data());

    // Smaller than the 10 bytes assigned to it, so the assignment has to grow the target.
    vorn::DynBuffer d(4);
    d = b;
    EXPECT_EQ(content(d), content(b));
}

TEST(vorn_DynBuffer, Swap) {
    vorn::DynBuffer a(8), b(64);
    a.append(std::string("left"));
    b.append(std::string("right"));
    a.swap(b);
    EXPECT_EQ(content(a), "right");
    EXPECT_EQ(a.capacity(), 64u);
    EXPECT_EQ(content(b), "left");
    EXPECT_EQ(b.capacity(), 8u);
}

TEST(vorn_DynBuffer, ReserveWriteCommitAndResize) {
    vorn::DynBuffer b(4);
    b.append("ab", 2);
    // Returns the position just behind the two bytes held. The size stays 2 until commit_write
    // counts the new bytes, so the order is reserve, write, commit.
    unsigned char* w = b.reserve_write(10);
    EXPECT_GE(b.capacity() - b.size(), 10u);
    std::memcpy(w, "cdefghijkl", 10);
    b.commit_write(10);
    EXPECT_EQ(content(b), "abcdefghijkl");

    unsigned char* w2 = b.get_data_for_writing(1);
    *w2 = 'm';
    b.commit_write(1);
    EXPECT_EQ(content(b), "abcdefghijklm");

    b.resize(3);
    EXPECT_EQ(content(b), "abc");
    EXPECT_EQ(b[1], 'b');
    b.clear();
    EXPECT_TRUE(b.empty());
}

TEST(vorn_DynBuffer, ImpossibleGrowthThrowsAndKeepsBuffer) {
    const size_t max = std::numeric_limits<size_t>::max();
    vorn::DynBuffer b(8);
    b.append(std::string("keep"));
    // A front gap of one byte lets the pointer check below also show that a failed call does not
    // compact.
    b.erase(1);
    const unsigned char* data = b.data();

    EXPECT_THROW(b.reserve(max), std::bad_alloc);
    // The size is 3, so adding max wraps round to 2, which would seem to fit in 8. The overflow
    // has to be caught before the sum is used and before anything is read from "x".
    EXPECT_THROW(b.append("x", max), std::bad_alloc);
    EXPECT_THROW(b.reserve_write(max - 1), std::bad_alloc);
    EXPECT_THROW(b.resize(max), std::bad_alloc);

    EXPECT_EQ(content(b), "eep");
    EXPECT_EQ(b.data(), data);
    EXPECT_EQ(b.capacity(), 8u);
}

}  // namespace

// Appending bytes the buffer itself holds behaves as if they had been copied
// first, whether the append fits, compacts the front gap or grows the buffer.
TEST(vorn_DynBuffer, AppendOfOwnBytes) {
    // The buffer starts with the given capacity, gets fill bytes and loses consumed bytes from the
    // front; from and len then pick the source within what is left.
    struct Case {
        const char* name;
        size_t capacity, fill, consumed, from, len;
    };
    const Case cases[] = {
        {"fits", 64, 16, 0, 0, 8},
        {"full buffer grows", 16, 16, 0, 0, 8},
        {"tail grows", 16, 16, 0, 8, 8},
        {"whole content grows", 16, 16, 0, 0, 16},
        {"front gap compacts", 32, 32, 16, 4, 8},
        {"front gap grows", 32, 32, 8, 0, 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vorn::DynBuffer b(c.capacity);
        std::string s = pattern(c.fill);
        b.append(s);
        b.erase(c.consumed);
        std::string before = content(b);
        // The source pointer goes stale if the append moves the data. In "front gap compacts", 16
        // bytes remain at offset 16 with no room behind them; 16 + 8 fits in 32, so they move to
        // the front. In "front gap grows", 24 + 24 exceeds 32 and needs a new allocation.
        b.append(b.data() + c.from, c.len);
        EXPECT_EQ(content(b), before + before.substr(c.from, c.len));
    }
}
