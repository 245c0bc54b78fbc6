// The field-id constants: exact values of a sample, the whole list read back
// from the public header (count, unique names and values, ascending), and the
// header against the data file it is generated from.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

// After the system headers, so a constant that a system macro would shadow
// breaks this build; MD_Types.h declares the same FieldID type.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "MD/MD_FieldDefs.h"
#include "MD/MD_Message.h"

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

namespace {

typedef std::vector<std::pair<std::string, unsigned>> FieldList;

std::string read_source(const std::string& relative) {
    std::ifstream in(QV_SOURCE_DIR "/" + relative);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The declarations of the header, in order.
FieldList header_fields() {
    const std::string header = read_source("md_message/include/MD/MD_FieldDefs.h");
    const std::regex decl(R"(inline constexpr FieldID ([A-Z0-9_]+) = (\d+);)");
    FieldList fields;
    for (auto it = std::sregex_iterator(header.begin(), header.end(), decl);
         it != std::sregex_iterator(); ++it)
        fields.emplace_back((*it)[1], static_cast<unsigned>(std::stoul((*it)[2])));
    return fields;
}

}  // namespace

// The header is generated from the data file: a list edited without running
// the generator shows here.
TEST(FieldDefs, HeaderMatchesTheDataFile) {
    std::istringstream data(read_source("md_message/data/field_names.txt"));
    ASSERT_FALSE(data.str().empty());
    FieldList listed;
    std::string line;
    while (std::getline(data, line)) {
        if (line.empty() || line[0] == '#') continue;
        const std::size_t colon = line.find(':');
        ASSERT_NE(colon, std::string::npos) << line;
        unsigned value = static_cast<unsigned>(std::stoul(line.substr(0, colon)));
        std::istringstream names(line.substr(colon + 1));
        std::string name;
        while (std::getline(names, name, ',')) {
            name.erase(0, name.find_first_not_of(' '));
            name.erase(name.find_last_not_of(' ') + 1);
            listed.emplace_back(name, value++);
        }
    }
    EXPECT_EQ(listed.size(), 2480u);
    EXPECT_TRUE(header_fields() == listed);
}

TEST(FieldDefs, WholeListIsUniqueAndAscending) {
    const FieldList fields = header_fields();
    ASSERT_FALSE(fields.empty());
    std::set<std::string> names;
    std::set<unsigned> values;
    long previous = -1;
    bool ascending = true;
    for (const auto& field : fields) {
        names.insert(field.first);
        values.insert(field.second);
        if (static_cast<long>(field.second) <= previous) ascending = false;
        previous = field.second;
    }
    EXPECT_EQ(fields.size(), 2480u);
    EXPECT_EQ(names.size(), 2480u);
    EXPECT_EQ(values.size(), 2480u);
    EXPECT_TRUE(ascending);
    EXPECT_EQ(fields.front().first, "RAW_DATA");
    EXPECT_EQ(fields.back().first, "TOKEN_STRING");
}
