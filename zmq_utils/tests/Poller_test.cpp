// Poller over real ZeroMQ sockets: batches, REP pacing, set edits from
// handlers and other threads, and its error lines.
#include "zmq_utils/Poller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "qv_log_capture.h"
#include "zmq_test_util.h"
#include "zmq_utils/ZmqPoll.h"
#include "zmq_utils/ZmqSocketAdapter.h"

using qdx::ISocket;
using qdx::Poller;

namespace {

// Drives a Poller over real inproc sockets, with ZmqPoll objects doing the waiting. Most tests
// queue messages on a sending end first, then call poll() on the test thread and check two things:
// the return value, which counts ready sockets and not messages, and what the handlers recorded
// while poll() ran. One test registers its sockets from a second thread, and others capture the
// error log to compare its exact lines. Every inproc socket comes from the fixture's one factory,
// because such endpoints can be reached only within the same ZeroMQ context.
class PollerTest : public ::testing::Test {
protected:
    // Owns the ZeroMQ context, so it must outlive the sockets. Test bodies hold those as locals,
    // which are gone before the fixture is destroyed; ending a context waits for its open sockets.
    qdx::ZmqSocketAdapterFactory factory{1, 1023};
    std::shared_ptr<qdx::IPollFactory> polls = std::make_shared<qdx::ZmqPollFactory>();
    int endpoint_count = 0;

    // A connected PAIR with unlimited queues: {sender, receiver}.
    std::pair<ISocket::ptr, ISocket::ptr> pair() {
        // The counter gives the pairs of one test different names, poller-1 and then poller-2,
        // since a second bind to a name in use would throw.
        const std::string name = "inproc://poller-" + std::to_string(++endpoint_count);
        ISocket::ptr a = factory.create_shared(ZMQ_PAIR);
        ISocket::ptr b = factory.create_shared(ZMQ_PAIR);
        // Zero is ZeroMQ's "no limit". The tests send before anything reads, and send_n sends with
        // flags 0, which blocks on a full queue, so a limit could hang a test. The options are set
        // before bind and connect so that the pipe starts out with them.
        const int unlimited = 0;
        for (const ISocket::ptr& s : {a, b}) {
            s->setsockopt(ZMQ_SNDHWM, &unlimited, sizeof(unlimited));
            s->setsockopt(ZMQ_RCVHWM, &unlimited, sizeof(unlimited));
        }
        b->bind(name);
        a->connect(name);
        return {a, b};
    }

    static void send_n(ISocket& s, int n) {
        for (int i = 0; i < n; ++i) {
            zmq::multipart_t m = zmq_test::frames({"m" + std::to_string(i)});
            // A failed ASSERT leaves only send_n, not the calling test, which then goes on with
            // fewer messages queued.
            ASSERT_TRUE(s.send(m, 0));
        }
    }
};

// The handler keeps the bare pointer, so the counter must outlive every poll that may run it.
Poller::MessageHandler counting(int* count) {
    return [count](zmq::multipart_t&) { ++*count; };
}

}  // namespace

TEST_F(PollerTest, BatchBoundsMessagesPerPoll) {
    auto p = pair();
    send_n(*p.first, 1500);
    Poller poller(polls, 1000);
    int count = 0;
    poller.add_socket("data", p.second, counting(&count));
    // The batch limit of 1000 splits 1500 messages over two polls: 1000, then the remaining 500.
    // Each of these polls returns 1 for the single ready socket, and the third finds it drained.
    EXPECT_EQ(1, poller.poll(5000));
    EXPECT_EQ(1000, count);
    EXPECT_EQ(1, poller.poll(5000));
    EXPECT_EQ(1500, count);
    EXPECT_EQ(0, poller.poll(0));
}

