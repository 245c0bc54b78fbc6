// A worker fed by a stand-in subscriber (an in-process XPUB): routed
// updates become messages with their topic fields, pending snapshots hold
// back live updates and release the newer ones at completion, snapshot
// completions reach the consumer, and malformed input is dropped.
#include "private/channels/Worker.h"

#include <gtest/gtest.h>

#include "../channel_test_util.h"

using namespace Tervane::Quillora;
using namespace channel_test;

namespace {

// One call of the worker's completion callback, kept so that the test thread can look at it later.
struct WorkerAck {
    std::string topic;
    uint32_t count;
    Error error;
};

class WorkerTest : public ::testing::Test {
protected:
    consumer_test::TopicDictionary dictionary;
    SocketFactorySet factories = make_factories();
    qdx::ISocket::ptr sender = factories.socket->create_shared(ZMQ_DEALER);
    qdx::ISocket::ptr router = factories.socket->create_shared(ZMQ_XPUB);
    TimerManager::ptr timers = std::make_shared<TimerManager>();
    LatencyTracker::ptr tracker = std::make_shared<LatencyTracker>(1, timers);
    Recorder<ServerMessages::ServerMessage::ptr> messages;
    Recorder<WorkerAck> acks;
    std::unique_ptr<Worker> worker;
    // Used for the worker's construction, for the subscription expected in SetUp and for frame 0
    // in route(); the three must agree or no routed message arrives.
    int32_t number = 2;

    void SetUp() override {
        worker = std::make_unique<Worker>(
            [this](const ServerMessages::ServerMessage::ptr& m) { messages.add(m); },
            [this](const std::string& t, uint32_t c, const Error& e) {
                acks.add(WorkerAck{t, c, e});
            },
            number, 0, factories, tracker);
        ASSERT_EQ(Error::NoError, worker->start());
        router->bind("inproc://test-routes");
        ASSERT_EQ(Error::NoError, worker->connect(sender, "inproc://test-routes"));
        // Routed messages flow once the worker's subscription arrived.
        zmq::multipart_t subscription;
        ASSERT_TRUE(recv_within(*router, subscription));
        // The subscription is byte 1 followed by the four bytes of the number, a prefix of the
        // eight-byte number that route() puts in front.
        const std::string own(reinterpret_cast<const char*>(&number), 4);
        ASSERT_EQ("\x01" + own, subscription[0].to_string());
    }
    void TearDown() override {
        // Reset before anything else goes, since both callbacks write into recorders owned by this
        // fixture.
        worker.reset();
        router->close();
        sender->close();
    }

    // Wraps the feed's frames as a subscriber would: the worker number as eight bytes in front,
    // the receive time as eight bytes at the end. One feed frame thus makes a three-frame message.
    void route(std::initializer_list<std::string> feed_frames, uint64_t received = 777) {
        zmq::multipart_t m;
        m.add(native<uint64_t>(static_cast<uint64_t>(number)));
        for (const std::string& f : feed_frames) m.addstr(f);
        m.add(native<uint64_t>(received));
        router->send(m, 0);
    }
    // The volume serves as the identity of an update: the tests compare lists of volumes to see
    // which messages came out and in what order.
    void update(const std::string& topic, int volume, int64_t time_stamp) {
        route({topic, header(1, ServerMessages::STREAMING_UPDATE, time_stamp), payload(volume)});
    }
    // The subject, one-time topic plus bar plus topic, is sent twice, as the first and the fourth
    // feed frame. The header time is fixed at 1; the time that buffered updates are compared with
    // is the one inside the payload.
    void snapshot(const std::string& one_time, const std::string& topic, const std::string& data) {
        const std::string subject = one_time + "|" + topic;
        route({subject, header(1, ServerMessages::SNAPSHOT_UPDATE, 1), std::string(16, 'r'),
               subject, data});
    }
    // Every routed message sent before it has been handled when this returns:
    // one poll pass may find the control socket ready before it sees the
    // routed messages that came first, the pass after the answer cannot.
    void barrier() {
        // No test makes "none" pending, and unsetting an unknown one-time topic is answered
        // without an error, so the barrier leaves the worker's snapshots as they are.
        ASSERT_EQ(Error::NoError, worker->unset_pending_snap(sender, "none"));
        ASSERT_EQ(Error::NoError, worker->unset_pending_snap(sender, "none"));
    }
    Error pend(const std::string& one_time, const std::string& topic, uint32_t capacity) {
        return worker->set_pending_snap(sender, one_time, topic, capacity);
    }
    WorkerAck complete(const std::string& one_time) {
        // Counted before the request goes out, because the callback may run before the request's
        // answer is back. The answer says only that the request was taken; the outcome, failures
        // included, comes through the callback. If none comes in time an empty acknowledgement is
        // returned.
        const size_t before = acks.values().size();
        EXPECT_EQ(Error::NoError, worker->snapshot_complete(sender, one_time));
        const auto seen = acks.wait_for(before + 1);
        return seen.empty() ? WorkerAck{} : seen.back();
    }
    std::vector<int> volumes(const std::vector<Message::ptr>& ms) {
        std::vector<int> v;
        for (const auto& m : ms) v.push_back(volume_of(*m));
        return v;
    }
};

}  // namespace

