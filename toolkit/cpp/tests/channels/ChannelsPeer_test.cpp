// The channel threads end to end against the loopback feed peer's ZeroMQ
// side, with a session seeded into the peer as the handshake would leave
// it: the control channel logs in and heartbeats; a subscription's snapshot
// and live updates come through a subscriber and two workers; a time
// recovery comes through the recovery channel with its counts.
#include <gtest/gtest.h>

#include <boost/uuid/random_generator.hpp>
#include <ctime>

#include "../channel_test_util.h"
#include "feed_peer/FeedBus.h"
#include "feed_peer/PeerSessions.h"
#include "private/channels/ControlChannel.h"
#include "private/channels/RecoveryChannel.h"
#include "private/channels/Subscriber.h"
#include "private/channels/Worker.h"

using namespace Tervane::Quillora;
using namespace channel_test;
namespace SM = Tervane::Quillora::ServerMessages;
namespace JM = Tervane::Quillora::JsonMessages;

namespace {

// One snapshot acknowledgement as a worker's callback reported it. The callback passes topic,
// count and error only; the worker index is added by the lambda that builds the Ack, so that the
// test can later tell which count belongs to which worker's queue.
struct Ack {
    unsigned worker;
    std::string topic;
    uint32_t count;
    Error error;
};

// Members are destroyed in reverse order, so `control`, whose callbacks write into the two
// recorders, is declared after them. `sender` is the socket that every channel, worker and
// subscriber call in a test is issued through.
class ChannelsPeerTest : public ::testing::Test {
protected:
    feed_peer::PeerSessions sessions;
    std::unique_ptr<feed_peer::FeedBus> bus;
    feed_peer::BusEndpoints endpoints;
    boost::uuids::uuid connection_id{};
    qdx::EncryptionWrapper cryptor;
    SocketFactorySet factories = make_factories();
    qdx::ISocket::ptr sender = factories.socket->create_shared(ZMQ_DEALER);
    TimerManager::ptr timers = std::make_shared<TimerManager>();
    LatencyTracker::ptr tracker = std::make_shared<LatencyTracker>(1, timers);
    Recorder<SM::ServerMessage::ptr> control_messages;
    Recorder<bool> control_changes;
    std::unique_ptr<ControlChannel> control;

    void SetUp() override {
        feed_peer::BusSettings settings;
        settings.broadcast_ports = {0};
        settings.updates_per_second = 100;
        settings.data_delay = std::chrono::milliseconds(20);
        bus = std::make_unique<feed_peer::FeedBus>(settings, sessions);
        ASSERT_TRUE(bus->start());
        // The endpoints are read only once the bus has started, and the tests use these instead of
        // fixed addresses.
        endpoints = bus->endpoints();

        // Both sides must hold the same session: the id goes into the peer's table and into
        // `connection_id`, the key into the table and into `cryptor`. With a different key the
        // peer could not read the requests, nor open_ott the one-time topics.
        feed_peer::PeerSession session;
        session.connection_id = feed_peer::random_connection_id();
        session.session_key = feed_peer::random_bytes(32);
        session.token = "token";
        sessions.add(session);
        // Copies as many bytes as the peer's id has, so that id must not be longer than the 16
        // bytes of a UUID.
        std::copy(session.connection_id.begin(), session.connection_id.end(), connection_id.data);
        cryptor.set_key(qdx::EncryptionWrapper::key_type(session.session_key.begin(),
                                                         session.session_key.end()));

        control = std::make_unique<ControlChannel>(
            [this](bool up) { control_changes.add(up); },
            [this](const SM::ServerMessage::ptr& m) { control_messages.add(m); }, 0, factories);
        ASSERT_EQ(Error::NoError, control->start());
        ASSERT_EQ(Error::NoError,
                  control->connect(sender, endpoints.broadcast_control, connection_id));
        // Waits for the reported connection, so that no test sends its first encrypted request
        // while the control socket still has no peer.
        ASSERT_EQ(std::vector<bool>{true}, control_changes.wait_for(1));
    }
    void TearDown() override {
        // The channel goes first, while the bus it is connected to is still up. Both pointers may
        // be null if SetUp stopped early, and reset() accepts that.
        control.reset();
        bus.reset();
    }

