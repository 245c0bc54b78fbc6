// Latency tracker: maxima, the report line and its period on the timer thread.
#include "private/delivery/LatencyTracker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vorn/log/vorn_Logger.h"

using namespace Tervane::Quillora;

namespace {
uint64_t now_ns() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

// Collects "Latencies" lines logged on the timer thread.
struct ReportLines {
    static std::mutex& lock() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& lines() {
        static std::vector<std::string> v;
        return v;
    }
    static void sink(const vorn::Logger::Message* records, size_t count) {
        std::lock_guard<std::mutex> guard(lock());
        for (size_t i = 0; i < count; ++i)
            if (records[i].m_msg.rfind("Latencies (ms):", 0) == 0)
                lines().push_back(records[i].m_msg);
    }
    static void clear() {
        std::lock_guard<std::mutex> guard(lock());
        lines().clear();
    }
    static size_t size() {
        std::lock_guard<std::mutex> guard(lock());
        return lines().size();
    }
    static std::string at(size_t i) {
        std::lock_guard<std::mutex> guard(lock());
        return lines().at(i);
    }
};

const char* kZeroLine =
    "Latencies (ms): Subscriber [   0 (  0)] Worker [   0 (  0)] Callback Queue [   0 (  0)] "
    "Dispatch [   0 (  0)] Callback Time [   0]";
}  // namespace

TEST(LatencyTracker, DisabledIgnoresSamples) {
    auto tracker = std::make_shared<LatencyTracker>(1, std::make_shared<TimerManager>());
    tracker->process_latency(LatencyTracker::WORKER, 1, 1);
    EXPECT_EQ(tracker->real_latency(LatencyTracker::WORKER), 0u);
    EXPECT_EQ(tracker->toolkit_latency(LatencyTracker::WORKER), 0u);
    EXPECT_EQ(tracker->report(), kZeroLine);
}

TEST(LatencyTracker, UpdateKeepsTheMaximum) {
    std::atomic<uint64_t> high{0};
    const uint64_t now = 1'000'000'000'000ull;
    LatencyTracker::update_latency(now, now - 5'000'000, high);
    LatencyTracker::update_latency(now, now - 12'900'000, high);  // rounds down to 12
    LatencyTracker::update_latency(now, now - 7'000'000, high);
    EXPECT_EQ(high.load(), 12u);
    LatencyTracker::update_latency(now, now + 50'000'000, high);  // feed clock ahead
    LatencyTracker::update_latency(now, now, high);
    EXPECT_EQ(high.load(), 12u);
}

TEST(LatencyTracker, SamplesAndZeroGenesis) {
    auto tracker = std::make_shared<LatencyTracker>(3600, std::make_shared<TimerManager>());
    tracker->enable(3600);
    const uint64_t now = now_ns();
    tracker->process_latency(LatencyTracker::WORKER, now - 12'000'000, now - 5'000'000);
    EXPECT_GE(tracker->real_latency(LatencyTracker::WORKER), 12u);
    EXPECT_LT(tracker->real_latency(LatencyTracker::WORKER), 5000u);
    EXPECT_GE(tracker->toolkit_latency(LatencyTracker::WORKER), 5u);
    EXPECT_LT(tracker->toolkit_latency(LatencyTracker::WORKER), 5000u);

    // Recovery data carries no times: the age is the time since the epoch.
    tracker->process_latency(LatencyTracker::CALLBACK_QUEUE, 0, 0);
    EXPECT_GE(tracker->real_latency(LatencyTracker::CALLBACK_QUEUE), now / 1'000'000);
    EXPECT_EQ(LatencyTracker::to_string(LatencyTracker::CALLBACK_TIME), "Callback Time");
    EXPECT_EQ(LatencyTracker::to_string(LatencyTracker::COUNT), "5");
    tracker->disable();
    tracker->process_latency(LatencyTracker::DISPATCH, 0, 0);
    EXPECT_EQ(tracker->real_latency(LatencyTracker::DISPATCH), 0u);
}

