// A subscriber between a stand-in feed broadcast endpoint (an XPUB on
// 127.0.0.1) and stand-in workers (SUB sockets on its publishing address):
// the exact topic hash, routing by topic, snapshot completions to every
// worker, the routed frames, subscription frames and request errors.
#include "private/channels/Subscriber.h"

#include <gtest/gtest.h>

#include <thread>

#include "../channel_test_util.h"

using namespace Tervane::Quillora;
using namespace channel_test;

namespace {

uint64_t hash_of(const std::string& s) { return Subscriber::topic_hash(s.data(), s.size()); }

class SubscriberTest : public ::testing::Test {
protected:
    // Also the modulus of the routing: a topic goes to worker hash % 3. The literal worker numbers
    // 2 and 0 in the routing test hold only for this count.
    static constexpr unsigned WORKERS = 3;
    SocketFactorySet factories = make_factories();
    qdx::ISocket::ptr sender = factories.socket->create_shared(ZMQ_DEALER);
    qdx::ISocket::ptr feed = factories.socket->create_shared(ZMQ_XPUB);
    // Members initialise in declaration order, and host and port are cut from this string, so it
    // must stay after the feed and before both of them.
    std::string endpoint = bind_loopback(*feed);
    std::string host = endpoint.substr(0, endpoint.rfind(':'));
    uint16_t port = static_cast<uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
    TimerManager::ptr timers = std::make_shared<TimerManager>();
    LatencyTracker::ptr tracker = std::make_shared<LatencyTracker>(1, timers);
    Recorder<bool> changes;
    std::unique_ptr<Subscriber> subscriber;
    std::vector<qdx::ISocket::ptr> workers;

    void SetUp() override {
        subscriber = std::make_unique<Subscriber>([this](bool up) { changes.add(up); }, 7, port,
                                                  WORKERS, 0, factories, tracker);
        ASSERT_EQ(Error::NoError, subscriber->start());
        for (unsigned i = 0; i < WORKERS; ++i) {
            workers.push_back(factories.socket->create_shared(ZMQ_SUB));
            // As a worker does: its own number, the routed frame 0's first bytes.
            const int32_t number = static_cast<int32_t>(i);
            // SUB sockets match by prefix, so these four bytes are enough for the eight-byte
            // number in frame 0. On a little-endian machine worker 2 subscribes to 02 00 00 00 and
            // gets frames starting 02 00 00 00 00 00 00 00.
            workers.back()->setsockopt(ZMQ_SUBSCRIBE, &number, sizeof(number));
            workers.back()->connect(subscriber->pub_address());
        }
    }
    void TearDown() override {
        // The subscriber goes first, while the sockets it talks to and the recorder its callback
        // writes to still exist.
        subscriber.reset();
        for (auto& w : workers) w->close();
        feed->close();
        sender->close();
    }

    // Connects and subscribes to everything; the feed has the subscription
    // when this returns.
    void connect_feed() {
        ASSERT_EQ(Error::NoError, subscriber->connect(sender, host));
        ASSERT_EQ(Error::NoError, subscriber->subscribe(sender, ""));
        zmq::multipart_t subscription;
        // An XPUB hands each new subscription to its owner as a message: byte 1, then the topic,
        // so the empty topic gives the single byte 1. Waiting for it matters because the feed
        // discards whatever it publishes before a matching subscription is there.
        ASSERT_TRUE(recv_within(*feed, subscription));
        ASSERT_EQ(std::string(1, '\1'), subscription[0].to_string());
    }
    // Then publishes until the workers' end carries messages too.
    void open_road() {
        connect_feed();
        const size_t target = hash_of("warm") % WORKERS;
        // A SUB socket joins asynchronously and misses what was sent before, so one message is not
        // enough. With 50 ms per try the loop gives up after about 20 seconds. Warm-ups still on
        // their way when it returns are skipped by next().
        for (int i = 0; i < 400; ++i) {
            zmq::multipart_t warm = frames({"warm", header(1, 0)});
            feed->send(warm, 0);
            zmq::multipart_t got;
            if (recv_within(*workers[target], got, std::chrono::milliseconds(50))) return;
        }
        FAIL() << "no routed message arrived";
    }
    // The next routed message of worker `i` that is not a warm-up.
    bool next(unsigned i, zmq::multipart_t& got) {
        while (recv_within(*workers[i], got))
            if (got.size() < 2 || got[1].to_string() != "warm") return true;
        return false;
    }
    void publish(std::initializer_list<std::string> parts) {
        zmq::multipart_t m = frames(parts);
        feed->send(m, 0);
    }
};

}  // namespace

