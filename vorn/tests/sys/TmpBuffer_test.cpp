// TmpBuffer: inline storage until it outgrows N, then the heap for good.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "vorn/sys/vorn_TmpBuffer.h"

namespace {

template <int N>
std::string content(const vorn::TmpBuffer<N>& b) {
    // Built from pointer and size, so the comparison doesn't depend on a terminator.
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

TEST(vorn_TmpBuffer, InlineUntilFullThenHeap) {
    vorn::TmpBuffer<256> b;
    EXPECT_EQ(b.capacity(), 256u);
    EXPECT_TRUE(b.empty());

    std::string s(256, 'q');
    EXPECT_EQ(b.append(s.data(), s.size()), 256u);
    EXPECT_EQ(b.data(), b._tmp_buff);
    EXPECT_EQ(b.capacity(), 256u);
    EXPECT_STREQ(b.c_str(), s.c_str());  // the terminator byte of the inline storage

    // Byte 257 no longer fits inline: the content moves to the heap, and the capacity becomes 512,
    // double the old one, as that exceeds the 257 needed.
    b.append(static_cast<unsigned char>('!'));
    EXPECT_NE(b.data(), b._tmp_buff);
    EXPECT_EQ(b.capacity(), 512u);
    EXPECT_EQ(content(b), s + "!");

    // clear() resets the size only; the heap storage stays in use for the next content.
    b.clear();
    EXPECT_EQ(b.size(), 0u);
    EXPECT_EQ(b.capacity(), 512u);
    EXPECT_NE(b.data(), b._tmp_buff);
}

TEST(vorn_TmpBuffer, ReserveGrowsToLargerOfNeedAndDouble) {
    vorn::TmpBuffer<8> b;
    // From 8, a need of 9 is below the double, so 16 is taken. From 16, a need of 100 beats 32 and
    // is taken exactly. 50 already fits, so nothing changes.
    b.reserve(9);
    EXPECT_EQ(b.capacity(), 16u);
    b.reserve(100);
    EXPECT_EQ(b.capacity(), 100u);
    b.reserve(50);
    EXPECT_EQ(b.capacity(), 100u);
}

TEST(vorn_TmpBuffer, WriteCommitAssignErase) {
    vorn::TmpBuffer<4> b;
    // reserve_write() only makes room; the bytes count as content once commit_write() adds them to
    // the size.
    unsigned char* w = b.reserve_write(6);
    std::memcpy(w, "abcdef", 6);
    b.commit_write(6);
    EXPECT_EQ(content(b), "abcdef");
    EXPECT_EQ(b[2], 'c');

    b.assign(b.data() + 2, 3);  // source inside the buffer
    EXPECT_EQ(content(b), "cde");
    b.assign(b.begin() + 1, b.end());
    EXPECT_EQ(content(b), "de");

    // erase() drops bytes from the front, "de" becoming "e"; asking for more than is held empties
    // the buffer.
    b.erase(1);
    EXPECT_EQ(content(b), "e");
    b.erase(5);
    EXPECT_TRUE(b.empty());

    b.resize(2);
    EXPECT_EQ(b.size(), 2u);
    b[0] = 'a';
    b[1] = 'b';
    // The write position is just past the current content, here index 2, so the committed byte
    // lands after "ab".
    b.get_data_for_writing(1)[0] = 'x';
    b.commit_write(1);
    EXPECT_STREQ(b.c_str_nc(), "abx");
}

TEST(vorn_TmpBuffer, AssignBeyondInlineFromInlineSource) {
    vorn::TmpBuffer<4> b;
    b.append("wxyz", 4);
    std::string big = "0123456789";
    b.assign(big.data(), big.size());
    EXPECT_EQ(content(b), big);
    // The 10 bytes needed exceed twice the inline 4, so the capacity is exactly 10.
    EXPECT_EQ(b.capacity(), 10u);
}

// gcc 12 is wrong: the size check throws before these sizes reach the copy or the allocation.
#pragma GCC diagnostic push
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Walloc-size-larger-than="
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
TEST(vorn_TmpBuffer, ImpossibleGrowthThrowsAndKeepsBuffer) {
    // With 4 bytes held, adding `max` would wrap round to 3, and adding max - 2 to 1. Both would
    // seem to fit in 16, so the check can't rely on the plain sum. The append must also throw
    // before it reads past the one-letter source.
    const size_t max = std::numeric_limits<size_t>::max();
    vorn::TmpBuffer<16> b;
    b.append("keep", 4);
    EXPECT_THROW(b.reserve(max), std::bad_alloc);
    EXPECT_THROW(b.append("x", max), std::bad_alloc);
    EXPECT_THROW(b.reserve_write(max - 2), std::bad_alloc);
    EXPECT_EQ(content(b), "keep");
    EXPECT_EQ(b.data(), b._tmp_buff);
    EXPECT_EQ(b.capacity(), 16u);
}
#pragma GCC diagnostic pop

}  // namespace

// Appending bytes the buffer itself holds behaves as if they had been copied
// first, inline, on the move to the heap and on growth of the heap storage.
TEST(vorn_TmpBuffer, AppendOfOwnBytes) {
    struct Case {
        const char* name;
        size_t fill, from, len;
    };
    // With 16 bytes inline: 8 + 4 stays there, 16 + 8 leaves for the heap, and 40 + 32 and 64 + 64
    // outgrow heap storage of 40 and 64. When storage is replaced, the source pointer refers to
    // the old block, so its bytes must be copied before that block goes.
    const Case cases[] = {
        {"fits inline", 8, 0, 4},
        {"moves to the heap", 16, 0, 8},
        {"heap grows", 40, 8, 32},
        {"heap grows by the whole content", 64, 0, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vorn::TmpBuffer<16> b;
        std::string s;
        for (size_t i = 0; i < c.fill; ++i) s += static_cast<char>('a' + i % 26);
        b.append(s.data(), s.size());
        // Copied before the append, since the expected tail has to come from the content as it
        // was.
        std::string before = content(b);
        b.append(b.data() + c.from, c.len);
        EXPECT_EQ(content(b), before + before.substr(c.from, c.len));
    }
}
