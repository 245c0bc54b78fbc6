// The logger's control: the "LOGGER.*" commands and their replies, opening
// and closing the log, the LOGGER_* environment (at load and at every open),
// the application id, shell output, and commands sent over the control bus
// from another process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qv_bus_test_util.h"
#include "qv_hang_guard.h"
#include "qv_lease_holder.h"
#include "qv_test_util.h"
#include "vorn/bus/vorn_PostOffice.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/logctl/internal/vorn_LoggerControl.h"
#include "vorn/logwrite/internal/vorn_LoggerAccess.h"
#include "vorn/proc/vorn_LibHooks.h"

using vorn::Logger;
using vorn::PostOffice;

namespace {

// The level as the library reads it: the bus thread may change it meanwhile.
uint32_t current_level() {
    return static_cast<uint32_t>(__atomic_load_n(&vorn::g_currloglevel, __ATOMIC_RELAXED));
}

// Runs one command as the bus handler does: bus lock, then logger lock.
std::string command(const std::string& subj, const std::string& body) {
    PostOffice::lock();
    pthread_mutex_lock(&vorn::vorn_logger_lock);
    std::string reply = vorn::Detail::logger_command(subj, body);
    pthread_mutex_unlock(&vorn::vorn_logger_lock);
    PostOffice::unlock();
    return reply;
}

std::string control_read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream os;
    os << in.rdbuf();
    return os.str();
}

uint32_t time_flags() {
    vorn::LogTimestampFlags f = Logger::timestamps(vorn::VORN_LOG_TIME_NONE);
    Logger::timestamps(f);
    return f;
}

std::mutex g_control_seen_mx;
std::vector<std::string> g_control_seen;
void control_capture_sink(const Logger::Message* recs, size_t n) {
    std::lock_guard<std::mutex> g(g_control_seen_mx);
    for (size_t i = 0; i < n; ++i) g_control_seen.push_back(recs[i].m_msg);
}

// Every test that opens the log brings the bus up: on a port of its own.
class LoggerControl : public ::testing::Test {
protected:
    void SetUp() override {
        PostOffice::listen_port = qv_test::free_udp_port();
        PostOffice::listen_mcast_ip = static_cast<int>(qv_test::kBusGroup);
    }
    qv_test::TempDir dir;
};

TEST_F(LoggerControl, HelpTextIsTenAlignedLines) {
    std::string help = vorn::Detail::logger_help_text;
    EXPECT_EQ(help,
              "LOGGER.DEBUG         [category] [filter]\n"
              "LOGGER.DEBUG_ALL     Turn on all the categories\n"
              "LOGGER.PRINT         Prints the current debugs\n"
              "LOGGER.CLEAR         Clear all the debugs\n"
              "LOGGER.SEVERITY      [ALL|DEBUG|INFO|WARN|ERROR|PANIC|NONE]\n"
              "LOGGER.LIMIT         {specify log limit in MB}\n"
              "LOGGER.OPEN          [filename] re-opens the Logger\n"
              "LOGGER.TSTAMP        {none|sec|msec|usec|gmt to turn on timestamps}\n"
              "LOGGER.THREAD_ID     {true|false to log thread id}\n"
              "LOGGER.LINE_NUM      {true|false to log file/line information}");
}

TEST_F(LoggerControl, LimitSeverityAndUnknownSubject) {
    EXPECT_EQ(command("LOGGER.LIMIT", "0"), "ERROR: Invalid logger limit: 0");
    EXPECT_EQ(command("LOGGER.LIMIT", "abc"), "ERROR: Invalid logger limit: 0");
    size_t old = Logger::get_max_size();
    EXPECT_EQ(command("LOGGER.LIMIT", "1"),
              "Changed limit from " + std::to_string(old) + " to 1000000");
    EXPECT_EQ(Logger::get_max_size(), 1000000u);
    EXPECT_EQ(command("LOGGER.LIMIT", "  2MB"), "Changed limit from 1000000 to 2000000");
    EXPECT_EQ(Logger::get_max_size(), 2000000u);

    EXPECT_EQ(command("LOGGER.SEVERITY", "warn"), "Log Severity changed to VORN_LOG_WARN");
    EXPECT_EQ(current_level(), 3u);
    EXPECT_EQ(command("LOGGER.SEVERITY", "raw"), "ERROR: Invalid severity: RAW");
    // The reply carries the upper-cased body as given (only the log escapes).
    EXPECT_EQ(command("LOGGER.SEVERITY", "a\\b\tc"), "ERROR: Invalid severity: A\\B\tC");
    EXPECT_EQ(current_level(), 3u);
    EXPECT_EQ(command("LOGGER.SEVERITY", "ALL"), "Log Severity changed to VORN_LOG_ALL");
    EXPECT_EQ(current_level(), 0u);
    EXPECT_EQ(command("LOGGER.SEVERITY", "none"), "Log Severity changed to VORN_LOG_NONE");
    EXPECT_EQ(current_level(), 6u);

    EXPECT_EQ(command("LOGGER.NOPE", "x"), "Invalid Logger Subject: LOGGER.NOPE");
    EXPECT_EQ(command("LOGGER.severity", "warn"), "Invalid Logger Subject: LOGGER.severity");
}

