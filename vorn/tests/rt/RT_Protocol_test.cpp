// The framing engine: chunks written and read (plain, compressed, the header's
// bits), frames decoded one at a time, the frame cap and the bound on a
// piece's inflated output, bad bodies that cost their own frame, refusals
// that lose the framing, and the keepalive responder. Compressed input is made here with zlib
// directly.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "qv_bytes.h"
#include "qv_log_capture.h"
#include "rt_wire_test_bytes.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/rt/vorn_RT_Message.h"
#include "vorn/rt/vorn_RT_Protocol.h"
#include "vorn/rt/vorn_RT_Request.h"
#include "vorn/rt/vorn_RT_RequestRep.h"
#include "vorn/text/vorn_HexDump.h"

namespace {

using qv_test::Bytes;
using qv_test::concat;
using qv_test::from_hex;
using qv_test::to_hex;
using rt_wire_test::body_of;
using rt_wire_test::chunk_of;
using rt_wire_test::frame_of;
using vorn::RT_Message;
using vorn::RT_MSGS;
using vorn::RT_Protocol;
using vorn::RT_Request;

// A frame stream cut into plain chunks as every writer cuts it.
Bytes proto_plain_chunks(const Bytes& stream) {
    Bytes out;
    out.reserve(stream.size() + 2 * (stream.size() / 2047 + 1));
    for (size_t at = 0; at < stream.size(); at += 2047) {
        const size_t n = std::min<size_t>(2047, stream.size() - at);
        const Bytes chunk =
            chunk_of(unsigned(n), Bytes(stream.begin() + long(at), stream.begin() + long(at + n)));
        out.insert(out.end(), chunk.begin(), chunk.end());
    }
    return out;
}

// One zlib-format deflate stream for a whole connection.
class ProtoDeflater {
public:
    ProtoDeflater() { deflateInit(&m_strm, Z_DEFAULT_COMPRESSION); }
    ~ProtoDeflater() { deflateEnd(&m_strm); }
    Bytes piece(const Bytes& in, int flush = Z_SYNC_FLUSH) {
        Bytes out(in.size() + 64);
        m_strm.next_in = const_cast<Bytef*>(in.data());
        m_strm.avail_in = unsigned(in.size());
        m_strm.next_out = out.data();
        m_strm.avail_out = unsigned(out.size());
        EXPECT_NE(Z_STREAM_ERROR, deflate(&m_strm, flush));
        out.resize(out.size() - m_strm.avail_out);
        return out;
    }

private:
    z_stream m_strm{};
};

RT_Message proto_msg(int tag, const char* key, std::vector<std::pair<int, std::string>> fields) {
    RT_Message m;
    m.set_tag(tag);
    m.set_key(key);
    for (const auto& f : fields) m.append(f.first, f.second.data(), int(f.second.size()));
    return m;
}

std::string proto_drain(RT_Protocol& p) {
    std::string out;
    char buf[4096];
    unsigned n = 0;
    do {
        EXPECT_EQ(vorn::RT_NO_ERROR, p.get_data_to_send(buf, sizeof buf, &n));
        out.append(buf, n);
    } while (n != 0);
    return out;
}

Bytes proto_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string frame_stream(const RT_Protocol& p) {
    const vorn::DynBuffer& b = p.reader().m_read_buff;
    return to_hex(b.data(), b.size());
}

// One read_next_message call, with what it decoded.
struct ProtoRead {
    vorn::rt_errno rc;
    bool read;
    RT_MSGS type;
    RT_Message msg;
    RT_Request req;
};

ProtoRead proto_read(RT_Protocol& p) {
    ProtoRead r;
    r.read = false;
    r.type = RT_MSGS(0);
    r.rc = p.read_next_message(&r.msg, &r.req, &r.type, &r.read);
    return r;
}

Bytes feed(RT_Protocol& p, const Bytes& in) {
    EXPECT_EQ(vorn::RT_NO_ERROR,
              p.recved_data(reinterpret_cast<const char*>(in.data()), in.size()));
    return in;
}

const char kSmallBodyHex[] =
    "00 00 00 05 00 66 00 03 49 42 4D 00 01 00";  // tag 5, "IBM", no fields

TEST(RtProtocolWrite, FramesAreCutIntoPlainChunks) {
    RT_Protocol p(false);
    ASSERT_EQ(vorn::RT_NO_ERROR, p.send_message(proto_msg(5, "IBM", {}), false));
    EXPECT_EQ("00 12 52 00 00 0E " + std::string(kSmallBodyHex),
              to_hex(proto_bytes(proto_drain(p))));
    ASSERT_EQ(vorn::RT_NO_ERROR, p.send_message(proto_msg(5, "IBM", {}), true));
    EXPECT_EQ("00 12 43 00 00 0E " + std::string(kSmallBodyHex),
              to_hex(proto_bytes(proto_drain(p))));

    // A frame of 3000 bytes, header included, goes as 2047 and 953.
    RT_Message big = proto_msg(1, "BIG", {});
    for (int i = 0; i < 11; ++i) big.append(100 + i, std::string(245, char('a' + i)).c_str());
    const int last = int(2996 - big.size() - 3);
    big.append(200, std::string(size_t(last), 'z').c_str());
    ASSERT_EQ(2996u, big.size());
    p.send_message(big, false);
    const Bytes out = proto_bytes(proto_drain(p));
    ASSERT_EQ(3004u, out.size());
    EXPECT_EQ("07 FF 52 00 0B B4", to_hex(out.data(), 6));
    EXPECT_EQ("03 B9", to_hex(out.data() + 2049, 2));
    const Bytes stream =
        concat({Bytes(out.begin() + 2, out.begin() + 2049), Bytes(out.begin() + 2051, out.end())});
    EXPECT_EQ(to_hex(frame_of('R', body_of(big))), to_hex(stream));
}

TEST(RtProtocolWrite, OutputIsTakenInPiecesOfAnySize) {
    RT_Protocol p(false);
    p.send_message(proto_msg(0, "ABCDEFGH", {}), false);  // 2 + 4 + 19 bytes
    char buf[10];
    unsigned n = 99;
    std::vector<unsigned> sizes;
    std::string all;
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(vorn::RT_NO_ERROR, p.get_data_to_send(buf, sizeof buf, &n));
        sizes.push_back(n);
        all.append(buf, n);
    }
    EXPECT_EQ((std::vector<unsigned>{10, 10, 5, 0}), sizes);
    EXPECT_EQ("00 17 52 00 00 13", to_hex(proto_bytes(all.substr(0, 6))));
    EXPECT_EQ(vorn::RT_NO_ERROR, p.send_request(RT_Request("S", "K", false)));
    EXPECT_EQ("", proto_drain(p));