TEST_F(WorkerTest, LiveUpdateBecomesAMessageWithTopicFields) {
    tracker->enable(3600);
    const uint64_t now = consumer_test::now_ns();
    // The header time ends up in msg_genesis and in the genesis field, the receive time in
    // toolkit_genesis. No country or symbol is passed to payload(): ISO_CODE and VENDOR_SYMBOL
    // come from the third and fourth parts of the topic.
    route({"1|EQ|US|IBM", header(1, 0, static_cast<int64_t>(now)), payload(42)}, now);
    const auto got = take(*worker, 1);
    ASSERT_EQ(1u, got.size());
    const Message& m = *got[0];
    EXPECT_EQ("1|EQ|US|IBM", m.topic);
    EXPECT_EQ(now, m.msg_genesis);
    EXPECT_EQ(now, m.toolkit_genesis);
    EXPECT_EQ(42, volume_of(m));
    EXPECT_EQ(static_cast<int64_t>(now), genesis_of(m));
    EXPECT_EQ("IBM", field_string(m, MD::FIELDS::VENDOR_SYMBOL));
    EXPECT_EQ("US", field_string(m, MD::FIELDS::ISO_CODE));
}

TEST_F(WorkerTest, MalformedRoutedMessagesAreDroppedBeforeTheLatencySample) {
    TraceOn trace;
    LogLines log;
    tracker->enable(3600);
    route({"1|EQ|US|IBM"});                  // three frames
    // This one has five frames with the worker number and the receive time, so it passes the count
    // and fails on the header alone.
    route({"1|EQ|US|IBM", "", payload(1)});  // empty header
    // Needed before the checks below: without it a zero latency or a quiet descriptor could just
    // mean that the messages had not been handled yet.
    barrier();
    EXPECT_TRUE(log.has("Received message with too few frames: "));
    EXPECT_TRUE(log.has("Received message with bad metadata: "));
    EXPECT_EQ(0u, tracker->real_latency(LatencyTracker::WORKER));
    EXPECT_FALSE(readable(worker->get_fd(), 100));
}

TEST_F(WorkerTest, UndecodablePayloadIsDroppedWithTheTopicLine) {
    LogLines log(vorn::VORN_LOG_ERROR);
    // The hex escape ends at the g, which is no hex digit, so this is byte 0x63 followed by
    // "garbage". The topic is good and the payload is not.
    route({"1|EQ|US|IBM", header(1, 0, 5), std::string("\x63garbage")});
    // The reverse case: a good payload under a topic that cannot be split. Both end in the same
    // log line.
    route({"no bars", header(1, 0, 5), payload(1)});
    barrier();
    EXPECT_TRUE(log.has("Cannot parse message topic: 1|EQ|US|IBM"));
    EXPECT_TRUE(log.has("Cannot parse message topic: no bars"));
    EXPECT_FALSE(readable(worker->get_fd(), 100));
}

TEST_F(WorkerTest, LiveUpdatesOfAPendingTopicOrItsPrefixAreBuffered) {
    struct Case {
        std::string pending;
        bool buffered;
    };
    // The live topic is 1|A|B|C. The first entry is a prefix of it, the second equals it, and the
    // third differs in the first character and so lets it through.
    for (const Case& c : {Case{"1|A|", true}, Case{"1|A|B|C", true}, Case{"2|A|", false}}) {
        SCOPED_TRACE(c.pending);
        // Gives 'a' for "1|A|" and 'b' for the other two. The second and third cases share a
        // one-time topic, which works because each pass unsets it at its end.
        const std::string one_time = ott(c.pending[0] == '1' && c.pending.size() == 4 ? 'a' : 'b');
        ASSERT_EQ(Error::NoError, pend(one_time, c.pending, 10));
        update("1|A|B|C", 7, 100);
        barrier();
        // After the barrier a buffered update has already been handled, so a short wait proves its
        // absence; an expected message gets up to 20 seconds.
        EXPECT_EQ(!c.buffered, readable(worker->get_fd(), c.buffered ? 100 : 20000));
        take(*worker, 0);
        // Unsetting must discard the buffered update, not release it: the case after the first
        // expects nothing to read.
        ASSERT_EQ(Error::NoError, worker->unset_pending_snap(sender, one_time));
    }
}