// The byte count is N times 1000000; a count that does not fit in size_t is
// refused like 0, and the limit stays.
TEST_F(LoggerControl, LimitRefusesSizesThatDoNotFit) {
    const struct {
        const char* body;
        const char* reply;  // null: accepted, the limit becomes `limit`
        size_t limit;
    } cases[] = {
        {"5", nullptr, 5000000u},
        {"18446744073709", nullptr, 18446744073709000000u},  // the largest that fits
        {"00000000000000000000007", nullptr, 7000000u},
        {"18446744073710", "ERROR: Invalid logger limit: 18446744073710000000", 0},
        {"18446744073709551616", "ERROR: Invalid logger limit: 18446744073709551616000000", 0},
        {" 000099999999999999999999999x",
         "ERROR: Invalid logger limit: 99999999999999999999999000000", 0},
        {"-1", "ERROR: Invalid logger limit: 0", 0},
        {"+1", "ERROR: Invalid logger limit: 0", 0},
        {"", "ERROR: Invalid logger limit: 0", 0},
        {"MB", "ERROR: Invalid logger limit: 0", 0},
    };
    for (const auto& c : cases) {
        Logger::set_max_size(1234567);
        std::string reply = command("LOGGER.LIMIT", c.body);
        if (c.reply == nullptr) {
            EXPECT_EQ(reply, "Changed limit from 1234567 to " + std::to_string(c.limit)) << c.body;
            EXPECT_EQ(Logger::get_max_size(), c.limit) << c.body;
        } else {
            EXPECT_EQ(reply, c.reply) << c.body;
            EXPECT_EQ(Logger::get_max_size(), 1234567u) << c.body;
        }
    }
}

TEST_F(LoggerControl, LimitFromTheEnvironmentThatDoesNotFitIsRefused) {
    qv_test::ScopedEnv limit("LOGGER_LIMIT", "18446744073710");
    Logger::set_log_sink(control_capture_sink);
    Logger::set_max_size(40000000);
    ASSERT_EQ(Logger::open(dir.str() + "/app.log", false), 0);
    EXPECT_EQ(Logger::get_max_size(), 40000000u);
    Logger::close();
    std::lock_guard<std::mutex> g(g_control_seen_mx);
    EXPECT_NE(std::find(g_control_seen.begin(), g_control_seen.end(),
                        "LOGGER.LIMIT 18446744073710 <ENVIRONMENT> reply ==>\n"
                        "ERROR: Invalid logger limit: 18446744073710000000"),
              g_control_seen.end())
        << ::testing::PrintToString(g_control_seen);
}

TEST_F(LoggerControl, OutsideTextInCommandLinesIsEscaped) {
    qv_test::ScopedEnv severity("LOGGER_SEVERITY", "bad\nERROR forged\r");
    Logger::set_log_sink(control_capture_sink);
    ASSERT_EQ(Logger::open(dir.str() + "/app.log", false), 0);
    Logger::close();
    EXPECT_EQ(command("LOGGER.OPEN", "x\ny"), "ERROR: opening logfile: x\\ny");
    std::lock_guard<std::mutex> g(g_control_seen_mx);
    EXPECT_NE(std::find(g_control_seen.begin(), g_control_seen.end(),
                        "LOGGER.SEVERITY BAD\\nERROR FORGED\\r <ENVIRONMENT> reply ==>\n"
                        "ERROR: Invalid severity: BAD\\nERROR FORGED\\r"),
              g_control_seen.end())
        << ::testing::PrintToString(g_control_seen);
}

TEST_F(LoggerControl, TimestampsThreadIdAndLineNumbers) {
    const struct {
        const char* body;
        const char* reply;
        uint32_t flags;
    } cases[] = {
        {"msec | utc", "Start logging timestamps",
         vorn::VORN_LOG_TIME_MSECS | vorn::VORN_LOG_TIME_UTC},
        {"gmt", "Stop logging timestamps", vorn::VORN_LOG_TIME_UTC},  // UTC is kept
        {"none", "Stop logging timestamps", vorn::VORN_LOG_TIME_UTC},
        {" USEC|sec | local ", "Start logging timestamps",
         vorn::VORN_LOG_TIME_USECS | vorn::VORN_LOG_TIME_SECS},
        {"utc", "Stop logging timestamps", vorn::VORN_LOG_TIME_UTC},
        {"||", "Stop logging timestamps", vorn::VORN_LOG_TIME_UTC},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(command("LOGGER.TSTAMP", c.body), c.reply) << c.body;
        EXPECT_EQ(time_flags(), c.flags) << c.body;
    }

    EXPECT_EQ(command("LOGGER.THREAD_ID", "yes"), "Start logging thread-id");
    EXPECT_TRUE(Logger::log_thread_id(true));
    EXPECT_EQ(command("LOGGER.THREAD_ID", ""), "Stop logging thread-id");
    EXPECT_FALSE(Logger::log_thread_id(false));
    EXPECT_EQ(command("LOGGER.LINE_NUM", "FALSE"), "Stop logging file/line information");
    EXPECT_FALSE(Logger::log_lineno(false));
    EXPECT_EQ(command("LOGGER.LINE_NUM", "7"), "Start logging file/line information");
    EXPECT_TRUE(Logger::log_lineno(true));
}

