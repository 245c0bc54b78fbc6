// The logger's records, levels and statement shape, the line format, the
// default sink and replacement sinks, the direct writers, the file roll and
// writes that fail.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "qv_hang_guard.h"
#include "qv_lease_holder.h"
#include "qv_test_util.h"
#include "vorn/log/vorn_LogSink.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/logwrite/internal/vorn_LoggerAccess.h"
#include "vorn/logwrite/internal/vorn_LoggerState.h"
#include "vorn/sys/vorn_sys_mutex.h"

namespace {

using vorn::Logger;

// A sink that keeps copies of everything it receives.
std::mutex g_seen_mx;
std::vector<Logger::Message> g_seen;

void logger_capture_sink(const Logger::Message* recs, size_t n) {
    std::lock_guard<std::mutex> g(g_seen_mx);
    for (size_t i = 0; i < n; ++i) g_seen.push_back(recs[i]);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream os;
    os << in.rdbuf();
    return os.str();
}

// 1700000000 is 11/14 22:13:20 UTC.
Logger::Message fixed_record(vorn::LogLevel level, const std::string& text) {
    Logger::Message m(text, level, "../src/conn.cpp", 42);
    m.m_time = 1700000000;
    m.m_time_us = 123456;
    m.m_tid = 0x7f3a;
    return m;
}

// Writes records through the default sink into a fresh file and returns its content.
class vorn_FileLog : public ::testing::Test {
protected:
    void SetUp() override {
        m_path = m_dir.str() + "/app.log";
        ASSERT_EQ(0, vorn::Detail::logger_set_destination(m_path, false));
    }
    void TearDown() override { vorn::Detail::logger_close_destination(); }
    std::string content() { return read_file(m_path); }

    qv_test::TempDir m_dir;
    std::string m_path;
};

}  // namespace

// ---- records and levels ---------------------------------------------------

TEST(vorn_LogRecord, BasenameSkipsLeadingDotsAndDirectories) {
    struct {
        const char* path;
        const char* base;
    } cases[] = {
        {"../src/a.log", "a.log"},  {".profile", "profile"}, {"a/b\\c:d", "d"}, {"...", ""},
        {"plain.cpp", "plain.cpp"}, {"/abs/dir/", ""},
    };
    for (const auto& c : cases) EXPECT_STREQ(c.base, vorn::get_basename(c.path)) << c.path;
}

TEST(vorn_LogRecord, LevelTextsAreFiveWideAndEmptyForRawAndNone) {
    const char* texts[] = {"", "DEBUG", "INFO ", "WARN ", "ERROR", "PANIC", "", ""};
    for (uint32_t lvl = 0; lvl < 8; ++lvl) {
        std::ostringstream os;
        os << static_cast<vorn::LogLevel>(lvl);
        EXPECT_EQ(texts[lvl], os.str()) << lvl;
    }
}

TEST(vorn_LogRecord, RecordKeepsItsOwnTimeThreadAndBaseName) {
    uint64_t main_tid = static_cast<uint64_t>(pthread_self());
    uint64_t other_tid = 0;
    struct timeval before;
    gettimeofday(&before, nullptr);
    std::unique_ptr<Logger::Message> rec;
    std::thread t([&] {
        rec.reset(new Logger::Message("txt", vorn::VORN_LOG_WARN, "/x/y/file.cpp", 7));
        other_tid = static_cast<uint64_t>(pthread_self());
    });
    t.join();
    Logger::Message copy = *rec;
    EXPECT_EQ(other_tid, copy.m_tid);
    EXPECT_NE(main_tid, copy.m_tid);
    EXPECT_EQ("file.cpp", copy.m_file);
    EXPECT_EQ("txt", copy.m_msg);
    EXPECT_EQ(vorn::VORN_LOG_WARN, copy.m_level);
    EXPECT_EQ(7, copy.m_line);
    EXPECT_GE(copy.m_time, before.tv_sec);
    EXPECT_LT(copy.m_time_us, 1000000u);
}

TEST(vorn_LogRecord, LogLevelReturnsPreviousAndRefusesAboveNone) {
    EXPECT_EQ(vorn::VORN_LOG_ALL, Logger::log_level(vorn::VORN_LOG_WARN));
    EXPECT_EQ(vorn::VORN_LOG_WARN, Logger::log_level(static_cast<vorn::LogLevel>(7)));
    EXPECT_EQ(vorn::VORN_LOG_WARN, vorn::g_currloglevel);
    EXPECT_EQ(vorn::VORN_LOG_WARN, Logger::log_level(vorn::VORN_LOG_NONE));
    EXPECT_FALSE(Logger::pass_minimum_log_setting_p(vorn::VORN_LOG_PANIC));
}

// The current level is a LogLevel: read into one, passed back to the setter,
// and printed as its level text.
static_assert(std::is_same<decltype(vorn::g_currloglevel), vorn::LogLevel>::value,
              "g_currloglevel is a LogLevel");

TEST(vorn_LogRecord, CurrentLevelReadsAsALogLevel) {
    Logger::log_level(vorn::VORN_LOG_WARN);
    const vorn::LogLevel l = vorn::g_currloglevel;
    EXPECT_EQ(vorn::VORN_LOG_WARN, l);
    EXPECT_EQ(vorn::VORN_LOG_WARN, Logger::log_level(vorn::g_currloglevel));
    std::ostringstream os;
    os << vorn::g_currloglevel;
    EXPECT_EQ("WARN ", os.str());
}

// The debug bits are a plain unsigned 32-bit word: printed with "%u", its
// address taken as a uint32_t*, and declared again as a user would.
namespace vorn {
extern uint32_t g_logDebugFlags;
}  // namespace vorn
static_assert(std::is_same<decltype(vorn::g_logDebugFlags), uint32_t>::value,
              "g_logDebugFlags is a uint32_t");

TEST(vorn_LogRecord, DebugFlagsReadAsAPlainWord) {
    Logger::set_debug(vorn::DEB_TRACE);
    uint32_t* p = &vorn::g_logDebugFlags;
    char text[16];
    snprintf(text, sizeof text, "%u", vorn::g_logDebugFlags);
    EXPECT_EQ(std::to_string(static_cast<uint32_t>(vorn::DEB_TRACE)), text);
    EXPECT_TRUE(Logger::is_debug(vorn::DEB_TRACE));
    Logger::clear_debug();
    EXPECT_EQ(0u, *p);
    EXPECT_FALSE(Logger::is_debug());
}

// Statements read the level while another thread sets it (clean under TSan).
TEST(vorn_LogRecord, LevelChangesWhileStatementsRun) {
    std::atomic<bool> done{false};
    std::thread setter([&] {
        for (int i = 0; i < 2000; ++i)
            Logger::log_level(i % 2 ? vorn::VORN_LOG_ALL : vorn::VORN_LOG_NONE);
        done = true;
    });
    while (!done) Logger::pass_minimum_log_setting_p(vorn::VORN_LOG_INFO);
    setter.join();
    EXPECT_EQ(vorn::VORN_LOG_ALL, vorn::g_currloglevel);
}

TEST(vorn_LogRecord, StatementBelowLevelEvaluatesNothing) {
    Logger::set_log_sink(logger_capture_sink);
    int evaluated = 0;
    auto arg = [&] { return ++evaluated; };

    Logger::log_level(vorn::VORN_LOG_NONE);
    VORN_PANIC("p" << arg());
    VORN_LOG(vorn::VORN_LOG_ERROR, "e" << arg());
    EXPECT_EQ(0, evaluated);
    EXPECT_TRUE(g_seen.empty());

    Logger::log_level(vorn::VORN_LOG_ALL);
    VORN_LOG(vorn::VORN_LOG_DEBUG, "d" << arg());
    VORN_PANIC("p" << arg());
    EXPECT_EQ(2, evaluated);
    ASSERT_EQ(2u, g_seen.size());
    EXPECT_EQ("d1", g_seen[0].m_msg);
    EXPECT_EQ(vorn::VORN_LOG_DEBUG, g_seen[0].m_level);
    EXPECT_EQ("Logger_test.cpp", g_seen[0].m_file);
    EXPECT_EQ(__LINE__ - 7, g_seen[0].m_line);
    EXPECT_EQ(vorn::VORN_LOG_PANIC, g_seen[1].m_level);
}

