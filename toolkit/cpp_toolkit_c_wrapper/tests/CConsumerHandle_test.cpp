// The consumer handle's C functions without a feed: null pointers and their
// failure values, the call trace (the login key never shown), the data
// queues a handle is made with, the no-collector errors, direct polling of
// empty queues, and the logging functions.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "quillora/quillora.h"
#include "qv_log_capture.h"
#include "qv_test_util.h"
#include "vorn/log/vorn_Logger.h"

namespace {

// DEB_TRACE on and the level at DEBUG while the object lives.
class TraceOn {
public:
    // log_level(level) sets the new level and returns the former one, which is kept for the
    // destructor.
    TraceOn() : m_level(vorn::Logger::log_level(vorn::VORN_LOG_DEBUG)) {
        vorn::Logger::set_debug(vorn::DEB_TRACE);
    }
    // Runs also when a failed ASSERT leaves the test early, so tracing does not carry over into
    // the tests that follow.
    ~TraceOn() {
        vorn::Logger::clear_debug();
        vorn::Logger::log_level(m_level);
    }

private:
    vorn::LogLevel m_level;
};

std::string description(const ErrorHandle* e) {
    const char* text = nullptr;
    return Error_get_description(e, &text) ? std::string(text) : std::string("<none>");
}

// Starts from ZQ_E_UNKNOWN, so a read that fails cannot pass for ZQ_NO_ERROR.
Error_ErrorCode code(const ErrorHandle* e) {
    Error_ErrorCode c = ZQ_E_UNKNOWN;
    Error_get_error_code(e, &c);
    return c;
}

// Gives the registrations a non-null callback, since a null one is refused with ZQ_E_INVAL.
void ignore_message(const char*, MD_Message*, void*) {}

}  // namespace

