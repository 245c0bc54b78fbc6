// ZeroMQ socket adapter and factory against real sockets over inproc and
// loopback tcp.
#include "zmq_utils/ZmqSocketAdapter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "zmq_test_util.h"

using qdx::ISocket;
using zmq_test::frames;
using zmq_test::texts;

namespace {

// Checks the socket interface at two levels. A RecordingSocket first shows how a multipart message
// is split into frames and flags, without ZeroMQ delivering anything; adapters made by a factory
// then repeat the rules on real sockets. Throughout, an operation that would only have blocked
// comes back as false or zero, while other ZeroMQ failures are expected as zmq::error_t. Apart
// from one test that hands a buffer between two threads, everything runs on the test thread.
class AdapterTest : public ::testing::Test {
protected:
    qdx::ZmqSocketAdapterFactory factory{1, 1023};
};

// Both ends must come from the same factory, because an inproc name is known only within one
// context.
std::pair<ISocket::ptr, ISocket::ptr> inproc_pair(qdx::ISocketFactory& f, const char* name) {
    ISocket::ptr a = f.create_shared(ZMQ_PAIR);
    ISocket::ptr b = f.create_shared(ZMQ_PAIR);
    a->bind(name);
    b->connect(name);
    return {a, b};
}

}  // namespace

TEST(ISocketMultipart, EmptyMessageSendsNothing) {
    zmq_test::RecordingSocket s;
    zmq::multipart_t m;
    // Having nothing to send counts as success, and no empty frame goes out in its place.
    EXPECT_TRUE(s.send(m, ZMQ_DONTWAIT));
    EXPECT_TRUE(s.sent.empty());
}

TEST(ISocketMultipart, MoreFlagOnAllButLastFrame) {
    zmq_test::RecordingSocket s;
    zmq::multipart_t m = frames({"one", "two", "three"});
    EXPECT_TRUE(s.send(m, ZMQ_DONTWAIT));
    ASSERT_EQ(3u, s.sent.size());
    // The caller's flags are kept on each frame, and the more-frames flag is added to the first
    // two of three. The receiver needs it to know where the message ends.
    EXPECT_EQ(std::make_pair(std::string("one"), ZMQ_DONTWAIT | ZMQ_SNDMORE), s.sent[0]);
    EXPECT_EQ(std::make_pair(std::string("two"), ZMQ_DONTWAIT | ZMQ_SNDMORE), s.sent[1]);
    EXPECT_EQ(std::make_pair(std::string("three"), ZMQ_DONTWAIT), s.sent[2]);
    EXPECT_TRUE(m.empty());

    // A caller's more-frames flag never reaches the last frame.
    zmq_test::RecordingSocket single;
    zmq::multipart_t one = frames({"x"});
    EXPECT_TRUE(single.send(one, ZMQ_SNDMORE));
    EXPECT_EQ(0, single.sent.at(0).second);
}

TEST(ISocketMultipart, RefusedFrameIsDroppedAndRestStays) {
    zmq_test::RecordingSocket s;
    // Lets one frame through and refuses the next: "a" is sent, "b" is refused after it was
    // already taken off the message, and "c" remains. A caller that wants to send the whole
    // message again needs its own copy.
    s.fail_after = 1;
    zmq::multipart_t m = frames({"a", "b", "c"});
    EXPECT_FALSE(s.send(m, 0));
    EXPECT_EQ(std::vector<std::string>({"c"}), texts(m));
}

TEST_F(AdapterTest, MultipartRoundTripOverInproc) {
    auto socks = inproc_pair(factory, "inproc://adapter-roundtrip");
    zmq::multipart_t out = frames({"ab", "", "cd"});
    EXPECT_TRUE(socks.first->send(out, 0));
    EXPECT_TRUE(out.empty());
    // The old frame shows that a receive replaces the content instead of appending to it. The
    // empty middle frame must also survive the trip.
    zmq::multipart_t in = frames({"stale"});
    EXPECT_TRUE(socks.second->recv(in));
    EXPECT_EQ(std::vector<std::string>({"ab", "", "cd"}), texts(in));
}

