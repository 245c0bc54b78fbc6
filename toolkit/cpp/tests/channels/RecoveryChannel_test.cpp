// The recovery channel against a stand-in feed recovery endpoint (an XPUB
// on 127.0.0.1): updates become topic-and-payload messages and are counted
// per one-time topic, completions carry both counts, ending a recovery
// unsubscribes its one-time topic and hands back its count, an update that
// the channel's queue drops at its capacity before its completion is taken
// off its own recovery's count, malformed input (a completion whose topic is
// no UUID included) is dropped without ending the channel, and its socket
// lingers 0 ms.
#include "private/channels/RecoveryChannel.h"

#include <gtest/gtest.h>

#include "../channel_test_util.h"
#include "private/delivery/NotifyQueue.h"

using namespace Tervane::Quillora;
using namespace channel_test;
namespace SM = Tervane::Quillora::ServerMessages;

namespace {

// The order of the members matters: `factories` takes over `recording`, the sockets come from
// `factories`, and `endpoint` comes from binding `feed`.
class RecoveryChannelTest : public ::testing::Test {
protected:
    consumer_test::TopicDictionary dictionary;
    std::shared_ptr<OptionRecordingFactory> recording = std::make_shared<OptionRecordingFactory>();
    // The usual factories with only the socket factory replaced, so that the options set on the
    // channel's sockets are recorded as well.
    SocketFactorySet factories = [this] {
        SocketFactorySet f = make_factories();
        f.socket = recording;
        return f;
    }();
    qdx::ISocket::ptr sender = factories.socket->create_shared(ZMQ_DEALER);
    // An XPUB delivers subscriptions as messages, a byte 1 or 0 followed by the topic, which lets
    // the tests see what the channel subscribes to and drops.
    qdx::ISocket::ptr feed = factories.socket->create_shared(ZMQ_XPUB);
    std::string endpoint = bind_loopback(*feed);
    Recorder<bool> changes;
    Recorder<SM::ServerMessage::ptr> completions;
    std::unique_ptr<RecoveryChannel> channel;

    void SetUp() override {
        channel = std::make_unique<RecoveryChannel>(
            [this](const SM::ServerMessage::ptr& m) { completions.add(m); },
            [this](bool up) { changes.add(up); }, 4, factories);
        ASSERT_EQ(Error::NoError, channel->start());
    }
    void TearDown() override {
        channel.reset();
        feed->close();
        sender->close();
    }
    // Connected and subscribed to everything once this returns.
    void open_road() {
        ASSERT_EQ(Error::NoError, channel->connect(sender, endpoint));
        ASSERT_EQ(Error::NoError, channel->subscribe(sender, ""));
        zmq::multipart_t subscription;
        // Reading the subscription proves that it has reached the feed. Without this wait the
        // first updates could be published before anyone was subscribed, and a publisher discards
        // those.
        ASSERT_TRUE(recv_within(*feed, subscription));
    }
    void publish(std::initializer_list<std::string> parts) {
        zmq::multipart_t m = frames(parts);
        feed->send(m, 0);
    }
    void update(const std::string& one_time, const std::string& topic, const std::string& data) {
        // The one-time topic, a bar and the real topic share the first frame, so the real topic
        // starts at byte 37.
        publish({one_time + "|" + topic, header(1, SM::RECOVERY_UPDATE, 99), data});
    }
    void complete(const std::string& one_time, uint32_t expected) {
        // The count goes out as the four bytes of the integer in the machine's own byte order.
        publish({one_time, header(1, SM::RECOVERY_COMPLETE),
                 std::string(reinterpret_cast<const char*>(&expected), 4)});
    }
    // `n` counts from 1. Waits until that many completions are there and gives null if they do not
    // come, so callers can assert on the pointer.
    std::shared_ptr<SM::RecoveryComplete> completion(size_t n) {
        const auto seen = completions.wait_for(n);
        if (seen.size() < n) return nullptr;
        return std::dynamic_pointer_cast<SM::RecoveryComplete>(seen[n - 1]);
    }
};

// The process's notify-queue capacity for one test.
class QueueCapacity {
public:
    // The capacity belongs to the whole process. The old value is put back by the destructor,
    // which also runs when a fatal assertion leaves the test early.
    explicit QueueCapacity(size_t capacity) : m_old(MsgNotifyQueue::get_notify_queue_capacity()) {
        MsgNotifyQueue::set_notify_queue_capacity(capacity);
    }
    ~QueueCapacity() { MsgNotifyQueue::set_notify_queue_capacity(m_old); }

private:
    size_t m_old;
};

// Turns a small number into a hex digit, 1 into '1' and 10 into 'a', and builds the one-time topic
// from it. Numbers that differ by 16 give the same topic.
std::string uuid_text(char c) {
    const char hex = static_cast<char>("0123456789abcdef"[c % 16]);
    return ott(hex);
}

}  // namespace

