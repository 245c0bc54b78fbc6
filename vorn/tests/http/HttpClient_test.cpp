// The pooled blocking client over the network thread against the scripted
// loopback server: response() returns at the header while the body is still
// arriving (body reads wait for the rest), try_response, two requests in a
// row, a transport failure as a status, misuse, and the older-generation
// forms on own sockets, and the network thread stopped under requests in
// flight (their callers woken with an error, a caller posting meanwhile not
// holding its lock), and the blocking calls made on the network thread
// itself refused instead of waiting for ever (a refused request leaving no
// earlier answer to read). The network thread is cleaned up after each case.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "qv_bus_test_util.h"
#include "qv_hang_guard.h"
#include "qv_http_script_server.h"
#include "qv_log_capture.h"
#include "vorn/http/internal/vorn_HttpPoolImpl.h"
#include "vorn/http/vorn_HttpClient.h"
#include "vorn/http/vorn_NetThreadManager.h"
#include "vorn/sys/vorn_sys_mutex.h"

namespace {

using qv_test::HttpScriptServer;

class HttpClientTest : public ::testing::Test {
protected:
    void TearDown() override { vorn::NetThreadManager::cleanup(); }
    static vorn::HttpRequest2 get(const std::string& url) {
        vorn::HttpRequest2 r;
        r.url().reset(url);
        return r;
    }
    static std::string body_of(vorn::HttpResponse2* r) {
        const size_t n = r->body().size();  // waits for the whole body
        return std::string(r->body().c_str(), n);
    }
};

TEST_F(HttpClientTest, ResponseAtHeaderThenBodyReadWaitsForTheRest) {
    HttpScriptServer srv;
    srv.on_connection()
        .read_request()
        .send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234")
        .pause_ms(300)
        .send("56789");
    srv.start();
    vorn::HttpClient client;
    ASSERT_EQ(client.send_request(get(srv.url())), 0);
    vorn::HttpResponse2* r = client.response();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->status(), 200);
    EXPECT_EQ(body_of(r), "0123456789");
    EXPECT_EQ(r->body().status(), vorn::HTTPCONTENTSTATUS_COMPLETE);
}

TEST_F(HttpClientTest, TryResponseAndTwoRequestsInARow) {
    HttpScriptServer srv;
    srv.on_connection()
        .read_request()
        .pause_ms(300)
        .send(HttpScriptServer::response("HTTP/1.1 200 OK", {}, "first"))
        .respond(HttpScriptServer::response("HTTP/1.1 201 Created", {}, "second"));
    srv.start();
    vorn::HttpClient client;
    ASSERT_EQ(client.send_request(get(srv.url("/1"))), 0);
    EXPECT_EQ(client.try_response(0), nullptr);
    vorn::HttpResponse2* r = client.response();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(body_of(r), "first");
    r = client.request(get(srv.url("/2")));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->status(), 201);
    EXPECT_EQ(body_of(r), "second");
    EXPECT_EQ(srv.accept_count(), 1);
}

TEST_F(HttpClientTest, TransportFailureIsAStatusAndMisuseIsRefused) {
    unsigned short dead_port;
    {
        HttpScriptServer tmp;
        tmp.start();
        dead_port = tmp.port();
    }
    vorn::HttpClient client;
    {
        qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
        EXPECT_EQ(client.send_body("x", 1, vorn::HTTPCONTENTSTATUS_COMPLETE), 22);
        ASSERT_FALSE(log.lines().empty());
        EXPECT_EQ(log.lines()[0], "send_body() called with no request outstanding");
    }
    vorn::HttpResponse2* r =
        client.request(get("http://127.0.0.1:" + std::to_string(dead_port) + "/"));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->status(), vorn::HTTPSTATUS_SOCKET_ERROR);
    EXPECT_EQ(r->reason(), "socket error host: 127.0.0.1:" + std::to_string(dead_port) + " e: 111");
    EXPECT_EQ(r->body().status(), vorn::HTTPCONTENTSTATUS_ERROR);
    client.cancel();  // idle: nothing to do
}

