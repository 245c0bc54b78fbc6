// ZQConsumer_log with the logger's writer thread running: every level,
// PANIC included, goes through the asynchronous path, so the records reach
// the sink on the writer thread in the order they were written.
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "quillora/quillora.h"
#include "qv_test_util.h"
#include "vorn/log/vorn_Logger.h"

namespace {

struct Delivered {
    std::string text;
    pthread_t thread;
};

std::mutex g_delivered_lock;
std::condition_variable g_delivered_cv;
std::vector<Delivered> g_delivered;

void recording_sink(const vorn::Logger::Message* records, size_t count) {
    std::lock_guard<std::mutex> guard(g_delivered_lock);
    for (size_t i = 0; i < count; ++i)
        if (records[i].m_msg.rfind("c-log ", 0) == 0)
            g_delivered.push_back({records[i].m_msg, pthread_self()});
    g_delivered_cv.notify_all();
}

}  // namespace

TEST(CConsumerLog, EveryLevelPanicIncludedGoesThroughTheWriterThread) {
    qv_test::TempDir dir;
    ::setenv("LOGGER_ASYNC", "1", 1);
    ErrorHandle* e = Error_new();
    const std::string path = dir.str() + "/c.log";
    ASSERT_TRUE(ZQConsumer_log_open(path.c_str(), false, e));
    Error_ErrorCode code = ZQ_E_UNKNOWN;
    ASSERT_TRUE(Error_get_error_code(e, &code));
    ASSERT_EQ(code, ZQ_NO_ERROR);
    Error_delete(e);
    const vorn::Logger::LoggingFunction old = vorn::Logger::set_log_sink(recording_sink);

    EXPECT_TRUE(ZQConsumer_log("c-log warn", LOG_WARN));
    EXPECT_TRUE(ZQConsumer_log("c-log panic", LOG_PANIC));
    EXPECT_TRUE(ZQConsumer_log("c-log error", LOG_ERROR));
    {
        std::unique_lock<std::mutex> lock(g_delivered_lock);
        ASSERT_TRUE(g_delivered_cv.wait_for(lock, std::chrono::seconds(5),
                                            [] { return g_delivered.size() >= 3; }));
        ASSERT_EQ(g_delivered.size(), 3u);
        // Queued behind the WARN, not written ahead of it in this thread.
        EXPECT_EQ(g_delivered[0].text, "c-log warn");
        EXPECT_EQ(g_delivered[1].text, "c-log panic");
        EXPECT_EQ(g_delivered[2].text, "c-log error");
        for (const Delivered& d : g_delivered)
            EXPECT_FALSE(pthread_equal(d.thread, pthread_self()));
    }
    vorn::Logger::set_log_sink(old);
    ZQConsumer_log_close();
    ::unsetenv("LOGGER_ASYNC");
}