    // A message whose key a setter refused is not sent short: the sender is
    // told, and nothing is queued.
    RT_Message refused = proto_msg(1, "IBM", {});
    const std::string key(65536, 'k');
    qv_test::LogCapture log(vorn::VORN_LOG_NONE);
    refused.set_key(key.data(), int(key.size()));
    EXPECT_EQ(vorn::RT_E_LIMIT, p.send_message(refused, false));
    EXPECT_EQ(0u, p.pending_output());
}

TEST(RtProtocolWrite, ServiceControlMessages) {
    struct SendCase {
        const char* name;
        vorn::rt_errno (*send)(RT_Protocol&);
        const char* body;
    };
    // Tag 0, no flags, the word as key; 9000 service "SV", 9001 its type.
    const SendCase cases[] = {
        {"login", [](RT_Protocol& p) { return p.send_publisher_login_message(); },
         "00 00 00 00 00 66 00 05 4C 4F 47 49 4E 00 01 00"},
        {"login with service",
         [](RT_Protocol& p) { return p.send_publisher_login_message("SV", false); },
         "00 00 00 00 00 66 00 05 4C 4F 47 49 4E 00 0A 02 28 23 29 23 02 53 56 01 69"},
        {"enable interactive",
         [](RT_Protocol& p) { return p.send_enable_service_message("SV", true); },
         "00 00 00 00 00 66 00 0E 53 45 52 56 49 43 45 5F 45 4E 41 42 4C 45 00 0A 02 28 23 29 23 "
         "02 53 56 01 69"},
        {"enable broadcast",
         [](RT_Protocol& p) { return p.send_enable_service_message("SV", false); },
         "00 00 00 00 00 66 00 0E 53 45 52 56 49 43 45 5F 45 4E 41 42 4C 45 00 0A 02 28 23 29 23 "
         "02 53 56 01 62"},
        {"disable", [](RT_Protocol& p) { return p.send_disable_service_message("SV"); },
         "00 00 00 00 00 66 00 0F 53 45 52 56 49 43 45 5F 44 49 53 41 42 4C 45 00 06 01 28 23 02 "
         "53 56"},
        {"disconnect", [](RT_Protocol& p) { return p.send_disconnect_service_message("SV"); },
         "00 00 00 00 00 66 00 12 53 45 52 56 49 43 45 5F 44 49 53 43 4F 4E 4E 45 43 54 00 06 01 "
         "28 23 02 53 56"},
    };
    for (const SendCase& c : cases) {
        SCOPED_TRACE(c.name);
        RT_Protocol p(false);
        ASSERT_EQ(vorn::RT_NO_ERROR, c.send(p));
        EXPECT_EQ(to_hex(proto_plain_chunks(frame_of('R', from_hex(c.body)))),
                  to_hex(proto_bytes(proto_drain(p))));
    }
}

