// The own-socket blocking client against the scripted server on 127.0.0.1:
// response outcomes with their exact statuses, reasons and results,
// connection reuse and the single retry on a kept connection, requests
// refused before sending, time-outs and the limits a caller may set, and the
// trace with credentials censored.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "qv_http_script_server.h"
#include "qv_log_capture.h"
#include "qv_socket_test_util.h"
#include "vorn/http/vorn_HttpClient3.h"
#include "vorn/sys/vorn_sys_addr.h"
#include "vorn/sys/vorn_sys_errno.h"

namespace {

using qv_test::HttpScriptServer;
using vorn::HttpClient3;
using vorn::HttpRequest2;
using vorn::HttpResponse2;

HttpRequest2 get_request(const HttpScriptServer& server, const std::string& path = "/") {
    HttpRequest2 r;
    r.url().reset(server.url(path));
    return r;
}

std::string client3_body_of(const HttpResponse2& r) {
    return std::string(r.body().c_str(), r.body().size());
}

struct OutcomeCase {
    const char* name;
    vorn::HttpMethod method;
    std::string wire;  // sent after the request; then the script ends as `end`
    enum End { Hold, Close, Reset } end;
    int result;
    vorn::HttpStatus status;
    std::string reason;
    std::string body;
};

TEST(HttpClient3, ResponseOutcomes) {
    using vorn::HTTPMETHOD_GET;
    const OutcomeCase cases[] = {
        {"length, in pieces", HTTPMETHOD_GET,
         HttpScriptServer::response("HTTP/1.1 200 OK", {}, std::string(3000, 'b')),
         OutcomeCase::Hold, 0, vorn::HTTPSTATUS_OK, "OK", std::string(3000, 'b')},
        {"chunked", HTTPMETHOD_GET,
         "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
         OutcomeCase::Hold, 0, vorn::HTTPSTATUS_CREATED, "Created", "ab"},
        {"no reason phrase: the reason stays OK", HTTPMETHOD_GET, "HTTP/1.1 204\r\n\r\n",
         OutcomeCase::Hold, 0, vorn::HTTPSTATUS_NO_CONTENT, "OK", ""},
        {"HTTP/1.0 body ended by close", HTTPMETHOD_GET, "HTTP/1.0 200 OK\r\n\r\nuntil close",
         OutcomeCase::Close, 0, vorn::HTTPSTATUS_OK, "OK", "until close"},
        {"HTTP/1.1 body ended by close", HTTPMETHOD_GET, "HTTP/1.1 200 OK\r\n\r\nuntil close",
         OutcomeCase::Close, 32, vorn::HTTPSTATUS_REQUEST_TIMEOUT,
         "Server Terminated Connection on Read", "until close"},
        {"HTTP/1.1 body ended by close that says close", HTTPMETHOD_GET,
         "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil close", OutcomeCase::Close, 0,
         vorn::HTTPSTATUS_OK, "OK", "until close"},
        {"cut short with Connection: close", HTTPMETHOD_GET,
         "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 10\r\n\r\nabc",
         OutcomeCase::Close, 32, vorn::HTTPSTATUS_REQUEST_TIMEOUT,
         "Server Terminated Connection on Read", "abc"},
        {"cut short without Connection: close", HTTPMETHOD_GET,
         "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", OutcomeCase::Close, 32,
         vorn::HTTPSTATUS_REQUEST_TIMEOUT, "Server Terminated Connection on Read", "abc"},
        {"reset after part", HTTPMETHOD_GET, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
         OutcomeCase::Reset, 104, vorn::HTTPSTATUS_REQUEST_TIMEOUT,
         "Host Connection Terminated on Read", "abc"},
        {"HEAD ends at the head", vorn::HTTPMETHOD_HEAD,
         "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", OutcomeCase::Hold, 0, vorn::HTTPSTATUS_OK,
         "OK", ""},
        {"trailing bytes discarded", HTTPMETHOD_GET,
         HttpScriptServer::response("HTTP/1.1 200 OK", {}, "one") + "HTTP/1.1 200 OK\r\n",
         OutcomeCase::Hold, 0, vorn::HTTPSTATUS_OK, "OK", "one"},
    };
    for (const OutcomeCase& c : cases) {
        SCOPED_TRACE(c.name);
        HttpScriptServer server;
        auto& script = server.on_connection().read_request().send(c.wire, 1000, 20);
        if (c.end == OutcomeCase::Close) script.close();
        if (c.end == OutcomeCase::Reset) script.pause_ms(100).reset();
        server.start();
        HttpClient3 client;
        HttpResponse2 rsp;
        HttpRequest2 req = get_request(server);
        req.method(c.method);
        EXPECT_EQ(c.result, client.send_request(rsp, req, 5));
        EXPECT_EQ(c.status, rsp.status());
        EXPECT_EQ(c.reason, rsp.reason());
        EXPECT_EQ(c.body, client3_body_of(rsp));
    }
}

// Interim answers (1xx but 101) are skipped, whether they arrive with the
// final answer or in reads of their own, and the next request on the kept
// connection gets its own answer; 101 is an answer of its own.
TEST(HttpClient3, InterimAnswersAreSkipped) {
    const std::string first = HttpScriptServer::response("HTTP/1.1 200 OK", {}, "first");
    const std::string second = HttpScriptServer::response("HTTP/1.1 201 Created", {}, "second");
    const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
    const struct {
        const char* name;
        std::vector<std::string> pieces;  // sent with a pause between them
        vorn::HttpStatus status;
        std::string body;
    } cases[] = {
        {"100 in the answer's read", {cont + first}, vorn::HTTPSTATUS_OK, "first"},
        {"100 in a read of its own", {cont, first}, vorn::HTTPSTATUS_OK, "first"},
        {"100 cut in two",
         {cont.substr(0, 10), cont.substr(10) + first},
         vorn::HTTPSTATUS_OK,
         "first"},
        {"102 and 103 with a header",
         {"HTTP/1.1 102 Processing\r\n\r\n",
          "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n" + first},
         vorn::HTTPSTATUS_OK,
         "first"},
        {"101 is the answer",
         {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n"},
         vorn::HTTPSTATUS_SWITCHING_PROTOCOLS,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpScriptServer server;
        auto& script = server.on_connection().read_request();
        for (const std::string& piece : c.pieces) script.send(piece).pause_ms(50);
        script.respond(second);
        server.start();
        HttpClient3 client;
        HttpResponse2 rsp;
        ASSERT_EQ(0, client.send_request(rsp, get_request(server, "/1"), 5));
        EXPECT_EQ(c.status, rsp.status());
        EXPECT_EQ(c.body, client3_body_of(rsp));
        EXPECT_FALSE(rsp.header().exists("Link"));
        ASSERT_EQ(0, client.send_request(rsp, get_request(server, "/2"), 5));
        EXPECT_EQ(vorn::HTTPSTATUS_CREATED, rsp.status());
        EXPECT_EQ("second", client3_body_of(rsp));
        EXPECT_EQ(1, server.accept_count());
    }
    // An interim answer and then the close: no answer came.
    HttpScriptServer server;
    server.on_connection().read_request().send(cont).close();
    server.start();
    HttpClient3 client;
    HttpResponse2 rsp;
    EXPECT_EQ(32, client.send_request(rsp, get_request(server), 5));
    EXPECT_EQ(vorn::HTTPSTATUS_REQUEST_TIMEOUT, rsp.status());
    EXPECT_EQ("Server Terminated Connection on Read", rsp.reason());
}

TEST(HttpClient3, MalformedResponseIsAProtocolError) {
    HttpScriptServer server;
    server.on_connection().respond("HTTX/1.1 200 OK\r\n\r\n");
    server.start();
    HttpClient3 client;
    HttpResponse2 rsp;
    EXPECT_LT(client.send_request(rsp, get_request(server), 5), 0);
    EXPECT_EQ(vorn::HTTPSTATUS_INTERNAL_SERVER_ERROR, rsp.status());
    EXPECT_EQ("HTTP Protocol Error", rsp.reason());
}

TEST(HttpClient3, ReusesTheConnectionForTheSameHostText) {
    HttpScriptServer server;
    const std::string ok = HttpScriptServer::response("HTTP/1.1 200 OK", {}, "x");
    server.on_connection().respond(ok).respond(ok);
    server.on_connection().respond(ok);
    server.start();
    HttpClient3 client;
    HttpResponse2 rsp;
    ASSERT_EQ(0, client.send_request(rsp, get_request(server, "/1"), 5));
    ASSERT_EQ(0, client.send_request(rsp, get_request(server, "/2"), 5));
    EXPECT_EQ(1, server.accept_count());
    // The same server spelled differently is another host.
    HttpRequest2 other;
    other.url().reset("http://localhost:" + std::to_string(server.port()) + "/3");
    ASSERT_EQ(0, client.send_request(rsp, other, 5));
    EXPECT_EQ(2, server.accept_count());
    EXPECT_EQ(0u, server.requests()[1].find("GET /2 HTTP/1.1\r\n"));
}

TEST(HttpClient3, KeptConnectionClosedByServerIsRetriedOnceOnAFreshOne) {
    HttpScriptServer server;
    const std::string ok = HttpScriptServer::response("HTTP/1.1 200 OK", {}, "x");
    server.on_connection().respond(ok).close();
    server.on_connection().respond(HttpScriptServer::response("HTTP/1.1 200 OK", {}, "again"));
    server.start();
    HttpClient3 client;
    HttpResponse2 rsp;
    ASSERT_EQ(0, client.send_request(rsp, get_request(server), 5));
    ::usleep(100000);  // the server's FIN arrives
    ASSERT_EQ(0, client.send_request(rsp, get_request(server), 5));
    EXPECT_EQ("again", client3_body_of(rsp));
    EXPECT_EQ(2, server.accept_count());
}

TEST(HttpClient3, ConnectionCloseInRequestOrResponseClosesAfterwards) {
    const std::string ok = HttpScriptServer::response("HTTP/1.1 200 OK", {}, "x");
    const std::string ok_close =
        HttpScriptServer::response("HTTP/1.1 200 OK", {"Connection: close"}, "x");
    for (bool in_request : {true, false}) {
        HttpScriptServer server;
        server.on_connection().respond(in_request ? ok : ok_close);
        server.on_connection().respond(ok);
        server.start();
        HttpClient3 client;
        HttpResponse2 rsp;
        HttpRequest2 req = get_request(server);
        if (in_request) req.header().set_helper("Connection", "close");
        ASSERT_EQ(0, client.send_request(rsp, req, 5));
        ASSERT_EQ(0, client.send_request(rsp, get_request(server), 5));
        EXPECT_EQ(2, server.accept_count());
    }
}

TEST(HttpClient3, RefusedBeforeSending) {
    HttpScriptServer server;
    server.start();
    HttpClient3 client;
    HttpResponse2 rsp;
    HttpRequest2 old = get_request(server);
    old.version(vorn::HTTPVERSION_10);
    EXPECT_EQ(-1, client.send_request(rsp, old, 5));
    EXPECT_EQ(vorn::HTTPSTATUS_BAD_REQUEST, rsp.status());
    EXPECT_EQ("Connection close header not set in HTTP 1.0 request", rsp.reason());

    HttpRequest2 nohost;
    EXPECT_EQ(-1, client.send_request(rsp, nohost, 5));
    EXPECT_EQ(vorn::HTTPSTATUS_BAD_REQUEST, rsp.status());
    EXPECT_EQ("No host header or URL", rsp.reason());
    server.stop();
    EXPECT_EQ(0, server.accept_count());
}

// An empty Host header is a host: its name lookup fails.
TEST(HttpClient3, EmptyHostHeaderIsLookedUp) {
    unsigned int ip = 0;
    unsigned short port = 0;
    const int lookup = vorn::sys_parse_ip_port("", &ip, &port, 80);
    ASSERT_NE(0, lookup);
    HttpClient3 client;
    HttpResponse2 rsp;
    HttpRequest2 req;
    req.url().reset("/path");
    req.header().set_helper("Host", "");
    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    EXPECT_EQ(lookup, client.send_request(rsp, req, 5));
    EXPECT_EQ(vorn::HTTPSTATUS_SERVICE_UNAVAILABLE, rsp.status());
    EXPECT_EQ("gethostbyname failure", rsp.reason());
}

TEST(HttpClient3, GetSendsHttp10WithConnectionClose) {
    HttpScriptServer server;
    server.on_connection().read_request().send("HTTP/1.0 200 OK\r\n\r\nbody").close();
    server.start();
    HttpClient3 client;
    HttpResponse2 rsp;
    ASSERT_EQ(0, client.get(server.url("/cfg"), &rsp, 5));
    EXPECT_EQ("body", client3_body_of(rsp));
    const std::string sent = server.requests()[0];
    EXPECT_EQ(0u, sent.find("GET /cfg HTTP/1.0\r\n"));
    EXPECT_NE(std::string::npos, sent.find("Connection: close\r\n"));
}

TEST(HttpClient3, TransportFailures) {
    HttpClient3 client;
    HttpResponse2 rsp;
    HttpRequest2 req;
    req.url().reset("http://127.0.0.1:no-such-service-qv/");
    EXPECT_NE(0, client.send_request(rsp, req, 5));
    EXPECT_EQ(vorn::HTTPSTATUS_SERVICE_UNAVAILABLE, rsp.status());
    EXPECT_EQ("gethostbyname failure", rsp.reason());

    req.url().reset("http://127.0.0.1:1/");
    EXPECT_NE(0, client.send_request(rsp, req, 5));
    EXPECT_EQ(vorn::HTTPSTATUS_SERVICE_UNAVAILABLE, rsp.status());
    EXPECT_EQ("Host Unreachable", rsp.reason());
}

// A response body past a size limit that the caller set fails the request
// as soon as that much is held, whether the framing announced it or not.
// Without one, a body of any size (here past 64 MiB) arrives whole.
TEST(HttpClient3, ResponseLongerThanTheSetLimitFails) {
    const std::string body(300000, 'b');
    const std::string big((size_t(64) << 20) + 1, 'g');
    HttpScriptServer server;
    server.on_connection().respond(HttpScriptServer::response("HTTP/1.1 200 OK", {}, body));
    server.on_connection()
        .respond(HttpScriptServer::response("HTTP/1.1 200 OK", {}, body, false))
        .close();
    server.on_connection().respond(HttpScriptServer::response("HTTP/1.1 200 OK", {}, big));
    server.start();
    for (const char* framing : {"Content-Length", "until the close"}) {
        SCOPED_TRACE(framing);
        HttpClient3 client;
        client.set_max_response_size(100000);
        HttpResponse2 rsp;
        EXPECT_EQ(vorn::SYS_ERROR_E2BIG, client.send_request(rsp, get_request(server), 5));
        EXPECT_EQ("Response Too Large", rsp.reason());
        EXPECT_LE(rsp.body().size(), 100000u);
    }
    HttpClient3 client;  // no limit set
    HttpResponse2 rsp;
    EXPECT_EQ(0, client.send_request(rsp, get_request(server), 30));
    EXPECT_EQ(big.size(), rsp.body().size());
    EXPECT_TRUE(client3_body_of(rsp) == big);
}

TEST(HttpClient3, TimeOuts) {
    {  // never answers
        HttpScriptServer server;
        server.on_connection().read_request();
        server.start();
        HttpClient3 client;
        HttpResponse2 rsp;
        EXPECT_EQ(110, client.send_request(rsp, get_request(server), 1));
        EXPECT_EQ(vorn::HTTPSTATUS_REQUEST_TIMEOUT, rsp.status());
        EXPECT_EQ("Timeout on Read", rsp.reason());
    }
}

// A time-out whose milliseconds do not fit an int: the verify line with the
// milliseconds that then apply (the int of the same sign nearest the
// product), and the request goes on. Also where a wrapped product would keep
// its sign (4294968 s); a time-out that fits writes no line.
TEST(HttpClient3, TimeOutBeyondTheIntRangeIsReportedAndSaturated) {
    const std::string condition =
        " verify failed {(max_inactivity_sec < 0 && max_inactivity_ms < 0) || "
        "(max_inactivity_sec >= 0 && max_inactivity_ms >= 0)}";
    const struct {
        int sec;
        std::vector<std::string> lines;
    } cases[] = {
        {3000000, {"max_inactivity_sec:3000000, max_inactivity_ms:2147483647" + condition}},
        {-3000000, {"max_inactivity_sec:-3000000, max_inactivity_ms:-2147483648" + condition}},
        {4294968, {"max_inactivity_sec:4294968, max_inactivity_ms:2147483647" + condition}},
        {2147483, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sec);
        HttpScriptServer server;
        server.on_connection().respond(
            HttpScriptServer::response("HTTP/1.1 200 OK", {"Connection: close"}, "ok"));
        server.start();
        HttpClient3 client;
        HttpResponse2 rsp;
        qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
        EXPECT_EQ(0, client.send_request(rsp, get_request(server), c.sec));
        EXPECT_EQ(vorn::HTTPSTATUS_OK, rsp.status());
        EXPECT_EQ(c.lines, log.lines());
    }
}

// The request's own time-out, retry count and proxy are not consulted: an
// answer paced over longer than its time-out is read whole, from the server
// itself, on one connection. Only a deadline that the caller sets on the
// client cuts such an exchange.
TEST(HttpClient3, RequestTimeOutRetriesAndProxyAreNotConsulted) {
    const std::string slow = HttpScriptServer::response("HTTP/1.1 200 OK", {}, "slow");
    HttpScriptServer server;
    server.on_connection().read_request().send(slow, 4, 150);  // about 1.5 s
    server.on_connection().read_request().send(slow, 4, 150);
    server.start();
    HttpRequest2 req = get_request(server, "/paced");
    req.request_timeout(1).retry_count(3).proxy("127.0.0.1:1");
    {
        HttpClient3 client;
        HttpResponse2 rsp;
        EXPECT_EQ(0, client.send_request(rsp, req, 5));
        EXPECT_EQ(vorn::HTTPSTATUS_OK, rsp.status());
        EXPECT_EQ("slow", client3_body_of(rsp));
        ASSERT_EQ(1u, server.requests().size());
        EXPECT_EQ(0u, server.requests()[0].find("GET /paced HTTP/1.1\r\n"));
    }
    HttpClient3 client;
    client.set_exchange_deadline(1);
    HttpResponse2 rsp;
    EXPECT_EQ(110, client.send_request(rsp, req, 5));
    EXPECT_EQ(vorn::HTTPSTATUS_REQUEST_TIMEOUT, rsp.status());
    EXPECT_EQ("Timeout on Read", rsp.reason());
    EXPECT_EQ(2, server.accept_count());
}

// A peer on 127.0.0.1 that keeps one exchange going without end: it streams
// a chunked response body as fast as the client takes it (so the client
// always finds more to read; each one-byte chunk carries a long extension,
// which keeps the body, and the test's memory, small), or reads the request
// a few KiB at a time (so each wait for writability ends soon). It stops
// when the client closes, or after 60 s.
class EndlessExchangePeer {
public:
    enum Mode { StreamBody, ReadSlowly };

    explicit EndlessExchangePeer(Mode mode)
        : m_listener(qv_test::open_loopback_listener(4, &m_port, "endless peer")) {
        if (mode == ReadSlowly) {
            // A small receive window, inherited by the accepted socket.
            int size = 16384;
            ::setsockopt(m_listener.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
        m_thread = std::thread([this, mode] { run(mode); });
    }
    ~EndlessExchangePeer() {
        if (m_thread.joinable()) m_thread.join();
    }
    unsigned short port() const { return m_port; }
    // Waits for the peer to end; whether it saw the client close. The client
    // has returned: what it left in flight is read at once.
    bool saw_client_close() {
        m_client_returned = true;
        if (m_thread.joinable()) m_thread.join();
        return m_saw_close.load();
    }

private:
    void run(Mode mode) {
        pollfd p{m_listener.get(), POLLIN, 0};
        // Long: on a loaded machine building the 32 MiB request may take a while.
        if (::poll(&p, 1, 60000) != 1) return;
        const qv_test::Fd conn(::accept(m_listener.get(), nullptr, nullptr));
        const auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        char buf[4096];
        if (mode == StreamBody) {
            std::string head;
            ssize_t n;
            while (head.find("\r\n\r\n") == std::string::npos &&
                   (n = ::read(conn.get(), buf, sizeof buf)) > 0)
                head.append(buf, size_t(n));
            const std::string start = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
            if (::send(conn.get(), start.data(), start.size(), MSG_NOSIGNAL) < 0) return;
            const std::string chunk = "1;x=" + std::string(2000, 'x') + "\r\ne\r\n";
            while (std::chrono::steady_clock::now() < stop) {
                if (::send(conn.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) {
                    m_saw_close = true;
                    return;
                }
            }
            return;
        }
        // Once the client has returned, its close is waited for 10 s more,
        // whatever was left of the 60 s.
        for (;;) {
            const bool returned = m_client_returned;
            if (!returned && std::chrono::steady_clock::now() >= stop) return;
            pollfd q{conn.get(), POLLIN, 0};
            const int ready = ::poll(&q, 1, returned ? 10000 : 100);
            if (ready == 0 && returned) return;
            if (ready != 1) continue;
            if (::read(conn.get(), buf, sizeof buf) <= 0) {
                m_saw_close = true;
                return;
            }
            if (!returned) ::usleep(2000);
        }
    }

    unsigned short m_port = 0;  // before m_listener: its initialiser fills it
    qv_test::Fd m_listener;
    std::atomic<bool> m_saw_close{false};
    std::atomic<bool> m_client_returned{false};
    std::thread m_thread;
};

// A deadline set on the client ends the exchange shortly after it passes,
// as a timed-out wait with the connection closed, also while the server
// keeps the socket readable (an endless body) or keeps taking a long
// request slowly.
TEST(HttpClient3, ExchangeDeadlineHoldsAgainstAPeerThatNeverEnds) {
    struct Case {
        EndlessExchangePeer::Mode mode;
        const char* reason;
    } cases[] = {
        {EndlessExchangePeer::StreamBody, "Timeout on Read"},
        {EndlessExchangePeer::ReadSlowly, "Host Connection Timed Out on Write"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        EndlessExchangePeer peer(c.mode);
        HttpRequest2 req;
        req.url().reset("http://127.0.0.1:" + std::to_string(peer.port()) + "/endless");
        if (c.mode == EndlessExchangePeer::ReadSlowly) {
            req.method(vorn::HTTPMETHOD_POST);
            // Far more than the kernel's buffers and two seconds of reading.
            req.body().append(std::string(size_t(32) << 20, 'p'));
        }
        HttpClient3 client;
        client.set_exchange_deadline(2);
        HttpResponse2 rsp;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(110, client.send_request(rsp, req, 30));
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, std::chrono::seconds(20));
        EXPECT_EQ(vorn::HTTPSTATUS_REQUEST_TIMEOUT, rsp.status());
        EXPECT_EQ(c.reason, rsp.reason());
        EXPECT_TRUE(peer.saw_client_close());
    }
}

// A time-out of 0: the connect waits without a limit of the client's own,
// here for a listener whose queue is full until the test takes a connection
// off it (the kernel resends the client's SYN after about a second); then the
// poll for the answer returns at once and fails.
TEST(HttpClient3, ZeroTimeOutConnectsWithoutLimitAndPollsOnce) {
    const qv_test::LoopbackListener listener(0);
    const qv_test::Fd filler = listener.connect();  // fills the queue

    std::string received;
    std::thread taker([&] {
        ::usleep(200000);
        listener.accept();  // the queue has room again
        pollfd p{listener.fd(), POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) return;
        const qv_test::Fd conn = listener.accept();
        char chunk[512];
        ssize_t n;
        while ((n = ::read(conn.get(), chunk, sizeof chunk)) > 0) received.append(chunk, size_t(n));
    });  // closes after the client's close
    HttpClient3 client;
    HttpResponse2 rsp;
    HttpRequest2 req;
    req.url().reset("http://127.0.0.1:" + std::to_string(listener.port()) + "/zero");
    EXPECT_EQ(110, client.send_request(rsp, req, 0));
    EXPECT_EQ(vorn::HTTPSTATUS_REQUEST_TIMEOUT, rsp.status());
    EXPECT_EQ("Timeout on Read", rsp.reason());
    taker.join();
    EXPECT_EQ(0u, received.find("GET /zero HTTP/1.1\r\n")) << received;
}

}  // namespace

// With the HTTP traces on, the trace of the response head names the
// credential headers but shows none of their values; the caller still gets
// them.
TEST(HttpClient3, TraceCensorsCredentialHeadersOfTheResponse) {
    HttpScriptServer server;
    server.on_connection().respond(HttpScriptServer::response(
        "HTTP/1.1 200 OK",
        {"Set-Cookie: HxqSessionId=SECRET-SID; Expires=Wed, 09 Jun 2021 10:18:14 GMT; Path=/",
         "X-Hxq-Auth-Token: SECRET-TOKEN", "X-Request-Id: 42"},
        "ok"));
    server.start();
    const vorn::LogLevel old_level = vorn::Logger::log_level(vorn::VORN_LOG_ALL);
    std::vector<std::string> lines;
    {
        qv_test::LogCapture log;
        vorn::Logger::set_debug(vorn::DEB_TRACE, "HTTP.>");  // every trace of the clients
        HttpClient3 client;
        HttpResponse2 rsp;
        EXPECT_EQ(0, client.send_request(rsp, get_request(server, "/t"), 10));
        EXPECT_EQ("SECRET-TOKEN", rsp.header().get<std::string>("X-Hxq-Auth-Token"));
        lines = log.lines();
    }
    vorn::Logger::clear_debug();
    vorn::Logger::log_level(old_level);
    bool traced = false;
    for (const std::string& line : lines) {
        EXPECT_EQ(std::string::npos, line.find("SECRET")) << line;
        if (line.find("response.deserialize() returned") == std::string::npos) continue;
        traced = true;
        EXPECT_NE(std::string::npos,
                  line.find("headers:\nSet-Cookie: ...\nX-Hxq-Auth-Token: ...\nX-Request-Id: 42\n"))
            << line;
    }
    EXPECT_TRUE(traced);
}
