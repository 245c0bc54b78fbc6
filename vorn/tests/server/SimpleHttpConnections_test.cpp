// The two simple server connections (first- and second-generation loop)
// against real loopback clients: dispatch of split and pipelined requests,
// refusals (malformed, over-long header, body above the cap) with their exact
// answers and closes, the close rule, and the second generation's interim
// 100 answer and chunked responses.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "qv_gen1_acceptor.h"
#include "qv_log_capture.h"
#include "qv_loop_exchange.h"
#include "qv_socket_test_util.h"
#include "vorn/server/vorn_HttpConnection2.h"
#include "vorn/server/vorn_HttpConnection3.h"
#include "vorn/server/vorn_TcpConnectionCreator.h"
#include "vorn/server/vorn_TcpServer3.h"
#include "vorn/server/vorn_TcpServer3Impl.h"

namespace simple_conns_test {

using vorn::HttpRequest2;
using vorn::HttpResponse2;

// Records every request as "path|body" and answers through `answer`
// (default: 200 "OK" with the body "ok").
template <class Base>
class Recorder : public Base {
public:
    // One entry for a dispatched request, in dispatch order. The bar stays when there is no body,
    // so GET /a is recorded as "/a|".
    std::vector<std::string> seen;
    // When set, it replaces the default answer entirely: a callback that sends nothing leaves the
    // request unanswered until the test calls send_response itself.
    std::function<void(Recorder&, HttpRequest2&)> answer;

protected:
    void on_request(HttpRequest2& request) override {
        // Recorded before answering, so a request counts as dispatched even if no answer follows.
        // The body is taken by pointer and size, not as a terminated text.
        seen.push_back(request.url().path() + "|" +
                       std::string(request.content(), request.content_size()));
        if (answer) {
            answer(*this, request);
            return;
        }
        HttpResponse2 ok;
        ok.status(vorn::HTTPSTATUS_OK).reason("OK").set_content("ok", 2);
        // The base depends on the template parameter, so the inherited send_response is found only
        // through this->.
        this->send_response(ok);
    }
};

typedef Recorder<vorn::HttpConnection2> Gen1Conn;
typedef Recorder<vorn::HttpConnection3> Gen2Conn;

// One connection of the first generation, accepted by the test acceptor.
struct Gen1Rig {
    // Lets the shared check templates name the connection type as Rig::Conn for either generation.
    typedef Gen1Conn Conn;
    // Declared before the acceptor, which is given its address: members are destroyed in reverse
    // order, so the selector outlives the acceptor.
    vorn::Selector sel;
    qv_test::Gen1Acceptor<Gen1Conn> acceptor{&sel};
    qv_test::Fd client;
    Gen1Rig() {
        client = qv_test::Fd(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in a = qv_test::loopback_addr(acceptor.port());
        // The kernel completes the handshake from the listen queue, so this blocking connect
        // returns although nothing has accepted yet and the loop runs on this same thread.
        EXPECT_EQ(0, ::connect(client.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)));
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        int code = 0;
        // conn() needs an accepted connection, so the loop is turned until there is one. The two
        // second limit keeps a failed accept from hanging the test.
        while (acceptor.connections().empty() && std::chrono::steady_clock::now() < until)
            sel.dispatch(10, &code);
    }
    Conn& conn() { return *acceptor.connections().at(0); }
    void pass() {
        int code = 0;
        sel.dispatch(5, &code);
    }
    bool server_closed() const { return acceptor.closed() != 0; }
};

// One connection of the second generation over a loopback pair.
struct Gen2Rig {
    typedef Gen2Conn Conn;
    vorn::Selector2 loop;
    std::vector<unsigned> closes;  // before the connection: its destructor reports
    Gen2Conn c;
    qv_test::Fd client;
    Gen2Rig() {
        qv_test::TcpPair p = qv_test::make_tcp_pair();
        client = std::move(p.client);
        // release() gives up the descriptor, so the pair's own handle no longer closes what the
        // connection now uses. The address of closes is the closure that on_closed casts back to
        // the vector.
        EXPECT_EQ(0, c.server_setup(&loop, p.server.release(), &Gen2Rig::on_closed, 7, &closes));
    }
    static void on_closed(unsigned id, void* closure) {
        static_cast<std::vector<unsigned>*>(closure)->push_back(id);
    }
    Conn& conn() { return c; }
    // One round of the loop. The server side gets on only while this runs, which is why talk()
    // passes it to the exchange.
    void pass() {
        int code = 0;
        loop.dispatch(5, &code);
    }
    bool server_closed() const { return !closes.empty(); }
};

using qv_test::Heard;

// Writes the pieces to the rig's client while turning its loop, and returns what the client heard.
// Callers pass the answer's length as want; with expect_close the tests also pass just 1 and still
// compare the whole answer, since the client then reads up to the close.
template <class Rig>
Heard talk(Rig& rig, const std::vector<std::string>& pieces, size_t want, bool expect_close) {
    return qv_test::loop_exchange(rig.client.get(), pieces, want, expect_close,
                                  [&rig] { rig.pass(); });
}

// An array and not a pointer, so that sizeof(OK_ANSWER) - 1 is the length without the terminating
// zero. The default answer sets no Content-Length itself; the header is added on sending.
const char OK_ANSWER[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
// Both refusals are sent as HTTP/1.0 with "Connection: close" and no Content-Length, whatever
// version the request had.
const char MALFORMED_ANSWER[] = "HTTP/1.0 400 Malformed Request\r\nConnection: close\r\n\r\n";
const char TOO_LARGE_ANSWER[] = "HTTP/1.0 413 Request body too large\r\nConnection: close\r\n\r\n";

// One row of the table, run unchanged against both generations, which must therefore agree byte
// for byte.
struct ExchangeCase {
    const char* name;
    // Written to the socket one by one; where a request is cut is part of what the row tests.
    std::vector<std::string> pieces;
    std::vector<std::string> seen;  // requests dispatched
    std::string answer;             // every byte the client reads
    // Expected both of the client's end of file and of the server's own report of the close.
    bool closes;
};

std::string times(const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
}

// The rows count on the limits set in run_exchange_cases: 64 bytes of header, 10 of body. The
// longest header block that is served has 50 bytes. The three pipelined requests make 96 bytes
// together and are still served, so the header limit holds for one request and not for all that is
// buffered.
std::vector<ExchangeCase> exchange_cases() {
    const std::string get = "GET /a HTTP/1.1\r\nHost: h\r\n\r\n";
    // Sizes in the chunked rows: 8 + 8 = 16 data bytes pass the cap of 10. Size "a" is hexadecimal
    // for 10, just at the cap, while its size line of 106 bytes must not count as body. The size
    // line "1;" with 1100 more characters has 1102 bytes, past the 1024 allowed.
    return {
        {"split request, dispatched once at its last byte",
         {"POST /p HTTP/1.1\r\nHo", "st: h\r\nContent-Length: 5\r\n\r\nab", "c", "de"},
         {"/p|abcde"},
         OK_ANSWER,
         false},
        {"three pipelined requests in one write, answered in order",
         {get + "POST /b HTTP/1.1\r\nContent-Length: 1\r\n\r\nx" + get},
         {"/a|", "/b|x", "/a|"},
         times(OK_ANSWER, 3),
         false},
        {"malformed request line", {"GET\r\n\r\n"}, {}, MALFORMED_ANSWER, true},
        {"header longer than the limit (64)",
         {"GET / HTTP/1.1\r\nX-Long: " + std::string(80, 'v') + "\r\n\r\n"},
         {},
         MALFORMED_ANSWER,
         true},
        {"body above the cap (10): refused at the header",
         {"POST /p HTTP/1.1\r\nContent-Length: 11\r\n\r\n"},
         {},
         TOO_LARGE_ANSWER,
         true},
        {"body at the cap is served",
         {"POST /p HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789"},
         {"/p|0123456789"},
         OK_ANSWER,
         false},
        {"chunked body above the cap",
         {"POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n01234567\r\n",
          "8\r\n01234567\r\n0\r\n\r\n"},
         {},
         TOO_LARGE_ANSWER,
         true},
        {"a chunk at the cap whose size line (an extension) passes the cap, in two writes",
         {"POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\na;ext=" + std::string(100, 'x') +
              "\r\n01234",
          "56789\r\n0\r\n\r\n"},
         {"/p|0123456789"},
         OK_ANSWER,
         false},
        {"a last chunk ended by a bare LF, with a request behind it",
         {"POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\nGET /x "
          "HTTP/1.1\r\n\r\n"},
         {},
         MALFORMED_ANSWER,
         true},
        {"a chunk size line past 1 KiB",
         {"POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(1100, 'x') +
          "\r\n"},
         {},
         MALFORMED_ANSWER,
         true},
        {"a last chunk with a blank after its size, its blank line in the next write",
         {"POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0 \r\n", "\r\n"},
         {"/p|abc"},
         OK_ANSWER,
         false},
        {"a request after a refused one in the same write is not served",
         {"BAD\r\n\r\n" + get},
         {},
         MALFORMED_ANSWER,
         true},
        {"Connection: keep-alive, close closes after the answer; the next request is not read",
         {"GET /a HTTP/1.1\r\nConnection: keep-alive, close\r\n\r\n" + get},
         {"/a|"},
         OK_ANSWER,
         true},
        {"Connection: Close is not close",
         {"GET /a HTTP/1.1\r\nConnection: Close\r\n\r\n"},
         {"/a|"},
         OK_ANSWER,
         false},
    };
}

template <class Rig>
void run_exchange_cases() {
    for (const ExchangeCase& tc : exchange_cases()) {
        SCOPED_TRACE(tc.name);
        qv_test::LogCapture logs(vorn::VORN_LOG_ERROR);
        // A new connection for each row, because a refusal closes it, and both the limits and the
        // recorded requests belong to the connection.
        Rig rig;
        // Set before talk() writes the first byte, so the limits already hold when the header is
        // parsed.
        rig.conn().max_header_len(64);
        rig.conn().max_body_size(10);
        const Heard h = talk(rig, tc.pieces, tc.answer.size(), tc.closes);
        EXPECT_EQ(tc.answer, h.bytes);
        EXPECT_EQ(tc.seen, rig.conn().seen);
        EXPECT_EQ(tc.closes, h.eof);
        // Checked beside the client's view: in a row that stays open, this shows that the server
        // has not reported a close either.
        EXPECT_EQ(tc.closes, rig.server_closed());
    }
}

TEST(SimpleHttpConnections, Gen1ExchangesMatchTheTable) { run_exchange_cases<Gen1Rig>(); }
TEST(SimpleHttpConnections, Gen2ExchangesMatchTheTable) { run_exchange_cases<Gen2Rig>(); }

// A body above the cap is logged once at ERROR with the peer and the
// sizes (a chunked one by its data bytes); a malformed request only by the parser, with no line of
// the connection's own.
template <class Rig>
void check_refusal_logs() {
    {
        qv_test::LogCapture logs(vorn::VORN_LOG_ERROR);
        Rig rig;
        rig.conn().max_body_size(3);
        // Only the header is sent: the 4 bytes in the log line come from Content-Length, not from
        // data received.
        talk(rig, {"POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\n"}, 1, true);
        // Asked after the connection has closed, so the peer's name must outlive the socket.
        const std::string peer = rig.conn().peer_name();
        EXPECT_NE(std::string(), peer);
        // ASSERT and not EXPECT, because the next check indexes the first line.
        ASSERT_EQ(1u, logs.lines().size());
        EXPECT_EQ("Request body too large from " + peer + ": 4 bytes, limit 3", logs.lines()[0]);
    }
    {
        // A chunked body counts its data only, the chunk under way included
        // once its size line is in.
        qv_test::LogCapture logs(vorn::VORN_LOG_ERROR);
        Rig rig;
        rig.conn().max_body_size(3);
        // 3 bytes received and 2 announced make the 5 that is logged. None of the second chunk's
        // data is sent, and its extension ";e=1" does not count.
        const Heard h = talk(
            rig, {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;e=1\r\n"}, 1,
            true);
        EXPECT_EQ(TOO_LARGE_ANSWER, h.bytes);
        ASSERT_EQ(1u, logs.lines().size());
        EXPECT_EQ("Request body too large from " + rig.conn().peer_name() + ": 5 bytes, limit 3",
                  logs.lines()[0]);
    }
    // Captures all levels, so that a line by the connection itself at a lower level would also
    // raise the count above one.
    qv_test::LogCapture logs(vorn::VORN_LOG_ALL);
    Rig rig;
    EXPECT_EQ(MALFORMED_ANSWER, talk(rig, {"GET\r\n\r\n"}, 1, true).bytes);
    ASSERT_EQ(1u, logs.lines().size());
    // Position 0 means that the line begins with this text; what follows it is left open.
    EXPECT_EQ(0u, logs.lines()[0].find("Cannot deserialize HttpRequest2. No URL found."))
        << logs.lines()[0];
}

TEST(SimpleHttpConnections, RefusalsLogThePeerAndReason) {
    check_refusal_logs<Gen1Rig>();
    check_refusal_logs<Gen2Rig>();
}

// An application that answers after on_request returns: the requests behind
// one that asked for close are not dispatched, also when they came in the
// same read or later, and the deferred answer still goes out and closes.
template <class Rig>
void check_nothing_dispatched_after_a_close_request() {
    Rig rig;
    // Returns without sending, which leaves the answer pending after on_request.
    rig.conn().answer = [](typename Rig::Conn&, HttpRequest2&) {};
    const std::string get_b = "GET /b HTTP/1.1\r\nHost: h\r\n\r\n";
    // The first /b arrives in the same write as the closing request, the second in a write of its
    // own. No answer bytes and no close are awaited here.
    Heard h = talk(rig, {"GET /a HTTP/1.1\r\nConnection: close\r\n\r\n" + get_b, get_b}, 0, false);
    EXPECT_EQ(std::vector<std::string>{"/a|"}, rig.conn().seen);
    EXPECT_EQ("", h.bytes);
    HttpResponse2 ok;
    ok.status(vorn::HTTPSTATUS_OK).reason("OK").set_content("ok", 2);
    // Sent from outside on_request, between two rounds of the loop.
    rig.conn().send_response(ok);
    // With no pieces nothing more is written; this turns the loop until the deferred answer and
    // the close have come.
    h = talk(rig, {}, sizeof(OK_ANSWER) - 1, true);
    EXPECT_EQ(OK_ANSWER, h.bytes);
    EXPECT_TRUE(h.eof);
    // Checked again, because sending the answer must not let the requests held behind it through.
    EXPECT_EQ(std::vector<std::string>{"/a|"}, rig.conn().seen);
}

TEST(SimpleHttpConnections, NothingIsDispatchedAfterARequestThatAskedForClose) {
    check_nothing_dispatched_after_a_close_request<Gen1Rig>();
    check_nothing_dispatched_after_a_close_request<Gen2Rig>();
}

// An HTTP/1.0 answer closes whatever its headers say.
template <class Rig>
void check_http10_answer_closes() {
    Rig rig;
    rig.conn().answer = [](typename Rig::Conn& c, HttpRequest2&) {
        HttpResponse2 r;
        r.version(vorn::HTTPVERSION_10).status(vorn::HTTPSTATUS_OK).reason("OK");
        // Goes out as it stands but does not keep the connection open. The request is HTTP/1.1
        // without a Connection header, so the close follows from the answer's version alone.
        r.header().set("Connection", "keep-alive");
        c.send_response(r);
    };
    const Heard h = talk(rig, {"GET / HTTP/1.1\r\n\r\n"}, 1, true);
    EXPECT_EQ("HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n", h.bytes);
    EXPECT_TRUE(h.eof);
}

TEST(SimpleHttpConnections, Http10AnswerCloses) {
    check_http10_answer_closes<Gen1Rig>();
    check_http10_answer_closes<Gen2Rig>();
}

TEST(SimpleHttpConnections, Gen2InterimContinueOnlyForHttp11) {
    // The capital C shows that the expectation is matched without regard to case.
    const std::string body_req =
        "POST /c HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 2\r\n\r\n";
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    {
        SCOPED_TRACE("header first, body after the interim answer");
        Gen2Rig rig;
        const Heard h = talk(rig, {body_req, "hi"}, interim.size() + sizeof(OK_ANSWER) - 1, false);
        EXPECT_EQ(interim + OK_ANSWER, h.bytes);
    }
    {
        SCOPED_TRACE("body in the same write: the interim answer still comes first");
        Gen2Rig rig;
        const Heard h = talk(rig, {body_req + "hi"}, interim.size() + sizeof(OK_ANSWER) - 1, false);
        EXPECT_EQ(interim + OK_ANSWER, h.bytes);
        EXPECT_EQ(std::vector<std::string>{"/c|hi"}, rig.conn().seen);
    }
    {
        SCOPED_TRACE("HTTP/1.0: no interim answer");
        Gen2Rig rig;
        const Heard h =
            talk(rig, {"POST /c HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi"},
                 sizeof(OK_ANSWER) - 1, false);
        EXPECT_EQ(OK_ANSWER, h.bytes);
    }
    {
        SCOPED_TRACE("body above the cap: 413 and no interim answer");
        qv_test::LogCapture logs(vorn::VORN_LOG_ERROR);
        Gen2Rig rig;
        // The announced 2 bytes exceed the cap of 1, so the refusal must come at the header,
        // before the client is invited to send the body.
        rig.conn().max_body_size(1);
        const Heard h = talk(rig, {body_req}, sizeof(TOO_LARGE_ANSWER) - 1, true);
        EXPECT_EQ(TOO_LARGE_ANSWER, h.bytes);
        EXPECT_TRUE(h.eof);
    }
}

// Two chunked responses: with reset() the second gets its header again,
// without it not; "Connection: close" closes after the empty last chunk, and
// a request that asked for close keeps the response whole.
TEST(SimpleHttpConnections, Gen2ChunkedResponses) {
    // Builds the response object for one chunk. All of them carry the status and headers, but
    // these are written only with the first chunk of a response. An empty body makes the last
    // chunk, "0\r\n\r\n".
    auto chunk = [](const char* body, bool close) {
        HttpResponse2 r;
        r.status(vorn::HTTPSTATUS_OK).reason("OK");
        r.header().set_chunked();
        r.header().set("Transfer-Encoding", "chunked");
        if (close) r.header().set("Connection", "close");
        r.set_content(body, std::char_traits<char>::length(body));
        return r;
    };
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string close_head =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    {
        SCOPED_TRACE("reset between responses");
        Gen2Rig rig;
        bool with_reset = true;
        // Captures with_reset by reference, so changing the flag below alters the answers on the
        // same connection.
        rig.conn().answer = [&](Gen2Conn& c, HttpRequest2&) {
            c.send_chunk(chunk("abc", false));
            c.send_chunk(chunk("", false));
            if (with_reset) c.reset();
        };
        const std::string one = head + "3\r\nabc\r\n0\r\n\r\n";
        Heard h =
            talk(rig, {"GET / HTTP/1.1\r\n\r\n", "GET / HTTP/1.1\r\n\r\n"}, 2 * one.size(), false);
        EXPECT_EQ(one + one, h.bytes);
        with_reset = false;
        // The first run ended with a reset, so the next response still gets its header. No reset
        // follows that one, so the response after it starts directly with "3\r\nabc".
        const std::string headless = one + "3\r\nabc\r\n0\r\n\r\n";
        h = talk(rig, {"GET / HTTP/1.1\r\n\r\n", "GET / HTTP/1.1\r\n\r\n"}, headless.size(), false);
        EXPECT_EQ(headless, h.bytes);
    }
    {
        SCOPED_TRACE("Connection: close closes after the last chunk, not before");
        Gen2Rig rig;
        bool open_after_first = false;
        rig.conn().answer = [&](Gen2Conn& c, HttpRequest2&) {
            c.send_chunk(chunk("abc", true));
            // Must be read between the two chunks: once talk() returns, the connection has closed.
            open_after_first = !c.dead();
            c.send_chunk(chunk("", true));
        };
        const std::string want = close_head + "3\r\nabc\r\n0\r\n\r\n";
        const Heard h = talk(rig, {"GET / HTTP/1.1\r\n\r\n"}, want.size(), true);
        EXPECT_TRUE(open_after_first);
        EXPECT_EQ(want, h.bytes);
        EXPECT_TRUE(h.eof);
    }
    {
        SCOPED_TRACE("a request that asked for close still gets every chunk");
        Gen2Rig rig;
        // The chunks themselves carry no "Connection: close"; the close comes from the request and
        // has to wait for the empty chunk.
        rig.conn().answer = [&](Gen2Conn& c, HttpRequest2&) {
            c.send_chunk(chunk("abc", false));
            c.send_chunk(chunk("de", false));
            c.send_chunk(chunk("", false));
        };
        const std::string want = head + "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
        const Heard h =
            talk(rig, {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n"}, want.size(), true);
        EXPECT_EQ(want, h.bytes);
        EXPECT_TRUE(h.eof);
    }
}

class Gen2Creator : public vorn::TcpConnectionCreator<Gen2Conn> {
protected:
    Gen2Conn* make_connection() override { return new Gen2Conn(); }
};

// Served through the acceptor: pipelined requests answered in order, the
// one that asks for close ends the connection, which the acceptor destroys.
TEST(SimpleHttpConnections, Gen2ServedThroughTheAcceptor) {
    // Declared before the server, which uses it, and so destroyed after it.
    vorn::Selector2 loop;
    unsigned short port = 0;
    const int listen_fd = qv_test::open_loopback_listener(16, &port, "simple connections");
    vorn::TcpServer3<Gen2Conn, Gen2Creator> server(new Gen2Creator(), &loop);
    ASSERT_EQ(0, server.open(listen_fd));
    qv_test::Fd client(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a = qv_test::loopback_addr(port);
    ASSERT_EQ(0, ::connect(client.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    auto pass = [&loop] {
        int code = 0;
        loop.dispatch(5, &code);
    };
    // Both requests go out in one write; the end of file may come only after the second answer.
    const qv_test::Heard h = qv_test::loop_exchange(
        client.get(), {"GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\nConnection: close\r\n\r\n"},
        2 * (sizeof(OK_ANSWER) - 1), true, pass);
    EXPECT_EQ(std::string(OK_ANSWER) + OK_ANSWER, h.bytes);
    EXPECT_TRUE(h.eof);
    // The client can see the end of file before the acceptor has dropped the connection, so a few
    // more rounds are allowed, 20 at most.
    for (int i = 0; i < 20 && server.size() != 0; ++i) pass();
    EXPECT_EQ(0u, server.size());
    // Back to 0 shows that the connection was given back through the creator's destroy, which
    // matches its create.
    EXPECT_EQ(0, server.creator().outstanding());
}

}  // namespace simple_conns_test
