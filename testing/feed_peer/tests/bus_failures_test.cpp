// Each failure knob of the peer's ZeroMQ side and what it puts on the wire:
// expired or unknown sessions, refused log-in, mute heartbeat,
// FORCE_DISCONNECT, a dropped connection, snapshot error and time-out, a
// port per subscription with a replayed permission and a late confirmation,
// a recovery count that does not match, malformed requests.
#include <gtest/gtest.h>

#include "feed_peer/FeedBus.h"
#include "wire_client.h"

namespace {

using namespace wire;
using BusFailure = BusTest;

// Sets failure knobs on a running bus and checks, frame by frame, what a client receives. The
// knobs are changed through a lambda, before the request they are to affect, and can be changed
// back while the client stays connected. Where silence is the expected result, a test waits for a
// limited time and wants an empty reply. This helper holds the check shared by all refusals; its
// ASSERT leaves only the helper, so the calling test carries on after a wrong frame count.
void expect_refused(const Frames& answer, const std::string& code, const std::string& key) {
    ASSERT_EQ(4u, answer.size());
    EXPECT_EQ(3u, type_of(answer[0]));  // REQUEST_RESPONSE
    EXPECT_EQ(code, answer[2]);
    EXPECT_EQ(key, answer[3]);
}

TEST_F(BusFailure, ExpiredAndUnknownSessionsLoseTheirConnection) {
    m_client->log_in();
    // The session expires after the log-in, so the bus has to consult the table again for a later
    // request.
    ASSERT_TRUE(m_sessions.set_expired(m_client->session().connection_id, true));
    expect_refused(m_client->ask(json("heartbeat")), "REQUEST_FAIL_NO_CONNECTION",
                   "Session expired");

    // The login request itself is refused here: a connection the bus does not know cannot even try
    // to log in.
    Client stranger(m_sessions, m_bus->endpoints(), /*seed=*/false);
    expect_refused(stranger.ask(json("login_request")), "REQUEST_FAIL_NO_CONNECTION",
                   "Unknown connection");
}

TEST_F(BusFailure, RefusedLogin) {
    m_bus->knobs().change([](feed_peer::BusFailures& f) {
        f.login_refusal_code = "LOGIN_FAIL_ENTITLEMENT";
        f.login_refusal_key = "Not entitled";
    });
    Frames answer = m_client->ask(json("login_request"));
    ASSERT_EQ(4u, answer.size());
    // A refused log-in is answered with type 0, not with the type 3 of the other refusals, so
    // expect_refused does not fit.
    EXPECT_EQ(0u, type_of(answer[0]));
    EXPECT_EQ("LOGIN_FAIL_ENTITLEMENT", answer[2]);
    EXPECT_EQ("Not entitled", answer[3]);
    // The refusal must also leave the client logged out.
    expect_refused(m_client->ask(json("heartbeat")), "REQUEST_FAIL_NOT_LOGGED_IN", "Log in first");
}

TEST_F(BusFailure, MuteHeartbeat) {
    m_client->log_in();
    m_bus->knobs().change([](feed_peer::BusFailures& f) { f.mute_heartbeat = true; });
    m_client->send(json("heartbeat"));
    EXPECT_TRUE(m_client->reply(500ms).empty());
    m_bus->knobs().change([](feed_peer::BusFailures& f) { f.mute_heartbeat = false; });
    // With the knob off the same client is answered again without a new log-in, so the silence had
    // not ended its session.
    Frames answer = m_client->ask(json("heartbeat"));
    ASSERT_EQ(2u, answer.size());
    EXPECT_EQ(15u, type_of(answer[0]));
}

TEST_F(BusFailure, ForceDisconnect) {
    m_client->log_in();
    ASSERT_TRUE(m_bus->force_disconnect(m_client->session().connection_id, "maintenance"));
    // Nothing was asked for: the bus sends this message of its own accord.
    Frames message = m_client->reply();
    ASSERT_EQ(2u, message.size());
    EXPECT_EQ(4u, type_of(message[0]));
    EXPECT_EQ("maintenance", message[1]);
    // The connection is still known but no longer logged in, hence this code and not
    // REQUEST_FAIL_NO_CONNECTION.
    expect_refused(m_client->ask(json("heartbeat")), "REQUEST_FAIL_NOT_LOGGED_IN", "Log in first");
}

TEST_F(BusFailure, DroppedConnectionComesBackOnTheSamePorts) {
    m_client->log_in();
    Client::Subscription sub = m_client->subscribe_topic("2|EQ|", false);
    ASSERT_EQ(36u, sub.ott.size());
    // Shows that updates flow before the stop, so that their return later means something.
    ASSERT_EQ(3u, receive(*sub.data).size());
    const feed_peer::BusEndpoints before = m_bus->endpoints();

    m_bus->stop();
    EXPECT_FALSE(m_bus->running());
    EXPECT_FALSE(m_bus->force_disconnect(m_client->session().connection_id, "down"));
    // Drains the updates that arrived before the stop; one left over could pass for an update sent
    // after the restart.
    while (!receive(*sub.data, 200ms).empty()) {
    }
    // Sent while the bus is down: ZeroMQ keeps it queued, and its answer is expected only after
    // the restart.
    m_client->send(json("heartbeat"));
    EXPECT_TRUE(m_client->reply(300ms).empty());

    ASSERT_TRUE(m_bus->start());
    const feed_peer::BusEndpoints after = m_bus->endpoints();
    EXPECT_EQ(before.control_port, after.control_port);
    EXPECT_EQ(before.recovery_port, after.recovery_port);
    EXPECT_EQ(before.broadcast_ports, after.broadcast_ports);
    // The clients reconnect by themselves: the queued heartbeat is answered,
    // and the subscription's updates flow again without a new confirmation.
    Frames answer = m_client->reply();
    ASSERT_EQ(2u, answer.size());
    EXPECT_EQ(15u, type_of(answer[0]));
    Frames update = receive(*sub.data);
    ASSERT_EQ(3u, update.size());
    EXPECT_EQ(0u, type_of(update[1]));
    // rfind from position 0 finds the text only at the very start, so this is a prefix test.
    EXPECT_EQ(0u, update[0].rfind("2|EQ|", 0));
    // Exactly one answer was due; a repeated one or a second confirmation would show up here.
    EXPECT_TRUE(m_client->reply(300ms).empty());
}

TEST_F(BusFailure, SnapshotErrorInsteadOfSnapshot) {
    m_bus->knobs().change(
        [](feed_peer::BusFailures& f) { f.snapshot_error = "No data for topic"; });
    m_client->log_in();
    Client::Subscription sub = m_client->subscribe_topic("1|FX|", true);
    // Live updates arrive on the same socket, so they have to be passed over to reach the error.
    Frames message = next_non_update(*sub.data);
    ASSERT_EQ(5u, message.size());
    EXPECT_EQ(3u, type_of(message[1]));
    // The first frame is what a ZeroMQ subscription filters on, so it has to be the one-time
    // topic; the same text comes again as the fourth frame.
    EXPECT_EQ(sub.ott, message[0]);
    EXPECT_EQ(sub.request_id, message[2]);
    EXPECT_EQ(sub.ott, message[3]);
    EXPECT_EQ("No data for topic", message[4]);
    // The error stands in place of the snapshot, so no snapshot message may follow it.
    EXPECT_TRUE(next_non_update(*sub.data, 300ms).empty());
}

TEST_F(BusFailure, SnapshotWithoutCompletion) {
    m_bus->knobs().change([](feed_peer::BusFailures& f) { f.withhold_snapshot_complete = true; });
    m_client->log_in();
    Client::Subscription sub = m_client->subscribe_topic("1|FX|", true);
    // default_instruments has three entries under "1|FX|": EURUSD, GBPUSD and USDJPY.
    for (int i = 0; i < 3; ++i) {
        Frames message = next_non_update(*sub.data);
        ASSERT_EQ(5u, message.size());
        EXPECT_EQ(1u, type_of(message[1]));
    }
    // The message that would close the snapshot never comes.
    EXPECT_TRUE(next_non_update(*sub.data, 500ms).empty());
}

TEST_F(BusFailure, PortPerSubscriptionReplayedPermissionAndLateConfirmation) {
    m_bus->knobs().change([](feed_peer::BusFailures& f) {
        f.port_per_subscription = true;
        f.replay_subscribe_permission = true;
        f.subscribe_response_delay = 400ms;
    });
    m_client->log_in();
    const feed_peer::BusEndpoints configured = m_bus->endpoints();
    std::vector<std::uint16_t> ports;
    // Kept open: a closed one gives its one-time topic up.
    std::vector<std::unique_ptr<zmq::socket_t>> sockets;
    // The first topic is repeated at the end, so that the ports of equal and of different topics
    // can be compared.
    for (const std::string topic : {"1|FX|USD|", "2|EQ|", "1|FX|USD|"}) {
        SCOPED_TRACE(topic);
        Frames permission = m_client->ask(
            json("subscribe_request",
                 ",\"topic\":\"" + topic + "\",\"snapshot_required\":\"N\",\"data_mode\":\"RT\""));
        ASSERT_EQ(8u, permission.size());
        EXPECT_EQ(permission, m_client->reply(2s));  // the replay, byte for byte
        const std::uint16_t port = le16(permission[5]);
        ports.push_back(port);
        // The port must be a new one, outside the configured broadcast ports.
        for (std::uint16_t p : configured.broadcast_ports) EXPECT_NE(p, port);

        // Taken before subscribing, so that the measured time covers the whole 400 ms delay.
        const auto subscribed = std::chrono::steady_clock::now();
        sockets.push_back(m_client->data_socket(port));
        zmq::socket_t& data = *sockets.back();
        Client::subscribe(data, m_client->open_ott(permission));
        Frames confirmed = m_client->reply(3s);
        ASSERT_EQ(5u, confirmed.size());
        EXPECT_EQ(5u, type_of(confirmed[0]));
        EXPECT_GE(std::chrono::steady_clock::now() - subscribed, 400ms);
        // Its own port carries the topic's updates.
        Frames update = receive(data);
        ASSERT_FALSE(update.empty());
        EXPECT_EQ(0, update[0].compare(0, topic.size(), topic));
    }
    // A port of its own per topic; the same one for the same topic.
    EXPECT_NE(ports[0], ports[1]);
    EXPECT_EQ(ports[0], ports[2]);
}

TEST_F(BusFailure, RecoveryCountThatDoesNotMatch) {
    struct Case {
        std::int32_t offset;
        std::uint32_t announced;
    };
    // Six updates are sent in both cases and the offset changes only the announced count: 6 + 2 =
    // 8, while 6 - 10 would be negative and is announced as 0.
    for (const Case& c : {Case{2, 8}, Case{-10, 0}}) {
        m_bus->knobs().change(
            [&](feed_peer::BusFailures& f) { f.recovery_count_offset = c.offset; });
        // One log-in serves both rounds.
        if (c.offset == 2) m_client->log_in();
        Frames permission = m_client->ask(json("time_recovery_request",
                                               ",\"topic\":\"2|EQ|\",\"start_epoch\":\"0\","
                                               "\"end_epoch\":\"100\",\"data_mode\":\"RT\""));
        ASSERT_EQ(7u, permission.size());
        auto recovery = m_client->data_socket(m_bus->endpoints().recovery_port);
        Client::subscribe(*recovery, m_client->open_ott(permission));
        ASSERT_EQ(5u, m_client->reply().size());  // RECOVERY_RESPONSE
        std::uint32_t updates = 0;
        // The loop ends at the first message that is not an update, or at an empty one when
        // nothing arrives; the size test below tells the two apart.
        Frames message;
        while ((message = receive(*recovery)).size() >= 2 && type_of(message[1]) == 0) ++updates;
        EXPECT_EQ(6u, updates);
        ASSERT_EQ(3u, message.size());
        EXPECT_EQ(1u, type_of(message[1]));
        EXPECT_EQ(c.announced, le32(message[2])) << c.offset;
    }
}

TEST_F(BusFailure, MalformedRequests) {
    m_client->log_in();
    // Sixteen bytes, the length a request id needs to get an answer, as the last case shows.
    const std::string request_id(16, '\x5a');
    // Ciphertext that cannot decrypt whatever the session key (not a whole
    // number of blocks), then a JSON type nobody knows.
    ASSERT_TRUE(feed_peer::send_frames(m_client->control(),
                                       {request_id, std::string(16, '\1'), std::string(31, '\2')}));
    expect_refused(m_client->reply(), "REQUEST_FAIL_BAD_REQUEST", "Cannot decrypt request");
    // The same client is still served after the undecryptable request; this one is readable and
    // fails on its type alone.
    expect_refused(m_client->ask(json("sequence_recovery_request")), "REQUEST_FAIL_UNKNOWN_TYPE",
                   "Unknown message type: sequence_recovery_request");
    // Without a 16-byte request id there is nobody to answer.
    ASSERT_TRUE(feed_peer::send_frames(m_client->control(), {"short", "x", "y"}));
    EXPECT_TRUE(m_client->reply(300ms).empty());
}

}  // namespace