TEST_F(HttpClientTest, OlderGenerationFormsUseOwnSockets) {
    HttpScriptServer srv;
    srv.on_connection().respond(HttpScriptServer::response("HTTP/1.1 202 Fine", {}, "u"));
    srv.on_connection().respond(HttpScriptServer::response("HTTP/1.1 200 OK", {}, "p"));
    srv.on_connection().respond(HttpScriptServer::response("HTTP/1.1 200 OK", {}, "g"));
    srv.start();
    vorn::HttpClient client;
    vorn::HttpResponse rsp;
    rsp.set_header("X-Kept", "1");
    ASSERT_EQ(client.send_request(srv.url("/u"), rsp, 5), 0);
    EXPECT_EQ(static_cast<int>(rsp.status().code()), 202);
    EXPECT_EQ(
        std::string(reinterpret_cast<const char*>(rsp.content().data()), rsp.content().size()),
        "u");
    EXPECT_TRUE(rsp.has_header("X-Kept"));

    vorn::HttpRequest post;
    post.method(vorn::HttpRequest::Method(vorn::HttpRequest::Method::POST));
    post.uri("/p");
    post.set_header("Host", srv.host_port());
    post.append_parameter("a b", "1");
    post.append_parameter("c", "2&");
    ASSERT_EQ(client.send_request(post, rsp, 5), 0);

    vorn::HttpRequest get1;
    get1.method(vorn::HttpRequest::Method(vorn::HttpRequest::Method::GET));
    get1.uri("/g");
    get1.set_header("Host", srv.host_port());
    get1.append_parameter("a b", "1");
    get1.append_parameter("c", "2&");
    ASSERT_EQ(client.send_request(get1, rsp, 5), 0);

    const auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].rfind("GET /u HTTP/1.0\r\n", 0), 0u);
    EXPECT_NE(reqs[0].find("Connection: close\r\n"), std::string::npos);
    EXPECT_EQ(reqs[1].rfind("POST /p HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(reqs[1].substr(reqs[1].size() - 14), "a%20b=1&c=2%26");
    EXPECT_EQ(reqs[2].rfind("GET /g?a%20b=1&c=2%26 HTTP/1.1\r\n", 0), 0u);
}

// Runs on the network thread: caps the shared pool at two connections.
void cap_pool_at_two(vorn::NetThreadManager* mgr, void* closure) {
    mgr->connection_pool().reset_options(vorn::HttpConnectionPoolOptions().connections_max(2));
    static_cast<std::atomic<bool>*>(closure)->store(true);
}

// Runs on the network thread: how many requests wait in the pool's queues.
void count_queued(vorn::NetThreadManager* mgr, void* closure) {
    static_cast<std::atomic<int>*>(closure)->store(
        static_cast<int>(mgr->connection_pool().impl().total_queued()));
}

int queued_requests() {
    std::atomic<int> n{-1};
    vorn::NetThreadManager::post_task(&count_queued, &n);
    qv_test::wait_until([&] { return n.load() >= 0; });
    return n.load();
}

// cleanup() stops the network thread under three requests: one waiting for
// its header, one streaming its body, one queued in the pool. Each caller
// is woken with an error, and the clients are destroyed afterwards without
// touching the loop that went with the thread. The stopper holds
// vorn_global_lock_r, as a caller may.
TEST_F(HttpClientTest, CleanupWakesRequestsInFlightWithAnError) {
    HttpScriptServer srv;
    srv.on_connection().read_request();  // never answered
    srv.on_connection().read_request().send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234");
    srv.start();
    std::atomic<bool> capped{false};
    vorn::NetThreadManager::post_task(&cap_pool_at_two, &capped);
    ASSERT_TRUE(qv_test::wait_until([&] { return capped.load(); }));

    auto* waiting = new vorn::HttpClient();
    vorn::HttpResponse2* waiting_rsp = nullptr;
    std::thread waiter([&] { waiting_rsp = waiting->get(srv.url("/wait")); });
    ASSERT_TRUE(qv_test::wait_until([&] { return srv.requests().size() == 1; }));

    auto* streaming = new vorn::HttpClient();
    vorn::HttpResponse2* streaming_rsp = streaming->get(srv.url("/stream"));
    ASSERT_NE(streaming_rsp, nullptr);
    EXPECT_EQ(streaming_rsp->status(), 200);

    auto* queued = new vorn::HttpClient();
    vorn::HttpResponse2* queued_rsp = nullptr;
    std::thread queuer([&] { queued_rsp = queued->get(srv.url("/queued")); });
    ASSERT_TRUE(qv_test::wait_until([&] { return queued_requests() == 1; }));

    {
        qv_test::HangGuard guard("cleanup() and the callers of requests in flight", 10);
        pthread_mutex_lock(&vorn::vorn_global_lock_r);
        vorn::NetThreadManager::cleanup();
        pthread_mutex_unlock(&vorn::vorn_global_lock_r);
        waiter.join();
        queuer.join();
    }
    for (vorn::HttpResponse2* r : {waiting_rsp, queued_rsp}) {
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->status(), vorn::HTTPSTATUS_SOCKET_ERROR);
        EXPECT_EQ(r->reason(), "socket error host: " + srv.host_port() + " e: 125");
        EXPECT_EQ(r->body().status(), vorn::HTTPCONTENTSTATUS_ERROR);
    }
    std::string got;
    char buf[16];
    int n;
    while ((n = streaming_rsp->body().read(buf, sizeof(buf))) > 0) got.append(buf, n);
    EXPECT_EQ(got, "01234");
    EXPECT_EQ(n, -1);
    delete waiting;
    delete streaming;
    delete queued;
    EXPECT_EQ(srv.requests().size(), 2u);
}

