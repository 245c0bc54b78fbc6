// Consumer settings: defaults, trace lines, process-wide notify limits,
// the 1-second floor of the heartbeat wait and the latency bucket, and the
// collector pass-through.
#include "private/engine/ConsumerSettings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "private/consumer/ConnectionRecoverer.h"
#include "private/delivery/Collector.h"
#include "private/messages/JsonMessages.h"
#include "private/subscriptions/SubscriptionMap.h"
#include "private/timers/TimerManager.h"
#include "qv_hang_guard.h"
#include "qv_log_capture.h"
#include "vorn/log/vorn_Logger.h"

using namespace Tervane::Quillora;

namespace {

// Turns DEB_TRACE and DEBUG on for one test and restores both afterwards.
struct TraceOn {
    // Setting the level hands back a level that is kept in m_level, so the destructor can put it
    // back after clearing the debug categories.
    TraceOn() : m_level(vorn::Logger::log_level(vorn::VORN_LOG_DEBUG)) {
        vorn::Logger::set_debug(vorn::DEB_TRACE);
    }
    ~TraceOn() {
        vorn::Logger::clear_debug();
        vorn::Logger::log_level(m_level);
    }
    vorn::LogLevel m_level;
};

// Matches by substring, so whatever else a captured line holds around the text does not matter.
bool has_line(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& l : lines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

// The two handlers do nothing: the tests need only their addresses, to store, compare and print.
void on_event(const Event&, void*) {}
void on_message(const std::string&, MD::MD_Message&, void*) {}

}  // namespace

TEST(ConsumerSettings, DefaultsAndStores) {
    ConsumerSettings s;
    EXPECT_EQ(30u, s.timeout_sec());
    EXPECT_EQ(2u, s.heartbeat_timeout_sec());
    EXPECT_EQ(5u, s.heartbeat_interval_sec());
    EXPECT_EQ(100000u, s.max_snapshot_queue_size());
    EXPECT_EQ(nullptr, s.get_event_handler().callback);

    // Zero and other values differing from the defaults show that each setter stores what it is
    // given, without falling back to the default.
    s.timeout_sec(0);
    s.heartbeat_timeout_sec(9);
    s.heartbeat_interval_sec(0);
    s.max_snapshot_queue_size(5);
    EXPECT_EQ(0u, s.timeout_sec());
    EXPECT_EQ(9u, s.heartbeat_timeout_sec());
    EXPECT_EQ(5u, s.max_snapshot_queue_size());
    // Interval 0 is stored as set but waited as 1 second, never a spin.
    EXPECT_EQ(0u, s.heartbeat_interval_sec());
    EXPECT_EQ(1u, s.heartbeat_wait_sec());
    s.heartbeat_interval_sec(7);
    EXPECT_EQ(7u, s.heartbeat_wait_sec());

    int closure = 0;
    s.set_event_handler(&on_event, &closure);
    EventHandler h = s.get_event_handler();
    EXPECT_EQ(&on_event, h.callback);
    EXPECT_EQ(&closure, h.closure);
}

// The class constants have their values and an address of their own: a
// caller may bind one to a reference.
template <class T>
const T& bound(const T& value) {
    // Returning the argument by reference makes the caller use the constant's address, so a
    // constant that is declared in its class but defined nowhere can fail at link time. Passing it
    // by value would not show that.
    return value;
}

TEST(ConsumerSettings, ClassConstantsBindToReferences) {
    struct Case {
        const uint32_t& value;
        uint32_t expected;
    };
    // Each Case keeps a reference, not a copy. The constants have static storage, so the
    // references stay valid for the whole loop.
    for (const Case& c : {Case{bound(ConsumerSettings::DEFAULT_TIMEOUT_SEC), 30},
                          Case{bound(ConsumerSettings::DEFAULT_HEARTBEAT_TIMEOUT_SEC), 2},
                          Case{bound(ConsumerSettings::DEFAULT_HEARTBEAT_INTERVAL_SEC), 5},
                          Case{bound(ConsumerSettings::DEFAULT_SNAPSHOT_QUEUE_MAX), 100000},
                          Case{bound(ConsumerSettings::DEFAULT_RECOVERY_TIMEOUT_SEC), 300},
                          Case{bound(ConsumerSettings::DEFAULT_MAX_SUBSCRIBERS), 64},
                          Case{bound(SubscriptionMap::DEFAULT_SNAPSHOT_TIMEOUT_SEC), 180}})
        EXPECT_EQ(c.expected, c.value);
    EXPECT_EQ(30, bound(ConnectionRecoverer::MAX_RETRY_SEC));
    EXPECT_EQ(2, bound(JsonMessages::JsonMessage::PROTOCOL_VERSION));
}

TEST(ConsumerSettings, TraceLinesOnlyWhenTracing) {
    ConsumerSettings s;
    {
        // This block must come before TraceOn: it shows that a setter logs nothing while DEB_TRACE
        // is off.
        qv_test::LogCapture capture;
        s.timeout_sec(11);
        EXPECT_TRUE(capture.lines().empty());
    }
    TraceOn trace;
    // Declared after the trace guard and so destroyed before it: the capture ends while the trace
    // settings are still in force.
    qv_test::LogCapture capture;
    TimerManager::ptr timers = std::make_shared<TimerManager>();
    LatencyTracker::ptr tracker = std::make_shared<LatencyTracker>(1, timers);
    int closure = 0;
    s.timeout_sec(12);
    s.heartbeat_timeout_sec(3);
    s.heartbeat_interval_sec(4);
    s.max_snapshot_queue_size(6);
    s.set_event_handler(&on_event, &closure);
    // The limits belong to the process, so the current values are read and then set again: the
    // setters trace, yet nothing changes for other tests.
    const size_t limit = ConsumerSettings::get_notify_queue_message_limit();
    const int time_limit = ConsumerSettings::get_notify_queue_time_limit_ms();
    ConsumerSettings::set_notify_queue_message_limit(limit);
    ConsumerSettings::set_notify_queue_time_limit_ms(time_limit);
    // Sets the capacity to what it already is. The expected line names 250000, so this holds only
    // while no earlier test in the process has left another capacity behind.
    ConsumerSettings::set_notify_queue_capacity(ConsumerSettings::get_notify_queue_capacity());
    // The calls with a null collector are made for their trace lines alone. They trace before or
    // despite the error, so their results are not looked at here.
    ConsumerSettings::set_dispatch_batch_limit(nullptr, 9);
    ConsumerSettings::enable_latency_tracking(*tracker, 3);
    ConsumerSettings::disable_latency_tracking(*tracker);
    int fd = -1;
    ConsumerSettings::register_callback(nullptr, "ab", &on_message, nullptr, ZQConsumer::RECOVERY,
                                        fd);
    ConsumerSettings::unregister_callback(nullptr, "ab", ZQConsumer::MARKET);
    ConsumerSettings::unregister_callback(nullptr, 17);

    std::ostringstream handler;
    // The expected handler text comes from the handler's own stream operator, since it holds
    // addresses that differ from run to run.
    handler << s.get_event_handler();
    std::ostringstream reg;
    // The function pointer is cast to void* because a stream would otherwise convert it to bool
    // and print 1 instead of the address. The closing "1, -1" is the RECOVERY source and the value
    // fd has before the call.
    reg << "cat:TRACE register_callback(\"ab\", " << reinterpret_cast<void*>(&on_message) << ", "
        << static_cast<void*>(nullptr) << ", 1, -1)";
    const std::vector<std::string> expected = {
        "cat:TRACE timeout_sec(12)",
        "cat:TRACE heartbeat_timeout_sec(3)",
        "cat:TRACE heartbeat_interval_sec(4)",
        "cat:TRACE max_snapshot_queue_size(6)",
        "cat:TRACE set_event_handler(" + handler.str() + ")",
        "cat:TRACE set_notify_queue_message_limit(" + std::to_string(limit) + ")",
        "cat:TRACE set_notify_queue_time_limit_ms(" + std::to_string(time_limit) + ")",
        "cat:TRACE set_notify_queue_capacity(250000)",
        "cat:TRACE set_dispatch_batch_limit(9)",
        "cat:TRACE enable_latency_tracking(3)",
        "cat:TRACE disable_latency_tracking()",
        reg.str(),
        "cat:TRACE unregister_callback(\"ab\", 0)",
        "cat:TRACE unregister_callback(17)",
    };
    // Looks for each line on its own, so the order of the lines and extra lines between them are
    // not checked.
    for (const std::string& line : expected) EXPECT_TRUE(has_line(capture.lines(), line)) << line;
    // The text above was built with the same operator it is compared with, so this pins its
    // opening independently.
    EXPECT_NE(std::string::npos, handler.str().find("{ callback ["));
}

// The trace reaches a sink on the calling thread when no writer runs (as
// with LOGGER_ASYNC=0 or after log_close): a sink that reads the settings
// there gets the values, since the trace is written after the lock is let go.
ConsumerSettings* g_read_back_settings = nullptr;
// One sum of the numeric settings for each batch the sink receives, in the order of the setters.
std::vector<uint32_t> g_read_back;
void settings_reading_sink(const vorn::Logger::Message*, size_t count) {
    // Records that arrive while no settings object is set are ignored, so only the traces of the
    // test are counted.
    if (count == 0 || g_read_back_settings == nullptr) return;
    ConsumerSettings& s = *g_read_back_settings;
    g_read_back.push_back(s.timeout_sec() + s.heartbeat_timeout_sec() + s.heartbeat_interval_sec() +
                          s.max_snapshot_queue_size() + s.recovery_timeout_sec() +
                          s.max_subscribers());
    // The result is not needed. The call only has to return, which it could not if the setter
    // still held the lock this getter takes.
    s.get_event_handler();
}

TEST(ConsumerSettings, SinkOnTheCallingThreadReadsTheSettingsTraced) {
    ConsumerSettings s;
    TraceOn trace;
    // Set before the sink is installed and cleared after the old sink is back, so the sink does
    // not meet a pointer to settings that are gone.
    g_read_back_settings = &s;
    vorn::Logger::LoggingFunction old = vorn::Logger::set_log_sink(&settings_reading_sink);
    {
        // Turns a setter that waits on itself through the sink into a reported failure instead of
        // a test that never ends.
        qv_test::HangGuard guard("a setter whose trace reads a setting");
        s.timeout_sec(0);
        s.heartbeat_timeout_sec(0);
        s.heartbeat_interval_sec(0);
        s.max_snapshot_queue_size(0);
        s.recovery_timeout_sec(0);
        s.max_subscribers(0);
        int closure = 0;
        s.set_event_handler(&on_event, &closure);
    }
    vorn::Logger::set_log_sink(old);
    g_read_back_settings = nullptr;
    // Each trace sees its own store done, and the ones before it.
    ASSERT_EQ(7u, g_read_back.size());
    // The first sum already has timeout_sec at 0 and the rest at their defaults: 0 + 2 + 5 +
    // 100000 + 300 + 64 = 100371. A trace written before the store would have given 100401.
    EXPECT_EQ(ConsumerSettings::DEFAULT_HEARTBEAT_TIMEOUT_SEC +
                  ConsumerSettings::DEFAULT_HEARTBEAT_INTERVAL_SEC +
                  ConsumerSettings::DEFAULT_SNAPSHOT_QUEUE_MAX +
                  ConsumerSettings::DEFAULT_RECOVERY_TIMEOUT_SEC +
                  ConsumerSettings::DEFAULT_MAX_SUBSCRIBERS,
              g_read_back[0]);
    // Index 5 belongs to max_subscribers(0), the last numeric setter, so by then all six values
    // are 0. The seventh sum comes from set_event_handler and changes no number.
    EXPECT_EQ(0u, g_read_back[5]);
}

TEST(ConsumerSettings, NotifyLimitsAreProcessWide) {
    // Saved and put back at the end, because the new limits would otherwise stay in force for
    // later tests in this process.
    const size_t limit = ConsumerSettings::get_notify_queue_message_limit();
    const int time_limit = ConsumerSettings::get_notify_queue_time_limit_ms();
    ConsumerSettings::set_notify_queue_message_limit(7);
    ConsumerSettings::set_notify_queue_time_limit_ms(3);
    // Read through MsgNotifyQueue, not ConsumerSettings, to show that the setter reaches the
    // queue's own limits and keeps no copy.
    EXPECT_EQ(7u, MsgNotifyQueue::get_notify_queue_message_limit());
    EXPECT_EQ(3, MsgNotifyQueue::get_notify_queue_time_limit_ms());
    ConsumerSettings::set_notify_queue_message_limit(limit);
    ConsumerSettings::set_notify_queue_time_limit_ms(time_limit);
}

TEST(ConsumerSettings, NotifyCapacityIsProcessWideAndBatchLimitPerCollector) {
    EXPECT_EQ(250000u, ConsumerSettings::get_notify_queue_capacity());
    // Capacity 0 is stored as given, with no floor such as the heartbeat wait has. The default is
    // put back right after.
    ConsumerSettings::set_notify_queue_capacity(0);
    EXPECT_EQ(0u, MsgNotifyQueue::get_notify_queue_capacity());
    ConsumerSettings::set_notify_queue_capacity(MsgNotifyQueue::DEFAULT_CAPACITY);
    // The drop count depends on what ran before, so the two getters are compared with each other
    // and not with a number.
    EXPECT_EQ(ConsumerSettings::get_notify_queue_dropped_count(),
              MsgNotifyQueue::get_notify_queue_dropped_count());

    // Without a collector there is no dispatch: the default, nothing stored.
    ConsumerSettings::set_dispatch_batch_limit(nullptr, 3);
    // Had the 3 been stored anywhere shared, it would show up here instead of the default 100.
    EXPECT_EQ(100u, ConsumerSettings::get_dispatch_batch_limit(nullptr));
    Collector collector({}, nullptr);
    ConsumerSettings::set_dispatch_batch_limit(&collector, 3);
    EXPECT_EQ(3u, ConsumerSettings::get_dispatch_batch_limit(&collector));
    EXPECT_EQ(3u, collector.dispatch_batch_limit());
}

TEST(ConsumerSettings, LatencyBucketZeroIsOneSecond) {
    TimerManager::ptr timers = std::make_shared<TimerManager>();
    LatencyTracker::ptr tracker = std::make_shared<LatencyTracker>(1, timers);
    ConsumerSettings::enable_latency_tracking(*tracker, 0);
    EXPECT_TRUE(tracker->enabled());
    // Bucket 0 is raised to 1, while 4 below passes unchanged: the rule is a lower limit, not a
    // fixed value. The second call also shows that the interval can be changed while tracking is
    // on.
    EXPECT_EQ(1u, tracker->get_bucket_interval());
    ConsumerSettings::enable_latency_tracking(*tracker, 4);
    EXPECT_EQ(4u, tracker->get_bucket_interval());
    ConsumerSettings::disable_latency_tracking(*tracker);
    EXPECT_FALSE(tracker->enabled());
}

TEST(ConsumerSettings, WithoutCollectorEveryCallFailsAtOnce) {
    int fd = -1;
    const Error none(Error::ZQ_E_INVAL, "No collector");
    EXPECT_EQ(none, ConsumerSettings::register_callback(nullptr, "AB", &on_message, nullptr,
                                                        ZQConsumer::MARKET, fd));
    // The failed registration leaves the caller's descriptor as it was.
    EXPECT_EQ(-1, fd);
    EXPECT_EQ(none, ConsumerSettings::unregister_callback(nullptr, "AB", ZQConsumer::MARKET));
    EXPECT_EQ(none, ConsumerSettings::unregister_callback(nullptr, 3));
    EXPECT_EQ(none, ConsumerSettings::get_notify_socket(nullptr, "AB", ZQConsumer::MARKET, fd));
    const auto start = std::chrono::steady_clock::now();
    // Asks for a 2000 ms wait but must be back within 1000 ms: with no collector the error comes
    // at once and the timeout is not sat out.
    EXPECT_EQ(none, ConsumerSettings::dispatch(nullptr, 2000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_EQ(none, ConsumerSettings::dispatch_fd(nullptr, 3));
}

TEST(ConsumerSettings, CollectorErrorsPassThrough) {
    TimerManager::ptr timers = std::make_shared<TimerManager>();
    LatencyTracker::ptr tracker = std::make_shared<LatencyTracker>(1, timers);
    Collector collector({}, tracker);
    int fd = -1;
    ASSERT_EQ(Error::NoError, ConsumerSettings::register_callback(&collector, "AB", &on_message,
                                                                  nullptr, ZQConsumer::MARKET, fd));
    ASSERT_GE(fd, 0);
    // Neither a real descriptor nor the usual -1, so finding -5 afterwards proves that the refused
    // registration did not write to its output argument.
    int again = -5;
    EXPECT_EQ(Error(Error::ZQ_E_INVAL, "Callback for [AB] already registered for source [0]"),
              ConsumerSettings::register_callback(&collector, "AB", &on_message, nullptr,
                                                  ZQConsumer::MARKET, again));
    EXPECT_EQ(-5, again);
    int found = -1;
    EXPECT_EQ(Error::NoError,
              ConsumerSettings::get_notify_socket(&collector, "AB", ZQConsumer::MARKET, found));
    // The lookup by name and source gives the descriptor that registration returned, so either one
    // identifies the same subscription.
    EXPECT_EQ(fd, found);
    // Removing by descriptor also removes the entry under its name and source, which is why the
    // next call finds nothing.
    EXPECT_EQ(Error::NoError, ConsumerSettings::unregister_callback(&collector, fd));
    EXPECT_EQ(Error::ZQ_E_NOT_FOUND,
              ConsumerSettings::unregister_callback(&collector, "AB", ZQConsumer::MARKET).code());
}
