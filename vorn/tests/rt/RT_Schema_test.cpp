// The schema pool: the hash in 64-bit arithmetic, interning of sorted lists,
// the 255-fid cap, reuse of unreferenced schemas, the slot index with shared
// slots, closing with and without live references, the printed forms, and
// the pool used from several threads at once.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qv_log_capture.h"
#include "vorn/rt/vorn_RT_Schema.h"

using vorn::SchemaDB;
using vorn::SchemaEntry;

namespace {

// The counters of print_stats, in printed order.
struct SchStats {
    // The order must match the arguments of the scan in `sch_stats`, which reads the printed
    // counters one after another.
    unsigned items, bytes, allocs, expansions, deallocs, unreferenced, rereferenced;
};

SchStats sch_stats() {
    std::ostringstream os;
    SchemaDB::print_stats(os);
    SchStats s{};
    // Seven is the number of conversions. If a label in the printed text changes, the scan stops
    // early, the check fails with the whole text, and the counters not reached stay 0 from the
    // initializer.
    EXPECT_EQ(7, std::sscanf(os.str().c_str(),
                             "SchemaStats:\n  NumSchemas = %u Schema(Bytes) = %u\n"
                             "  Allocs = %u Expansions = %u Deallocs = %u\n"
                             "  Unreferenced = %u Rereferenced = %u\n",
                             &s.items, &s.bytes, &s.allocs, &s.expansions, &s.deallocs,
                             &s.unreferenced, &s.rereferenced))
        << os.str();
    return s;
}

// Each call takes one reference that the test must give back with `release`. The list is passed by
// value, so the caller's vector stays untouched whatever happens to the array. For an empty list
// the count is 0 and the data pointer may be null.
const SchemaEntry* sch_alloc(std::vector<unsigned short> fids) {
    return SchemaDB::allocate(static_cast<unsigned>(fids.size()), fids.data());
}

std::vector<unsigned short> sch_fids(const SchemaEntry* se) {
    return std::vector<unsigned short>(se->fids, se->fids + se->num_fids);
}

// Every case starts with a fresh pool: the previous case released all it
// took, so closing deletes the pool and the next call makes a new one.
class SchemaPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        SchemaDB::close();
        ASSERT_EQ(0u, sch_stats().items);
    }
};

}  // namespace

TEST(SchemaHashTest, OneAtATimeInSixtyFourBitsTruncated) {
    // The last three values differ from the 32-bit form of the hash.
    const unsigned short fids[] = {3, 5};
    EXPECT_EQ(0u, vorn::rt_oat_hash("", 0));
    EXPECT_EQ(0xca2e9442u, vorn::rt_oat_hash("a", 1));
    EXPECT_EQ(0x9d87b6deu, vorn::rt_oat_hash("IBM.N", 5));
    EXPECT_EQ(0x37890208u, vorn::rt_oat_hash("ABCDEFGH", 8));
    EXPECT_EQ(0x116a2462u, vorn::rt_oat_hash(fids, sizeof(fids)));
}

TEST_F(SchemaPoolTest, EqualListsShareOneEntryAndPrintInTheirBucket) {
    // Input order and repeats don't matter: {5, 3, 5} is sorted and reduced to {3, 5}, so the next
    // call finds the same entry and raises its count to 2.
    const SchemaEntry* a = sch_alloc({5, 3, 5});
    const SchemaEntry* b = sch_alloc({3, 5});
    const SchemaEntry* e = sch_alloc({});
    const SchemaEntry* e2 = sch_alloc({});
    ASSERT_EQ(a, b);
    EXPECT_EQ(e, e2);
    EXPECT_EQ((std::vector<unsigned short>{3, 5}), sch_fids(a));
    EXPECT_EQ(1u, a->m_schema_id);
    EXPECT_EQ(2u, a->m_ref_count);
    // Ids follow the order in which entries are created, starting at 1. The second request for {3,
    // 5} used up no id, so the empty list gets 2.
    EXPECT_EQ(2u, e->m_schema_id);
    EXPECT_EQ(0u, e->num_fids);
    EXPECT_EQ(0u, e->hash);
    EXPECT_EQ(-1, e->find(0));

    SchStats s = sch_stats();
    EXPECT_EQ(2u, s.items);
    // Counts the calls, including the two that found an existing entry, so it is 4 while `items`
    // is 2.
    EXPECT_EQ(4u, s.allocs);
    // {3, 5} hashes to 0x116a2462: bucket 1122; the empty list to bucket 0.
    std::ostringstream os;
    SchemaDB::print(os);
    std::ostringstream want;
    // `print` starts with the statistics, so the expected text does too. Nothing between the two
    // calls allocates or releases, so the counters agree.
    SchemaDB::print_stats(want);
    want << "  bkt: 0 id: 2 ref:2 [  ]\n"
         << "  bkt: 1122 id: 1 ref:2 [ 3 5  ]\n";
    EXPECT_EQ(want.str(), os.str());

    // One release for each allocation, not for each distinct entry. A reference left over would
    // keep the pool alive past the `close` in the next test's `SetUp`.
    for (const SchemaEntry* se : {a, b, e, e2}) SchemaDB::release(se);
}