TEST(CConsumerHandle, NullRequiredPointersGiveFalse) {
    ZQConsumerHandle* h = ZQConsumer_new(0, 1);
    ASSERT_NE(h, nullptr);
    ErrorHandle* e = Error_new();
    bool flag = false;
    unsigned int u = 0;
    size_t sz = 0;
    int i = 0;
    char* contents = nullptr;
    uint64_t ids[4] = {0, 0, 0, 0};
    uint64_t count = 7;
    // DATASOURCE_COUNT is no source a queue reports, so a stray write by a failing call would show
    // in the check after the loop.
    ZQConsumer_DataSource source = DATASOURCE_COUNT;
    ToolkitMessageHandle** messages = nullptr;

    // The calls run while this array is being initialised, before the loop looks at any result. In
    // a row with two calls, || makes the second only if the first gave false, so a single true
    // from either fails the row.
    const struct {
        const char* what;
        bool result;
    } cases[] = {
        {"connected", ZQConsumer_connected(nullptr, &flag) || ZQConsumer_connected(h, nullptr)},
        {"is_subscribed",
         ZQConsumer_is_subscribed(h, nullptr, &flag) || ZQConsumer_is_subscribed(h, "A|", nullptr)},
        {"get_timeout_sec", ZQConsumer_get_timeout_sec(h, nullptr)},
        {"set_timeout_sec", ZQConsumer_set_timeout_sec(nullptr, 3)},
        {"max_subscribers",
         ZQConsumer_get_max_subscribers(h, nullptr) || ZQConsumer_set_max_subscribers(nullptr, 3)},
        {"get_notify_queue_message_limit", ZQConsumer_get_notify_queue_message_limit(nullptr, &sz)},
        {"get_notify_queue_time_limit_ms", ZQConsumer_get_notify_queue_time_limit_ms(h, nullptr)},
        {"notify_queue_capacity", ZQConsumer_get_notify_queue_capacity(h, nullptr) ||
                                      ZQConsumer_set_notify_queue_capacity(nullptr, 1)},
        {"get_notify_queue_dropped_count", ZQConsumer_get_notify_queue_dropped_count(h, nullptr)},
        {"dispatch_batch_limit", ZQConsumer_get_dispatch_batch_limit(nullptr, &sz) ||
                                     ZQConsumer_set_dispatch_batch_limit(nullptr, 1)},
        {"enable_latency_tracking", ZQConsumer_enable_latency_tracking(nullptr, 1)},
        {"authenticate",
         ZQConsumer_authenticate(h, "127.0.0.1:1", "u", "1", "k", nullptr, "0", ".", false, e)},
        {"authenticate_no_serial",
         ZQConsumer_authenticate_no_serial(h, "127.0.0.1:1", "u", "k", "key", "0", ".", false,
                                           nullptr)},
        {"connect", ZQConsumer_connect(h, nullptr) || ZQConsumer_connect(nullptr, e)},
        {"log_in", ZQConsumer_log_in(h, nullptr)},
        {"subscribe", ZQConsumer_subscribe(h, nullptr, NO_SNAPSHOT, LIVE, e) ||
                          ZQConsumer_subscribe(h, "A|", NO_SNAPSHOT, LIVE, nullptr)},
        {"unsubscribe", ZQConsumer_unsubscribe(h, nullptr, e)},
        {"request_file", ZQConsumer_request_file(h, "f", nullptr, &sz, e) ||
                             ZQConsumer_request_file(h, "f", &contents, nullptr, e)},
        {"recover", ZQConsumer_recover(h, nullptr, 0, 1, LIVE, e)},
        {"authenticate_async",
         ZQConsumer_authenticate_async(nullptr, "h", "u", "1", "k", "key", "0", ".", false)},
        {"connect_async", ZQConsumer_connect_async(nullptr)},
        {"subscribe_async", ZQConsumer_subscribe_async(h, nullptr, NO_SNAPSHOT, LIVE)},
        {"request_file_async", ZQConsumer_request_file_async(h, nullptr)},
        {"log_open",
         ZQConsumer_log_open(nullptr, false, e) || ZQConsumer_log_open("x", false, nullptr)},
        {"log", ZQConsumer_log(nullptr, LOG_ERROR)},
        {"event_cb", ZQConsumer_event_cb(nullptr, nullptr, nullptr)},
        {"register_callback",
         ZQConsumer_register_callback(h, nullptr, ignore_message, nullptr, &i, e) ||
             ZQConsumer_register_callback(h, "A", ignore_message, nullptr, nullptr, e)},
        {"register_initial_callback",
         ZQConsumer_register_initial_callback(nullptr, ignore_message)},
        {"unregister_callback", ZQConsumer_unregister_callback(h, "A", nullptr)},
        {"unregister_callback_fd 0", ZQConsumer_unregister_callback_fd(h, 0, e)},
        {"get_notify_socket", ZQConsumer_get_notify_socket(h, "A", nullptr, e)},
        {"register_callback_source",
         ZQConsumer_register_callback_source(h, nullptr, ignore_message, nullptr, RECOVERY, &i,
                                             e) ||
             ZQConsumer_register_callback_source(nullptr, "A", ignore_message, nullptr, RECOVERY,
                                                 &i, e)},
        {"unregister_callback_source",
         ZQConsumer_unregister_callback_source(h, "A", RECOVERY, nullptr)},
        {"get_notify_socket_source",
         ZQConsumer_get_notify_socket_source(h, "A", RECOVERY, nullptr, e)},
        {"dispatch", ZQConsumer_dispatch(nullptr, 0, e)},
        {"dispatch_fd 0", ZQConsumer_dispatch_fd(h, 0, e)},
        {"poll_data_queues", ZQConsumer_poll_data_queues(h, 0, nullptr, &count) ||
                                 ZQConsumer_poll_data_queues(h, 0, ids, nullptr)},
        {"get_source_for_queue", ZQConsumer_get_source_for_queue(h, 0, nullptr)},
        {"swap_data_queue", ZQConsumer_swap_data_queue(h, 0, nullptr, &count) ||
                                ZQConsumer_swap_data_queue(nullptr, 0, &messages, &count)},
    };
    for (const auto& c : cases) EXPECT_FALSE(c.result) << c.what;
    // Nothing was written through the pointers that were given.
    bool no_error = false;
    // e went into many of the failing calls. That it still has no code and no text shows that a
    // missing pointer is reported by the return value alone.
    EXPECT_TRUE(Error_NoError(e, &no_error) && no_error);
    EXPECT_EQ(contents, nullptr);
    EXPECT_EQ(messages, nullptr);
    EXPECT_EQ(source, DATASOURCE_COUNT);
    EXPECT_EQ(u, 0u);

    // The no-handle functions accept NULL.
    ZQConsumer_delete(nullptr);
    ZQConsumer_delete_string(nullptr);
    ZQConsumer_delete_toolkit_message_array(nullptr);
    Error_delete(e);
    ZQConsumer_delete(h);
}

