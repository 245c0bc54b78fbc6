// Checks of the loopback router against a hand-driven publisher socket on
// 127.0.0.1: what it records, the exact bytes it sends, closing, refusing
// and dropping connections, pausing so that the publisher's writes stay
// partial, several connections, and the benchmark's drain mode.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "qv_bytes.h"
#include "rt_peer_wire.h"
#include "rt_router.h"
#include "vorn/rt/vorn_RT_RequestRep.h"

namespace {

using rt_peer::RouterFrame;
using rt_peer::RtRouter;

// Upper limit for steps that should succeed. A wait meant to run out, such as the one for LOGOUT,
// passes a much shorter time, since it costs its full length on each run.
const int ROUTER_TEST_WAIT_MS = 2000;

std::string router_hex(const std::string& s) {
    return qv_test::to_hex(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// A publisher's stand-in: one socket to the router, closed at the end.
struct RouterTestPeer {
    // -1 means no socket. A test that closes the socket by hand must put -1 back, or the
    // destructor would close that number again, which may by then belong to another descriptor.
    int fd = -1;
    // Kept for the life of the connection, because one read can bring the bytes of several frames
    // and those past the first must survive until the next read_frame().
    rt_peer::ChunkReader reader;

    // A refused connection leaves fd at -1 and does not throw, so tests that depend on the
    // connection check fd or wait for the router to see it.
    explicit RouterTestPeer(const RtRouter& router)
        : fd(rt_peer::connect_loopback(router.port())) {}
    ~RouterTestPeer() {
        if (fd >= 0) ::close(fd);
    }
    bool send_frames(const std::string& frames) {
        return rt_peer::write_all(fd, rt_peer::plain_chunks(frames), ROUTER_TEST_WAIT_MS);
    }
    // The raw bytes of whatever has arrived within `ms` (one read).
    std::string read_bytes(int ms) {
        char buf[4096];
        // Goes past `reader`, so bytes taken here are lost to read_frame(); call it only between
        // whole frames. End of stream, error and timeout all give an empty string.
        const ssize_t n = rt_peer::read_some(fd, buf, sizeof(buf), ms);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }
    rt_peer::WireFrame read_frame() {
        rt_peer::WireFrame f;
        // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in
        // a function that returns a frame. After a failure the caller gets whatever `f` holds.
        EXPECT_TRUE(rt_peer::read_frame(fd, &reader, &f, ROUTER_TEST_WAIT_MS));
        return f;
    }
};

vorn::RT_Message router_login(const char* service) {
    vorn::RT_Message m;
    m.set_key("LOGIN");
    m.set_tag(0);
    m.append(9000, service);
    m.append(9001, "i");
    return m;
}

}  // namespace

TEST(RtRouterRecord, RecordsEveryFrameDecodedWithItsRawBytes) {
    RtRouter router;
    ASSERT_TRUE(router.ok());
    EXPECT_EQ(router.address(), "127.0.0.1:" + std::to_string(router.port()));
    RouterTestPeer pub(router);
    ASSERT_GE(pub.fd, 0);
    // connect() can succeed as soon as the kernel has queued the connection, before the router has
    // taken it, so the test waits before it looks at router state.
    ASSERT_TRUE(router.wait_connection(ROUTER_TEST_WAIT_MS));
    EXPECT_EQ(router.current(), 1);

    std::string frames;
    rt_peer::append_message_frame(&frames, 'R', router_login("quotes"));
    vorn::RT_Request req(vorn::RT_Request::REQUEST_TYPE_SNAP, "quotes", "IBM", "", "");
    req.rep->tag = 7;
    rt_peer::append_request_frame(&frames, req);
    // A type the router does not decode. It must still be recorded, with `decoded` false and the
    // body kept.
    rt_peer::append_frame(&frames, 'X', std::string("junk"));
    ASSERT_TRUE(pub.send_frames(frames));
    // One more frame in a compressed chunk.
    rt_peer::DeflateChunker deflater;
    std::string ka;
    vorn::RT_Message resp;
    resp.set_key("KA_RESP");
    resp.set_tag(0);
    rt_peer::append_message_frame(&ka, 'C', resp);
    const std::string zipped = deflater.chunks(ka);
    // Written directly, since send_frames() would wrap the finished chunks in a second layer of
    // plain chunks. Plain and compressed chunks thus follow each other on one connection.
    ASSERT_TRUE(rt_peer::write_all(pub.fd, zipped));

    ASSERT_TRUE(router.wait_frames(4, ROUTER_TEST_WAIT_MS));
    const std::vector<RouterFrame> got = router.frames();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].type, 'R');
    EXPECT_EQ(got[0].key(), "LOGIN");
    EXPECT_EQ(got[0].field(9000), "quotes");
    EXPECT_EQ(got[0].field(9001), "i");
    EXPECT_EQ(got[0].conn, 1);
    EXPECT_EQ(got[1].type, 'Q');
    EXPECT_EQ(got[1].key(), "IBM");
    EXPECT_EQ(got[1].req.get_tag(), 7);
    EXPECT_EQ(got[1].req.get_type(), vorn::RT_Request::REQUEST_TYPE_SNAP);
    EXPECT_EQ(got[2].type, 'X');
    EXPECT_FALSE(got[2].decoded);
    EXPECT_EQ(got[2].body(), "junk");
    EXPECT_EQ(got[3].type, 'C');
    EXPECT_EQ(got[3].key(), "KA_RESP");
    // `raw` includes the four-byte frame header, so joining the first three gives back `frames`
    // exactly. The fourth was built separately in `ka`.
    EXPECT_EQ(got[0].raw + got[1].raw + got[2].raw, frames);
    // The router's byte log is the stream as it came off the socket, chunk headers and compressed
    // data included, not the unpacked frames.
    EXPECT_TRUE(router.received_bytes() == rt_peer::plain_chunks(frames) + zipped);
    size_t at = 0;
    EXPECT_TRUE(router.wait_key("KA_RESP", ROUTER_TEST_WAIT_MS, 1, &at));
    EXPECT_EQ(at, 3u);
    EXPECT_FALSE(router.wait_key("LOGOUT", 50));
    // Emptied here so that the count of 0 at the end proves nothing was recorded after the bad
    // chunk.
    router.clear_frames();
    EXPECT_EQ(router.frame_count(), 0u);

