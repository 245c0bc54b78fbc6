// The record protocol's field-id constants: the values stated for them, and
// the whole header read back: 735 names, all values distinct, and every
// block of subjects within its range, in its order, with its count.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "vorn/rt/vorn_RT_Fids.h"

namespace F = vorn::FIDS;

// The constants are const objects, so decltype yields a const type and remove_cv_t strips that
// before the comparison. One constant stands for the rest, since fidt_header_fields matches only
// declarations of the same FieldID type.
static_assert(std::is_same_v<std::remove_cv_t<decltype(F::BID_1)>, uint16_t>,
              "field ids are unsigned 16-bit");

// Works on the compiled constants, while the test further down parses the header's text. A renamed
// or removed constant listed here stops the build; a changed value fails at run time.
TEST(RtFids, StatedValues) {
    const struct {
        const char* name;
        F::FieldID constant;
        unsigned expected;
    } cases[] = {
        {"RESERVED", F::RESERVED, 0},
        {"SYMBOL", F::SYMBOL, 10},
        {"ORIG_SEQUENCE", F::ORIG_SEQUENCE, 13},
        {"UNCHANGED_FIELDS", F::UNCHANGED_FIELDS, 95},
        {"BID_1", F::BID_1, 100},
        {"ASK_1", F::ASK_1, 200},
        {"LAST_1", F::LAST_1, 300},
        {"LAST_UNOFF_1", F::LAST_UNOFF_1, 400},
        {"MID_1", F::MID_1, 500},
        {"CUM_VOL", F::CUM_VOL, 601},
        {"OPEN_1", F::OPEN_1, 710},
        {"CORR_LAST", F::CORR_LAST, 2020},
        {"CASH", F::CASH, 2100},
        {"SALES", F::SALES, 2200},
        {"NET_INC_CF", F::NET_INC_CF, 2300},
        {"DIVS_PS_LTM", F::DIVS_PS_LTM, 2401},
        {"SHARES", F::SHARES, 2570},
        {"CONTRACT_SIZE", F::CONTRACT_SIZE, 2600},
        {"AS_OF_INDICATOR", F::AS_OF_INDICATOR, 2700},
        {"ASSETS_PRICE", F::ASSETS_PRICE, 2800},
        {"HEADLINE_COUNT", F::HEADLINE_COUNT, 3000},
        {"TBL_NAME", F::TBL_NAME, 3100},
        {"TBL_ROW_1", F::TBL_ROW_1, 3121},
        {"TBL_ROW_200", F::TBL_ROW_200, 3320},
        {"HEADLINE", F::HEADLINE, 7000},
        {"TRANSACTION_TIME_1", F::TRANSACTION_TIME_1, 9300},
        // The control ids.
        {"CACCESS", F::CACCESS, 8997},
        {"AUTH_SERVICE", F::AUTH_SERVICE, 8998},
        {"USER_HOST", F::USER_HOST, 8999},
        {"SERVICE_NAME", F::SERVICE_NAME, 9000},
        {"SERVICE_TYPE", F::SERVICE_TYPE, 9001},
        {"SERVICE_MAX_REQ", F::SERVICE_MAX_REQ, 9002},
        {"REQ_TYPE", F::REQ_TYPE, 9003},
        {"AUTH_TOKEN", F::AUTH_TOKEN, 9004},
        {"USER_NAME", F::USER_NAME, 9005},
        {"USER_PASSWD", F::USER_PASSWD, 9006},
        {"USER_SERIAL", F::USER_SERIAL, 9007},
        {"GENERATOR", F::GENERATOR, 9008},
        {"SALT", F::SALT, 9009},
        {"DEFAULT_SERVICE", F::DEFAULT_SERVICE, 9010},
        {"PARAM_1", F::PARAM_1, 9011},
        {"PARAM_9", F::PARAM_9, 9019},
        {"RET_VAL", F::RET_VAL, 9020},
        {"GEN_VAL_1", F::GEN_VAL_1, 9021},
        {"MD_BINARY_SIZE", F::MD_BINARY_SIZE, 9050},
        {"MD_BINARY", F::MD_BINARY, 9051},
        {"GEN_VAL_200", F::GEN_VAL_200, 9220},
        {"USER_LOGIN_STATUS", F::USER_LOGIN_STATUS, 9221},
        {"USER_PERMISSIONS", F::USER_PERMISSIONS, 9222},
    };
    // EXPECT rather than ASSERT lets one run report every mismatch, each labelled with its name.
    for (const auto& c : cases) EXPECT_EQ(c.expected, c.constant) << c.name;
}

