// Subscription map: overlap, adding and completing records, unsubscribe and
// removal, the snapshot time-out message on the timer thread, and no record
// kept by a wait that the stopped timer thread never ran.
#include "private/subscriptions/SubscriptionMap.h"

#include <gtest/gtest.h>

#include <boost/uuid/random_generator.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace Tervane::Quillora;

namespace {

// Time-out messages as the consumer's callback receives them.
struct Received {
    // Guards messages, which the timer thread fills while the test thread waits or asks for the
    // size.
    std::mutex lock;
    std::condition_variable cv;
    std::vector<std::shared_ptr<ServerMessages::SnapshotError>> messages;

    SubscriptionMap::MessageCallback callback() {
        return [this](const std::shared_ptr<ServerMessages::ServerMessage>& m) {
            std::lock_guard<std::mutex> guard(lock);
            // A message of another type is stored as a null pointer, so it still counts towards
            // wait_for and size; a test that cares about the type has to check for null.
            messages.push_back(std::dynamic_pointer_cast<ServerMessages::SnapshotError>(m));
            cv.notify_all();
        };
    }
    bool wait_for(size_t count, std::chrono::seconds limit) {
        std::unique_lock<std::mutex> guard(lock);
        // The predicate is tested under the lock before any waiting, so a message that came in
        // earlier is not missed. The result is false if the limit passes with fewer than count
        // messages.
        return cv.wait_for(guard, limit, [&] { return messages.size() >= count; });
    }
    size_t size() {
        std::lock_guard<std::mutex> guard(lock);
        return messages.size();
    }
};

// A subscriber pointer the map stores and hands back but never uses.
SubscriptionMap::SubscriberPtr fake_subscriber(int& slot) {
    // Aliasing an empty shared_ptr gives a pointer that is not null but owns nothing, so the int
    // is never deleted as a Subscriber. Two calls with the same slot compare equal because
    // shared_ptr compares addresses, which lets the tests rebuild the expected value.
    return SubscriptionMap::SubscriberPtr(std::shared_ptr<int>(),
                                          reinterpret_cast<Subscriber*>(&slot));
}

class SubscriptionMapTest : public ::testing::Test {
protected:
    // Declaration order matters: members are destroyed in reverse, so the map goes before the
    // Received object that its callback writes to through a raw this pointer.
    TimerManager::ptr m_timers = std::make_shared<TimerManager>();
    Received m_received;
    std::unique_ptr<SubscriptionMap> m_map{new SubscriptionMap(m_timers, m_received.callback())};
    boost::uuids::random_generator m_ids;

    // Every call takes a fresh request id and the same port and mode, so a refusal can come from
    // the topic or the one-time topic alone.
    bool add(const std::string& topic, const std::string& ott, bool snapshot = false) {
        return m_map->add_pending_subscription(nullptr, topic, ott, 7000, snapshot,
                                               ZQConsumer::LIVE, m_ids());
    }
};

}  // namespace

// Topics overlap when either is a prefix of the other, whichever was stored first. The closing bar
// keeps the match on whole parts: "AB|" is no prefix of "A|B|". Where both "A|" and "A|B|" match,
// "A|" is the one reported.
TEST_F(SubscriptionMapTest, Overlap) {
    EXPECT_EQ(std::make_pair(false, std::string()), m_map->has_overlapping_subscription("A|"));
    struct Case {
        std::vector<std::string> stored;
        std::string topic;
        std::pair<bool, std::string> expected;
    };
    const Case cases[] = {
        {{"A|"}, "A|B|", {true, "A|"}},           {{"A|B|C|"}, "A|B|", {true, "A|B|C|"}},
        {{"AB|"}, "A|B|", {false, ""}},           {{"AB|"}, "AB|", {true, "AB|"}},
        {{"A|", "A|B|"}, "A|B|C|", {true, "A|"}},
    };
    for (const Case& c : cases) {
        // Cases reuse topics such as "A|", which would be refused as duplicates or overlap with
        // the next case if they stayed in the map.
        m_map->clear();
        int n = 0;
        for (const std::string& t : c.stored) ASSERT_TRUE(add(t, "OTT" + std::to_string(n++)));
        EXPECT_EQ(c.expected, m_map->has_overlapping_subscription(c.topic)) << c.topic;
    }
}

