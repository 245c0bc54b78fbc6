// JSON value growth that cannot be allocated: a changing index, push_back,
// resize and convert_to_array throw std::bad_alloc and leave the value as it
// was. Allocations fail through a global operator new of this file (its own
// executable): any of more than 1 GiB, and, when armed, the n-th one from
// then on.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "vorn/json/vorn_JsonValue.h"

namespace {
constexpr std::size_t kGrowthHugeAllocation = std::size_t(1) << 30;
// Allocations still to pass before one fails; negative: none fails.
std::atomic<long> g_growth_allocations_left{-1};
}  // namespace

// A matched pair kept out of line: gcc at -O2 otherwise sees the malloc() or
// free() inside and warns of a mismatched new and delete.
[[gnu::noinline]] void* operator new(std::size_t size) {
    if (size > kGrowthHugeAllocation) throw std::bad_alloc();
    long left = g_growth_allocations_left.load();
    while (left >= 0 && !g_growth_allocations_left.compare_exchange_weak(left, left - 1)) {
    }
    if (left == 0) throw std::bad_alloc();
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using vorn::JsonValue;

JsonValue growth_parse(const std::string& doc) {
    vorn::JsonMemoryReader r(doc.data(), doc.size());
    JsonValue v;
    r >> v;
    return v;
}

std::string growth_text(const JsonValue& v) {
    std::ostringstream os;
    {
        vorn::JsonStreamWriter w(os);
        w << v;
        w.close();
    }
    return os.str();
}

// Runs `grow` on a fresh value of each document with the n-th allocation
// failing, for every n until one run needs no failure: each failed run must
// throw bad_alloc and leave the value as it was.
void check_failed_growth_keeps(const char* what, const std::function<void(JsonValue&)>& grow) {
    const char* const docs[] = {"\"text\"", R"({"a":[1,"b"]})", "5", "[1,2]", "null"};
    for (const char* doc : docs) {
        SCOPED_TRACE(std::string(what) + " on " + doc);
        bool completed = false;
        for (long n = 0; !completed && n < 64; ++n) {
            JsonValue v = growth_parse(doc);
            g_growth_allocations_left = n;
            try {
                grow(v);
                completed = true;
            } catch (const std::bad_alloc&) {
            }
            g_growth_allocations_left = -1;
            if (!completed) {
                EXPECT_EQ(doc, growth_text(v)) << "allocation " << n << " failed";
            }
        }
        EXPECT_TRUE(completed);
    }
}

TEST(JsonValueGrowth, AnIndexJustInsideTheLimitThatCannotBeAllocatedLeavesTheValue) {
    const size_t max = std::vector<std::unique_ptr<JsonValue>>().max_size();
    const char* const docs[] = {"\"text\"", R"({"a":1})", "5", "[1,2]", "null"};
    for (const char* doc : docs) {
        SCOPED_TRACE(doc);
        JsonValue v = growth_parse(doc);
        EXPECT_THROW(v[max - 1], std::bad_alloc);
        EXPECT_EQ(doc, growth_text(v));
        EXPECT_THROW(v.resize(max), std::bad_alloc);
        EXPECT_EQ(doc, growth_text(v));
    }
}

TEST(JsonValueGrowth, AFailedAllocationOnTheWayLeavesTheValue) {
    check_failed_growth_keeps("index 3", [](JsonValue& v) { v[3]; });
    check_failed_growth_keeps("push_back", [](JsonValue& v) { v.push_back(JsonValue("x")); });
    check_failed_growth_keeps("resize 3", [](JsonValue& v) { v.resize(3); });
    check_failed_growth_keeps("convert_to_array", [](JsonValue& v) { v.convert_to_array(); });
}

}  // namespace
