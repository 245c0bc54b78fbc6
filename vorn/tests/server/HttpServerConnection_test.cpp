// The HTTP server connection over loopback on one Selector2: requests parsed
// and refused (exact answers, one ERROR line naming the peer), the framing
// of responses, pipelined requests answered in order (and logged), a response that
// completes before its request body, peers that go away, the body cap, the
// read and idle time-outs, the request's deadlines and read back-pressure. A test subclass records
// every hook call; the client is a plain socket driven by the test.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "qv_log_capture.h"
#include "qv_socket_test_util.h"
#include "vorn/loop/vorn_Selector2.h"
#include "vorn/server/vorn_HttpServerConnection.h"
#include "vorn/text/vorn_HexDump.h"

namespace {

using vorn::HttpContentStatus;
using vorn::HttpRequest2;
using vorn::HttpResponse2;
using vorn::HttpServerConnection;

const HttpContentStatus kSrvContinue = vorn::HTTPCONTENTSTATUS_CONTINUE;
const HttpContentStatus kSrvComplete = vorn::HTTPCONTENTSTATUS_COMPLETE;
const HttpContentStatus kSrvError = vorn::HTTPCONTENTSTATUS_ERROR;

// Records the hooks as short texts ("H1 GET /a body" for a header with
// status complete, "B0 data" for a body piece, "C32" for a cancel); with
// `answer` set, every complete request is answered 200 "OK\n" at once.
class SrvProbe : public HttpServerConnection {
public:
    std::vector<std::string> events;
    std::vector<HttpRequest2> requests;  // the request at each header
    bool answer = false;

