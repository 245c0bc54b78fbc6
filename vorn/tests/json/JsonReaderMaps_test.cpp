// The reader's map forms for lists of texts and maps of them, with the
// reader's header alone (its own executable: no other file of the folder may
// bring in the definitions).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "vorn/json/vorn_JsonReader.h"

namespace {

using Lists = std::map<std::string, std::vector<std::string>>;
using ListMaps = std::map<std::string, Lists>;

TEST(JsonReaderMaps, MapFormsLinkWithTheReaderHeaderAlone) {
    const std::string flat = R"({"k":["a","b"],"e":null,"k":["c"]})";
    vorn::JsonMemoryReader r1(flat.data(), flat.size());
    Lists lists{{"old", {"x"}}};
    r1.parse_map(lists);
    EXPECT_FALSE(r1.error());
    EXPECT_EQ((Lists{{"k", {"c"}}, {"e", {}}}), lists);

    const std::string nested = R"({"a":{"x":["1","2"]},"b":{}})";
    vorn::JsonMemoryReader r2(nested.data(), nested.size());
    ListMaps maps;
    r2.parse_map(maps);
    EXPECT_FALSE(r2.error());
    EXPECT_EQ((ListMaps{{"a", {{"x", {"1", "2"}}}}, {"b", {}}}), maps);

    const std::string list = "[1]";
    vorn::JsonMemoryReader r3(list.data(), list.size());
    r3.parse_map(maps);
    EXPECT_TRUE(r3.error());
    EXPECT_EQ(0u, std::string(r3.error_description()).find("Expected object begin"));
}

}  // namespace
