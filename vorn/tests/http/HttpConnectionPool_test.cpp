// The HTTP connection pool and its clients against the scripted loopback
// server, with the pool's loop on the test thread: reuse per destination,
// queueing and dispatch in arrival order, the bounded group queue (24), the
// printed state, proxies, connections closed while idle (deleted only after
// their own callback returned), a delegate dropping its client inside a
// callback, cancel of a queued request, ResponseDelegate collecting a body
// that arrives in pieces, and the group given as the client's own host().
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "qv_http_script_server.h"
#include "qv_log_capture.h"
#include "vorn/http/internal/vorn_HttpPoolImpl.h"
#include "vorn/http/vorn_HttpConnectionPool.h"

namespace {

using qv_test::HttpScriptServer;
using vorn::HttpConnectionPool;
using Client = HttpConnectionPool::Client;

class Collector : public HttpConnectionPool::ResponseDelegate {
public:
    std::vector<std::string> responses;  // "status body"
    std::function<void(Client&)> hook;
    void on_response(Client& c) override {
        const vorn::DynBuffer* b = c.response_content();
        responses.push_back(std::to_string(c.response()->status()) + " " +
                            std::string(reinterpret_cast<const char*>(b->data()), b->size()));
        if (hook) hook(c);
    }
};

class HttpConnectionPoolTest : public ::testing::Test {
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
    void spin(int ms) {
        run_until([] { return false; }, ms);
    }
    static vorn::HttpRequest2 get(const std::string& url) {
        vorn::HttpRequest2 r;
        r.url().reset(url);
        return r;
    }
};

std::string ok(const std::string& body) {
    return HttpScriptServer::response("HTTP/1.1 200 OK", {}, body);
}

TEST_F(HttpConnectionPoolTest, FinishedConnectionIsKeptAndReused) {
    HttpScriptServer srv;
    srv.on_connection().respond(ok("one")).respond(ok("two"));
    srv.start();
    HttpConnectionPool pool(&loop);
    Collector d;
    Client* c = pool.create_client(&d);
    ASSERT_EQ(c->send_header(get(srv.url("/1")), vorn::HTTPCONTENTSTATUS_COMPLETE), 0);
    ASSERT_TRUE(run_until([&] { return d.responses.size() == 1; }));
    std::ostringstream state;
    state << pool;
    EXPECT_EQ(state.str(), "  " + srv.host_port() + " [IDLE] host: " + srv.host_port() +
                               " last_url: " + srv.url("/1") +
                               "\nTotal Busy: 0 free: 1 queued: 0\n");
    ASSERT_EQ(c->send_header(get(srv.url("/2")), vorn::HTTPCONTENTSTATUS_COMPLETE), 0);
    ASSERT_TRUE(run_until([&] { return d.responses.size() == 2; }));
    EXPECT_EQ(d.responses, (std::vector<std::string>{"200 one", "200 two"}));
    EXPECT_EQ(srv.accept_count(), 1);
    c->decrement_reference();
}

// allocate() hands out a counted reference; send_request sends a whole
// request in either grouping, reset() abandons one, and the client goes
// with the last reference to it.
TEST_F(HttpConnectionPoolTest, AllocatedReferenceSendsResetsAndReleasesItsClient) {
    HttpScriptServer srv;
    srv.on_connection().respond(ok("one")).respond(ok("two")).read_request().pause_ms(300);
    srv.start();
    HttpConnectionPool pool(&loop);
    Collector d;
    HttpConnectionPool::ClientReference none;
    EXPECT_FALSE(none);
    HttpConnectionPool::ClientReference ref = pool.allocate(&d);
    ASSERT_TRUE(ref);
    EXPECT_EQ(pool.impl().reference_count(), 2u);
    HttpConnectionPool::ClientReference copy = ref;
    EXPECT_EQ(&*copy, &*ref);
    ASSERT_EQ(copy->send_request(get(srv.url("/1"))), 0);
    ASSERT_TRUE(run_until([&] { return d.responses.size() == 1; }));
    EXPECT_EQ((*ref).host(), srv.host_port());
    ASSERT_EQ(ref->send_request("my-group", get(srv.url("/2"))), 0);
    ASSERT_TRUE(run_until([&] { return d.responses.size() == 2; }));
    EXPECT_EQ(d.responses, (std::vector<std::string>{"200 one", "200 two"}));

    ASSERT_EQ(ref->send_request(get(srv.url("/3"))), 0);
    ASSERT_NE(ref->request(), nullptr);
    ref->reset();
    EXPECT_EQ(ref->request(), nullptr);
    spin(100);
    EXPECT_EQ(d.responses.size(), 2u);  // no callback after reset

    none = copy;
    EXPECT_EQ(&*none, &*ref);
    ref = HttpConnectionPool::ClientReference();
    copy = ref;
    EXPECT_EQ(pool.impl().reference_count(), 2u);  // `none` still holds the client
    none = ref;
    EXPECT_FALSE(none);
    EXPECT_EQ(pool.impl().reference_count(), 1u);
}

TEST_F(HttpConnectionPoolTest, QueuedRequestsStartInArrivalOrderAndQueueIsBounded) {
    HttpScriptServer srv;
    srv.on_connection().respond(ok("a")).respond(ok("b"));
    srv.start();
    HttpConnectionPool pool(
        &loop, vorn::HttpConnectionPoolOptions().connections_max(1).group_queue_size_max(1));
    Collector da, db, dc;
    Client* a = pool.create_client(&da);
    Client* b = pool.create_client(&db);
    Client* c = pool.create_client(&dc);
    qv_test::LogCapture log(vorn::VORN_LOG_WARN);
    ASSERT_EQ(a->send_header(get(srv.url("/a")), vorn::HTTPCONTENTSTATUS_COMPLETE), 0);
    ASSERT_EQ(b->send_header(get(srv.url("/b")), vorn::HTTPCONTENTSTATUS_COMPLETE), 0);
    EXPECT_EQ(pool.impl().total_queued(), 1u);
    EXPECT_EQ(c->send_header(get(srv.url("/c")), vorn::HTTPCONTENTSTATUS_COMPLETE), 24);
    EXPECT_EQ(pool.impl().total_queued(), 1u);
    std::vector<std::string> expected = {
        "Pool is at mid water mark, queueing group: " + srv.host_port() + " url: " + srv.url("/b"),
        "Grp: " + srv.host_port() + " exceeded queue limit req: " + srv.url("/c")};
    EXPECT_EQ(log.lines(), expected);
    ASSERT_TRUE(run_until([&] { return db.responses.size() == 1; }));
    EXPECT_EQ(da.responses, (std::vector<std::string>{"200 a"}));
    EXPECT_EQ(db.responses, (std::vector<std::string>{"200 b"}));
    EXPECT_TRUE(dc.responses.empty());
    EXPECT_EQ(srv.accept_count(), 1);
    a->decrement_reference();
    b->decrement_reference();
    c->decrement_reference();
}

TEST_F(HttpConnectionPoolTest, CancelledQueuedRequestLeavesTheQueue) {
    HttpScriptServer srv;
    srv.on_connection().respond(ok("a"));
    srv.start();
    HttpConnectionPool pool(&loop, vorn::HttpConnectionPoolOptions().connections_max(1));
    Collector da, db;
    Client* a = pool.create_client(&da);
    Client* b = pool.create_client(&db);
    ASSERT_EQ(a->send_header(get(srv.url("/a")), vorn::HTTPCONTENTSTATUS_COMPLETE), 0);
    ASSERT_EQ(b->send_header(get(srv.url("/b")), vorn::HTTPCONTENTSTATUS_COMPLETE), 0);
    ASSERT_NE(b->request(), nullptr);
    b->cancel();
    EXPECT_EQ(b->request(), nullptr);
    EXPECT_EQ(pool.impl().total_queued(), 0u);
    ASSERT_TRUE(run_until([&] { return da.responses.size() == 1; }));
    spin(100);
    EXPECT_TRUE(db.responses.empty());
    a->decrement_reference();
    b->decrement_reference();
}

// A delegate chains its next request from its final callback, at the pool's
// limit: the connection is still bound there, so the new request is queued.
// Cancelling it then (by cancel(), or by a second send_request, which cancels
// first) leaves the client idle, out of the queue, its group's count right:
// the client's next request is sent, every request is either sent or
// replaced, and deleting the client touches no queue.
TEST_F(HttpConnectionPoolTest, RequestChainedFromTheLastCallbackThenCancelled) {
    struct Case {
        const char* name;
        bool second_send;  // a second send_request in the callback, else cancel()
    };
    for (const Case& k :
         {Case{"cancel() after chaining", false}, Case{"two chained send_request calls", true}}) {
        SCOPED_TRACE(k.name);
        HttpScriptServer srv;
        for (int i = 0; i < 2; ++i) srv.on_connection().respond(ok("1")).respond(ok("2"));
        srv.start();
        HttpConnectionPool pool(&loop, vorn::HttpConnectionPoolOptions().connections_max(1));
        Collector d;
        Client* c = pool.create_client(&d);
        std::vector<int> chained;
        d.hook = [&](Client& cl) {
            if (d.responses.size() != 1) return;
            chained.push_back(cl.send_request(get(srv.url("/b"))));
            EXPECT_EQ(pool.impl().total_queued(), 1u);
            if (k.second_send) {
                chained.push_back(cl.send_request(get(srv.url("/c"))));
            } else {
                cl.cancel();
            }
        };
        ASSERT_EQ(c->send_request(get(srv.url("/a"))), 0);
        ASSERT_TRUE(run_until([&] { return d.responses.size() == 1; }));
        EXPECT_EQ(chained, std::vector<int>(k.second_send ? 2 : 1, 0));
        EXPECT_EQ(pool.impl().total_queued(), 0u);
        if (!k.second_send) {
            ASSERT_EQ(c->send_request(get(srv.url("/c"))), 0);
        }
        ASSERT_TRUE(run_until([&] { return d.responses.size() == 2; }, 3000));
        EXPECT_EQ(pool.impl().total_queued(), 0u);
        std::vector<std::string> lines;
        for (const std::string& r : srv.requests()) lines.push_back(r.substr(0, r.find(' ', 4)));
        EXPECT_EQ(lines, (std::vector<std::string>{"GET /a", "GET /c"}));
        c->decrement_reference();
        spin(50);
    }
}

// The server closes the kept connection: the idle connection's own close
// callback removes it from the pool; it is deleted only after returning.
TEST_F(HttpConnectionPoolTest, IdleConnectionClosedByServerLeavesPool) {
    HttpScriptServer srv;
    srv.on_connection().respond(ok("x")).close();
    srv.start();
    HttpConnectionPool pool(&loop);
    Collector d;
    Client* c = pool.create_client(&d);
    ASSERT_EQ(c->send_header(get(srv.url()), vorn::HTTPCONTENTSTATUS_COMPLETE), 0);
    ASSERT_TRUE(run_until([&] { return d.responses.size() == 1; }));
    ASSERT_TRUE(run_until([&] { return pool.impl().num_free() == 0; }));
    spin(50);  // the deferred deletion runs
    EXPECT_EQ(pool.impl().num_busy(), 0u);
    c->decrement_reference();
}

TEST_F(HttpConnectionPoolTest, DelegateDroppingItsClientInsideCallbackIsSafe) {
    HttpScriptServer srv;
    srv.on_connection()
        .read_request()
        .send("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", 0, 0)
        .pause_ms(50)
        .send("def")
        .pause_ms(50)
        .send("ghi");
    srv.start();
    HttpConnectionPool pool(&loop);
    Collector d;
    Client* c = pool.create_client(&d);
    d.hook = [](Client& cl) { cl.decrement_reference(); };
    ASSERT_EQ(c->send_header(get(srv.url()), vorn::HTTPCONTENTSTATUS_COMPLETE), 0);
    ASSERT_TRUE(run_until([&] { return d.responses.size() == 1; }));
    EXPECT_EQ(d.responses[0], "200 abcdefghi");
    spin(50);
    EXPECT_EQ(pool.impl().num_free(), 1u);
    EXPECT_EQ(pool.impl().reference_count(), 1u);
}

TEST_F(HttpConnectionPoolTest, ProxyIsTheConnectionTarget) {
    HttpScriptServer proxy;
    proxy.on_connection().respond(ok("via proxy"));
    proxy.start();
    HttpConnectionPool pool(&loop);
    Collector d;
    Client* c = pool.create_client(&d);
    vorn::HttpRequest2 req = get("http://origin.invalid/x");
    req.proxy(proxy.host_port());
    ASSERT_EQ(c->send_header(req, vorn::HTTPCONTENTSTATUS_COMPLETE), 0);
    ASSERT_TRUE(run_until([&] { return d.responses.size() == 1; }));
    EXPECT_EQ(d.responses[0], "200 via proxy");
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].rfind("GET http://origin.invalid/x ", 0), 0u);
    std::ostringstream state;
    state << pool;
    EXPECT_EQ(state.str().rfind("  " + proxy.host_port() + " [IDLE]", 0), 0u);
    c->decrement_reference();
}

