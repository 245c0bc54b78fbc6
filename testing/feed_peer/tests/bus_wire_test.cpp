// The peer's ZeroMQ side end to end over loopback, through a client written
// against the wire formats: log-in, heartbeat, configuration file,
// subscribe with snapshot and updates, time recovery, unsubscribe, log-out.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "MD/MD_FieldDefs.h"
#include "MD/MD_Message.h"
#include "feed_peer/FeedBus.h"
#include "wire_client.h"

namespace {

using namespace wire;
namespace F = MD::FIELDS;

// The file is opened in binary so the text compares byte for byte with what the peer sends. A file
// that can't be opened gives an empty string, not an error.
std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

using BusWire = BusTest;

// Views the payload's chars as unsigned bytes without copying them first. Callers assert the
// returned pointer before they read fields from it.
std::unique_ptr<MD::MD_Message> decode(const std::string& payload) {
    return MD::MD_Message::createFromBytes(reinterpret_cast<const std::uint8_t*>(payload.data()),
                                           static_cast<std::uint32_t>(payload.size()));
}

// The steps share one control connection and depend on their order: the heartbeat and the file
// request need the log-in, and the last request needs the log-out.
TEST_F(BusWire, LoginHeartbeatConfigurationLogout) {
    m_client->log_in();

    Frames heartbeat = m_client->ask(json("heartbeat"));
    ASSERT_EQ(2u, heartbeat.size());
    EXPECT_EQ(15u, type_of(heartbeat[0]));
    EXPECT_EQ(1u, version_of(heartbeat[0]));
    EXPECT_EQ(9u, heartbeat[0].size());

    Frames file = m_client->ask(json("configuration_request", ",\"key\":\"field_map.txt\""));
    // A granted file comes in six frames, with its content in the last. The refusal below has
    // five, so the count must be asserted before file[5] is read.
    ASSERT_EQ(6u, file.size());
    EXPECT_EQ(9u, type_of(file[0]));
    EXPECT_EQ("OK", file[2]);
    EXPECT_EQ(file_text(FEED_PEER_DATA_DIR "/field_map.txt"), file[5]);

    // A key that climbs out of the data directory gets the same reply type 9, but with a status
    // other than OK.
    Frames unknown = m_client->ask(json("configuration_request", ",\"key\":\"../secret\""));
    ASSERT_EQ(5u, unknown.size());
    EXPECT_EQ(9u, type_of(unknown[0]));
    EXPECT_NE("OK", unknown[2]);

    Frames logout = m_client->ask(json("logout_request"));
    ASSERT_EQ(4u, logout.size());
    EXPECT_EQ(1u, type_of(logout[0]));
    EXPECT_EQ("OK", logout[2]);
    // Logged out: further requests are refused.
    Frames after = m_client->ask(json("heartbeat"));
    // The refusal has four frames and type 3, where an answered heartbeat has two frames and type
    // 15.
    ASSERT_EQ(4u, after.size());
    EXPECT_EQ(3u, type_of(after[0]));
    EXPECT_EQ("REQUEST_FAIL_NOT_LOGGED_IN", after[2]);
}

TEST_F(BusWire, SubscribeSnapshotThenUpdates) {
    m_client->log_in();
    Frames permission = m_client->ask(
        json("subscribe_request",
             ",\"topic\":\"1|FX|\",\"snapshot_required\":\"Y\",\"data_mode\":\"RT\""));
    ASSERT_EQ(8u, permission.size());
    EXPECT_EQ(2u, type_of(permission[0]));
    EXPECT_EQ("OK", permission[2]);
    EXPECT_EQ("1|FX|", permission[4]);
    // The data port arrives as two little-endian bytes, so it has to be decoded before a socket
    // can be connected to it.
    const std::uint16_t port = le16(permission[5]);
    EXPECT_EQ(m_bus->endpoints().broadcast_ports[1], port);  // product 1 of 2 ports
    EXPECT_EQ(16u, permission[6].size());
    // The one-time topic comes out of the permission frames. It must be 36 characters long because
    // the snapshot checks below cut topics at that offset.
    const std::string ott = m_client->open_ott(permission);
    ASSERT_EQ(36u, ott.size());

    auto data = m_client->data_socket(port);
    Client::subscribe(*data, ott);
    // Subscribing happens on the data socket, yet its confirmation is read from the control
    // connection.
    Frames confirmed = m_client->reply();
    ASSERT_EQ(5u, confirmed.size());
    EXPECT_EQ(5u, type_of(confirmed[0]));
    EXPECT_EQ(ott, confirmed[1]);
    EXPECT_EQ("OK", confirmed[2]);
    EXPECT_EQ("1|FX|", confirmed[4]);

    // The snapshot: one record per FX instrument, then its completion.
    // Live updates flow from the subscription on and may come between.
    std::map<std::string, std::int64_t> snapshot_genesis;
    Frames message;
    // Type 0 is a live update and is skipped, type 1 is a snapshot record, and another type ends
    // the loop. That last message stays in `message` for the completion checks below.
    for (;;) {
        message = receive(*data);
        // A receive that times out returns no frames, so this assertion also ends the loop when
        // the peer falls silent.
        ASSERT_GE(message.size(), 3u);
        if (type_of(message[1]) == 0) continue;
        if (type_of(message[1]) != 1) break;
        ASSERT_EQ(5u, message.size());
        EXPECT_EQ(message[0], message[3]);
        // A snapshot topic is the 36-character one-time topic, one separator character, then the
        // real topic from offset 37 on.
        ASSERT_GT(message[0].size(), 37u);
        EXPECT_EQ(ott, message[0].substr(0, 36));
        const std::string topic = message[0].substr(37);
        EXPECT_EQ(0u, topic.rfind("1|FX|", 0)) << topic;
        auto msg = decode(message[4]);
        ASSERT_TRUE(msg);
        std::int64_t genesis = 0;
        std::string symbol, iso;
        EXPECT_TRUE(msg->getInt64(F::MSG_GENESIS, genesis));
        EXPECT_TRUE(msg->getString(F::VENDOR_SYMBOL, symbol));
        EXPECT_TRUE(msg->getString(F::ISO_CODE, iso));
        // The topic must agree with the fields inside the payload: ISO code USD and symbol EURUSD
        // give "1|FX|USD|EURUSD|".
        EXPECT_EQ(topic, "1|FX|" + iso + "|" + symbol + "|");
        snapshot_genesis[topic] = genesis;
    }
    // The map is keyed by topic, so a repeated record would not raise this number. The
    // completion's own count is checked against 3 as well.
    EXPECT_EQ(3u, snapshot_genesis.size());
    ASSERT_EQ(5u, message.size());
    EXPECT_EQ(2u, type_of(message[1]));
    EXPECT_EQ(ott, message[0]);
    EXPECT_EQ(permission[1], message[2]);  // the subscribe request's id
    EXPECT_EQ(ott, message[3]);
    EXPECT_EQ(3u, le32(message[4]));

    // Streaming updates of the subscribed product only, newer than the
    // snapshot of their instrument.
    for (int i = 0; i < 6; ++i) {
        message = receive(*data);
        ASSERT_EQ(3u, message.size());
        EXPECT_EQ(0u, type_of(message[1]));
        // Updates carry the bare topic without the one-time prefix, so it serves directly as the
        // map key. The count is asserted first because operator[] would insert a genesis of 0 for
        // an unknown topic, and the next comparison would then pass.
        ASSERT_EQ(1u, snapshot_genesis.count(message[0])) << message[0];
        EXPECT_GT(timestamp_of(message[1]), snapshot_genesis[message[0]]);
        auto msg = decode(message[2]);
        ASSERT_TRUE(msg);
        EXPECT_TRUE(msg->exists(F::EXCH_BID_DPRICE));
    }

    // Giving the one-time topic up is confirmed and stops the data.
    Client::subscribe(*data, ott, false);
    Frames gone = m_client->reply();
    ASSERT_EQ(5u, gone.size());
    EXPECT_EQ(6u, type_of(gone[0]));
    EXPECT_EQ(ott, gone[1]);
    EXPECT_EQ("OK", gone[2]);
    EXPECT_EQ("1|FX|", gone[4]);
    // What was queued before may still arrive; after a quiet spell nothing.
    while (!receive(*data, 300ms).empty()) {
    }
    // The loop above ends at the first 300 ms without data, so this is a second quiet spell in a
    // row.
    EXPECT_TRUE(receive(*data, 300ms).empty());
}

TEST_F(BusWire, TimeRecoveryRecordsThenCompletion) {
    m_client->log_in();
    Frames permission = m_client->ask(json("time_recovery_request",
                                           ",\"topic\":\"2|EQ|\",\"start_epoch\":\"1700000000\","
                                           "\"end_epoch\":\"1700000100\",\"data_mode\":\"RT\""));
    // This permission has seven frames where the subscribe permission has eight, and the recovery
    // port is taken from the bus endpoints instead of a frame.
    ASSERT_EQ(7u, permission.size());
    EXPECT_EQ(7u, type_of(permission[0]));
    EXPECT_EQ("OK", permission[2]);
    EXPECT_EQ("2|EQ|", permission[4]);
    const std::string ott = m_client->open_ott(permission);
    ASSERT_EQ(36u, ott.size());

    auto recovery = m_client->data_socket(m_bus->endpoints().recovery_port);
    Client::subscribe(*recovery, ott);
    Frames response = m_client->reply();
    ASSERT_EQ(5u, response.size());
    EXPECT_EQ(8u, type_of(response[0]));
    // Here the second frame repeats the id of the recovery request. In the subscribe confirmation
    // that place holds the one-time topic.
    EXPECT_EQ(permission[1], response[1]);
    EXPECT_EQ("OK", response[2]);
    EXPECT_EQ("2|EQ|", response[4]);

    std::uint32_t updates = 0;
    Frames message;
    for (;;) {
        message = receive(*recovery);
        ASSERT_GE(message.size(), 3u);
        // Recovered records have type 0 like live updates, but their topic carries the one-time
        // prefix. The first other type is the completion.
        if (type_of(message[1]) != 0) break;
        ++updates;
        ASSERT_GT(message[0].size(), 37u);
        EXPECT_EQ(ott, message[0].substr(0, 36));
        EXPECT_EQ(0u, message[0].compare(37, 5, "2|EQ|"));
        auto msg = decode(message[2]);
        ASSERT_TRUE(msg);
        std::int64_t genesis = 0;
        ASSERT_TRUE(msg->getInt64(F::MSG_GENESIS, genesis));
        // Genesis is in nanoseconds and the request in seconds, hence the factor of 10^9. The
        // product, 1.7 * 10^18, still fits a signed 64-bit integer.
        EXPECT_GT(genesis, 1700000000LL * 1000000000LL);
        EXPECT_LT(genesis, 1700000100LL * 1000000000LL);
    }
    EXPECT_EQ(6u, updates);  // two EQ instruments, three records each
    ASSERT_EQ(3u, message.size());
    EXPECT_EQ(1u, type_of(message[1]));
    EXPECT_EQ(ott, message[0]);
    // The completion states how many records were sent, which must equal the number counted above.
    EXPECT_EQ(6u, le32(message[2]));
}

TEST_F(BusWire, EachEncodingCarriesTheSameFields) {
    for (auto encoding :
         {feed_peer::Encoding::MINT, feed_peer::Encoding::ITERMAP, feed_peer::Encoding::MSGT}) {
        feed_peer::PeerMarket market(feed_peer::default_instruments(), encoding);
        const std::string payload = market.snapshot_payload(0);
        ASSERT_FALSE(payload.empty());
        // The decoder isn't told which encoding was used, so it has to recognise each from the
        // bytes alone.
        auto msg = decode(payload);
        ASSERT_TRUE(msg);
        std::string symbol;
        std::int32_t product = 0;
        EXPECT_TRUE(msg->getString(F::VENDOR_SYMBOL, symbol));
        EXPECT_EQ("EURUSD", symbol);
        EXPECT_TRUE(msg->getInt(F::HXQ_PRODUCT_CODE, product));
        EXPECT_EQ(1, product);
        const std::uint8_t first = static_cast<std::uint8_t>(payload[0]);
        // The first payload byte differs per encoding: 6, 1 or 72. This shows that the market
        // really switched encodings and didn't send one format three times.
        EXPECT_EQ(encoding == feed_peer::Encoding::MINT      ? 6
                  : encoding == feed_peer::Encoding::ITERMAP ? 1
                                                             : 72,
                  first);
    }
}

}  // namespace