TEST_F(SchemaPoolTest, MoreThan255FidsAreCappedToTheLowest) {
    std::vector<unsigned short> fids;
    // The list is descending on purpose. Cutting it before sorting would keep 300 down to 46;
    // sorting first keeps 1 to 255, which the checks below expect.
    for (unsigned short f = 300; f >= 1; --f) fids.push_back(f);
    qv_test::LogCapture capture(vorn::VORN_LOG_WARN);
    const SchemaEntry* se = sch_alloc(fids);
    EXPECT_EQ(std::vector<std::string>{"SchemaCache: NUM_FIDS > 255 300 capping to 255"},
              capture.lines());
    ASSERT_EQ(255u, se->num_fids);
    EXPECT_EQ(1u, se->fids[0]);
    EXPECT_EQ(255u, se->fids[254]);
    EXPECT_EQ(-1, se->find(256));
    EXPECT_EQ(254, se->find(255));
    SchemaDB::release(se);
}

TEST_F(SchemaPoolTest, UnreferencedSchemasStayAndAreHandedOutAgain) {
    const SchemaEntry* a = sch_alloc({7});
    // Byte total with one entry, used below to show that reviving the entry adds no memory.
    const unsigned bytes_one = sch_stats().bytes;
    // The count falls to 0 but the entry stays in the pool, so it is counted in both `items` and
    // `unreferenced`.
    SchemaDB::release(a);
    SchStats s = sch_stats();
    EXPECT_EQ(1u, s.items);
    EXPECT_EQ(1u, s.unreferenced);
    EXPECT_EQ(1u, s.deallocs);
    // A release at count 0 is ignored and counts nothing.
    SchemaDB::release(a);
    EXPECT_EQ(1u, sch_stats().deallocs);

    const SchemaEntry* again = sch_alloc({7});
    EXPECT_EQ(a, again);
    EXPECT_EQ(1u, again->m_schema_id);
    s = sch_stats();
    EXPECT_EQ(0u, s.unreferenced);
    EXPECT_EQ(1u, s.rereferenced);
    EXPECT_EQ(bytes_one, s.bytes);

    const SchemaEntry* dup = SchemaDB::duplicate(again);
    EXPECT_EQ(2u, dup->m_ref_count);
    // Two allocations of {7} and one `duplicate`, which counts as an allocation as well.
    EXPECT_EQ(3u, sch_stats().allocs);
    const SchemaEntry* three = sch_alloc({1, 2, 3});
    // A new entry costs its fixed structure plus two bytes for each fid, here 6 for three fids.
    EXPECT_EQ(bytes_one + sizeof(SchemaEntry) + 3 * 2, sch_stats().bytes);
    for (const SchemaEntry* se : {again, dup, three}) SchemaDB::release(se);
}

TEST_F(SchemaPoolTest, FidsSharingASlotAreBothFound) {
    // Sorted, the list is {5, 9, 2053}. As 2053 is 5 + 2048, it falls into slot 5 together with
    // fid 5, and the slot holds just one position.
    const SchemaEntry* se = sch_alloc({2053, 5, 9});
    EXPECT_EQ(2, se->hash_idx[5]);  // the later of 5 and 2053
    // Slot 5 points at position 2, which holds 2053, so `find` can't answer from the slot alone
    // and must still reach position 0.
    EXPECT_EQ(0, se->find(5));
    EXPECT_EQ(1, se->find(9));
    EXPECT_EQ(2, se->find(2053));
    EXPECT_EQ(-1, se->find(4101));  // same slot, not held
    EXPECT_EQ(-1, se->find(6));
    EXPECT_EQ(-1, se->find(-1));
    // Cut to 16 bits this value would be 5, which is held, so the range has to be checked before
    // any narrowing.
    EXPECT_EQ(-1, se->find(65536 + 5));
    SchemaDB::release(se);
}