namespace {
std::ostream& request_key(std::ostream& os) { return os << "req-17 "; }
}  // namespace

TEST(vorn_LogRecord, ContextHookPrefixesEveryStatementUntilRemoved) {
    Logger::set_log_sink(logger_capture_sink);
    std::ostringstream plain;
    EXPECT_EQ(&plain, &vorn::Detail::VornOStream::_vorn_log_context(plain));
    EXPECT_EQ("", plain.str());

    vorn::Detail::VornOStream::set_log_context_cb(request_key);
    VORN_WARN("w " << 1);
    Logger::set_debug(vorn::DEB_TRACE);
    g_seen.clear();
    VORN_DEB(vorn::DEB_TRACE, "t");
    vorn::Detail::VornOStream::set_log_context_cb(nullptr);
    VORN_WARN("after");
    ASSERT_EQ(2u, g_seen.size());
    EXPECT_EQ("req-17 cat:TRACE t", g_seen[0].m_msg);
    EXPECT_EQ("after", g_seen[1].m_msg);
}

// ---- line format ----------------------------------------------------------

TEST_F(vorn_FileLog, LineFormatOverLevelsAndTimeFlags) {
    using namespace vorn;
    struct Case {
        uint32_t level;
        uint32_t flags;
        const char* expected;
    } cases[] = {
        {VORN_LOG_INFO, VORN_LOG_TIME_MSECS, "INFO [11/14 22:13:20.123] conn.cpp:42 text\n"},
        {VORN_LOG_DEBUG, VORN_LOG_TIME_MSECS, "DEBUG[11/14 22:13:20.123] conn.cpp:42 text\n"},
        {VORN_LOG_DEBUG, VORN_LOG_TIME_NONE, "DEBUG conn.cpp:42 text\n"},
        {VORN_LOG_INFO, VORN_LOG_TIME_NONE, "INFO  conn.cpp:42 text\n"},
        {VORN_LOG_WARN, VORN_LOG_TIME_NONE, "WARN [11/14 22:13:20] conn.cpp:42 text\n"},
        {VORN_LOG_ERROR, VORN_LOG_TIME_NONE, "ERROR[11/14 22:13:20] conn.cpp:42 text\n"},
        {VORN_LOG_PANIC, VORN_LOG_TIME_SECS, "PANIC[11/14 22:13:20] conn.cpp:42 text\n"},
        {VORN_LOG_INFO, VORN_LOG_TIME_SECS, "INFO [11/14 22:13:20] conn.cpp:42 text\n"},
        {VORN_LOG_WARN, VORN_LOG_TIME_USECS, "WARN [11/14 22:13:20.123456] conn.cpp:42 text\n"},
        {VORN_LOG_WARN, VORN_LOG_TIME_USECS | VORN_LOG_TIME_MSECS | VORN_LOG_TIME_SECS,
         "WARN [11/14 22:13:20.123456] conn.cpp:42 text\n"},
        {VORN_LOG_ERROR, VORN_LOG_TIME_MSECS | VORN_LOG_TIME_SECS,
         "ERROR[11/14 22:13:20.123] conn.cpp:42 text\n"},
        {7, VORN_LOG_TIME_NONE, "?????[11/14 22:13:20] conn.cpp:42 text\n"},
        {VORN_LOG_RAW, VORN_LOG_TIME_MSECS, "text"},
    };
    std::string expected;
    for (const Case& c : cases) {
        Logger::timestamps(static_cast<LogTimestampFlags>(c.flags | VORN_LOG_TIME_UTC));
        Logger::Message m = fixed_record(static_cast<LogLevel>(c.level), "text");
        log_write_default(&m, 1);
        expected += c.expected;
    }
    EXPECT_EQ(expected, content());
}

TEST_F(vorn_FileLog, ThreadIdAndLineNumberFlags) {
    Logger::timestamps(
        static_cast<vorn::LogTimestampFlags>(vorn::VORN_LOG_TIME_MSECS | vorn::VORN_LOG_TIME_UTC));
    Logger::Message recs[] = {fixed_record(vorn::VORN_LOG_INFO, "a"),
                              fixed_record(vorn::VORN_LOG_RAW, "raw-"),
                              fixed_record(vorn::VORN_LOG_ERROR, "b")};
    EXPECT_FALSE(Logger::log_thread_id(true));
    vorn::log_write_default(recs, 3);
    EXPECT_TRUE(Logger::log_lineno(false));
    vorn::log_write_default(recs, 1);
    EXPECT_EQ(
        "INFO [11/14 22:13:20.123] conn.cpp:42 t:0x7f3a a\n"
        "raw-ERROR[11/14 22:13:20.123] conn.cpp:42 t:0x7f3a b\n"
        "INFO [11/14 22:13:20.123] t:0x7f3a a\n",
        content());
}

TEST_F(vorn_FileLog, LocalTimeUnlessUtcBitSet) {
    qv_test::ScopedEnv tz("TZ", std::string("EST5"));
    tzset();
    Logger::timestamps(vorn::VORN_LOG_TIME_SECS);
    Logger::Message m = fixed_record(vorn::VORN_LOG_WARN, "x");
    vorn::log_write_default(&m, 1);
    EXPECT_FALSE(Logger::log_utc_stamps(true));
    vorn::log_write_default(&m, 1);
    EXPECT_EQ("WARN [11/14 17:13:20] conn.cpp:42 x\nWARN [11/14 22:13:20] conn.cpp:42 x\n",
              content());
}

TEST_F(vorn_FileLog, StatementThroughDefaultSinkWithDefaultSettings) {
    VORN_INFO("hello " << 42);
    int line = __LINE__ - 1;
    std::regex re("INFO \\[\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] Logger_test\\.cpp:" +
                  std::to_string(line) + " hello 42\n");
    EXPECT_TRUE(std::regex_match(content(), re)) << content();
}

TEST(vorn_LogTime, TimeFlagSetters) {
    using namespace vorn;
    EXPECT_EQ(VORN_LOG_TIME_MSECS, Logger::timestamps(static_cast<LogTimestampFlags>(
                                       VORN_LOG_TIME_USECS | VORN_LOG_TIME_UTC)));
    // Off clears the precision bits and keeps UTC.
    EXPECT_TRUE(Logger::log_timestamps(false, true));
    EXPECT_EQ(VORN_LOG_TIME_UTC, Logger::timestamps(VORN_LOG_TIME_UTC));
    EXPECT_FALSE(Logger::log_timestamps(true, false));
    EXPECT_EQ(VORN_LOG_TIME_SECS | VORN_LOG_TIME_UTC, Logger::timestamps(VORN_LOG_TIME_UTC));
    Logger::log_timestamps(true, true);
    EXPECT_TRUE(Logger::log_utc_stamps(false));
    EXPECT_EQ(VORN_LOG_TIME_MSECS, Logger::timestamps(VORN_LOG_TIME_NONE));
    EXPECT_TRUE(std::regex_match(Logger::formatted_time(),
                                 std::regex("\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d")));
    Logger::timestamps(VORN_LOG_TIME_USECS);
    EXPECT_TRUE(std::regex_match(Logger::formatted_time(),
                                 std::regex("\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{6}")));
}

// ---- sinks ----------------------------------------------------------------

TEST(vorn_LogSink, DefaultSinkWritesToStandardErrorWithoutALogFile) {
    Logger::timestamps(vorn::VORN_LOG_TIME_NONE);
    testing::internal::CaptureStderr();
    VORN_INFO("to stderr");
    int line = __LINE__ - 1;
    EXPECT_EQ("INFO  Logger_test.cpp:" + std::to_string(line) + " to stderr\n",
              testing::internal::GetCapturedStderr());
}