// A REP socket must answer a request before it can read the next one, so even a batch limit of
// 1000 yields one request per poll.
TEST_F(PollerTest, RepSocketYieldsOneRequestPerPoll) {
    ISocket::ptr rep = factory.create_shared(ZMQ_REP);
    ISocket::ptr dealer = factory.create_shared(ZMQ_DEALER);
    rep->bind("inproc://poller-rep");
    dealer->connect("inproc://poller-rep");
    for (int i = 0; i < 3; ++i) {
        // The empty first frame is the delimiter a REQ socket would add by itself. REP strips it
        // before delivery, so the handler finds the request text at frame 0.
        zmq::multipart_t req = zmq_test::frames({"", "req" + std::to_string(i)});
        ASSERT_TRUE(dealer->send(req, 0));
    }
    Poller poller(polls, 1000);
    std::vector<std::string> got;
    poller.add_socket("rep", rep, [&](zmq::multipart_t& m) {
        got.push_back(qdx::peekstr(m, 0));
        zmq::multipart_t reply = zmq_test::frames({"ok"});
        // Replying inside the handler puts the REP socket back into its receiving state; without
        // it the next poll would not report the waiting request.
        rep->send(reply, 0);
    });
    for (size_t i = 1; i <= 3; ++i) {
        EXPECT_EQ(1, poller.poll(5000));
        EXPECT_EQ(i, got.size());
    }
    EXPECT_EQ(std::vector<std::string>({"req0", "req1", "req2"}), got);
}

TEST_F(PollerTest, EditsFromHandlerTakeEffectAtNextPoll) {
    auto a = pair();
    auto b = pair();
    send_n(*a.first, 1);
    send_n(*b.first, 1);
    Poller poller(polls, 10);
    int b_count = 0;
    // The handler edits the set while poll() is working through it: it adds "b" and removes its
    // own socket. "b" already has a message waiting, yet the running poll leaves it alone.
    poller.add_socket("a", a.second, [&](zmq::multipart_t&) {
        poller.add_socket("b", b.second, counting(&b_count));
        EXPECT_TRUE(poller.remove_socket(a.second));
    });
    EXPECT_EQ(1, poller.poll(5000));  // only "a" was watched
    EXPECT_EQ(0, b_count);
    EXPECT_EQ("b", poller.get_names());
    // This message stays unread. Were "a" still watched, the next poll would return 2 instead of
    // 1.
    send_n(*a.first, 1);  // "a" is no longer watched
    EXPECT_EQ(1, poller.poll(5000));
    EXPECT_EQ(1, b_count);
    EXPECT_FALSE(poller.remove_socket(a.second));
}

TEST_F(PollerTest, SocketsAddedFromAnotherThreadAreServed) {
    Poller poller(polls, 1000);
    constexpr int kSockets = 4;
    std::vector<std::pair<ISocket::ptr, ISocket::ptr>> pairs;
    for (int i = 0; i < kSockets; ++i) pairs.push_back(pair());
    std::atomic<int> count{0};
    // The vector of pairs is complete before this thread starts and is not resized afterwards, so
    // both threads can index it at the same time.
    std::thread adder([&] {
        for (int i = 0; i < kSockets; ++i)
            poller.add_socket("s" + std::to_string(i), pairs[i].second,
                              [&](zmq::multipart_t&) { ++count; });
    });
    // Some messages may be sent before their receiver is registered. They wait in the pipe and are
    // delivered once the poller watches that socket.
    for (auto& p : pairs) send_n(*p.first, 5);
    // Bounds the test at 200 polls of up to 50 ms, about ten seconds, and ends early once all 20
    // messages have arrived.
    for (int i = 0; i < 200 && count.load() < kSockets * 5; ++i) poller.poll(50);
    adder.join();
    EXPECT_EQ(kSockets * 5, count.load());
}

TEST_F(PollerTest, SameSocketTwiceIsReadTwiceAndKeepsSecondName) {
    auto p = pair();
    send_n(*p.first, 2);
    // With a batch limit of 1, each of the two entries for the socket reads one message, so a
    // single poll returns 2 and empties the queue.
    Poller poller(polls, 1);
    int count = 0;
    poller.add_socket("first", p.second, counting(&count));
    poller.add_socket("second", p.second, counting(&count));
    EXPECT_EQ("second", poller.get_names());
    EXPECT_EQ(2, poller.poll(5000));
    EXPECT_EQ(2, count);
}

