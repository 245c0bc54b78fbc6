// The control channel against a stand-in feed control endpoint (a ROUTER on
// 127.0.0.1): requests leave encrypted with the session's connection id in
// front, control messages come back to the callback, the monitor reports
// the connection, and every refusal has its code and text.
#include "private/channels/ControlChannel.h"

#include <gtest/gtest.h>

#include <boost/uuid/random_generator.hpp>

#include "../channel_test_util.h"

using Tervane::Quillora::ControlChannel;
using Tervane::Quillora::Error;
using Tervane::Quillora::ZmqComponent;
using namespace channel_test;
namespace SM = Tervane::Quillora::ServerMessages;

namespace {

// `feed` plays the server and `sender` issues the requests to the channel. `endpoint` is
// initialised from `feed`, so it must stay declared after it, and the recorders must stay before
// the channel that calls into them.
class ControlChannelTest : public ::testing::Test {
protected:
    Tervane::Quillora::SocketFactorySet factories = make_factories();
    qdx::ISocket::ptr sender = factories.socket->create_shared(ZMQ_DEALER);
    qdx::ISocket::ptr feed = factories.socket->create_shared(ZMQ_ROUTER);
    std::string endpoint = bind_loopback(*feed);
    Recorder<bool> changes;
    Recorder<SM::ServerMessage::ptr> messages;
    std::unique_ptr<ControlChannel> channel;

    void SetUp() override {
        channel = std::make_unique<ControlChannel>(
            [this](bool up) { changes.add(up); },
            [this](const SM::ServerMessage::ptr& m) { messages.add(m); }, 3, factories);
        ASSERT_EQ(Error::NoError, channel->start());
    }
    void TearDown() override {
        // The channel is ended before the sockets it talks to are closed.
        channel.reset();
        feed->close();
        sender->close();
    }
    // Hands raw frames to issue_request, past the typed calls such as connect(), so that a test
    // can send a wrong number of arguments or a type the channel does not handle.
    Error request(ZmqComponent::RequestType type, std::initializer_list<std::string> parts) {
        zmq::multipart_t args = frames(parts);
        return channel->issue_request(sender, type, args);
    }
};

// A fixed key, so the test can decrypt with the same wrapper that encrypted the request.
qdx::EncryptionWrapper keyed() {
    return qdx::EncryptionWrapper(qdx::EncryptionWrapper::key_type(32, 0x5a));
}

}  // namespace

TEST_F(ControlChannelTest, EncryptedRequestBeforeConnectIsRefused) {
    // The log is captured before the call. The refusal must show up in both places, as the
    // returned error and as a log line with the same text.
    LogLines log(vorn::VORN_LOG_ERROR);
    Tervane::Quillora::JsonMessages::Heartbeat hb;
    const std::string text = "Cannot send encrypted request: Control socket has no available peers";
    EXPECT_EQ(Error(Error::ZQ_E_NO_CONN, text),
              channel->encrypted_request(sender, boost::uuids::random_generator()(), hb, keyed()));
    EXPECT_TRUE(log.has(text));
}

TEST_F(ControlChannelTest, WrongArgumentCountsAndUnknownTypes) {
    LogLines log(vorn::VORN_LOG_ERROR);
    // The first number in the text is the request type and the second the frame count, with the
    // type counted as a frame: one argument gives 2, no argument gives 1.
    EXPECT_EQ(Error(Error::ZQ_E_INVAL, "Wrong number of args to 0: 2"),
              request(ZmqComponent::CONNECT, {"tcp://127.0.0.1:1"}));
    EXPECT_EQ(Error(Error::ZQ_E_INVAL, "Wrong number of args to 1: 1"),
              request(ZmqComponent::DISCONNECT, {}));
    EXPECT_EQ(Error(Error::ZQ_E_INVAL, "Wrong number of args to 4: 2"),
              request(ZmqComponent::ENCRYPTED_REQUEST, {"id"}));
    // The argument count is not the matter here: SUBSCRIBE is a request type that other channels
    // serve, and this one answers it as unknown.
    EXPECT_EQ(Error(Error::ZQ_E_UNKNOWN, "Unknown request type: 2"),
              request(ZmqComponent::SUBSCRIBE, {"T"}));
    EXPECT_TRUE(log.has("Unknown request type '2' sent to ControlChannel"));
    EXPECT_EQ(Error(Error::ZQ_E_UNKNOWN, "Unknown request type: 8"),
              request(ZmqComponent::SET_MESSAGE_CALLBACK, {}));
}