TEST_F(WorkerTest, CompletionReleasesOnlyUpdatesNewerThanTheSnapshot) {
    const std::string one_time = ott('c');
    // Room for three updates, and four follow. Volume 1 falls out, leaving volume 2 at time 1000,
    // volume 3 at 1001 and volume 4 at 0.
    ASSERT_EQ(Error::NoError, pend(one_time, "1|EQ|", 3));
    update("1|EQ|US|OLD", 1, 500);   // pushed out by the fourth
    update("1|EQ|US|IBM", 2, 1000);  // equal to its snapshot: discarded
    update("1|EQ|US|IBM", 3, 1001);  // newer: delivered
    update("1|EQ|GB|NEW", 4, 0);     // no snapshot for its key: delivered
    snapshot(one_time, "1|EQ|US|IBM", payload(10, 1000, "IBM", "US"));
    // Neither topic nor payload gives a country, so this one is counted but not delivered; that is
    // why the count below is 2 although one snapshot came out.
    snapshot(one_time, "1|EQ||XYZ", payload(11, 7));  // empty ISO_CODE
    // Snapshot messages are delivered as they arrive; only live updates wait for the completion.
    const auto snapshots = take(*worker, 1);
    ASSERT_EQ(std::vector<int>{10}, volumes(snapshots));
    EXPECT_EQ("1|EQ|US|IBM", snapshots[0]->topic);
    // Completion travels over the control socket and could overtake the second snapshot on the
    // routed one, which would then be missing from the count.
    barrier();
    const WorkerAck ack = complete(one_time);
    EXPECT_EQ("1|EQ|", ack.topic);
    EXPECT_EQ(2u, ack.count);
    EXPECT_EQ(Error::NoError, ack.error);
    // The snapshot of US/IBM has time 1000: 1000 is not newer and goes, 1001 is newer and stays.
    // GB/NEW has no snapshot to compare with, so it stays even with time 0. The survivors keep
    // their order of arrival.
    EXPECT_EQ((std::vector<int>{3, 4}), volumes(take(*worker, 2)));

    // Completed: its snapshot data is dropped, live updates flow again.
    snapshot(one_time, "1|EQ|US|IBM", payload(12, 2000, "IBM", "US"));
    update("1|EQ|US|IBM", 5, 3000);
    // Volume 12 would come first in this list if data for a completed snapshot were still
    // delivered.
    EXPECT_EQ(std::vector<int>{5}, volumes(take(*worker, 1)));
}

TEST_F(WorkerTest, SnapshotWithoutIsoCodeIsCountedButNotDelivered) {
    LogLines log(vorn::VORN_LOG_WARN);
    const std::string one_time = ott('d');
    ASSERT_EQ(Error::NoError, pend(one_time, "1|EQ|", 0));
    snapshot(one_time, "1|EQ||IBM", payload(1, 5));
    // Has its country, but a genesis of -1 is reported as missing. Both log lines name the pending
    // topic, not the topic of the message.
    snapshot(one_time, "1|EQ|US|IBM", payload(2, -1, "IBM", "US"));
    barrier();
    EXPECT_TRUE(log.has("Snapshot message for 1|EQ| missing ISO_CODE"));
    EXPECT_TRUE(log.has("Snapshot message for 1|EQ| missing MSG_GENESIS"));
    // Capacity 0 holds one update: the later one.
    update("1|EQ|US|IBM", 3, 10);
    update("1|EQ|US|IBM", 4, 11);
    barrier();
    const WorkerAck ack = complete(one_time);
    // Both snapshots count although neither is delivered, as the list below with its single live
    // update shows.
    EXPECT_EQ(2u, ack.count);
    EXPECT_EQ(std::vector<int>{4}, volumes(take(*worker, 1)));
}