TEST_F(AdapterTest, WouldBlockIsFalseOrZero) {
    // A DEALER without peers cannot queue; a PAIR without messages has nothing.
    ISocket::ptr dealer = factory.create_shared(ZMQ_DEALER);
    zmq::multipart_t m = frames({"a", "b", "c"});
    // Follows the same rule as the recording socket: "a" is refused and lost, "b" and "c" stay.
    EXPECT_FALSE(dealer->send(m, ZMQ_DONTWAIT));
    EXPECT_EQ(std::vector<std::string>({"b", "c"}), texts(m));
    // Zero alone does not prove a refusal, since sending zero bytes successfully would return it
    // too; here one byte was offered.
    EXPECT_EQ(0u, dealer->send("x", 1, ZMQ_DONTWAIT));
    zmq::message_t frame("x", 1);
    EXPECT_FALSE(dealer->send(frame, ZMQ_DONTWAIT));

    ISocket::ptr idle = factory.create_shared(ZMQ_PAIR);
    zmq::multipart_t in = frames({"stale"});
    EXPECT_FALSE(idle->recv(in, ZMQ_DONTWAIT));
    // The message is cleared before the first frame is tried, so the stale frame is gone although
    // nothing arrived.
    EXPECT_TRUE(in.empty());
    char buf[4];
    EXPECT_EQ(0u, idle->recv(buf, sizeof(buf), ZMQ_DONTWAIT));
    zmq::message_t f;
    EXPECT_FALSE(idle->recv(f, ZMQ_DONTWAIT));
}

TEST_F(AdapterTest, BytesAndFramesOverLoopbackTcp) {
    ISocket::ptr server = factory.create_shared(ZMQ_REP);
    ISocket::u_ptr client = factory.create_unique(ZMQ_REQ);
    const std::string endpoint = zmq_test::bind_loopback(*server);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    ASSERT_EQ(0u, endpoint.rfind("tcp://127.0.0.1:", 0));
    client->connect(endpoint);

    // REQ and REP sockets must strictly take turns, so each send below is followed by the peer's
    // receive before anything goes the other way.
    EXPECT_EQ(10u, client->send("0123456789", 10, 0));
    char small[4] = {0};
    // The full length comes back although only the capacity was copied.
    EXPECT_EQ(10u, server->recv(small, sizeof(small)));
    EXPECT_EQ(std::string("0123"), std::string(small, 4));

    zmq::message_t reply("pong", 4);
    EXPECT_TRUE(server->send(reply));
    EXPECT_EQ(0u, reply.size());  // ZeroMQ took the data
    zmq::message_t got;
    EXPECT_TRUE(client->recv(got));
    EXPECT_EQ("pong", got.to_string());

    // Uses the overload for temporaries, which forwards to the one taking a named frame.
    EXPECT_TRUE(client->send(zmq::message_t("again", 5)));
    EXPECT_TRUE(server->recv(got));
    EXPECT_EQ("again", got.to_string());

    client->disconnect(endpoint);
    server->unbind(endpoint);
}

// A frame too long to be copied into ZeroMQ's message header keeps its buffer
// across an inproc pipe: the thread that wrote the bytes and the thread that
// reads and rewrites them share it. Each receive starts only once its frame
// is queued, seen through a relaxed flag that orders nothing, so no thread
// waits inside ZeroMQ and only the send and the receive order the bytes (the
// ThreadSanitizer build must see that order).
TEST_F(AdapterTest, LongFrameBytesCrossThreadsBothWays) {
    auto socks = inproc_pair(factory, "inproc://adapter-threads");
    const std::string there(1000, 'a');
    const std::string back(1000, 'b');
    // Counts the steps: 1 once the first frame is queued, 2 once the reply is.
    std::atomic<int> queued{0};
    auto wait_for = [&queued](int n) {
        while (queued.load(std::memory_order_relaxed) < n) std::this_thread::yield();
    };
    std::string seen_there;
    // A ZeroMQ socket may be used by only one thread at a time. This thread takes over the first
    // socket when it starts, and the test thread leaves that socket alone until after the join.
    std::thread peer([&] {
        zmq::message_t frame(there.size());
        std::memcpy(frame.data(), there.data(), there.size());
        EXPECT_TRUE(socks.first->send(frame));
        queued.store(1, std::memory_order_relaxed);
        wait_for(2);
        zmq::multipart_t reply;
        EXPECT_TRUE(socks.first->recv(reply, ZMQ_DONTWAIT));
        // A failed EXPECT does not stop the thread, so the check keeps peekstr from throwing on an
        // empty reply, which would end the process.
        if (!reply.empty()) seen_there = qdx::peekstr(reply, 0);
    });
    wait_for(1);
    zmq::message_t got;
    EXPECT_TRUE(socks.second->recv(got, ZMQ_DONTWAIT));
    EXPECT_EQ(there, got.to_string());
    // Overwrites the received buffer in place and sends the same frame back. The size check keeps
    // a failed receive, which leaves the frame empty, from turning into a write past its end.
    if (got.size() == back.size()) std::memcpy(got.data(), back.data(), back.size());
    EXPECT_TRUE(socks.second->send(got));
    queued.store(2, std::memory_order_relaxed);
    // The join orders the peer's write to the plain string before the read below.
    peer.join();
    EXPECT_EQ(back, seen_there);
}

