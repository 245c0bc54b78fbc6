// Debug categories: enabling and clearing, subject filters, descriptions,
// category names, the debug statement forms and the debug text command.
#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "vorn/log/vorn_Logger.h"
#include "vorn/logwrite/internal/vorn_LoggerAccess.h"
#include "vorn/sys/vorn_Lockable.h"

namespace {

using namespace vorn;

// Guards g_lines while the sink appends. The tests read the list without the lock, so they count
// on the records having arrived by the time a logging call returns.
std::mutex g_mx;
std::vector<std::string> g_lines;  // level text, '|', record text

void capture_sink(const Logger::Message* recs, size_t n) {
    std::lock_guard<std::mutex> g(g_mx);
    for (size_t i = 0; i < n; ++i) {
        std::ostringstream os;
        // The level's own stream output pads to five characters, which is why the expected lines
        // say "INFO |" but "ERROR|" and "DEBUG|".
        os << recs[i].m_level << "|" << recs[i].m_msg;
        g_lines.push_back(os.str());
    }
}

// Combining categories with | yields an integer, which must be cast back before it can be passed
// as a DebugCategory.
DebugCategory cats(uint32_t bits) { return static_cast<DebugCategory>(bits); }

class vorn_LogDebug : public ::testing::Test {
protected:
    void SetUp() override { Logger::set_log_sink(capture_sink); }
    // Runs a debug text command and returns its reply. change_debug() is called directly here, not
    // through Logger, so the helper takes vorn_logger_lock itself and holds it until the reply has
    // been built.
    static std::string cmd(const std::string& body) {
        ScopedLock<pthread_mutex_t> guard(vorn_logger_lock);
        return Detail::change_debug(body);
    }
};

}  // namespace

TEST_F(vorn_LogDebug, SetDebugAllLogsEveryBitFromInitToOpen) {
    Logger::set_debug(DEB_ALL);
    EXPECT_EQ(0xffffffffu, __atomic_load_n(&g_logDebugFlags, __ATOMIC_RELAXED));
    // One record is logged per bit, from the lowest up, so the index is the bit number: DB_LOOKUP
    // at 16 is 0x10000. The assertion stops the test before a shorter list could be indexed out of
    // range.
    ASSERT_EQ(32u, g_lines.size());
    EXPECT_EQ("INFO |Debug set for category: INIT", g_lines.front());
    EXPECT_EQ("INFO |Debug set for category: DB_LOOKUP", g_lines[16]);
    EXPECT_EQ("INFO |Debug set for category: RESV7", g_lines[29]);
    EXPECT_EQ("INFO |Debug set for category: OPEN", g_lines.back());

    Logger::clear_debug();
    EXPECT_FALSE(Logger::is_debug());
    // Without an argument the category is DEB_APP. set_debug() adds to the bits already on, so the
    // exact comparison below needs the clear_debug() before it.
    Logger::set_debug();
    EXPECT_EQ(static_cast<uint32_t>(DEB_APP), __atomic_load_n(&g_logDebugFlags, __ATOMIC_RELAXED));
}

TEST_F(vorn_LogDebug, SubjectFilterIsUpperCasedAndMatchedInAnyCase) {
    // The bar separates alternatives, * stands for exactly one dot-separated part and > for the
    // rest. So conn.a matches, conn.a.b has one part too many, and bus.x.y matches through the
    // second alternative.
    Logger::set_debug(DEB_TRACE, "conn.*|bus.>");
    EXPECT_EQ("INFO |Debug set for cat: TRACE filt: CONN.*|BUS.>", g_lines.back());
    EXPECT_TRUE(Logger::is_debug(DEB_TRACE, "Conn.a"));
    EXPECT_TRUE(Logger::is_debug(DEB_TRACE, "bus.x.y"));
    EXPECT_FALSE(Logger::is_debug(DEB_TRACE, "conn.a.b"));
    EXPECT_FALSE(Logger::is_debug(DEB_TRACE, "other"));
    EXPECT_FALSE(Logger::is_debug(DEB_INPUT, "conn.a"));  // not enabled

    // Enabling without a filter drops it: the subject form then stays silent.
    Logger::set_debug(DEB_TRACE);
    EXPECT_TRUE(Logger::is_debug(DEB_TRACE));
    EXPECT_FALSE(Logger::is_debug(DEB_TRACE, "CONN.A"));
}

TEST_F(vorn_LogDebug, CombinedCategoryConsultsOnlyTheLowestBitsFilter) {
    Logger::set_debug(DEB_INPUT, "IN.*");
    EXPECT_FALSE(Logger::is_debug(cats(DEB_TRACE | DEB_INPUT), "IN.X"));  // TRACE has no filter
    Logger::set_debug(DEB_TRACE, "TR.*");
    // TRACE is the lower bit, so its filter decides alone. TR.X passes, while IN.X fails although
    // the filter of INPUT would accept it.
    EXPECT_TRUE(Logger::is_debug(cats(DEB_TRACE | DEB_INPUT), "TR.X"));
    EXPECT_FALSE(Logger::is_debug(cats(DEB_TRACE | DEB_INPUT), "IN.X"));
}