    // Sends the request and returns the first control message of `type`
    // that follows it.
    SM::ServerMessage::ptr ask(const JM::JsonMessage& request, uint8_t type,
                               boost::uuids::uuid* request_id = nullptr) {
        // The position is taken before the request leaves. An answer that arrives at once is then
        // still found, and an older message of the same type is not: a second login in one test
        // skips the first LOGIN_RESPONSE, which lies before `from`.
        const size_t from = control_messages.values().size();
        const boost::uuids::uuid id = boost::uuids::random_generator()();
        if (request_id) *request_id = id;
        EXPECT_EQ(Error::NoError, control->encrypted_request(sender, id, request, cryptor));
        return awaited(from, type);
    }
    // Looks at messages from index `from` on, those already recorded included. The pointer starts
    // out null and the result of the wait is not passed on, so callers test the pointer; a
    // dynamic_pointer_cast of null stays null.
    SM::ServerMessage::ptr awaited(size_t from, uint8_t type) {
        SM::ServerMessage::ptr m;
        control_messages.wait_for_match(
            from, [type](const SM::ServerMessage::ptr& x) { return x->get_type() == type; }, m);
        return m;
    }
    void log_in() {
        boost::uuids::uuid id;
        auto login = std::dynamic_pointer_cast<SM::LoginResponse>(
            ask(JM::LoginRequest(), SM::LOGIN_RESPONSE, &id));
        ASSERT_TRUE(login);
        ASSERT_FALSE(login->has_error()) << login->get_response_code();
        // The response repeats the id of its request, which ties it to this login and not to
        // another one on the same channel.
        EXPECT_EQ(id, login->get_request_id());
    }
    // A template because subscribe and recovery permissions are separate types that both offer
    // get_one_time_topic and get_iv. decrypt returns 0 on success; its error text is printed
    // otherwise, and the test goes on with whatever `ott` holds.
    template <class Permission>
    std::string open_ott(const Permission& p) {
        std::string ott, error;
        EXPECT_EQ(0u, cryptor.decrypt(p.get_one_time_topic(), p.get_iv(), ott, error)) << error;
        return ott;
    }
};

}  // namespace

TEST_F(ChannelsPeerTest, ControlChannelLogsInAndHeartbeats) {
    log_in();
    boost::uuids::uuid id;
    auto beat = std::dynamic_pointer_cast<SM::Heartbeat>(ask(JM::Heartbeat(), SM::HEARTBEAT, &id));
    ASSERT_TRUE(beat);
    EXPECT_EQ(id, beat->get_request_id());

    // The knob is turned on the running bus after a login has already succeeded. The refusal comes
    // back under the same LOGIN_RESPONSE type, so only has_error and the code tell it from a
    // success.
    bus->knobs().change([](feed_peer::BusFailures& f) {
        f.login_refusal_code = "LOGIN_FAIL";
        f.login_refusal_key = "refused";
    });
    auto refused =
        std::dynamic_pointer_cast<SM::LoginResponse>(ask(JM::LoginRequest(), SM::LOGIN_RESPONSE));
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->has_error());
    EXPECT_EQ("LOGIN_FAIL", refused->get_response_code());
}