TEST_F(HttpConnectionPoolTest, ExplicitFormRefusesEmptyHostOrGroup) {
    HttpConnectionPool pool(&loop);
    Collector d;
    Client* c = pool.create_client(&d);
    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    EXPECT_EQ(c->send_header("", "g", get("/"), vorn::HTTPCONTENTSTATUS_COMPLETE), 22);
    EXPECT_EQ(c->send_header("127.0.0.1:1", "", get("/"), vorn::HTTPCONTENTSTATUS_COMPLETE), 22);
    EXPECT_EQ(c->send_body("x", 1, vorn::HTTPCONTENTSTATUS_COMPLETE), 22);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"empty host", "empty grouping",
                                        "send_body() called without a request outstanding"}));
    c->decrement_reference();
}

}  // namespace

namespace {

// The group a request is counted, limited and queued under is the text
// given, read before the call changes the client: also when that text is
// the client's own host() and the request goes to another host, in either
// form, and when the request is the client's own queued one.
TEST_F(HttpConnectionPoolTest, GroupIsTheTextGivenEvenWhenItLiesInTheClient) {
    const vorn::HttpContentStatus done = vorn::HTTPCONTENTSTATUS_COMPLETE;
    const struct {
        const char* name;
        bool own_request;  // the client has a request to B queued, sent again
        std::function<int(Client*, const std::string& host_b, const std::string& url_b)> send;
    } rows[] = {
        {"group form, the client's host as group", false,
         [&](Client* c, const std::string&, const std::string& url_b) {
             return c->send_header(c->host(), get(url_b), done);
         }},
        {"explicit form, the client's host as grouping", false,
         [&](Client* c, const std::string& host_b, const std::string& url_b) {
             return c->send_header(host_b, c->host(), get(url_b), done);
         }},
        {"the client's own request, the client's host as group", true,
         [&](Client* c, const std::string&, const std::string&) {
             return c->send_header(c->host(), *c->request(), done);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        HttpScriptServer a, b;
        a.on_connection().read_request().pause_ms(300).send(ok("a"));
        b.on_connection().respond(ok("b"));
        a.start();
        b.start();
        const std::string url_b = b.url("/b");
        HttpConnectionPool pool(&loop, vorn::HttpConnectionPoolOptions().connections_max(1));
        Collector da, dc;
        Client* blocker = pool.create_client(&da);
        Client* c = pool.create_client(&dc);
        qv_test::LogCapture log(vorn::VORN_LOG_WARN);
        // The pool's one connection is busy; the client's host becomes A.
        ASSERT_EQ(blocker->send_header(get(a.url("/a")), done), 0);
        ASSERT_EQ(c->send_header(get(a.url("/x")), done), 0);
        c->cancel();
        if (row.own_request) {
            ASSERT_EQ(c->send_header(a.host_port(), "own", get(url_b), done), 0);
        }
        ASSERT_EQ(c->host(), a.host_port());
        log.clear();
        ASSERT_EQ(row.send(c, b.host_port(), url_b), 0);
        std::vector<std::string> expected;
        if (row.own_request)
            expected.push_back("currently assigned an url: " + url_b + " new url: " + url_b);
        expected.push_back("Pool is at mid water mark, queueing group: " + a.host_port() +
                           " url: " + url_b);
        EXPECT_EQ(log.lines(), expected);
        EXPECT_EQ(pool.impl().total_queued(), 1u);
        // Started once the connection is released, at its own host.
        ASSERT_TRUE(run_until([&] { return dc.responses.size() == 1; }));
        EXPECT_EQ(da.responses, (std::vector<std::string>{"200 a"}));
        EXPECT_EQ(dc.responses, (std::vector<std::string>{"200 b"}));
        ASSERT_EQ(b.requests().size(), 1u);
        EXPECT_EQ(b.requests()[0].rfind("GET /b ", 0), 0u);
        blocker->decrement_reference();
        c->decrement_reference();
    }
}

}  // namespace