// A service name of 255 bytes fills its field; one more is refused with
// RT_E_LIMIT and nothing is queued (no message without its name).
TEST(RtProtocolWrite, ServiceNamesOver255BytesAreRefused) {
    typedef vorn::rt_errno (*Send)(RT_Protocol&, const char*);
    const Send sends[] = {
        [](RT_Protocol& p, const char* s) { return p.send_publisher_login_message(s, true); },
        [](RT_Protocol& p, const char* s) { return p.send_enable_service_message(s, true); },
        [](RT_Protocol& p, const char* s) { return p.send_disable_service_message(s); },
        [](RT_Protocol& p, const char* s) { return p.send_disconnect_service_message(s); },
    };
    const std::string fits(255, 's');
    const std::string over(256, 's');
    for (const Send send : sends) {
        RT_Protocol p(false);
        EXPECT_EQ(vorn::RT_E_LIMIT, send(p, over.c_str()));
        EXPECT_EQ(0u, p.pending_output());
        EXPECT_EQ(vorn::RT_NO_ERROR, send(p, fits.c_str()));
        EXPECT_GT(p.pending_output(), 255u);
    }
}

TEST(RtProtocolChunks, HeaderBitsAndIncompleteChunks) {
    struct ChunkCase {
        const char* name;
        Bytes in;
        const char* stream;  // frame-stream bytes after taking apart
    };
    const Bytes full(2047, 0x5A);
    const ChunkCase cases[] = {
        {"zero header", from_hex("00 00"), ""},
        {"plain", from_hex("00 03 41 42 43"), "41 42 43"},
        {"top bits ignored", from_hex("F0 03 41 42 43 70 01 44"), "41 42 43 44"},
        {"incomplete payload", from_hex("00 03 41 42"), ""},
        {"one header byte", from_hex("00 02 41 42 00"), "41 42"},
        {"empty compressed piece", from_hex("08 00 00 01 41"), "41"},
        {"largest payload", chunk_of(0x07FF, full), nullptr},
    };
    for (const ChunkCase& c : cases) {
        SCOPED_TRACE(c.name);
        RT_Protocol p(false);
        feed(p, c.in);
        EXPECT_EQ(c.stream ? c.stream : to_hex(full), frame_stream(p));
    }
    // The incomplete chunk completes with the next bytes.
    RT_Protocol p(false);
    feed(p, from_hex("00 03 41"));
    feed(p, from_hex("42"));
    EXPECT_EQ("", frame_stream(p));
    feed(p, from_hex("43 00"));
    EXPECT_EQ("41 42 43", frame_stream(p));
}