TEST_F(PollerTest, EmptyHandlerIsRefusedAndEmptyPollTimesOut) {
    auto p = pair();
    Poller poller(polls, 10);
    qv_test::LogCapture cap(vorn::VORN_LOG_ERROR);
    poller.add_socket("x", p.second, Poller::MessageHandler());
    // Refusal shows only in the log, as add_socket reports nothing to its caller. The socket stays
    // out of the set, so removing it afterwards gives false.
    EXPECT_EQ(std::vector<std::string>({"Cannot add socket to poller with null MessageHandler"}),
              cap.lines());
    EXPECT_EQ("", poller.get_names());
    EXPECT_FALSE(poller.remove_socket(p.second));
    EXPECT_EQ(0, poller.poll(20));
}

TEST_F(PollerTest, FailedPollNamesAllSocketsAndReturnsMinusOne) {
    auto a = pair();
    auto b = pair();
    Poller poller(polls, 10);
    int count = 0;
    poller.add_socket("alpha", a.second, counting(&count));
    poller.add_socket("beta", b.second, counting(&count));
    EXPECT_EQ(0, poller.poll(0));
    poller.close_all_sockets();
    EXPECT_FALSE(a.second->connected());
    EXPECT_FALSE(b.second->connected());
    qv_test::LogCapture cap(vorn::VORN_LOG_ERROR);
    // Closing the sockets does not take them out of the set, so this poll fails as a whole: one
    // line names both of them, and the result is -1 rather than an exception.
    EXPECT_EQ(-1, poller.poll(0));
    const std::string text = zmq_strerror(ENOTSOCK);
    ASSERT_EQ(1u, cap.lines().size());
    const std::string& line = cap.lines()[0];
    // Either order of the names is accepted, so the test does not depend on how the set is
    // ordered.
    EXPECT_TRUE(line == "Error polling sockets (alpha, beta): " + text ||
                line == "Error polling sockets (beta, alpha): " + text)
        << line;
}

TEST_F(PollerTest, HandlerErrorSkipsOnlyThatMessage) {
    auto p = pair();
    send_n(*p.first, 3);
    Poller poller(polls, 1000);
    std::vector<std::string> got;
    poller.add_socket("feed", p.second, [&](zmq::multipart_t& m) {
        got.push_back(qdx::peekstr(m, 0));
        // Only m0 throws. The same poll still delivers m1 and m2 and returns 1, so a handler's
        // error costs neither the batch nor the return value.
        if (got.size() == 1) {
            errno = EPROTO;  // zmq::error_t takes ZeroMQ's current error number
            throw zmq::error_t();
        }
    });
    qv_test::LogCapture cap(vorn::VORN_LOG_ERROR);
    EXPECT_EQ(1, poller.poll(5000));
    EXPECT_EQ(std::vector<std::string>({"m0", "m1", "m2"}), got);
    ASSERT_EQ(1u, cap.lines().size());
    EXPECT_EQ("Error in handler for feed: " + std::string(zmq_strerror(EPROTO)), cap.lines()[0]);
}

TEST_F(PollerTest, ReadErrorEndsTheBatch) {
    // A socket whose type query fails: getsockopt of a closed adapter.
    ISocket::ptr closed = factory.create_shared(ZMQ_PAIR);
    closed->close();
    Poller poller(polls, 10);
    int count = 0;
    qv_test::LogCapture cap(vorn::VORN_LOG_ERROR);
    // Called directly because a closed socket would already fail in poll(), before any read. The
    // name in the log line is the one passed here.
    poller.read_from_socket(closed, counting(&count), "gone");
    EXPECT_EQ(0, count);
    EXPECT_EQ(std::vector<std::string>(
                  {"Error reading from gone: " + std::string(zmq_strerror(ENOTSOCK))}),
              cap.lines());
}

TEST_F(PollerTest, ZmqPollWatchesOnlyAdaptersBeforeAForeignSocket) {
    auto p = pair();
    send_n(*p.first, 1);
    int count = 0;
    // The second handler adds 100, so a final count of 1 proves that only the first one ran.
    qdx::IPoll::PollItems items{
        {p.second, [&](ISocket::ptr) { ++count; }},
        {std::make_shared<zmq_test::RecordingSocket>(), [&](ISocket::ptr) { count += 100; }},
    };
    qdx::ZmqPoll poll;
    // Setting the items stops at the first socket that is no adapter, but the entries before it
    // stay in place. The poll below therefore still watches the first socket.
    EXPECT_FALSE(poll.set_poll_items(items));
    EXPECT_EQ(1, poll.poll(5000));
    EXPECT_EQ(1, count);
}
