// The per-request handler classes in a real HttpService, driven by raw
// loopback clients. Pool handlers: an answer written in pieces from a
// worker (through the loop) with the worker's log line starting with the
// request key, one that never writes (complete 200), one that leaves its
// answer open (ends in error), one that throws, one cancelled while it runs,
// one run while the loop's thread holds vorn_global_lock_r, one that holds
// that lock around its answer while other clients' requests come in, one
// that runs on after the service is destroyed, and the grouping key. Loop handlers:
// on_query through GET and form POSTs, a body that ends in error, a second
// deferred_delete, and name() and is_async() overridden in their declared
// form.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http_service_test_util.h"
#include "hxqa_test_client.h"
#include "qv_hang_guard.h"
#include "qv_log_capture.h"
#include "vorn/server/vorn_HttpHandler.h"
#include "vorn/server/vorn_HttpService.h"
#include "vorn/server/vorn_HttpServiceHandlers.h"
#include "vorn/sys/vorn_Lockable.h"
#include "vorn/sys/vorn_sys_mutex.h"

namespace {

using qv_hxqa_test::Client;
using qv_hxqa_test::Reply;
using vorn::HttpContext;

const vorn::HttpContentStatus kHxpContinue = vorn::HTTPCONTENTSTATUS_CONTINUE;
const vorn::HttpContentStatus kHxpComplete = vorn::HTTPCONTENTSTATUS_COMPLETE;

// Notes the requests whose connection let go of them.
class HxpService : public vorn::HttpService {
public:
    explicit HxpService(const Options& o) : vorn::HttpService(o) {}
    int ended = 0;
    void on_end_request(HttpContext& ctx) override {
        (void)ctx;
        ++ended;
    }
};

// Writes header and two pieces from its worker, logging on the way.
class HxpPiecesHandler : public vorn::HttpHandler {
public:
    using vorn::HttpHandler::HttpHandler;
    static std::atomic<bool> ran_on_loop;
    static pthread_t loop_thread;
    static std::atomic<int> results;  // sum of the three results
    void on_get() override {
        ran_on_loop = pthread_equal(pthread_self(), loop_thread) != 0;
        VORN_INFO("worker says hi");
        vorn::HttpResponse2& rsp = context().response();
        rsp.header().set_helper("X-Worker", "1");
        int sum = context().send_header(rsp, kHxpContinue);
        sum += context().send_body("part1", 5, kHxpContinue);
        sum += context().send_body("part2", 5, kHxpComplete);
        results = sum;
    }
};
std::atomic<bool> HxpPiecesHandler::ran_on_loop(true);
pthread_t HxpPiecesHandler::loop_thread;
std::atomic<int> HxpPiecesHandler::results(-1);

class HxpSilentWorker : public vorn::HttpHandler {
public:
    using vorn::HttpHandler::HttpHandler;
    void on_get() override {}
};

class HxpOpenWorker : public vorn::HttpHandler {
public:
    using vorn::HttpHandler::HttpHandler;
    void on_get() override { context().send_header(context().response(), kHxpContinue); }
};

class HxpThrowingWorker : public vorn::HttpHandler {
public:
    using vorn::HttpHandler::HttpHandler;
    void on_get() override { throw std::runtime_error("worker boom"); }
};

// Runs until released, asking for its peer meanwhile (the loop may end the
// request and destroy its connection at any time), then tries to answer.
class HxpBlockedWorker : public vorn::HttpHandler {
public:
    using vorn::HttpHandler::HttpHandler;
    static std::atomic<bool> started, release, peer_known, peer_lost;
    static std::atomic<int> late_result, completes, destroyed;
    ~HxpBlockedWorker() override { ++destroyed; }
    void on_get() override {
        started = true;
        for (int i = 0; i < 2000 && !release; ++i) {
            std::string peer;
            if (context().get_peer_addr(&peer) && peer.rfind("127.0.0.1:", 0) == 0)
                peer_known = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::string peer = "kept";
        peer_lost = !context().get_peer_addr(&peer) && peer == "kept";
        late_result = context().send_body("late", 4, kHxpComplete);
    }
    void complete() override {
        ++completes;
        vorn::HttpHandler::complete();
    }
};
std::atomic<bool> HxpBlockedWorker::started(false), HxpBlockedWorker::release(false),
    HxpBlockedWorker::peer_known(false), HxpBlockedWorker::peer_lost(false);
std::atomic<int> HxpBlockedWorker::late_result(-1), HxpBlockedWorker::completes(0),
    HxpBlockedWorker::destroyed(0);

// Answers from its worker and counts its destruction (after its task has
// returned from execute()).
class HxpLockFreeWorker : public vorn::HttpHandler {
public:
    using vorn::HttpHandler::HttpHandler;
    static std::atomic<int> destroyed;
    ~HxpLockFreeWorker() override { ++destroyed; }
    void on_get() override { context().send_body("w", 1, kHxpComplete); }
};
std::atomic<int> HxpLockFreeWorker::destroyed(0);

// Holds vorn_global_lock_r around its answer (any code may hold it) and
// answers once the requests sent meanwhile have been answered (3 s at most).
class HxpLockHolder : public vorn::HttpHandler {
public:
    using vorn::HttpHandler::HttpHandler;
    static std::atomic<bool> holding, others_done;
    void on_get() override {
        vorn::ScopedLock<pthread_mutex_t> guard(vorn::vorn_global_lock_r);
        holding = true;
        qv_test::wait_until([] { return others_done.load(); });
        context().send_body("held", 4, kHxpComplete);
    }
};
std::atomic<bool> HxpLockHolder::holding(false), HxpLockHolder::others_done(false);

// A loop handler with on_query only.
class HxpQueryHandler : public vorn::HttpAsyncHandler {
public:
    using vorn::HttpAsyncHandler::HttpAsyncHandler;
    static int destroyed;
    ~HxpQueryHandler() override { ++destroyed; }
    void on_query() override {
        std::string p;
        context().request().query_map().get("p", &p);
        const std::string body = "q:" + p;
        context().send_body(body.data(), body.size(), kHxpComplete);
    }
};
int HxpQueryHandler::destroyed = 0;

// A loop handler that counts on_request and asks twice for its deletion.
class HxpTwiceHandler : public vorn::HttpAsyncHandler {
public:
    using vorn::HttpAsyncHandler::HttpAsyncHandler;
    static int destroyed, requests;
    ~HxpTwiceHandler() override { ++destroyed; }
    void on_request() override {
        ++requests;
        vorn::HttpAsyncHandler::on_request();
    }
    void on_get() override {
        context().send_body("x", 1, kHxpComplete);
        deferred_delete();
    }
    void on_post() override { context().send_body("y", 1, kHxpComplete); }
};
int HxpTwiceHandler::destroyed = 0;
int HxpTwiceHandler::requests = 0;

// Written as the handler interface declares them: name() and is_async()
// override, and the framework reaches both when the handler throws.
class HxpNamedThrower : public vorn::HttpAsyncHandler {
public:
    using vorn::HttpAsyncHandler::HttpAsyncHandler;
    static int asked_async;
    const char* name() override { return "HxpNamedThrower"; }
    bool is_async() override {
        ++asked_async;
        return true;
    }
    void on_get() override { throw std::runtime_error("loop boom"); }
};
int HxpNamedThrower::asked_async = 0;

void hxp_register(vorn::HttpService& svc, const char* route, vorn::HttpHandlerFactory factory) {
    vorn::HttpHandlerRegistration reg(route);
    reg.factory(factory);
    ASSERT_TRUE(svc.register_handler(reg));
}

std::unique_ptr<HxpService> hxp_service() {
    std::unique_ptr<HxpService> svc = qv_hxqa_test::start_service<HxpService>({"--threads", "4"});
    hxp_register(*svc, "/pieces", &vorn::hxqa_handler_factory<HxpPiecesHandler>);
    hxp_register(*svc, "/silent", &vorn::hxqa_handler_factory<HxpSilentWorker>);
    hxp_register(*svc, "/open", &vorn::hxqa_handler_factory<HxpOpenWorker>);
    hxp_register(*svc, "/throw", &vorn::hxqa_handler_factory<HxpThrowingWorker>);
    hxp_register(*svc, "/blocked", &vorn::hxqa_handler_factory<HxpBlockedWorker>);
    hxp_register(*svc, "/query", &vorn::hxqa_handler_factory<HxpQueryHandler>);
    hxp_register(*svc, "/twice", &vorn::hxqa_handler_factory<HxpTwiceHandler>);
    hxp_register(*svc, "/named", &vorn::hxqa_handler_factory<HxpNamedThrower>);
    hxp_register(*svc, "/lockfree", &vorn::hxqa_handler_factory<HxpLockFreeWorker>);
    hxp_register(*svc, "/holder", &vorn::hxqa_handler_factory<HxpLockHolder>);
    return svc;
}

void hxp_workers_answer_through_the_loop(HxpService* svc) {
    HxpPiecesHandler::loop_thread = pthread_self();
    qv_test::LogCapture log(vorn::VORN_LOG_INFO);

    Client client(*svc, svc->port(0));
    const Reply pieces = client.exchange("GET /pieces HTTP/1.1\r\n\r\n");
    const std::string key = pieces.header("X-Hxqa-Request-Key");
    EXPECT_EQ(pieces.raw,
              "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: "
              "keep-alive\r\nX-Hxqa-Request-Key: " +
                  key + "\r\nX-Worker: 1\r\n\r\n5\r\npart1\r\n5\r\npart2\r\n0\r\n\r\n");
    EXPECT_FALSE(HxpPiecesHandler::ran_on_loop);
    ASSERT_TRUE(qv_hxqa_test::pump_until(*svc, [] { return HxpPiecesHandler::results != -1; }));
    EXPECT_EQ(HxpPiecesHandler::results, 0);

    // Nothing written: the loop completes the default answer.
    const Reply silent = client.exchange("GET /silent HTTP/1.1\r\n\r\n");
    EXPECT_EQ(silent.raw,
              "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: keep-alive\r\n"
              "X-Hxqa-Request-Key: " +
                  silent.header("X-Hxqa-Request-Key") + "\r\n\r\n");

    // An exception: 500 and an ERROR line; the service goes on.
    const Reply thrown = client.exchange("GET /throw HTTP/1.1\r\n\r\n");
    const std::string thrown_key = thrown.header("X-Hxqa-Request-Key");
    EXPECT_EQ(thrown.raw,
              "HTTP/1.1 500 Service can't respond\r\nContent-Length: 0\r\n"
              "Connection: keep-alive\r\nX-Hxqa-Request-Key: " +
                  thrown_key + "\r\n\r\n");

    // An answer left open ends in error when the handler goes: header, a
    // close, no last chunk.
    Client open(*svc, svc->port(0));
    open.send("GET /open HTTP/1.1\r\n\r\n");
    const std::string raw = open.until_close();
    EXPECT_TRUE(open.eof());
    EXPECT_EQ(raw.find("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"), 0u) << raw;
    EXPECT_EQ(raw.find("\r\n\r\n") + 4, raw.size()) << raw;

    ASSERT_TRUE(qv_test::wait_until([&] {
        for (const std::string& line : log.snapshot())
            if (line.find("threw: worker boom") != std::string::npos) return true;
        return false;
    }));
    std::vector<std::string> ours;
    for (const std::string& line : log.snapshot())
        if (line.find("worker says hi") != std::string::npos ||
            line.find(" threw: ") != std::string::npos)
            ours.push_back(line);
    ASSERT_EQ(ours.size(), 2u);
    EXPECT_EQ(ours[0], key + " worker says hi");
    EXPECT_EQ(ours[1].find(thrown_key + " handler "), 0u) << ours[1];
    EXPECT_NE(ours[1].find("(anonymous namespace)::HxpThrowingWorker threw: worker boom"),
              std::string::npos)
        << ours[1];
}

void hxp_cancelled_worker_runs_on(HxpService* svc) {
    const int ended_before = svc->ended;
    Client client(*svc, svc->port(0));
    client.send("GET /blocked HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(qv_hxqa_test::pump_until(*svc, [] { return HxpBlockedWorker::started.load(); }));
    client.close();
    ASSERT_TRUE(qv_hxqa_test::pump_until(*svc, [&] { return svc->ended == ended_before + 1; }));
    HxpBlockedWorker::release = true;
    ASSERT_TRUE(
        qv_hxqa_test::pump_until(*svc, [] { return HxpBlockedWorker::destroyed.load() == 1; }));
    EXPECT_EQ(HxpBlockedWorker::late_result, 32);
    EXPECT_EQ(HxpBlockedWorker::completes, 0);
    EXPECT_TRUE(HxpBlockedWorker::peer_known);
    EXPECT_TRUE(HxpBlockedWorker::peer_lost);
}

void hxp_grouping() {
    struct Case {
        const char* name;
        std::string principal_user;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string group;
    };
    const Case cases[] = {
        {"principal", "ann", {{"x-tarn-username", "bob"}, {"x-tarn-serial", "7"}}, "ann"},
        {"user and serial", "", {{"X-Tarn-Username", "bob"}, {"X-Tarn-Serial", "7"}}, "bob-7"},
        {"user, empty serial", "", {{"x-tarn-username", "bob"}, {"x-tarn-serial", ""}}, "bob"},
        {"serial only", "", {{"x-tarn-serial", "7"}}, "-7"},
        {"neither", "", {}, "/group/path"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vorn::HttpRequest2 req;
        req.url().path("/group/path");
        if (!c.principal_user.empty()) req.principal().basic_auth(c.principal_user);
        for (const auto& h : c.headers) req.header().set_helper(h.first, h.second);
        req.body().status(kHxpComplete);
        HttpContext ctx(nullptr, nullptr, req, "GROUPKEY");
        HxpSilentWorker* h = new HxpSilentWorker(ctx);
        EXPECT_EQ(h->grouping(), c.group);
        EXPECT_FALSE(h->is_async());
        ctx.impl()->m_is_cancelled = true;  // nothing to end on destruction
        delete h;
        EXPECT_EQ(ctx.refcount(), 1);
        EXPECT_EQ(ctx.handler(), nullptr);
    }
}

// One service for the pool handler checks (each case costs a process).
TEST(HttpPoolHandler, AnswersGroupingAndCancellationOfWorkerHandlers) {
    std::unique_ptr<HxpService> svc = hxp_service();
    {
        SCOPED_TRACE("answers through the loop");
        hxp_workers_answer_through_the_loop(svc.get());
    }
    {
        SCOPED_TRACE("cancelled while running");
        hxp_cancelled_worker_runs_on(svc.get());
    }
    {
        SCOPED_TRACE("grouping");
        hxp_grouping();
    }
}

// The loop's thread holds vorn_global_lock_r throughout, as one deleting
// the loop (and so waiting for its pool) under that lock does: the worker's
// own task around the handler must not need the lock, or the answer never
// comes and the handler's task never ends.
TEST(HttpPoolHandler, WorkerRunsWhileTheLoopThreadHoldsTheGlobalLock) {
    std::unique_ptr<HxpService> svc = hxp_service();
    Client client(*svc, svc->port(0));
    vorn::ScopedLock<pthread_mutex_t> guard(vorn::vorn_global_lock_r);
    client.send("GET /lockfree HTTP/1.1\r\n\r\n");
    const Reply r = client.next_reply();
    EXPECT_EQ(r.status_line + "|" + r.body, "HTTP/1.1 200 OK|w");
    EXPECT_TRUE(
        qv_hxqa_test::pump_until(*svc, [] { return HxpLockFreeWorker::destroyed.load() == 1; }));
}

// A worker holds vorn_global_lock_r while its answer waits for the loop (a
// loop not in locking mode). Meanwhile the loop accepts two more clients,
// builds their requests' contexts, makes a pool handler and loop handlers,
// a loop handler asks for its service, and the loop handlers are deleted:
// none of it may wait for the lock, or no request is ever answered again.
TEST(HttpPoolHandler, OtherRequestsAreServedWhileAWorkerHoldsTheGlobalLockAroundItsAnswer) {
    std::unique_ptr<HxpService> svc = hxp_service();
    ASSERT_FALSE(svc->get_selector()->always_locks());
    qv_test::HangGuard hang("requests while a worker holds vorn_global_lock_r", 20);
    qv_test::HttpReply held, pooled, looped, stats;
    qv_test::drive_service(*svc, [&] {
        qv_test::HttpTestClient holder(svc->port(0));
        holder.send("GET /holder HTTP/1.1\r\n\r\n");
        if (qv_test::wait_until([] { return HxpLockHolder::holding.load(); })) {
            qv_test::HttpTestClient second(svc->port(0));
            pooled = second.get("/lockfree");
            qv_test::HttpTestClient third(svc->port(0));
            looped = third.get("/query?p=3");
            stats = third.get("/_/stats");  // the loop handler asks for its service()
        }
        HxpLockHolder::others_done = true;
        holder.read_reply(&held);
    });
    EXPECT_EQ(std::to_string(pooled.status) + " " + pooled.body, "200 w");
    EXPECT_EQ(std::to_string(looped.status) + " " + looped.body, "200 q:3");
    EXPECT_EQ(std::to_string(stats.status) + " " + stats.body, "200 connection count : 3\n");
    EXPECT_EQ(std::to_string(held.status) + " " + held.body, "200 held");
    EXPECT_EQ(HxpQueryHandler::destroyed, 1);
}

TEST(HttpLoopHandler, QueriesBodiesInErrorAndASecondDeletion) {
    std::unique_ptr<HxpService> svc = hxp_service();
    qv_test::LogCapture log(vorn::VORN_LOG_WARN);
    struct Case {
        const char* name;
        std::string request;
        std::string status_and_body;
    };
    const Case cases[] = {
        {"GET reaches on_query", "GET /query?p=g HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK|q:g"},
        {"form POST reaches on_query",
         "POST /query HTTP/1.1\r\nContent-Type: Application/X-WWW-Form-Urlencoded\r\n"
         "Content-Length: 3\r\n\r\np=v",
         "HTTP/1.1 200 OK|q:v"},
        {"a form with a character set is not one",
         "POST /query HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded; "
         "charset=utf-8\r\nContent-Length: 3\r\n\r\np=v",
         "HTTP/1.1 405 METHOD NOT ALLOWED|"},
        {"PUT", "PUT /query HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
         "HTTP/1.1 405 METHOD NOT ALLOWED|"},
    };
    Client client(*svc, svc->port(0));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply r = client.exchange(c.request);
        EXPECT_EQ(r.status_line + "|" + r.body, c.status_and_body);
        EXPECT_FALSE(r.has("Allow"));
    }
    qv_hxqa_test::pump_until(*svc, [] { return HxpQueryHandler::destroyed == 4; });
    EXPECT_EQ(HxpQueryHandler::destroyed, 4);

    // A body that ends in error: deleted without on_request.
    Client broken(*svc, svc->port(0));
    broken.send("POST /twice HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
    EXPECT_EQ(broken.quiet_for(30), "");
    broken.close();
    ASSERT_TRUE(qv_hxqa_test::pump_until(*svc, [] { return HxpTwiceHandler::destroyed == 1; }));
    EXPECT_EQ(HxpTwiceHandler::requests, 0);

    // A second deferred_delete: one WARN, one deletion.
    const Reply twice = client.exchange("GET /twice HTTP/1.1\r\n\r\n");
    EXPECT_EQ(twice.body, "x");
    qv_hxqa_test::pump_until(
        *svc, [] { return false; }, 50);
    EXPECT_EQ(HxpTwiceHandler::destroyed, 2);
    ASSERT_TRUE(qv_test::wait_until([&] { return !log.snapshot().empty(); }));
    const std::string key = twice.header("X-Hxqa-Request-Key");
    int warns = 0;
    for (const std::string& line : log.snapshot())
        if (line.find("already scheduled") != std::string::npos) {
            ++warns;
            EXPECT_EQ(line.find(key + " HttpAsyncHandler::deferred_delete(): handler 0x"), 0u)
                << line;
            EXPECT_EQ(line.substr(line.size() - 38), " already scheduled for deferred delete");
        }
    EXPECT_EQ(warns, 1);

    // A handler that names itself is named in the ERROR line of its exception.
    const Reply named = client.exchange("GET /named HTTP/1.1\r\n\r\n");
    EXPECT_EQ(named.status_line, "HTTP/1.1 500 Service can't respond");
    const std::string named_line =
        named.header("X-Hxqa-Request-Key") + " handler HxpNamedThrower threw: loop boom";
    EXPECT_TRUE(qv_test::wait_until([&] {
        for (const std::string& line : log.snapshot())
            if (line == named_line) return true;
        return false;
    }));
    EXPECT_GE(HxpNamedThrower::asked_async, 1);
}

// Runs until let go (the test destroys the service meanwhile).
class HxpGateWorker : public vorn::HttpHandler {
public:
    using vorn::HttpHandler::HttpHandler;
    static std::atomic<bool> inside, go;
    void on_get() override {
        inside = true;
        while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
};
std::atomic<bool> HxpGateWorker::inside(false), HxpGateWorker::go(false);

// A handler that runs on while the service is destroyed leaves no request
// in its thread's slot: the thread, ending after the handler is gone, has
// nothing to report.
TEST(HttpPoolHandler, AHandlerThatOutlivesTheServiceLeavesItsThreadsSlotEmpty) {
    std::unique_ptr<HxpService> svc = hxp_service();
    vorn::HttpRequest2 req;
    req.url().path("/gate");
    req.method(vorn::HTTPMETHOD_GET);
    req.body().status(kHxpComplete);
    HxpGateWorker* h = nullptr;
    {
        HttpContext ctx(nullptr, nullptr, req, "GATEKEY");
        h = new HxpGateWorker(ctx);
    }
    std::atomic<bool> ran(false), gone(false);
    std::thread worker([&] {
        h->execute();
        ran = true;
        while (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!HxpGateWorker::inside) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    svc.reset();
    HxpGateWorker::go = true;
    while (!ran) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    h->context().impl()->m_is_cancelled = true;  // nothing to end on destruction
    delete h;
    gone = true;
    worker.join();
}

}  // namespace