TEST_F(SubscriptionMapTest, AddRefusesDuplicatesAndCompletes) {
    const boost::uuids::uuid id = m_ids();
    ASSERT_TRUE(
        m_map->add_pending_subscription(nullptr, "A|", "X", 7001, false, ZQConsumer::DELAYED, id));
    // The first call repeats the topic, the second the one-time topic. Either clash refuses the
    // whole record, and the lookups that follow check that no half of it was left behind under the
    // other key.
    EXPECT_FALSE(add("A|", "Y"));
    EXPECT_FALSE(add("B|", "X"));
    EXPECT_FALSE(m_map->has_subscription("B|"));
    EXPECT_EQ(nullptr, m_map->get_subscription_from_ott("Y"));

    SubscriptionMap::SubscriptionPtr s = m_map->get_subscription("A|");
    ASSERT_NE(nullptr, s);
    // Both lookups return the same object, so the later state changes can be read through s
    // without fetching it again.
    EXPECT_EQ(s, m_map->get_subscription_from_ott("X"));
    EXPECT_EQ(Subscription::PENDING_SUBSCRIBE, s->state);
    EXPECT_EQ(id, s->request_id);
    EXPECT_EQ(7001, s->port);
    EXPECT_EQ(ZQConsumer::DELAYED, s->data_mode);

    EXPECT_FALSE(m_map->complete_subscription("Z|"));
    // Without a snapshot, completion leads straight to ACTIVE and resets the request id to nil;
    // set_pending_unsubscribe then stores a new one.
    ASSERT_TRUE(m_map->complete_subscription("A|"));
    EXPECT_EQ(Subscription::ACTIVE, s->state);
    EXPECT_TRUE(s->request_id.is_nil());

    const boost::uuids::uuid unsub = m_ids();
    EXPECT_TRUE(m_map->set_pending_unsubscribe("A|", unsub));
    EXPECT_EQ(Subscription::PENDING_UNSUBSCRIBE, s->state);
    EXPECT_EQ(unsub, s->request_id);
    EXPECT_FALSE(m_map->set_pending_unsubscribe("Z|", unsub));

    // Removal by topic also has to drop the one-time topic entry, and a second removal finds
    // nothing and returns false.
    EXPECT_TRUE(m_map->remove_subscription("A|"));
    EXPECT_FALSE(m_map->remove_subscription("A|"));
    EXPECT_EQ(nullptr, m_map->get_subscription_from_ott("X"));
    EXPECT_TRUE(m_map->get_subscriptions().empty());
}

TEST_F(SubscriptionMapTest, SubscribersOutliveClear) {
    int a = 0, b = 0, c = 0;
    m_map->add_subscriber_for_port(fake_subscriber(a), 9001);
    // A second subscriber on port 9001 replaces the first, so three additions leave two entries.
    m_map->add_subscriber_for_port(fake_subscriber(b), 9001);
    m_map->add_subscriber_for_port(fake_subscriber(c), 8000);
    EXPECT_EQ(fake_subscriber(b), m_map->get_subscriber_for_port(9001));
    EXPECT_EQ(nullptr, m_map->get_subscriber_for_port(1));
    ASSERT_TRUE(add("A|", "X"));
    ASSERT_TRUE(add("B|", "Y"));
    std::vector<SubscriptionMap::SubscriptionPtr> all = m_map->get_subscriptions();
    ASSERT_EQ(2u, all.size());
    EXPECT_EQ("A|", all[0]->topic);
    m_map->clear();
    EXPECT_TRUE(m_map->get_subscriptions().empty());
    std::vector<SubscriptionMap::SubscriberPtr> subs = m_map->get_subscribers();
    ASSERT_EQ(2u, subs.size());
    // Subscribers come back in port order, not in the order added: 8000 was added last and is
    // listed first.
    EXPECT_EQ(fake_subscriber(c), subs[0]);
    EXPECT_EQ(fake_subscriber(b), subs[1]);
}

TEST_F(SubscriptionMapTest, SnapshotTimeoutMessage) {
    EXPECT_EQ(180u, m_map->snapshot_timeout_sec());
    EXPECT_EQ("Snapshot request timed out: Did not receive SNAPSHOT_COMPLETE after 180 seconds",
              SubscriptionMap::timeout_text(180));
    // With zero seconds the wait armed by complete_subscription expires at once, so the message
    // arrives without a real delay.
    m_map->snapshot_timeout_sec(0);
    ASSERT_TRUE(add("A|", "X", true));
    ASSERT_TRUE(m_map->complete_subscription("A|"));
    EXPECT_EQ(Subscription::PENDING_SNAPSHOT, m_map->get_subscription("A|")->state);
    ASSERT_TRUE(m_received.wait_for(1, std::chrono::seconds(10)));
    std::shared_ptr<ServerMessages::SnapshotError> m = m_received.messages[0];
    ASSERT_NE(nullptr, m);
    EXPECT_EQ("X", m->get_one_time_topic());
    EXPECT_EQ(SubscriptionMap::timeout_text(0), m->get_error_message());
    EXPECT_FALSE(m->get_request_id().is_nil());
    // The map leaves the state to the server-message handling.
    EXPECT_EQ(Subscription::PENDING_SNAPSHOT, m_map->get_subscription("A|")->state);
}