TEST_F(ControlChannelTest, TransportErrorsInRequestsAreAnswered) {
    LogLines log(vorn::VORN_LOG_ERROR);
    EXPECT_EQ(Error(Error::ZQ_E_NO_CONN, "Can not connect to not an endpoint: Invalid argument"),
              channel->connect(sender, "not an endpoint"));
    EXPECT_EQ(Error(Error::ZQ_E_NO_CONN, "Can not connect to bogus://x: Protocol not supported"),
              channel->connect(sender, "bogus://x"));
    // The endpoint is valid but was never connected. Only the code is compared, not the text.
    EXPECT_EQ(Error::ZQ_E_PROTOCOL, channel->disconnect(sender, endpoint).code());
    // None of the failed requests may look like a connection change, and the same channel must
    // still be able to connect afterwards.
    EXPECT_TRUE(changes.values().empty());
    EXPECT_EQ(Error::NoError, channel->connect(sender, endpoint));
}

TEST_F(ControlChannelTest, RequestsReachTheFeedAndControlMessagesComeBack) {
    LogLines log(vorn::VORN_LOG_ALL);
    const boost::uuids::uuid connection_id = boost::uuids::random_generator()();
    const boost::uuids::uuid request_id = boost::uuids::random_generator()();
    ASSERT_EQ(Error::NoError, channel->connect(sender, endpoint, connection_id));
    EXPECT_TRUE(log.has("Control channel connected to " + endpoint));
    EXPECT_EQ(std::vector<bool>{true}, changes.wait_for(1));

    Tervane::Quillora::JsonMessages::SubscribeRequest sub(
        "1|A|", Tervane::Quillora::ZQConsumer::SnapshotMode(1),
        Tervane::Quillora::ZQConsumer::DataMode(0));
    const qdx::EncryptionWrapper cryptor = keyed();
    ASSERT_EQ(Error::NoError, channel->encrypted_request(sender, request_id, sub, cryptor));
    zmq::multipart_t got;
    ASSERT_TRUE(recv_within(*feed, got));
    // A ROUTER puts the sender's routing id in front of what it receives. So frame 0 is the
    // connection id, which the channel uses as its routing id, followed by the three frames sent:
    // request id, 16-byte initialisation vector and ciphertext.
    ASSERT_EQ(4u, got.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(connection_id.data), 16), bytes(got[0]));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(request_id.data), 16), bytes(got[1]));
    ASSERT_EQ(16u, got[2].size());
    const std::string iv = bytes(got[2]), ct = bytes(got[3]);
    std::string plain, error;
    // The vector travels in the clear with the request, so the key and the frames are enough to
    // get the JSON text back.
    ASSERT_EQ(
        0u, cryptor.decrypt(qdx::EncryptionWrapper::data_type(ct.begin(), ct.end()),
                            qdx::EncryptionWrapper::key_type(iv.begin(), iv.end()), plain, error));
    EXPECT_EQ(sub.json_string(), plain);

    // More than three argument frames all go out.
    EXPECT_EQ(Error::NoError, request(ZmqComponent::ENCRYPTED_REQUEST, {"a", "b", "c", "d"}));
    ASSERT_TRUE(recv_within(*feed, got));
    EXPECT_EQ(
        (std::vector<std::string>{"a", "b", "c", "d"}),
        (std::vector<std::string>{bytes(got[1]), bytes(got[2]), bytes(got[3]), bytes(got[4])}));

    // A heartbeat answer, then messages that cannot be parsed.
    zmq::multipart_t beat;
    // A ROUTER uses the first frame to choose the peer and strips it, so the channel sees only the
    // header and the request id.
    beat.addmem(connection_id.data, 16);
    beat.addstr(header(1, SM::HEARTBEAT, 5));
    beat.addmem(request_id.data, 16);
    feed->send(beat, 0);
    zmq::multipart_t junk;
    junk.addmem(connection_id.data, 16);
    junk.addstr(header(1, 12));
    feed->send(junk, 0);
    // The frames are added to the same object again, which relies on the send having emptied it.
    beat.addmem(connection_id.data, 16);
    beat.addstr(header(1, SM::HEARTBEAT, 6));
    beat.addmem(request_id.data, 16);
    feed->send(beat, 0);
    // The unparsable message went out between the two heartbeats. Receiving exactly timestamps 5
    // and 6 shows that it was dropped and that the channel carried on reading.
    const auto seen = messages.wait_for(2);
    ASSERT_EQ(2u, seen.size());
    for (const auto& m : seen) {
        ASSERT_EQ(SM::HEARTBEAT, m->get_type());
        EXPECT_EQ(request_id, std::static_pointer_cast<SM::Heartbeat>(m)->get_request_id());
    }
    EXPECT_EQ(5, seen[0]->get_timestamp());
    EXPECT_EQ(6, seen[1]->get_timestamp());

    // DISCONNECT reports false itself; the monitor may report it again.
    ASSERT_EQ(Error::NoError, channel->disconnect(sender, endpoint));
    EXPECT_TRUE(log.has("Control channel disconnect from " + endpoint));
    const auto after = changes.wait_for(2);
    // Index 0 is the `true` from the connect, so index 1 must be the `false`. More entries are
    // allowed, as the monitor may add its own.
    ASSERT_GE(after.size(), 2u);
    EXPECT_FALSE(after[1]);
    Tervane::Quillora::JsonMessages::Heartbeat hb;
    EXPECT_EQ(Error::ZQ_E_NO_CONN,
              channel->encrypted_request(sender, request_id, hb, cryptor).code());
}