// A caller that has just read the clock gives "now": the ages count from it,
// not from a second clock read (which would make them decades long here).
TEST(LatencyTracker, SampleAtAGivenTime) {
    auto tracker = std::make_shared<LatencyTracker>(3600, std::make_shared<TimerManager>());
    const uint64_t at = 1'000'000'000'000ull;
    tracker->process_latency_at(LatencyTracker::SUBSCRIBER, at - 12'000'000, at - 5'000'000, at);
    EXPECT_EQ(tracker->real_latency(LatencyTracker::SUBSCRIBER), 0u);  // disabled
    tracker->enable(3600);
    tracker->process_latency_at(LatencyTracker::SUBSCRIBER, at - 12'000'000, at - 5'000'000, at);
    EXPECT_EQ(tracker->real_latency(LatencyTracker::SUBSCRIBER), 12u);
    EXPECT_EQ(tracker->toolkit_latency(LatencyTracker::SUBSCRIBER), 5u);
    // The subscriber's own sample: received now, so no toolkit age.
    tracker->process_latency_at(LatencyTracker::WORKER, at - 3'000'000, at, at);
    EXPECT_EQ(tracker->real_latency(LatencyTracker::WORKER), 3u);
    EXPECT_EQ(tracker->toolkit_latency(LatencyTracker::WORKER), 0u);
    tracker->disable();
}

TEST(LatencyTracker, ReportFormat) {
    auto tracker = std::make_shared<LatencyTracker>(3600, std::make_shared<TimerManager>());
    tracker->enable(3600);
    tracker->process_latency(LatencyTracker::SUBSCRIBER, 0, 0);  // a wide number
    const std::string line = tracker->report();
    EXPECT_EQ(line.rfind("Latencies (ms): Subscriber [", 0), 0u) << line;
    EXPECT_NE(line.find("] Worker [   0 (  0)] Callback Queue [   0 (  0)] Dispatch [   0 (  0)] "
                        "Callback Time [   0]"),
              std::string::npos)
        << line;
}

TEST(LatencyTracker, ReportsEveryBucketThenStartsFromZero) {
    vorn::Logger::set_log_sink(&ReportLines::sink);
    const vorn::LogLevel old_level = vorn::Logger::log_level(vorn::VORN_LOG_INFO);
    auto timers = std::make_shared<TimerManager>();
    auto tracker = std::make_shared<LatencyTracker>(1, timers);
    tracker->enable(1);
    const uint64_t now = now_ns();
    tracker->process_latency(LatencyTracker::WORKER, now - 5'000'000, now);
    tracker->process_latency(LatencyTracker::WORKER, now - 12'000'000, now);
    for (int i = 0; i < 1000 && ReportLines::size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    tracker->disable();
    vorn::Logger::set_log_sink(nullptr);
    vorn::Logger::log_level(old_level);
    ASSERT_GE(ReportLines::size(), 2u);
    const std::string first = ReportLines::at(0);
    EXPECT_NE(first.find(" Worker [  1"), std::string::npos) << first;  // 12 or a little more
    EXPECT_EQ(ReportLines::at(1), kZeroLine);
}

// disable() while a report is being written: the completion has logged its
// line and goes on to reset(). Disabled means no timer, so no line follows.
TEST(LatencyTracker, ReportRacingADisableArmsNoFurtherReport) {
    ReportLines::clear();
    vorn::Logger::set_log_sink(&ReportLines::sink);
    const vorn::LogLevel old_level = vorn::Logger::log_level(vorn::VORN_LOG_INFO);
    auto timers = std::make_shared<TimerManager>();
    auto tracker = std::make_shared<LatencyTracker>(3600, timers);
    tracker->enable(3600);
    tracker->disable();
    EXPECT_FALSE(tracker->enabled());
    tracker->set_bucket_interval(0);  // a report armed now would be due at once
    tracker->reset();                 // the rest of the report's completion

    // Completions run in the order their timers expire: once this later one
    // has run, a report armed by reset() would have been logged.
    std::promise<void> passed;
    auto later = timers->create_timer();
    later->expires_after(std::chrono::milliseconds(50));
    later->async_wait([&passed](const boost::system::error_code&) { passed.set_value(); });
    passed.get_future().wait();
    tracker->disable();  // stops what today's reset() would have armed
    vorn::Logger::set_log_sink(nullptr);
    vorn::Logger::log_level(old_level);
    EXPECT_EQ(0u, ReportLines::size());
}
