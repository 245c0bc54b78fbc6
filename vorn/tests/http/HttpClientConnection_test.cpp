// The event-driven HTTP client connection against the scripted loopback
// server: callback sequences for whole, split, chunked and close-ended
// bodies, keep-alive and close rules, the one re-send after a kept
// connection was closed, every failure as a transport-status response (and
// never from inside send_header), held body pieces, and cancel from inside a
// callback.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "qv_http_script_server.h"
#include "qv_log_capture.h"
#include "vorn/http/vorn_HttpClientConnection.h"
#include "vorn/loop/vorn_Selector2.h"

namespace {

using qv_test::HttpScriptServer;
using vorn::HttpClientConnection;

// Records every delegate event as one line.
class Recorder : public HttpClientConnection::Delegate {
public:
    // Tests compare this list as a whole where they can, so the number and order of callbacks are
    // checked along with their content.
    std::vector<std::string> events;
    // Gathers the bytes from on_header and on_body alike and is not cleared between requests: two
    // "hello" answers on one recorder give "hellohello".
    std::string body;
    // Set once a callback brings a status other than CONTINUE, which covers both a finished answer
    // and a failure. It stays set until a test clears it; otherwise the wait for the next request
    // would return at once.
    bool done = false;
    // Lets a test act on the connection from inside on_body, for example to cancel it there.
    std::function<void(HttpClientConnection&)> on_body_hook;

    void on_header(HttpClientConnection& c, const vorn::HttpResponse2& rsp) override {
        (void)c;
        // The header callback may already carry body bytes, even the whole body. A short answer is
        // then one event, "header 200 OK 1 [hello]", with no on_body after it. The number before
        // the bracket is the body status: 0 when more follows, 1 when complete, -1 for a transport
        // failure.
        const std::string b(reinterpret_cast<const char*>(rsp.body().buffer().data()),
                            rsp.body().buffer().size());
        body += b;
        events.push_back("header " + std::to_string(rsp.status()) + " " + rsp.reason() + " " +
                         std::to_string(rsp.body().status()) + " [" + b + "]");
        done = rsp.body().status() != vorn::HTTPCONTENTSTATUS_CONTINUE;
    }
    void on_body(HttpClientConnection& c, const char* data, size_t len,
                 vorn::HttpContentStatus st) override {
        // append needs a valid pointer even for no bytes, so null is replaced by an empty string.
        // That holds only while null comes with a len of 0.
        body.append(data != nullptr ? data : "", len);
        events.push_back("body " + std::to_string(len) + " " + std::to_string(st));
        done = st != vorn::HTTPCONTENTSTATUS_CONTINUE;
        // Runs last, so the event and the done flag are already recorded when the hook cancels the
        // connection.
        if (on_body_hook) on_body_hook(c);
    }
    // Does not touch done: a test that waits for done times out if a close is all that it gets.
    void on_close(HttpClientConnection& c, int err) override {
        (void)c;
        events.push_back("close " + std::to_string(err));
    }
};

// gtest builds a new fixture for each test, so the loop and the recorder start empty. A connection
// declared in a test body is destroyed before these two members, to which it holds pointers.
class HttpClientConnectionTest : public ::testing::Test {
protected:
    vorn::Selector2 loop;
    Recorder rec;