TEST_F(SubscriptionMapTest, TextNamesSettingCurrentAtDeadline) {
    m_map->snapshot_timeout_sec(1);
    ASSERT_TRUE(add("A|", "X", true));
    ASSERT_TRUE(m_map->complete_subscription("A|"));
    // The wait is already armed for one second, so the new setting does not move its deadline, but
    // the text is built at expiry and names 600. The ten-second limit below would fail if the
    // deadline had moved.
    m_map->snapshot_timeout_sec(600);
    ASSERT_TRUE(m_received.wait_for(1, std::chrono::seconds(10)));
    EXPECT_EQ(SubscriptionMap::timeout_text(600), m_received.messages[0]->get_error_message());
}

TEST_F(SubscriptionMapTest, ClearedRecordStillTimesOut) {
    m_map->snapshot_timeout_sec(1);
    ASSERT_TRUE(add("A|", "X", true));
    ASSERT_TRUE(m_map->complete_subscription("A|"));
    // Clearing drops the record from the map without cancelling its wait, unlike
    // remove_subscription; the message can still name "X" after that.
    m_map->clear();
    ASSERT_TRUE(m_received.wait_for(1, std::chrono::seconds(10)));
    EXPECT_EQ("X", m_received.messages[0]->get_one_time_topic());
}

TEST_F(SubscriptionMapTest, RemovedOrDestroyedSendsNothing) {
    m_map->snapshot_timeout_sec(1);
    ASSERT_TRUE(add("A|", "X", true));
    ASSERT_TRUE(add("B|", "Y", true));
    ASSERT_TRUE(m_map->complete_subscription("A|"));
    ASSERT_TRUE(m_map->complete_subscription("B|"));
    EXPECT_TRUE(m_map->remove_subscription("A|"));
    m_map->clear();
    // B's wait is armed and its record dropped: destroying the map cancels it.
    m_map.reset();
    // Sleeps past the one-second deadline of both waits, so a message from either would have
    // arrived before the count is checked.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(0u, m_received.size());
}

TEST_F(SubscriptionMapTest, DestroyedMapKeepsNoRecordWhenTheTimerThreadStopsFirst) {
    // The default time-out of 180 seconds applies here, so the wait cannot expire by itself during
    // the test.
    ASSERT_TRUE(add("A|", "X", true));
    ASSERT_TRUE(m_map->complete_subscription("A|"));
    // A weak pointer watches the record without keeping it alive; a shared one would make the
    // final check fail.
    const std::weak_ptr<Subscription> record = m_map->get_subscription("A|");
    // The timer thread is busy while the map cancels the wait, and the timer
    // manager is destroyed before that thread comes back to it: the
    // cancelled wait is never run, as at a consumer's shut-down under load.
    std::promise<void> entered, go, stopped;
    // Moving the pointer out leaves the fixture without a reference, so the reset inside the
    // handler can release the manager once the map is gone.
    TimerManager::ptr manager = std::move(m_timers);
    TimerManager::TimerPtr busy = manager->create_timer();
    busy->expires_after(std::chrono::seconds(0));
    busy->async_wait([&](const boost::system::error_code&) {
        entered.set_value();
        go.get_future().wait();
        manager.reset();  // on its own thread: stops the service
        stopped.set_value();
    });
    // The map may be destroyed only once the handler occupies the timer thread; otherwise that
    // thread could run the cancelled wait and the case would not be tested.
    ASSERT_EQ(std::future_status::ready, entered.get_future().wait_for(std::chrono::seconds(10)));
    m_map.reset();
    go.set_value();
    // The record is checked after the manager has been released. Waiting here also keeps the
    // locals that the handler captured by reference in place until it has signalled.
    ASSERT_EQ(std::future_status::ready, stopped.get_future().wait_for(std::chrono::seconds(10)));
    // Neither the record nor, through its timer, the timer service is kept.
    EXPECT_TRUE(record.expired());
}
