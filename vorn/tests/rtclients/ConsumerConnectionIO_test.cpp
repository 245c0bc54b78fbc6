// The consumer connection's bytes on the wire, driven directly against a
// loopback peer socket: request frames cut into chunks, keepalive frames,
// plain and compressed input decoded into messages, dropped and refused
// frames, line control messages and the DISCONNECTED each failure posts.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <string>
#include <vector>

#include "qv_bytes.h"
#include "qv_log_capture.h"
#include "rt_wire_test_bytes.h"
#include "vorn/rt/vorn_RT_Message.h"
#include "vorn/rt/vorn_RT_Request.h"
#include "vorn/rt/vorn_RT_RequestRep.h"
#include "vorn/rtclients/internal/vorn_ConsumerConnection.h"
#include "vorn/sys/vorn_sys_io.h"
#include "vorn/sys/vorn_sys_tcp.h"

// zlib's inflateEnd as the library sees it in this test program: the real
// one, whose result is replaced by Z_STREAM_ERROR while the flag is set (the
// stream is still released), as zlib answers for a stream it finds broken.
namespace {
std::atomic<bool> ccio_inflate_end_fails{false};
}  // namespace

extern "C" __attribute__((visibility("default"))) int inflateEnd(z_streamp strm) {
    using RealInflateEnd = int (*)(z_streamp);
    static const RealInflateEnd real =
        reinterpret_cast<RealInflateEnd>(::dlsym(RTLD_NEXT, "inflateEnd"));
    const int rc = real(strm);
    return ccio_inflate_end_fails.load() ? Z_STREAM_ERROR : rc;
}

namespace {

using qv_test::Bytes;
using qv_test::concat;
using qv_test::from_hex;
using qv_test::to_hex;
using rt_wire_test::body_of;
using rt_wire_test::chunk_of;
using rt_wire_test::frame_of;
using vorn::ConsumerConnection;
using vorn::RT_Message;
using vorn::RT_RequestRep;

// One zlib-format deflate stream, as a server compresses a connection.
class CcioDeflater {
public:
    CcioDeflater() { deflateInit(&m_strm, Z_DEFAULT_COMPRESSION); }
    ~CcioDeflater() { deflateEnd(&m_strm); }
    CcioDeflater(const CcioDeflater&) = delete;
    CcioDeflater& operator=(const CcioDeflater&) = delete;
    // One compressed chunk (header bit 0x0800) of `in`; the output must fit.
    Bytes chunk(const Bytes& in) {
        Bytes out(in.size() + 64);
        m_strm.next_in = const_cast<Bytef*>(in.data());
        m_strm.avail_in = unsigned(in.size());
        m_strm.next_out = out.data();
        m_strm.avail_out = unsigned(out.size());
        EXPECT_EQ(Z_OK, deflate(&m_strm, Z_SYNC_FLUSH));
        out.resize(out.size() - m_strm.avail_out);
        EXPECT_LE(out.size(), 2047u);
        return chunk_of(0x0800u | unsigned(out.size()), out);
    }

private:
    z_stream m_strm{};
};

Bytes ccio_plain_chunks(const Bytes& stream) {
    Bytes out;
    for (size_t at = 0; at < stream.size(); at += 2047) {
        const size_t n = std::min<size_t>(2047, stream.size() - at);
        out = concat({out, chunk_of(unsigned(n), Bytes(stream.begin() + long(at),
                                                       stream.begin() + long(at + n)))});
    }
    return out;
}

RT_Message ccio_msg(int tag, const std::string& key, const std::string& value = "1.5") {
    RT_Message m;
    m.set_tag(tag);
    m.set_key(key.c_str());
    if (!value.empty()) m.append(22, value.c_str());
    return m;
}

Bytes ccio_frame(char type, const RT_Message& m) { return frame_of(type, body_of(m)); }

std::string ccio_key(const RT_Message& m) {
    int len = 0;
    const char* k = m.get_key(&len);
    return std::string(k, size_t(len));
}

// A connection whose server socket is one end of a loopback pair; the test
// plays the server on the other end.
class ConsumerConnIo : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(new_server_pair());
        ASSERT_EQ(0, vorn::sys_tcp_pipe_open(&m_conn.app_comm_sock, &m_conn.thrd_comm_sock, false));
    }
    // A fresh loopback pair: the connection's server socket and the test's
    // blocking end.
    void new_server_pair() {
        vorn::sys_socket_t sock = vorn::SYS_INVALID_SOCKET;
        ASSERT_EQ(0, vorn::sys_tcp_pipe_open(&sock, &m_peer, false));
        m_conn.server_sock = sock;
        ASSERT_EQ(0, vorn::sys_so_set_blocking(m_peer, true));
    }
    void TearDown() override {
        vorn::sys_close_socket(m_peer);
        // The destructor closes the notify pair and the server socket.
    }

    void peer_send(const Bytes& b) {
        int n = 0;
        ASSERT_EQ(0, vorn::sys_write_complete(m_peer, b.data(), int(b.size()), &n));
    }
    // Exactly `n` bytes from the client, or fewer after 2 s.
    Bytes peer_read(size_t n) {
        Bytes out(n);
        int got = 0;
        vorn::sys_read_complete(m_peer, out.data(), int(n), &got, 2000);
        out.resize(size_t(got));
        return out;
    }
    // Whatever the client wrote and is waiting (nothing after 100 ms idle).
    Bytes peer_read_pending() {
        Bytes out;
        for (;;) {
            int ready = 0;
            if (vorn::sys_poll1(m_peer, vorn::SYS_POLL_READ, &ready, 100) != 0 || ready == 0)
                return out;
            uint8_t buf[4096];
            int got = 0;
            if (vorn::sys_read(m_peer, buf, sizeof buf, &got) != 0) return out;
            out.insert(out.end(), buf, buf + got);
        }
    }
    // Sends the bytes and runs the main loop's reader until they are all
    // taken; returns the first non-zero result.
    int feed(const Bytes& b) {
        peer_send(b);
        uint64_t target = m_conn.server_bytes_read + b.size();
        while (m_conn.server_bytes_read < target) {
            int ready = 0;
            vorn::sys_poll1(m_conn.server_sock, vorn::SYS_POLL_READ, &ready, 2000);
            if (ready == 0) return -1000;
            const int rc = m_conn.read_messages();
            if (rc != 0) return rc;
        }
        return 0;
    }
    std::vector<RT_Message> taken() {
        std::list<RT_Message*> got;
        m_conn.get_messages(got);
        std::vector<RT_Message> out;
        for (RT_Message* m : got) {
            out.push_back(*m);
            delete m;
        }
        return out;
    }
    // Keys, errors and descriptions of the queued messages, one line each.
    std::vector<std::string> taken_lines() {
        std::vector<std::string> out;
        for (const RT_Message& m : taken()) {
            out.push_back(ccio_key(m) + " " + std::to_string(int(m.get_error())) + " " +
                          m.get_error_description());
        }
        return out;
    }

    ConsumerConnection m_conn;
    vorn::sys_socket_t m_peer = -1;
};

