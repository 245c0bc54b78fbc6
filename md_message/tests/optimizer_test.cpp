// Field index: lookups through the dictionary's compact numbers, typed and
// untyped set, erase and clear through the list of set slots, assignment, and
// the index's behaviour when the dictionary grows or is replaced.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "MD/MD_FieldMap.h"
#include "MD/MD_Optimizer.h"
#include "MD/MD_ReusableContainer.h"
#include "qv_test_util.h"

namespace {

using MD::Optimizer;
namespace DT = MD::DATATYPES;

// Compact numbers: A 0, (B dropped, uses 1), D 2, E 3.
const char* const kSmallMap =
    "A 5 INT\n"
    "B 5 STRING\n"
    "D 9 CHAR\n"
    "E 3 STRING\n";

// More compact numbers than the small map gave out; id 40 takes number 6.
const char* const kLargeMap =
    "A 5 INT\n"
    "D 9 CHAR\n"
    "E 3 STRING\n"
    "F 11 DOUBLE\n"
    "G 12 DOUBLE\n"
    "H 13 DOUBLE\n"
    "Z 40 INT\n";

class OptimizerTest : public ::testing::Test {
protected:
    OptimizerTest() : m_env("CONFIG_PATH", m_dir.str()) { m_dir.write("field_map.txt", kSmallMap); }
    ~OptimizerTest() override { MD::MD_FieldMap::destroy(); }