// Some functions trace before they look at their arguments and others only after their checks.
// Null handles tell the two kinds apart, because each call fails but only the first kind leaves a
// line.
TEST(CConsumerHandle, TraceIsWrittenFirstOrAfterTheChecks) {
    TraceOn trace;
    qv_test::LogCapture log;
    ErrorHandle* e = Error_new();

    // Written first: also for a null handle or a missing error handle.
    EXPECT_FALSE(ZQConsumer_connect(nullptr, nullptr));
    ZQConsumer_delete(nullptr);
    EXPECT_FALSE(ZQConsumer_set_timeout_sec(nullptr, 12));
    EXPECT_FALSE(ZQConsumer_unregister_callback_fd(nullptr, 5, e));
    EXPECT_FALSE(ZQConsumer_event_cb(nullptr, nullptr, nullptr));
    EXPECT_FALSE(ZQConsumer_log_in_request_file_async(nullptr, true));
    // After the checks: nothing when they fail.
    EXPECT_FALSE(ZQConsumer_subscribe(nullptr, "A|", REQUEST_SNAPSHOT, LIVE, e));
    EXPECT_FALSE(
        ZQConsumer_authenticate(nullptr, "h", "u", "1", "k", "secret", "0", ".", false, e));
    EXPECT_FALSE(ZQConsumer_unsubscribe_async(nullptr, "A|"));

    // Six lines for nine calls: the last three fail their checks and must be silent. Comparing the
    // whole vector also fixes the order and the exact text, with the bool true printed as 1.
    const std::vector<std::string> want = {
        "cat:TRACE ZQConsumer_connect()",
        "cat:TRACE ZQConsumer_delete()",
        "cat:TRACE ZQConsumer_set_timeout_sec(12)",
        "cat:TRACE ZQConsumer_unregistercallback_fd(5)",
        "cat:TRACE ZQConsumer_event_cb(0)",
        "cat:TRACE ZQConsumer_log_in_request_file_async(1)",
    };
    EXPECT_EQ(log.lines(), want);
    Error_delete(e);
}

TEST(CConsumerHandle, AuthenticateTraceMasksTheKey) {
    // A run of 128 equal letters will not turn up in a log line by chance, so finding it means
    // that the key was written out.
    const std::string key(128, 'a');
    TraceOn trace;
    qv_test::LogCapture log;
    ZQConsumerHandle* h = ZQConsumer_new(0, 1);
    ASSERT_NE(h, nullptr);
    // Nothing listens on port 1: each call fails, after its trace.
    ASSERT_TRUE(ZQConsumer_authenticate_async(h, "127.0.0.1:1", "alice", "7", "k1", key.c_str(),
                                              "5", "/tmp", true));
    ASSERT_TRUE(ZQConsumer_authenticate_no_serial_async(h, "127.0.0.1:1", "alice", "k1",
                                                        key.c_str(), "5", "/tmp", false));
    // The consumer's threads log too: the lines are read once they are joined.
    ZQConsumer_delete(h);
    // The consumer's own threads may write lines between the traces, so the two expected lines are
    // searched for instead of comparing the whole log.
    bool first = false, second = false;
    for (const std::string& line : log.lines()) {
        EXPECT_EQ(std::string::npos, line.find(key)) << line;
        // The mask has eight asterisks for a key of 128 characters, so the trace does not give
        // away the key's length either. |= keeps an earlier match when later lines differ.
        first |= line ==
                 "cat:TRACE ZQConsumer_authenticate_async(127.0.0.1:1, alice, 7, k1, "
                 "********, 5, /tmp, 1)";
        second |= line ==
                  "cat:TRACE ZQConsumer_authenticate_no_serial_async(127.0.0.1:1, alice, k1, "
                  "********, 5, /tmp, 0)";
    }
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
}