TEST(RtProtocolChunks, CompressedPiecesContinueOneStream) {
    const Bytes f1 = frame_of('R', body_of(proto_msg(1, "AAA", {{22, "10.5"}, {25, "x"}})));
    const Bytes f2 = frame_of('C', body_of(proto_msg(0, "KA_REQ", {})));
    const Bytes f3 = frame_of('R', body_of(proto_msg(2, "BBB", {{22, "11"}})));
    ProtoDeflater z;
    const Bytes c12 = z.piece(concat({f1, f2}));
    ASSERT_GT(c12.size(), 5u);
    // The first five bytes alone (0x0805), the rest with the top bits set,
    // then a plain chunk, then a compressed one again.
    const Bytes in =
        concat({chunk_of(0x0805, Bytes(c12.begin(), c12.begin() + 5)),
                chunk_of(0xF800 | unsigned(c12.size() - 5), Bytes(c12.begin() + 5, c12.end())),
                chunk_of(unsigned(f3.size()), f3)});
    const Bytes f4 = frame_of('R', body_of(proto_msg(4, "DDD", {})));
    const Bytes c4 = z.piece(f4);

    RT_Protocol p(false);
    feed(p, in);
    feed(p, chunk_of(0x0800 | unsigned(c4.size()), c4));
    EXPECT_EQ(to_hex(concat({f1, f2, f3, f4})), frame_stream(p));
    const char* keys[] = {"AAA", "KA_REQ", "BBB", "DDD"};
    for (const char* key : keys) {
        ProtoRead r = proto_read(p);
        ASSERT_EQ(vorn::RT_NO_ERROR, r.rc);
        ASSERT_TRUE(r.read);
        EXPECT_STREQ(key, r.msg.get_key());
    }
    EXPECT_FALSE(proto_read(p).read);
}

// The chunk reader driven directly: one chunk a call, plain or compressed,
// into the frame buffer it is bound to.
TEST(RtProtocolChunks, ReadOneCompressedMessageTakesApartOneChunkACall) {
    vorn::DynBuffer frames(512);
    vorn::Uncompressor u(frames);
    ProtoDeflater z;
    const Bytes piece = z.piece(from_hex("41 42 43"));
    const Bytes in =
        concat({chunk_of(0x0800 | unsigned(piece.size()), piece), from_hex("00 02 44 45 00")});
    u.m_sock_in_buff.append(in.data(), in.size());
    EXPECT_TRUE(u.read_one_comresseed_message_());
    EXPECT_EQ("41 42 43", to_hex(frames.data(), frames.size()));
    EXPECT_TRUE(u.read_one_comresseed_message_());
    EXPECT_EQ("41 42 43 44 45", to_hex(frames.data(), frames.size()));
    // One header byte is no chunk yet.
    EXPECT_FALSE(u.read_one_comresseed_message_());
    EXPECT_EQ(vorn::RT_NO_ERROR, u.error());
    EXPECT_EQ(1u, u.m_sock_in_buff.size());

    // A piece that does not inflate stays where it is.
    vorn::DynBuffer other(512);
    vorn::Uncompressor bad(other);
    const Bytes junk = from_hex("08 03 FF FF FF");
    bad.m_sock_in_buff.append(junk.data(), junk.size());
    qv_test::LogCapture log;
    EXPECT_FALSE(bad.read_one_comresseed_message_());
    EXPECT_EQ(vorn::RT_E_PROTOCOL, bad.error());
    EXPECT_EQ(5u, bad.m_sock_in_buff.size());
    EXPECT_EQ(0u, other.size());
    EXPECT_EQ((std::vector<std::string>{"inflate failed; e: -3, desc: incorrect header check",
                                        "zlib_inflate failed; e: -3"}),
              log.lines());
}

TEST(RtProtocolChunks, PieceInflatingToExactlyEightTimesItsSize) {
    // Grow a compressible text one byte at a time until its sync-flushed
    // piece is exactly an eighth of it: the first step fills its room, the
    // second writes nothing and ends the piece.
    ProtoDeflater probe_start;
    const Bytes first = probe_start.piece(from_hex("41"));
    for (size_t n = 8; n < 4000; ++n) {
        Bytes text(n);
        for (size_t i = 0; i < n; ++i) text[i] = uint8_t("0123456789"[i % 10]);
        ProtoDeflater z;
        z.piece(from_hex("41"));
        const Bytes piece = z.piece(text);
        if (piece.size() * 8 != n) continue;
        RT_Protocol p(false);
        qv_test::LogCapture log(vorn::VORN_LOG_WARN);
        feed(p, chunk_of(0x0800 | unsigned(first.size()), first));
        feed(p, chunk_of(0x0800 | unsigned(piece.size()), piece));
        EXPECT_EQ(to_hex(concat({from_hex("41"), text})), frame_stream(p));
        EXPECT_TRUE(log.lines().empty());
        return;
    }
    FAIL() << "no piece of exactly 8 x its size found";
}

