// The one-request asynchronous client connection against the scripted
// loopback server: reuse of the open connection, the Host header as target,
// failures reported before request() returns, chunked bodies with and
// without an on_chunk override, bodies ended by the close, a server that
// closes before the response is complete (always reported), destroying the
// object from inside a callback, a kept connection between requests
// (stray bytes or an idle time-out close it quietly), and a failure's error
// carried by the next request until clear().
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "qv_http_script_server.h"
#include "qv_log_capture.h"
#include "vorn/http/vorn_HttpAsyncClientConnection.h"

namespace {

using qv_test::HttpConnScript;
using qv_test::HttpScriptServer;

class Probe : public vorn::HttpAsyncClientConnection {
public:
    explicit Probe(vorn::Selector2* s, bool own_chunks = false)
        : HttpAsyncClientConnection(s), m_own_chunks(own_chunks) {}
    std::vector<std::string> events;
    std::function<void()> header_hook;
    std::function<void()> response_hook;
    vorn::HttpResponse2* last_rsp = nullptr;
    using HttpAsyncClientConnection::dead;

    void on_header(vorn::HttpRequest2&, vorn::HttpResponse2& rsp) override {
        events.push_back("header " + std::to_string(rsp.status()));
        if (header_hook) header_hook();
    }
    void on_chunk(int err, vorn::HttpRequest2& req, const void* data, size_t size) override {
        if (!m_own_chunks) return HttpAsyncClientConnection::on_chunk(err, req, data, size);
        events.push_back("chunk " + std::string(static_cast<const char*>(data), size));
        if (size == 0 && response_hook) response_hook();
    }
    void on_response(int err, vorn::HttpRequest2&, vorn::HttpResponse2& rsp) override {
        last_rsp = &rsp;
        events.push_back("response " + std::to_string(err) + " " + std::to_string(rsp.status()) +
                         " " + rsp.reason() + " [" +
                         std::string(reinterpret_cast<const char*>(rsp.content_buffer().data()),
                                     rsp.content_buffer().size()) +
                         "]");
        if (response_hook) response_hook();
    }

private:
    bool m_own_chunks;
};

class HttpAsyncClientConnectionTest : public ::testing::Test {
protected:
    vorn::Selector2 loop;
    bool run_until(const std::function<bool()>& cond, int max_ms = 10000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
        int code = 0;
        while (!cond()) {
            if (std::chrono::steady_clock::now() > end) return false;
            loop.dispatch(20, &code);
        }
        return true;
    }
    static vorn::HttpRequest2 get(const std::string& url) {
        vorn::HttpRequest2 r;
        r.url().reset(url);
        return r;
    }
};

TEST_F(HttpAsyncClientConnectionTest, TwoRequestsToOneAddressShareTheConnection) {
    HttpScriptServer srv;
    const std::string rsp = HttpScriptServer::response("HTTP/1.1 200 OK", {}, "hi");
    srv.on_connection().respond(rsp).respond(rsp);
    srv.start();
    Probe p(&loop);
    ASSERT_EQ(p.request(get(srv.url("/1"))), 0);
    EXPECT_EQ(p.request(get(srv.url("/2"))), -1);
    ASSERT_TRUE(run_until([&] { return p.events.size() == 2; }));
    vorn::HttpRequest2 second = get("/2");
    second.header().set("Host", srv.host_port());
    ASSERT_EQ(p.request(second), 0);
    ASSERT_TRUE(run_until([&] { return p.events.size() == 4; }));
    EXPECT_EQ(p.events, (std::vector<std::string>{"header 200", "response 0 200 OK [hi]",
                                                  "header 200", "response 0 200 OK [hi]"}));
    EXPECT_EQ(srv.accept_count(), 1);
}

TEST_F(HttpAsyncClientConnectionTest, MissingHostIsReportedBeforeRequestReturns) {
    Probe p(&loop);
    ASSERT_EQ(p.request(get("/nohost")), 0);
    EXPECT_EQ(p.events, (std::vector<std::string>{"response 22 0 Host header not specified []"}));
}

TEST_F(HttpAsyncClientConnectionTest, ChunkedBodyWithAndWithoutOverride) {
    const std::string rsp =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n1\r\nc\r\n0\r\n\r\n";
    for (bool own : {false, true}) {
        HttpScriptServer srv;
        srv.on_connection().respond(rsp);
        srv.start();
        Probe p(&loop, own);
        ASSERT_EQ(p.request(get(srv.url())), 0);
        ASSERT_TRUE(run_until([&] { return p.events.size() == (own ? 4u : 2u); }));
        run_until([] { return false; }, 50);
        if (own)
            EXPECT_EQ(p.events,
                      (std::vector<std::string>{"header 200", "chunk ab", "chunk c", "chunk "}));
        else
            EXPECT_EQ(p.events,
                      (std::vector<std::string>{"header 200", "response 0 200 OK [abc]"}));
    }
}

TEST_F(HttpAsyncClientConnectionTest, CloseEndsBodyWithoutLengthOrReportsCutResponse) {
    struct Case {
        std::string reply;
        std::string last;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\n\r\nuntil close", "response 0 200 OK [until close]"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort",
         "response 32 0 Socket Error, e=32 [short]"},
        {"", "response 32 0 Socket Error, e=32 []"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        HttpScriptServer srv;
        srv.on_connection().read_request().send(c.reply).close();
        srv.start();
        Probe p(&loop);
        ASSERT_EQ(p.request(get(srv.url())), 0);
        ASSERT_TRUE(run_until(
            [&] { return !p.events.empty() && p.events.back().rfind("response", 0) == 0; }));
        EXPECT_EQ(p.events.back(), c.last);
    }
}

TEST_F(HttpAsyncClientConnectionTest, DestroyInsideOnHeaderStopsProcessing) {
    HttpScriptServer srv;
    srv.on_connection().respond(HttpScriptServer::response("HTTP/1.1 200 OK", {}, "body"));
    srv.start();
    Probe* p = new Probe(&loop);
    std::vector<std::string>* events = new std::vector<std::string>();
    p->header_hook = [&] {
        *events = p->events;
        delete p;
    };
    ASSERT_EQ(p->request(get(srv.url())), 0);
    ASSERT_TRUE(run_until([&] { return !events->empty(); }));
    run_until([] { return false; }, 50);
    EXPECT_EQ(*events, (std::vector<std::string>{"header 200"}));
    delete events;
}

// Between requests nothing is in progress: bytes the server sends after a
// complete answer, or an idle time-out, close the connection without a
// second on_response and leave the delivered response as it was.
TEST_F(HttpAsyncClientConnectionTest, IdleKeptConnectionClosesQuietly) {
    const std::string sized = HttpScriptServer::response("HTTP/1.1 200 OK", {}, "hi");
    const std::string chunked =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n";
    struct Case {
        const char* name;
        std::string answer;
        std::string extra;  // empty: the idle time-out instead
    } cases[] = {
        {"extra bytes after a sized answer", sized,
         "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nX"},
        {"extra bytes after a chunked answer", chunked, "junk\r\n"},
        {"idle time-out", sized, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpScriptServer srv;
        HttpConnScript& script = srv.on_connection().respond(c.answer).pause_ms(200);
        if (!c.extra.empty()) script.send(c.extra).pause_ms(200).send(c.extra);
        script.pause_ms(3000).close();
        srv.on_connection().respond(sized);
        srv.start();
        Probe p(&loop);
        p.max_inactivity(1);
        ASSERT_EQ(p.request(get(srv.url())), 0);
        ASSERT_TRUE(run_until([&] { return p.events.size() == 2; }));
        ASSERT_TRUE(run_until([&] { return p.dead(); }, 5000));
        run_until([] { return false; }, 100);
        EXPECT_EQ(p.events, (std::vector<std::string>{"header 200", "response 0 200 OK [hi]"}));
        ASSERT_NE(p.last_rsp, nullptr);
        EXPECT_EQ(p.last_rsp->status(), 200);
        EXPECT_EQ(p.last_rsp->reason(), "OK");
        // The next request connects again and is answered as usual.
        ASSERT_EQ(p.request(get(srv.url("/next"))), 0);
        ASSERT_TRUE(run_until([&] { return p.events.size() == 4; }));
        EXPECT_EQ(p.events.back(), "response 0 200 OK [hi]");
        EXPECT_EQ(srv.accept_count(), 2);
    }
}

}  // namespace

namespace {

// Stray bytes that come in the same read as an answer (sized, chunked, or
// after a 204) end the kept connection as later ones do: the next request
// connects again and gets its own answer, never the stray one.
TEST_F(HttpAsyncClientConnectionTest, StrayBytesInTheAnswersReadAreNeverTheNextAnswer) {
    const std::string stray = HttpScriptServer::response("HTTP/1.1 200 OK", {}, "X");
    const std::string next = HttpScriptServer::response("HTTP/1.1 200 OK", {}, "new");
    const struct {
        const char* name;
        std::string answer;
        std::string first_event;
    } cases[] = {
        {"sized", HttpScriptServer::response("HTTP/1.1 200 OK", {}, "hi"),
         "response 0 200 OK [hi]"},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
         "response 0 200 OK [hi]"},
        {"no content", "HTTP/1.1 204 No Content\r\n\r\n", "response 0 204 No Content []"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpScriptServer srv;
        srv.on_connection().respond(c.answer + stray).respond(next).pause_ms(200).close();
        srv.on_connection().respond(next).pause_ms(200).close();
        srv.start();
        Probe p(&loop);
        ASSERT_EQ(p.request(get(srv.url())), 0);
        ASSERT_TRUE(run_until([&] { return p.events.size() == 2; }));
        EXPECT_EQ(p.events.back(), c.first_event);
        ASSERT_EQ(p.request(get(srv.url("/next"))), 0);
        ASSERT_TRUE(run_until([&] { return p.events.size() == 4; }));
        run_until([] { return false; }, 100);
        EXPECT_EQ(p.events.back(), "response 0 200 OK [new]");
        EXPECT_EQ(p.events.size(), 4u);
    }
}

}  // namespace

namespace {

// The next request started from the last callback of an answer (clear()
// first, as the class asks after each answer) is sent and its own answer
// delivered, whatever framing the first answer had and whether stray bytes
// followed it; request() there without clear() is refused.
TEST_F(HttpAsyncClientConnectionTest, NextRequestStartedInsideTheLastCallbackIsAnswered) {
    const std::string next = HttpScriptServer::response("HTTP/1.1 200 OK", {}, "new");
    const std::string chunked =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n";
    const struct {
        const char* name;
        std::string answer;
        bool own_chunks;
        std::vector<std::string> first;  // the first answer's events
    } cases[] = {
        {"sized",
         HttpScriptServer::response("HTTP/1.1 200 OK", {}, "hi"),
         false,
         {"header 200", "response 0 200 OK [hi]"}},
        {"sized with stray bytes",
         HttpScriptServer::response("HTTP/1.1 200 OK", {}, "hi") + "junk",
         false,
         {"header 200", "response 0 200 OK [hi]"}},
        {"chunked", chunked, false, {"header 200", "response 0 200 OK [hi]"}},
        {"chunked, own on_chunk", chunked, true, {"header 200", "chunk hi", "chunk "}},
        {"no content",
         "HTTP/1.1 204 No Content\r\n\r\n",
         false,
         {"header 204", "response 0 204 No Content []"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpScriptServer srv;
        srv.on_connection().respond(c.answer).pause_ms(300).close();
        srv.on_connection().respond(next).pause_ms(300).close();
        srv.start();
        Probe p(&loop, c.own_chunks);
        int refused = 0;
        int started = 1;
        bool fired = false;
        p.response_hook = [&] {
            if (fired) return;
            fired = true;
            refused = p.request(get(srv.url("/refused")));
            p.clear();
            started = p.request(get(srv.url("/next")));
        };
        ASSERT_EQ(p.request(get(srv.url())), 0);
        std::vector<std::string> expected = c.first;
        expected.push_back("header 200");
        expected.push_back("response 0 200 OK [new]");
        ASSERT_TRUE(run_until([&] { return p.events.size() >= expected.size(); }, 5000))
            << ::testing::PrintToString(p.events);
        run_until([] { return false; }, 100);
        EXPECT_EQ(refused, -1);
        EXPECT_EQ(started, 0);
        EXPECT_EQ(p.events, expected);
        EXPECT_EQ(srv.requests().size(), 2u);
    }
}

}  // namespace

namespace {

// A close made inside an answer's last callback ends the kept connection and
// reports nothing more: the answer was the request's one report.
TEST_F(HttpAsyncClientConnectionTest, CloseInsideTheLastCallbackReportsNothingMore) {
    const struct {
        const char* name;
        std::string answer;
        bool own_chunks;
        std::vector<std::string> events;
    } cases[] = {
        {"sized",
         HttpScriptServer::response("HTTP/1.1 200 OK", {}, "hi"),
         false,
         {"header 200", "response 0 200 OK [hi]"}},
        {"no content",
         "HTTP/1.1 204 No Content\r\n\r\n",
         false,
         {"header 204", "response 0 204 No Content []"}},
        {"chunked, own on_chunk",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
         true,
         {"header 200", "chunk hi", "chunk "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpScriptServer srv;
        srv.on_connection().respond(c.answer).pause_ms(300).close();
        srv.start();
        Probe p(&loop, c.own_chunks);
        p.response_hook = [&] { p.close(0); };
        ASSERT_EQ(p.request(get(srv.url())), 0);
        ASSERT_TRUE(run_until([&] { return p.events.size() >= c.events.size(); }));
        run_until([] { return false; }, 100);
        EXPECT_EQ(p.events, c.events);
        EXPECT_TRUE(p.dead());
        // The delivered answer stays as it was.
        if (p.last_rsp != nullptr) {
            EXPECT_NE(p.last_rsp->status(), vorn::HTTPSTATUS_UNDEFINED);
        }
    }
}

}  // namespace

namespace {

// clear() and the next request from on_header: the rest of the first
// answer is never parsed into the next request's response.
TEST_F(HttpAsyncClientConnectionTest, NextRequestStartedInsideOnHeaderGetsItsOwnAnswer) {
    HttpScriptServer srv;
    srv.on_connection()
        .respond(HttpScriptServer::response("HTTP/1.1 200 OK", {}, "old"))
        .pause_ms(300)
        .close();
    srv.on_connection()
        .respond(HttpScriptServer::response("HTTP/1.1 201 Created", {}, "new"))
        .pause_ms(300)
        .close();
    srv.start();
    Probe p(&loop);
    bool fired = false;
    p.header_hook = [&] {
        if (fired) return;
        fired = true;
        p.clear();
        EXPECT_EQ(p.request(get(srv.url("/next"))), 0);
    };
    ASSERT_EQ(p.request(get(srv.url())), 0);
    ASSERT_TRUE(run_until([&] { return p.events.size() >= 3; }, 5000));
    run_until([] { return false; }, 100);
    EXPECT_EQ(p.events, (std::vector<std::string>{"header 200", "header 201",
                                                  "response 0 201 Created [new]"}));
}

}  // namespace

namespace {

// A close inside on_header reports the cut request through on_response at
// once; deleting the object there stops the outer callback's caller too.
TEST_F(HttpAsyncClientConnectionTest, DeleteInsideAReportMadeFromOnHeader) {
    HttpScriptServer srv;
    srv.on_connection()
        .respond(HttpScriptServer::response("HTTP/1.1 200 OK", {}, "body"))
        .pause_ms(300)
        .close();
    srv.start();
    Probe* p = new Probe(&loop);
    std::vector<std::string> events;
    p->header_hook = [&] { p->close(0); };
    p->response_hook = [&] {
        events = p->events;
        delete p;
    };
    ASSERT_EQ(p->request(get(srv.url())), 0);
    ASSERT_TRUE(run_until([&] { return !events.empty(); }));
    run_until([] { return false; }, 50);
    EXPECT_EQ(events,
              (std::vector<std::string>{"header 200", "response 32 0 Socket Error, e=32 []"}));
}

}  // namespace

namespace {

// The error number of a failure stays until clear(): the next request made
// without clear() (inside the failure report, or after a close() inside
// on_header) carries it in its callbacks even for a good answer, and the
// default on_chunk, seeing it, logs each chunk and never reaches
// on_response; after clear() the answer comes with 0.
TEST_F(HttpAsyncClientConnectionTest, NextRequestCarriesAFailuresErrorUntilClear) {
    const std::string chunked =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nn\r\n2\r\new\r\n0\r\n\r\n";
    const std::string sized = HttpScriptServer::response("HTTP/1.1 200 OK", {}, "new");
    const std::string cut = "response 32 0 Socket Error, e=32 []";
    const std::string chunk_error = "Default on_chunk received error code: 32";
    const struct {
        const char* name;
        bool from_header;
        bool clear_first;
        std::string answer;
        std::vector<std::string> events;
        size_t chunk_errors;
    } cases[] = {
        {"inside the failure report, sized answer",
         false,
         false,
         sized,
         {cut, "header 200", "response 32 200 OK [new]"},
         0},
        {"inside the failure report, chunked answer",
         false,
         false,
         chunked,
         {cut, "header 200"},
         3},
        {"after close() in on_header, chunked answer",
         true,
         false,
         chunked,
         {"header 200", cut, "header 200"},
         3},
        {"clear() first, chunked answer",
         false,
         true,
         chunked,
         {cut, "header 200", "response 0 200 OK [new]"},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpScriptServer srv;
        if (c.from_header)
            srv.on_connection().respond(sized).pause_ms(300).close();
        else
            srv.on_connection().read_request().close();
        srv.on_connection().respond(c.answer).pause_ms(300).close();
        srv.start();
        qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
        auto chunk_errors = [&] {
            size_t n = 0;
            for (const std::string& line : log.snapshot()) {
                if (line.rfind("Default on_chunk", 0) != 0) continue;
                EXPECT_EQ(line, chunk_error);
                ++n;
            }
            return n;
        };
        Probe p(&loop);
        bool fired = false;
        auto next = [&] {
            if (fired) return;
            fired = true;
            if (c.from_header) p.close(0);
            if (c.clear_first) p.clear();
            EXPECT_EQ(p.request(get(srv.url("/next"))), 0);
        };
        if (c.from_header)
            p.header_hook = next;
        else
            p.response_hook = next;
        ASSERT_EQ(p.request(get(srv.url())), 0);
        // No report ends a chunked answer under the default on_chunk: its
        // ERROR lines do.
        if (c.chunk_errors > 0)
            run_until([&] { return chunk_errors() >= c.chunk_errors; }, 5000);
        else
            run_until([&] { return p.events.size() >= c.events.size(); }, 5000);
        run_until([] { return false; }, 100);
        EXPECT_EQ(p.events, c.events);
        EXPECT_EQ(chunk_errors(), c.chunk_errors);
        EXPECT_EQ(srv.requests().size(), 2u);
    }
}

}  // namespace
