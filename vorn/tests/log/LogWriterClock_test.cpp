// The asynchronous writer's nap between batches against a step of the wall
// clock. This binary reads the real-time clock through its own
// clock_gettime, which can be set to read an hour ahead: a deadline taken
// on it then lies an hour late, as after the wall clock stepped back.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "vorn/log/vorn_Logger.h"
#include "vorn/logwrite/internal/vorn_LoggerAccess.h"

namespace {

std::atomic<bool> g_realtime_ahead{false};

}  // namespace

// Interposed over the C library's for the whole process, the library's own
// calls included; the clock is read through the system call.
extern "C" int clock_gettime(clockid_t clock, struct timespec* ts) {
    const long r = syscall(SYS_clock_gettime, clock, ts);
    if (r == 0 && clock == CLOCK_REALTIME && g_realtime_ahead.load(std::memory_order_relaxed))
        ts->tv_sec += 3600;
    return static_cast<int>(r);
}

namespace {

using vorn::Logger;

std::mutex g_mx;
std::condition_variable g_cv;
std::vector<std::string> g_seen;

// Keeps every text. The writer naps right after the batch that holds
// "first": from then on the real-time clock reads an hour ahead.
void clock_sink(const Logger::Message* recs, size_t n) {
    std::lock_guard<std::mutex> g(g_mx);
    for (size_t i = 0; i < n; ++i) {
        g_seen.push_back(recs[i].m_msg);
        if (recs[i].m_msg == "first") g_realtime_ahead = true;
    }
    g_cv.notify_all();
}

size_t seen_starting(const std::string& prefix) {
    size_t n = 0;
    for (const std::string& s : g_seen) n += s.compare(0, prefix.size(), prefix) == 0;
    return n;
}

}  // namespace

// Five records, too few to wake the napping writer, are queued while its
// nap runs with the real-time clock an hour off: they reach the sink as soon
// as the nap's millisecond is up.
TEST(vorn_LogWriterClock, RecordsQueuedDuringTheNapAreNotHeldBackByAStepOfTheWallClock) {
    Logger::set_log_sink(clock_sink);
    ASSERT_EQ(0, vorn::Detail::logger_start_writer());
    VORN_INFO("first");
    {
        std::unique_lock<std::mutex> lk(g_mx);
        ASSERT_TRUE(
            g_cv.wait_for(lk, std::chrono::seconds(5), [] { return g_realtime_ahead.load(); }));
    }
    for (int i = 0; i < 5; ++i) VORN_WARN("warn " << i);
    size_t within;
    {
        std::unique_lock<std::mutex> lk(g_mx);
        g_cv.wait_for(lk, std::chrono::seconds(5), [] { return seen_starting("warn ") == 5; });
        within = seen_starting("warn ");
    }
    g_realtime_ahead = false;
    vorn::Detail::logger_stop_writer();
    EXPECT_EQ(5u, within) << "records that reached the sink within 5 s";
}
