// The framework atomic: what compare_and_swap and get_and_set return, and
// bits set from several threads with a compare-and-swap loop all arriving.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "vorn/sys/vorn_Atomic.h"

namespace {

TEST(Atomic, ReturnValues) {
    vorn::atomic<unsigned int> a(5);
    EXPECT_EQ(static_cast<unsigned>(a), 5u);
    EXPECT_EQ(a.compare_and_swap(4, 9), 5u);  // mismatch: found 5, nothing stored
    EXPECT_EQ(static_cast<unsigned>(a), 5u);
    EXPECT_EQ(a.compare_and_swap(5, 9), 5u);  // match: stored
    EXPECT_EQ(static_cast<unsigned>(a), 9u);
    EXPECT_EQ(a.get_and_set(0xFFFFFFFFu), 9u);
    EXPECT_EQ(a.get_and_set(0), 0xFFFFFFFFu);
    EXPECT_EQ(static_cast<unsigned>(a), 0u);
    vorn::atomic<unsigned int> zero;
    EXPECT_EQ(static_cast<unsigned>(zero), 0u);
}

TEST(Atomic, ConcurrentBitSetsAreNotLost) {
    vorn::atomic<unsigned int> mask;
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 4; ++t)
        threads.emplace_back([&mask, t] {
            for (unsigned bit = t * 8; bit < t * 8 + 8; ++bit) {
                unsigned seen = mask;
                for (;;) {
                    const unsigned found = mask.compare_and_swap(seen, seen | (1u << bit));
                    if (found == seen) break;
                    seen = found;
                }
            }
        });
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(mask.get_and_set(0), 0xFFFFFFFFu);
}

}  // namespace