TEST_F(ConsumerConnIo, RequestFramesLeaveInChunksOf2047) {
    RT_RequestRep big;
    big.tag = 9;
    big.type = vorn::RT_Request::REQUEST_TYPE_WATCH;
    big.service = "SVC";
    big.key.assign(5000 - RT_RequestRep::BODY_FIXED_SIZE - 3, 'k');
    const Bytes frame = frame_of('Q', body_of(big));
    ASSERT_EQ(5004u, frame.size());
    ASSERT_EQ(0, m_conn.write_request(big));
    const Bytes wire = peer_read(5004 + 6);
    ASSERT_EQ(5010u, wire.size());
    EXPECT_EQ("07 FF", to_hex(wire.data(), 2));
    EXPECT_EQ("07 FF", to_hex(wire.data() + 2049, 2));
    EXPECT_EQ("03 8E", to_hex(wire.data() + 4098, 2));  // 910
    EXPECT_EQ(ccio_plain_chunks(frame), wire);
    EXPECT_EQ(5010u, m_conn.server_bytes_written.load());
    EXPECT_TRUE(m_conn.write_buff.empty());
    EXPECT_TRUE(m_conn.sock_out_buff.empty());
}

TEST_F(ConsumerConnIo, QueuedRequestsGoOutTogetherAndCancelsCarryTheirTag) {
    EXPECT_EQ(0, m_conn.write_all_requests());
    RT_RequestRep watch;
    watch.tag = 4;
    watch.service = "IDN";
    watch.key = "IBM.N";
    m_conn.add_request(&watch);
    m_conn.add_cancel(4);
    EXPECT_EQ(2, m_conn.write_all_requests());
    EXPECT_TRUE(m_conn.requests.list.empty());

    RT_RequestRep cancel;
    cancel.tag = 4;
    cancel.type = vorn::RT_Request::REQUEST_TYPE_CANCEL;
    const Bytes frames = concat({frame_of('Q', body_of(watch)), frame_of('Q', body_of(cancel))});
    EXPECT_EQ(to_hex(chunk_of(unsigned(frames.size()), frames)), to_hex(peer_read_pending()));
}

