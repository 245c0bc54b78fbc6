// The field-id constants: exact values of a sample, and the whole list read
// back from the public header (count, unique names and values, ascending).
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// After the system headers, so a constant that a system macro would shadow
// breaks this build; MD_Types.h declares the same FieldID type.
#include "MD/MD_Message.h"
#include "MD/MD_FieldDefs.h"

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

namespace F = MD::FIELDS;

static_assert(std::is_same_v<std::remove_cv_t<decltype(F::RAW_DATA)>, uint16_t>,
              "field ids are unsigned 16-bit");
static_assert(std::is_same_v<F::FieldID, MD::MD_Message::FieldID>);

TEST(FieldDefs, SampleValues) {
    const struct {
        const char* name;
        F::FieldID constant;
        unsigned expected;
    } cases[] = {
        {"RAW_DATA", F::RAW_DATA, 0},
        {"COMPANY_NAME", F::COMPANY_NAME, 8},
        {"TUL_MATUR_DATE", F::TUL_MATUR_DATE, 1800},
        {"LOCAL_TRADED_LOW_TIME_MS", F::LOCAL_TRADED_LOW_TIME_MS, 1946},
        {"CHAIN_ITEM_001", F::CHAIN_ITEM_001, 2111},
        {"CHAIN_NEXT", F::CHAIN_NEXT, 2412},
        {"INVALID_FIELD", F::INVALID_FIELD, 2513},
        {"SECURITY_STATUS", F::SECURITY_STATUS, 2800},
        {"MARKET_CENTER_MIC", F::MARKET_CENTER_MIC, 10068},
        {"STORY_DATE", F::STORY_DATE, 13004},
        {"KESTRIN_MESSAGE_TYPE", F::KESTRIN_MESSAGE_TYPE, 17000},
        {"TASE_META_ARRAY", F::TASE_META_ARRAY, 18005},
        {"TOKEN_STRING", F::TOKEN_STRING, 19000},
    };
    for (const auto& c : cases) EXPECT_EQ(c.constant, c.expected) << c.name;
}

TEST(FieldDefs, WholeListIsUniqueAndAscending) {
    const std::string path = QV_SOURCE_DIR "/md_message/include/MD/MD_FieldDefs.h";
    std::ifstream in(path);
    ASSERT_TRUE(in) << path;
    std::stringstream text;
    text << in.rdbuf();
    const std::string header = text.str();

    const std::regex decl(R"(inline constexpr FieldID ([A-Z0-9_]+) = (\d+);)");
    std::set<std::string> names;
    std::set<unsigned> values;
    std::string first, last;
    std::size_t count = 0;
    long previous = -1;
    bool ascending = true;
    for (auto it = std::sregex_iterator(header.begin(), header.end(), decl);
         it != std::sregex_iterator(); ++it) {
        const std::string name = (*it)[1];
        const unsigned value = std::stoul((*it)[2]);
        ++count;
        if (first.empty()) first = name;
        last = name;
        names.insert(name);
        values.insert(value);
        if (static_cast<long>(value) <= previous) ascending = false;
        previous = value;
    }
    EXPECT_EQ(count, 2480u);
    EXPECT_EQ(names.size(), 2480u);
    EXPECT_EQ(values.size(), 2480u);
    EXPECT_TRUE(ascending);
    EXPECT_EQ(first, "RAW_DATA");
    EXPECT_EQ(last, "TOKEN_STRING");
}