TEST_F(LoggerControl, DebugCommands) {
    EXPECT_EQ(command("LOGGER.DEBUG_ALL", "ignored"), "Debug set for DEB_ALL");
    EXPECT_EQ(__atomic_load_n(&vorn::g_logDebugFlags, __ATOMIC_RELAXED), 0xFFFFFFFFu);
    EXPECT_EQ(command("LOGGER.CLEAR", ""), "Debug's cleared");
    EXPECT_EQ(__atomic_load_n(&vorn::g_logDebugFlags, __ATOMIC_RELAXED), 0u);
    EXPECT_EQ(command("LOGGER.DEBUG", "trace postoffice"),
              "Debug set for DEB_TRACE filter: POSTOFFICE");
    EXPECT_TRUE(Logger::is_debug(vorn::DEB_TRACE, "POSTOFFICE"));
    EXPECT_FALSE(Logger::is_debug(vorn::DEB_TRACE, "OTHER"));
    EXPECT_NE(command("LOGGER.PRINT", "").find("TRACE"), std::string::npos);
}

TEST_F(LoggerControl, OpenAndCloseTheLogFile) {
    EXPECT_EQ(Logger::open("stdout", false), 0);
    EXPECT_EQ(Logger::get_filename(), "stdout");
    EXPECT_EQ(Logger::open("stderr", false), 0);
    EXPECT_EQ(Logger::get_filename(), "stderr");

    std::string path = dir.write("app.log", "old content\n").string();
    ASSERT_EQ(Logger::open(path, false), 0);
    EXPECT_EQ(Logger::get_filename(), path);
    EXPECT_EQ(control_read_file(path + ".old"), "old content\n");
    ASSERT_EQ(Logger::open(path, true), 0);  // reopened for appending
    VORN_WARN("appended line");
    Logger::close();
    EXPECT_EQ(Logger::get_filename(), "stderr");

    std::string text = control_read_file(path);
    std::string pid = std::to_string(getpid());
    size_t fresh = text.find(path + "[" + pid + "], Opened fresh");
    ASSERT_NE(fresh, std::string::npos) << text;
    EXPECT_NE(text.find(path + "[" + pid + "], Opened fresh", fresh + 1), std::string::npos)
        << text;
    EXPECT_NE(text.find(vorn_label), std::string::npos);
    EXPECT_NE(text.find("appended line"), std::string::npos);
    EXPECT_NE(text.find(path + "[" + pid + "] Closing Log"), std::string::npos) << text;
    EXPECT_EQ(text.find("old content"), std::string::npos);
}

TEST_F(LoggerControl, OpenReportsFailureWhenTheFileDoesNotOpen) {
    std::string path = dir.str() + "/missing/dir/app.log";
    EXPECT_EQ(Logger::open(path, false), ENOENT);
    EXPECT_EQ(Logger::get_filename(), "stderr");
    EXPECT_FALSE(std::filesystem::exists(path + ".old"));
    Logger::close();
}

// A directory under the log's name is neither opened nor moved aside.
TEST_F(LoggerControl, OpenOfADirectoryFailsAndLeavesItInPlace) {
    std::string path = dir.write("app.log/keep", "kept").parent_path().string();
    for (bool append : {false, true}) {
        EXPECT_EQ(Logger::open(path, append), EISDIR) << append;
        EXPECT_EQ(Logger::get_filename(), "stderr");
        EXPECT_EQ(control_read_file(path + "/keep"), "kept");
        EXPECT_FALSE(std::filesystem::exists(path + ".old"));
    }
    Logger::close();
}

TEST_F(LoggerControl, CloseClearsDebugFilters) {
    std::string path = dir.str() + "/app.log";
    ASSERT_EQ(Logger::open(path, false), 0);
    Logger::set_debug(vorn::DEB_TRACE, "X");
    Logger::close();
    EXPECT_EQ(__atomic_load_n(&vorn::g_logDebugFlags, __ATOMIC_RELAXED), 0u);
}