TEST_F(ConsumerConnIo, KeepaliveFrames) {
    m_conn.current_connection.reset(
        vorn::RT_ConnectionProtocol::create("srv.example.invalid:7000", "ann", "pw"));
    ASSERT_TRUE(m_conn.current_connection);
    ASSERT_EQ(0, m_conn.write_keepalive_request());
    RT_Message ka_req;
    ka_req.set_tag(0);
    ka_req.set_key("KA_REQ");
    ka_req.set_permissions("ann:srv.example.invalid:7000");
    const Bytes req_frame = ccio_frame('C', ka_req);
    EXPECT_EQ(to_hex(chunk_of(unsigned(req_frame.size()), req_frame)), to_hex(peer_read_pending()));

    // A KA_REQ with "u:h" and one with an empty key and no permissions: each
    // answered by a KA_RESP carrying the same permissions, byte for byte.
    RT_Message with_perm = ccio_msg(12, "KA_REQ");
    with_perm.set_permissions("u:h");
    RT_Message empty_key;
    ASSERT_EQ(
        0,
        feed(ccio_plain_chunks(concat({ccio_frame('C', with_perm), ccio_frame('C', empty_key)}))));
    const Bytes resp1 = frame_of(
        'C', from_hex("00 00 00 00 08 66 00 07 4B 41 5F 52 45 53 50 00 03 75 3A 68 00 01 00"));
    RT_Message resp2;
    resp2.set_key("KA_RESP");
    const Bytes resp2_frame = ccio_frame('C', resp2);
    EXPECT_EQ(to_hex(concat({chunk_of(unsigned(resp1.size()), resp1),
                             chunk_of(unsigned(resp2_frame.size()), resp2_frame)})),
              to_hex(peer_read_pending()));
    EXPECT_TRUE(taken().empty());
}

TEST_F(ConsumerConnIo, FramesAcrossReadsAndChunksReachTheQueueInOrder) {
    CcioDeflater z;
    const Bytes f1 = ccio_frame('R', ccio_msg(1, "A"));
    const Bytes f2 = ccio_frame('R', ccio_msg(2, "B"));
    const Bytes f3 = ccio_frame('R', ccio_msg(3, "C", std::string(6000, 'z')));
    // f1 split over two reads; f2 begun in a plain chunk and ended in a
    // compressed one; a compressed chunk of length 0; f3 compressed, which
    // inflates to far more than eight times its size.
    ASSERT_EQ(0, feed(chunk_of(5, Bytes(f1.begin(), f1.begin() + 5))));
    EXPECT_EQ(0u, m_conn.get_num_messages());
    ASSERT_EQ(0, feed(concat({chunk_of(unsigned(f1.size()) - 5, Bytes(f1.begin() + 5, f1.end())),
                              chunk_of(3, Bytes(f2.begin(), f2.begin() + 3))})));
    ASSERT_EQ(0, feed(concat({z.chunk(Bytes(f2.begin() + 3, f2.end())), chunk_of(0x0800, {}),
                              z.chunk(f3)})));
    EXPECT_EQ(3u, m_conn.get_num_messages());
    // One notify byte, value 1, for the queue's first message only.
    EXPECT_EQ(std::make_pair(1ul, 1ul), vorn::drain_notify_sock(m_conn.app_comm_sock));
    const std::vector<RT_Message> got = taken();
    ASSERT_EQ(3u, got.size());
    EXPECT_EQ(to_hex(body_of(ccio_msg(1, "A"))), to_hex(body_of(got[0])));
    EXPECT_EQ(to_hex(body_of(ccio_msg(2, "B"))), to_hex(body_of(got[1])));
    EXPECT_EQ(to_hex(body_of(ccio_msg(3, "C", std::string(6000, 'z')))), to_hex(body_of(got[2])));
    EXPECT_TRUE(m_conn.read_buff.empty());
    EXPECT_TRUE(m_conn.sock_in_buff.empty());
}

TEST_F(ConsumerConnIo, ChunksPastAFullFrameStreamWaitForTheWalk) {
    // Three frames of about 700 KB, each deflated into one small chunk and
    // read at once: the third chunk is inflated only after the first two
    // frames have left, so the frame stream never holds much more than one
    // largest frame.
    CcioDeflater z;
    std::vector<RT_Message> sent;
    Bytes wire;
    for (int i = 0; i < 3; ++i) {
        RT_Message m;
        m.set_tag(i + 1);
        m.set_key("BIG");
        for (int f = 0; f < 20; ++f) m.append(100 + f, std::string(35000, char('a' + i)).c_str());
        sent.push_back(m);
        wire = concat({wire, z.chunk(ccio_frame('R', m))});
    }
    ASSERT_EQ(0, feed(wire));
    const std::vector<RT_Message> got = taken();
    ASSERT_EQ(3u, got.size());
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(body_of(sent[i]), body_of(got[i])) << i;
    EXPECT_TRUE(m_conn.read_buff.empty());
    EXPECT_TRUE(m_conn.sock_in_buff.empty());
}