// A refused piece ends the stream, but only behind the frames that arrived
// whole before it: those come out first (a bad body among them costs its own
// frame, without losing the framing), then every call refuses.
TEST(RtProtocolChunks, RefusedPiecesEndTheStreamBehindTheWholeFrames) {
    struct BadPiece {
        const char* name;
        Bytes chunk;
        std::vector<std::string> log;
    };
    ProtoDeflater finished;
    const Bytes whole = finished.piece(from_hex("52 00 00 00"), Z_FINISH);
    ProtoDeflater bomb;
    const Bytes zeros = bomb.piece(Bytes(4000, 0));
    const BadPiece cases[] = {
        {"not a zlib stream",
         from_hex("08 03 FF FF FF"),
         {"inflate failed; e: -3, desc: incorrect header check", "zlib_inflate failed; e: -3"}},
        {"the stream's end",
         chunk_of(0x0800 | unsigned(whole.size()), whole),
         {"inflate failed; e: 1, desc: ", "zlib_inflate failed; e: 1"}},
        {"output past the bound",
         chunk_of(0x0800 | unsigned(zeros.size()), zeros),
         {"RT: Inflated piece too large, Closing connection. Limit: 3000"}},
    };
    const Bytes bad_body = frame_of('R', from_hex("00 00 00 05 00 66 00 03 49 42 4D 00 00"));
    const Bytes good = frame_of('R', from_hex(kSmallBodyHex));
    // A bad body, a good frame, and the first half of another frame.
    const Bytes before = concat({bad_body, good, Bytes(good.begin(), good.begin() + 6)});
    for (const BadPiece& c : cases) {
        SCOPED_TRACE(c.name);
        RT_Protocol p(false);
        ASSERT_EQ(vorn::RT_NO_ERROR, p.set_max_frame_size(3000));
        const Bytes in = concat({proto_plain_chunks(before), c.chunk, proto_plain_chunks(good)});
        qv_test::LogCapture log;
        EXPECT_EQ(vorn::RT_E_PROTOCOL,
                  p.recved_data(reinterpret_cast<const char*>(in.data()), in.size()));
        EXPECT_EQ(c.log, log.lines());
        EXPECT_FALSE(p.framing_lost());

        ProtoRead r = proto_read(p);
        EXPECT_EQ(vorn::RT_E_PROTOCOL, r.rc);
        EXPECT_TRUE(r.read);
        EXPECT_FALSE(p.framing_lost());
        r = proto_read(p);
        EXPECT_EQ(vorn::RT_NO_ERROR, r.rc);
        ASSERT_TRUE(r.read);
        EXPECT_EQ(vorn::RT_RESP_MSG, r.type);
        EXPECT_EQ(5, r.msg.get_tag());
        EXPECT_EQ(std::string("IBM"), r.msg.get_key());
        // The half frame and everything behind the refused piece are lost.
        log.clear();
        for (int i = 0; i < 2; ++i) {
            r = proto_read(p);
            EXPECT_EQ(vorn::RT_E_PROTOCOL, r.rc);
            EXPECT_FALSE(r.read);
            EXPECT_TRUE(p.framing_lost());
        }
        EXPECT_EQ(vorn::RT_E_PROTOCOL, p.recved_data("\0\0", 2));
        EXPECT_TRUE(log.lines().empty());
    }
}

TEST(RtProtocolFrames, FramesComeOutWholeAndOneAtATime) {
    RT_Protocol p(false);
    const Bytes r1 = frame_of('R', from_hex(kSmallBodyHex));
    // Header and body in two chunks: nothing until the second.
    feed(p, chunk_of(6, Bytes(r1.begin(), r1.begin() + 6)));
    ProtoRead r = proto_read(p);
    EXPECT_EQ(vorn::RT_NO_ERROR, r.rc);
    EXPECT_FALSE(r.read);
    feed(p, chunk_of(unsigned(r1.size() - 6), Bytes(r1.begin() + 6, r1.end())));
    r = proto_read(p);
    ASSERT_TRUE(r.read);
    EXPECT_EQ(vorn::RT_RESP_MSG, r.type);
    EXPECT_EQ(5, r.msg.get_tag());
    EXPECT_NE(0u, r.msg.get_msg_time());

    // Two frames in one chunk: a request and a line control message.
    RT_Request q("SVC", "IBM", true);
    q.rep->tag = 9;
    const Bytes qb = body_of(q);
    const Bytes c1 = frame_of('C', body_of(proto_msg(0, "HELLO", {})));
    feed(p, proto_plain_chunks(concat({frame_of('Q', qb), c1})));
    r = proto_read(p);
    ASSERT_TRUE(r.read);
    EXPECT_EQ(vorn::RT_REQ_MSG, r.type);
    EXPECT_EQ(9, r.req.get_tag());
    EXPECT_STREQ("IBM", r.req.get_key());
    r = proto_read(p);
    ASSERT_TRUE(r.read);
    EXPECT_EQ(vorn::RT_CTRL_MSG, r.type);
    EXPECT_STREQ("HELLO", r.msg.get_key());
    r = proto_read(p);
    EXPECT_EQ(vorn::RT_NO_ERROR, r.rc);
    EXPECT_FALSE(r.read);
}

