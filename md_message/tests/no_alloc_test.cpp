// Steady state without heap allocation: once the pools hold warm buffers and
// indexes, building a 20-field message on pools, taking its bytes, decoding
// them again and reading every field allocates nothing, in every encoding;
// nor does updating a long-lived message with changing lengths.
// The factory createFromBytes allocates the message object it returns and
// nothing else.
//
// Allocations are counted by a process-wide hook: the sanitizer's malloc
// hook under AddressSanitizer (which owns malloc there), otherwise
// replacements of the C allocation functions (operator new ends in malloc).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "MD/MD_IterMap.h"
#include "MD/MD_Message.h"
#include "MD/MD_MsgT.h"
#include "MD/MD_mInt.h"
#include "md_test_dictionary.h"

#if defined(__SANITIZE_ADDRESS__)
#define QV_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_ASAN 1
#endif
#endif

namespace {

std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
std::atomic<std::size_t> g_last_size{0};

void count(std::size_t size) {
    if (g_counting.load(std::memory_order_relaxed)) {
        g_allocations.fetch_add(1, std::memory_order_relaxed);
        g_last_size.store(size, std::memory_order_relaxed);
    }
}

}  // namespace

#ifdef QV_ASAN
// From the sanitizer runtime's allocator interface.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             std::size_t),
                                                         void (*free_hook)(const volatile void*));

namespace {
void on_malloc(const volatile void*, std::size_t size) { count(size); }
void on_free(const volatile void*) {}
const int g_hooks_installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
}  // namespace
#else
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* malloc(std::size_t size) {
    count(size);
    return __libc_malloc(size);
}
void* calloc(std::size_t n, std::size_t size) {
    count(n * size);
    return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t size) {
    count(size);
    return __libc_realloc(p, size);
}
}
#endif

using namespace md_test;
using MD::MD_Message;