TEST_F(ConsumerConnIo, OtherFrameTypesAreDroppedAndUnknownWordsIgnored) {
    qv_test::LogCapture log(vorn::VORN_LOG_WARN);
    RT_RequestRep q;
    const Bytes stream =
        concat({frame_of('Q', body_of(q)), ccio_frame('C', ccio_msg(0, "HELLO", "")),
                ccio_frame('R', ccio_msg(5, "AFTER"))});
    ASSERT_EQ(0, feed(ccio_plain_chunks(stream)));
    const std::vector<RT_Message> got = taken();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("AFTER", ccio_key(got[0]));
    EXPECT_EQ((std::vector<std::string>{"RT: Bad Protocol; Dropping Msg. mtype: Q",
                                        "Unknown control message type: HELLO; Ignoring."}),
              log.snapshot());
}

TEST_F(ConsumerConnIo, ReconnectPostsReconnectingAndSetsTheDelay) {
    m_conn.connect_retry_timer_param = 15;
    struct ReconnectCase {
        int delay;
        int expected_delay;
    };
    for (const ReconnectCase& c : {ReconnectCase{5, 5}, ReconnectCase{-3, 15}}) {
        SCOPED_TRACE(c.delay);
        RT_Message rc = ccio_msg(0, "RECONNECT", "");
        rc.set_error(static_cast<vorn::rt_errno>(c.delay));
        const int err = feed(ccio_plain_chunks(ccio_frame('C', rc)));
        EXPECT_EQ(vorn::RT_E_NO_CONN, err);
        EXPECT_TRUE(m_conn.disconnect_on_error(err, "Error during read"));
        EXPECT_EQ(c.expected_delay, m_conn.connect_retry_timer_curr);
        EXPECT_EQ(
            (std::vector<std::string>{"RECONNECTING 0 ", "DISCONNECTED -61 Error during read"}),
            taken_lines());
        EXPECT_EQ(-1, m_conn.server_sock);
        vorn::sys_close_socket(m_peer);
        ASSERT_NO_FATAL_FAILURE(new_server_pair());
    }
}

TEST_F(ConsumerConnIo, ReadFailuresDropTheConnectionWithTheirCodes) {
    struct FailCase {
        const char* name;
        Bytes wire;
        int code;
        const char* log_start;
        std::vector<std::string> lines;  // when given, every ERROR line
    };
    Bytes bad_body = ccio_frame('R', ccio_msg(1, "X"));
    bad_body[10] = 0x7F;                                // the key length runs past the body
    const Bytes huge_header = from_hex("52 10 00 01");  // 1 MiB + 1 body
    const Bytes not_zlib = from_hex("08 04 01 02 03 04");
    const std::vector<FailCase> cases = {
        {"undecodable body",
         ccio_plain_chunks(bad_body),
         vorn::RT_E_PROTOCOL,
         "RT: Msg Deserialization e:-58 Sz: ",
         {}},
        {"frame over the cap",
         chunk_of(4, huge_header),
         vorn::RT_E_PROTOCOL,
         "RT: Frame too large, Closing connection.",
         {}},
        // zlib's own code, here Z_DATA_ERROR.
        {"inflate failure",
         not_zlib,
         Z_DATA_ERROR,
         "inflate failed; e: -3, desc: ",
         {"inflate failed; e: -3, desc: incorrect header check", "zlib_inflate failed; e: -3",
          "RT: Read Server e:-3"}},
    };
    for (const FailCase& c : cases) {
        SCOPED_TRACE(c.name);
        qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
        const int err = feed(c.wire);
        EXPECT_EQ(c.code, err);
        const std::vector<std::string> lines = log.snapshot();
        EXPECT_EQ(1,
                  std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& l) { return l.rfind(c.log_start, 0) == 0; }))
            << ::testing::PrintToString(lines);
        if (!c.lines.empty()) {
            EXPECT_EQ(c.lines, lines);
        }
        EXPECT_TRUE(m_conn.disconnect_on_error(err, "Error during read"));
        EXPECT_EQ((std::vector<std::string>{"DISCONNECTED " + std::to_string(c.code) +
                                            " Error during read"}),
                  taken_lines());
        EXPECT_TRUE(m_conn.read_buff.empty());
        vorn::sys_close_socket(m_peer);
        ASSERT_NO_FATAL_FAILURE(new_server_pair());
    }

    // The server closing its end reads as 32.
    vorn::sys_close_socket(m_peer);
    m_peer = -1;
    int ready = 0;
    vorn::sys_poll1(m_conn.server_sock, vorn::SYS_POLL_READ, &ready, 2000);
    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    EXPECT_EQ(32, m_conn.read_messages());
    EXPECT_EQ((std::vector<std::string>{"RT: Read Server e:32"}), log.snapshot());
}

