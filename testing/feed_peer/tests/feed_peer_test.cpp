// The whole peer started as one object, driven over loopback by clients
// written against its wire formats: discovery, one-time-password login and
// token, the key-exchange handshake, then log-in, heartbeat, subscribe with
// snapshot and updates, and a time recovery under the granted session.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "feed_peer/FeedPeer.h"
#include "feed_peer/PeerJson.h"
#include "feed_peer/PeerOtp.h"
#include "feed_wire_client.h"
#include "qv_log_capture.h"
#include "qv_tcp_peer.h"
#include "wire_client.h"

namespace {

using namespace wire;

// Dropping the dashes turns the 36-character form into 32 hex digits, which make 16 bytes. Text
// that isn't hex or has another length gives nullopt. The argument is a copy, so the caller's text
// keeps its dashes.
std::optional<feed_peer::ConnectionId> parse_uuid(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '-'), text.end());
    std::optional<feed_peer::Bytes> raw = feed_peer::from_hex(text);
    if (!raw || raw->size() != 16) return std::nullopt;
    feed_peer::ConnectionId id{};
    std::copy(raw->begin(), raw->end(), id.begin());
    return id;
}

TEST(FeedPeer, FromDiscoveryToData) {
    const feed_peer::Bytes key = feed_peer::random_bytes(64);
    feed_peer::FeedPeerSettings settings;
    // The last value is the account's expected counter. The login below has to compute its
    // password from the same key and the same counter, 3.
    settings.accounts.push_back({"alice", "7", "k1", feed_peer::to_hex(key), 3});
    settings.bus.updates_per_second = 200;
    settings.bus.data_delay = std::chrono::milliseconds(20);
    feed_peer::FeedPeer peer(settings);
    ASSERT_TRUE(peer.start());
    // The port is read after start() has succeeded.
    const unsigned short auth_port = peer.auth().port();

    // Discovery names the bus and the login services.
    feed_wire::WireTcp discovery(auth_port);
    ASSERT_TRUE(discovery.send(feed_wire::client_message("endpoints_request")));
    std::optional<std::string> text = discovery.read_message();
    ASSERT_TRUE(text);
    std::optional<feed_peer::JsonFields> endpoints = feed_peer::parse_json_object(*text);
    ASSERT_TRUE(endpoints);
    // These are the peer's own values, used to check what discovery sent. The recovery port is
    // taken from them again near the end.
    const feed_peer::BusEndpoints bus = peer.bus().endpoints();
    EXPECT_EQ(bus.broadcast_host, endpoints->text("broadcast_host"));
    EXPECT_EQ(bus.broadcast_control, endpoints->text("broadcast_control"));
    EXPECT_EQ(bus.broadcast_recovery, endpoints->text("broadcast_recovery"));
    EXPECT_EQ(peer.login().address(), endpoints->text("otp_auth_host"));

    // One-time-password login, token, handshake.
    feed_wire::HttpsResult login = feed_wire::https(
        "127.0.0.1", peer.login().port(), feed_peer::LOGIN_PATH, peer.ca_file(),
        {"Content-Type: application/json"},
        feed_wire::login_body("alice", "7", feed_peer::otp_password(key, 3), "k1"));
    // The token request takes its session id and auth token from this response's headers, so a
    // failed login has to stop the test here.
    ASSERT_EQ(200, login.status);
    feed_wire::HttpsResult token =
        feed_wire::https("127.0.0.1", peer.login().port(), feed_peer::TOKEN_PATH, peer.ca_file(),
                         {"X-Hxq-HxqSessionId: " +
                              feed_wire::cookie_value(login.header("Set-Cookie"), "HxqSessionId"),
                          "X-Hxq-Auth-Token: " + login.header("X-Hxq-Auth-Token")},
                         std::nullopt);
    // The body of this response is the token itself, which the handshake then sends encrypted.
    ASSERT_EQ(200, token.status);
    feed_wire::Handshake handshake = feed_wire::handshake(auth_port, token.body);
    ASSERT_TRUE(handshake.error.empty()) << handshake.error;
    // The handshake reports the connection id as text, while the bus client needs its 16 raw
    // bytes.
    std::optional<feed_peer::ConnectionId> id = parse_uuid(handshake.connection_id);
    ASSERT_TRUE(id);

    // The bus knows the session the handshake granted.
    feed_peer::PeerSession session;
    // The client gets just the id and the key that the handshake yielded on this side. Log-in
    // works only if the peer holds the same session.
    session.connection_id = *id;
    session.session_key = handshake.session_key;
    Client client(session, endpoints->text("broadcast_control"));
    client.log_in();
    Frames heartbeat = client.ask(json("heartbeat"));
    ASSERT_EQ(2u, heartbeat.size());
    EXPECT_EQ(15u, type_of(heartbeat[0]));

    Client::Subscription sub = client.subscribe_topic("2|EQ|", true);
    ASSERT_EQ(36u, sub.ott.size());
    std::uint32_t records = 0;
    Frames message;
    // A snapshot record and the completion both have five frames, so the type tells them apart. A
    // time-out gives no frames, ends the loop too and fails the assertion after it.
    while ((message = next_non_update(*sub.data)).size() == 5 && type_of(message[1]) == 1)
        ++records;
    ASSERT_EQ(5u, message.size());
    EXPECT_EQ(2u, type_of(message[1]));
    // Comparing with the completion's count finds lost records. The fixed 2 below finds a snapshot
    // that is consistent but covers the wrong instruments.
    EXPECT_EQ(records, le32(message[4]));
    EXPECT_EQ(2u, records);
    Frames update = receive(*sub.data);
    ASSERT_EQ(3u, update.size());
    EXPECT_EQ(0u, type_of(update[1]));

    // This topic names a single instrument, so three records are expected, where the two EQ
    // instruments in the bus test give six.
    Frames permission = client.ask(json("time_recovery_request",
                                        ",\"topic\":\"1|FX|USD|EURUSD|\",\"start_epoch\":\"10\","
                                        "\"end_epoch\":\"20\",\"data_mode\":\"RT\""));
    ASSERT_EQ(7u, permission.size());
    auto recovery = client.data_socket(bus.recovery_port);
    Client::subscribe(*recovery, client.open_ott(permission));
    // The confirmation comes over the control connection, so it is read there before the records
    // are read from the recovery socket.
    ASSERT_EQ(5u, client.reply().size());
    std::uint32_t recovered = 0;
    while ((message = receive(*recovery)).size() >= 2 && type_of(message[1]) == 0) ++recovered;
    // The loop leaves the first message that isn't a record in `message`. The size check stops
    // here if that was a time-out, before message[2] is read.
    ASSERT_EQ(3u, message.size());
    EXPECT_EQ(3u, recovered);
    EXPECT_EQ(3u, le32(message[2]));
}

}  // namespace

// A port already taken: the failed start names the endpoint and its port.
TEST(FeedPeer, TakenPortIsNamedWhenTheBusCannotBind) {
    // The holder must be listening before its port is copied into the settings, and it must
    // outlive peer.start() so that the port stays taken.
    qv_test::TcpPeer holder;  // listens on 127.0.0.1, an ephemeral port
    holder.start();
    feed_peer::FeedPeerSettings settings;
    settings.bus.control_port = holder.port();
    feed_peer::FeedPeer peer(settings);
    // The capture is set up before start(), since the line it has to catch is written during that
    // call.
    qv_test::LogCapture log;
    EXPECT_FALSE(peer.start());
    const std::string expected = "Feed peer: cannot bind its endpoints: control port " +
                                 std::to_string(holder.port()) + ": Address already in use";
    const std::vector<std::string> lines = log.snapshot();
    // The search compares whole lines, so the wording and the port must match exactly, while other
    // log lines may surround it. On failure the last captured line is shown.
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), expected))
        << (lines.empty() ? std::string("no line") : lines.back());
}