    // Runs the loop until `cond` holds (bounded).
    bool run_until(const std::function<bool()>& cond, int max_ms = 10000) {
        // A steady clock keeps the limit right when the wall clock is changed. The limit is
        // checked between dispatch calls, so a wait can run slightly over it.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
        int code = 0;
        // The condition is tested before the first dispatch: if it already holds, the loop does
        // not run at all.
        while (!cond()) {
            if (std::chrono::steady_clock::now() > end) return false;
            loop.dispatch(20, &code);
        }
        return true;
    }
    bool run_done() {
        const bool ok = run_until([this] { return rec.done; });
        // Cleared after the wait, also when it timed out, so the same recorder can wait for the
        // next request.
        rec.done = false;
        return ok;
    }
    static vorn::HttpRequest2 get(const std::string& url) {
        vorn::HttpRequest2 r;
        r.url().reset(url);
        return r;
    }
};

const std::string kOk = HttpScriptServer::response("HTTP/1.1 200 OK", {}, "hello");

TEST_F(HttpClientConnectionTest, TwoRequestsReuseOneKeptConnection) {
    HttpScriptServer srv;
    // Both answers are scripted on one connection, so the accept count of 1 below shows that the
    // second request reused it.
    srv.on_connection().respond(kOk).respond(kOk);
    srv.start();
    HttpClientConnection conn(&rec, &loop);
    ASSERT_EQ(conn.send_request(get(srv.url("/a"))), 0);
    ASSERT_TRUE(run_done());
    ASSERT_EQ(conn.send_request(get(srv.url("/b"))), 0);
    ASSERT_TRUE(run_done());
    EXPECT_EQ(rec.events,
              (std::vector<std::string>{"header 200 OK 1 [hello]", "header 200 OK 1 [hello]"}));
    EXPECT_EQ(srv.accept_count(), 1);
    EXPECT_EQ(conn.request_count(), 2u);
    EXPECT_FALSE(conn.request_outstanding());
    EXPECT_EQ(conn.host(), srv.host_port());
}

TEST_F(HttpClientConnectionTest, SendHeaderWhileOutstandingIsRefused) {
    HttpScriptServer srv;
    srv.on_connection().respond(kOk);
    srv.start();
    HttpClientConnection conn(&rec, &loop);
    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    // The loop does not run between the two sends, so the first request is certainly still
    // outstanding when the second is tried.
    ASSERT_EQ(conn.send_request(get(srv.url("/a"))), 0);
    EXPECT_EQ(conn.send_request(get(srv.url("/b"))), 22);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("HttpAsyncClient currently processing a request"),
              std::string::npos);
    ASSERT_TRUE(run_done());
    // The refused request must leave the pending one alone: the answer that arrived belongs to /a,
    // and so does the stored request.
    EXPECT_EQ(conn.request()->url().to_string(), srv.url("/a"));
}

// The close rule of the response head, by status line and connection header.
TEST_F(HttpClientConnectionTest, CloseRuleDecidesReuse) {
    // Each case sends two requests. HTTP/1.0 closes by default and HTTP/1.1 keeps the connection,
    // but a 503 closes unless keep-alive is given. In a list, "close" wins over "keep-alive", and
    // other names in it, such as X-Drop, do not affect reuse.
    struct Case {
        std::string status_line;
        std::vector<std::string> headers;
        // Connections the server sees for the two requests: 1 when the first was kept, 2 when it
        // was closed after its answer.
        int accepts;
    } cases[] = {
        {"HTTP/1.0 200 OK", {}, 2},
        {"HTTP/1.1 200 OK", {}, 1},
        {"HTTP/1.1 503 Busy", {}, 2},
        {"HTTP/1.1 503 Busy", {"Connection: keep-alive"}, 1},
        {"HTTP/1.1 200 OK", {"Connection: keep-alive, close", "Keep-Alive: 5"}, 2},
        {"HTTP/1.1 200 OK", {"Connection: X-Drop, keep-alive", "X-Drop: 1"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status_line);
        HttpScriptServer srv;
        const std::string rsp = HttpScriptServer::response(c.status_line, c.headers, "x");
        // The first connection can answer twice and a second one stands ready, so both requests
        // get an answer whichever way the client decides. A wrong decision then shows in the
        // accept count and not as a timeout.
        srv.on_connection().respond(rsp).respond(rsp);
        srv.on_connection().respond(rsp);
        srv.start();
        Recorder r;
        HttpClientConnection conn(&r, &loop);
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(conn.send_request(get(srv.url())), 0);
            ASSERT_TRUE(run_until([&] { return r.done; }));
            r.done = false;
        }
        EXPECT_EQ(srv.accept_count(), c.accepts);
        // These headers concern only the single connection, so they are taken out of the response
        // before the caller sees it. The same goes for a header that Connection names, here
        // X-Drop.
        EXPECT_FALSE(conn.response()->header().exists("connection"));
        EXPECT_FALSE(conn.response()->header().exists("x-drop"));
        EXPECT_FALSE(conn.response()->header().exists("keep-alive"));
    }
}