TEST_F(ConsumerConnIo, LoginReaderTakesOneMessageAndHandlesControlFramesBeforeIt) {
    RT_Message ka = ccio_msg(0, "KA_REQ", "");
    const RT_Message init = ccio_msg(0, "INIT", "");
    const RT_Message next = ccio_msg(0, "NEXT", "");
    peer_send(ccio_plain_chunks(
        concat({ccio_frame('C', ka), ccio_frame('R', init), ccio_frame('R', next)})));
    int ready = 0;
    vorn::sys_poll1(m_conn.server_sock, vorn::SYS_POLL_READ, &ready, 2000);

    RT_Message got;
    bool complete = false;
    ASSERT_EQ(0, m_conn.read_single_message(&got, &complete));
    ASSERT_TRUE(complete);
    EXPECT_EQ("INIT", ccio_key(got));
    // The keepalive in front of it was answered.
    RT_Message resp;
    resp.set_key("KA_RESP");
    const Bytes resp_frame = ccio_frame('C', resp);
    EXPECT_EQ(to_hex(chunk_of(unsigned(resp_frame.size()), resp_frame)),
              to_hex(peer_read_pending()));
    // The frame behind it is buffered and taken without a new read.
    EXPECT_TRUE(m_conn.frame_buffered());
    ASSERT_EQ(0, m_conn.read_single_message(&got, &complete));
    ASSERT_TRUE(complete);
    EXPECT_EQ("NEXT", ccio_key(got));
    EXPECT_FALSE(m_conn.frame_buffered());
    EXPECT_EQ(0u, m_conn.get_num_messages());

    // During the login a frame of another type fails the attempt.
    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    RT_RequestRep q;
    peer_send(ccio_plain_chunks(frame_of('Q', body_of(q))));
    vorn::sys_poll1(m_conn.server_sock, vorn::SYS_POLL_READ, &ready, 2000);
    EXPECT_EQ(vorn::RT_E_PROTOCOL, m_conn.read_single_message(&got, &complete));
    EXPECT_FALSE(complete);
    EXPECT_EQ((std::vector<std::string>{"RT: Bad Protocol, Closing connection.  Msg type: Q"}),
              log.snapshot());
}

TEST_F(ConsumerConnIo, WriteFailureIsReportedAndKeepsTheBuffer) {
    vorn::sys_close_socket(m_peer);
    m_peer = -1;
    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    int rc = 0;
    // The first send after the peer has gone may still succeed.
    for (int i = 0; i < 50 && rc == 0; ++i) rc = m_conn.write_keepalive_request();
    EXPECT_TRUE(rc == 32 || rc == 104) << rc;
    EXPECT_FALSE(m_conn.sock_out_buff.empty());
    EXPECT_EQ("RT: Write to Server e:" + std::to_string(rc), log.snapshot().back());
    EXPECT_TRUE(m_conn.disconnect_on_error(rc, "Error during write"));
    EXPECT_EQ(
        (std::vector<std::string>{"DISCONNECTED " + std::to_string(rc) + " Error during write"}),
        taken_lines());
    EXPECT_TRUE(m_conn.sock_out_buff.empty());
    EXPECT_FALSE(m_conn.disconnect_on_error(0, "unused"));
}

}  // namespace

TEST_F(ConsumerConnIo, FailedInflateEndIsLoggedUnlessShuttingDown) {
    struct Flag {
        Flag() { ccio_inflate_end_fails = true; }
        ~Flag() { ccio_inflate_end_fails = false; }
    };
    Flag failing;
    {
        qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
        m_conn.disconnect();
        EXPECT_EQ(std::vector<std::string>{"inflateEnd failed; e: -2"}, log.snapshot());
    }
    {
        qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
        m_conn.shutdown = true;
        m_conn.disconnect();
        m_conn.shutdown = false;
        EXPECT_TRUE(log.snapshot().empty());
    }
}