TEST(TopicHash, MatchesTheGivenValues) {
    // The values fit a hash that starts at 0 and folds in each byte b as h ^= b + 0x9E3779B9 + (h
    // << 6) + (h >> 2) in 64 bits. For "A" the shifts add nothing, leaving 0x41 + 0x9E3779B9 =
    // 0x9E3779FA = 2654435834. A change here would move topics to other workers.
    EXPECT_EQ(2654435834u, hash_of("A"));
    EXPECT_EQ(0x9E3779FAu, hash_of("A"));
    EXPECT_EQ(11093821970193u, hash_of("abc"));
    EXPECT_EQ(0u, hash_of(""));
    EXPECT_EQ(2u, hash_of("A") % 3);
    EXPECT_EQ(2u, hash_of("A") % 4);
    EXPECT_EQ(0u, hash_of("abc") % 3);
    EXPECT_EQ(1u, hash_of("abc") % 4);
    // Bytes count as unsigned values.
    const uint64_t h1 = 0x9E3779B9ULL + 0xff;
    // As a signed char the byte would count as -1 and give 0x9E3779B8; unsigned it gives
    // 0x9E377AB8.
    EXPECT_EQ(h1, hash_of("\xff"));
}

TEST_F(SubscriberTest, RoutesByTopicWithWorkerNumberAndReceiveTime) {
    open_road();
    const uint64_t before = consumer_test::now_ns();
    publish({"A", header(1, 0, 42), "payload"});
    zmq::multipart_t got;
    // 2654435834 % 3 is 2, so "A" belongs to worker 2. The five frames are the worker number, the
    // three feed frames unchanged and the receive time.
    ASSERT_TRUE(next(2, got));
    ASSERT_EQ(5u, got.size());
    // The explicit length keeps the embedded zero bytes, which would otherwise end the literal
    // after its first byte.
    EXPECT_EQ(std::string("\x02\0\0\0\0\0\0\0", 8), got[0].to_string());
    EXPECT_EQ("A", got[1].to_string());
    EXPECT_EQ(header(1, 0, 42), got[2].to_string());
    EXPECT_EQ("payload", got[3].to_string());
    ASSERT_EQ(8u, got[4].size());
    EXPECT_GE(read_native<uint64_t>(got[4]), before);

    // An empty topic goes to worker 0; a snapshot update hashes the topic
    // after its one-time topic, unless the frame has only 37 bytes.
    publish({"", header(1, 0), "p"});
    ASSERT_TRUE(next(0, got));
    EXPECT_EQ("", got[1].to_string());
    // The one-time topic has 36 bytes and the bar makes 37, so hashing starts at offset 37 and
    // covers just "abc". The routed topic frame itself keeps its prefix.
    publish({ott('q') + "|abc", header(1, 1), "r", ott('q') + "|abc", "p"});
    ASSERT_TRUE(next(hash_of("abc") % WORKERS, got));
    EXPECT_EQ(ott('q') + "|abc", got[1].to_string());
    // Nothing follows the bar here, so the whole 37-byte frame is hashed instead of an empty
    // remainder.
    const std::string short_frame = ott('q') + "|";
    publish({short_frame, header(1, 1), "r", short_frame, "p"});
    ASSERT_TRUE(next(hash_of(short_frame) % WORKERS, got));
    EXPECT_EQ(short_frame, got[1].to_string());
}

TEST_F(SubscriberTest, SnapshotCompleteGoesToEveryWorkerInOrder) {
    open_road();
    // The updates of one snapshot are spread over the workers by topic hash, so each worker has to
    // hear that it is complete.
    publish({"T", header(1, 2), "id", "ott", "cnt"});
    for (unsigned i = 0; i < WORKERS; ++i) {
        SCOPED_TRACE(i);
        zmq::multipart_t got;
        ASSERT_TRUE(next(i, got));
        // Worker number, five feed frames and receive time make seven; "cnt", feed frame 4,
        // therefore sits at index 5.
        ASSERT_EQ(7u, got.size());
        EXPECT_EQ(static_cast<uint64_t>(i), read_native<uint64_t>(got[0]));
        EXPECT_EQ("cnt", got[5].to_string());
    }
}