TEST(vorn_LogSink, SetLogSinkReturnsPreviousAndReceivesRecords) {
    EXPECT_EQ(&vorn::log_write_default, Logger::set_log_sink(logger_capture_sink));
    VORN_ERROR("one");
    VORN_INFO("two");
    EXPECT_EQ(&logger_capture_sink, Logger::set_log_sink(vorn::log_write_default));
    VORN_INFO("not captured");
    ASSERT_EQ(2u, g_seen.size());
    EXPECT_EQ("one", g_seen[0].m_msg);
    EXPECT_EQ(vorn::VORN_LOG_ERROR, g_seen[0].m_level);
    EXPECT_EQ("two", g_seen[1].m_msg);
}

// An object installed with set_sink gets every record in place of the file,
// from the logging thread and from the writer; the function path hands it
// back as a function bound to it, and each sink handed back by set_sink
// restores its path.
TEST(vorn_LogSink, ObjectSinkReceivesRecordsAndHandsBackThePreviousSink) {
    struct Keep : vorn::LogSink {
        std::mutex mx;
        std::vector<std::string> texts;
        void write(const Logger::Message* recs, size_t n) override {
            std::lock_guard<std::mutex> g(mx);
            for (size_t i = 0; i < n; ++i) texts.push_back(recs[i].m_msg);
        }
    } keep;
    vorn::LogSink* file_sink = Logger::set_sink(&keep);
    VORN_WARN("direct");
    ASSERT_EQ(0, vorn::Detail::logger_start_writer());
    VORN_INFO("queued");
    vorn::Detail::logger_stop_writer();
    EXPECT_EQ((std::vector<std::string>{"direct", "Starting logging thread.\n", "queued",
                                        "Exiting logging thread.\n"}),
              keep.texts);

    Logger::LoggingFunction keep_fn = Logger::set_log_sink(logger_capture_sink);
    ASSERT_NE(nullptr, keep_fn);
    EXPECT_EQ(&logger_capture_sink, Logger::set_log_sink(keep_fn));  // the object is back
    EXPECT_EQ(keep_fn, Logger::set_log_sink(logger_capture_sink));   // and named as before
    vorn::LogSink* function_sink = Logger::set_sink(nullptr);        // null: the default file sink
    EXPECT_EQ(&vorn::log_write_default, Logger::set_log_sink(vorn::log_write_default));
    EXPECT_EQ(file_sink, Logger::set_sink(function_sink));
    VORN_INFO("to the function");
    EXPECT_EQ(function_sink, Logger::set_sink(file_sink));
    ASSERT_FALSE(g_seen.empty());
    EXPECT_EQ("to the function", g_seen.back().m_msg);
    EXPECT_EQ(4u, keep.texts.size());
}

// set_log_sink hands back whatever sink it replaced as a function that
// delivers to that sink and, passed back, installs exactly that sink again:
// for an object installed with set_sink, a function bound to that object.
struct vorn_NamedSink : vorn::LogSink {
    explicit vorn_NamedSink(const char* name) : name(name) {}
    void write(const Logger::Message* recs, size_t n) override {
        std::lock_guard<std::mutex> g(mx);
        for (size_t i = 0; i < n; ++i) texts.push_back(recs[i].m_msg);
    }
    std::vector<std::string> taken() {
        std::lock_guard<std::mutex> g(mx);
        return std::move(texts);
    }
    const char* name;
    std::mutex mx;
    std::vector<std::string> texts;
};

std::atomic<size_t> g_second_sink_count{0};
void second_capture_sink(const Logger::Message*, size_t n) { g_second_sink_count += n; }

TEST(vorn_LogSink, ReplacedObjectComesBackAsAFunctionBoundToIt) {
    vorn_NamedSink a("a"), b("b");
    vorn::LogSink* file_sink = Logger::set_sink(&a);
    Logger::LoggingFunction fa = Logger::set_log_sink(logger_capture_sink);
    ASSERT_NE(nullptr, fa);
    Logger::set_sink(&b);
    Logger::LoggingFunction fb = Logger::set_log_sink(logger_capture_sink);
    ASSERT_NE(nullptr, fb);
    EXPECT_NE(fa, fb);

    // Called, each delivers to its own object.
    Logger::Message m("by hand", vorn::VORN_LOG_INFO, __FILE__, __LINE__);
    fa(&m, 1);
    fb(&m, 1);
    fb(nullptr, 0);
    EXPECT_EQ(std::vector<std::string>{"by hand"}, a.taken());
    EXPECT_EQ(std::vector<std::string>{"by hand"}, b.taken());

    // Passed back, each installs its object: records reach it, and the
    // object is what set_sink then reports as replaced.
    EXPECT_EQ(&logger_capture_sink, Logger::set_log_sink(fa));
    VORN_WARN("to a");
    EXPECT_EQ(fa, Logger::set_log_sink(fb));
    VORN_WARN("to b");
    EXPECT_EQ(&b, Logger::set_sink(file_sink));
    EXPECT_EQ(std::vector<std::string>{"to a"}, a.taken());
    EXPECT_EQ(std::vector<std::string>{"to b"}, b.taken());
}

TEST(vorn_LogSink, ChainOfInstallsUndoneInReverseOrder) {
    vorn_NamedSink app("app");
    vorn::LogSink* file_sink = Logger::set_sink(&app);
    // Two installers in turn, each keeping what it replaced.
    Logger::LoggingFunction first_prev = Logger::set_log_sink(logger_capture_sink);
    Logger::LoggingFunction second_prev = Logger::set_log_sink(second_capture_sink);
    EXPECT_EQ(&logger_capture_sink, second_prev);
    ASSERT_NE(nullptr, first_prev);
    first_prev(nullptr, 0);  // an empty batch reaches the object harmlessly

    EXPECT_EQ(&second_capture_sink, Logger::set_log_sink(second_prev));
    EXPECT_EQ(&logger_capture_sink, Logger::set_log_sink(first_prev));
    VORN_WARN("back at the object");
    EXPECT_EQ(std::vector<std::string>{"back at the object"}, app.taken());
    EXPECT_EQ(&app, Logger::set_sink(file_sink));
}

// The same across the two kinds: what set_sink hands back for a function
// installs that function again, not whichever one set_log_sink put in since.
TEST(vorn_LogSink, MixedChainUndoneInReverseOrderRestoresEachSink) {
    vorn_NamedSink obj("obj");
    vorn::LogSink* file_sink = Logger::set_sink(nullptr);
    Logger::LoggingFunction first_prev = Logger::set_log_sink(logger_capture_sink);
    vorn::LogSink* second_prev = Logger::set_sink(&obj);
    Logger::LoggingFunction third_prev = Logger::set_log_sink(second_capture_sink);
    ASSERT_NE(nullptr, third_prev);

    EXPECT_EQ(&second_capture_sink, Logger::set_log_sink(third_prev));
    EXPECT_EQ(&obj, Logger::set_sink(second_prev));
    {
        std::lock_guard<std::mutex> g(g_seen_mx);
        g_seen.clear();
    }
    VORN_WARN("to the first function");
    {
        std::lock_guard<std::mutex> g(g_seen_mx);
        ASSERT_EQ(1u, g_seen.size());
        EXPECT_EQ("to the first function", g_seen[0].m_msg);
    }
    EXPECT_EQ(0u, g_second_sink_count.load());
    EXPECT_EQ(&logger_capture_sink, Logger::set_log_sink(first_prev));
    EXPECT_EQ(&vorn::log_write_default, first_prev);
    EXPECT_TRUE(obj.taken().empty());
    Logger::set_sink(file_sink);
}

TEST(vorn_LogSink, NullFunctionSelectsTheDefaultFileSink) {
    Logger::set_log_sink(logger_capture_sink);
    EXPECT_EQ(&logger_capture_sink, Logger::set_log_sink(nullptr));
    VORN_WARN("still delivered");  // a null function would crash here
    EXPECT_EQ(&vorn::log_write_default, Logger::set_log_sink(vorn::log_write_default));
}

