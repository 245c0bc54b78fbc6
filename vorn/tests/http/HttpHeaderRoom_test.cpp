// The header block's line array: it grows as the array's own growth would
// (room for 1, 2, 4, ... lines) and a kept block holds no more room than its
// lines took; a line set from a text of the block itself grows it without
// copying the texts of ordinary lines. Counted through a global operator new
// of this file (its own executable).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "vorn/http/vorn_HttpHeader2.h"

namespace {
std::atomic<bool> g_room_counting{false};
std::atomic<size_t> g_room_bytes{0};
std::atomic<size_t> g_room_allocations{0};

struct RoomCount {
    size_t bytes;
    size_t allocations;
};

template <class Call>
RoomCount room_counted(Call call) {
    g_room_bytes = 0;
    g_room_allocations = 0;
    g_room_counting = true;
    call();
    g_room_counting = false;
    return {g_room_bytes.load(), g_room_allocations.load()};
}
}  // namespace

// A matched pair kept out of line: gcc at -O2 otherwise sees the malloc() or
// free() inside and warns of a mismatched new and delete.
[[gnu::noinline]] void* operator new(std::size_t size) {
    if (g_room_counting.load()) {
        g_room_bytes += size;
        ++g_room_allocations;
    }
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using Line = vorn::HttpHeader2::Header;

TEST(HttpHeaderRoom, TheLineArrayGrowsLineByDoublingAndKeepsOnlyThatRoom) {
    vorn::HttpHeader2 h;
    // Short texts live in their strings: only the array allocates.
    RoomCount first = room_counted([&] { h.set_helper("Host", "a"); });
    EXPECT_EQ(sizeof(Line), first.bytes);
    EXPECT_EQ(1u, first.allocations);
    RoomCount second = room_counted([&] { h.set_helper("Accept", "b"); });
    EXPECT_EQ(2 * sizeof(Line), second.bytes);
    RoomCount third = room_counted([&] { h.set_helper("X-Three", "c"); });
    EXPECT_EQ(4 * sizeof(Line), third.bytes);
    RoomCount fourth = room_counted([&] { h.set_helper("X-Four", "d"); });
    EXPECT_EQ(0u, fourth.bytes);

    // A cleared block refills its kept room without allocating.
    h.clear();
    RoomCount refill = room_counted([&] {
        h.set_helper("Host", "a");
        h.set_helper("Accept", "b");
    });
    EXPECT_EQ(0u, refill.bytes);

    // Long texts are stored once (the array, the name, the value): no copy
    // of them is made on the way.
    const std::string name = "X-Hxqa-Request-Key";
    const std::string key(40, 'K');
    vorn::HttpHeader2 fresh;
    RoomCount keyed = room_counted([&] { fresh.set_helper(name, key); });
    EXPECT_EQ(3u, keyed.allocations);
    EXPECT_EQ(key, fresh.get<std::string>("x-hxqa-request-key"));
}

// A text of the block itself, set as a new line while the array must grow,
// is copied before the growth moves it.
TEST(HttpHeaderRoom, ALineMadeOfTheBlocksOwnTextsSurvivesTheGrowth) {
    vorn::HttpHeader2 h;
    h.set_helper("A-Long-Name-Past-The-Short-Form", std::string(40, 'v'));
    h.set_helper("Second-Long-Name-Past-The-Short", std::string(40, 'w'));
    const Line& one = *h.begin();
    const Line& two = *(h.begin() + 1);
    h.set_helper(one.second, two.second);  // a third line: the array grows
    ASSERT_EQ(3u, h.count());
    EXPECT_EQ(std::string(40, 'v'), (h.begin() + 2)->first);
    EXPECT_EQ(std::string(40, 'w'), (h.begin() + 2)->second);
}

}  // namespace