TEST_F(SubscriberTest, MalformedMessagesAreDroppedWithoutASample) {
    TraceOn trace;
    LogLines log;
    connect_feed();
    tracker->enable(3600);
    publish({"only-topic"});
    publish({"T", ""});
    EXPECT_TRUE(log.has("Received message with too few frames: "));
    EXPECT_TRUE(log.has("Received message with bad metadata: "));
    // Read after the log lines, which show that both messages were handled; a sample taken for
    // either would show up here.
    EXPECT_EQ(0u, tracker->real_latency(LatencyTracker::SUBSCRIBER));
}

TEST_F(SubscriberTest, SubscriptionFramesAndConnectionChanges) {
    TraceOn trace;
    LogLines log;
    ASSERT_EQ(Error::NoError, subscriber->connect(sender, host));
    EXPECT_TRUE(log.has("Connected subscriber 7 to " + endpoint));
    EXPECT_EQ(std::vector<bool>{true}, changes.wait_for(1));
    const std::string topic = ott('s');
    ASSERT_EQ(Error::NoError, subscriber->subscribe(sender, topic, 7001, "id"));
    zmq::multipart_t got;
    ASSERT_TRUE(recv_within(*feed, got));
    ASSERT_EQ(37u, got[0].size());
    EXPECT_EQ("\1" + topic, got[0].to_string());
    ASSERT_EQ(Error::NoError, subscriber->unsubscribe(sender, topic, 7001));
    ASSERT_TRUE(recv_within(*feed, got));
    // Byte 0 marks an unsubscription. It is built with a count because a "\0" literal would make
    // an empty string.
    EXPECT_EQ(std::string(1, '\0') + topic, got[0].to_string());
    std::string hex;
    for (char c : topic) {
        char b[3];
        // Without the cast a negative char would be sign-extended and print as ffffffxx, of which
        // the buffer keeps only the first two digits.
        std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(c));
        hex += b;
    }
    EXPECT_TRUE(log.has("Subscriber 7 (port " + std::to_string(port) + ") subscribing to " + hex));
    EXPECT_TRUE(log.has("unsubscribing from " + hex));

    ASSERT_EQ(Error::NoError, subscriber->disconnect(sender, host));
    EXPECT_TRUE(log.has("Disconnected subscriber 7 from " + endpoint));
    const auto seen = changes.wait_for(2);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_FALSE(seen[1]);
}

TEST_F(SubscriberTest, RequestErrors) {
    LogLines log(vorn::VORN_LOG_ERROR);
    // "X" names no transport, so ZeroMQ rejects the address at once and no peer is needed for the
    // failure.
    EXPECT_EQ(Error(Error::ZQ_E_NO_CONN, "Can not connect to X:" + std::to_string(port)),
              subscriber->connect(sender, "X"));
    EXPECT_TRUE(log.has("Can not connect to X:" + std::to_string(port) + ": "));
    EXPECT_EQ(Error(Error::ZQ_E_NO_CONN, "Can not disconnect to " + endpoint),
              subscriber->disconnect(sender, host));
    EXPECT_TRUE(log.has("Can not disconnect from " + endpoint + ": "));
    EXPECT_TRUE(changes.values().empty());
    zmq::multipart_t none;
    EXPECT_EQ(Error(Error::ZQ_E_UNKNOWN, "Unknown request type: 4"),
              subscriber->issue_request(sender, ZmqComponent::ENCRYPTED_REQUEST, none));
    EXPECT_TRUE(log.has("Unknown request type '4' sent to Subscriber"));
    // The count includes the type frame, so a request without arguments is reported as 1.
    EXPECT_EQ(Error(Error::ZQ_E_INVAL, "Wrong number of args to 2: 1"),
              subscriber->issue_request(sender, ZmqComponent::SUBSCRIBE, none));
}