// The number of queues is max(workers, 1) + 1: zero workers count as one, so 0 and 1 both give 2
// queues, and 4 gives 5. The recovery queue has the highest index.
TEST(CConsumerHandle, DataQueuesOnePerWorkerThenRecovery) {
    const struct {
        int workers;
        uint64_t queues;
    } cases[] = {{0, 2}, {1, 2}, {4, 5}};
    for (const auto& c : cases) {
        ZQConsumerHandle* h = ZQConsumer_new(0, c.workers);
        ASSERT_NE(h, nullptr);
        ZQConsumer_DataSource source = DATASOURCE_COUNT;
        // Covers every queue but the last. With 5 queues, q runs from 0 to 3 and each is MARKET,
        // index 4 is RECOVERY, and index 5 is refused below.
        for (uint64_t q = 0; q + 1 < c.queues; ++q) {
            ASSERT_TRUE(ZQConsumer_get_source_for_queue(h, q, &source)) << q;
            EXPECT_EQ(source, MARKET) << c.workers;
        }
        ASSERT_TRUE(ZQConsumer_get_source_for_queue(h, c.queues - 1, &source)) << c.workers;
        EXPECT_EQ(source, RECOVERY);
        // source still holds RECOVERY here; the reset makes it visible that the refused call
        // writes nothing.
        source = DATASOURCE_COUNT;
        EXPECT_FALSE(ZQConsumer_get_source_for_queue(h, c.queues, &source));
        EXPECT_EQ(source, DATASOURCE_COUNT);
        ZQConsumer_delete(h);
    }
}

TEST(CConsumerHandle, NoCollectorRefusesCallbacksAndPollsEmptyQueues) {
    // Both ways of making a consumer without a collector must behave alike, so the same checks run
    // on each handle.
    ZQConsumerHandle* handles[] = {ZQConsumer_new_no_collector(0, 2),
                                   ZQConsumer_new_hwm_no_collector(0, 2, 1000)};
    for (ZQConsumerHandle* h : handles) {
        ASSERT_NE(h, nullptr);
        ErrorHandle* e = Error_new();
        int fd = -1;
        // The return value says only that the call was accepted with its pointers. The outcome of
        // the operation is in e, which is why a refused dispatch still returns true.
        ASSERT_TRUE(ZQConsumer_dispatch(h, 100, e));
        EXPECT_EQ(code(e), ZQ_E_INVAL);
        EXPECT_EQ(description(e), "No collector");
        Error_delete(e);
        // A new handle, so that the next "No collector" cannot be left over from the dispatch
        // above.
        e = Error_new();
        ASSERT_TRUE(ZQConsumer_register_callback(h, "A", ignore_message, nullptr, &fd, e));
        EXPECT_EQ(code(e), ZQ_E_INVAL);
        EXPECT_EQ(description(e), "No collector");
        // The refused registration must leave the caller's descriptor as it was.
        EXPECT_EQ(fd, -1);
        ASSERT_TRUE(ZQConsumer_get_notify_socket(h, "A", &fd, e));
        EXPECT_EQ(description(e), "No collector");
        ASSERT_TRUE(ZQConsumer_dispatch_fd(h, 9, e));
        EXPECT_EQ(description(e), "No collector");

        // Empty queues: nothing readable, an empty array still to be freed.
        uint64_t ids[3] = {9, 9, 9};
        // Starts at 5, so the 0 checked next must have been written by the call.
        uint64_t count = 5;
        ASSERT_TRUE(ZQConsumer_poll_data_queues(h, 0, ids, &count));
        EXPECT_EQ(count, 0u);
        ToolkitMessageHandle** messages = nullptr;
        count = 5;
        // Two workers give market queues 0 and 1 and the recovery queue 2. This is therefore the
        // last valid index, and 3 is refused below.
        ASSERT_TRUE(ZQConsumer_swap_data_queue(h, 2, &messages, &count));
        EXPECT_EQ(count, 0u);
        EXPECT_NE(messages, nullptr);
        // The array is allocated even for zero messages, so it has to be freed on this path too.
        // The cast is needed because C++ does not add const at the inner pointer level implicitly.
        ZQConsumer_delete_toolkit_message_array(const_cast<const ToolkitMessageHandle**>(messages));
        EXPECT_FALSE(ZQConsumer_swap_data_queue(h, 3, &messages, &count));
        Error_delete(e);
        ZQConsumer_delete(h);
    }
}