TEST_F(ChannelsPeerTest, SnapshotAndUpdatesComeThroughSubscriberAndWorkers) {
    log_in();
    constexpr unsigned WORKERS = 2;
    // Both recorders are declared before the workers, whose callbacks hold references to them, and
    // so outlive them.
    Recorder<SM::ServerMessage::ptr> worker_messages;
    Recorder<Ack> acks;
    std::vector<std::unique_ptr<Worker>> workers;
    for (unsigned i = 0; i < WORKERS; ++i) {
        // `i` is captured by value because it changes with each pass and is gone after the loop,
        // while the acknowledgements arrive much later.
        workers.push_back(std::make_unique<Worker>(
            [&](const SM::ServerMessage::ptr& m) { worker_messages.add(m); },
            [&acks, i](const std::string& t, uint32_t c, const Error& e) {
                acks.add(Ack{i, t, c, e});
            },
            static_cast<int32_t>(i), 0, factories, tracker));
        ASSERT_EQ(Error::NoError, workers.back()->start());
    }

    const std::string topic = "1|FX|";
    auto permission = std::dynamic_pointer_cast<SM::SubscribePermissionResponse>(
        ask(JM::SubscribeRequest(topic, ZQConsumer::REQUIRE_SNAPSHOT, ZQConsumer::LIVE),
            SM::SUBSCRIBE_PERMISSION_RESPONSE));
    ASSERT_TRUE(permission);
    ASSERT_FALSE(permission->has_error());
    const std::string ott = open_ott(*permission);
    // A one-time topic is the text form of a UUID, 36 characters, which also shows that the
    // decryption gave something sensible.
    ASSERT_EQ(36u, ott.size());

    // As the consumer does: a subscriber for the port, every worker on its
    // publishing address and pending the snapshot, then the subscription.
    Subscriber subscriber([](bool) {}, 0, permission->get_port(), WORKERS, 0, factories, tracker);
    ASSERT_EQ(Error::NoError, subscriber.start());
    // Each worker is connected and told of the pending snapshot before the subscription is made.
    // The other way round, records or the completion could pass before a worker was listening or
    // knew which topic the one-time topic stands for.
    for (auto& w : workers) {
        ASSERT_EQ(Error::NoError, w->connect(sender, subscriber.pub_address()));
        ASSERT_EQ(Error::NoError, w->set_pending_snap(sender, ott, topic, 1000));
    }
    // The confirmation answers the subscription and not a request sent by ask(), so the position
    // is taken by hand, again before the step that triggers the answer.
    const size_t from = control_messages.values().size();
    ASSERT_EQ(Error::NoError, subscriber.connect(sender, endpoints.broadcast_host));
    ASSERT_EQ(Error::NoError, subscriber.subscribe(sender, ott));
    auto confirmed =
        std::dynamic_pointer_cast<SM::SubscribeResponse>(awaited(from, SM::SUBSCRIBE_RESPONSE));
    ASSERT_TRUE(confirmed);
    EXPECT_EQ(ott, confirmed->get_one_time_topic());

    // Every worker hears the completion; each then completes its part.
    const auto completions = worker_messages.wait_for(WORKERS);
    ASSERT_EQ(WORKERS, completions.size());
    auto announced = std::dynamic_pointer_cast<SM::SnapshotComplete>(completions[0]);
    ASSERT_TRUE(announced);
    EXPECT_EQ(ott, announced->get_one_time_topic());
    EXPECT_EQ(3u, announced->get_message_count());  // the three FX instruments
    // The acknowledgement is not sent on the announcement alone: each worker has to be told that
    // the snapshot is complete, and then reports its own share through the second callback.
    for (auto& w : workers) ASSERT_EQ(Error::NoError, w->snapshot_complete(sender, ott));
    const auto outcome = acks.wait_for(WORKERS);
    ASSERT_EQ(WORKERS, outcome.size());
    // The records are divided among the workers, so only the sum is fixed. Shares of 2 and 1 are
    // as good as 3 and 0.
    uint32_t counted = 0;
    for (const Ack& a : outcome) {
        EXPECT_EQ(topic, a.topic);
        EXPECT_EQ(Error::NoError, a.error);
        counted += a.count;
    }
    EXPECT_EQ(3u, counted);

    // Per worker its snapshot records first (as many as it counted), then
    // live updates, all with their topic fields.
    std::vector<uint32_t> snapshot_count(WORKERS);
    for (const Ack& a : outcome) snapshot_count[a.worker] = a.count;
    std::vector<std::vector<Message::ptr>> got(WORKERS);
    // Keyed by topic, so size() counts distinct topics and not messages. The loop below ends once
    // three topics had a snapshot record and two had an update, or when the time is up; the checks
    // after it tell which.
    std::map<std::string, int> snapshots, updates;
    const auto until = std::chrono::steady_clock::now() + WAIT;
    while ((snapshots.size() < 3 || updates.size() < 2) && std::chrono::steady_clock::now() < until)
        for (unsigned i = 0; i < WORKERS; ++i) {
            // A worker with nothing to read is passed over, so that an idle one does not keep the
            // other from being emptied.
            if (!readable(workers[i]->get_fd(), 20)) continue;
            MessageFifo batch;
            // Takes everything queued in one step; the batch is then worked through without
            // touching the worker's queue.
            workers[i]->swap(batch);
            for (; !batch.empty(); batch.pop()) {
                const Message& m = *batch.front();
                // rfind with position 0 can match only at the start, so a result of 0 means that
                // the topic begins with the prefix.
                EXPECT_EQ(0u, m.topic.rfind("1|FX|", 0)) << m.topic;
                EXPECT_FALSE(field_string(m, MD::FIELDS::VENDOR_SYMBOL).empty());
                EXPECT_GT(genesis_of(m), 0);
                // The number already taken from this worker decides. With a share of 2, its
                // messages 0 and 1 are snapshot records and message 2 is the first update. The
                // push_back must therefore come after this test.
                const bool snapshot = got[i].size() < snapshot_count[i];
                (snapshot ? snapshots : updates)[m.topic]++;
                got[i].push_back(std::move(batch.front()));
            }
        }
    EXPECT_EQ(3u, snapshots.size());
    EXPECT_GE(updates.size(), 2u);
    for (auto& w : workers) w->stop();
}