// No frame size limit below the 24-bit length unless one is set: a frame
// of 16777215 body bytes is buffered until all of them are in, and nothing
// behind it is decoded meanwhile.
TEST(RtProtocolFrames, NoCapBelowTheLengthFieldByDefault) {
    RT_Protocol p(false);
    EXPECT_EQ(vorn::RT_MAX_FRAME_BODY, p.reader().max_frame_size());
    EXPECT_EQ(16777215u, vorn::RT_MAX_FRAME_BODY);
    Bytes big = from_hex("51 FF FF FF");
    big.resize(4 + 16777215, 0);  // a request body of zeros: it does not decode
    const Bytes after = frame_of('R', from_hex(kSmallBodyHex));
    const Bytes in = proto_plain_chunks(concat({big, after}));
    const size_t last_piece = in.size() - (2 + (big.size() + after.size()) % 2047);
    // All but the last chunk: nothing is read, and no error.
    const size_t step = 1 << 20;
    for (size_t at = 0; at < last_piece; at += step) {
        const size_t n = std::min(step, last_piece - at);
        ASSERT_EQ(vorn::RT_NO_ERROR, p.recved_data(reinterpret_cast<const char*>(&in[at]), n));
        ProtoRead r = proto_read(p);
        ASSERT_EQ(vorn::RT_NO_ERROR, r.rc);
        ASSERT_FALSE(r.read);
    }
    feed(p, Bytes(in.begin() + long(last_piece), in.end()));
    // The refused body's log line would dump all 16 MiB.
    const vorn::LogLevel level = vorn::Logger::log_level(vorn::VORN_LOG_NONE);
    ProtoRead r = proto_read(p);
    vorn::Logger::log_level(level);
    EXPECT_EQ(vorn::RT_E_PROTOCOL, r.rc);  // the whole frame, its body refused
    EXPECT_TRUE(r.read);
    EXPECT_EQ(vorn::RT_REQ_MSG, r.type);
    EXPECT_FALSE(p.framing_lost());
    r = proto_read(p);
    ASSERT_EQ(vorn::RT_NO_ERROR, r.rc);
    ASSERT_TRUE(r.read);
    EXPECT_EQ(5, r.msg.get_tag());
}

TEST(RtProtocolFrames, FrameCap) {
    RT_Protocol p(false);
    EXPECT_EQ(vorn::RT_E_INVAL, p.set_max_frame_size(0));
    EXPECT_EQ(vorn::RT_E_INVAL, p.set_max_frame_size(16777216));
    EXPECT_EQ(vorn::RT_NO_ERROR, p.set_max_frame_size(16777215));
    EXPECT_EQ(vorn::RT_NO_ERROR, p.set_max_frame_size(20));
    EXPECT_EQ(20u, p.reader().max_frame_size());

    // A body of exactly the cap passes; one byte more is refused as soon
    // as its header is there, with nothing of it waited for.
    RT_Message at_cap = proto_msg(1, "", {{1, std::string(6, 'v')}});
    ASSERT_EQ(20u, at_cap.size());
    feed(p, proto_plain_chunks(frame_of('R', body_of(at_cap))));
    ProtoRead r = proto_read(p);
    ASSERT_EQ(vorn::RT_NO_ERROR, r.rc);
    EXPECT_TRUE(r.read);
    feed(p, from_hex("00 04 52 00 00 15"));
    qv_test::LogCapture log;
    r = proto_read(p);
    EXPECT_EQ(vorn::RT_E_PROTOCOL, r.rc);
    EXPECT_TRUE(r.read);
    EXPECT_EQ((std::vector<std::string>{
                  "RT: Frame too large, Closing connection.  Msg type: R Sz: 21 > 20"}),
              log.lines());
    // The framing is lost: the refused frame is reported again, not logged.
    EXPECT_TRUE(p.framing_lost());
    r = proto_read(p);
    EXPECT_EQ(vorn::RT_E_PROTOCOL, r.rc);
    EXPECT_TRUE(r.read);
    EXPECT_EQ(vorn::RT_RESP_MSG, r.type);
    EXPECT_EQ(1u, log.lines().size());

    // clear() starts the connection over.
    p.clear();
    feed(p, proto_plain_chunks(frame_of('R', body_of(at_cap))));
    EXPECT_TRUE(proto_read(p).read);
}

