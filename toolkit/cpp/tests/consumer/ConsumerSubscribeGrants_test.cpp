// Subscribe grants the feed gets wrong, end to end against the loopback feed
// peer: a replayed SUBSCRIBE_PERMISSION_RESPONSE, a SUBSCRIBE_RESPONSE that
// comes after the SUBSCRIBE timed out, and a server that grants every topic
// a broadcast port of its own until the consumer's subscriber cap refuses.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "../channel_test_util.h"
#include "consumer_peer_fixture.h"

using namespace consumer_peer;
using channel_test::LogLines;

namespace {

using std::chrono::milliseconds;

const std::string FX = "1|FX|";  // three instruments of the peer's market

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

class ConsumerSubscribeGrants : public ConsumerPeerTest {
protected:
    void set_failures(const std::function<void(feed_peer::BusFailures&)>& change) {
        peer().bus().knobs().change(change);
    }
    // Messages for `topic` that dispatch hands over within `span`.
    size_t delivered_within(MessageCounter& counter, const std::string& topic, milliseconds span) {
        const size_t before = count(counter, topic);
        const auto until = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < until) consumer().dispatch(50);
        return count(counter, topic) - before;
    }
    static size_t count(MessageCounter& counter, const std::string& prefix) {
        size_t n = 0;
        for (const auto& entry : counter.per_topic())
            if (starts_with(entry.first, prefix)) n += entry.second;
        return n;
    }
};

TEST_F(ConsumerSubscribeGrants, ReplayedPermissionIsIgnored) {
    LogLines log(vorn::VORN_LOG_INFO);
    set_failures([](feed_peer::BusFailures& f) { f.replay_subscribe_permission = true; });
    ASSERT_EQ(Error::NoError, cp().log_in());
    MessageCounter counter;
    ASSERT_EQ(Error::NoError, cp().count_messages(counter, FX));

    ASSERT_EQ(Error::NoError, consumer().subscribe(FX, ZQConsumer::NO_SNAPSHOT, ZQConsumer::LIVE));
    EXPECT_TRUE(log.has("Ignoring subscribe permission for 1|FX| with id "));
    EXPECT_TRUE(log.has(": that request was granted already (1|FX| on port "));
    EXPECT_TRUE(consumer().is_subscribed(FX));
    EXPECT_GT(delivered_within(counter, FX, milliseconds(300)), 0u);
    EXPECT_TRUE(events().of_type(Event::SUBSCRIBE).empty());

    // The grant is the consumer's: it is given back as usual.
    ASSERT_EQ(Error::NoError, consumer().unsubscribe(FX));
    EXPECT_FALSE(consumer().is_subscribed(FX));
}