TEST_F(LoggerControl, OpenCommandOnlyReopensTheCurrentFile) {
    ASSERT_EQ(Logger::open("stderr", false), 0);
    EXPECT_EQ(command("LOGGER.OPEN", ""), "ERROR: Logfile is opened as stdout and or stderr");

    std::string path = dir.write("app.log", "").string();
    std::string other = dir.str() + "/elsewhere.log";
    EXPECT_EQ(command("LOGGER.OPEN", other), "ERROR: opening logfile: " + other);
    EXPECT_FALSE(std::filesystem::exists(other));

    ASSERT_EQ(Logger::open(path, true), 0);
    VORN_WARN("before reopen");
    EXPECT_EQ(command("LOGGER.OPEN", other), "ERROR: opening logfile: " + other);
    EXPECT_FALSE(std::filesystem::exists(other));
    EXPECT_EQ(Logger::get_filename(), path);
    EXPECT_EQ(command("LOGGER.OPEN", ""), "Opened logfile: " + path);
    EXPECT_EQ(command("LOGGER.OPEN", path), "Opened logfile: " + path);
    Logger::close();
    EXPECT_NE(control_read_file(path).find("before reopen"),
              std::string::npos);  // append flag kept
}

TEST_F(LoggerControl, EnvironmentIsAppliedAgainAtEveryOpen) {
    qv_test::ScopedEnv async("LOGGER_ASYNC", "no");
    qv_test::ScopedEnv limit("LOGGER_LIMIT", "3");
    qv_test::ScopedEnv severity("LOGGER_SEVERITY", "info");
    qv_test::ScopedEnv trace("LOGGER_DEBUG_TRACE", "");
    qv_test::ScopedEnv timer("LOGGER_DEBUG_TIMER", "postoffice");
    Logger::set_log_sink(control_capture_sink);
    Logger::set_max_size(40000000);

    std::string path = dir.str() + "/app.log";
    ASSERT_EQ(Logger::open(path, false), 0);
    EXPECT_FALSE(vorn::Detail::logger_async());
    EXPECT_FALSE(vorn::Detail::logger_writer_running());
    EXPECT_EQ(Logger::get_max_size(), 3000000u);
    EXPECT_EQ(current_level(), 2u);
    EXPECT_TRUE(Logger::is_debug(vorn::DEB_TRACE));
    EXPECT_FALSE(Logger::is_debug(vorn::DEB_TRACE, "ANYTHING"));  // enabled without a filter
    EXPECT_TRUE(Logger::is_debug(vorn::DEB_TIMER, "POSTOFFICE"));
    EXPECT_FALSE(Logger::is_debug(vorn::DEB_TIMER, "OTHER"));
    {
        std::lock_guard<std::mutex> g(g_control_seen_mx);
        bool found = false;
        for (const std::string& s : g_control_seen)
            found = found || s == "LOGGER.LIMIT 3 <ENVIRONMENT> reply ==>\nChanged limit from "
                                  "40000000 to 3000000";
        EXPECT_TRUE(found) << ::testing::PrintToString(g_control_seen);
    }

    // Changes made in between are overridden by the next open.
    Logger::log_level(vorn::VORN_LOG_ERROR);
    Logger::set_max_size(5000000);
    ASSERT_EQ(Logger::open(path, true), 0);
    EXPECT_EQ(current_level(), 2u);
    EXPECT_EQ(Logger::get_max_size(), 3000000u);
    Logger::close();
}

// LOGGER_ASYNC other than the four words reads as a decimal number with
// strtol: on when it is not 0, also past the range of an int.
TEST_F(LoggerControl, AsyncSettingReadsANumberWithStrtol) {
    const struct {
        const char* text;
        bool on;
    } cases[] = {
        {"YES", true}, {"No", false},  {"0", false},         {"-3", true},
        {" 7x", true}, {"abc", false}, {"4294967296", true}, {"99999999999999999999", true}};
    for (const auto& c : cases) {
        qv_test::ScopedEnv async("LOGGER_ASYNC", c.text);
        vorn::Detail::logger_set_async(!c.on);
        ASSERT_EQ(Logger::open("stderr", false), 0);
        EXPECT_EQ(vorn::Detail::logger_async(), c.on) << c.text;
        Logger::close();
    }
}