TEST(RtProtocolFrames, TakingApartWaitsWhileAFullFrameIsBuffered) {
    // 40 chunks of one 18-byte frame each, with a cap of 32: the reader takes
    // chunks apart only until a frame of the cap's size would fit (36
    // bytes), and takes the rest apart as frames are read, in order.
    Bytes in;
    for (int i = 0; i < 40; ++i)
        in = concat({in, proto_plain_chunks(frame_of('R', body_of(proto_msg(i, "IBM", {}))))});
    RT_Protocol p(false);
    ASSERT_EQ(vorn::RT_NO_ERROR, p.set_max_frame_size(32));
    feed(p, in);
    EXPECT_EQ(36u, p.reader().m_read_buff.size());
    EXPECT_EQ(38u * 20u, p.reader().m_uncompressor.m_sock_in_buff.size());
    for (int i = 0; i < 40; ++i) {
        ProtoRead r = proto_read(p);
        ASSERT_EQ(vorn::RT_NO_ERROR, r.rc);
        ASSERT_TRUE(r.read) << i;
        EXPECT_EQ(i, r.msg.get_tag());
        EXPECT_LE(p.reader().m_read_buff.size(), 36u);
    }
    EXPECT_FALSE(proto_read(p).read);
    EXPECT_EQ(0u, p.reader().m_uncompressor.m_sock_in_buff.size());
}

TEST(RtProtocolFrames, BadBodiesCostOneFrameEach) {
    const Bytes bad_msg = from_hex("00 00 00 05 00 66 00 03 49 42 4D 00 00");  // block length 0
    const Bytes bad_req = from_hex("00 00 00 01 01 00 00 00 00 00 00 00 00 00 41");
    std::ostringstream req_dump;
    req_dump << "msg deserialization failed e:-58 Msg->"
             << vorn::hex_dump(bad_req.data(), bad_req.size());
    struct BadFrame {
        const char* name;
        Bytes frame;
        RT_MSGS type;
        const char* log;  // the engine's line, the last one
    };
    const BadFrame cases[] = {
        {"bad message body", frame_of('R', bad_msg), vorn::RT_RESP_MSG,
         "RT: Msg Deserialization e:-58 Sz: 13"},
        {"bad control body", frame_of('C', bad_msg), vorn::RT_CTRL_MSG,
         "RT: Msg Deserialization e:-58 Sz: 13"},
        {"bad request body", frame_of('Q', bad_req), vorn::RT_REQ_MSG, nullptr},
    };
    RT_Request watch("SVC", "IBM", true);
    watch.rep->tag = 9;
    const Bytes good = frame_of('Q', body_of(watch));
    for (const BadFrame& c : cases) {
        SCOPED_TRACE(c.name);
        RT_Protocol p(true);
        // The bad frame twice, in one chunk with the good one behind.
        feed(p, proto_plain_chunks(concat({c.frame, c.frame, good})));
        qv_test::LogCapture log;
        for (int i = 0; i < 2; ++i) {
            ProtoRead r = proto_read(p);
            EXPECT_EQ(vorn::RT_E_PROTOCOL, r.rc);
            EXPECT_TRUE(r.read);
            EXPECT_EQ(c.type, r.type);
            ASSERT_FALSE(log.lines().empty());
            EXPECT_EQ(c.log ? c.log : req_dump.str(), log.lines().back());
            EXPECT_FALSE(p.framing_lost());
        }
        // The frame behind is read by the next call, and so is what follows.
        ProtoRead r = proto_read(p);
        EXPECT_EQ(vorn::RT_NO_ERROR, r.rc);
        ASSERT_TRUE(r.read);
        EXPECT_EQ(vorn::RT_REQ_MSG, r.type);
        EXPECT_EQ(9, r.req.get_tag());
        feed(p, proto_plain_chunks(frame_of('R', from_hex(kSmallBodyHex))));
        r = proto_read(p);
        EXPECT_EQ(vorn::RT_NO_ERROR, r.rc);
        EXPECT_TRUE(r.read);
        EXPECT_EQ(5, r.msg.get_tag());
    }
}