TEST_F(ChannelsPeerTest, RecoveryComesThroughTheRecoveryChannelWithItsCounts) {
    log_in();
    Recorder<SM::ServerMessage::ptr> completions;
    RecoveryChannel recovery([&](const SM::ServerMessage::ptr& m) { completions.add(m); },
                             [](bool) {}, 0, factories);
    ASSERT_EQ(Error::NoError, recovery.start());
    ASSERT_EQ(Error::NoError, recovery.connect(sender, endpoints.broadcast_recovery));

    // Returns a value, so it cannot use the fatal ASSERT macros, which need a void function. A
    // missing permission is recorded as a failure and gives an empty string.
    auto recover = [&](const std::string& topic) {
        // Start and end come from one reading of the clock, so the window is exactly the last 60
        // seconds.
        const std::time_t now = std::time(nullptr);
        auto permission = std::dynamic_pointer_cast<SM::RecoveryPermissionResponse>(
            ask(JM::TimeRecoveryRequest(topic, now - 60, now, ZQConsumer::LIVE),
                SM::RECOVERY_PERMISSION_RESPONSE));
        EXPECT_TRUE(permission && !permission->has_error());
        if (!permission) return std::string();
        const std::string ott = open_ott(*permission);
        // The records are published under the one-time topic, so nothing of the recovery reaches
        // the channel until it subscribes to it.
        EXPECT_EQ(Error::NoError, recovery.subscribe(sender, ott));
        return ott;
    };

    const std::string ott = recover("1|FX|USD|");
    std::shared_ptr<SM::RecoveryComplete> done;
    {
        SM::ServerMessage::ptr m;
        ASSERT_TRUE(completions.wait_for_match(
            0, [](const SM::ServerMessage::ptr&) { return true; }, m));
        done = std::dynamic_pointer_cast<SM::RecoveryComplete>(m);
    }
    ASSERT_TRUE(done);
    EXPECT_EQ(ott, done->get_topic());
    EXPECT_EQ(6u, done->get_expected_message_count());  // two instruments, three records each
    EXPECT_EQ(6u, done->get_actual_message_count());
    const auto records = take(recovery, 6);
    ASSERT_EQ(6u, records.size());
    for (const auto& r : records) {
        EXPECT_EQ(0u, r->topic.rfind("1|FX|USD|", 0)) << r->topic;
        EXPECT_TRUE(r->data);
        EXPECT_EQ(0u, r->msg_genesis);
    }

    // A recovery the feed over-announces is reported as incomplete.
    bus->knobs().change([](feed_peer::BusFailures& f) { f.recovery_count_offset = 1; });
    const std::string second = recover("1|FX|JPY|");
    SM::ServerMessage::ptr m;
    // Starts at index 1 because index 0 holds the completion of the first recovery, which would
    // satisfy the predicate at once.
    ASSERT_TRUE(completions.wait_for_match(
        1, [](const SM::ServerMessage::ptr&) { return true; }, m));
    auto short_one = std::dynamic_pointer_cast<SM::RecoveryComplete>(m);
    ASSERT_TRUE(short_one);
    EXPECT_EQ(second, short_one->get_topic());
    // The feed has three records for this topic and the offset of 1 makes it announce four. The
    // expected count is the feed's claim, the actual one is what the channel counted, hence 4
    // against 3.
    EXPECT_EQ(4u, short_one->get_expected_message_count());
    EXPECT_EQ(3u, short_one->get_actual_message_count());
    EXPECT_FALSE(short_one->received_all_messages());
}
