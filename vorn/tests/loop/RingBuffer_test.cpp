// Ring buffer: all-or-nothing transfers, wrapping at the block's end, the
// contiguous run and its erasure (cut to the run), and the printed state.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "vorn/loop/vorn_RingBuffer.h"

using vorn::RingBuffer;

namespace {

const void* head(const RingBuffer& rb, size_t* run) { return rb.get_contig_ptr(run); }

std::string printed(const RingBuffer& rb) {
    std::ostringstream os;
    os << rb;
    return os.str();
}

}  // namespace

TEST(RingBuffer, TransfersAreAllOrNothing) {
    RingBuffer rb(8);
    EXPECT_EQ(8u, rb.write("abcdefgh", 8));
    EXPECT_EQ(8u, rb.size());
    EXPECT_EQ(0u, rb.available());
    EXPECT_EQ(0u, rb.putc('x'));
    char out[9] = {};
    EXPECT_EQ(0u, rb.read(out, 9));
    EXPECT_EQ(8u, rb.size());
    EXPECT_EQ(8u, rb.peek(out, 8));
    EXPECT_EQ("abcdefgh", std::string(out, 8));
    EXPECT_EQ(8u, rb.size());
    EXPECT_EQ(0u, rb.write("z", 1));
    EXPECT_TRUE(rb.validate());
}

TEST(RingBuffer, WrapsAndHandsOutContiguousRuns) {
    RingBuffer rb(8);
    size_t run = 0;
    const unsigned char* block = static_cast<const unsigned char*>(head(rb, &run));
    EXPECT_EQ(0u, run);
    char out[8];
    ASSERT_EQ(6u, rb.write("012345", 6));
    ASSERT_EQ(4u, rb.read(out, 4));
    ASSERT_EQ(5u, rb.write("abcde", 5));  // 2 bytes at the end, 3 at the start
    EXPECT_EQ(7u, rb.size());
    EXPECT_EQ(block + 4, head(rb, &run));
    EXPECT_EQ(4u, run);
    EXPECT_EQ("45ab", std::string(static_cast<const char*>(head(rb, &run)), run));
    rb.contig_erase(4);
    EXPECT_EQ(block, head(rb, &run));
    EXPECT_EQ(3u, run);
    ASSERT_EQ(3u, rb.peek(out, 3));
    EXPECT_EQ("cde", std::string(out, 3));
}

TEST(RingBuffer, TransferEndingAtBlockEndWrapsToStart) {
    RingBuffer rb(8);
    size_t run = 0;
    const void* block = head(rb, &run);
    char out[8];
    ASSERT_EQ(8u, rb.write("abcdefgh", 8));
    EXPECT_EQ(block, head(rb, &run));
    EXPECT_EQ(8u, run);  // full: up to the block's end
    ASSERT_EQ(8u, rb.read(out, 8));
    EXPECT_EQ(block, head(rb, &run));
    EXPECT_EQ(0u, run);
    ASSERT_EQ(3u, rb.write("xyz", 3));
    EXPECT_EQ(3u, rb.read(out, 3));
    EXPECT_EQ("xyz", std::string(out, 3));
}

TEST(RingBuffer, SingleBytesAndErase) {
    RingBuffer rb(4);
    unsigned char c = 'q';
    EXPECT_EQ(0u, rb.getc(&c));
    EXPECT_EQ(0u, rb.peekc(&c));
    EXPECT_EQ('q', c);
    for (unsigned char b : {'1', '2', '3', '4'}) EXPECT_EQ(1u, rb.putc(b));
    EXPECT_EQ(1u, rb.getc(&c));
    EXPECT_EQ('1', c);
    EXPECT_EQ(1u, rb.putc('5'));  // wraps
    EXPECT_EQ(1u, rb.peekc(&c));
    EXPECT_EQ('2', c);
    EXPECT_EQ(4u, rb.erase(100));
    EXPECT_EQ(0u, rb.size());

    RingBuffer five(8);
    five.write("hello", 5);
    EXPECT_EQ(5u, five.erase(100));
    EXPECT_EQ(0u, five.size());
    EXPECT_EQ(8u, five.available());
}

// A count beyond the contiguous run is cut to the run: the head never
// passes the block's end and the held bytes after the wrap stay.
TEST(RingBuffer, ContigEraseIsCutToTheRun) {
    RingBuffer rb(8);
    size_t run = 0;
    const unsigned char* block = static_cast<const unsigned char*>(head(rb, &run));
    char out[8];
    rb.write("012345", 6);
    rb.read(out, 4);
    rb.write("abcde", 5);  // run "45ab", then "cde" at the start
    rb.contig_erase(7);
    EXPECT_EQ(3u, rb.size());
    EXPECT_EQ(block, head(rb, &run));
    ASSERT_EQ(3u, rb.read(out, 3));
    EXPECT_EQ("cde", std::string(out, 3));

    rb.write("xy", 2);
    rb.contig_erase(-3);
    EXPECT_EQ(2u, rb.size());
    rb.contig_erase(0);
    EXPECT_EQ(2u, rb.size());
    RingBuffer empty(4);
    empty.contig_erase(5);
    EXPECT_EQ(0u, empty.size());
}

TEST(RingBuffer, PrintsCapacitySizeAndHeldBytes) {
    RingBuffer empty(16);
    EXPECT_EQ("cap:16 size:0", printed(empty));

    RingBuffer flat(8);
    flat.write("AB", 2);
    const std::string one = printed(flat);
    EXPECT_EQ(0u, one.find("cap:8 size:2"));
    EXPECT_NE(std::string::npos, one.find("41 42"));
    EXPECT_EQ('\n', one.back());

    RingBuffer wrapped(4);
    char out[4];
    wrapped.write("wxyz", 4);
    wrapped.read(out, 3);
    wrapped.write("ab", 2);  // held: "z" at the end, "ab" at the start
    const std::string two = printed(wrapped);
    EXPECT_EQ(0u, two.find("cap:4 size:3"));
    const size_t z = two.find("7a");
    const size_t ab = two.find("61 62");
    ASSERT_NE(std::string::npos, z);
    ASSERT_NE(std::string::npos, ab);
    EXPECT_LT(z, ab);
    EXPECT_NE(std::string::npos, two.find("0001"));  // second piece continues the offsets
}
