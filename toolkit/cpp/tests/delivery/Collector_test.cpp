// Collector: longest-prefix routing per source, registration errors with
// their texts, delivery through dispatch on the application's thread, the
// WARN line per burst of messages that match no callback, a bounded batch
// per dispatch and the drops of a full callback queue.
#include "private/delivery/Collector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <type_traits>

#include "../channel_test_util.h"
#include "../consumer_test_util.h"
#include "qv_log_capture.h"

using namespace Tervane::Quillora;
using consumer_test::F_VOLUME;

namespace {
// A worker's outgoing queue, as the collector sees it.
struct WorkerQueue : IDataQueue {
    // Public so that a test can push into it directly, while the collector reaches the same queue
    // through the two overrides below. It needs init() before use, which the fixture's constructor
    // calls.
    MsgNotifyQueue q;
    vorn::sys_socket_t get_fd() const override { return q.get_fd(); }
    void swap(MessageFifo& out) override { q.swap(out); }
};

// The closure handed to on_message, holding what arrived in order of arrival. It has no lock:
// callbacks run inside dispatch, on the thread of the test that also reads the vector.
struct Received {
    std::vector<std::pair<std::string, int>> messages;  // topic, VOLUME
};
// A message callback receives the message's topic text itself.
static_assert(std::is_same<ZQConsumer::MessageCallback,
                           void (*)(const std::string&, MD::MD_Message&, void*)>::value,
              "the consumer's message callback type");
// The closure must be the Received given at registration, and it must outlive the dispatches.
// Volume starts at -1, a value no test here sends.
void on_message(const std::string& topic, MD::MD_Message& msg, void* closure) {
    int volume = -1;
    msg.getInt(F_VOLUME, volume);
    static_cast<Received*>(closure)->messages.emplace_back(topic, volume);
}

// Tests push into market or recovery, the poll thread begun by start() moves each message to the
// callback queue of its longest matching prefix, and dispatch runs the callback on the calling
// thread. The fixture leaves start() to the test, so routing and registration can be checked
// without that thread.
class CollectorTest : public ::testing::Test {
protected:
    // The body runs after all members are built, so the collector already shares both queues when
    // they are initialised. That is early enough because start() comes later, in the test.
    CollectorTest() {
        market->q.init();
        recovery->q.init();
    }
    std::shared_ptr<WorkerQueue> market = std::make_shared<WorkerQueue>();
    std::shared_ptr<WorkerQueue> recovery = std::make_shared<WorkerQueue>();
    std::shared_ptr<TimerManager> timers = std::make_shared<TimerManager>();
    LatencyTracker::ptr tracker = std::make_shared<LatencyTracker>(1, timers);
    // Declared last because its initialiser uses the queues and the tracker above. It is therefore
    // also destroyed before the fixture releases its own references to them.
    Collector collector{{SourcedDataQueue(market, ZQConsumer::MARKET),
                         SourcedDataQueue(recovery, ZQConsumer::RECOVERY)},
                        tracker};

