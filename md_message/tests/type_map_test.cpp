// Type table: codes, sizes, names, lookups and the process-wide instance.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MD/MD_Protocols.h"
#include "MD/MD_TypeMap.h"
#include "MD/MD_Types.h"

namespace {

using namespace MD::DATATYPES;

// One expected row of the type table. The rows must stand in code order, because the first test
// uses the code as an index into k_rows.
struct TypeRow {
    TypeID code;
    const char* name;
    unsigned size;
};

// Every code with its name and fixed size, PRICE included.
const TypeRow k_rows[] = {
    {RAW, "RAW", 0},
    {CHAR, "CHAR", 1},
    {INT, "INT", 4},
    {SHORT, "SHORT", 2},
    {FLOAT, "FLOAT", 4},
    {DOUBLE, "DOUBLE", 8},
    {STRING, "STRING", 0},
    {VECTOR, "VECTOR", 0},
    {MSG_T, "MSG_T", 0},
    {DATE, "DATE", 4},
    {TIME, "TIME", 4},
    {FRACTION, "FRACTION", 12},
    {CHILD_MSG, "CHILD_MSG", 0},
    {FOLDED_INT, "FOLDED_INT", 0},
    {BUFFER, "BUFFER", 0},
    {OPTI_PRICE, "OPTI_PRICE", 4},
    {UINT, "UINT", 4},
    {LONG_INT, "LONG_INT", 4},
    {ULONG_INT, "ULONG_INT", 4},
    {INT64, "INT64", 8},
    {DATETIME, "DATETIME", 8},
    {PRICE, "PRICE", 0},
    {EPOCH_NSEC, "EPOCH_NSEC", 8},
};

TEST(TypeMap, CodesSizesAndProtocolNumbers) {
    // Both counts are asserted before the loop, which runs to NUM_TYPES and indexes k_rows. With
    // fewer rows it would read past the array.
    ASSERT_EQ(NUM_TYPES, 23);
    ASSERT_EQ(sizeof(k_rows) / sizeof(k_rows[0]), 23u);
    for (unsigned code = 0; code < NUM_TYPES; ++code) {
        SCOPED_TRACE(k_rows[code].name);
        // Ties each row's position to its code, so a row inserted out of order fails here. PRICE,
        // for example, must be row 21.
        EXPECT_EQ(k_rows[code].code, code);
        EXPECT_EQ(length[code], k_rows[code].size);
    }
    // Two pairs share a value: MIN and NONE are both 0, MSGT and MAX are both 72. The numbers are
    // not contiguous either, as STRING is 5 and OPRA is 3.
    EXPECT_EQ(MD::PROTOCOLS::MIN, 0u);
    EXPECT_EQ(MD::PROTOCOLS::NONE, 0u);
    EXPECT_EQ(MD::PROTOCOLS::ITERMAP, 1u);
    EXPECT_EQ(MD::PROTOCOLS::PROTOMAP, 2u);
    EXPECT_EQ(MD::PROTOCOLS::OPRA, 3u);
    EXPECT_EQ(MD::PROTOCOLS::STRING, 5u);
    EXPECT_EQ(MD::PROTOCOLS::MINT, 6u);
    EXPECT_EQ(MD::PROTOCOLS::MSGT, 72u);
    EXPECT_EQ(MD::PROTOCOLS::MAX, 72u);
}

TEST(TypeMap, EveryCodeButPriceHasItsEntry) {
    MD::MD_TypeMap table;
    // There are 23 codes but 22 entries: PRICE has a code and a slot in length[], yet no entry in
    // the table.
    EXPECT_EQ(table.size(), 22u);
    for (const TypeRow& row : k_rows) {
        SCOPED_TRACE(row.name);
        MD::MD_TypeMap::const_iterator by_id = table.findById(row.code);
        MD::MD_TypeMap::const_iterator by_name = table.findByName(row.name);
        // PRICE must be missing from both lookups, and the loop skips it before the checks that
        // dereference the iterators.
        if (row.code == PRICE) {
            EXPECT_TRUE(by_id == table.end());
            EXPECT_TRUE(by_name == table.end());
            continue;
        }
        ASSERT_TRUE(by_id != table.end());
        // Equal iterators show that the lookups by id and by name reach one and the same entry,
        // not two copies. Its key is the name.
        EXPECT_TRUE(by_id == by_name);
        EXPECT_EQ(by_id->first, row.name);
        EXPECT_EQ(by_id->second.id, row.code);
        EXPECT_EQ(by_id->second.name, row.name);
        EXPECT_EQ(by_id->second.size, row.size);
        EXPECT_EQ(by_id->second.size, length[row.code]);
    }
}

TEST(TypeMap, LookupsOutsideTheTable) {
    MD::MD_TypeMap table;
    // 21 is PRICE, a gap inside the range, 23 is the first number past the last code, and 255 is
    // far outside. The lookup of 22 that follows shows that the gap does not shift or hide the
    // entry after it.
    for (unsigned code : {21u, 23u, 255u})
        EXPECT_TRUE(table.findById(static_cast<TypeID>(code)) == table.end()) << code;
    MD::MD_TypeMap::const_iterator epoch = table.findById(22);
    ASSERT_TRUE(epoch != table.end());
    EXPECT_EQ(epoch->second.name, "EPOCH_NSEC");
    EXPECT_EQ(epoch->second.size, 8);

    MD::MD_TypeMap::const_iterator integer = table.findByName("INT");
    ASSERT_TRUE(integer != table.end());
    EXPECT_EQ(integer->second.id, 2);
    EXPECT_EQ(integer->second.size, 4);
    // Names match exactly: another case, a trailing blank or a mere prefix such as "INT6" of
    // "INT64" finds nothing.
    for (const char* name : {"int", "PRICE", "", "INT ", "INT6"})
        EXPECT_TRUE(table.findByName(name) == table.end()) << name;
}

TEST(TypeMap, IteratesInByteWiseNameOrder) {
    MD::MD_TypeMap table;
    std::vector<std::string> names;
    for (const auto& entry : table) names.push_back(entry.second.name);
    ASSERT_EQ(names.size(), 22u);
    EXPECT_EQ(names.front(), "BUFFER");
    EXPECT_EQ(names.back(), "VECTOR");
    // The strict comparison also rules out duplicate names. Comparing std::string works byte by
    // byte, so "CHAR" comes before "CHILD_MSG".
    for (std::size_t i = 1; i < names.size(); ++i) EXPECT_LT(names[i - 1], names[i]);
}

TEST(TypeMap, InstanceIsSharedAndRebuiltAfterDestroy) {
    MD::MD_TypeMap* first = MD::MD_TypeMap::instance();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(MD::MD_TypeMap::instance(), first);
    // After this call the pointer in first is dangling and must not be used. The test does not
    // compare it with second, because the allocator may hand out the same address again.
    MD::MD_TypeMap::destroy();
    MD::MD_TypeMap::destroy();  // nothing left to delete
    MD::MD_TypeMap* second = MD::MD_TypeMap::instance();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->size(), 22u);
    // Looks up the last code to show that the rebuilt instance is filled again, not merely
    // allocated.
    MD::MD_TypeMap::const_iterator epoch = second->findById(EPOCH_NSEC);
    ASSERT_TRUE(epoch != second->end());
    EXPECT_EQ(epoch->second.name, "EPOCH_NSEC");
    EXPECT_EQ(MD::MD_TypeMap::instance(), second);
}

}  // namespace