// Runs this test binary again with `env` added, on test `name` only.
int run_self_with_env(const std::string& name, const std::vector<std::string>& env) {
    pid_t child = fork();
    if (child == 0) {
        for (const std::string& kv : env) putenv(const_cast<char*>(kv.c_str()));
        std::string filter = "--gtest_filter=" + name;
        execl("/proc/self/exe", "logger_control_test", filter.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(LoggerControlLoad, EnvironmentIsAppliedAtLoad) {
    if (getenv("VORN_LOADTIME_CHILD") != nullptr) {
        // Nothing was called yet: the static reader applied these.
        EXPECT_EQ(time_flags(), vorn::VORN_LOG_TIME_USECS | vorn::VORN_LOG_TIME_UTC);
        EXPECT_TRUE(Logger::is_debug(vorn::DEB_TRACE, "POSTOFFICE"));
        EXPECT_FALSE(Logger::is_debug(vorn::DEB_TRACE, "OTHER"));
        EXPECT_FALSE(vorn::Detail::logger_async());
        EXPECT_EQ(current_level(), 3u);
        return;
    }
    EXPECT_EQ(run_self_with_env(
                  "LoggerControlLoad.EnvironmentIsAppliedAtLoad",
                  {"VORN_LOADTIME_CHILD=1", "LOGGER_TSTAMP=usec|utc",
                   "LOGGER_DEBUG_TRACE=postoffice", "LOGGER_ASYNC=no", "LOGGER_SEVERITY=warn"}),
              0);
}

TEST_F(LoggerControl, ApplicationId) {
    std::string id = Logger::get_app_id();
    std::regex shape("vorn_logger_control_test:" + std::to_string(getpid()) +
                     "\\[[^@]*@[^\\]]+\\]");
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    const char* p = Logger::get_app_id();
    EXPECT_EQ(p, Logger::get_app_id());  // stable pointer

    Logger::set_app_id(std::string(300, 'a'));
    EXPECT_EQ(std::string(Logger::get_app_id()), std::string(255, 'a'));
    Logger::set_app_id("mine");
    EXPECT_STREQ(p, "mine");
}

TEST_F(LoggerControl, ShellOutputReachesTheLogOnlyAtLevelAll) {
    qv_test::ScopedEnv async("LOGGER_ASYNC", "no");
    std::string path = dir.str() + "/app.log";
    ASSERT_EQ(Logger::open(path, false), 0);
    Logger::log_level(vorn::VORN_LOG_INFO);
    Logger::log_shell_cmd("echo hidden");
    Logger::log_level(vorn::VORN_LOG_ALL);
    Logger::log_shell_cmd("echo hello; echo world");
    Logger::close();
    std::string text = control_read_file(path);
    EXPECT_EQ(text.find("hidden"), std::string::npos);
    EXPECT_NE(text.find("hello\nworld\n\n"), std::string::npos) << text;
}

// Collects the bus answers sent to this process.
struct Replies {
    std::mutex mx;
    std::vector<std::pair<std::string, std::string>> got;  // subject, body

    static void cb(unsigned int, const std::string&, const std::string& subj,
                   const std::string& body, void* closure) {
        Replies* r = static_cast<Replies*>(closure);
        std::lock_guard<std::mutex> g(r->mx);
        r->got.emplace_back(subj, body);
    }
    bool wait_for(size_t n) {
        return qv_test::wait_until([&] {
            std::lock_guard<std::mutex> g(mx);
            return got.size() >= n;
        });
    }
    std::pair<std::string, std::string> at(size_t i) {
        std::lock_guard<std::mutex> g(mx);
        return got.at(i);
    }
};

TEST_F(LoggerControl, OpenSubscribesAndCloseUnsubscribes) {
    Replies replies;
    unsigned int id = 0;
    ASSERT_EQ(PostOffice::subscribe("%REPLY.>", "", Replies::cb, &replies, &id, true, true), 0);
    ASSERT_EQ(PostOffice::post("", "LOGGER.LIMIT", "5"), 0);
    ASSERT_TRUE(replies.wait_for(1));
    EXPECT_EQ(replies.at(0).first, "%REPLY.NAK.LOGGER.LIMIT");  // no log opened: no logger commands

    std::string path = dir.str() + "/app.log";
    ASSERT_EQ(Logger::open(path, false), 0);
    ASSERT_EQ(PostOffice::post("", "logger.thread_id", "yes"), 0);
    ASSERT_TRUE(replies.wait_for(2));
    EXPECT_EQ(replies.at(1), std::make_pair(std::string("%REPLY.ACK.LOGGER.THREAD_ID"),
                                            std::string("Start logging thread-id")));

    Logger::close();
    ASSERT_EQ(PostOffice::post("", "LOGGER.THREAD_ID", "no"), 0);
    ASSERT_TRUE(replies.wait_for(3));
    EXPECT_EQ(replies.at(2),
              std::make_pair(std::string("%REPLY.NAK.LOGGER.THREAD_ID"),
                             std::string("ERROR: No subscriptions for this subject")));
    EXPECT_TRUE(Logger::log_thread_id(false));

    ASSERT_EQ(Logger::open(path, true), 0);  // subscribes again
    ASSERT_EQ(PostOffice::post("", "LOGGER.THREAD_ID", "no"), 0);
    ASSERT_TRUE(replies.wait_for(4));
    EXPECT_EQ(replies.at(3).second, "Stop logging thread-id");
    Logger::close();
}

bool on_bus_reader() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return std::string(name) == "vorn_PostOffice";
}

// Close with the bus lock held directly (not through the bus), while a
// command's delivery thread has been started and waits for that lock: close
// waits for nothing, and the command, which gets going only after the logger
// left the bus, does nothing (no reply, no setting changed). The close runs
// on the bus reader, from the debug line of the negative acknowledgement it
// sends for a second "LOGGER.*" subscription right after starting the
// command's thread; records are logged under the logger's lock meanwhile.
TEST_F(LoggerControl, CloseWaitsForNoCommandEvenUnderTheBusLock) {
    static std::atomic<bool> closed{false};
    vorn::Detail::logger_set_async(false);  // records reach the sink on the reader
    ASSERT_EQ(Logger::open(dir.str() + "/app.log", false), 0);
    Replies replies;
    unsigned int id = 0;
    ASSERT_EQ(PostOffice::subscribe("%REPLY.>", "", Replies::cb, &replies, &id, true, true), 0);
    ASSERT_EQ(
        PostOffice::subscribe(
            "LOGGER.*", "",
            [](unsigned int, const std::string&, const std::string&, const std::string&, void*) {},
            nullptr, &id, false, true),
        0);
    ASSERT_FALSE(Logger::log_thread_id(false));
    Logger::log_level(vorn::VORN_LOG_DEBUG);
    Logger::set_debug(vorn::DEB_OUTPUT, "POSTOFFICE");
    Logger::LoggingFunction old = Logger::set_log_sink([](const Logger::Message* r, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            if (closed || !on_bus_reader() || r[i].m_msg.find("post() sock:") == std::string::npos)
                continue;
            closed = true;
            qv_test::LoggingUnderLoggerLock logging("under the logger lock");
            pthread_mutex_lock(&vorn::vorn_global_lock_r);
            {
                qv_test::HangGuard guard("Logger::close with the bus lock held");
                Logger::close();
            }
            pthread_mutex_unlock(&vorn::vorn_global_lock_r);
        }
    });
    ASSERT_EQ(PostOffice::post("", "LOGGER.THREAD_ID", "yes"), 0);
    ASSERT_TRUE(replies.wait_for(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Logger::set_log_sink(old);
    EXPECT_TRUE(closed.load());
    EXPECT_EQ(replies.at(0).first, "%REPLY.NAK.LOGGER.THREAD_ID");
    std::lock_guard<std::mutex> g(replies.mx);
    EXPECT_EQ(replies.got.size(), 1u);
    EXPECT_FALSE(Logger::log_thread_id(false));
    EXPECT_EQ(Logger::get_filename(), "stderr");
}

// Once close has stopped the writer it keeps the logger's lock to its end:
// no open can run between, which close would then undo in part (closing the
// new file and leaving its writer and subscription behind). Here the writer's
// exit record holds close in its join while this thread takes the logger's
// lock; then, while close goes on, this thread tries the bus lock without
// waiting: an open that gets it runs in close's window. Either way the open
// called last must leave its file open, with a writer and a subscription.
TEST_F(LoggerControl, CloseLetsNoOpenRunBetweenStoppingTheWriterAndItsEnd) {
    static std::mutex gate_mx;
    static std::condition_variable gate_cv;
    static bool holding = false, gate_open = false;
    vorn::Detail::logger_set_async(true);
    const std::string first = dir.str() + "/first.log", second = dir.str() + "/second.log";
    ASSERT_EQ(Logger::open(first, false), 0);
    ASSERT_TRUE(vorn::Detail::logger_writer_running());
    Logger::log_level(vorn::VORN_LOG_INFO);
    // The writer's exit record comes only once close has stopped it.
    Logger::LoggingFunction old = Logger::set_log_sink([](const Logger::Message* r, size_t n) {
        if (n != 1 || r[0].m_msg != "Exiting logging thread.\n") return;
        std::unique_lock<std::mutex> lock(gate_mx);
        if (gate_open) return;
        holding = true;
        gate_cv.notify_all();
        gate_cv.wait(lock, [] { return gate_open; });
    });
    std::thread closer([] { Logger::close(); });
    {
        std::unique_lock<std::mutex> lock(gate_mx);
        ASSERT_TRUE(gate_cv.wait_for(lock, std::chrono::seconds(5), [] { return holding; }));
    }
    pthread_mutex_lock(&vorn::vorn_logger_lock);
    {
        std::lock_guard<std::mutex> lock(gate_mx);
        gate_open = true;
    }
    gate_cv.notify_all();
    bool opened_in_window = false;
    for (int i = 0; i < 100 && !opened_in_window; ++i) {
        if (pthread_mutex_trylock(&vorn::vorn_global_lock_r) == 0) {
            EXPECT_EQ(Logger::open(second, false), 0);
            pthread_mutex_unlock(&vorn::vorn_global_lock_r);
            opened_in_window = true;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    std::thread opener;
    if (!opened_in_window) opener = std::thread([&] { EXPECT_EQ(Logger::open(second, false), 0); });
    pthread_mutex_unlock(&vorn::vorn_logger_lock);
    closer.join();
    if (opener.joinable()) opener.join();
    Logger::set_log_sink(old);

    EXPECT_FALSE(opened_in_window);
    EXPECT_EQ(Logger::get_filename(), second);
    EXPECT_TRUE(vorn::Detail::logger_writer_running());
    Replies replies;
    unsigned int id = 0;
    ASSERT_EQ(PostOffice::subscribe("%REPLY.>", "", Replies::cb, &replies, &id, true, true), 0);
    ASSERT_EQ(PostOffice::post("", "LOGGER.LINE_NUM", "yes"), 0);
    ASSERT_TRUE(replies.wait_for(1));
    EXPECT_EQ(replies.at(0).first, "%REPLY.ACK.LOGGER.LINE_NUM");
    Logger::close();
}

// After "stdout", a log file that a roll cannot reopen leaves standard error
// as the stream: the name answered is "stderr".
TEST_F(LoggerControl, FilenameIsStderrWhenARollCannotReopenAfterStdout) {
    ASSERT_EQ(Logger::open("stdout", false), 0);
    EXPECT_EQ(Logger::get_filename(), "stdout");
    const std::string path = dir.str() + "/app.log";
    ASSERT_EQ(Logger::open(path, false), 0);
    EXPECT_EQ(Logger::get_filename(), path);
    // The writer thread's batch of the opening lines checks the size too: it
    // is written before the limit drops, so the roll is the capture's.
    ASSERT_TRUE(qv_test::wait_until(
        [&] { return control_read_file(path).find("@(#)") != std::string::npos; }));
    // A directory in the file's place can be neither moved aside nor opened.
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    Logger::set_max_size(0);
    testing::internal::CaptureStderr();
    Logger::log(vorn::VORN_LOG_WARN, "first line");
    Logger::log(vorn::VORN_LOG_WARN, "past the limit");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Unable to re-open e:" + std::to_string(EISDIR)), std::string::npos) << err;
    EXPECT_EQ(Logger::get_filename(), "stderr");
    Logger::close();
}

// Standard error into a file while the object lives. The switches are made
// under vorn_logger_lock, which every write of the logger's holds.
class StderrToFile {
public:
    explicit StderrToFile(const std::string& path) {
        const int fd =
            open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
        pthread_mutex_lock(&vorn::vorn_logger_lock);
        fflush(stderr);
        m_saved = dup(2);
        dup2(fd, 2);
        pthread_mutex_unlock(&vorn::vorn_logger_lock);
        close(fd);
    }
    ~StderrToFile() {
        pthread_mutex_lock(&vorn::vorn_logger_lock);
        fflush(stderr);
        dup2(m_saved, 2);
        pthread_mutex_unlock(&vorn::vorn_logger_lock);
        close(m_saved);
    }
    StderrToFile(const StderrToFile&) = delete;
    StderrToFile& operator=(const StderrToFile&) = delete;

private:
    int m_saved = -1;
};

bool has_line_ending(const std::string& text, const std::string& tail) {
    return text.find(" " + tail + "\n") != std::string::npos;
}

// The file under the log's name is replaced by a new one on which another
// process (a file server, a sync tool) holds a read lease, with the old file
// removed, or moved aside; the log is past its limit. The writer's opens fail
// while the kernel breaks the lease: the name is busy, not gone. No line is
// lost (the one written meanwhile goes into the old file while it has a name,
// else to standard error), the lines after the lease is given up are in the
// file under the name (the first one perhaps rolled to ".old" at the limit),
// and the log keeps its name.
TEST_F(LoggerControl, LeasedFileUnderTheNameIsTakenOnceTheLeaseIsGivenUp) {
    for (const bool moved : {false, true}) {
        SCOPED_TRACE(moved ? "the old file moved aside" : "the old file removed");
        const std::string path = dir.str() + (moved ? "/moved.log" : "/removed.log");
        const std::string aside = path + ".aside";
        const std::string err_path = path + ".stderr";
        // The file under the name and the one a roll at the limit moved aside.
        const auto log_files = [&] {
            return control_read_file(path + ".old") + control_read_file(path);
        };
        ASSERT_EQ(Logger::open(path, false), 0);
        Logger::set_max_size(10);
        VORN_INFO("L1");
        ASSERT_TRUE(qv_test::wait_until([&] { return has_line_ending(log_files(), "L1"); }, 20000));
        if (moved) {
            ASSERT_EQ(0, rename(path.c_str(), aside.c_str()));
        }
        const std::string fresh = path + ".new";
        close(open(fresh.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_EQ(0, rename(fresh.c_str(), path.c_str()));
        qv_test::LeaseHolder lease(path.c_str());
        if (lease.error() == EINVAL) {
            Logger::close();
            GTEST_SKIP() << "no file leases on " << dir.str();
        }
        ASSERT_EQ(0, lease.error()) << "F_SETLEASE: " << strerror(lease.error());
        std::string in_err;
        {
            StderrToFile err(err_path);
            VORN_INFO("L2");
            EXPECT_TRUE(lease.broken(20000));
            EXPECT_TRUE(qv_test::wait_until(
                [&] {
                    return has_line_ending(control_read_file(err_path), "L2") ||
                           has_line_ending(control_read_file(aside), "L2") ||
                           has_line_ending(log_files(), "L2");
                },
                20000));
            ASSERT_TRUE(lease.release(20000));
            VORN_INFO("L3");
            EXPECT_TRUE(qv_test::wait_until(
                [&] {
                    return has_line_ending(control_read_file(err_path), "L3") ||
                           has_line_ending(log_files(), "L3");
                },
                20000));
            Logger::set_max_size(40000000);  // no roll moves the next line aside
            VORN_INFO("L4");
            EXPECT_TRUE(qv_test::wait_until(
                [&] {
                    return has_line_ending(control_read_file(err_path), "L4") ||
                           has_line_ending(log_files(), "L4");
                },
                20000));
            EXPECT_EQ(Logger::get_filename(), path);
        }
        in_err = control_read_file(err_path);
        EXPECT_TRUE(has_line_ending(moved ? control_read_file(aside) : in_err, "L2")) << in_err;
        EXPECT_TRUE(has_line_ending(log_files(), "L3")) << log_files();
        EXPECT_TRUE(has_line_ending(control_read_file(path), "L4")) << control_read_file(path);
        EXPECT_EQ(in_err.find("Unable to re-open"), std::string::npos) << in_err;
        Logger::close();
    }
}

// Writes one length-prefixed text to a pipe, and reads it back.
void put_text(int fd, const std::string& s) {
    uint32_t n = static_cast<uint32_t>(s.size());
    (void)!write(fd, &n, sizeof n);
    (void)!write(fd, s.data(), s.size());
}
bool get_text(int fd, std::string* s) {
    uint32_t n = 0;
    if (read(fd, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) return false;
    s->resize(n);
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, &(*s)[got], n - got);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

TEST_F(LoggerControl, LoggerObeysCommandsFromAnotherProcess) {
    std::string path = dir.str() + "/app.log";
    std::string other = dir.str() + "/other.log";
    int ready[2], results[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(results), 0);

    pid_t child = fork();
    if (child == 0) {
        // The commanding process: sends each command to the logger's process
        // and passes the answer's subject and body back.
        char c;
        if (read(ready[0], &c, 1) != 1) _exit(2);
        Replies replies;
        unsigned int id = 0;
        if (PostOffice::subscribe("%REPLY.>", "", Replies::cb, &replies, &id, true, true) != 0)
            _exit(3);
        const std::string to = std::to_string(getppid()) + ":";
        const std::pair<const char*, std::string> commands[] = {
            {"LOGGER.LIMIT", "0"}, {"LOGGER.OPEN", other}, {"LOGGER.OPEN", ""},
            {"LOGGER.BOGUS", "x"}, {"_HELP", ""},          {"logger.severity", "warn"},
        };
        size_t n = 0;
        for (const auto& cmd : commands) {
            PostOffice::post(to, cmd.first, cmd.second);
            if (!replies.wait_for(++n)) _exit(4);
            put_text(results[1], replies.at(n - 1).first);
            put_text(results[1], replies.at(n - 1).second);
        }
        _exit(0);
    }

    ASSERT_EQ(Logger::open(path, true), 0);
    ASSERT_EQ(write(ready[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    std::vector<std::string> got;
    std::string s;
    for (int i = 0; i < 12 && get_text(results[0], &s); ++i) got.push_back(s);
    ASSERT_EQ(got.size(), 12u);
    EXPECT_EQ(got[0], "%REPLY.ACK.LOGGER.LIMIT");
    EXPECT_EQ(got[1], "ERROR: Invalid logger limit: 0");
    EXPECT_EQ(got[2], "%REPLY.ACK.LOGGER.OPEN");
    EXPECT_EQ(got[3], "ERROR: opening logfile: " + other);
    EXPECT_EQ(got[4], "%REPLY.ACK.LOGGER.OPEN");
    EXPECT_EQ(got[5], "Opened logfile: " + path);
    EXPECT_EQ(got[6], "%REPLY.ACK.LOGGER.BOGUS");
    EXPECT_EQ(got[7], "Invalid Logger Subject: LOGGER.BOGUS");
    EXPECT_EQ(got[8], "%REPLY.ACK._HELP");
    EXPECT_NE(got[9].find(std::string("LOGGER.*             <reply: true mt: true>\n") +
                          vorn::Detail::logger_help_text + "\n"),
              std::string::npos)
        << got[9];
    EXPECT_EQ(got[10], "%REPLY.ACK.LOGGER.SEVERITY");
    EXPECT_EQ(got[11], "Log Severity changed to VORN_LOG_WARN");

    EXPECT_EQ(current_level(), 3u);
    EXPECT_FALSE(std::filesystem::exists(other));
    Logger::close();
    std::string text = control_read_file(path);
    EXPECT_NE(text.find("LOGGER.LIMIT 0 <" + std::to_string(child) + ":?"), std::string::npos)
        << text;
}

}  // namespace