TEST_F(RecoveryChannelTest, UpdatesAreDeliveredAndCountedUntilTheirCompletion) {
    open_road();
    const std::string one_time = uuid_text(1);
    update(one_time, "1|EQ|US|IBM", payload(1));
    update(one_time, "1|EQ|US|IBM", payload(2));
    update(one_time, "", payload(3));  // 37-byte topic frame: empty topic
    complete(one_time, 3);
    const auto done = completion(1);
    ASSERT_TRUE(done);
    EXPECT_EQ(one_time, done->get_topic());
    EXPECT_EQ(3u, done->get_expected_message_count());
    EXPECT_EQ(3u, done->get_actual_message_count());
    EXPECT_TRUE(done->received_all_messages());

    const auto got = take(*channel, 3);
    ASSERT_EQ(3u, got.size());
    EXPECT_EQ("1|EQ|US|IBM", got[0]->topic);
    EXPECT_EQ("", got[2]->topic);
    for (size_t i = 0; i < got.size(); ++i) {
        // The volumes run 1, 2, 3 as published, so this checks the order as well as the content.
        EXPECT_EQ(static_cast<int>(i + 1), volume_of(*got[i]));
        EXPECT_EQ(0u, got[i]->msg_genesis);
        EXPECT_EQ(0u, got[i]->toolkit_genesis);
        EXPECT_EQ("", field_string(*got[i], MD::FIELDS::VENDOR_SYMBOL));
    }

    // The count went with the first completion; an unknown one counts 0.
    complete(one_time, 3);
    complete(uuid_text(2), 5);
    // Waits for the last completion first; the second one is then there too.
    ASSERT_TRUE(completion(3));
    EXPECT_EQ(0u, completion(2)->get_actual_message_count());
    EXPECT_EQ(0u, completion(3)->get_actual_message_count());
    EXPECT_FALSE(completion(3)->received_all_messages());
}

TEST_F(RecoveryChannelTest, EndingARecoveryUnsubscribesAndReturnsItsCount) {
    open_road();
    const std::string one_time = uuid_text(4);
    ASSERT_EQ(Error::NoError, channel->subscribe(sender, one_time));
    zmq::multipart_t subscription;
    // Takes the subscription off the feed, so that the next message read from it is the
    // unsubscription.
    ASSERT_TRUE(recv_within(*feed, subscription));
    update(one_time, "1|EQ|US|IBM", payload(1));
    update(one_time, "1|EQ|US|IBM", payload(2));
    // Both updates must have come through before the recovery is ended, or the returned count
    // could be lower than 2.
    ASSERT_EQ(2u, take(*channel, 2).size());

    // Starts at a value no recovery here can have, so the check fails if the call leaves it alone.
    // The same is done below, where 0 is expected.
    uint32_t received = 99;
    ASSERT_EQ(Error::NoError, channel->end_recovery(sender, one_time, received));
    EXPECT_EQ(2u, received);
    zmq::multipart_t unsubscription;
    ASSERT_TRUE(recv_within(*feed, unsubscription));
    // The zero byte is built by length, since a string literal would end at it.
    EXPECT_EQ(std::string(1, '\0') + one_time, unsubscription[0].to_string());
    // The count is gone: a completion coming after all reports none.
    complete(one_time, 2);
    ASSERT_TRUE(completion(1));
    EXPECT_EQ(0u, completion(1)->get_actual_message_count());
    // A recovery never counted ends with 0.
    received = 99;
    ASSERT_EQ(Error::NoError, channel->end_recovery(sender, uuid_text(5), received));
    EXPECT_EQ(0u, received);
}