    // A compressed piece that does not inflate: the reader stops there.
    ASSERT_TRUE(rt_peer::write_all(pub.fd, std::string("\x08\x01\xFF", 3)));
    // Well-formed frames behind the bad piece. A failed chunk reader accepts no more input, so
    // none of them may show up in the record.
    ASSERT_TRUE(pub.send_frames(frames));
    // Polls for at most one second, 200 rounds of 5 ms, as the error is set while the router reads
    // on its own.
    for (int i = 0; i < 200 && router.reader_error().empty(); ++i) ::usleep(5000);
    EXPECT_NE(router.reader_error(), "");
    EXPECT_EQ(router.frame_count(), 0u);
}

TEST(RtRouterRecord, SendsRequestsAndControlMessagesInPlainChunks) {
    RtRouter router;
    RouterTestPeer pub(router);
    ASSERT_TRUE(router.wait_connection(ROUTER_TEST_WAIT_MS));

    // KA_REQ without permissions, byte for byte: chunk header, frame header,
    // body (tag 0, no flags, key, empty field block).
    ASSERT_TRUE(router.send_ka_req());
    // 00 15 is 21, the four-byte frame header plus a body of 17 (00 00 11). 43 is 'C', and 00 06
    // is the length of the six key bytes that follow it.
    EXPECT_EQ(router_hex(pub.read_bytes(ROUTER_TEST_WAIT_MS)),
              "00 15 43 00 00 11 00 00 00 00 00 66 00 06 4B 41 5F 52 45 51 00 01 00");

    struct RouterReqCase {
        vorn::RT_Request::ReqType type;
        const char* key;
        int tag;
    };
    // One table drives both the sends and the checks, so its order must match the three calls
    // below. The key "A::B" has to come back whole, and the cancel repeats the key and tag of the
    // watch.
    const RouterReqCase cases[] = {{vorn::RT_Request::REQUEST_TYPE_WATCH, "IBM", 1},
                                   {vorn::RT_Request::REQUEST_TYPE_SNAP, "A::B", 2},
                                   {vorn::RT_Request::REQUEST_TYPE_CANCEL, "IBM", 1}};
    ASSERT_TRUE(router.send_watch("quotes", cases[0].key, cases[0].tag));
    ASSERT_TRUE(router.send_snap("quotes", cases[1].key, cases[1].tag));
    ASSERT_TRUE(router.send_cancel("quotes", cases[2].key, cases[2].tag));
    for (const auto& c : cases) {
        const rt_peer::WireFrame f = pub.read_frame();
        ASSERT_EQ(f.type, 'Q');
        vorn::RT_Request r;
        ASSERT_EQ(r.deserialize(f.body.data(), static_cast<unsigned>(f.body.size())),
                  vorn::RT_NO_ERROR);
        EXPECT_EQ(r.get_type(), c.type);
        EXPECT_STREQ(r.get_service(), "quotes");
        EXPECT_STREQ(r.get_key(), c.key);
        EXPECT_EQ(r.get_tag(), c.tag);
    }

    // All three messages are sent before any is read; the peer's reader holds whatever arrives
    // early.
    ASSERT_TRUE(router.send_ka_req("perm"));
    ASSERT_TRUE(router.send_kill(-57, "go away"));
    ASSERT_TRUE(router.send_kill());
    vorn::RT_Message m;
    rt_peer::WireFrame f = pub.read_frame();
    ASSERT_EQ(m.deserialize(f.body.data(), static_cast<unsigned>(f.body.size())),
              vorn::RT_NO_ERROR);
    EXPECT_EQ(f.type, 'C');
    EXPECT_STREQ(m.get_key(), "KA_REQ");
    EXPECT_STREQ(m.get_permissions(), "perm");
    f = pub.read_frame();
    ASSERT_EQ(m.deserialize(f.body.data(), static_cast<unsigned>(f.body.size())),
              vorn::RT_NO_ERROR);
    EXPECT_STREQ(m.get_key(), "KILL");
    EXPECT_EQ(m.get_error(), -57);
    EXPECT_STREQ(m.get_error_description(), "go away");
    f = pub.read_frame();
    ASSERT_EQ(m.deserialize(f.body.data(), static_cast<unsigned>(f.body.size())),
              vorn::RT_NO_ERROR);
    EXPECT_STREQ(m.get_key(), "KILL");
    // `m` still held error -57 from the previous KILL, so this also shows that deserialize()
    // replaces the old error state.
    EXPECT_FALSE(m.is_error());

    // Raw bytes go as they are; frames may go compressed.
    ASSERT_TRUE(router.send_raw(std::string("\x08\x05", 2)));
    // Read as bytes because this header announces five compressed bytes that never come; a chunk
    // reader would take the next data for them.
    EXPECT_EQ(router_hex(pub.read_bytes(ROUTER_TEST_WAIT_MS)), "08 05");
    std::string frames;
    rt_peer::append_message_frame(&frames, 'R', router_login("x"));
    ASSERT_TRUE(router.send_frames(frames, true));
    // A new reader counts from zero, so the single compressed chunk below can only come from this
    // send.
    rt_peer::ChunkReader reader;
    rt_peer::WireFrame zf;
    ASSERT_TRUE(rt_peer::read_frame(pub.fd, &reader, &zf, ROUTER_TEST_WAIT_MS));
    EXPECT_EQ(zf.raw(), frames);
    EXPECT_EQ(reader.compressed_chunks(), 1u);
}