TEST_F(vorn_LogDebug, CategoryNamesAndPrefixes) {
    struct {
        const char* name;
        uint32_t bits;
    } cases[] = {
        {"TRACE", 0x2},       {"DB_ALL", 0xf0000}, {"ALL", 0xffffffff}, {"OPEN", 0x80000000},
        {"RESV3", 0x2000000}, {"trace", 0},        {"NONE", 0},         {"", 0}};
    // Names are case-sensitive. An unknown one returns 0 and logs an error, and the list is
    // cleared on each round so that it holds that one record alone.
    for (const auto& c : cases) {
        g_lines.clear();
        EXPECT_EQ(c.bits, static_cast<uint32_t>(Logger::category_to_enum(c.name))) << c.name;
        if (c.bits == 0) {
            EXPECT_EQ(
                std::vector<std::string>{std::string("ERROR|Invalid debug category: ") + c.name},
                g_lines);
        }
    }

    EXPECT_EQ("", Logger::to_string(DEB_NONE, ""));
    // Only the lowest set bit is named, so DEB_ALL prints as INIT. Each part ends in a space,
    // which lets the message text follow directly.
    EXPECT_EQ("cat:TRACE ", Logger::to_string(cats(DEB_TRACE | DEB_INPUT), ""));
    EXPECT_EQ("cat:OUTPUT flt:POSTOFFICE ", Logger::to_string(DEB_OUTPUT, "POSTOFFICE"));
    EXPECT_EQ("flt:X ", Logger::to_string(DEB_NONE, "X"));
    EXPECT_EQ("cat:OPEN ", Logger::to_string(DEB_OPEN, ""));
    EXPECT_EQ("cat:INIT ", Logger::to_string(DEB_ALL, ""));
}

TEST_F(vorn_LogDebug, StatementFormsAreGatedAndPrefixed) {
    int evaluated = 0;
    // Counts how often a statement's message is really built. A gated statement must not evaluate
    // its arguments, so side effects in them happen only when the record is logged.
    auto arg = [&] { return ++evaluated; };
    VORN_DEB(DEB_TRACE, "x" << arg());
    VORN_DEB_SUBJ(DEB_INPUT, "postoffice", "y" << arg());
    Logger::set_debug(DEB_INPUT);
    VORN_DEB(DEB_TRACE, "x" << arg());
    VORN_DEB_SUBJ(DEB_INPUT, "postoffice", "y" << arg());  // enabled, but no filter
    EXPECT_EQ(0, evaluated);

    Logger::set_debug(DEB_TRACE);
    Logger::set_debug(DEB_INPUT, "POSTOFFICE");
    // set_debug() logs records of its own, which must go before the whole list is compared.
    g_lines.clear();
    VORN_DEB(DEB_TRACE, "x" << arg());
    VORN_DEB_SUBJ(DEB_INPUT, "postoffice", "y" << arg());
    VORN_DEB_SUBJ(DEB_INPUT, "bus", "z" << arg());
    // The log level is a second gate: TRACE is still enabled, but at INFO the next statement is
    // neither logged nor evaluated, so the count stays at 2.
    Logger::log_level(VORN_LOG_INFO);
    VORN_DEB(DEB_TRACE, "x" << arg());
    EXPECT_EQ(2, evaluated);
    // The prefix shows the subject as the statement spelled it, not the upper-case filter it
    // matched. The digits are the values of the counter.
    EXPECT_EQ((std::vector<std::string>{"DEBUG|cat:TRACE x1", "DEBUG|cat:INPUT flt:postoffice y2"}),
              g_lines);
}

