// Case-insensitive keys of the framework hash map: hash_ci's values, equal_ci
// agreeing with it, and a map that folds keys differing only in case.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorn/text/vorn_HashMap.h"

namespace {

TEST(HashMap, HashCiValues) {
    const vorn::hash_ci h;
    EXPECT_EQ(h(""), 0u);
    EXPECT_EQ(h("a"), 97u);
    EXPECT_EQ(h("Ab"), 97u * 5 + 98);
    // Wraps in 64 bits: 5^28 > 2^64, so a long key must not saturate or trap.
    const std::string long_key(40, 'z');
    uint64_t want = 0;
    for (char c : long_key) want = want * 5 + static_cast<unsigned char>(c);
    EXPECT_EQ(h(long_key), static_cast<std::size_t>(want));
}

TEST(HashMap, EqualCiAgreesWithHashCi) {
    struct Case {
        std::string a, b;
        bool equal;
    };
    const Case cases[] = {
        {"Content-Type", "content-type", true},
        {"X-TARN-SERIAL", "x-tarn-serial", true},
        {"", "", true},
        {"abc", "abcd", false},
        {"abc", "abd", false},
        {std::string("a\0b", 3), std::string("a\0c", 3), false},  // every byte counts
        {"\xC4", "\xE4", false},                                  // ASCII folding only
        {"[", "{", false},
    };
    const vorn::hash_ci h;
    const vorn::equal_ci eq;
    for (const Case& c : cases) {
        EXPECT_EQ(eq(c.a, c.b), c.equal) << c.a << " / " << c.b;
        if (c.equal) {
            EXPECT_EQ(h(c.a), h(c.b)) << c.a;
        }
    }
}

TEST(HashMap, CaseInsensitiveMapStartsWithHundredBuckets) {
    typedef vorn::HashMap<std::string, std::vector<std::string>, vorn::hash_ci, vorn::equal_ci>
        ParamMap;
    ParamMap m;
    EXPECT_GE(m.bucket_count(), 100u);
    EXPECT_FLOAT_EQ(m.max_load_factor(), 1.0f);
    m["Name"].push_back("one");
    m["NAME"].push_back("two");
    m.insert({"name", {"ignored"}});  // an insert keeps the existing entry
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m.begin()->first, "Name");
    EXPECT_EQ(m["nAmE"], (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(m.erase("NAME"), 1u);
    EXPECT_TRUE(m.empty());
}

}  // namespace