TEST(RtRouterConnections, ClosesRefusesDropsAndServesSeveral) {
    RtRouter router;
    {
        RouterTestPeer a(router);
        RouterTestPeer b(router);
        ASSERT_TRUE(router.wait_connection(ROUTER_TEST_WAIT_MS, 2));
        EXPECT_EQ(router.current(), 2);
        std::string fa, fb;
        rt_peer::append_message_frame(&fa, 'R', router_login("a"));
        rt_peer::append_message_frame(&fb, 'R', router_login("b"));
        ASSERT_TRUE(a.send_frames(fa));
        // Two sockets have no order between them. Waiting for a's frame before b sends is what
        // makes frame 0 belong to connection 1.
        ASSERT_TRUE(router.wait_frames(1, ROUTER_TEST_WAIT_MS));
        ASSERT_TRUE(b.send_frames(fb));
        ASSERT_TRUE(router.wait_frames(2, ROUTER_TEST_WAIT_MS));
        EXPECT_EQ(router.frame(0).conn, 1);
        EXPECT_EQ(router.frame(1).conn, 2);
        // The last argument picks connection 1; without it the send would go to the newest, which
        // is 2.
        ASSERT_TRUE(router.send_watch("a", "K", 3, 1));
        EXPECT_EQ(a.read_frame().type, 'Q');

        // The router closes the newest: the publisher reads the end.
        router.close_connection();
        EXPECT_FALSE(router.is_open());
        EXPECT_TRUE(router.is_open(1));
        char c;
        EXPECT_EQ(rt_peer::read_some(b.fd, &c, 1, ROUTER_TEST_WAIT_MS), 0);
        // Connection 1 is still open, but a send that names no connection does not fall back to
        // it.
        EXPECT_FALSE(router.send_ka_req());
        // The publisher closes: the router notices.
        ::close(a.fd);
        a.fd = -1;
        EXPECT_TRUE(router.wait_closed(ROUTER_TEST_WAIT_MS, 1));
    }

    ASSERT_TRUE(router.refuse_connections(true));
    // Cleared first so that an old errno value cannot satisfy the check below.
    errno = 0;
    EXPECT_EQ(rt_peer::connect_loopback(router.port()), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    ASSERT_TRUE(router.refuse_connections(false));
    {
        RouterTestPeer c(router);
        ASSERT_GE(c.fd, 0);
        // The number is 3, so the refused attempt was not counted as a connection.
        EXPECT_TRUE(router.wait_connection(ROUTER_TEST_WAIT_MS, 3));
    }
    router.drop_connections(true);
    {
        RouterTestPeer d(router);
        ASSERT_GE(d.fd, 0);
        char c;
        // Dropping differs from refusing: the connect succeeds and the peer then reads end of
        // stream. It raises dropped() and leaves connections() at 3.
        EXPECT_EQ(rt_peer::read_some(d.fd, &c, 1, ROUTER_TEST_WAIT_MS), 0);
        EXPECT_EQ(router.dropped(), 1);
        EXPECT_EQ(router.connections(), 3);
    }
}

TEST(RtRouterFlow, PausedRouterLeavesThePublishersWritesPartial) {
    rt_peer::RouterOptions opts;
    // Small buffers on both ends keep the kernel from absorbing the whole stream: 400 messages
    // with 200 bytes of padding each come to more than 80,000 bytes.
    opts.recv_buffer = 4096;
    RtRouter router(opts);
    RouterTestPeer pub(router);
    ASSERT_TRUE(router.wait_connection(ROUTER_TEST_WAIT_MS));
    const int sndbuf = 4096;
    ::setsockopt(pub.fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
    ::fcntl(pub.fd, F_SETFL, ::fcntl(pub.fd, F_GETFL) | O_NONBLOCK);

    router.pause_reading();
    ::usleep(20000);  // let the router thread leave the socket alone
    std::string frames;
    const int count = 400;
    for (int i = 0; i < count; ++i) {
        vorn::RT_Message m = router_login("quotes");
        // Tags run from 1 to 400, so a lost, repeated or reordered frame shows up in the final
        // loop.
        m.set_tag(i + 1);
        m.append(22, std::string(200, 'p').c_str());
        rt_peer::append_message_frame(&frames, 'R', m);
    }
    const std::string wire = rt_peer::plain_chunks(frames);
    size_t sent = 0;
    bool blocked = false;
    while (sent < wire.size()) {
        const ssize_t n = ::send(pub.fd, wire.data() + sent, wire.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{pub.fd, POLLOUT, 0};
            // EAGAIN alone may be brief, while the kernel is still moving bytes across. Only 200
            // ms without room for more counts as blocked.
            if (::poll(&p, 1, 200) == 0) {
                blocked = true;
                break;
            }
        }
    }
    ASSERT_TRUE(blocked) << "the socket took all " << wire.size() << " bytes";
    EXPECT_LT(sent, wire.size());
    router.resume_reading();
    // Continues at the exact byte where the last send stopped, possibly inside a chunk; starting
    // anywhere else would garble the stream.
    ASSERT_TRUE(
        rt_peer::write_all(pub.fd, wire.data() + sent, wire.size() - sent, ROUTER_TEST_WAIT_MS));
    ASSERT_TRUE(router.wait_frames(count, ROUTER_TEST_WAIT_MS));
    const auto got = router.frames();
    for (int i = 0; i < count; ++i) ASSERT_EQ(got[i].msg.get_tag(), i + 1);
    EXPECT_EQ(router.received_size(), wire.size());
}

TEST(RtRouterFlow, DrainModeCountsFramesWithoutRecording) {
    rt_peer::RouterOptions opts;
    opts.drain_only = true;
    RtRouter router(opts);
    RouterTestPeer pub(router);
    ASSERT_TRUE(router.wait_connection(ROUTER_TEST_WAIT_MS));
    std::string frames;
    for (int i = 0; i < 1000; ++i) rt_peer::append_message_frame(&frames, 'R', router_login("q"));
    ASSERT_TRUE(pub.send_frames(frames));
    ASSERT_TRUE(router.wait_drained(1000, ROUTER_TEST_WAIT_MS));
    EXPECT_EQ(router.drained_frames(), 1000u);
    // Drained bytes are counted as they travel, chunk headers included, so the expected size is
    // that of the chunked stream.
    EXPECT_EQ(router.drained_bytes(), rt_peer::plain_chunks(frames).size());
    EXPECT_EQ(router.frame_count(), 0u);
}
