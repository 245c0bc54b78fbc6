// The consumer's automatic recovery against the loopback feed peer: the
// peer's bus restarted mid-stream, heartbeats that stop being answered and a
// FORCE_DISCONNECT (also after an authentication that outlasted its caller's
// wait). Each loss ends in exactly one CONNECTION_RECOVERY event without
// error, the subscription restored and data flowing again.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "consumer_peer_fixture.h"
#include "private/consumer/ZQConsumerImpl.h"

using namespace consumer_peer;
using Tervane::Quillora::ZQConsumerImpl;

namespace {

const std::string TOPIC = "1|FX|";

class ConsumerRecovery : public ConsumerPeerTest {
protected:
    void SetUp() override {
        ConsumerPeerTest::SetUp();
        // A loss shows within about three seconds; a step left unanswered
        // while the peer is away is retried after five. The interval stays
        // above the time-out, so one heartbeat at most is outstanding (one
        // sent before a loss cannot time out after the recovery).
        consumer().heartbeat_interval_sec(2);
        consumer().heartbeat_timeout_sec(1);
        consumer().timeout_sec(5);
    }

    // Subscribed with a snapshot, data arriving, and at least one heartbeat
    // answered (the heartbeat thread's first wait is the default 5 seconds,
    // begun before the interval above was set).
    void stream() {
        ASSERT_EQ(Error::NoError, cp().count_messages(m_counter, TOPIC));
        ASSERT_EQ(Error::NoError,
                  consumer().subscribe(TOPIC, ZQConsumer::REQUIRE_SNAPSHOT, ZQConsumer::LIVE));
        ASSERT_TRUE(cp().dispatch_until([&] { return m_counter.total() >= 5; }));
        ASSERT_TRUE(heartbeats_answered_after(Clock::time_point(), 1));
    }
    using Clock = std::chrono::system_clock;
    // Dispatching meanwhile, until `n` heartbeats completed after `since`
    // (each completion moves the consumer's last heartbeat time on).
    bool heartbeats_answered_after(Clock::time_point since, int n) {
        const ZQConsumerImpl* impl = ZQConsumerImpl::get_impl(consumer());
        Clock::time_point seen = since;
        int answered = 0;
        return cp().dispatch_until([&] {
            const Clock::time_point last = impl->last_heartbeat_time();
            if (last > seen) {
                seen = last;
                ++answered;
            }
            return answered >= n;
        });
    }
    // Dispatching meanwhile, until the consumer has lost its log-in.
    bool wait_for_loss() {
        return cp().dispatch_until([&] { return !consumer().logged_in(); });
    }

    void expect_one_recovery() {
        std::vector<RecordedEvent> recovered = events().wait_for(Event::CONNECTION_RECOVERY);
        ASSERT_EQ(1u, recovered.size());
        EXPECT_EQ(Error::NoError, recovered[0].error) << recovered[0].error.description();
        const std::string last_heartbeat = recovered[0].event.get_value("LastHeartbeat");
        EXPECT_GT(std::stoll(last_heartbeat), 0) << last_heartbeat;
        EXPECT_TRUE(consumer().logged_in());
        EXPECT_TRUE(consumer().is_subscribed(TOPIC));

        const Clock::time_point recovered_at = Clock::now();
        const size_t before = m_counter.total();
        EXPECT_TRUE(cp().dispatch_until([&] { return m_counter.total() >= before + 20; }));
        // Heartbeats are answered again: two complete after the recovery,
        // the second sent after it (one at most is outstanding, so any sent
        // before the recovery has timed out or been answered by then), and
        // no further recovery follows.
        EXPECT_TRUE(heartbeats_answered_after(recovered_at, 2));
        EXPECT_TRUE(consumer().logged_in());
        EXPECT_EQ(1u, events().of_type(Event::CONNECTION_RECOVERY).size());
        for (const RecordedEvent& e : events().events())
            EXPECT_NE(Event::SUBSCRIBE, e.type) << "a re-subscription failed: " << e.all_values;
    }

    MessageCounter m_counter;
};

}  // namespace

TEST_F(ConsumerRecovery, PeerRestartMidStream) {
    // A forced counter on the first log-in: the recovery replays the
    // authentication without it, so the counter file is not rewound (the
    // peer refuses a counter it has seen).
    const Account& a = cp().account();
    ASSERT_EQ(Error::NoError,
              consumer().authenticate(peer().auth_address(), a.user, a.serial, a.key_id, a.key_hex,
                                      std::to_string(a.counter), cp().dir(), true));
    ASSERT_EQ(Error::NoError, consumer().connect());
    ASSERT_EQ(Error::NoError, consumer().log_in(false));
    stream();

    peer().bus().stop();
    ASSERT_TRUE(wait_for_loss());
    ASSERT_TRUE(peer().bus().start());
    expect_one_recovery();
}

TEST_F(ConsumerRecovery, UnansweredHeartbeatLeadsToRecovery) {
    ASSERT_EQ(Error::NoError, cp().log_in());
    stream();

    peer().bus().knobs().change([](feed_peer::BusFailures& f) { f.mute_heartbeat = true; });
    ASSERT_TRUE(wait_for_loss());
    peer().bus().knobs().change([](feed_peer::BusFailures& f) { f.mute_heartbeat = false; });
    expect_one_recovery();
}

TEST_F(ConsumerRecovery, ForceDisconnectLeadsToRecovery) {
    ASSERT_EQ(Error::NoError, cp().log_in());
    stream();

    std::optional<feed_peer::PeerSession> session = peer().sessions().latest();
    ASSERT_TRUE(session);
    ASSERT_TRUE(peer().bus().force_disconnect(session->connection_id, "Maintenance"));
    expect_one_recovery();
    EXPECT_NE(session->connection_id, peer().sessions().latest()->connection_id);
}

// The authentication goes on after its caller's wait ran out and succeeds:
// the recovery after a later loss still has it to replay.
TEST_F(ConsumerRecovery, AuthenticationThatOutlastedItsCallerIsReplayed) {
    feed_peer::LoginKnobs slow;
    slow.login_delay = std::chrono::milliseconds(2500);
    peer().login().set_knobs(slow);
    consumer().timeout_sec(1);
    EXPECT_EQ(Error(Error::ZQ_E_TIMEOUT, "Timed out in AUTHENTICATE"), cp().authenticate());
    ASSERT_TRUE(cp().dispatch_until([&] { return consumer().authenticated(); }));
    peer().login().set_knobs(feed_peer::LoginKnobs());
    consumer().timeout_sec(5);
    ASSERT_EQ(Error::NoError, consumer().connect());
    ASSERT_EQ(Error::NoError, consumer().log_in(false));
    stream();

    std::optional<feed_peer::PeerSession> session = peer().sessions().latest();
    ASSERT_TRUE(session);
    ASSERT_TRUE(peer().bus().force_disconnect(session->connection_id, "Maintenance"));
    expect_one_recovery();
}
