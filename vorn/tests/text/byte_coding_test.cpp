// The internal byte coding: loads and stores of 1, 2, 4 and 8 bytes in both
// orders with their exact bytes at an odd address, and the bounded read at
// the end of the content.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "ByteCoding.h"
#include "qv_bytes.h"

namespace {

using namespace vorn::detail;
using qv_test::Bytes;
using qv_test::from_hex;
using qv_test::to_hex;

// Stores `v` in N bytes at an odd offset (unaligned) and returns those bytes.
template <std::size_t N, class Store>
std::string stored(Store store, uint64_t v) {
    uint8_t buf[N + 1] = {};
    store(buf + 1, static_cast<typename UintOf<N>::type>(v));
    return to_hex(buf + 1, N);
}

TEST(ByteCoding, LoadsAndStoresInBothOrders) {
    const Bytes b = from_hex("AA 01 02 03 04 05 06 07 08");
    const uint8_t* p = b.data() + 1;

    EXPECT_EQ(0x01u, load_le<1>(p));
    EXPECT_EQ(0x0201u, load_le<2>(p));
    EXPECT_EQ(0x04030201u, load_le<4>(p));
    EXPECT_EQ(0x0807060504030201ull, load_le<8>(p));
    EXPECT_EQ(0x01u, load_be<1>(p));
    EXPECT_EQ(0x0102u, load_be<2>(p));
    EXPECT_EQ(0x01020304u, load_be<4>(p));
    EXPECT_EQ(0x0102030405060708ull, load_be<8>(p));

    EXPECT_EQ("01", stored<1>(store_le<1>, 0x01));
    EXPECT_EQ("01 02", stored<2>(store_le<2>, 0x0201));
    EXPECT_EQ("01 02 03 04", stored<4>(store_le<4>, 0x04030201));
    EXPECT_EQ("01 02 03 04 05 06 07 08", stored<8>(store_le<8>, 0x0807060504030201ull));
    EXPECT_EQ("01", stored<1>(store_be<1>, 0x01));
    EXPECT_EQ("01 02", stored<2>(store_be<2>, 0x0102));
    EXPECT_EQ("01 02 03 04", stored<4>(store_be<4>, 0x01020304));
    EXPECT_EQ("01 02 03 04 05 06 07 08", stored<8>(store_be<8>, 0x0102030405060708ull));
}

// Only `avail` bytes are content: the rest read as zero and are not touched
// (the bytes lie in a block of exactly that size for AddressSanitizer).
TEST(ByteCoding, BoundedReadStopsAtTheEndOfTheContent) {
    struct Case {
        const char* bytes;
        std::size_t offset;
        uint64_t two, four;
    } cases[] = {
        {"11 22 33 44 55", 0, 0x2211, 0x44332211},  // all there
        {"11 22 33 44 55", 1, 0x3322, 0x55443322},
        {"11 22 33 44 55", 3, 0x5544, 0x5544},  // two of four there
        {"11 22 33 44 55", 4, 0x55, 0x55},      // one there
        {"11 22 33 44 55", 5, 0, 0},            // at the end
        {"11 22 33 44 55", 9, 0, 0},            // past the end
        {"", 0, 0, 0},                          // no content
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.bytes) + " @" + std::to_string(c.offset));
        const Bytes content = from_hex(c.bytes);
        const uint8_t* p = content.empty() ? nullptr : content.data();
        EXPECT_EQ(c.two, load_le_bounded<2>(p, content.size(), c.offset));
        EXPECT_EQ(c.four, load_le_bounded<4>(p, content.size(), c.offset));
    }
}

}  // namespace