TEST(RtProtocolFrames, UnknownTypeIsReportedOnEveryCall) {
    RT_Protocol p(true);
    feed(p, proto_plain_chunks(concat(
                {frame_of('X', from_hex(kSmallBodyHex)), frame_of('R', from_hex(kSmallBodyHex))})));
    qv_test::LogCapture log;
    for (int i = 0; i < 3; ++i) {
        ProtoRead r = proto_read(p);
        EXPECT_EQ(vorn::RT_E_PROTOCOL, r.rc);
        EXPECT_TRUE(r.read);
        EXPECT_EQ(RT_MSGS('X'), r.type);
        EXPECT_TRUE(p.framing_lost());
    }
    // Logged once; nothing behind the frame is handed out or taken in.
    EXPECT_EQ((std::vector<std::string>{"RT: Bad Protocol, Closing connection.  Msg type: X"}),
              log.lines());
    EXPECT_EQ(vorn::RT_E_PROTOCOL, p.recved_data("\0\0", 2));
    p.clear();
    EXPECT_FALSE(p.framing_lost());
    feed(p, proto_plain_chunks(frame_of('R', from_hex(kSmallBodyHex))));
    EXPECT_TRUE(proto_read(p).read);
}

TEST(RtProtocolKeepalive, RequestsAreAnsweredAndResponsesSwallowed) {
    struct KaCase {
        const char* name;
        RT_Message in;
        const char* reply;  // body of the 'C' reply; null when none
    };
    RT_Message with_perms = proto_msg(0, "KA_REQ", {});
    with_perms.set_permissions("user:host");
    const KaCase cases[] = {
        {"request with permissions", with_perms,
         "00 00 00 00 08 66 00 07 4B 41 5F 52 45 53 50 00 09 75 73 65 72 3A 68 6F 73 74 00 01 00"},
        {"request without", proto_msg(0, "KA_REQ", {}),
         "00 00 00 00 00 66 00 07 4B 41 5F 52 45 53 50 00 01 00"},
        {"empty key", proto_msg(0, "", {}),
         "00 00 00 00 00 66 00 07 4B 41 5F 52 45 53 50 00 01 00"},
        {"response", proto_msg(0, "KA_RESP", {}), nullptr},
    };
    for (const KaCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes in = proto_plain_chunks(frame_of('C', body_of(c.in)));
        RT_Protocol p(true);
        feed(p, in);
        ProtoRead r = proto_read(p);
        EXPECT_EQ(vorn::RT_NO_ERROR, r.rc);
        EXPECT_FALSE(r.read);
        EXPECT_EQ(c.reply ? to_hex(proto_plain_chunks(frame_of('C', from_hex(c.reply)))) : "",
                  to_hex(proto_bytes(proto_drain(p))));

        // Without the responder the frame reaches the caller.
        RT_Protocol plain(false);
        feed(plain, in);
        r = proto_read(plain);
        EXPECT_TRUE(r.read);
        EXPECT_EQ(vorn::RT_CTRL_MSG, r.type);
        EXPECT_EQ("", proto_drain(plain));
    }
    // Other keys, and 'R' frames with any key, go to the owner.
    struct PassCase {
        char type;
        const char* key;
    };
    const PassCase pass[] = {{'C', "KA_REQX"}, {'C', "HELLO"}, {'R', "KA_REQ"}, {'R', "KILL"}};
    for (const PassCase& c : pass) {
        SCOPED_TRACE(c.key);
        RT_Protocol p(true);
        feed(p, proto_plain_chunks(frame_of(c.type, body_of(proto_msg(0, c.key, {})))));
        ProtoRead r = proto_read(p);
        EXPECT_TRUE(r.read);
        EXPECT_STREQ(c.key, r.msg.get_key());
        EXPECT_EQ("", proto_drain(p));
    }
}

}  // namespace