// One error handle goes through a refusal, a success, a second refusal and another success. Each
// call must replace both code and text, so a caller can reuse a handle without clearing it.
TEST(CConsumerHandle, ErrorHandleHoldsOnlyTheLastResult) {
    ZQConsumerHandle* h = ZQConsumer_new(0, 1);
    ASSERT_NE(h, nullptr);
    ErrorHandle* e = Error_new();
    int fd = 0;
    // A null callback is refused by the C layer itself.
    ASSERT_TRUE(ZQConsumer_register_callback(h, "A", nullptr, nullptr, &fd, e));
    EXPECT_EQ(code(e), ZQ_E_INVAL);
    EXPECT_EQ(description(e), "Callback must not be null");
    // The success has to wipe the earlier refusal: the code returns to ZQ_NO_ERROR and the text
    // becomes empty.
    ASSERT_TRUE(ZQConsumer_register_callback(h, "A", ignore_message, nullptr, &fd, e));
    EXPECT_EQ(code(e), ZQ_NO_ERROR);
    EXPECT_EQ(description(e), "");
    EXPECT_NE(fd, 0);
    // The same prefix again is the collector's refusal.
    int second_fd = 0;
    // The "[0]" in the refusal is the number of the MARKET source, which this function registers
    // for when no source is given.
    ASSERT_TRUE(ZQConsumer_register_callback(h, "A", ignore_message, nullptr, &second_fd, e));
    EXPECT_EQ(code(e), ZQ_E_INVAL);
    EXPECT_EQ(description(e), "Callback for [A] already registered for source [0]");
    EXPECT_EQ(second_fd, 0);
    // The refused duplicate did not disturb the first registration, which can still be removed by
    // its descriptor.
    ASSERT_TRUE(ZQConsumer_unregister_callback_fd(h, fd, e));
    EXPECT_EQ(code(e), ZQ_NO_ERROR);
    Error_delete(e);
    ZQConsumer_delete(h);
}