TEST_F(ControlChannelTest, BadFeedMessageIsTracedAndDropped) {
    TraceOn trace;
    LogLines log(vorn::VORN_LOG_ALL);
    ASSERT_EQ(Error::NoError,
              channel->connect(sender, endpoint, boost::uuids::random_generator()()));
    changes.wait_for(1);
    zmq::multipart_t probe;
    // Sent only so that the feed learns the channel's routing id, which it needs to address the
    // bad message below.
    ASSERT_EQ(Error::NoError, request(ZmqComponent::ENCRYPTED_REQUEST, {"x", "y", "z"}));
    ASSERT_TRUE(recv_within(*feed, probe));
    zmq::multipart_t junk;
    junk.add(probe.pop());  // the channel's routing id
    junk.addstr("abc");
    feed->send(junk, 0);
    // The log line shows that the message was handled, so the empty recorder after it means
    // dropped and not merely late.
    EXPECT_TRUE(log.has("Bad message from server: "));
    EXPECT_TRUE(messages.values().empty());
}

namespace {

// Where and when the channel's monitor is attached and released.
struct MonitorLife {
    // Guards the fields below, which are written by whichever thread attaches or releases the
    // monitor and read by the test's thread.
    std::mutex mutex;
    // A default id equals that of no running thread, so a monitor that was never attached or never
    // released fails the comparison.
    std::thread::id attached_on, released_on;
    bool socket_open_at_release = false;
};

class WatchedMonitor : public qdx::ZmqMonitor {
public:
    explicit WatchedMonitor(std::shared_ptr<MonitorLife> life) : m_life(std::move(life)) {}
    // The body runs before the members and the base are destroyed, so `m_socket` can still be
    // asked whether it is open at the moment of release.
    ~WatchedMonitor() override {
        std::lock_guard<std::mutex> g(m_life->mutex);
        m_life->released_on = std::this_thread::get_id();
        m_life->socket_open_at_release = m_socket && m_socket->connected();
    }
    void attach(qdx::ISocket::ptr socket) override {
        {
            // The lock covers only the note of the thread and is given up before the base class
            // attaches.
            std::lock_guard<std::mutex> g(m_life->mutex);
            m_life->attached_on = std::this_thread::get_id();
        }
        m_socket = socket;
        qdx::ZmqMonitor::attach(socket);
    }

private:
    // Shared with the factory, because the test reads the record after the monitor is gone.
    std::shared_ptr<MonitorLife> m_life;
    qdx::ISocket::ptr m_socket;
};

// Every monitor it creates writes into the same record, so the test can look there without holding
// a monitor itself.
class WatchedMonitorFactory : public qdx::ISocketMonitorFactory {
public:
    std::shared_ptr<MonitorLife> life = std::make_shared<MonitorLife>();
    std::shared_ptr<qdx::ISocketMonitor> create_shared() override {
        return std::make_shared<WatchedMonitor>(life);
    }
};

}  // namespace

TEST(ControlChannelMonitor, AttachedAndReleasedOnTheChannelThreadWhileItsSocketIsOpen) {
    Tervane::Quillora::SocketFactorySet factories = make_factories();
    auto monitors = std::make_shared<WatchedMonitorFactory>();
    factories.monitor = monitors;
    std::thread::id channel_thread;
    {
        // The inner block ends the channel, and with it the monitor, before the record is read.
        // The thread id has to be copied out inside the block, while the channel still exists.
        ControlChannel channel([](bool) {}, [](const SM::ServerMessage::ptr&) {}, 1, factories);
        ASSERT_EQ(Error::NoError, channel.start());
        channel_thread = channel.thread_id();
    }
    std::lock_guard<std::mutex> g(monitors->life->mutex);
    EXPECT_EQ(channel_thread, monitors->life->attached_on);
    EXPECT_EQ(channel_thread, monitors->life->released_on);
    EXPECT_TRUE(monitors->life->socket_open_at_release);
}