// The server grants the topic at once but confirms it only after the
// SUBSCRIBE has timed out (1 s), synchronously or not.
TEST_F(ConsumerSubscribeGrants, SubscribeThatTimedOutIsCleared) {
    const milliseconds late(2500);
    for (const bool async : {false, true}) {
        SCOPED_TRACE(async ? "asynchronous" : "synchronous");
        LogLines log(vorn::VORN_LOG_INFO);
        m_cp.reset();
        m_cp = std::make_unique<ConsumerPeer>(peer_settings(), worker_count());
        set_failures([&](feed_peer::BusFailures& f) { f.subscribe_response_delay = late; });
        ASSERT_EQ(Error::NoError, cp().log_in());
        // Only the SUBSCRIBE is to time out: the log-in keeps its own time
        // (it can take longer than 1 s on a loaded machine).
        consumer().timeout_sec(1);
        MessageCounter counter;
        ASSERT_EQ(Error::NoError, cp().count_messages(counter, FX));
        const auto asked = std::chrono::steady_clock::now();

        const Error timed_out(Error::ZQ_E_TIMEOUT, "Timed out in SUBSCRIBE");
        if (async) {
            consumer().subscribe_async(FX, ZQConsumer::NO_SNAPSHOT, ZQConsumer::LIVE);
            const auto events_seen = events().wait_for(Event::SUBSCRIBE);
            ASSERT_EQ(1u, events_seen.size());
            EXPECT_EQ(timed_out, events_seen[0].error);
            ASSERT_TRUE(log.has("Dropped the subscription to 1|FX| ("));
        } else {
            EXPECT_EQ(timed_out,
                      consumer().subscribe(FX, ZQConsumer::NO_SNAPSHOT, ZQConsumer::LIVE));
            // Cleared by the time the call returns.
            EXPECT_FALSE(consumer().is_subscribed(FX));
            EXPECT_TRUE(log.has("Dropped the subscription to 1|FX| ("));
        }
        EXPECT_TRUE(log.has("): its SUBSCRIBE timed out"));
        EXPECT_FALSE(consumer().is_subscribed(FX));
        // What was in flight drains; then nothing more comes.
        delivered_within(counter, FX, milliseconds(500));
        EXPECT_EQ(0u, delivered_within(counter, FX, milliseconds(500)));

        // The topic can be asked for again, and the old grant's late
        // answers do not touch the new subscription.
        set_failures([](feed_peer::BusFailures& f) { f.subscribe_response_delay = {}; });
        ASSERT_EQ(Error::NoError,
                  consumer().subscribe(FX, ZQConsumer::NO_SNAPSHOT, ZQConsumer::LIVE));
        std::this_thread::sleep_until(asked + late + milliseconds(300));
        EXPECT_TRUE(log.has("Ignoring a response for "));
        EXPECT_TRUE(consumer().is_subscribed(FX));
        EXPECT_GT(delivered_within(counter, FX, milliseconds(300)), 0u);
        EXPECT_EQ(async ? 1u : 0u, events().of_type(Event::SUBSCRIBE).size());
        EXPECT_TRUE(events().of_type(Event::UNSUBSCRIBE).empty());
    }
}

// Every topic is granted a port of its own; the consumer may make two
// subscribers.
TEST_F(ConsumerSubscribeGrants, SubscriberCapRefusesAFurtherPortOnly) {
    const std::string USD = "1|FX|USD|", EQ = "2|EQ|", JPY = "1|FX|JPY|";
    set_failures([](feed_peer::BusFailures& f) { f.port_per_subscription = true; });
    EXPECT_EQ(64u, consumer().max_subscribers());
    consumer().max_subscribers(2);
    ASSERT_EQ(Error::NoError, cp().log_in());
    MessageCounter counter;
    ASSERT_EQ(Error::NoError, cp().count_messages(counter, "1|"));
    ASSERT_EQ(Error::NoError, cp().count_messages(counter, "2|"));
    ASSERT_EQ(Error::NoError, consumer().subscribe(USD, ZQConsumer::NO_SNAPSHOT, ZQConsumer::LIVE));
    ASSERT_EQ(Error::NoError, consumer().subscribe(EQ, ZQConsumer::NO_SNAPSHOT, ZQConsumer::LIVE));

    const Error refused = consumer().subscribe(JPY, ZQConsumer::NO_SNAPSHOT, ZQConsumer::LIVE);
    EXPECT_EQ(Error::ZQ_E_LIMIT, refused.code());
    EXPECT_TRUE(starts_with(refused.description(), "Unable to subscribe to 1|FX|JPY| on port "))
        << refused.description();
    EXPECT_TRUE(
        ends_with(refused.description(),
                  ": the consumer has reached its limit of 2 subscribers (max_subscribers)"))
        << refused.description();
    EXPECT_FALSE(consumer().is_subscribed(JPY));

    // The others flow on; the refused topic brings nothing.
    const size_t before = counter.total();
    ASSERT_TRUE(cp().dispatch_until([&] {
        return count(counter, USD) > 0 && count(counter, EQ) > 0 && counter.total() > before + 4;
    }));
    EXPECT_EQ(0u, count(counter, JPY));

    // A topic whose port has its subscriber already is not refused.
    ASSERT_EQ(Error::NoError, consumer().unsubscribe(USD));
    ASSERT_EQ(Error::NoError, consumer().subscribe(USD, ZQConsumer::NO_SNAPSHOT, ZQConsumer::LIVE));
    EXPECT_TRUE(consumer().is_subscribed(USD));
    EXPECT_TRUE(consumer().is_subscribed(EQ));
}

}  // namespace