namespace {

// Twenty quote fields: ten INT, eight DOUBLE, a short STRING, a DATETIME.
const char* const kQuoteFields =
    "Q_BID_SIZE 100 INT\nQ_ASK_SIZE 101 INT\nQ_LAST_SIZE 102 INT\nQ_VOLUME 103 INT\n"
    "Q_TRADES 104 INT\nQ_BID_EXCH 105 INT\nQ_ASK_EXCH 106 INT\nQ_SEQ 107 INT\n"
    "Q_STATUS 108 INT\nQ_COND 109 INT\n"
    "Q_BID 110 DOUBLE\nQ_ASK 111 DOUBLE\nQ_LAST 112 DOUBLE\nQ_OPEN 113 DOUBLE\n"
    "Q_HIGH 114 DOUBLE\nQ_LOW 115 DOUBLE\nQ_CLOSE 116 DOUBLE\nQ_VWAP 117 DOUBLE\n"
    "Q_SYMBOL 118 STRING\nQ_TIME 119 DATETIME\n";

void build_quote(MD_Message& m, int seq) {
    for (FieldID id = 100; id < 110; ++id) m.addInt(id, seq * 1000 + id);
    for (FieldID id = 110; id < 118; ++id) m.addDouble(id, 100.25 + id);
    m.addString(118, MD_Message::String{"ABCD.N", 6});
    m.addDateTime(119, MD::MD_DateTime(20240614, 93000123, -240));
}

// Reads every field; the number of fields read.
int read_quote(const MD_Message& m) {
    int read = 0;
    int32_t i;
    double d;
    MD_Message::String s;
    MD::MD_DateTime dt;
    for (FieldID id = 100; id < 110; ++id) read += m.getInt(id, i);
    for (FieldID id = 110; id < 118; ++id) read += m.getDouble(id, d);
    read += m.getString(118, s);
    read += m.getDateTime(119, dt);
    return read;
}

struct Round {
    long allocations;
    int fields_read;
};

// One build, encode, decode and read round; counts allocations throughout.
template <class M>
Round decode_round(const MD::MessageAllocator& allocator, int seq) {
    g_allocations = 0;
    g_counting = true;
    int read = 0;
    {
        M built(true, allocator);
        build_quote(built, seq);
        M decoded(built.getBinary(), built.getSize(), allocator);
        read = read_quote(decoded);
    }
    g_counting = false;
    return Round{g_allocations.load(), read};
}

template <class M>
void expect_steady_state_without_allocation() {
    auto data_pool = std::make_shared<MD::ReusableContainer<MD::MsgData>>(8);
    auto index_pool = std::make_shared<MD::ReusableContainer<MD::Optimizer>>(8);
    const MD::MessageAllocator allocator(data_pool, index_pool);

    for (int warm = 0; warm < 3; ++warm) decode_round<M>(allocator, warm);
    for (int seq = 0; seq < 5; ++seq) {
        const Round r = decode_round<M>(allocator, seq);
        EXPECT_EQ(0, r.allocations) << "round " << seq;
        EXPECT_EQ(20, r.fields_read);
    }

    // The factory: the message object itself is the one allocation.
    M source(true, allocator);
    build_quote(source, 1);
    for (int warm = 0; warm < 3; ++warm) {
        MD_Message::createFromBytes(source.getBinary(), source.getSize(), allocator);
    }
    g_allocations = 0;
    g_counting = true;
    int read = 0;
    {
        std::unique_ptr<MD_Message> msg =
            MD_Message::createFromBytes(source.getBinary(), source.getSize(), allocator);
        read = msg ? read_quote(*msg) : -1;
    }
    g_counting = false;
    EXPECT_EQ(20, read);
    EXPECT_EQ(1, g_allocations.load());
    EXPECT_EQ(sizeof(M), g_last_size.load());
}

// A long-lived message whose STRING field changes length at every update
// (each update an erase and an append at the end) settles too: once warm,
// 100,000 updates allocate nothing, so neither the field index nor the
// buffer grows; the size and the documented field order hold.
template <class M>
void expect_length_changing_updates_without_growth() {
    M msg(true);
    build_quote(msg, 1);
    const MD_Message::String texts[] = {{"ABCD.N", 6}, {"ABCDEFGH.OQ", 11}};
    for (int n = 0; n < 4; ++n) ASSERT_TRUE(msg.updateString(118, texts[n % 2]));
    const uint32_t size = msg.getSize();

    int failed = 0;
    g_allocations = 0;
    g_counting = true;
    for (int n = 0; n < 100000; ++n) failed += !msg.updateString(118, texts[n % 2]);
    g_counting = false;
    EXPECT_EQ(0, failed);
    EXPECT_EQ(0, g_allocations.load());
    EXPECT_EQ(size, msg.getSize());

    // The updated field moved to the end; everything else kept its order.
    std::vector<FieldID> ids;
    msg.getFieldIDs(std::back_inserter(ids));
    std::vector<FieldID> expected;
    for (FieldID id = 100; id < 118; ++id) expected.push_back(id);
    expected.push_back(119);
    expected.push_back(118);
    EXPECT_EQ(expected, ids);
    EXPECT_EQ(20u, msg.fieldCount());
    EXPECT_EQ(20, read_quote(msg));
    MD_Message::String text;
    ASSERT_TRUE(msg.getString(118, text));
    EXPECT_EQ("ABCDEFGH.OQ", std::string(text.ptr, text.size));
}

class NoAlloc : public ::testing::Test {
protected:
    TestDictionary dict{kQuoteFields};
};

}  // namespace

TEST_F(NoAlloc, MIntSteadyState) { expect_steady_state_without_allocation<MD::mInt>(); }
TEST_F(NoAlloc, IterMapSteadyState) { expect_steady_state_without_allocation<MD::IterMap>(); }
TEST_F(NoAlloc, MsgTSteadyState) { expect_steady_state_without_allocation<MD::MsgT>(); }

TEST_F(NoAlloc, MIntLengthChangingUpdates) {
    expect_length_changing_updates_without_growth<MD::mInt>();
}
TEST_F(NoAlloc, IterMapLengthChangingUpdates) {
    expect_length_changing_updates_without_growth<MD::IterMap>();
}
TEST_F(NoAlloc, MsgTLengthChangingUpdates) {
    expect_length_changing_updates_without_growth<MD::MsgT>();
}

TEST_F(NoAlloc, TheCounterSeesHeapAllocations) {
    g_allocations = 0;
    g_counting = true;
    std::unique_ptr<std::vector<int>> v(new std::vector<int>(100));
    void* p = std::malloc(10);
    g_counting = false;
    std::free(p);
    EXPECT_EQ(3, g_allocations.load());
}