// The caller's descriptor value reaches the consumer (its trace shows it);
// it is replaced only by a registration that succeeded.
TEST(CConsumerHandle, RegisterCallbackPassesTheCallersDescriptorOn) {
    ZQConsumerHandle* h = ZQConsumer_new(0, 1);
    ASSERT_NE(h, nullptr);
    ErrorHandle* e = Error_new();
    TraceOn trace;
    qv_test::LogCapture log(vorn::VORN_LOG_DEBUG);
    // Looks for a captured line with the fixed beginning and the given end, and ignores what
    // stands between them. The size test comes first because line.size() - tail.size() is unsigned
    // and would wrap for a shorter line.
    const auto traced = [&](const std::string& tail) {
        for (const std::string& line : log.lines())
            if (line.find("cat:TRACE register_callback(\"A\", ") != std::string::npos &&
                line.size() >= tail.size() &&
                line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
                return true;
        return false;
    };
    // The values 4242 and 777 differ, so each search of the log can match only its own
    // registration although both use the prefix "A".
    int fd = 4242;
    ASSERT_TRUE(ZQConsumer_register_callback(h, "A", ignore_message, nullptr, &fd, e));
    EXPECT_EQ(code(e), ZQ_NO_ERROR);
    EXPECT_TRUE(traced(", 0, 4242)"));
    EXPECT_NE(fd, 4242);
    int second_fd = 777;
    ASSERT_TRUE(ZQConsumer_register_callback(h, "A", ignore_message, nullptr, &second_fd, e));
    EXPECT_EQ(code(e), ZQ_E_INVAL);
    EXPECT_TRUE(traced(", 0, 777)"));
    // The refusal leaves 777 in place, whereas the successful call above replaced 4242 by a real
    // descriptor.
    EXPECT_EQ(second_fd, 777);
    Error_delete(e);
    ZQConsumer_delete(h);
}

TEST(CConsumerHandle, EachSourceHasItsOwnCallbacks) {
    ZQConsumerHandle* h = ZQConsumer_new(0, 1);
    ASSERT_NE(h, nullptr);
    ErrorHandle* e = Error_new();
    int market_fd = 0;
    int recovery_fd = 0;
    int fd = 0;
    ASSERT_TRUE(ZQConsumer_register_callback(h, "A", ignore_message, nullptr, &market_fd, e));
    EXPECT_EQ(code(e), ZQ_NO_ERROR);
    // The same prefix is accepted a second time because callbacks are kept per source: "A" for
    // MARKET and "A" for RECOVERY are separate entries with separate descriptors.
    ASSERT_TRUE(ZQConsumer_register_callback_source(h, "A", ignore_message, nullptr, RECOVERY,
                                                    &recovery_fd, e));
    EXPECT_EQ(code(e), ZQ_NO_ERROR);
    EXPECT_NE(recovery_fd, 0);
    EXPECT_NE(recovery_fd, market_fd);
    ASSERT_TRUE(ZQConsumer_get_notify_socket_source(h, "A", RECOVERY, &fd, e));
    EXPECT_EQ(fd, recovery_fd);
    ASSERT_TRUE(ZQConsumer_get_notify_socket_source(h, "A", MARKET, &fd, e));
    EXPECT_EQ(fd, market_fd);
    ASSERT_TRUE(
        ZQConsumer_register_callback_source(h, "A", ignore_message, nullptr, RECOVERY, &fd, e));
    EXPECT_EQ(description(e), "Callback for [A] already registered for source [1]");
    // Reset, so that the check after the next call shows that an invalid source leaves the
    // descriptor unwritten.
    fd = 0;
    // DATASOURCE_COUNT is one past the last source: MARKET is 0 and RECOVERY is 1, hence "[2]" in
    // the message.
    ASSERT_TRUE(ZQConsumer_register_callback_source(h, "B", ignore_message, nullptr,
                                                    DATASOURCE_COUNT, &fd, e));
    EXPECT_EQ(code(e), ZQ_E_INVAL);
    EXPECT_EQ(description(e), "Source [2] is invalid");
    EXPECT_EQ(fd, 0);
    ASSERT_TRUE(ZQConsumer_get_notify_socket_source(h, "A", DATASOURCE_COUNT, &fd, e));
    EXPECT_EQ(description(e), "Source [2] is invalid");

    // Unregistering one source leaves the other.
    ASSERT_TRUE(ZQConsumer_unregister_callback_source(h, "A", RECOVERY, e));
    EXPECT_EQ(code(e), ZQ_NO_ERROR);
    ASSERT_TRUE(ZQConsumer_get_notify_socket_source(h, "A", RECOVERY, &fd, e));
    EXPECT_EQ(code(e), ZQ_E_NOT_FOUND);
    // The lookup without a source means MARKET, so it must still find the descriptor that was
    // registered first.
    ASSERT_TRUE(ZQConsumer_get_notify_socket(h, "A", &fd, e));
    EXPECT_EQ(fd, market_fd);
    ASSERT_TRUE(ZQConsumer_unregister_callback_source(h, "A", RECOVERY, e));
    EXPECT_EQ(description(e), "Topic prefix [A]  for source [1] is not associated with a callback");
    Error_delete(e);
    ZQConsumer_delete(h);
}

TEST(CConsumerHandle, DispatchFromTwoThreadsWhileCallbacksComeAndGo) {
    // Each registration changes the descriptor table the dispatching threads
    // poll; their calls take turns and every one succeeds.
    ZQConsumerHandle* h = ZQConsumer_new(0, 1);
    ASSERT_NE(h, nullptr);
    // Both variables are shared between the test's thread and the two dispatching threads, so they
    // have to be atomic.
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    auto dispatching = [&] {
        // Each thread has its own error handle. With a shared one, a thread could read the result
        // of the other's call.
        ErrorHandle* e = Error_new();
        while (!stop.load())
            if (!ZQConsumer_dispatch(h, 2, e) || code(e) != ZQ_NO_ERROR) failures.fetch_add(1);
        Error_delete(e);
    };
    std::thread a(dispatching), b(dispatching);
    ErrorHandle* e = Error_new();
    // The 200 rounds use five prefixes, P0 to P4; round 7 uses P2, for example. A prefix can come
    // back only because each round unregisters it, otherwise the sixth round would be refused as a
    // duplicate.
    for (int round = 0; round < 200; ++round) {
        const std::string prefix = "P" + std::to_string(round % 5);
        int fd = 0;
        ASSERT_TRUE(
            ZQConsumer_register_callback(h, prefix.c_str(), ignore_message, nullptr, &fd, e));
        EXPECT_EQ(code(e), ZQ_NO_ERROR);
        ASSERT_TRUE(ZQConsumer_unregister_callback(h, prefix.c_str(), e));
        EXPECT_EQ(code(e), ZQ_NO_ERROR);
    }
    // Must come before the joins, since the dispatching loops end only when they see this flag.
    stop.store(true);
    a.join();
    b.join();
    // Read after both joins, so every failure the threads counted is included.
    EXPECT_EQ(failures.load(), 0);
    Error_delete(e);
    ZQConsumer_delete(h);
}

// Each setter is followed by its getter, so a value that is dropped or sent to the wrong setting
// shows up. Getters called before any setter check the defaults, such as 300 for the recovery
// timeout and 64 subscribers.
TEST(CConsumerHandle, SettingsReachTheConsumer) {
    ZQConsumerHandle* h = ZQConsumer_new_hwm(0, 1, HWM_UNLIMITED);
    ASSERT_NE(h, nullptr);
    unsigned int u = 0;
    ASSERT_TRUE(ZQConsumer_set_timeout_sec(h, 17));
    ASSERT_TRUE(ZQConsumer_get_timeout_sec(h, &u));
    EXPECT_EQ(u, 17u);
    ASSERT_TRUE(ZQConsumer_set_heartbeat_interval_sec(h, 4));
    ASSERT_TRUE(ZQConsumer_get_heartbeat_interval_sec(h, &u));
    EXPECT_EQ(u, 4u);
    ASSERT_TRUE(ZQConsumer_get_recovery_timeout_sec(h, &u));
    EXPECT_EQ(u, 300u);
    ASSERT_TRUE(ZQConsumer_set_recovery_timeout_sec(h, 9));
    ASSERT_TRUE(ZQConsumer_get_recovery_timeout_sec(h, &u));
    EXPECT_EQ(u, 9u);
    ASSERT_TRUE(ZQConsumer_set_max_snapshot_queue_size(h, 6));
    ASSERT_TRUE(ZQConsumer_get_max_snapshot_queue_size(h, &u));
    EXPECT_EQ(u, 6u);
    ASSERT_TRUE(ZQConsumer_get_max_subscribers(h, &u));
    EXPECT_EQ(u, 64u);
    ASSERT_TRUE(ZQConsumer_set_max_subscribers(h, 3));
    ASSERT_TRUE(ZQConsumer_get_max_subscribers(h, &u));
    EXPECT_EQ(u, 3u);
    int ms = 0;
    // Only the call's success is checked here, not the value.
    ASSERT_TRUE(ZQConsumer_get_notify_queue_time_limit_ms(h, &ms));
    size_t sz = 0;
    ASSERT_TRUE(ZQConsumer_get_notify_queue_capacity(h, &sz));
    EXPECT_EQ(sz, 250000u);
    ASSERT_TRUE(ZQConsumer_set_notify_queue_capacity(h, 1000));
    ASSERT_TRUE(ZQConsumer_get_notify_queue_capacity(h, &sz));
    EXPECT_EQ(sz, 1000u);
    ASSERT_TRUE(ZQConsumer_set_notify_queue_capacity(h, 250000));
    ASSERT_TRUE(ZQConsumer_get_dispatch_batch_limit(h, &sz));
    EXPECT_EQ(sz, 100u);
    ASSERT_TRUE(ZQConsumer_set_dispatch_batch_limit(h, 5));
    ASSERT_TRUE(ZQConsumer_get_dispatch_batch_limit(h, &sz));
    EXPECT_EQ(sz, 5u);
    // Starts at 1, so the expected 0 must come from the call.
    uint64_t dropped = 1;
    ASSERT_TRUE(ZQConsumer_get_notify_queue_dropped_count(h, &dropped));
    EXPECT_EQ(dropped, 0u);
    bool flag = true;
    ASSERT_TRUE(ZQConsumer_connected(h, &flag));
    EXPECT_FALSE(flag);
    // The call above cleared the flag. It is set again so that a false here is the answer of
    // is_subscribed.
    flag = true;
    ASSERT_TRUE(ZQConsumer_is_subscribed(h, "A|", &flag));
    EXPECT_FALSE(flag);
    ZQConsumer_delete(h);
}

TEST(CConsumerHandle, LogFunctions) {
    // Setting the level returns the former one, which is put back after the capture ends. At INFO,
    // the DEBUG record is dropped and the WARN record passes.
    const vorn::LogLevel old = vorn::Logger::log_level(vorn::VORN_LOG_INFO);
    {
        qv_test::LogCapture log;
        // A record below the level is not a failure: the call returns true although nothing is
        // written.
        EXPECT_TRUE(ZQConsumer_log("hidden", LOG_DEBUG));
        EXPECT_TRUE(ZQConsumer_log("shown", LOG_WARN));
        // An unknown level number is neither refused nor dropped; its text appears in the log like
        // the WARN record.
        EXPECT_TRUE(ZQConsumer_log("out of range", 99));
        EXPECT_EQ(log.lines(), (std::vector<std::string>{"shown", "out of range"}));
    }
    vorn::Logger::log_level(old);

    qv_test::TempDir dir;
    // The directory "missing" is not created, so the file cannot be opened. The system error is
    // ENOENT, number 2 on Linux, which explains "Error 2" in the description.
    const std::string path = dir.str() + "/missing/quillora.log";
    ErrorHandle* e = Error_new();
    // Returns true because path and error handle were given; the failed open is reported in e as
    // ZQ_E_ACCESS.
    ASSERT_TRUE(ZQConsumer_log_open(path.c_str(), true, e));
    EXPECT_EQ(code(e), ZQ_E_ACCESS);
    EXPECT_EQ(description(e), "Error 2: Unable to open log at " + path);
    Error_delete(e);
}