    qv_test::TempDir m_dir;
    qv_test::ScopedEnv m_env;
};

TEST_F(OptimizerTest, SetGetEraseFollowTheDictionary) {
    Optimizer index;
    EXPECT_EQ(0u, index.get_field_count());
    EXPECT_EQ(0u, index.get(5));

    EXPECT_TRUE(index.set(5, DT::INT, 1));
    EXPECT_TRUE(index.set(9, DT::CHAR, 8));
    EXPECT_TRUE(index.set(3, 12));  // no type comparison
    EXPECT_EQ(1u, index.get(5));
    EXPECT_EQ(8u, index.get(9));
    EXPECT_EQ(12u, index.get(3));
    EXPECT_EQ(3u, index.get_field_count());

    // Refused: wrong dictionary type, id absent, id above the largest id.
    EXPECT_FALSE(index.set(5, DT::STRING, 20));
    EXPECT_FALSE(index.set(7, DT::INT, 20));
    EXPECT_FALSE(index.set(7, 20));
    EXPECT_FALSE(index.set(1000, 20));
    EXPECT_EQ(1u, index.get(5));
    EXPECT_EQ(0u, index.get(7));
    EXPECT_EQ(0u, index.get(1000));
    EXPECT_EQ(3u, index.get_field_count());

    // Setting an indexed field again moves its offset without counting twice.
    EXPECT_TRUE(index.set(5, DT::INT, 30));
    EXPECT_EQ(30u, index.get(5));
    EXPECT_EQ(3u, index.get_field_count());

    index.erase(9);
    index.erase(9);  // not indexed any more: no effect
    index.erase(7);  // unknown id: no effect
    EXPECT_EQ(0u, index.get(9));
    EXPECT_EQ(2u, index.get_field_count());
}

TEST_F(OptimizerTest, ClearResetsEverySlotSetSinceTheLastClear) {
    Optimizer index;
    ASSERT_TRUE(index.set(5, 1));
    ASSERT_TRUE(index.set(9, 5));
    index.erase(5);
    ASSERT_TRUE(index.set(5, 7));  // set again after an erase
    ASSERT_TRUE(index.set(3, 9));
    index.clear();
    EXPECT_EQ(0u, index.get_field_count());
    for (MD::FIELDS::FieldID id : {3, 5, 9}) EXPECT_EQ(0u, index.get(id)) << id;

    ASSERT_TRUE(index.set(9, 2));
    EXPECT_EQ(1u, index.get_field_count());
    EXPECT_EQ(2u, index.get(9));
}

// Few slots set among many (a large dictionary) and most of them set: both
// are cleared whole, and the index counts afresh.
TEST_F(OptimizerTest, ClearResetsFewOrManySetSlotsOfALargerDictionary) {
    MD::MD_FieldMap::reload_text(m_dir.write("larger.txt", kLargeMap).string());
    const std::vector<MD::FIELDS::FieldID> ids = {5, 9, 3, 11, 12, 13, 40};
    for (std::size_t set : {std::size_t{1}, ids.size()}) {
        Optimizer index;
        for (std::size_t i = 0; i < set; ++i) ASSERT_TRUE(index.set(ids[i], 10 + i));
        index.clear();
        EXPECT_EQ(0u, index.get_field_count()) << set;
        for (MD::FIELDS::FieldID id : ids) EXPECT_EQ(0u, index.get(id)) << set << " " << id;
        ASSERT_TRUE(index.set(40, 2));
        EXPECT_EQ(1u, index.get_field_count()) << set;
    }
}

TEST_F(OptimizerTest, AssignmentReplacesEveryEntry) {
    Optimizer source;
    ASSERT_TRUE(source.set(5, 1));
    ASSERT_TRUE(source.set(3, 6));
    source.erase(3);

    Optimizer target;
    ASSERT_TRUE(target.set(9, 40));
    target = source;
    EXPECT_EQ(1u, target.get_field_count());
    EXPECT_EQ(1u, target.get(5));
    EXPECT_EQ(0u, target.get(3));
    EXPECT_EQ(0u, target.get(9));

    // The copied entries are the target's own: clearing it leaves the source.
    target.clear();
    EXPECT_EQ(0u, target.get(5));
    EXPECT_EQ(1u, source.get(5));
}

TEST_F(OptimizerTest, GrowsWhenAReloadGaveOutMoreCompactNumbers) {
    Optimizer index;      // four slots
    Optimizer untouched;  // four slots, never set
    ASSERT_TRUE(index.set(5, 1));

    const auto larger = m_dir.write("larger.txt", kLargeMap);
    MD::MD_FieldMap::reload_text(larger.string());
    ASSERT_EQ(7, MD::MD_FieldMap::instance()->max_compact());

    EXPECT_EQ(0u, index.get(40));  // beyond the slots: not indexed
    index.erase(40);
    EXPECT_TRUE(index.set(40, DT::INT, 17));
    EXPECT_EQ(17u, index.get(40));
    index.clear();
    EXPECT_EQ(0u, index.get(40));
    EXPECT_EQ(0u, index.get_field_count());

    // Assignment from an index with more slots than the target.
    Optimizer source;  // seven slots
    ASSERT_TRUE(source.set(40, 3));
    untouched = source;
    EXPECT_EQ(3u, untouched.get(40));
    EXPECT_EQ(1u, untouched.get_field_count());
}

TEST_F(OptimizerTest, PooledIndexServesTheNewDictionaryAfterDestroy) {
    MD::ReusableContainer<Optimizer> pool(1);
    Optimizer* index = pool.get();
    ASSERT_TRUE(index->set(5, 1));
    pool.giveBack(index);

    MD::MD_FieldMap::destroy();
    m_dir.write("field_map.txt", kLargeMap);

    index = pool.get();
    index->clear();  // as a message does after drawing
    // Lookups go through the new dictionary: it alone knows id 40 and types
    // id 11 as DOUBLE.
    EXPECT_TRUE(index->set(40, DT::INT, 9));
    EXPECT_EQ(9u, index->get(40));
    EXPECT_FALSE(index->set(11, DT::INT, 9));  // DOUBLE in the new dictionary
    EXPECT_TRUE(index->set(11, DT::DOUBLE, 4));
    EXPECT_EQ(2u, index->get_field_count());
    pool.giveBack(index);
}

}  // namespace