TEST_F(WorkerTest, PendingSnapshotConflictsChangeNothing) {
    const std::string a = ott('a'), b = ott('b');
    ASSERT_EQ(Error::NoError, pend(a, "1|X|", 5));
    EXPECT_EQ(Error(Error::ZQ_E_EXISTS, "Worker is already pending snapshots for topic 1|X|"),
              pend(b, "1|X|", 5));
    // The mapping is one to one in both directions: a topic waits for one snapshot at a time, and
    // a one-time topic stands for one topic.
    EXPECT_EQ(Error(Error::ZQ_E_EXISTS, "One time topic " + a +
                                            " already exists as alias for 1|X| and cannot be used "
                                            "for 1|Y|"),
              pend(a, "1|Y|", 5));
    // 1|Y| was not left pending, and a still names 1|X|.
    update("1|Y|Q|R", 1, 1);
    EXPECT_EQ(std::vector<int>{1}, volumes(take(*worker, 1)));
    EXPECT_EQ("1|X|", complete(a).topic);
}

TEST_F(WorkerTest, CompletionFailuresReachTheAcknowledgement) {
    const WorkerAck unknown = complete(ott('z'));
    EXPECT_EQ("", unknown.topic);
    EXPECT_EQ(0u, unknown.count);
    EXPECT_EQ(Error(Error::ZQ_E_INVAL, "One time topic " + ott('z') + " not found in map"),
              unknown.error);
    const std::string a = ott('a');
    ASSERT_EQ(Error::NoError, pend(a, "1|X|", 5));
    // After the first completion the one-time topic still resolves to 1|X|, as the error text
    // shows, but that topic no longer waits. A second completion therefore fails differently from
    // one for an unknown one-time topic.
    complete(a);
    EXPECT_EQ(Error(Error::ZQ_E_INVAL, "Topic 1|X| was not waiting on snapshots"),
              complete(a).error);
}

TEST_F(WorkerTest, SnapshotCompleteAndErrorReachTheConsumer) {
    zmq::multipart_t dummy;
    const std::string id(16, '\x11');
    uint32_t count = 12;
    // Both kinds share the layout topic, header, 16-byte id, one-time topic; the last frame is a
    // native four-byte count here and the error text in the next message. They come out of the
    // message callback, not the acknowledgement one.
    route({"1|EQ|", header(1, ServerMessages::SNAPSHOT_COMPLETE, 9), id, ott('e'),
           std::string(reinterpret_cast<const char*>(&count), 4)});
    route({"1|EQ|", header(1, ServerMessages::SNAPSHOT_ERROR, 9), id, ott('e'), "bad"});
    const auto seen = messages.wait_for(2);
    ASSERT_EQ(2u, seen.size());
    auto complete_msg = std::dynamic_pointer_cast<ServerMessages::SnapshotComplete>(seen[0]);
    ASSERT_TRUE(complete_msg);
    EXPECT_EQ(ott('e'), complete_msg->get_one_time_topic());
    EXPECT_EQ(12u, complete_msg->get_message_count());
    auto error_msg = std::dynamic_pointer_cast<ServerMessages::SnapshotError>(seen[1]);
    ASSERT_TRUE(error_msg);
    EXPECT_EQ("bad", error_msg->get_error_message());
}

TEST_F(WorkerTest, RequestErrors) {
    LogLines log(vorn::VORN_LOG_ERROR);
    // 2, 3 and 4 are subscribe, unsubscribe and encrypted request, which other components serve; a
    // worker refuses them like a number it does not know.
    for (int32_t type : {2, 3, 4, 8}) {
        zmq::multipart_t args;
        EXPECT_EQ(Error(Error::ZQ_E_UNKNOWN, "Unknown request type: " + std::to_string(type)),
                  worker->issue_request(sender, ZmqComponent::RequestType(type), args));
    }
    EXPECT_TRUE(log.has("Unknown request type '8' sent to Worker"));
    EXPECT_EQ(Error(Error::ZQ_E_NO_CONN, "Worker unable to connect to nowhere"),
              worker->connect(sender, "nowhere"));
    zmq::multipart_t two = frames({"a", "b"});
    // Setting a pending snapshot takes a one-time topic, a topic and a capacity, four frames with
    // the type. Two arguments make 3.
    EXPECT_EQ(Error(Error::ZQ_E_INVAL, "Wrong number of args to 6: 3"),
              worker->issue_request(sender, ZmqComponent::SET_PENDING_SNAPSHOT, two));
}