namespace {

// The declarations of the header, in order.
std::vector<std::pair<std::string, unsigned>> fidt_header_fields() {
    // If the file cannot be opened, the text stays empty and no declaration matches, which the
    // caller's count check reports as 0 against 735.
    std::ifstream in(QV_SOURCE_DIR "/vorn/include/vorn/rt/vorn_RT_Fids.h");
    std::stringstream text;
    text << in.rdbuf();
    // A named string is required: the regex iterators point into it and would dangle over a
    // temporary.
    const std::string header = text.str();
    // Matches one exact spelling: single spaces, an upper-case name and a decimal value. A
    // declaration written otherwise, in hex for instance, is skipped and lowers the count.
    const std::regex decl(R"(inline constexpr FieldID ([A-Z0-9_]+) = (\d+);)");
    std::vector<std::pair<std::string, unsigned>> fields;
    for (auto it = std::sregex_iterator(header.begin(), header.end(), decl);
         it != std::sregex_iterator(); ++it)
        fields.emplace_back((*it)[1], static_cast<unsigned>(std::stoul((*it)[2])));
    return fields;
}

}  // namespace

TEST(RtFids, AllNamesDistinctAndEveryBlockInItsRange) {
    const auto fields = fidt_header_fields();
    // Adding or removing a constant means changing 735 here, in the two set sizes and in the final
    // total, as well as its block's count.
    ASSERT_EQ(735u, fields.size());
    std::set<std::string> names;
    std::set<unsigned> values;
    std::map<std::string, size_t> position;
    for (size_t i = 0; i < fields.size(); ++i) {
        names.insert(fields[i].first);
        values.insert(fields[i].second);
        // A repeated name would keep only its last index here; the size of the name set exposes
        // that.
        position[fields[i].first] = i;
        // Values are parsed as unsigned, not as FieldID, so one too large for 16 bits is still
        // seen here rather than wrapped.
        EXPECT_LE(fields[i].second, 0xFFFFu);
    }
    EXPECT_EQ(735u, names.size());
    EXPECT_EQ(735u, values.size());

    // Each block: its first and last name, its range and its count; the
    // names between lie in the range and increase.
    const struct {
        const char* first;
        const char* last;
        // lo must equal the first name's value, while hi is only an upper limit for the last. Gaps
        // are allowed: the CACCESS block has 23 names across 8997 to 9222.
        unsigned lo, hi;
        size_t count;
    } blocks[] = {
        {"RESERVED", "UNCHANGED_FIELDS", 0, 95, 15},
        {"BID_1", "BID_POINTS_1", 100, 192, 16},
        {"ASK_1", "QUOTE_TIME", 200, 298, 20},
        {"LAST_1", "LAST_PCT_CHG", 300, 391, 26},
        {"LAST_UNOFF_1", "LAST_UNOFF_PCT_CHG", 400, 491, 21},
        {"MID_1", "EXCHANGE_MARKET_SIZE", 500, 531, 12},
        {"CUM_VOL", "NAS_SELL_IMBALANCE", 601, 633, 27},
        {"OPEN_1", "PRICING_METHOD", 710, 758, 27},
        {"CORR_LAST", "STATEMENT_DATE", 2020, 2099, 35},
        {"CASH", "TICK_PILOT_EFF_DATE", 2100, 2172, 54},
        {"SALES", "ACCT_CHG_CUM_EFF", 2200, 2248, 49},
        {"NET_INC_CF", "USES_TOTAL_CF", 2300, 2341, 42},
        {"DIVS_PS_LTM", "CASHFL_PS", 2401, 2407, 7},
        {"SHARES", "LOW_52WEEK_DATE", 2570, 2583, 11},
        {"CONTRACT_SIZE", "THEO_VALUE", 2600, 2634, 23},
        {"AS_OF_INDICATOR", "LAST_YIELD", 2700, 2756, 21},
        {"ASSETS_PRICE", "UNALLOC_DISTR_PRICE", 2800, 2817, 18},
        {"HEADLINE_COUNT", "HEADLINE_COUNT", 3000, 3000, 1},
        {"TBL_NAME", "TBL_ROW_200", 3100, 3320, 209},
        {"HEADLINE", "NEWS_DATA", 7000, 7500, 65},
        {"CACCESS", "USER_PERMISSIONS", 8997, 9222, 23},
        {"TRANSACTION_TIME_1", "OPEN_MID_1", 9300, 9332, 13},
    };
    size_t total = 0;
    for (const auto& b : blocks) {
        SCOPED_TRACE(b.first);
        // Checked first because operator[] on the map would insert a missing name at index 0.
        ASSERT_TRUE(position.count(b.first) && position.count(b.last));
        const size_t from = position[b.first], to = position[b.last];
        // If the last name came before the first, the unsigned difference would wrap and miss the
        // count, ending the test before the loop below.
        ASSERT_EQ(b.count, to - from + 1);
        EXPECT_EQ(b.lo, fields[from].second);
        EXPECT_LE(fields[to].second, b.hi);
        // Strict increase between two checked ends keeps every name inside the range. A block of
        // one name, such as HEADLINE_COUNT, has no pair to compare.
        for (size_t i = from + 1; i <= to; ++i) EXPECT_LT(fields[i - 1].second, fields[i].second);
        total += b.count;
    }
    // The block ranges do not overlap, so reaching the full count shows that each declaration
    // belongs to exactly one block.
    EXPECT_EQ(735u, total);
}