    // Registers on_message with r as closure and returns the notify descriptor. A failed
    // registration marks the test as failed but does not stop it.
    vorn::sys_socket_t add(const std::string& prefix, Received* r,
                           ZQConsumer::DataSource source = ZQConsumer::MARKET) {
        vorn::sys_socket_t fd = -1;
        EXPECT_EQ(collector.register_callback(prefix, &on_message, r, source, fd), Error::NoError);
        return fd;
    }
    // Brackets keep a match on the empty prefix, "[]", apart from no match, "none".
    std::string route(const std::string& topic,
                      ZQConsumer::DataSource source = ZQConsumer::MARKET) {
        auto info = collector.get_queue_info_for_topic(topic, source);
        return info ? "[" + info->topic_prefix + "]" : "none";
    }
    // Dispatches until `r` holds `count` messages (or a generous time passed).
    void dispatch_until(const Received& r, size_t count) {
        // At most 300 rounds of 100 ms, about 30 s of waiting. Running out of rounds reports
        // nothing, so callers check the count themselves. A round may deliver several messages, so
        // r can end up with more than count.
        for (int i = 0; i < 300 && r.messages.size() < count; ++i) collector.dispatch(100);
    }
    // Pushes messages T<first> .. into the market queue in steps the poll
    // thread takes one by one, and waits until the callback queue of `prefix`
    // has seen them all (held or dropped).
    void feed(const std::string& prefix, int first, int count, uint64_t dropped_before) {
        // A registered prefix is its own longest match, so this lookup finds its queue. If it is
        // missing, the assertion leaves feed but the calling test goes on.
        auto info = collector.get_queue_info_for_topic(prefix, ZQConsumer::MARKET);
        ASSERT_TRUE(info);
        const size_t held_before = info->queue.size();
        for (int i = first; i < first + count; ++i) {
            market->q.push(consumer_test::make_message(prefix + std::to_string(i), i));
            // Waiting for the queue to empty before the next push keeps the poll thread from
            // taking several messages in one step.
            for (int wait = 0; wait < 30000 && !market->q.empty(); ++wait)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // An empty market queue does not yet mean the callback queue was filled, so this waits
        // until held plus newly dropped messages account for all pushed. With capacity 50 and 120
        // pushed, 50 + 70 reaches 0 + 120. The drop counter is static, hence the difference from
        // dropped_before, which must be read before feeding.
        for (int wait = 0; wait < 30000 &&
                           info->queue.size() + (MsgNotifyQueue::get_notify_queue_dropped_count() -
                                                 dropped_before) <
                               held_before + count;
             ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // These settings are static and would carry over into later tests. The notify time limit is
    // not reset here, so a test that changes it has to put it back.
    void TearDown() override {
        MsgNotifyQueue::set_notify_queue_capacity(MsgNotifyQueue::DEFAULT_CAPACITY);
        MsgNotifyQueue::set_notify_queue_message_limit(100);
    }
};
}  // namespace

TEST_F(CollectorTest, LongestPrefixWinsPerSource) {
    Received r;
    add("", &r);
    add("A", &r);
    EXPECT_EQ(route("ABX"), "[A]");
    EXPECT_EQ(route("BX"), "[]");
    add("AB", &r);
    add("Z", &r, ZQConsumer::RECOVERY);
    EXPECT_EQ(route("ABC"), "[AB]");
    EXPECT_EQ(route("AC"), "[A]");
    // The prefix Z exists for RECOVERY alone, so the MARKET lookup falls back to the empty prefix.
    EXPECT_EQ(route("ZZ"), "[]");
    EXPECT_EQ(route("ZZ", ZQConsumer::RECOVERY), "[Z]");
    // The cast makes a source outside MARKET and RECOVERY; a lookup with it finds nothing rather
    // than falling back to a known source.
    EXPECT_EQ(route("ABC", static_cast<ZQConsumer::DataSource>(2)), "none");
    EXPECT_TRUE(collector.unregister_callback("", ZQConsumer::MARKET) == Error::NoError);
    EXPECT_EQ(route(""), "none");
    EXPECT_EQ(route("ZZ"), "none");
}

// Many prefixes of many lengths, at the topic's '|' boundaries and between
// them: each topic goes to the longest registered prefix that begins it, the
// same before and after half of them are removed and one is added again.
TEST_F(CollectorTest, ManyPrefixesRouteToTheLongestMatch) {
    Received r;
    // The list grows to 3 + 6 * 14 = 87 prefixes. Their order matters below, where removal goes by
    // index: entry 4 is "1|G0|US".
    std::vector<std::string> prefixes{"", "1", "1|"};
    for (int g = 0; g < 6; ++g) {
        const std::string group = "1|G" + std::to_string(g) + "|";
        prefixes.push_back(group);
        prefixes.push_back(group + "US");
        for (int i = 0; i < 12; ++i)
            prefixes.push_back(group + "USD|SYM" + std::to_string(100 + i * 7) + "|");
    }
    std::vector<std::string> topics{"", "1", "2|G0|", "1|G9|USD|SYM100|"};
    // Symbols step by 3 here but by 7 in the prefixes, so some topics have a prefix of their own
    // (100, 121, 142, 163) and the others must fall back. Group G6 has no prefixes and falls back
    // to "1|".
    for (int g = 0; g < 7; ++g)
        for (int i = 0; i < 90; i += 3)
            topics.push_back("1|G" + std::to_string(g) + "|USD|SYM" + std::to_string(100 + i) +
                             "|");
    std::vector<bool> present(prefixes.size(), true);
    // A plain scan over all present prefixes, used as the reference for the collector's lookup.
    // The test for "none" lets the empty prefix win, since its length 0 is not greater than the
    // starting best_length.
    auto expected = [&](const std::string& topic) {
        std::string best = "none";
        size_t best_length = 0;
        for (size_t p = 0; p < prefixes.size(); ++p)
            if (present[p] && topic.compare(0, prefixes[p].size(), prefixes[p]) == 0 &&
                topic.size() >= prefixes[p].size() &&
                (best == "none" || prefixes[p].size() > best_length)) {
                best = "[" + prefixes[p] + "]";
                best_length = prefixes[p].size();
            }
        return best;
    };
    auto check_all = [&] {
        for (const std::string& topic : topics) EXPECT_EQ(route(topic), expected(topic)) << topic;
    };
    for (const std::string& prefix : prefixes) add(prefix, &r);
    check_all();
    // Removing the even entries forces fallbacks of different depth. Topic "1|G0|USD|SYM121|"
    // loses its own prefix (entry 8) and "1|G0|US" (entry 4), so it goes to "1|G0|"; once entry 4
    // is back, it goes to "1|G0|US".
    for (size_t p = 0; p < prefixes.size(); p += 2) {
        EXPECT_EQ(collector.unregister_callback(prefixes[p], ZQConsumer::MARKET), Error::NoError);
        present[p] = false;
    }
    check_all();
    add(prefixes[4], &r);
    present[4] = true;
    check_all();
    // All registrations were for MARKET, so the other source must still match nothing, not even
    // through the empty prefix.
    for (const std::string& topic : topics)
        EXPECT_EQ(route(topic, ZQConsumer::RECOVERY), "none") << topic;
}

TEST_F(CollectorTest, RegistrationErrors) {
    Received r;
    vorn::sys_socket_t fd = -1;
    EXPECT_EQ(collector.register_callback("A", nullptr, &r, ZQConsumer::MARKET, fd),
              Error(Error::ZQ_E_INVAL, "Callback must not be null"));
    EXPECT_EQ(collector.register_callback("A", &on_message, &r,
                                          static_cast<ZQConsumer::DataSource>(2), fd),
              Error(Error::ZQ_E_INVAL, "Source [2] is invalid"));
    const vorn::sys_socket_t first = add("A", &r);
    // The refused duplicate must leave the first registration intact, which the descriptor
    // comparison below confirms. The same prefix under RECOVERY is a separate registration and is
    // accepted.
    EXPECT_EQ(collector.register_callback("A", &on_message, &r, ZQConsumer::MARKET, fd),
              Error(Error::ZQ_E_INVAL, "Callback for [A] already registered for source [0]"));
    add("A", &r, ZQConsumer::RECOVERY);
    EXPECT_EQ(collector.get_notify_socket("A", ZQConsumer::MARKET, fd), Error::NoError);
    EXPECT_EQ(fd, first);

    EXPECT_EQ(collector.unregister_callback("B", ZQConsumer::MARKET),
              Error(Error::ZQ_E_NOT_FOUND,
                    "Topic prefix [B]  for source [0] is not associated with a callback"));
    add("B", &r);  // still possible afterwards
    // The list names the prefixes of the asked source, with a space after each one, including the
    // last.
    EXPECT_EQ(collector.get_notify_socket("C", ZQConsumer::MARKET, fd),
              Error(Error::ZQ_E_NOT_FOUND,
                    "Callback for [C] for source [0] not registered, topics known: A B "));
    EXPECT_EQ(collector.get_notify_socket("C", static_cast<ZQConsumer::DataSource>(7), fd),
              Error(Error::ZQ_E_INVAL, "Source [7] is invalid"));

    // Removal by descriptor ends the MARKET registration of A. Using the number again gives a
    // different code per call: not found for unregistering, invalid for dispatching.
    EXPECT_EQ(collector.unregister_callback(first), Error::NoError);
    EXPECT_EQ(collector.unregister_callback(first),
              Error(Error::ZQ_E_NOT_FOUND, "File descriptor [" + std::to_string(first) +
                                               "] is not associated with a callback"));
    EXPECT_EQ(collector.dispatch_fd(first),
              Error(Error::ZQ_E_INVAL,
                    "File descriptor [" + std::to_string(first) + "] is invalid for dispatch"));
}

TEST_F(CollectorTest, EmptyRecoveryListsNoTopics) {
    vorn::sys_socket_t fd = -1;
    EXPECT_EQ(collector.get_notify_socket("X", ZQConsumer::RECOVERY, fd).description(),
              "Callback for [X] for source [1] not registered, topics known: ");
}

TEST_F(CollectorTest, MessagesReachTheirCallbackOnTheDispatchingThread) {
    // Building the payloads and reading VOLUME in the callback use the field dictionary, so it is
    // set up before any message is made.
    consumer_test::TopicDictionary dict;
    Received a, rest, recovered;
    add("A", &a);
    add("", &rest);
    add("A", &recovered, ZQConsumer::RECOVERY);
    collector.start();

    market->q.push(consumer_test::make_message("A1", 1));
    market->q.push(consumer_test::make_message("A2", 0, false));  // no payload: never delivered
    market->q.push(consumer_test::make_message("B1", 2));
    market->q.push(consumer_test::make_message("A3", 3));
    auto from_recovery = consumer_test::make_message("A9", 9);
    from_recovery->msg_genesis = from_recovery->toolkit_genesis = 0;  // recovery data has no times
    recovery->q.push(std::move(from_recovery));

    // Goes on while any of the three receivers is still short, as the two sources are independent
    // and one dispatch need not serve them all.
    for (int i = 0; i < 300 && (a.messages.size() < 2 || rest.messages.size() < 1 ||
                                recovered.messages.size() < 1);
         ++i)
        collector.dispatch(100);
    using Seen = std::vector<std::pair<std::string, int>>;
    EXPECT_EQ(a.messages, (Seen{{"A1", 1}, {"A3", 3}}));
    EXPECT_EQ(rest.messages, (Seen{{"B1", 2}}));
    EXPECT_EQ(recovered.messages, (Seen{{"A9", 9}}));
    // One more round, so that a late delivery of A2 or a repeated message would show up in the
    // count.
    collector.dispatch(50);
    EXPECT_EQ(a.messages.size(), 2u);
}

namespace {
struct SelfRemoving {
    Collector* collector;
    int calls = 0;
};
// Unregisters on the first call, while the batch that holds this message is still being run. Later
// calls just count.
void unregister_self(const std::string&, MD::MD_Message&, void* closure) {
    auto* s = static_cast<SelfRemoving*>(closure);
    if (++s->calls == 1) s->collector->unregister_callback("T", ZQConsumer::MARKET);
}
}  // namespace

TEST_F(CollectorTest, CallbackUnregisteringItselfGetsRestOfBatch) {
    consumer_test::TopicDictionary dict;
    // The longer limit gives the three pushes time to be announced together. With separate
    // batches, the removal on the first call would cut off the later messages.
    MsgNotifyQueue::set_notify_queue_time_limit_ms(300);  // one batch
    SelfRemoving s{&collector};
    vorn::sys_socket_t fd = -1;
    ASSERT_EQ(collector.register_callback("T", &unregister_self, &s, ZQConsumer::MARKET, fd),
              Error::NoError);
    collector.start();
    for (int i = 0; i < 3; ++i)
        market->q.push(consumer_test::make_message("T" + std::to_string(i), i));
    // Stops after the first dispatch that ran the callback, so all three calls must have come from
    // that one batch.
    for (int i = 0; i < 300 && s.calls == 0; ++i) collector.dispatch(100);
    MsgNotifyQueue::set_notify_queue_time_limit_ms(10);
    EXPECT_EQ(s.calls, 3);
    EXPECT_EQ(collector.dispatch_fd(fd).code(), Error::ZQ_E_INVAL);
}

// Dropped silently: no WARN; a DEBUG line per burst and source with tracing.
TEST_F(CollectorTest, UnroutedMessagesAreDroppedSilentlyAndCountedOncePerBurstAndSource) {
    consumer_test::TopicDictionary dict;
    channel_test::TraceOn trace;
    channel_test::LogLines log(vorn::VORN_LOG_DEBUG);
    Received a;
    add("A", &a);  // for MARKET only
    collector.start();
    for (int i = 1; i <= 3; ++i)
        recovery->q.push(consumer_test::make_message("A" + std::to_string(i), i));
    // A1 is delivered between the two unmatched messages, yet B1 and B2 count as one burst of 2.
    // The RECOVERY messages start with A too, but that prefix is registered for MARKET alone.
    market->q.push(consumer_test::make_message("B1", 1));
    market->q.push(consumer_test::make_message("A1", 1));
    market->q.push(consumer_test::make_message("B2", 2));
    dispatch_until(a, 1);
    EXPECT_EQ(a.messages.size(), 1u);
    EXPECT_TRUE(
        log.has("Dropped 3 messages of source RECOVERY that matched no callback (first topic A1)"));
    EXPECT_TRUE(
        log.has("Dropped 2 messages of source MARKET that matched no callback (first topic B1)"));
    // Nothing further for the same bursts.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    size_t lines = 0;
    for (const std::string& line : log.lines()) lines += line.find("Dropped ") != std::string::npos;
    EXPECT_EQ(lines, 2u);
    EXPECT_TRUE(log.lines_at(vorn::VORN_LOG_INFO).empty());
}

TEST_F(CollectorTest, OneDispatchRunsAtMostABatchPerCallback) {
    consumer_test::TopicDictionary dict;
    Received r;
    const vorn::sys_socket_t fd = add("T", &r);
    collector.start();
    EXPECT_EQ(collector.dispatch_batch_limit(), 100u);
    MsgNotifyQueue::set_notify_queue_message_limit(1);  // each step announced at once
    feed("T", 0, 250, MsgNotifyQueue::get_notify_queue_dropped_count());
    // Each call handles at most the batch and returns; the rest stays ready.
    for (size_t handled : {100u, 200u, 250u}) {
        EXPECT_EQ(collector.dispatch(1000), Error::NoError);
        EXPECT_EQ(r.messages.size(), handled);
    }
    EXPECT_EQ(r.messages.front().first, "T0");
    EXPECT_EQ(r.messages.back().first, "T249");

    // Of the 10 new messages, a limit of 7 brings the total to 257 and leaves 3 queued, which the
    // unlimited call then takes to 260.
    collector.dispatch_batch_limit(7);
    feed("T", 250, 10, MsgNotifyQueue::get_notify_queue_dropped_count());
    EXPECT_EQ(collector.dispatch_fd(fd), Error::NoError);
    EXPECT_EQ(r.messages.size(), 257u);
    collector.dispatch_batch_limit(0);  // no limit: the whole queue
    EXPECT_EQ(collector.dispatch_fd(fd), Error::NoError);
    EXPECT_EQ(r.messages.size(), 260u);
}

TEST_F(CollectorTest, FullCallbackQueueDropsTheOldestWithOneReport) {
    consumer_test::TopicDictionary dict;
    Received r;
    add("T", &r);
    collector.start();
    MsgNotifyQueue::set_notify_queue_capacity(50);
    // Read before feeding because the counter is static and may already include drops from earlier
    // tests.
    const uint64_t before = MsgNotifyQueue::get_notify_queue_dropped_count();
    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    feed("T", 0, 120, before);  // nobody dispatches meanwhile
    EXPECT_EQ(MsgNotifyQueue::get_notify_queue_dropped_count() - before, 70u);
    // Dropping alone logs nothing here; the single line checked at the end appears once the queue
    // is dispatched, and carries the total of 70.
    EXPECT_TRUE(log.lines().empty());
    // Without a batch limit, a result of 50 messages reflects the queue's capacity and not the
    // size of a batch.
    collector.dispatch_batch_limit(0);
    dispatch_until(r, 50);
    // Stops the test on a wrong count, since front() and back() below need a non-empty vector. T0
    // to T69 are the 70 dropped, so T70 comes first.
    ASSERT_EQ(r.messages.size(), 50u);  // the newest 50
    EXPECT_EQ(r.messages.front().first, "T70");
    EXPECT_EQ(r.messages.back().first, "T119");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "Messages have been dropped at the capacity of the queue of "
                               "callback [T] for source [0] (50 messages). count=70"}));
}