TEST_F(RecoveryChannelTest, UpdatesDroppedBeforeTheirCompletionAreTakenOffTheirCount) {
    // With room for two, the queue goes from {1, 2} to {2, 3} to {3, 4}, so by the first
    // completion each recovery has received two updates and lost one.
    const QueueCapacity capacity(2);  // nothing reads the queue meanwhile
    open_road();
    const std::string a = uuid_text(6);
    const std::string b = uuid_text(7);
    update(a, "T", payload(1));
    update(b, "T", payload(2));
    update(a, "T", payload(3));  // drops a's first
    update(b, "T", payload(4));  // drops b's first
    complete(a, 2);
    // A drop after its recovery's completion was handed on changes neither
    // the next count of the same one-time topic nor another recovery's.
    update(a, "T", payload(5));  // drops a's second, already reported
    // b has now received 2, 4 and 6 and lost 2 and 4, so it reports 1. a's count began anew after
    // its completion, so 5 makes it 1, and losing the old 3 does not take it to 0.
    update(b, "T", payload(6));  // drops b's second
    complete(b, 3);
    complete(a, 1);

    ASSERT_TRUE(completion(3));
    const std::vector<std::pair<std::string, uint32_t>> want = {{a, 1}, {b, 1}, {a, 1}};
    for (size_t i = 0; i < want.size(); ++i) {
        const auto done = completion(i + 1);
        EXPECT_EQ(want[i].first, done->get_topic()) << i;
        EXPECT_EQ(want[i].second, done->get_actual_message_count()) << i;
    }
    EXPECT_FALSE(completion(1)->received_all_messages());
    // The feed announced one update for this second round of a, and one was counted.
    EXPECT_TRUE(completion(3)->received_all_messages());
    std::vector<int> kept;
    for (const auto& m : take(*channel, 2)) kept.push_back(volume_of(*m));
    // What is left in the queue are the last two updates, one from each recovery, matching the
    // counts reported last.
    EXPECT_EQ((std::vector<int>{5, 6}), kept);
}

TEST_F(RecoveryChannelTest, MalformedMessagesAreDroppedAndTheChannelGoesOn) {
    LogLines log(vorn::VORN_LOG_ERROR);
    open_road();
    const std::string one_time = uuid_text(3);
    // Two frames that are not a completion: too few for an update.
    publish({"x", header(1, 0)});
    // Enough frames, but the empty header cannot be read.
    publish({one_time + "|T", "", payload(1)});
    publish({one_time, header(1, 0), payload(1)});  // 36 bytes: no topic
    publish({one_time + "|T", header(1, 5), payload(1)});
    update(one_time, "1|EQ|US|BAD", std::string("\x63not a message"));
    complete("not-a-uuid", 1);                  // must not end the channel
    // The right length for a UUID, but 'g' is no hex digit, so a check of the length alone would
    // let it through.
    complete(one_time.substr(0, 35) + "g", 1);  // no UUID text either
    update(one_time, "1|EQ|US|IBM", payload(7));
    complete(one_time, 2);

    // Messages arrive in the order sent, so if either bad completion had been passed on it would
    // stand here in place of this one.
    const auto done = completion(1);
    ASSERT_TRUE(done);
    EXPECT_EQ(one_time, done->get_topic());
    // The undecodable update was neither delivered nor counted.
    EXPECT_EQ(1u, done->get_actual_message_count());
    EXPECT_FALSE(done->received_all_messages());
    EXPECT_EQ(std::vector<int>{7}, [&] {
        std::vector<int> v;
        for (const auto& m : take(*channel, 1)) v.push_back(volume_of(*m));
        return v;
    }());
    EXPECT_EQ(1u, completions.values().size());

    EXPECT_TRUE(log.has("Received message with too few frames: "));
    EXPECT_TRUE(log.has("Received message with bad metadata"));
    EXPECT_TRUE(log.has("Recovery message with topic " + one_time +
                        " contained subscribed topic with too few characters: expected at least "
                        "36, actual: 36"));
    EXPECT_TRUE(log.has("Cannot parse message topic: 1|EQ|US|BAD"));
}