TEST_F(HttpClientConnectionTest, SplitChunkedResponseGivesHeaderThenPieces) {
    HttpScriptServer srv;
    // The header block alone first: the pause keeps the first piece out of
    // the read that takes it, also on a loaded machine.
    srv.on_connection()
        .read_request()
        .send("HTTP/1.1 200\r\nTransfer-Encoding: chunked\r\n\r\n", 1, 1)
        .pause_ms(200)
        .send("3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 1, 1);
    srv.start();
    HttpClientConnection conn(&rec, &loop);
    ASSERT_EQ(conn.send_request(get(srv.url())), 0);
    ASSERT_TRUE(run_done());
    // How the chunk bytes fall into reads is not fixed, so neither is the number of body events.
    // Only the first event, the final status and the joined body are checked.
    ASSERT_GE(rec.events.size(), 2u);
    EXPECT_EQ(rec.events.front(), "header 200 OK 0 []");  // no reason phrase: "OK"
    EXPECT_EQ(rec.events.back().substr(rec.events.back().size() - 2), " 1");
    EXPECT_EQ(rec.body, "abcde");
}

// Chunk sizes are read as strtol base 16 reads them, a Content-Length by its
// leading number.
TEST_F(HttpClientConnectionTest, AnswerNumbersReadByTheirLeadingNumber) {
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // All five spellings mean 5. Base 16 reading skips the leading blank, accepts the 0x prefix
    // and stops at "x" or ";". The Content-Length "5abc" must be read as decimal: in base 16 it
    // would be 23228, and the client would wait for bytes that never come.
    for (const std::string& rsp :
         {chunked + " 5\r\nhello\r\n0\r\n\r\n", chunked + "5x\r\nhello\r\n0\r\n\r\n",
          chunked + "0x5\r\nhello\r\n0\r\n\r\n", chunked + "5;ext\r\nhello\r\n0\r\n\r\n",
          std::string("HTTP/1.1 200 OK\r\nContent-Length: 5abc\r\n\r\nhello")}) {
        SCOPED_TRACE(rsp);
        HttpScriptServer srv;
        // The second answer on the same connection checks that the first was consumed to its exact
        // end: bytes left over from a misread size would be taken for the start of the next head.
        srv.on_connection().respond(rsp).respond(kOk);
        srv.start();
        Recorder r;
        HttpClientConnection conn(&r, &loop);
        ASSERT_EQ(conn.send_request(get(srv.url("/a"))), 0);
        ASSERT_TRUE(run_until([&] { return r.done; }));
        EXPECT_EQ(r.body, "hello");
        EXPECT_EQ(conn.response()->status(), 200);
        r.done = false;
        ASSERT_EQ(conn.send_request(get(srv.url("/b"))), 0);  // the kept connection
        ASSERT_TRUE(run_until([&] { return r.done; }));
        EXPECT_EQ(r.body, "hellohello");
        EXPECT_EQ(srv.accept_count(), 1);
    }
}

TEST_F(HttpClientConnectionTest, BodyWithoutLengthEndsWithServerClose) {
    HttpScriptServer srv;
    srv.on_connection()
        .read_request()
        .send("HTTP/1.1 200 OK\r\n\r\n")
        .pause_ms(50)
        .send("tail")
        .close();
    srv.start();
    HttpClientConnection conn(&rec, &loop);
    ASSERT_EQ(conn.send_request(get(srv.url())), 0);
    ASSERT_TRUE(run_done());
    ASSERT_GE(rec.events.size(), 2u);
    // With neither a length nor chunks, only the server's close can end the body. It is reported
    // as an empty piece with status 1, after the event that brought "tail".
    EXPECT_EQ(rec.events.back(), "body 0 1");
    EXPECT_EQ(rec.body, "tail");
}

TEST_F(HttpClientConnectionTest, KeptConnectionClosedIsRetriedOnce) {
    HttpScriptServer srv;
    // The first connection answers /1, then takes /2 and closes without an answer. The second
    // takes the re-sent /2 and closes as well, which uses up the one retry.
    srv.on_connection().respond(kOk).read_request().close();
    srv.on_connection().read_request().close();
    srv.start();
    HttpClientConnection conn(&rec, &loop);
    ASSERT_EQ(conn.send_request(get(srv.url("/1"))), 0);
    ASSERT_TRUE(run_done());
    // Opened after the first request, so the captured warning can only come from the second.
    qv_test::LogCapture log(vorn::VORN_LOG_WARN);
    ASSERT_EQ(conn.send_request(get(srv.url("/2"))), 0);
    ASSERT_TRUE(run_done());
    // Closed on the kept connection, re-sent once, closed again: reported.
    EXPECT_EQ(rec.events.back(),
              "header 12 socket error host: " + srv.host_port() + " e: 32 -1 []");
    EXPECT_EQ(conn.get_error(), 32);
    bool warned = false;
    for (const auto& l : log.lines())
        if (l.find("retry closed connection for url: " + srv.url("/2")) != std::string::npos)
            warned = true;
    EXPECT_TRUE(warned);
    // One connection for /1 and the first try of /2, one for the re-send; a third would mean a
    // second retry.
    EXPECT_EQ(srv.accept_count(), 2);
}

TEST_F(HttpClientConnectionTest, FailuresBecomeTransportStatusResponses) {
    // A port nobody listens on: bind one and close it.
    unsigned short dead_port;
    {
        HttpScriptServer tmp;
        tmp.start();
        // Leaving the block destroys the server and frees the port, so the connect further down is
        // refused.
        dead_port = tmp.port();
    }
    struct Case {
        std::string url;
        // Only the start of the event is compared, because the rest of the resolver's message is
        // not fixed. The doubled blank in the first case is where the empty host name would stand.
        std::string event;
    } cases[] = {
        {"/relative", "header 23 host header missing host:  e: 22 -1 []"},
        {"http://127.0.0.1:no-such-port-name/", "header 11 unable to resolve"},
        {"http://127.0.0.1:" + std::to_string(dead_port) + "/",
         "header 12 socket error host: 127.0.0.1:" + std::to_string(dead_port) + " e: 111 -1 []"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        Recorder r;
        HttpClientConnection conn(&r, &loop);
        // Even a request that has no host is accepted with 0. Callers learn of the failure only
        // through the delegate, once the loop runs.
        ASSERT_EQ(conn.send_request(get(c.url)), 0);
        EXPECT_TRUE(r.events.empty());  // never from inside send_header
        ASSERT_TRUE(run_until([&] { return r.done; }));
        ASSERT_EQ(r.events.size(), 1u);
        EXPECT_EQ(r.events[0].substr(0, c.event.size()), c.event);
        EXPECT_FALSE(conn.request_outstanding());
    }
}

TEST_F(HttpClientConnectionTest, MalformedHeadIsProtocolError) {
    HttpScriptServer srv;
    srv.on_connection().respond("HTTQ/1.1 200 OK\r\n\r\n");
    srv.start();
    HttpClientConnection conn(&rec, &loop);
    ASSERT_EQ(conn.send_request(get(srv.url())), 0);
    ASSERT_TRUE(run_done());
    // Comparing the whole list also shows that no close event comes along with the failure.
    EXPECT_EQ(rec.events, (std::vector<std::string>{"header 15 malformed http header from host " +
                                                    srv.host_port() + " -1 []"}));
    EXPECT_EQ(conn.get_error(), 71);
}

// A NUL inside the head stops the header parser before the blank line: the
// head is malformed, whether or not a body would follow.
TEST_F(HttpClientConnectionTest, HeadWithANulIsMalformed) {
    struct Case {
        vorn::HttpMethod method;
        // The head up to the place where the NUL goes in; the rest is the same for each case and
        // is added in the loop.
        std::string head;
    } cases[] = {
        {vorn::HTTPMETHOD_HEAD, "HTTP/1.1 200 OK\r\nX-A: 1\r\nX-B: a"},
        {vorn::HTTPMETHOD_GET, "HTTP/1.1 204 No Content\r\nX-B: a"},
        {vorn::HTTPMETHOD_GET, "HTTP/1.1 304 Not Modified\r\nX-B: a"},
        {vorn::HTTPMETHOD_GET, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-B: a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        HttpScriptServer srv;
        // The NUL is added as a counted string, since one inside a plain literal would cut the
        // conversion to std::string short. The last header line of each case becomes "X-B: a",
        // NUL, "b".
        const std::string rsp = c.head + std::string(1, '\0') + "b\r\nX-C: 1\r\n\r\n";
        // The same chunked body follows each head, although answers to HEAD and those with 204 or
        // 304 have none. The error must come from the head alone.
        srv.on_connection().respond(rsp + "5\r\nhello\r\n0\r\n\r\n");
        srv.start();
        Recorder r;
        HttpClientConnection conn(&r, &loop);
        vorn::HttpRequest2 req = get(srv.url());
        req.method(c.method);
        ASSERT_EQ(conn.send_request(req), 0);
        ASSERT_TRUE(run_until([&] { return r.done; }));
        EXPECT_EQ(r.events, (std::vector<std::string>{"header 15 malformed http header from host " +
                                                      srv.host_port() + " -1 []"}));
        EXPECT_EQ(conn.get_error(), 71);
        EXPECT_EQ(conn.host(), "");  // closed, nothing left on it
    }
}

TEST_F(HttpClientConnectionTest, SilenceBeyondRequestTimeoutIsReadTimeout) {
    HttpScriptServer srv;
    // The silence has to outlast the timeout set below; otherwise the end of the server's script
    // could end the request first.
    srv.on_connection().read_request().pause_ms(4000);
    srv.start();
    HttpClientConnection conn(&rec, &loop);
    vorn::HttpRequest2 req = get(srv.url());
    req.request_timeout(1);
    ASSERT_EQ(conn.send_request(req), 0);
    ASSERT_TRUE(run_done());
    EXPECT_EQ(rec.events, (std::vector<std::string>{"header 14 read timeout host: " +
                                                    srv.host_port() + " e: 110 -1 []"}));
}

TEST_F(HttpClientConnectionTest, PiecesHeldWhileConnectingAreCorrectedToWhatWasGiven) {
    HttpScriptServer srv;
    srv.on_connection().respond(kOk);
    srv.start();
    HttpClientConnection conn(&rec, &loop);
    vorn::HttpRequest2 req = get(srv.url());
    req.method(vorn::HTTPMETHOD_POST);
    req.header().set_content_length(10);
    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    // Only starts the connect. The loop has not run when the two pieces are given, so they are
    // held and the head is still unsent.
    ASSERT_EQ(conn.send_header(req, vorn::HTTPCONTENTSTATUS_CONTINUE), 0);
    EXPECT_EQ(conn.send_body("12345", 5, vorn::HTTPCONTENTSTATUS_CONTINUE), 0);
    // COMPLETE fixes the real size: 5 + 3 = 8 against the announced 10. Since the head is not out
    // yet, its Content-Length can still be changed to 8, and the mismatch is logged once.
    EXPECT_EQ(conn.send_body("678", 3, vorn::HTTPCONTENTSTATUS_COMPLETE), 0);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find(" size: 8 != Content-length: 10 status: "), std::string::npos);
    ASSERT_TRUE(run_done());
    ASSERT_EQ(srv.requests().size(), 1u);
    const std::string sent = srv.requests()[0];
    EXPECT_NE(sent.find("Content-Length: 8\r\n"), std::string::npos);
    // The request ends with both pieces joined in the order they were given.
    EXPECT_EQ(sent.substr(sent.size() - 8), "12345678");
}

// A request that already holds more than its announced length holds no more
// (the excess computation must not wrap), and the connection carries on.
TEST_F(HttpClientConnectionTest, PieceBeyondAnOverfullHeldBodyIsDropped) {
    HttpScriptServer srv;
    srv.on_connection().respond(kOk);
    srv.start();
    HttpClientConnection conn(&rec, &loop);
    vorn::HttpRequest2 req = get(srv.url());
    req.method(vorn::HTTPMETHOD_POST);
    // 20 bytes are held against an announced 10. The room left, 10 - 20, would become a huge
    // number in unsigned arithmetic, and the next piece would seem to fit.
    req.body().append("01234567890123456789", 20);
    req.header().set_content_length(10);
    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    ASSERT_EQ(conn.send_header(req, vorn::HTTPCONTENTSTATUS_CONTINUE), 0);
    // Dropping the piece is no error for the caller: the call returns 0, the excess is only
    // logged, and the held body stays at 20 bytes.
    EXPECT_EQ(conn.send_body("abcde", 5, vorn::HTTPCONTENTSTATUS_CONTINUE), 0);
    ASSERT_FALSE(log.lines().empty());
    EXPECT_NE(log.lines()[0].find(" size: 5 + 20 > Content-length: 10"), std::string::npos);
    EXPECT_EQ(conn.request()->body().size(), 20u);
    ASSERT_TRUE(run_done());
    ASSERT_EQ(srv.requests().size(), 1u);
    EXPECT_EQ(srv.requests()[0].find("abcde"), std::string::npos);
}

TEST_F(HttpClientConnectionTest, BodyAbortClosesWithoutCallback) {
    HttpScriptServer srv;
    srv.on_connection().read_request();
    srv.start();
    HttpClientConnection conn(&rec, &loop);
    vorn::HttpRequest2 req = get(srv.url());
    req.method(vorn::HTTPMETHOD_POST);
    req.header().set_chunked();
    ASSERT_EQ(conn.send_header(req, vorn::HTTPCONTENTSTATUS_CONTINUE), 0);
    // An ERROR status gives up the request. The caller hears of it through the return value, so
    // the delegate is not called as well.
    EXPECT_EQ(conn.send_body("x", 1, vorn::HTTPCONTENTSTATUS_ERROR), 32);
    EXPECT_EQ(conn.get_error(), 32);
    // The condition never holds, so this simply runs the loop for 200 ms to give an unwanted
    // callback time to appear. The false result is expected and ignored.
    run_until([] { return false; }, 200);
    EXPECT_TRUE(rec.events.empty());
}

TEST_F(HttpClientConnectionTest, CancelInsideOnBodyStopsParsing) {
    HttpScriptServer srv;
    srv.on_connection()
        .read_request()
        .send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n", 0, 0)
        .pause_ms(100)
        .send("1\r\nb\r\n1\r\nc\r\n0\r\n\r\n");
    srv.start();
    HttpClientConnection conn(&rec, &loop);
    // The header event already holds "a", so the hook first runs for "b". The "c" chunk and the
    // end were sent together with "b" and may already be in the read buffer; neither may be
    // delivered after the cancel.
    rec.on_body_hook = [](HttpClientConnection& c) { c.cancel(); };
    ASSERT_EQ(conn.send_request(get(srv.url())), 0);
    // Waits for the event count, since done is not set here: the last event still has the status
    // CONTINUE.
    ASSERT_TRUE(run_until([&] { return rec.events.size() >= 2; }));
    run_until([] { return false; }, 200);
    EXPECT_EQ(rec.events, (std::vector<std::string>{"header 200 OK 0 [a]", "body 1 0"}));
    EXPECT_FALSE(conn.request_outstanding());
}

}  // namespace

namespace {

TEST_F(HttpClientConnectionTest, TracesCensorCredentials) {
    HttpScriptServer srv;
    srv.on_connection().respond(kOk);
    srv.start();
    HttpClientConnection conn(&rec, &loop);
    vorn::HttpRequest2 req = get(srv.url());
    // Both headers carry the same secret word, so one search of the log covers them both.
    req.header().set("Authorization", "Bearer topsecret");
    req.header().set("Cookie", "session=topsecret");
    qv_test::LogCapture log(vorn::VORN_LOG_ALL);
    const vorn::LogLevel old_level = vorn::Logger::log_level(vorn::VORN_LOG_DEBUG);
    vorn::Logger::set_debug(vorn::DEB_TRACE, "HttpClientConnection");
    ASSERT_EQ(conn.send_request(req), 0);
    // Kept in a variable and asserted later, so that a timeout does not leave the test before the
    // global logger settings are restored.
    const bool done = run_done();
    vorn::Logger::clear_debug();
    vorn::Logger::log_level(old_level);
    ASSERT_TRUE(done);
    // Proves that the request trace was really written; with tracing off, the search for the
    // secret would pass without testing anything.
    bool traced = false;
    for (const std::string& l : log.lines()) {
        if (l.find("********** assign req = [") != std::string::npos) traced = true;
        EXPECT_EQ(l.find("topsecret"), std::string::npos) << l;
    }
    EXPECT_TRUE(traced);
}

}  // namespace