TEST_F(AdapterTest, SocketTypeAndOptions) {
    ISocket::ptr sub = factory.create_shared(ZMQ_SUB);
    int type = -1;
    // The length works both ways: it passes in the room available and comes back as the number of
    // bytes written.
    size_t len = sizeof(type);
    sub->getsockopt(ZMQ_TYPE, &type, len);
    EXPECT_EQ(ZMQ_SUB, type);
    EXPECT_EQ(sizeof(int), len);
    sub->setsockopt(ZMQ_SUBSCRIBE, std::string("topic"));

    try {
        sub->setsockopt(99999, &type, sizeof(type));
        // Reached only if no exception came; an exception of another type would escape the catch
        // and fail the test as well.
        FAIL() << "unknown option accepted";
    } catch (const zmq::error_t& e) {
        EXPECT_EQ(EINVAL, e.num());
    }
}

TEST_F(AdapterTest, RefusedSocketTypeThrows) {
    // The adapter's constructor creates the ZeroMQ socket, so a refused type surfaces here and not
    // at first use.
    EXPECT_THROW(factory.create_shared(12345), zmq::error_t);
    EXPECT_THROW(factory.create_unique(-1), zmq::error_t);
}

TEST_F(AdapterTest, ConnectedMeansSocketHeldUntilClose) {
    ISocket::ptr s = factory.create_shared(ZMQ_DEALER);
    // The answer tells whether a socket handle is held, not whether a peer is there.
    EXPECT_TRUE(s->connected());  // never connected to anything
    s->close();
    EXPECT_FALSE(s->connected());
    s->close();  // harmless
    EXPECT_FALSE(s->connected());
    EXPECT_THROW(s->connect("inproc://nowhere"), zmq::error_t);
    zmq::multipart_t m;
    // Even a non-blocking receive throws on a closed socket; false is kept for "nothing there
    // yet".
    EXPECT_THROW(s->recv(m, ZMQ_DONTWAIT), zmq::error_t);
}

TEST_F(AdapterTest, EndpointErrorsThrow) {
    ISocket::ptr s = factory.create_shared(ZMQ_PAIR);
    EXPECT_THROW(s->bind("nonsense"), zmq::error_t);
    EXPECT_THROW(s->connect("tcp://"), zmq::error_t);
    EXPECT_THROW(s->unbind("inproc://never-bound"), zmq::error_t);
}

TEST(DefaultFactory, MakesSockets) {
    // Declared before the socket, so the socket is destroyed first and ending the context does not
    // wait for it.
    qdx::ZmqSocketAdapterFactory f;
    ISocket::u_ptr s = f.create_unique(ZMQ_ROUTER);
    EXPECT_TRUE(s->connected());
}

TEST(Peekstr, CopiesOneFrame) {
    zmq::multipart_t m = frames({"ab", "cd"});
    EXPECT_EQ("cd", qdx::peekstr(m, 1));
    EXPECT_EQ(2u, m.size());
    // Frames count from 0, so index 2 is just past the end of a two-frame message.
    EXPECT_THROW(qdx::peekstr(m, 2), std::out_of_range);
}
