// The record library's log hooks over the framework logger: opening the log
// writes the banner, the direct writer's line and its level filter, the
// level and size setters, and rt_log_p's records (cut to the given length,
// PANIC delivered in the caller's thread, the rest through the writer).
// Each case opens the process log: the file is ISOLATED.
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qv_test_util.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/rt/vorn_RT_Properties.h"

using vorn::JQW;

namespace {

// What a test sink saw of one record, and on which thread it was delivered.
struct LhRecord {
    std::string text;
    vorn::LogLevel level;
    std::string file;
    int line;
    bool on_caller;
};

std::mutex g_lh_mutex;
std::vector<LhRecord> g_lh_records;
pthread_t g_lh_caller;

// Keeps the records of the test's own calls (file "app.cpp"): the lines that
// opening the log queued may still arrive.
void lh_sink(const vorn::Logger::Message* records, size_t count) {
    std::lock_guard<std::mutex> guard(g_lh_mutex);
    for (size_t i = 0; i < count; ++i)
        if (records[i].m_file == "app.cpp")
            g_lh_records.push_back({records[i].m_msg, records[i].m_level, records[i].m_file,
                                    records[i].m_line,
                                    pthread_equal(pthread_self(), g_lh_caller) != 0});
}

std::vector<LhRecord> lh_snapshot() {
    std::lock_guard<std::mutex> guard(g_lh_mutex);
    return g_lh_records;
}

std::vector<std::string> lh_read_lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(RT_LogHooks, OpenWritesTheBannerAndLogWritesOneDirectLine) {
    qv_test::TempDir dir;
    EXPECT_EQ(JQW::log_open((dir.str() + "/no/such/dir/rt.log").c_str(), false), vorn::RT_E_ACCESS);

    JQW::log_level(vorn::RT_LOG_INFO);
    EXPECT_EQ(JQW::log_level(static_cast<vorn::RT_LogLevel>(7)), vorn::RT_LOG_INFO);
    EXPECT_EQ(JQW::log_level(vorn::RT_LOG_INFO), vorn::RT_LOG_INFO);

    const std::string path = dir.str() + "/rt.log";
    ASSERT_EQ(JQW::log_open(path.c_str(), false), vorn::RT_NO_ERROR);
    JQW::log(vorn::RT_LOG_INFO, "direct line, not this", 11);
    JQW::log(vorn::RT_LOG_DEBUG, "below the level", 15);
    const size_t previous = JQW::log_set_max(1 << 20);
    EXPECT_EQ(JQW::log_set_max(previous), static_cast<size_t>(1 << 20));
    JQW::log_close();

    const std::vector<std::string> lines = lh_read_lines(path);
    std::ostringstream all;
    for (const std::string& l : lines) all << l << '\n';
    int banners = 0, direct = 0;
    for (const std::string& l : lines) {
        const std::string banner = hxqrt_label;
        if (l.size() >= banner.size() &&
            l.compare(l.size() - banner.size(), banner.size(), banner) == 0)
            ++banners;
        if (l.rfind("INFO", 0) == 0 && l.size() > 12 &&
            l.compare(l.size() - 12, 12, " direct line") == 0)
            ++direct;
    }
    EXPECT_EQ(banners, 1) << all.str();
    EXPECT_EQ(direct, 1) << all.str();
    EXPECT_EQ(all.str().find("not this"), std::string::npos);
    EXPECT_EQ(all.str().find("below the level"), std::string::npos);
    EXPECT_STREQ(hxqrt_label,
                 "@(#) release hxqrt library version 2.1.6 Build 1 built Apr 27 2020 @ 17:29:24 "
                 "by build");
}

TEST(RT_LogHooks, RecordsPassByLevelPanicInTheCallersThread) {
    qv_test::TempDir dir;
    ASSERT_EQ(JQW::log_open((dir.str() + "/rt.log").c_str(), false), vorn::RT_NO_ERROR);
    JQW::log_level(vorn::RT_LOG_INFO);
    g_lh_caller = pthread_self();
    vorn::Logger::LoggingFunction old = vorn::Logger::set_log_sink(&lh_sink);

    vorn::rt_log_p(vorn::RT_LOG_DEBUG, "dropped", 7, "/src/app.cpp", 1);
    vorn::rt_log_p(vorn::RT_LOG_PANIC, "panic! and more", 6, "/src/dir/app.cpp", 7);
    {
        const std::vector<LhRecord> now = lh_snapshot();
        ASSERT_EQ(now.size(), 1u);
        EXPECT_EQ(now[0].text, "panic!");
        EXPECT_EQ(now[0].level, vorn::VORN_LOG_PANIC);
        EXPECT_EQ(now[0].file, "app.cpp");
        EXPECT_EQ(now[0].line, 7);
        EXPECT_TRUE(now[0].on_caller);
    }

    vorn::rt_log_p(vorn::RT_LOG_WARN, "queued xyz", 6, "/src/app.cpp", 9);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (lh_snapshot().size() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::vector<LhRecord> all = lh_snapshot();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].text, "queued");
    EXPECT_EQ(all[1].level, vorn::VORN_LOG_WARN);
    EXPECT_EQ(all[1].line, 9);
    EXPECT_FALSE(all[1].on_caller);  // the logger's writer thread delivered it

    vorn::Logger::set_log_sink(old);
    JQW::log_close();
}

}  // namespace