// ---- direct writers -------------------------------------------------------

TEST_F(vorn_FileLog, DirectWriters) {
    Logger::timestamps(vorn::VORN_LOG_TIME_NONE);
    Logger::log(vorn::VORN_LOG_INFO, "n=%d %s", 5, "x");
    Logger::log(vorn::VORN_LOG_WARN, "w");
    Logger::log(static_cast<vorn::LogLevel>(9), "q");
    Logger::log("raw", 3);
    Logger::log_activity_p("act", 3);
    Logger::log_level(vorn::VORN_LOG_ERROR);
    Logger::log(vorn::VORN_LOG_WARN, "dropped");
    Logger::log("raw2", 4);
    Logger::log_activity_p("act2", 4);
    Logger::log_thread_id(true);
    Logger::log_activity_p("act3", 4);
    std::string tid = "t:0x" + [] {
        char b[32];
        snprintf(b, sizeof b, "%lx", static_cast<unsigned long>(pthread_self()));
        return std::string(b);
    }();
    std::regex re(
        "INFO  n=5 x\n"
        "WARN \\[\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\\] w\n"
        "\\?\\?\\?\\?\\?\\[\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\\] q\n"
        "rawact\n"
        "act2\n" +
        tid + " act3\n");
    EXPECT_TRUE(std::regex_match(content(), re)) << content();

    Logger::timestamps(vorn::VORN_LOG_TIME_MSECS);
    Logger::log_thread_id(false);
    Logger::log_activity_p("act4", 4);
    EXPECT_TRUE(std::regex_search(
        content(), std::regex("\n\\[\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] act4\n$")));
}

// ---- file roll ------------------------------------------------------------