TEST_F(SchemaPoolTest, ExpandInternsTheUnion) {
    const SchemaEntry* old = sch_alloc({10, 30});
    // Adding nothing returns the same entry with one more reference, which has to be released
    // separately.
    const SchemaEntry* same = SchemaDB::expand(old, 0, nullptr);
    EXPECT_EQ(old, same);
    EXPECT_EQ(2u, old->m_ref_count);
    const unsigned short more[] = {20, 30, 5};
    // 30 is in both lists and appears once in the union. The old entry is neither changed nor
    // released by the call, so its count stays at 2 and the caller still owns those references.
    const SchemaEntry* grown = SchemaDB::expand(old, 3, more);
    EXPECT_EQ((std::vector<unsigned short>{5, 10, 20, 30}), sch_fids(grown));
    EXPECT_EQ(2u, old->m_ref_count);
    SchStats s = sch_stats();
    // The call that added nothing counts as an expansion too, and neither call counts as an
    // allocation.
    EXPECT_EQ(2u, s.expansions);
    EXPECT_EQ(1u, s.allocs);
    for (const SchemaEntry* se : {old, same, grown}) SchemaDB::release(se);
}

TEST_F(SchemaPoolTest, CloseFreesUnreferencedAndWaitsForTheLastRelease) {
    const SchemaEntry* kept = sch_alloc({3, 5});
    // Released at once, this leaves an entry with id 2 and count 0, which `close` can free, next
    // to `kept`, which it can't.
    SchemaDB::release(sch_alloc({7}));
    {
        qv_test::LogCapture capture(vorn::VORN_LOG_INFO);
        // Both entries are logged, but just {7} is freed; `kept` still holds a reference, so its
        // entry and the closed pool live on.
        SchemaDB::close();
        // Buckets in ascending order: {7} in 513, {3, 5} in 1122.
        EXPECT_EQ((std::vector<std::string>{" clean 513id: 2 ref:0 [ 7  ]\n",
                                            " clean 1122id: 1 ref:1 [ 3 5  ]\n"}),
                  capture.lines());
    }
    EXPECT_EQ(1u, sch_stats().items);
    // Caught by hand instead of with a throw macro so that the message can be compared as well.
    try {
        sch_alloc({1});
        ADD_FAILURE() << "allocate on a closed pool";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("SchemaDBImpl::allocate called on a closed DB", e.what());
    }
    try {
        // Even an expansion that adds nothing is refused once the pool is closed.
        SchemaDB::expand(kept, 0, nullptr);
        ADD_FAILURE() << "expand on a closed pool";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("SchemaDBImpl::expand called on a closed DB", e.what());
    }
    // `duplicate` and `release` still work on a closed pool. This release isn't the last one, as
    // `kept` holds its own reference, so the entry remains.
    const SchemaEntry* dup = SchemaDB::duplicate(kept);
    SchemaDB::release(dup);
    EXPECT_EQ(1u, sch_stats().items);
    SchemaDB::release(kept);  // the last reference: the pool goes

    const SchemaEntry* fresh = sch_alloc({3, 5});
    // Id and allocation count start again at 1, which shows a new pool: the old one had already
    // given out ids 1 and 2.
    EXPECT_EQ(1u, fresh->m_schema_id);
    EXPECT_EQ(1u, sch_stats().allocs);
    SchemaDB::release(fresh);
}

TEST_F(SchemaPoolTest, ThreadsShareEntriesAndCounts) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 400;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kRounds; ++i) {
                // The threads ask for the same five lists, ending in 3 to 7, so they meet on
                // shared entries whose counts keep falling to 0 and rising again.
                const SchemaEntry* a = sch_alloc({1, 2, static_cast<unsigned short>(3 + i % 5)});
                const unsigned short add[] = {static_cast<unsigned short>(100 + t)};
                const SchemaEntry* b = SchemaDB::expand(a, 1, add);
                const SchemaEntry* c = SchemaDB::duplicate(b);
                // Fid 1 is the lowest in the list, so its position must be 0; the position of the
                // added fid isn't fixed here, just its presence.
                if (b->find(100 + t) < 0 || a->find(1) != 0) ADD_FAILURE() << "lookup";
                for (const SchemaEntry* se : {a, b, c}) SchemaDB::release(se);
            }
        });
    for (std::thread& th : threads) th.join();
    // Read after the joins, when no thread can still change the counters, so exact totals can be
    // expected.
    SchStats s = sch_stats();
    // Five shared lists, plus each of them expanded with one of four different fids: 5 + 5 * 4 =
    // 25 entries.
    EXPECT_EQ(5u + 5u * kThreads, s.items);
    EXPECT_EQ(s.items, s.unreferenced);
    // Each round makes one allocation and one duplicate, one expansion and three releases. With 4
    // * 400 = 1600 rounds that gives 3200, 1600 and 4800; a lost update in a counter would show
    // here.
    EXPECT_EQ(2u * kThreads * kRounds, s.allocs);
    EXPECT_EQ(1u * kThreads * kRounds, s.expansions);
    EXPECT_EQ(3u * kThreads * kRounds, s.deallocs);
}