    int answer_ok() {
        HttpResponse2 rsp;
        return send(rsp, "OK\n", 3, kSrvComplete);
    }

protected:
    void on_header(const HttpRequest2& req, HttpContentStatus status) override {
        std::ostringstream e;
        e << "H" << static_cast<int>(status) << " " << req.method() << " "
          << req.url().relative_path() << " " << std::string(req.body().c_str(), req.body().size());
        events.push_back(e.str());
        requests.push_back(req);
        HttpServerConnection::on_header(req, status);
    }
    void on_body(const char* data, size_t n, HttpContentStatus status) override {
        events.push_back("B" + std::to_string(static_cast<int>(status)) + " " +
                         std::string(data != nullptr ? data : "", n));
        HttpServerConnection::on_body(data, n, status);
    }
    void on_request(const HttpRequest2&) override {
        if (answer) answer_ok();
    }
    void on_cancel(int err) override { events.push_back("C" + std::to_string(err)); }
};

struct SrvCloser {
    int calls = 0;
    static void fn(unsigned, void* closure) { ++static_cast<SrvCloser*>(closure)->calls; }
};

class HttpServerConnectionTest : public ::testing::Test {
protected:
    // A connection set up on the server end of a fresh loopback pair, with
    // nothing received yet.
    SrvProbe& open(bool answer = true) {
        received.clear();
        closed = false;
        client_reads = true;
        closer.calls = 0;
        pair = qv_test::make_tcp_pair();
        conn.reset(new SrvProbe());
        conn->answer = answer;
        conn->read_timeout(0);
        conn->idle_timeout(0);
        EXPECT_EQ(conn->server_setup(&loop, pair.server.release(), &SrvCloser::fn, 7, &closer), 0);
        return *conn;
    }
    void put(const std::string& bytes) {
        ASSERT_EQ(::send(pair.client.get(), bytes.data(), bytes.size(), 0),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Runs the loop, collecting what the client receives, until `done` or
    // the peer's close (then `closed` is set); false after the limit.
    bool pump(const std::function<bool()>& done,
              std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        int code = 0;
        for (;;) {
            collect();
            if (done()) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            loop.dispatch(5, &code);
        }
    }
    // Lets the connection read and answer what was sent (loopback bytes
    // are readable at once).
    void settle(int ms = 60) {
        pump([] { return false; }, std::chrono::milliseconds(ms));
    }
    void collect() {
        if (!client_reads) return;
        char buf[65536];
        for (;;) {
            const ssize_t n = ::recv(pair.client.get(), buf, sizeof(buf), MSG_DONTWAIT);
            if (n == 0) closed = true;
            if (n <= 0) return;
            received.append(buf, static_cast<size_t>(n));
        }
    }
    bool wait_close() {
        return pump([this] { return closed; });
    }
    // The connection closes after what it sent, or stays open.
    void expect_end(bool closes) {
        if (closes) {
            EXPECT_TRUE(wait_close());
        } else {
            settle();
            EXPECT_FALSE(closed);
        }
    }

    vorn::Selector2 loop;
    qv_test::TcpPair pair;
    std::unique_ptr<SrvProbe> conn;
    SrvCloser closer;
    std::string received;
    bool closed = false;
    bool client_reads = true;  // pump collects what the client receives
};

const char kSrvOk11[] =
    "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: keep-alive\r\n\r\nOK\n";

std::string srv_refusal(const std::string& status_line) {
    return "HTTP/1.0 " + status_line + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// Requests the connection refuses: the exact answer, the close after it, no
// hook call and one ERROR line "<reason> from <peer>".
TEST_F(HttpServerConnectionTest, RefusedRequestsAreAnsweredWholeThenClosed) {
    struct Case {
        const char* name;
        std::string in;
        std::string status_line;
    };
    const std::string bad_header = "400 Bad Content-Length";
    const Case cases[] = {
        {"target without version", "GET /x\r\n\r\n", "400 No URL"},
        {"no target", "GET  \r\n\r\n", "400 No URL"},
        {"method in lower case", "get / HTTP/1.1\r\n\r\n", "405 Bad Method"},
        {"unknown method", "BREW / HTTP/1.1\r\n\r\n", "405 Bad Method"},
        {"version too long", "GET / HTTP/1.10\r\n\r\n", "400 Bad Version"},
        {"version 2", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", "400 Bad Version"},
        {"post without length", "POST / HTTP/1.1\r\nHost: a\r\n\r\n", "411 Missing Content-Length"},
        {"line without colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", bad_header},
        {"negative length", "PUT / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", bad_header},
        {"length not digits", "PUT / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", bad_header},
        {"line folding", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", bad_header},
        {"blank before colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", bad_header},
        {"stray CR", "GET / HTTP/1.1\r\nA: b\rc\r\n\r\n", bad_header},
        {"length and chunked",
         "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", bad_header},
        {"other coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", bad_header},
        {"NUL before the blank line, none yet", std::string("GET / HTTP/1.1\r\nA: \0b\r\n", 24),
         bad_header},
        {"NUL hiding the blank line", std::string("GET / HTTP/1.1\r\nA: b\0\r\n\r\n", 26),
         bad_header},
        {"chunk data without its CR LF",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXX",
         "400 malformed chunk trailer"},
        {"bad chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
         "400 malformed chunk header"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
        SrvProbe& s = open();
        put(c.in);
        ASSERT_TRUE(wait_close());
        EXPECT_EQ(received, srv_refusal(c.status_line));
        EXPECT_TRUE(s.events.empty());
        EXPECT_EQ(closer.calls, 1);
        const std::string reason = c.status_line.substr(4);
        int naming_peer = 0;
        for (const std::string& line : log.lines())
            if (line.find(s.peer_name()) != std::string::npos) {
                ++naming_peer;
                EXPECT_EQ(line, reason + " from " + s.peer_name());
            }
        EXPECT_EQ(naming_peer, 1);
    }
}

// Requests the connection accepts, answered at once: the hook calls, the
// response bytes and whether the connection stays open.
TEST_F(HttpServerConnectionTest, AcceptedRequestsReachTheHooksOnceAndAreAnsweredInOrder) {
    struct Case {
        const char* name;
        std::string in;
        std::vector<std::string> events;
        std::string out;
        bool closes;
    };
    const std::string ok10_close =
        "HTTP/1.0 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nOK\n";
    const std::string cont = "HTTP/1.1 100 Continue\r\nConnection: keep-alive\r\n\r\n";
    const Case cases[] = {
        {"blank lines before, one read",
         "\r\n\r\nGET /a HTTP/1.1\r\nHost: h\r\n\r\n",
         {"H1 GET /a "},
         kSrvOk11,
         false},
        {"space ends the line: HTTP/1.1", "GET /a \r\n\r\n", {"H1 GET /a "}, kSrvOk11, false},
        {"HTTP/1.0 closes", "GET /a HTTP/1.0\r\n\r\n", {"H1 GET /a "}, ok10_close, true},
        {"HTTP/1.0 keep-alive any case",
         "GET /a HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
         {"H1 GET /a "},
         "HTTP/1.0 200 OK\r\nContent-Length: 3\r\nConnection: keep-alive\r\n\r\nOK\n",
         false},
        {"connection list with close",
         "GET /a HTTP/1.1\r\nConnection: TE, close\r\nTE: x\r\n\r\n",
         {"H1 GET /a "},
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nOK\n",
         true},
        // A listed "close" closes also when "keep-alive" follows it.
        {"connection list with close, then keep-alive",
         "GET /a HTTP/1.1\r\nConnection: close, keep-alive\r\n\r\n",
         {"H1 GET /a "},
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nOK\n",
         true},
        {"delete without length", "DELETE /d HTTP/1.1\r\n\r\n", {"H1 DELETE /d "}, kSrvOk11, false},
        {"length body with the header",
         "POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
         {"H1 POST /p hello"},
         kSrvOk11,
         false},
        {"chunk and last chunk in one read",
         "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         {"H1 POST /p hello"},
         kSrvOk11,
         false},
        {"last chunk alone",
         "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: 1\r\n\r\n",
         {"H1 POST /p "},
         kSrvOk11,
         false},
        {"expect with length 0: no interim answer",
         "PUT /e HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n",
         {"H1 PUT /e "},
         kSrvOk11,
         false},
        {"expect with a body to come",
         "PUT /e HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n",
         {"H0 PUT /e "},
         cont,
         false},
        {"expect in HTTP/1.0: none",
         "PUT /e HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n",
         {"H0 PUT /e "},
         "",
         false},
        {"pipelined, answered at once, in order",
         "GET /1 HTTP/1.1\r\n\r\nPOST /2 HTTP/1.1\r\nContent-Length: 1\r\n\r\nx\r\nGET /3 "
         "HTTP/1.1\r\n\r\n",
         {"H1 GET /1 ", "H1 POST /2 x", "H1 GET /3 "},
         std::string(kSrvOk11) + kSrvOk11 + kSrvOk11,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SrvProbe& s = open();
        put(c.in);
        ASSERT_TRUE(pump(
            [&] { return received.size() >= c.out.size() && s.events.size() >= c.events.size(); }));
        expect_end(c.closes);
        EXPECT_EQ(received, c.out);
        EXPECT_EQ(s.events, c.events);
    }
}

TEST_F(HttpServerConnectionTest, RequestHeaderLosesTheConnectionHeadersAndTheListedOnes) {
    SrvProbe& s = open();
    put("GET /a HTTP/1.1\r\nConnection: TE, close\r\nTE: trailers\r\nKeep-Alive: 5\r\n"
        "Upgrade: x\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(wait_close());
    ASSERT_EQ(s.requests.size(), 1u);
    const vorn::HttpHeader2& h = s.requests[0].header();
    EXPECT_EQ(h.count(), 1u);
    EXPECT_TRUE(h.exists("host"));
    EXPECT_EQ(s.requests[0].version(), vorn::HTTPVERSION_UNDEFINED);
    EXPECT_EQ(s.request_version(), vorn::HTTPVERSION_11);
}

// A chunked body cut at every byte position gives the same body: the
// header once, before any piece, with the piece read together with it.
TEST_F(HttpServerConnectionTest, ChunkedBodySplitAnywhereGivesTheSameBody) {
    const std::string head = "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string body = "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
    for (size_t cut = 0; cut <= body.size(); ++cut) {
        SCOPED_TRACE(cut);
        SrvProbe& s = open();
        put(head + body.substr(0, cut));
        settle(15);
        put(body.substr(cut));
        ASSERT_TRUE(pump([&] { return received == kSrvOk11; }));
        ASSERT_FALSE(s.events.empty());
        EXPECT_EQ(s.events[0][0], 'H');
        // "H? POST /c " and "B? " come before the bytes.
        std::string all = s.events[0].substr(11);
        for (size_t i = 1; i < s.events.size(); ++i) {
            EXPECT_EQ(s.events[i].substr(0, 1), "B");
            all += s.events[i].substr(3);
        }
        EXPECT_EQ(all, "hello world");
        EXPECT_EQ(s.events.back()[1], '1');
    }
}

std::string srv_dump(const std::string& bytes) {
    std::ostringstream os;
    os << vorn::hex_dump(bytes.data(), bytes.size());
    return os.str();
}

// Requests sent before the previous response completed wait in the buffer
// and are answered in order as each response completes (no further client
// write needed). Each time a request waits with bytes behind it the client
// is logged: PANIC naming it, then a RAW dump of those bytes.
TEST_F(HttpServerConnectionTest, PipelinedRequestsWaitForTheirTurn) {
    qv_test::LogCapture log(vorn::VORN_LOG_ALL);
    const vorn::LogLevel old_level = vorn::Logger::log_level(vorn::VORN_LOG_ALL);
    SrvProbe& s = open(false);
    const std::string second = "GET /2 HTTP/1.1\r\n\r\n";
    const std::string third = "GET /3 HTTP/1.1\r\n\r\n";
    put("GET /1 HTTP/1.1\r\n\r\n\r\n" + second + third);
    ASSERT_TRUE(pump([&] { return !s.events.empty(); }));
    settle();
    EXPECT_EQ(s.events, std::vector<std::string>{"H1 GET /1 "});
    for (int i = 1; i <= 3; ++i) {
        ASSERT_EQ(s.events.size(), static_cast<size_t>(i));
        EXPECT_EQ(s.events.back(), "H1 GET /" + std::to_string(i) + " ");
        HttpResponse2 rsp;
        const std::string text = std::to_string(i);
        ASSERT_EQ(s.send(rsp, text.data(), 1, kSrvComplete), 0);
        pump([&] { return s.events.size() > static_cast<size_t>(i); },
             std::chrono::milliseconds(i < 3 ? 3000 : 100));
    }
    vorn::Logger::log_level(old_level);
    EXPECT_EQ(received,
              "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: keep-alive\r\n\r\n1"
              "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: keep-alive\r\n\r\n2"
              "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: keep-alive\r\n\r\n3");
    const std::string panic = "Client " + s.peer_name() + " using req pipelining!";
    EXPECT_EQ(log.snapshot(),
              (std::vector<std::string>{panic, srv_dump(second + third), panic, srv_dump(third)}));
}

// The bytes after a completed body are logged at WARN ("extra data in
// buffer " and a dump of at most 500 of them, so that a long run of
// pipelined requests does not dump the rest of the run once per request),
// and the requests are answered in order.
TEST_F(HttpServerConnectionTest, ExtraDataAfterABodyIsLoggedAndAnswered) {
    const std::string post = "POST /p HTTP/1.1\r\nContent-Length: 1\r\n\r\nx";
    const std::string get = "GET /g HTTP/1.1\r\n\r\n";
    {
        SCOPED_TRACE("one request after the body");
        qv_test::LogCapture log(vorn::VORN_LOG_WARN);
        SrvProbe& s = open();
        put(post + "\r\n" + get);
        ASSERT_TRUE(pump([&] { return received.size() == 2 * std::strlen(kSrvOk11); }));
        EXPECT_EQ(received, std::string(kSrvOk11) + kSrvOk11);
        EXPECT_EQ(s.events, (std::vector<std::string>{"H1 POST /p x", "H1 GET /g "}));
        EXPECT_EQ(log.snapshot(),
                  std::vector<std::string>{"extra data in buffer " + srv_dump(get)});
    }
    {
        SCOPED_TRACE("answered later: the same bytes give the WARN only, no pipelining line");
        qv_test::LogCapture log(vorn::VORN_LOG_ALL);
        const vorn::LogLevel old_level = vorn::Logger::log_level(vorn::VORN_LOG_ALL);
        SrvProbe& s = open(false);
        put(post + get);
        ASSERT_TRUE(pump([&] { return !s.events.empty(); }));
        settle();
        EXPECT_EQ(s.events, std::vector<std::string>{"H1 POST /p x"});
        HttpResponse2 rsp;
        ASSERT_EQ(s.send(rsp, "1", 1, kSrvComplete), 0);
        ASSERT_TRUE(pump([&] { return s.events.size() == 2; }));
        vorn::Logger::log_level(old_level);
        EXPECT_EQ(s.events.back(), "H1 GET /g ");
        EXPECT_EQ(log.snapshot(),
                  std::vector<std::string>{"extra data in buffer " + srv_dump(get)});
    }
    {
        SCOPED_TRACE("a long run of bodies");
        const int n = 300;
        std::string run;
        for (int i = 0; i < n; ++i) run += post;
        qv_test::LogCapture log(vorn::VORN_LOG_WARN);
        SrvProbe& s = open();
        put(run);
        ASSERT_TRUE(pump([&] { return received.size() == n * std::strlen(kSrvOk11); }));
        EXPECT_EQ(s.events.size(), static_cast<size_t>(n));
        // One line per body followed by more bytes. A response that could
        // not complete at once (a loaded machine) adds the pipelining line
        // of the request waiting behind it, which is not this case's subject.
        std::vector<std::string> lines, others;
        for (const std::string& line : log.snapshot())
            (line.rfind("extra data in buffer ", 0) == 0 ? lines : others).push_back(line);
        ASSERT_EQ(lines.size(), static_cast<size_t>(n - 1)) << ::testing::PrintToString(others);
        EXPECT_EQ(lines[0], "extra data in buffer " + srv_dump(run.substr(post.size(), 500)));
        EXPECT_EQ(lines.back(), "extra data in buffer " + srv_dump(post));
    }
}

// The response side: framing, keep-alive and the results of each call, for
// a request answered by the test through send and send_body.
TEST_F(HttpServerConnectionTest, ResponsesAreFramedByVersionAndLength) {
    struct Step {
        bool header;  // send (with `length` announced when not negative) or send_body
        std::string bytes;
        HttpContentStatus status;
        int rc;
        long long length = -1;
        bool shutdown = false;
        int code = 0;  // the response's status when not 0 (reason "R")
    };
    struct Case {
        const char* name;
        std::string in;
        std::vector<Step> steps;
        std::string out;
        bool closes;
    };
    const std::string get11 = "GET / HTTP/1.1\r\n\r\n";
    const std::string get10 = "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n";
    const std::string ka = "Connection: keep-alive\r\n";
    const Case cases[] = {
        {"complete with extra bytes, 1.1",
         get11,
         {{true, "hello", kSrvComplete, 0}},
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n" + ka + "\r\nhello",
         false},
        {"complete, 1.0 without keep-alive",
         "GET / HTTP/1.0\r\n\r\n",
         {{true, "hello", kSrvComplete, 0}},
         "HTTP/1.0 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello",
         true},
        {"unknown length, 1.1: chunks",
         get11,
         {{true, "", kSrvContinue, 0},
          {true, "x", kSrvContinue, 22},
          {false, "ab", kSrvContinue, 0},
          {false, "cd", kSrvComplete, 0},
          {false, "z", kSrvComplete, 22}},
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + ka +
             "\r\n2\r\nab\r\n2\r\ncd\r\n0\r\n\r\n",
         false},
        {"empty complete piece writes the last chunk",
         get11,
         {{true, "ab", kSrvContinue, 0}, {false, "", kSrvComplete, 0}},
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + ka + "\r\n2\r\nab\r\n0\r\n\r\n",
         false},
        {"unknown length, 1.0: ends with the connection",
         get10,
         {{true, "ab", kSrvContinue, 0}, {false, "cd", kSrvComplete, 0}},
         "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\nabcd",
         true},
        {"HEAD: no body, complete at once",
         "HEAD / HTTP/1.1\r\n\r\n",
         {{true, "abc", kSrvContinue, 0}, {false, "x", kSrvComplete, 22}},
         "HTTP/1.1 200 OK\r\n" + ka + "\r\n",
         false},
        {"announced length in pieces",
         get11,
         {{true, "", kSrvContinue, 0, 10},
          {false, "abcd", kSrvContinue, 0},
          {false, "efghij", kSrvContinue, 0},
          {false, "k", kSrvComplete, 22}},
         "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n" + ka + "\r\nabcdefghij",
         false},
        {"piece past the announced length is cut",
         get11,
         {{true, "ab", kSrvContinue, 0, 4}, {false, "cdEXTRA", kSrvComplete, 0}},
         "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n" + ka + "\r\nabcd",
         false},
        {"largest 32-bit length ends with the connection",
         get11,
         {{true, "", kSrvContinue, 0, 2147483647}, {false, "abc", kSrvComplete, 0}},
         "HTTP/1.1 200 OK\r\nContent-Length: 2147483647\r\n" + ka + "\r\nabc",
         true},
        {"shutting down closes after the response",
         get11,
         {{true, "ok", kSrvComplete, 0, -1, true}},
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok",
         true},
        {"HEAD aborted: complete, stays open",
         "HEAD / HTTP/1.1\r\n\r\n",
         {{true, "", kSrvError, 0}, {false, "x", kSrvComplete, 22}},
         "HTTP/1.1 200 OK\r\n" + ka + "\r\n",
         false},
        {"204 aborted: complete, stays open",
         get11,
         {{true, "ab", kSrvError, 0, -1, false, 204}},
         "HTTP/1.1 204 R\r\n" + ka + "\r\n",
         false},
        {"304 aborted, 1.0 keep-alive: complete, stays open",
         get10,
         {{true, "", kSrvError, 0, -1, false, 304}},
         "HTTP/1.0 304 R\r\n" + ka + "\r\n",
         false},
        {"abort closes",
         get11,
         {{true, "ab", kSrvContinue, 0}, {false, "", kSrvError, 32}},
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + ka + "\r\n2\r\nab\r\n",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SrvProbe& s = open(false);
        put(c.in);
        ASSERT_TRUE(pump([&] { return !s.events.empty(); }));
        for (const Step& st : c.steps) {
            int rc = 0;
            if (st.header) {
                HttpResponse2 rsp;
                if (st.length >= 0)
                    rsp.header().set_content_length(static_cast<uint64_t>(st.length));
                if (st.shutdown) s.set_shutdown();
                if (st.code != 0) rsp.status(static_cast<vorn::HttpStatus>(st.code)).reason("R");
                rc = s.send(rsp, st.bytes.data(), st.bytes.size(), st.status);
            } else {
                rc = s.send_body(st.bytes.data(), st.bytes.size(), st.status);
            }
            EXPECT_EQ(rc, st.rc);
        }
        expect_end(c.closes);
        EXPECT_EQ(received, c.out);
    }
}

TEST_F(HttpServerConnectionTest, MisusedCallsGet22) {
    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    SrvProbe& s = open(false);
    HttpResponse2 rsp;
    EXPECT_EQ(s.send(rsp, nullptr, 0, kSrvComplete), 22);
    EXPECT_EQ(s.send_body("a", 1, kSrvComplete), 22);
    EXPECT_EQ(s.send_100_continue(), 22);
    put("GET /m HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(pump([&] { return !s.events.empty(); }));
    EXPECT_EQ(s.send_body("a", 1, kSrvComplete), 22);
    EXPECT_EQ(s.send_100_continue(), 22);
    // A body still to come, but no interim answer asked for; then one asked
    // for after the response started.
    SrvProbe& t = open(false);
    put("PUT /n HTTP/1.1\r\nContent-Length: 1\r\n\r\n");
    ASSERT_TRUE(pump([&] { return !t.events.empty(); }));
    EXPECT_EQ(t.send_100_continue(), 22);
    SrvProbe& u = open(false);
    put("PUT /e HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\n");
    ASSERT_TRUE(pump([&] { return !u.events.empty(); }));
    EXPECT_EQ(u.send(rsp, nullptr, 0, kSrvContinue), 0);
    EXPECT_EQ(u.send_100_continue(), 22);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"send_header() without a request. last_url: /",
                                        "send_body() without a request. last_url: /",
                                        "100 continue without outstanding request",
                                        "send_body() without response header. last_url: /m",
                                        "100 continue not allowed if request body is complete",
                                        "spurious 100 continue not allowed for request",
                                        "100 continue not allowed after send response"}));
}

// The handler answers before the body arrived: the rest of the body is
// read and dropped, and only then is the next request parsed.
TEST_F(HttpServerConnectionTest, EarlyResponseDropsTheRestOfTheBody) {
    SrvProbe& s = open(false);
    put("POST /p HTTP/1.1\r\nContent-Length: 6\r\n\r\nab");
    ASSERT_TRUE(pump([&] { return !s.events.empty(); }));
    ASSERT_EQ(s.answer_ok(), 0);
    s.answer = true;
    put("cd");
    settle();
    put("efGET /n HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(pump([&] { return s.events.size() == 2; }));
    EXPECT_EQ(s.events, (std::vector<std::string>{"H0 POST /p ab", "H1 GET /n "}));
    ASSERT_TRUE(pump([&] { return received == std::string(kSrvOk11) + kSrvOk11; }));
}

// A client that goes away: the subclass hears it once, by on_cancel when
// the request was whole, by an error body piece while it was arriving.
TEST_F(HttpServerConnectionTest, PeerCloseTellsTheSubclassOnce) {
    struct Case {
        const char* name;
        std::string in;
        std::string last_event;
    };
    const Case cases[] = {
        {"request read, response pending", "GET /a HTTP/1.1\r\n\r\n", "C32"},
        {"body still arriving", "PUT /a HTTP/1.1\r\nContent-Length: 9\r\n\r\nab", "B-1 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SrvProbe& s = open(false);
        put(c.in);
        ASSERT_TRUE(pump([&] { return !s.events.empty(); }));
        pair.client.reset();
        ASSERT_TRUE(pump([&] { return closer.calls > 0 && s.events.size() == 2; }));
        EXPECT_EQ(s.events.back(), c.last_event);
        EXPECT_EQ(s.error_code(), 32);
        HttpResponse2 rsp;
        EXPECT_EQ(s.send(rsp, "x", 1, kSrvComplete), 32);
        EXPECT_EQ(s.events.size(), 2u);
    }
}

// Bodies above the cap: refused with 413 before any interim answer; a
// chunked body that grows past it after its header went to the subclass
// ends that request with an error piece.
TEST_F(HttpServerConnectionTest, BodyCapAnswers413) {
    struct Case {
        const char* name;
        std::string in;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"announced length", "PUT /b HTTP/1.1\r\nContent-Length: 9\r\n\r\n", {}},
        {"announced length, expecting 100",
         "PUT /b HTTP/1.1\r\nContent-Length: 9\r\nExpect: 100-continue\r\n\r\n",
         {}},
        {"chunks growing past it",
         "PUT /b HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n4\r\nabcd\r\n",
         {"H0 PUT /b hello", "B-1 "}},
        // Refused on its size line, before its data is waited for.
        {"chunk size line past it",
         "PUT /b HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n9\r\n",
         {}},
        {"huge chunk size line",
         "PUT /b HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n7fffffff\r\nab",
         {}},
        {"second chunk's size line past it",
         "PUT /b HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n4\r\nab",
         {"H0 PUT /b hello", "B-1 "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SrvProbe& s = open(false);
        s.max_body_bytes(8);
        put(c.in);
        ASSERT_TRUE(wait_close());
        EXPECT_EQ(received, srv_refusal("413 Body too large"));
        EXPECT_EQ(s.events, c.events);
    }
    // At the cap exactly: accepted.
    SrvProbe& s = open();
    s.max_body_bytes(8);
    put("PUT /b HTTP/1.1\r\nContent-Length: 8\r\n\r\n12345678");
    ASSERT_TRUE(pump([&] { return received == kSrvOk11; }));
    // The default cap refuses a 2 GiB chunk at its size line.
    open(false);
    put("PUT /b HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n7fffffff\r\n");
    ASSERT_TRUE(wait_close());
    EXPECT_EQ(received, srv_refusal("413 Body too large"));
}

// A chunk size line or trailer never buffers past the header cap: the
// request ends in error and the connection closes.
TEST_F(HttpServerConnectionTest, EndlessChunkLineEndsAtTheHeaderCap) {
    struct Case {
        const char* name;
        std::string body_start;
        std::string reason;
    };
    const Case cases[] = {
        {"size line", "1;", "malformed chunk header"},
        {"trailer", "0\r\nX-T: ", "malformed chunk trailer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
        SrvProbe& s = open(false);
        put("PUT /b HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
        ASSERT_TRUE(pump([&] { return !s.events.empty(); }));
        put(c.body_start + std::string(HttpServerConnection::MAX_HEADER_BYTES, 'x'));
        ASSERT_TRUE(wait_close());
        EXPECT_TRUE(received.empty());
        EXPECT_EQ(s.events, (std::vector<std::string>{"H0 PUT /b ", "B-1 "}));
        ASSERT_FALSE(log.lines().empty());
        EXPECT_EQ(log.lines()[0], c.reason + " from " + s.peer_name());
    }
}

TEST_F(HttpServerConnectionTest, HeaderCapIsOneMebibyte) {
    SrvProbe& s = open();
    const std::string start = "GET / HTTP/1.1\r\nA: ";
    put(start + std::string(HttpServerConnection::MAX_HEADER_BYTES - start.size(), 'a'));
    settle();
    EXPECT_FALSE(closed);
    EXPECT_TRUE(received.empty());
    put("a");
    ASSERT_TRUE(wait_close());
    EXPECT_EQ(received, srv_refusal("400 Header too large"));
    EXPECT_TRUE(s.events.empty());
}

// The read time-out closes a connection whose request stalls, the idle
// time-out one that waits for its next request; neither runs while the
// subclass works on a whole request.
TEST_F(HttpServerConnectionTest, TimeOutsCloseStalledAndIdleConnections) {
    struct Conn {
        qv_test::TcpPair pair;
        std::unique_ptr<SrvProbe> probe;
        SrvCloser closer;
    };
    const char* inputs[] = {
        "GET / HTTP/1.1\r\nHost:", "PUT / HTTP/1.1\r\nContent-Length: 3\r\n\r\na",
        "GET / HTTP/1.1\r\n\r\n", "GET / HTTP/1.1\r\n\r\n"};
    const bool answers[] = {true, true, true, false};
    Conn conns[4];
    for (int i = 0; i < 4; ++i) {
        conns[i].pair = qv_test::make_tcp_pair();
        conns[i].probe.reset(new SrvProbe());
        conns[i].probe->answer = answers[i];
        conns[i].probe->read_timeout(1);
        conns[i].probe->idle_timeout(1);
        ASSERT_EQ(conns[i].probe->server_setup(&loop, conns[i].pair.server.release(),
                                               &SrvCloser::fn, 1, &conns[i].closer),
                  0);
        ASSERT_EQ(::send(conns[i].pair.client.get(), inputs[i], std::strlen(inputs[i]), 0),
                  static_cast<ssize_t>(std::strlen(inputs[i])));
    }
    ASSERT_TRUE(pump([&] {
        return conns[0].closer.calls + conns[1].closer.calls + conns[2].closer.calls == 3;
    }));
    EXPECT_EQ(conns[0].probe->events.size(), 0u);
    EXPECT_EQ(conns[1].probe->events, (std::vector<std::string>{"H0 PUT / a", "B-1 "}));
    EXPECT_EQ(conns[2].probe->events.size(), 1u);
    EXPECT_EQ(conns[3].closer.calls, 0);
    EXPECT_EQ(conns[3].probe->events.size(), 1u);
}

// Bytes that keep coming do not restart the clock: a head that trickles is
// closed by its deadline (the read time-out from its first byte), a body
// that trickles by the minimum rate over one read time-out period.
TEST_F(HttpServerConnectionTest, TricklingRequestsMeetTheirDeadline) {
    struct Case {
        const char* name;
        std::string start;
        std::vector<std::string> events;
        std::string warn;
    };
    const Case cases[] = {
        {"head", "GET / HTTP/1.1\r\nA: ", {}, "Read time-out (2 s), closing connection from "},
        {"body",
         "PUT / HTTP/1.1\r\nContent-Length: 100\r\n\r\n",
         {"H0 PUT / ", "B-1 "},
         "Request body slower than 1024 bytes/s ("},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qv_test::LogCapture log(vorn::VORN_LOG_WARN);
        SrvProbe& s = open(false);
        // Two seconds: the inactivity check counts whole seconds.
        s.read_timeout(2);
        const auto start = std::chrono::steady_clock::now();
        put(c.start);
        // One byte every 100 ms: the inactivity timer alone never fires.
        size_t sent = 0;
        const bool ok = pump(
            [&] {
                if (closed) return true;
                const auto since = std::chrono::steady_clock::now() - start;
                const size_t due = static_cast<size_t>(since / std::chrono::milliseconds(100));
                for (; sent < due; ++sent)
                    ::send(pair.client.get(), "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                return false;
            },
            std::chrono::milliseconds(6000));
        ASSERT_TRUE(ok);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3500));
        EXPECT_EQ(closer.calls, 1);
        EXPECT_TRUE(received.empty());
        if (c.events.empty()) {
            EXPECT_TRUE(s.events.empty());
        } else {
            // The header, the trickled bytes as pieces, then the error piece.
            ASSERT_GE(s.events.size(), 2u);
            EXPECT_EQ(s.events.front(), c.events[0]);
            EXPECT_EQ(s.events.back(), c.events[1]);
        }
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].substr(0, c.warn.size()), c.warn) << log.lines()[0];
    }
}

// Sends from the client without blocking until the kernel takes no more or
// `limit` bytes went; returns what went.
size_t srv_flood(int fd, const std::string& unit, size_t limit) {
    size_t sent = 0;
    while (sent < limit) {
        const ssize_t n = ::send(fd, unit.data(), unit.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    return sent;
}

// Read back-pressure. A client that pipelines behind a request waiting for
// its answer, or that never reads its answers, is not read from: what the
// connection buffers stays bounded, the client's sends block, and reading
// resumes once the answer is given or taken.
TEST_F(HttpServerConnectionTest, ClientsThatDoNotWaitOrReadAreNotRead) {
    const std::string get = "GET /p HTTP/1.1\r\n\r\n";
    {
        SCOPED_TRACE("pipelining behind a pending request");
        SrvProbe& s = open(false);
        put(get);
        ASSERT_TRUE(pump([&] { return !s.events.empty(); }));
        std::string unit;
        for (int i = 0; i < 4096; ++i) unit += get;
        const size_t flood = 64u << 20;
        size_t sent = 0;
        // The client pushes for a while; the connection stops taking it.
        pump(
            [&] {
                sent += srv_flood(pair.client.get(), unit, flood - sent);
                return sent >= flood;
            },
            std::chrono::milliseconds(1500));
        EXPECT_LT(sent, flood);
        EXPECT_LE(s.read_buffer_size(), HttpServerConnection::MAX_HEADER_BYTES);
        EXPECT_EQ(s.events.size(), 1u);
        // Answered: the next request is read and parsed.
        ASSERT_EQ(s.answer_ok(), 0);
        ASSERT_TRUE(pump([&] { return s.events.size() == 2; }));
    }
    {
        SCOPED_TRACE("pipelining large answers, never reading");
        SrvProbe& s = open(false);
        client_reads = false;
        const std::string big(256 * 1024, 'b');
        const size_t count = 100;
        std::string unit;
        for (size_t i = 0; i < count; ++i) unit += get;
        put(unit);
        size_t answered = 0;
        const auto answer = [&] {
            for (; answered < s.events.size(); ++answered) {
                HttpResponse2 rsp;
                s.send(rsp, big.data(), big.size(), kSrvComplete);
            }
        };
        pump(
            [&] {
                answer();
                return false;
            },
            std::chrono::milliseconds(1000));
        const size_t output_limit = 1u << 20;  // the default max_output_bytes
        EXPECT_LE(s.write_buffer_size(), output_limit + big.size());
        EXPECT_LT(answered, count);
        // The client reads: the rest gets answered.
        size_t got = 0;
        char buf[65536];
        ASSERT_TRUE(pump(
            [&] {
                answer();
                ssize_t n;
                while ((n = ::recv(pair.client.get(), buf, sizeof(buf), MSG_DONTWAIT)) > 0)
                    got += static_cast<size_t>(n);
                return answered == count && got > count * big.size();
            },
            std::chrono::milliseconds(20000)));
    }
}

}  // namespace