namespace {
const std::string kTimeSecs = "\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d";
const std::string kTime = kTimeSecs + "\\.\\d{3}";
// `time`: the pattern of the time text (milliseconds unless given).
std::string roll_line(const std::string& what, pid_t pid = getpid(),
                      const std::string& time = kTime) {
    return "INFO \\[" + time + "\\] \\S*vorn_LogFile\\.cpp:\\d+ \\[pid:" + std::to_string(pid) +
           "\\] " + what + "\n";
}

// Runs `body` in a forked child and waits for it to end well.
template <class F>
pid_t in_forked_child(F body) {
    const pid_t child = fork();
    if (child == 0) {
        body();
        _exit(0);
    }
    int status = -1;
    EXPECT_TRUE(qv_test::wait_child(child, 30000, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return child;
}
}  // namespace

TEST_F(vorn_FileLog, RollsToOldFileWhenABatchStartsPastTheLimit) {
    Logger::timestamps(vorn::VORN_LOG_TIME_NONE);
    EXPECT_EQ(40000000u, Logger::set_max_size(30));
    EXPECT_EQ(30u, Logger::get_max_size());
    Logger::Message batch[] = {fixed_record(vorn::VORN_LOG_INFO, "first batch line one"),
                               fixed_record(vorn::VORN_LOG_INFO, "first batch line two")};
    vorn::log_write_default(batch, 2);  // passes the limit but is written whole
    EXPECT_EQ("INFO  conn.cpp:42 first batch line one\nINFO  conn.cpp:42 first batch line two\n",
              content());

    Logger::timestamps(vorn::VORN_LOG_TIME_MSECS);
    Logger::Message next = fixed_record(vorn::VORN_LOG_DEBUG, "next");
    vorn::log_write_default(&next, 1);

    std::string old = read_file(m_path + ".old");
    EXPECT_TRUE(std::regex_match(
        old,
        std::regex(
            "INFO  conn.cpp:42 first batch line one\nINFO  conn.cpp:42 first batch line two\n" +
            roll_line("Rolling Log"))))
        << old;
    EXPECT_TRUE(std::regex_match(content(), std::regex(roll_line("Log file rolled") + "DEBUG\\[" +
                                                       kTime + "\\] conn.cpp:42 next\n")))
        << content();
}

TEST_F(vorn_FileLog, SizeCheckCountsEveryWriterAndStartsAgainAfterARoll) {
    Logger::timestamps(vorn::VORN_LOG_TIME_NONE);
    Logger::set_max_size(40);
    const std::string line = "INFO  conn.cpp:42 line\n";  // 23 bytes
    Logger::Message m = fixed_record(vorn::VORN_LOG_INFO, "line");
    vorn::log_write_default(&m, 1);
    Logger::log(vorn::VORN_LOG_INFO, "%s", "direct line");  // 41 bytes: past the limit
    vorn::log_write_default(&m, 1);
    std::string old = read_file(m_path + ".old");
    EXPECT_EQ(0u, old.find(line + "INFO  direct line\n")) << old;
    EXPECT_TRUE(std::regex_search(old, std::regex("Rolling Log\n$"))) << old;

    // The new file holds the roll line and one record. With room for one
    // more, the next batch reaches the limit and the one after passes it.
    Logger::set_max_size(content().size() + line.size());
    vorn::log_write_default(&m, 1);
    vorn::log_write_default(&m, 1);
    EXPECT_EQ(old, read_file(m_path + ".old"));
    vorn::log_write_default(&m, 1);  // the file is past the limit now
    old = read_file(m_path + ".old");
    EXPECT_TRUE(
        std::regex_search(old, std::regex("Log file rolled\n(" + line + "){3}.*Rolling Log\n$")))
        << old;
}

// The position is read for every batch, so the lines a forked child wrote
// through the same descriptor count too: with a 4,000-byte limit and lines
// of 150 bytes, the batch that starts past the limit (the 28th line) rolls.
TEST_F(vorn_FileLog, SizeCheckSeesWhatAForkedChildWrote) {
    Logger::timestamps(vorn::VORN_LOG_TIME_NONE);
    Logger::set_max_size(4000);
    const std::string text(131, 'x');
    const std::string line = "INFO  conn.cpp:42 " + text + "\n";
    ASSERT_EQ(150u, line.size());
    Logger::Message m = fixed_record(vorn::VORN_LOG_INFO, text);
    vorn::log_write_default(&m, 1);
    in_forked_child([&] {
        for (int i = 0; i < 20; ++i) vorn::log_write_default(&m, 1);
    });
    for (int i = 0; i < 10; ++i) vorn::log_write_default(&m, 1);

    std::string lines;
    for (int i = 0; i < 27; ++i) lines += line;
    const std::string old = read_file(m_path + ".old");
    ASSERT_GE(old.size(), lines.size()) << "no roll; the file holds " << content().size();
    EXPECT_EQ(lines, old.substr(0, lines.size()));
    EXPECT_TRUE(std::regex_match(old.substr(lines.size()),
                                 std::regex(roll_line("Rolling Log", getpid(), kTimeSecs))))
        << old.substr(lines.size());
    EXPECT_TRUE(std::regex_match(
        content(),
        std::regex(roll_line("Log file rolled", getpid(), kTimeSecs) + line + line + line + line)))
        << content();
}

// Another process (a forked child here) rolled the shared file first: the
// name now names its fresh file, so the next batch opens that one again,
// appending, instead of rolling once more over the other's ".old".
TEST_F(vorn_FileLog, FileRolledByAnotherProcessIsOpenedAgainNotRolledTwice) {
    Logger::timestamps(vorn::VORN_LOG_TIME_NONE);
    Logger::set_max_size(30);
    Logger::Message before = fixed_record(vorn::VORN_LOG_INFO, "before the limit was passed");
    Logger::Message in_child = fixed_record(vorn::VORN_LOG_INFO, "child");
    Logger::Message after = fixed_record(vorn::VORN_LOG_INFO, "parent");
    vorn::log_write_default(&before, 1);  // 45 bytes: past the limit
    const pid_t child = in_forked_child([&] { vorn::log_write_default(&in_child, 1); });
    vorn::log_write_default(&after, 1);

    EXPECT_TRUE(std::regex_match(read_file(m_path + ".old"),
                                 std::regex("INFO  conn.cpp:42 before the limit was passed\n" +
                                            roll_line("Rolling Log", child, kTimeSecs))))
        << read_file(m_path + ".old");
    EXPECT_TRUE(std::regex_match(
        content(),
        std::regex(roll_line("Log file rolled", child, kTimeSecs) + "INFO  conn.cpp:42 child\n"
                                                                    "INFO  conn.cpp:42 parent\n")))
        << content();
}

// Both processes go on writing after the child rolled and the parent opened
// the child's fresh file again: each line lands after the other's, none is
// written over.
TEST_F(vorn_FileLog, LinesOfBothProcessesStayInAFileTheOtherRolled) {
    Logger::timestamps(vorn::VORN_LOG_TIME_NONE);
    Logger::set_max_size(1000);
    Logger::Message before = fixed_record(vorn::VORN_LOG_INFO, std::string(1000, 'x'));
    Logger::Message child1 = fixed_record(vorn::VORN_LOG_INFO, "child 1");
    Logger::Message child2 = fixed_record(vorn::VORN_LOG_INFO, "child 2");
    Logger::Message parent = fixed_record(vorn::VORN_LOG_INFO, "parent");
    vorn::log_write_default(&before, 1);  // past the limit
    int go[2];
    int rolled[2];
    ASSERT_EQ(0, pipe(go));
    ASSERT_EQ(0, pipe(rolled));
    const pid_t child = fork();
    if (child == 0) {
        char c;
        vorn::log_write_default(&child1, 1);  // rolls
        if (write(rolled[1], "r", 1) != 1 || read(go[0], &c, 1) != 1) _exit(1);
        vorn::log_write_default(&child2, 1);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(1, read(rolled[0], &c, 1));
    vorn::log_write_default(&parent, 1);  // opens the child's file again
    ASSERT_EQ(1, write(go[1], "g", 1));
    int status = -1;
    EXPECT_TRUE(qv_test::wait_child(child, 30000, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (int fd : {go[0], go[1], rolled[0], rolled[1]}) close(fd);

    EXPECT_TRUE(std::regex_match(
        content(),
        std::regex(roll_line("Log file rolled", child, kTimeSecs) + "INFO  conn.cpp:42 child 1\n"
                                                                    "INFO  conn.cpp:42 parent\n"
                                                                    "INFO  conn.cpp:42 child 2\n")))
        << content();
}

namespace {
size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Takes an exclusive lock on `path` through an open of its own, as another
// process's roll would; -1 when the file cannot be opened or locked.
int lock_like_a_roll(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}
}  // namespace

// A forked child follows the parent's roll into the new file, then stays
// quiet while the parent fills that file and rolls it, twice. The child's own
// position in it is still below the limit, but the file is past it: the
// child's next line goes to the file now under the name, not into one the
// second roll removed.
TEST_F(vorn_FileLog, QuietChildFollowsRollsThatOthersMadeOfItsFile) {
    Logger::timestamps(vorn::VORN_LOG_TIME_NONE);
    Logger::set_max_size(1000);
    Logger::Message big = fixed_record(vorn::VORN_LOG_INFO, std::string(1000, 'x'));
    Logger::Message parent = fixed_record(vorn::VORN_LOG_INFO, "parent");
    Logger::Message child_one = fixed_record(vorn::VORN_LOG_INFO, "child one");
    Logger::Message child_two = fixed_record(vorn::VORN_LOG_INFO, "child two");
    vorn::log_write_default(&big, 1);  // past the limit
    int go[2];
    int done[2];
    ASSERT_EQ(0, pipe(go));
    ASSERT_EQ(0, pipe(done));
    const pid_t child = fork();
    if (child == 0) {
        char c;
        if (read(go[0], &c, 1) != 1) _exit(1);
        vorn::log_write_default(&child_one, 1);  // follows the parent's roll
        if (write(done[1], "d", 1) != 1 || read(go[0], &c, 1) != 1) _exit(1);
        vorn::log_write_default(&child_two, 1);
        _exit(0);
    }
    char c = 0;
    vorn::log_write_default(&parent, 1);  // rolls
    ASSERT_EQ(1, write(go[1], "g", 1));
    ASSERT_EQ(1, read(done[0], &c, 1));
    ASSERT_EQ(1u, count_of(content(), "INFO  conn.cpp:42 child one\n")) << content();
    for (int roll = 0; roll < 2; ++roll) {
        vorn::log_write_default(&big, 1);     // fills the file the child writes to
        vorn::log_write_default(&parent, 1);  // rolls it
    }
    ASSERT_EQ(1, write(go[1], "g", 1));
    int status = -1;
    EXPECT_TRUE(qv_test::wait_child(child, 30000, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (int fd : {go[0], go[1], done[0], done[1]}) close(fd);

    EXPECT_TRUE(std::regex_match(
        content(), std::regex(roll_line("Log file rolled", getpid(), kTimeSecs) +
                              "INFO  conn.cpp:42 parent\nINFO  conn.cpp:42 child two\n")))
        << content();
}

// Two processes that share a log past its limit write at the same moment:
// one rolls, the other then writes into the fresh file (or, while the roll
// is under way, on into the file just moved aside). The log before the roll
// stays whole under ".old", the file is rolled once, and no line is lost.
TEST_F(vorn_FileLog, TwoProcessesPastTheLimitRollTheSharedFileOnce) {
    Logger::timestamps(vorn::VORN_LOG_TIME_NONE);
    Logger::set_max_size(2000);
    Logger::Message line = fixed_record(vorn::VORN_LOG_INFO, "a line of the log before the roll");
    for (int attempt = 0; attempt < 50 && !HasFailure(); ++attempt) {
        const std::string path = m_dir.str() + "/t" + std::to_string(attempt) + ".log";
        ASSERT_EQ(0, vorn::Detail::logger_set_destination(path, false));
        while (read_file(path).size() <= 2000) vorn::log_write_default(&line, 1);
        const std::string before = read_file(path);

        int go[2];
        ASSERT_EQ(0, pipe(go));
        pid_t children[2];
        for (int k = 0; k < 2; ++k) {
            children[k] = fork();
            ASSERT_GE(children[k], 0);
            if (children[k] == 0) {
                char c;
                close(go[1]);
                if (read(go[0], &c, 1) != 0) _exit(1);  // the parent's close starts both
                Logger::Message m = fixed_record(vorn::VORN_LOG_INFO, "child " + std::to_string(k));
                vorn::log_write_default(&m, 1);
                _exit(0);
            }
        }
        close(go[0]);
        close(go[1]);
        for (pid_t child : children) {
            int status = -1;
            EXPECT_TRUE(qv_test::wait_child(child, 10000, &status));
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }

        const std::string old = read_file(path + ".old");
        ASSERT_EQ(before, old.substr(0, before.size())) << "attempt " << attempt;
        const std::string after = old.substr(before.size()) + read_file(path);
        EXPECT_EQ(1u, count_of(after, "] Rolling Log\n")) << attempt << ":\n" << after;
        EXPECT_EQ(1u, count_of(after, "] Log file rolled\n")) << attempt << ":\n" << after;
        EXPECT_EQ(1u, count_of(after, "INFO  conn.cpp:42 child 0\n")) << attempt << ":\n" << after;
        EXPECT_EQ(1u, count_of(after, "INFO  conn.cpp:42 child 1\n")) << attempt << ":\n" << after;
    }
}

namespace {

// A ".old" file a roll replaced, kept open, and its size as it was replaced:
// what was written into it after that has no name to be read by.
struct ReplacedOld {
    int fd;
    off_t size;
};
std::vector<ReplacedOld>* g_replaced_olds = nullptr;

// Keeps the ".old" file about to be replaced open, removes it (the roll's
// own removal then finds it gone) and notes its size right after.
void keep_replaced_old(const char*, const char* rolled) {
    const int fd = open(rolled, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    g_replaced_olds->push_back({fd, 0});
    unlink(rolled);
    struct stat st;
    g_replaced_olds->back().size = fstat(fd, &st) == 0 ? st.st_size : 0;
}

std::string read_from(int fd, off_t from, off_t to) {
    std::string text;
    char buf[65536];
    for (off_t at = from; to < 0 || at < to;) {
        const size_t want = to < 0 ? sizeof buf : std::min<size_t>(sizeof buf, to - at);
        const ssize_t n = pread(fd, buf, want, at);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
        at += n;
    }
    return text;
}

void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// How often each line key ("c<child> l<line>") occurs in `text`.
void count_keys(const std::string& text, std::map<std::string, int>& counts) {
    static const std::regex key(" (c\\d+ l\\d+)$");
    std::istringstream in(text);
    std::string line;
    std::smatch m;
    while (std::getline(in, line))
        if (std::regex_search(line, m, key)) ++counts[m[1]];
}

}  // namespace

// Eight processes share one log at a small limit and roll it in turn. A
// line written into a file after another process's roll removed its ".old"
// name can never be read there: the writer finds the file without a name
// and writes the line again into the file under the log's name. Every line
// written into a replaced ".old" past its size at the replacement is found
// in what stayed readable: the log, its ".old", and the replaced files up to
// their size when replaced; and no line is twice in the log and its ".old".
// (A line can be both in a replaced file up to its size and written again:
// one written just before the file was removed and checked just after. That
// first copy went with the file.)
TEST_F(vorn_FileLog, LinesWrittenIntoAFileRolledAwayAreWrittenAgainUnderTheName) {
    Logger::timestamps(vorn::VORN_LOG_TIME_NONE);
    Logger::set_max_size(2000);
    const int kChildren = 8;
    const int kLines = 5000;
    int done[2];
    int go[2];
    ASSERT_EQ(0, pipe(done));
    ASSERT_EQ(0, pipe(go));
    vorn::Detail::g_log_move_aside_hook = keep_replaced_old;
    std::vector<pid_t> children;
    for (int c = 0; c < kChildren; ++c) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(go[1]);
            g_replaced_olds = new std::vector<ReplacedOld>;
            for (int i = 0; i < kLines; ++i) {
                const std::string key = "c" + std::to_string(c) + " l" + std::to_string(i);
                if (i % 2 == 0) {
                    Logger::Message m = fixed_record(vorn::VORN_LOG_INFO, key);
                    vorn::log_write_default(&m, 1);
                } else {
                    Logger::log(vorn::VORN_LOG_INFO, "%s", key.c_str());
                }
            }
            // Every process has written all it will before the files are read.
            char b;
            if (write(done[1], "d", 1) != 1 || read(go[0], &b, 1) != 0) _exit(2);
            std::string readable, unnamed;
            for (const ReplacedOld& r : *g_replaced_olds) {
                readable += read_from(r.fd, 0, r.size);
                unnamed += read_from(r.fd, r.size, -1);
            }
            const std::string base = m_dir.str() + "/" + std::to_string(c);
            write_text(base + ".readable", readable);
            write_text(base + ".unnamed", unnamed);
            _exit(0);
        }
        children.push_back(child);
    }
    vorn::Detail::g_log_move_aside_hook = nullptr;
    close(go[0]);
    for (int c = 0; c < kChildren; ++c) {
        char b;
        if (read(done[0], &b, 1) != 1) break;
    }
    close(go[1]);
    for (pid_t child : children) {
        int status = -1;
        EXPECT_TRUE(qv_test::wait_child(child, 120000, &status));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    close(done[0]);
    close(done[1]);

    std::map<std::string, int> last;
    std::map<std::string, int> readable;
    std::map<std::string, int> unnamed;
    count_keys(read_file(m_path) + read_file(m_path + ".old"), last);
    readable = last;
    for (int c = 0; c < kChildren; ++c) {
        const std::string base = m_dir.str() + "/" + std::to_string(c);
        count_keys(read_file(base + ".readable"), readable);
        count_keys(read_file(base + ".unnamed"), unnamed);
    }
    int lost = 0;
    for (const auto& u : unnamed)
        if (readable.count(u.first) == 0 && ++lost <= 5) ADD_FAILURE() << u.first << " lost";
    EXPECT_EQ(0, lost) << "of " << unnamed.size() << " lines written into unnamed files";
    int doubled = 0;
    for (const auto& l : last)
        if (l.second != 1 && ++doubled <= 5)
            ADD_FAILURE() << l.first << " " << l.second << " times";
    EXPECT_EQ(0, doubled);
}

// A log named by a path that opens a file which has no name (a removed file
// reached through its descriptor, as a user may hand one on): the name still
// opens that same file, so a line found in a file without a name is not
// written again there. Each line is in the file once.
TEST(vorn_FileLogUnnamed, ALogOpenedThroughADescriptorOfARemovedFileHasEachLineOnce) {
    qv_test::TempDir dir;
    const std::string path = dir.str() + "/removed.log";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, unlink(path.c_str()));
    Logger::timestamps(vorn::VORN_LOG_TIME_NONE);
    ASSERT_EQ(0, vorn::Detail::logger_set_destination("/proc/self/fd/" + std::to_string(fd), true));
    Logger::log(vorn::VORN_LOG_INFO, "%s", "direct line");
    Logger::Message m = fixed_record(vorn::VORN_LOG_INFO, "batch line");
    vorn::log_write_default(&m, 1);
    vorn::Detail::logger_close_destination();
    const std::string text = read_from(fd, 0, -1);
    close(fd);
    std::map<std::string, int> counts;
    static const std::regex line_text("(direct line|batch line)$");
    std::istringstream in(text);
    std::string line;
    std::smatch match;
    while (std::getline(in, line))
        if (std::regex_search(line, match, line_text)) ++counts[match[1]];
    EXPECT_EQ(1, counts["direct line"]) << text;
    EXPECT_EQ(1, counts["batch line"]) << text;
}

// Another process holds the file's lock, as for a roll of its own: after a
// bounded wait (made here with vorn_global_lock_r held, as a caller may) the
// batch goes into the current file, unrolled, and the next batch, with the
// lock free, rolls it.
TEST_F(vorn_FileLog, FileLockedByAnotherRollTakesTheBatchUnrolled) {
    Logger::timestamps(vorn::VORN_LOG_TIME_NONE);
    Logger::set_max_size(30);
    Logger::Message first = fixed_record(vorn::VORN_LOG_INFO, "past the limit");
    Logger::Message second = fixed_record(vorn::VORN_LOG_INFO, "while locked");
    Logger::Message third = fixed_record(vorn::VORN_LOG_INFO, "after");
    vorn::log_write_default(&first, 1);
    const int lock = lock_like_a_roll(m_path);
    ASSERT_GE(lock, 0);
    {
        qv_test::HangGuard guard("a batch while the log is locked");
        pthread_mutex_lock(&vorn::vorn_global_lock_r);
        vorn::log_write_default(&second, 1);
        pthread_mutex_unlock(&vorn::vorn_global_lock_r);
    }
    EXPECT_EQ("INFO  conn.cpp:42 past the limit\nINFO  conn.cpp:42 while locked\n", content());
    EXPECT_FALSE(std::filesystem::exists(m_path + ".old"));
    close(lock);
    vorn::log_write_default(&third, 1);
    EXPECT_TRUE(std::regex_match(read_file(m_path + ".old"),
                                 std::regex("INFO  conn.cpp:42 past the limit\n"
                                            "INFO  conn.cpp:42 while locked\n" +
                                            roll_line("Rolling Log", getpid(), kTimeSecs))))
        << read_file(m_path + ".old");
    EXPECT_TRUE(
        std::regex_match(content(), std::regex(roll_line("Log file rolled", getpid(), kTimeSecs) +
                                               "INFO  conn.cpp:42 after\n")))
        << content();
}

// Another process has moved the file aside and not yet made the new one (it
// holds the moved file's lock until then): the batch goes on into the moved
// file and the name is left for the other to make. Once the lock is free and
// the name still missing, the next batch makes it.
TEST_F(vorn_FileLog, NameMissingDuringAnotherRollIsLeftToThatRoll) {
    Logger::timestamps(vorn::VORN_LOG_TIME_NONE);
    Logger::set_max_size(30);
    Logger::Message first = fixed_record(vorn::VORN_LOG_INFO, "past the limit");
    Logger::Message second = fixed_record(vorn::VORN_LOG_INFO, "during the roll");
    Logger::Message third = fixed_record(vorn::VORN_LOG_INFO, "after");
    vorn::log_write_default(&first, 1);
    ASSERT_EQ(0, rename(m_path.c_str(), (m_path + ".old").c_str()));
    const int lock = lock_like_a_roll(m_path + ".old");
    ASSERT_GE(lock, 0);
    {
        qv_test::HangGuard guard("a batch while the name is missing");
        vorn::log_write_default(&second, 1);
    }
    EXPECT_FALSE(std::filesystem::exists(m_path));
    EXPECT_EQ("INFO  conn.cpp:42 past the limit\nINFO  conn.cpp:42 during the roll\n",
              read_file(m_path + ".old"));
    close(lock);
    vorn::log_write_default(&third, 1);
    EXPECT_EQ("INFO  conn.cpp:42 after\n", content());
    EXPECT_EQ("INFO  conn.cpp:42 past the limit\nINFO  conn.cpp:42 during the roll\n",
              read_file(m_path + ".old"));
}

TEST_F(vorn_FileLog, RollFailureDisablesRollingAndKeepsTheFile) {
    // A non-empty directory under the rolled name cannot be removed or replaced.
    m_dir.write("app.log.old/keep", "x");
    Logger::set_max_size(10);
    Logger::Message m = fixed_record(vorn::VORN_LOG_ERROR, "0123456789abc");
    vorn::log_write_default(&m, 1);
    vorn::log_write_default(&m, 1);
    vorn::log_write_default(&m, 1);
    std::string c = content();
    std::string line = "ERROR\\[" + kTime + "\\] conn.cpp:42 0123456789abc\n";
    EXPECT_TRUE(std::regex_match(
        c, std::regex(line + roll_line("Rolling Log") +
                      roll_line("Unable to roll log, rolling disabled") + line + line)))
        << c;
}

TEST_F(vorn_FileLog, RollReopenFailureFallsBackToStandardError) {
    Logger::set_max_size(10);
    Logger::Message m = fixed_record(vorn::VORN_LOG_WARN, "0123456789abc");
    vorn::log_write_default(&m, 1);
    std::filesystem::remove_all(m_dir.path());
    testing::internal::CaptureStderr();
    vorn::log_write_default(&m, 1);
    std::string err = testing::internal::GetCapturedStderr();
    char tid[32];
    snprintf(tid, sizeof tid, "%lx", static_cast<unsigned long>(pthread_self()));
    EXPECT_TRUE(std::regex_match(
        err,
        std::regex("ERROR\\[" + kTime + "\\] \\S*vorn_LogFile\\.cpp:\\d+ t:0x" + tid +
                   " Unable to re-open e:2\nWARN \\[" + kTime + "\\] conn.cpp:42 0123456789abc\n")))
        << err;
    EXPECT_EQ("", vorn::Detail::logger_file_name());
}

TEST_F(vorn_FileLog, RollNeverMovesADirectoryAside) {
    Logger::set_max_size(10);
    Logger::Message m = fixed_record(vorn::VORN_LOG_WARN, "0123456789abc");
    vorn::log_write_default(&m, 1);
    std::filesystem::remove(m_path);
    m_dir.write("app.log/keep", "kept");  // a directory now holds the log's name
    testing::internal::CaptureStderr();
    vorn::log_write_default(&m, 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_search(
        err, std::regex("\\] \\S*vorn_LogFile\\.cpp:\\d+ t:0x[0-9a-f]+ Unable to re-open e:21\n")))
        << err;
    EXPECT_EQ("kept", read_file(m_path + "/keep"));
    EXPECT_FALSE(std::filesystem::exists(m_path + ".old"));
}

// The log's name, once its file is gone, names something that is not a
// regular file: a FIFO without a reader (which a plain open waits on for
// ever, with the logger's lock held) or a directory. A write into the removed
// file, which nobody can read, does not follow the name: it is made again on
// standard error, the stream from then on; the next line tries the name
// again and, refused, reports "Unable to re-open". A batch past the limit
// does not take the name over: "Unable to re-open" and the line go to
// standard error, the stream from then on.
TEST_F(vorn_FileLog, NameReplacedByAFifoOrADirectoryIsNeitherFollowedNorTakenOver) {
    Logger::timestamps(vorn::VORN_LOG_TIME_NONE);
    struct Kind {
        const char* what;
        int (*make)(const char* path);
        int err;
    };
    const Kind kinds[] = {
        {"a FIFO", [](const char* p) { return mkfifo(p, 0600); }, ENXIO},
        {"a directory", [](const char* p) { return mkdir(p, 0700); }, EISDIR},
    };
    Logger::Message before = fixed_record(vorn::VORN_LOG_INFO, "before");
    Logger::Message after = fixed_record(vorn::VORN_LOG_INFO, "after");
    Logger::Message later = fixed_record(vorn::VORN_LOG_INFO, "later");
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.what);
        const std::string path = m_dir.str() + "/follow.log";
        ASSERT_EQ(0, vorn::Detail::logger_set_destination(path, true));
        Logger::set_max_size(40000000);
        vorn::log_write_default(&before, 1);
        ASSERT_EQ(0, unlink(path.c_str()));
        ASSERT_EQ(0, kind.make(path.c_str()));
        testing::internal::CaptureStderr();
        {
            qv_test::HangGuard guard(std::string("a write after the name became ") + kind.what);
            vorn::log_write_default(&after, 1);
            Logger::log(vorn::VORN_LOG_INFO, "%s", "direct");
        }
        vorn::log_write_default(&later, 1);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(std::regex_match(
            err,
            std::regex("INFO  conn.cpp:42 after\nERROR\\[" + kTimeSecs +
                       "\\] \\S*vorn_LogFile\\.cpp:\\d+ t:0x[0-9a-f]+ Unable to re-open e:" +
                       std::to_string(kind.err) + "\nINFO  direct\nINFO  conn.cpp:42 later\n")))
            << err;
        EXPECT_EQ("", vorn::Detail::logger_file_name());
        std::filesystem::remove(path);

        const std::string limited = m_dir.str() + "/limit.log";
        ASSERT_EQ(0, vorn::Detail::logger_set_destination(limited, false));
        Logger::set_max_size(10);
        vorn::log_write_default(&before, 1);  // past the limit
        ASSERT_EQ(0, unlink(limited.c_str()));
        ASSERT_EQ(0, kind.make(limited.c_str()));
        testing::internal::CaptureStderr();
        {
            qv_test::HangGuard guard(std::string("a batch past the limit under ") + kind.what);
            vorn::log_write_default(&after, 1);
        }
        vorn::log_write_default(&later, 1);
        err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(std::regex_match(
            err,
            std::regex("ERROR\\[" + kTimeSecs + "\\] \\S*vorn_LogFile\\.cpp:\\d+ t:0x[0-9a-f]+ " +
                       "Unable to re-open e:" + std::to_string(kind.err) +
                       "\nINFO  conn.cpp:42 after\nINFO  conn.cpp:42 later\n")))
            << err;
        EXPECT_EQ("", vorn::Detail::logger_file_name());
        std::filesystem::remove(limited);
    }
}

namespace {

qv_test::LeaseHolder* g_lease = nullptr;

// Makes a new file under the log's name, once the roll has moved the old one
// aside, and has another process take a read lease on it.
void lease_a_new_file(const char* name) {
    close(open(name, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    g_lease = new qv_test::LeaseHolder(name);
}

}  // namespace

// Another process holds a read lease on the file under the log's name (as
// file servers and sync tools take), so the name's open fails while the
// kernel breaks the lease: at a roll, whose old file is closed and moved, and
// at the follow of a removed file. The name is busy, not gone: the log keeps
// it, the line goes to standard error meanwhile, and the first line after the
// lease is given up opens the name again; after the roll, that file starts with
// the roll's "Log file rolled".
TEST_F(vorn_FileLog, LeasedFileUnderTheNameIsOpenedOnceTheLeaseIsGivenUp) {
    Logger::timestamps(vorn::VORN_LOG_TIME_NONE);
    Logger::Message first = fixed_record(vorn::VORN_LOG_INFO, "first");
    Logger::Message second = fixed_record(vorn::VORN_LOG_INFO, "second");
    Logger::Message third = fixed_record(vorn::VORN_LOG_INFO, "third");
    for (const bool roll : {true, false}) {
        SCOPED_TRACE(roll ? "a roll" : "a follow of the removed file");
        const std::string path = m_dir.str() + (roll ? "/roll.log" : "/follow.log");
        ASSERT_EQ(0, vorn::Detail::logger_set_destination(path, false));
        Logger::set_max_size(roll ? 10 : 40000000);
        vorn::log_write_default(&first, 1);
        std::unique_ptr<qv_test::LeaseHolder> lease;
        if (roll) {
            vorn::Detail::g_log_moved_aside_hook = lease_a_new_file;
        } else {
            const std::string fresh = path + ".new";
            close(open(fresh.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
            ASSERT_EQ(0, rename(fresh.c_str(), path.c_str()));  // the log's file goes
            lease.reset(new qv_test::LeaseHolder(path.c_str()));
        }
        testing::internal::CaptureStderr();
        {
            qv_test::HangGuard guard("a line while the name is leased");
            vorn::log_write_default(&second, 1);
        }
        const std::string err = testing::internal::GetCapturedStderr();
        vorn::Detail::g_log_moved_aside_hook = nullptr;
        if (roll) lease.reset(std::exchange(g_lease, nullptr));
        ASSERT_TRUE(lease);
        if (lease->error() == EINVAL) GTEST_SKIP() << "no file leases on " << m_dir.str();
        ASSERT_EQ(0, lease->error()) << "F_SETLEASE: " << strerror(lease->error());
        EXPECT_EQ("INFO  conn.cpp:42 second\n", err);
        EXPECT_EQ(path, vorn::Detail::logger_file_name());
        ASSERT_TRUE(lease->broken(20000));
        ASSERT_TRUE(lease->release(20000));
        Logger::set_max_size(40000000);  // the roll's line alone is past 10 bytes
        vorn::log_write_default(&third, 1);
        const std::string rolled = roll ? roll_line("Log file rolled", getpid(), kTimeSecs) : "";
        EXPECT_TRUE(
            std::regex_match(read_file(path), std::regex(rolled + "INFO  conn.cpp:42 third\n")))
            << read_file(path);
        EXPECT_EQ(path, vorn::Detail::logger_destination_name());
        if (roll) {
            EXPECT_TRUE(std::regex_match(read_file(path + ".old"),
                                         std::regex("INFO  conn.cpp:42 first\n" +
                                                    roll_line("Rolling Log", getpid(), kTimeSecs))))
                << read_file(path + ".old");
        }
    }
}

// ---- failing writes -------------------------------------------------------

namespace {
// Runs `body` in a child process with SIGXFSZ ignored and returns what the
// child wrote to standard error; the child's exit status goes to `status`.
template <class F>
std::string run_child(F body, int& status) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        dup2(fds[1], 2);
        signal(SIGXFSZ, SIG_IGN);
        _exit(body());
    }
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    waitpid(child, &status, 0);
    return out;
}

void set_file_size_limit(rlim_t soft) {
    struct rlimit rl;
    getrlimit(RLIMIT_FSIZE, &rl);
    rl.rlim_cur = soft;
    setrlimit(RLIMIT_FSIZE, &rl);
}
}  // namespace

// A file-size limit cuts a batch inside a line: the lines that did not land
// whole are counted, the failure is announced once per failing burst, and the
// next write that lands reports the count on a line of its own.
TEST(vorn_LogWriteFailure, LinesCutOffByAFileSizeLimitAreCountedAndReported) {
    qv_test::TempDir dir;
    const std::string path = dir.str() + "/app.log";
    Logger::timestamps(vorn::VORN_LOG_TIME_NONE);
    const std::string line_a = "INFO  conn.cpp:42 line a\n";  // every line has this length
    int status = -1;
    std::string err = run_child(
        [&] {
            if (vorn::Detail::logger_set_destination(path, false) != 0) return 2;
            Logger::Message recs[] = {fixed_record(vorn::VORN_LOG_INFO, "line a"),
                                      fixed_record(vorn::VORN_LOG_INFO, "line b"),
                                      fixed_record(vorn::VORN_LOG_INFO, "line c"),
                                      fixed_record(vorn::VORN_LOG_INFO, "line d")};
            set_file_size_limit(2 * line_a.size() + 10);
            vorn::log_write_default(recs, 4);            // a and b land, c is cut, d is lost
            vorn::log_write_default(recs, 2);            // still failing: lost, no second notice
            Logger::log(vorn::VORN_LOG_WARN, "direct");  // a direct line counts as well
            set_file_size_limit(RLIM_INFINITY);
            Logger::Message after = fixed_record(vorn::VORN_LOG_INFO, "after");
            vorn::log_write_default(&after, 1);
            set_file_size_limit(0);  // a new burst is announced again
            vorn::log_write_default(&after, 1);
            return 0;
        },
        status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    const std::string notice = "ERROR\\[" + kTimeSecs +
                               "\\] \\S*vorn_LogStreamWrite\\.cpp:\\d+ "
                               "Unable to write log, dropping messages e:27\n";
    EXPECT_TRUE(std::regex_match(err, std::regex(notice + notice))) << err;
    std::string c = read_file(path);
    EXPECT_TRUE(
        std::regex_match(c, std::regex("INFO  conn\\.cpp:42 line a\nINFO  conn\\.cpp:42 line b\n"
                                       "INFO  conn\n"
                                       "ERROR\\[" +
                                       kTimeSecs +
                                       "\\] vorn_Logger\\.cpp:\\d+ "
                                       "Log messages have been dropped\\. count=5\n\n"
                                       "INFO  conn\\.cpp:42 after\n")))
        << c;
}

TEST(vorn_LogDestination, StandardStreamsAndUnopenableFile) {
    qv_test::TempDir dir;
    EXPECT_EQ(0, vorn::Detail::logger_set_destination(dir.str() + "/a.log", true));
    EXPECT_EQ(dir.str() + "/a.log", vorn::Detail::logger_file_name());
    EXPECT_TRUE(vorn::Detail::logger_append());
    EXPECT_EQ(0, vorn::Detail::logger_set_destination("stdout", false));
    EXPECT_EQ("", vorn::Detail::logger_file_name());

    // A file that cannot be opened leaves standard error as the stream.
    std::string path = dir.write("b.log", "old content").string();
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, vorn::Detail::logger_set_destination("stderr", false));
    std::string missing = dir.str() + "/nodir/c.log";
    EXPECT_EQ(ENOENT, vorn::Detail::logger_set_destination(missing, false));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("Logger::open Unable to open " + missing + " err:2"))
        << err;
    EXPECT_EQ("", vorn::Detail::logger_file_name());

    // Opening without append moves an existing file aside.
    EXPECT_EQ(0, vorn::Detail::logger_set_destination(path, false));
    EXPECT_EQ("old content", read_file(path + ".old"));
    EXPECT_EQ("", read_file(path));
    vorn::Detail::logger_close_destination();
}