TEST_F(vorn_LogDebug, DebugTextCommand) {
    struct {
        const char* body;
        const char* reply;
        uint32_t bits;
        // A first word that starts with DEBUG is skipped if another word follows; alone it is
        // taken as a category name and rejected. The next word is the category, and the remainder
        // after the blanks is the filter, inner spaces included: "INPUT  X Y" gives "X Y". A blank
        // body selects DEB_APP, and an unknown category sets no bit.
        const char* subject;  // matches the filter the command set, if any
    } cases[] = {
        {"TRACE", "Debug set for DEB_TRACE", DEB_TRACE, nullptr},
        {"DEBUG TRACE", "Debug set for DEB_TRACE", DEB_TRACE, nullptr},
        {"DEBUGXYZ \t TRACE", "Debug set for DEB_TRACE", DEB_TRACE, nullptr},
        {"TRACE A.*|B.>", "Debug set for DEB_TRACE filter: A.*|B.>", DEB_TRACE, "B.C.D"},
        {"INPUT  X Y", "Debug set for DEB_INPUT filter: X Y", DEB_INPUT, "X Y"},
        {"DB_ALL", "Debug set for DEB_DB_ALL", DEB_DB_ALL, nullptr},
        {"   ", "Debug set for non-category debug information", DEB_APP, nullptr},
        {"", "Debug set for non-category debug information", DEB_APP, nullptr},
        {"DEBUG", "Invalid debug category: DEB_DEBUG", 0, nullptr},
        {"FOO BAR", "Invalid debug category: DEB_FOO", 0, nullptr},
    };
    for (const auto& c : cases) {
        // Commands add to the bits already set, so without this reset the exact comparison of the
        // flags would see those of earlier rows.
        Detail::logger_reset_debug();
        EXPECT_EQ(c.reply, cmd(c.body)) << c.body;
        EXPECT_EQ(c.bits, __atomic_load_n(&g_logDebugFlags, __ATOMIC_RELAXED)) << c.body;
        if (c.subject != nullptr) {
            EXPECT_TRUE(Logger::is_debug(cats(c.bits), c.subject)) << c.body;
        }
    }
    EXPECT_EQ("Debug's cleared", cmd("CLEAR"));
    EXPECT_EQ(0u, __atomic_load_n(&g_logDebugFlags, __ATOMIC_RELAXED));
}

TEST_F(vorn_LogDebug, PrintListsDescriptionsAndEnabledCategories) {
    const std::string dashes(45, '-');
    // With combined categories only the lowest bit gets the description, so the listing shows it
    // for TRACE and has no line for INPUT.
    Logger::set_filt_info(cats(DEB_TRACE | DEB_INPUT), "trace desc");
    Logger::set_filt_info(DEB_OPEN, "old");
    // A second description replaces the first. DEB_NONE has no bit to attach one to, so the call
    // after this changes nothing.
    Logger::set_filt_info(DEB_OPEN, "open desc");
    Logger::set_filt_info(DEB_NONE, "ignored");
    Logger::set_debug(DEB_TRACE);
    Logger::set_debug(DEB_INPUT, "a.b");
    const std::string descriptions = "The following filter descriptions are defined\n" + dashes +
                                     "\n"
                                     "  Debug Cat: TRACE  Filt Info: [trace desc]\n"
                                     "  Debug Cat: OPEN  Filt Info: [open desc]\n"
                                     "\n"
                                     "The following DEBUGS are set for this process\n" +
                                     dashes + "\n";
    // The number in brackets is the bit position counted from 1, so TRACE, 0x2, prints as [2].
    // Filters appear upper-cased, and {None} marks an enabled category that has none.
    EXPECT_EQ(descriptions +
                  "  Debug Cat: TRACE[2]  Filt: [{None}]\n"
                  "  Debug Cat: INPUT[3]  Filt: [A.B]\n",
              cmd("PRINT"));

    // CLEAR disables the bits only: descriptions and filters stay.
    cmd("CLEAR");
    EXPECT_EQ(descriptions, cmd("PRINT"));
    // Enabling INPUT again without a filter drops A.B, so the listing below shows {None}.
    Logger::set_debug(DEB_INPUT);
    Logger::clr_filt_info(DEB_OPEN);
    Logger::clr_filt_info(DEB_NONE);
    EXPECT_EQ("The following filter descriptions are defined\n" + dashes +
                  "\n"
                  "  Debug Cat: TRACE  Filt Info: [trace desc]\n"
                  "\n"
                  "The following DEBUGS are set for this process\n" +
                  dashes + "\n  Debug Cat: INPUT[3]  Filt: [{None}]\n",
              cmd("PRINT"));
}

TEST_F(vorn_LogDebug, ResetFreesFiltersAndDescriptions) {
    Logger::set_debug(DEB_TRACE, "A.B");
    Logger::set_filt_info(DEB_TRACE, "d");
    Detail::logger_reset_debug();
    EXPECT_EQ(0u, __atomic_load_n(&g_logDebugFlags, __ATOMIC_RELAXED));
    // The bit is stored directly because set_debug() without a filter would itself drop the
    // filter, and the check below would then prove nothing about the reset.
    __atomic_store_n(&g_logDebugFlags, static_cast<uint32_t>(DEB_TRACE), __ATOMIC_RELAXED);
    EXPECT_FALSE(Logger::is_debug(DEB_TRACE, "A.B"));
    const std::string dashes(45, '-');
    // With the descriptions gone, nothing stands between the first dashes and the blank line, and
    // TRACE is listed without its former filter.
    EXPECT_EQ("The following filter descriptions are defined\n" + dashes +
                  "\n\nThe following DEBUGS are set for this process\n" + dashes +
                  "\n  Debug Cat: TRACE[2]  Filt: [{None}]\n",
              cmd("PRINT"));
}