// Runs on the network thread: holds it until the gate opens.
void hold_network_thread(vorn::NetThreadManager*, void* closure) {
    auto* gate = static_cast<std::atomic<int>*>(closure);
    gate->store(1);
    while (gate->load() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A caller that posts (send_body) while cleanup() holds the manager lock must
// not hold its client's lock meanwhile: the network thread, stopping the
// pool, hands that client its error under that lock.
TEST_F(HttpClientTest, PostingDuringCleanupDoesNotHoldTheClientsLock) {
    HttpScriptServer srv;
    srv.on_connection().read_request().send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234");
    srv.start();
    vorn::HttpClient client;
    ASSERT_NE(client.request(get(srv.url("/stream"))), nullptr);  // its body still arriving
    std::atomic<int> gate{0};
    vorn::NetThreadManager::post_task(&hold_network_thread, &gate);
    ASSERT_TRUE(qv_test::wait_until([&] { return gate.load() == 1; }));
    qv_test::HangGuard guard("cleanup() beside a caller posting to the network thread", 10);
    std::thread stopper([] { vorn::NetThreadManager::cleanup(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // cleanup() waits now
    std::thread poster([&] { client.send_body("y", 1, vorn::HTTPCONTENTSTATUS_COMPLETE); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the poster waits to post
    gate = 2;
    stopper.join();
    poster.join();
    EXPECT_EQ(client.response()->body().status(), vorn::HTTPCONTENTSTATUS_ERROR);
}

struct OnNetworkThread {
    vorn::HttpClient* client;
    std::string url;
    int body_rc = -1;
    int header_rc = -1;
    vorn::HttpResponse2* rsp = nullptr;
    std::atomic<bool> done{false};
};

// Runs on the network thread: the blocking calls, with a request in flight.
void blocking_calls_on_network_thread(vorn::NetThreadManager*, void* closure) {
    OnNetworkThread* t = static_cast<OnNetworkThread*>(closure);
    t->body_rc = t->client->send_body("x", 1, vorn::HTTPCONTENTSTATUS_COMPLETE);
    t->rsp = t->client->response();
    vorn::HttpRequest2 req;
    req.url().reset(t->url);
    t->header_rc = t->client->send_request(req);
    t->client->cancel();  // the pool is this thread's own: cancelled at once
    t->done = true;
}

// A task (or pool delegate) on the network thread that makes a blocking call
// would wait for work only that thread can do: refused with an ERROR line
// (EDEADLK, or no response), and cancel() runs there at once.
TEST_F(HttpClientTest, BlockingCallsOnTheNetworkThreadAreRefused) {
    HttpScriptServer srv;
    srv.on_connection().read_request();  // never answered
    srv.start();
    vorn::HttpClient client;
    vorn::HttpRequest2 post = get(srv.url("/p"));
    post.method(vorn::HTTPMETHOD_POST);
    ASSERT_EQ(client.send_header(post, vorn::HTTPCONTENTSTATUS_CONTINUE), 0);
    OnNetworkThread t;
    t.client = &client;
    t.url = srv.url("/again");
    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    {
        qv_test::HangGuard guard("blocking HttpClient calls on the network thread", 10);
        vorn::NetThreadManager::post_task(&blocking_calls_on_network_thread, &t);
        ASSERT_TRUE(qv_test::wait_until([&] { return t.done.load(); }, 8000));
    }
    EXPECT_EQ(t.body_rc, EDEADLK);
    EXPECT_EQ(t.rsp, nullptr);
    EXPECT_EQ(t.header_rc, EDEADLK);
    EXPECT_EQ(log.snapshot(),
              (std::vector<std::string>{
                  "HttpClient::send_body() called on the network thread: refused",
                  "HttpClient::response() called on the network thread: refused",
                  "HttpClient::send_header() called on the network thread: refused"}));
    EXPECT_EQ(client.try_response(0), nullptr);  // cancelled: no request left
    EXPECT_EQ(client.response(), nullptr);
}

}  // namespace

namespace {

struct GetOnNetworkThread {
    vorn::HttpClient* client;
    std::string url;
    vorn::HttpResponse2* got = nullptr;
    vorn::HttpResponse2* rsp = nullptr;
    vorn::HttpResponse2* tried = nullptr;
    std::atomic<bool> done{false};
};

// Runs on the network thread: a whole request, then the answer's readers.
void get_on_network_thread(vorn::NetThreadManager*, void* closure) {
    GetOnNetworkThread* t = static_cast<GetOnNetworkThread*>(closure);
    t->got = t->client->get(t->url);
    t->rsp = t->client->response();
    t->tried = t->client->try_response(0);
    t->done = true;
}

// A request refused on the network thread returns null like any refused
// request, and leaves none in progress: the request before it, answered or
// still in flight, is not read back as its answer, there or afterwards from
// the application.
TEST_F(HttpClientTest, RequestRefusedOnTheNetworkThreadLeavesNoEarlierAnswer) {
    const std::string first = HttpScriptServer::response("HTTP/1.1 200 OK", {}, "/first");
    const std::string third = HttpScriptServer::response("HTTP/1.1 200 OK", {}, "/third");
    for (bool answered : {true, false}) {
        SCOPED_TRACE(answered ? "the earlier request answered" : "the earlier request in flight");
        HttpScriptServer srv;
        if (answered) {
            srv.on_connection().respond(first).respond(third);
        } else {
            srv.on_connection().read_request().pause_ms(300).send(first);
            srv.on_connection().respond(third);
        }
        srv.start();
        vorn::HttpClient client;
        if (answered) {
            vorn::HttpResponse2* r = client.get(srv.url("/first"));
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(r->status(), 200);
            EXPECT_EQ(body_of(r), "/first");
        } else {
            ASSERT_EQ(client.send_request(get(srv.url("/first"))), 0);
            // In flight: the server has it (a refusal that came first could
            // cancel it before it left), its answer not yet sent.
            ASSERT_TRUE(qv_test::wait_until([&] { return srv.requests().size() == 1; }, 8000));
        }
        vorn::HttpResponse2 stale;
        GetOnNetworkThread t;
        t.client = &client;
        t.url = srv.url("/second");
        t.got = t.rsp = t.tried = &stale;
        {
            qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
            qv_test::HangGuard guard("a request refused on the network thread", 10);
            vorn::NetThreadManager::post_task(&get_on_network_thread, &t);
            ASSERT_TRUE(qv_test::wait_until([&] { return t.done.load(); }, 8000));
            EXPECT_EQ(log.snapshot(),
                      (std::vector<std::string>{
                          "HttpClient::send_header() called on the network thread: refused"}));
        }
        EXPECT_EQ(t.got, nullptr);
        EXPECT_EQ(t.rsp, nullptr);
        EXPECT_EQ(t.tried, nullptr);
        {
            qv_test::HangGuard guard("response() after a refused request", 10);
            EXPECT_EQ(client.response(), nullptr);
        }
        EXPECT_EQ(client.try_response(0), nullptr);
        // The client serves the next request as usual.
        vorn::HttpResponse2* r = client.get(srv.url("/third"));
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(body_of(r), "/third");
        EXPECT_EQ(srv.requests().size(), 2u);
    }
}

}  // namespace