TEST_F(RecoveryChannelTest, RequestsAndConnectionChanges) {
    TraceOn trace;
    LogLines log;
    ASSERT_EQ(Error::NoError, channel->connect(sender, endpoint));
    EXPECT_TRUE(log.has("Recovery channel connected to " + endpoint));
    EXPECT_EQ(std::vector<bool>{true}, changes.wait_for(1));
    ASSERT_EQ(Error::NoError, channel->subscribe(sender, "ab"));
    zmq::multipart_t got;
    ASSERT_TRUE(recv_within(*feed, got));
    EXPECT_EQ("\1ab", got[0].to_string());
    // The log writes the topic in hex: 61 and 62 are the bytes of "ab".
    EXPECT_TRUE(log.has("Recovery channel 4 subscribing to 6162"));
    ASSERT_EQ(Error::NoError, channel->unsubscribe(sender, "ab", 0));
    ASSERT_TRUE(recv_within(*feed, got));
    // The length is given because the text starts with a zero byte and would otherwise be empty.
    EXPECT_EQ(std::string("\0ab", 3), got[0].to_string());

    ASSERT_EQ(Error::NoError, channel->disconnect(sender, endpoint));
    EXPECT_TRUE(log.has("Disconnected recovery channel 4 from " + endpoint));
    const auto seen = changes.wait_for(2);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_FALSE(seen[1]);

    zmq::multipart_t none;
    EXPECT_EQ(Error(Error::ZQ_E_UNKNOWN, "Unknown command: 4"),
              channel->issue_request(sender, ZmqComponent::ENCRYPTED_REQUEST, none));
    EXPECT_TRUE(log.has("Unknown command '4' sent to RecoveryChannel"));
    // No arguments are sent, so the count of 1 is the request type alone.
    EXPECT_EQ(Error(Error::ZQ_E_INVAL, "Wrong number of args to 0: 1"),
              channel->issue_request(sender, ZmqComponent::CONNECT, none));
    EXPECT_EQ(Error(Error::ZQ_E_NO_CONN, "Can not connect to nowhere"),
              channel->connect(sender, "nowhere"));
    // The endpoint was already disconnected above, so a second disconnect is refused.
    EXPECT_EQ(Error(Error::ZQ_E_NO_CONN, "Can not disconnect to " + endpoint),
              channel->disconnect(sender, endpoint));
}

TEST_F(RecoveryChannelTest, RecoverySocketLingersZero) {
    bool found = false;
    // The channel is the only one here with an XSUB socket, as the feed is an XPUB and the sender
    // a DEALER. The options were recorded while SetUp started it.
    for (const auto& o : recording->options())
        if (o.socket_type == ZMQ_XSUB && o.option == ZMQ_LINGER) {
            found = true;
            // The option is a four-byte integer, so 0 ms is four zero bytes.
            EXPECT_EQ(std::string(4, '\0'), o.value);
        }
    // Without this the test would pass if the option was never set at all.
    EXPECT_TRUE(found);
}
