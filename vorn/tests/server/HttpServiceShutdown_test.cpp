// The HTTP service's v1 registration and graceful shut-down, one service per
// process against loopback peers: the registry (a scripted server named by
// HXQA_DIRECTORY_EDIT_URL) hears the announcement at listen and the
// withdrawal at shut-down with their exact parameters and log lines, and a
// registry that refuses (404) or hangs up leaves the port closed; TERMINATE
// from a bus peer, SIGTERM and the shutdown route drain idle and busy
// connections, the primary port before the secondary; a second shut-down
// only withdraws again; clean-up and destruction release routes, ports, the
// shipper and a shut-down still polling; whole programs end with status 0
// (death tests).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http_service_test_util.h"
#include "qv_bus_test_util.h"
#include "qv_http_script_server.h"
#include "qv_log_capture.h"
#include "qv_socket_test_util.h"
#include "qv_test_util.h"
#include "vorn/bus/vorn_PostOffice.h"
#include "vorn/server/vorn_HttpContext.h"
#include "vorn/server/vorn_HttpHandler.h"
#include "vorn/server/vorn_HttpService.h"
#include "vorn/server/vorn_HttpServiceHandlers.h"
#include "vorn/server/vorn_HxqaHttpServerConnection.h"
#include "vorn/sys/vorn_sys_errno.h"

using qv_test::BusPeer;
using qv_test::HttpReply;
using qv_test::HttpScriptServer;
using qv_test::HttpTestClient;
using qv_test::ScopedEnv;
using qv_test::SvcArgv;
using vorn::HttpHandlerRegistration;
using vorn::HttpService;
using vorn::Service2;

namespace {

// ---------------------------------------------------------------------------
// The registry's side: a request line's path and decoded parameters.

int shut_hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string shut_decode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && shut_hex(s[i + 1]) >= 0 && shut_hex(s[i + 2]) >= 0) {
            out += static_cast<char>(shut_hex(s[i + 1]) * 16 + shut_hex(s[i + 2]));
            i += 2;
        } else {
            out += s[i] == '+' ? ' ' : s[i];
        }
    }
    return out;
}

struct ShutQuery {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> params;
    std::string value(const std::string& name) const {
        for (const auto& p : params)
            if (p.first == name) return p.second;
        return "<missing>";
    }
};

ShutQuery shut_parse(const std::string& request) {
    ShutQuery q;
    const size_t sp1 = request.find(' ');
    const size_t sp2 = request.find(' ', sp1 + 1);
    q.method = request.substr(0, sp1);
    const std::string target = request.substr(sp1 + 1, sp2 - sp1 - 1);
    const size_t mark = target.find('?');
    q.path = target.substr(0, mark);
    if (mark == std::string::npos) return q;
    const std::string query = target.substr(mark + 1);
    for (size_t start = 0; start <= query.size();) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string pair = query.substr(start, end - start);
        const size_t eq = pair.find('=');
        q.params.emplace_back(shut_decode(pair.substr(0, eq)),
                              eq == std::string::npos ? "" : shut_decode(pair.substr(eq + 1)));
        start = end + 1;
    }
    return q;
}

// The registry call of service "quote" in table "tbl", cluster 2: its 17
// parameters exactly, the time stamp between `from` and now.
void shut_expect_registry_call(const std::string& request, const std::string& host,
                               unsigned short port, const char* status, long from) {
    const ShutQuery q = shut_parse(request);
    EXPECT_EQ(q.method, "GET");
    EXPECT_EQ(q.path, "/config/editservice");
    EXPECT_EQ(request.find(" HTTP/1.1\r\n"), request.find(' ', q.method.size() + 1));
    const std::map<std::string, std::string> expected{
        {"URL", "/tbl/service/quote"},
        {"AUTH", "0"},
        {"CLUSTERAFFINITY", "2"},
        {"HOSTNAME", host},
        {"REWRITETOURL", "/"},
        {"PORT", std::to_string(port)},
        {"STATUS", status},
        {"CLUSTER", "2"},
        {"CTIMEOUT", "5000"},
        {"RTIMEOUT", "60000"},
        {"OWNER", "hxqa"},
        {"TESTURL", "http://[hostname]:[port]/checkstatus"},
        {"TESTTIMEOUT", "5000"},
        {"NOUSERSERIALPREF", "0"},
        {"HTTPRESPONSECACHING", "0"},
        {"PLATFORM", "DROVA"},
    };
    EXPECT_EQ(q.params.size(), 17u) << request;
    for (const auto& e : expected) EXPECT_EQ(q.value(e.first), e.second) << e.first;
    const long stamp = std::atol(q.value("TIMESTAMP").c_str());
    EXPECT_GE(stamp, from);
    EXPECT_LE(stamp, static_cast<long>(std::time(nullptr)));
}

// ---------------------------------------------------------------------------
// The service's side

// Counts its completions; passes them on (the loop exits) unless held.
class ShutTestService : public HttpService {
public:
    using HttpService::HttpService;
    void on_shutdown_complete() override {
        ++completions;
        HttpService::on_shutdown_complete();
    }
    std::atomic<int> completions{0};
};

// "/slow": the header and a first chunk at once, the rest when the test
// finishes it on the loop (or never).
std::atomic<int> g_shut_slow_started{0};
vorn::HttpContext* g_shut_slow_ctx = nullptr;

class ShutSlowHandler : public vorn::HttpAsyncHandler {
public:
    using vorn::HttpAsyncHandler::HttpAsyncHandler;
    void on_get() override {
        context().send_body("part1\n", 6, vorn::HTTPCONTENTSTATUS_CONTINUE);
        g_shut_slow_ctx = new vorn::HttpContext(context());
        ++g_shut_slow_started;
    }
};

void shut_finish_slow() {
    g_shut_slow_ctx->send_body("part2\n", 6, vorn::HTTPCONTENTSTATUS_COMPLETE);
    delete g_shut_slow_ctx;
    g_shut_slow_ctx = nullptr;
}

bool shut_register_slow(HttpService& svc) {
    return svc.register_handler(
        HttpHandlerRegistration("/slow").factory(&vorn::hxqa_handler_factory<ShutSlowHandler>));
}

const char kShutSlowRequest[] = "GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// Position of the first line equal to `text`, or -1.
long shut_line_at(const std::vector<std::string>& lines, const std::string& text) {
    const auto it = std::find(lines.begin(), lines.end(), text);
    return it == lines.end() ? -1 : static_cast<long>(it - lines.begin());
}

// Whether the peer ends the stream within `ms`, bytes before the end read
// and dropped.
bool shut_eof_within(HttpTestClient& c, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        if (c.closed_by_peer(static_cast<int>(left.count()))) return true;
    }
}

// A port nobody listens on right now.
unsigned short shut_free_tcp_port() {
    unsigned short port = 0;
    ::close(qv_test::open_loopback_listener(1, &port, "free port"));
    return port;
}

// The bus on a port of its own with a peer on it; log records delivered on
// the thread that logs.
class HttpServiceShutdownTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_bus_port = qv_test::free_udp_port();
        ASSERT_EQ(vorn::PostOffice::set_listen_address(qv_test::kBusGroup, m_bus_port), 0);
        m_peer.reset(new BusPeer(m_bus_port));
    }
    ScopedEnv m_sync_log{"LOGGER_ASYNC", std::string("0")};
    unsigned short m_bus_port = 0;
    std::unique_ptr<BusPeer> m_peer;
};

}  // namespace

TEST_F(HttpServiceShutdownTest, RegistryHearsListenAndShutdownAndTerminateEndsAnIdleService) {
    HttpScriptServer registry;
    for (int i = 0; i < 3; ++i)
        registry.on_connection().respond(HttpScriptServer::response("HTTP/1.1 200 OK", {}, "OK"));
    registry.start();
    ScopedEnv edit("HXQA_DIRECTORY_EDIT_URL", registry.url("/config/editservice"));
    ScopedEnv listing("HXQA_SERVICES_V1_URL", std::string("http://listing.test.invalid/v1/"));
    qv_test::LogCapture log(vorn::VORN_LOG_ALL);
    SvcArgv a{"regsvc",    "--register", "v1",        "--table", "tbl",
              "--cluster", "2",          "--service", "quote"};
    ShutTestService svc{HttpService::Options(a.argc(), a.argv())};
    const long from = static_cast<long>(std::time(nullptr));
    // At log level ALL the start names the testing addresses, the
    // registry's listing among them.
    const vorn::LogLevel level = vorn::Logger::log_level(vorn::VORN_LOG_ALL);
    ASSERT_EQ(svc.start(), 0);
    vorn::Logger::log_level(level);
    const unsigned short port = svc.port(0);
    const std::string p = std::to_string(port);
    ASSERT_EQ(registry.requests().size(), 1u);
    shut_expect_registry_call(registry.requests()[0], svc.hostname(), port, "2", from);
    EXPECT_GE(shut_line_at(log.lines(),
                           "v1 registration for service: quote url: "
                           "/tbl/service/quote table: tbl port: " +
                               p),
              0);
    EXPECT_GE(shut_line_at(log.lines(),
                           "    http://listing.test.invalid/v1/tbl/service/quote?homecluster=2\n"),
              0);

    // TERMINATE from a bus peer: withdrawn, drained (nothing to wait for), ended.
    Service2::set_exit_code(5);
    log.clear();
    EXPECT_TRUE(qv_test::drive_service(
        svc,
        [&] {
            m_peer->send(BusPeer::make(std::to_string(::getpid()), "regsvc", "TERMINATE.NOW", "7"));
        },
        true));
    EXPECT_EQ(svc.completions.load(), 1);
    ASSERT_EQ(registry.requests().size(), 2u);
    shut_expect_registry_call(registry.requests()[1], svc.hostname(), port, "3", from);
    const std::vector<std::string> expected{
        "terminate f: 999999:peer s: TERMINATE.NOW b: 7",
        "v1 deregistration for service: quote url: /tbl/service/quote table: tbl port: " + p,
        "adding primary server port: " + p,
        "shutting down primary ports",
        "shutting down server on port: " + p,
        "shutdown step 1 port " + p + " -- closing server",
        "shutdown step 1 port " + p + " -- closing server complete",
        "shutdown step 2 port " + p + " -- draining connections",
        "shutdown step 2 port " + p + " -- draining connections complete",
        "HttpService::check_shutdown_complete()",
        "checking primaries",
        "server on port 0 has 0 outstanding connections",
        "before erase",
        "after erase",
        "primaries complete - checking secondaries",
        "shutting down secondary ports",
        "shutdown complete - firing on_shutdown_complete()",
        "HttpServer::on_shutdown_complete() - calling this->exit(0)",
    };
    const long first = shut_line_at(log.lines(), expected.front());
    ASSERT_GE(first, 0);
    ASSERT_GE(log.lines().size(), first + expected.size());
    EXPECT_EQ(std::vector<std::string>(log.lines().begin() + first,
                                       log.lines().begin() + first + expected.size()),
              expected);
    EXPECT_EQ(svc.port(0), 0);
    EXPECT_FALSE(HttpTestClient(port).connected());

    // A second shut-down withdraws again (the port reads 0 now) and does
    // nothing more.
    svc.graceful_shutdown();
    ASSERT_EQ(registry.requests().size(), 3u);
    shut_expect_registry_call(registry.requests()[2], svc.hostname(), 0, "3", from);
    EXPECT_GE(shut_line_at(log.lines(), "application should only call graceful_shutdown() once"),
              0);
    EXPECT_EQ(svc.completions.load(), 1);

    // The skeleton's own end (exit code from the body) did not run.
    svc.stop();
    EXPECT_EQ(Service2::get_exit_code(), 0);
    BusPeer::Message reply;
    ASSERT_TRUE(m_peer->receive(&reply, "%REPLY.ACK."));
    EXPECT_EQ(reply.subject, "%REPLY.ACK.TERMINATE.NOW");
}

// A registry that trickles its answer holds neither the registration nor
// the withdrawal past the deadline: each fails as a transport error does,
// and the service goes on as after any failed call.
TEST_F(HttpServiceShutdownTest, TricklingRegistryIsGivenUpAtTheDeadline) {
    // Each answer would take about 8 s at one byte every 200 ms.
    const std::string answer = HttpScriptServer::response("HTTP/1.1 200 OK", {}, "OK");
    ASSERT_GE(answer.size(), 40u);
    HttpScriptServer registry;
    registry.on_connection().read_request().send(answer, 1, 200);
    registry.on_connection().respond(answer);
    registry.on_connection().read_request().send(answer, 1, 200);
    registry.start();
    ScopedEnv edit("HXQA_DIRECTORY_EDIT_URL", registry.url("/config/editservice"));
    qv_test::LogCapture log(vorn::VORN_LOG_INFO);
    SvcArgv a{"regsvc", "--register", "v1", "--table", "tbl", "--service", "quote"};
    ShutTestService svc{HttpService::Options(a.argc(), a.argv()).open_port_during_init(false)};
    EXPECT_EQ(svc.registry_deadline_sec(), 15u);
    svc.registry_deadline_sec(1);
    ASSERT_EQ(svc.start(), 0);

    auto seconds_of = [](const std::function<void()>& fn) {
        const auto t0 = std::chrono::steady_clock::now();
        fn();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    int rc = 0;
    EXPECT_LT(seconds_of([&] { rc = svc.listen(); }), 3.0);
    EXPECT_NE(rc, 0);
    EXPECT_GE(
        shut_line_at(log.lines(), "error registering service quote err: " + std::to_string(rc)), 0);
    EXPECT_EQ(svc.port(0), 0);

    ASSERT_EQ(svc.listen(), 0);  // the second answer comes at once
    const size_t errors_before = static_cast<size_t>(
        std::count_if(log.lines().begin(), log.lines().end(), [](const std::string& l) {
            return l.find("error registering service quote err: ") != std::string::npos;
        }));
    EXPECT_LT(seconds_of([&] { svc.graceful_shutdown(); }), 3.0);
    const size_t errors_after = static_cast<size_t>(
        std::count_if(log.lines().begin(), log.lines().end(), [](const std::string& l) {
            return l.find("error registering service quote err: ") != std::string::npos;
        }));
    EXPECT_EQ(errors_after, errors_before + 1);
    EXPECT_EQ(svc.completions.load(), 1);  // the shut-down went on
    svc.stop();
}

// A registry whose answer never ends: the registration reads at most 1 MiB
// of it, then fails naming the host and the limit, and the port stays
// closed.
TEST_F(HttpServiceShutdownTest, EndlessRegistryAnswerIsCutOffAtTheLimit) {
    HttpScriptServer registry;
    registry.on_connection()
        .read_request()
        .send("HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\n")
        .flood(64u << 20)
        .close();
    registry.start();
    ScopedEnv edit("HXQA_DIRECTORY_EDIT_URL", registry.url("/config/editservice"));
    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    SvcArgv a{"regsvc", "--register", "v1", "--table", "tbl", "--service", "quote"};
    ShutTestService svc{HttpService::Options(a.argc(), a.argv()).open_port_during_init(false)};
    ASSERT_EQ(svc.start(), 0);

    EXPECT_EQ(svc.listen(), vorn::SYS_ERROR_E2BIG);
    EXPECT_GE(shut_line_at(log.lines(), "answer from " + registry.host_port() +
                                            " exceeds the limit of 1048576 bytes"),
              0);
    EXPECT_GE(shut_line_at(log.lines(), "error registering service quote err: " +
                                            std::to_string(vorn::SYS_ERROR_E2BIG)),
              0);
    EXPECT_EQ(svc.port(0), 0);
    registry.stop();
    // What the client did not read waits in the two socket buffers at most.
    EXPECT_LT(registry.flooded_bytes(), 16u << 20);
    EXPECT_EQ(registry.requests().size(), 1u);
    svc.stop();
}

TEST_F(HttpServiceShutdownTest, RefusingRegistryLeavesThePortClosedAndAnUnlistenedServiceEnds) {
    HttpScriptServer registry;
    registry.on_connection().respond(
        HttpScriptServer::response("HTTP/1.1 404 Not Found", {}, "no such table"));
    registry.on_connection().read_request().close();
    registry.start();
    ScopedEnv edit("HXQA_DIRECTORY_EDIT_URL", registry.url("/config/editservice"));
    qv_test::LogCapture log(vorn::VORN_LOG_INFO);
    const unsigned short port = shut_free_tcp_port();
    SvcArgv a{"regsvc", "--register",         "all",       "--table", "tbl", "--cluster", "2",
              "--port", std::to_string(port), "--service", "quote"};
    ShutTestService svc{HttpService::Options(a.argc(), a.argv()).open_port_during_init(false)};
    ASSERT_EQ(svc.start(), 0);
    const long from = static_cast<long>(std::time(nullptr));

    EXPECT_EQ(svc.listen(), 404);
    EXPECT_GE(shut_line_at(log.lines(), "Error in de/registration service quotestatus: 404"), 0);
    EXPECT_EQ(svc.port(0), 0);
    EXPECT_FALSE(HttpTestClient(port).connected());

    // A registry that hangs up without an answer: the client's error.
    const int rc = svc.listen();
    EXPECT_NE(rc, 0);
    EXPECT_GE(
        shut_line_at(log.lines(), "error registering service quote err: " + std::to_string(rc)), 0);
    EXPECT_EQ(svc.port(0), 0);
    EXPECT_FALSE(HttpTestClient(port).connected());
    ASSERT_EQ(registry.requests().size(), 2u);
    for (const std::string& request : registry.requests())
        shut_expect_registry_call(request, svc.hostname(), port, "2", from);

    // Never listened: nothing to withdraw or drain, and the loop still ends.
    svc.graceful_shutdown();
    EXPECT_EQ(svc.completions.load(), 1);
    EXPECT_TRUE(svc.shutting_down());
    EXPECT_TRUE(qv_test::drive_service(
        svc, [] {}, true));
    EXPECT_EQ(registry.accept_count(), 2);
    svc.stop();
}

TEST_F(HttpServiceShutdownTest, SigtermDrainsThePrimaryPortBeforeTheSecondary) {
    HttpScriptServer registry;  // registration "none": never asked
    registry.start();
    ScopedEnv edit("HXQA_DIRECTORY_EDIT_URL", registry.url("/config/editservice"));
    qv_test::LogCapture log(vorn::VORN_LOG_INFO);
    SvcArgv a{"drainsvc"};
    ShutTestService svc{HttpService::Options(a.argc(), a.argv())};
    svc.shutdown_poll_interval_ms(30);
    ASSERT_TRUE(shut_register_slow(svc));
    ASSERT_EQ(svc.start(), 0);
    ASSERT_EQ(svc.add_server(0), 0);
    const unsigned short p1 = svc.port(0);
    const unsigned short p2 = svc.port(1);

    const bool ended = qv_test::drive_service(
        svc,
        [&] {
            HttpTestClient idle1(p1);
            EXPECT_EQ(idle1.get("/checkstatus").body, "OK\n");
            HttpTestClient busy(p1);
            ASSERT_TRUE(busy.send(kShutSlowRequest));
            ASSERT_TRUE(qv_test::wait_until([] { return g_shut_slow_started.load() == 1; }));
            HttpTestClient idle2(p2);
            EXPECT_EQ(idle2.get("/checkstatus").body, "OK\n");

            ::kill(::getpid(), SIGTERM);
            EXPECT_TRUE(idle1.closed_by_peer());  // idle on the primary: at once
            EXPECT_FALSE(HttpTestClient(p1).connected());
            // The secondary serves its old and new connections meanwhile,
            // over several polls.
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            EXPECT_EQ(idle2.get("/checkstatus").body, "OK\n");
            {
                HttpTestClient fresh(p2);
                EXPECT_EQ(fresh.get("/_/status").body, "OK\n");
            }
            EXPECT_EQ(svc.completions.load(), 0);

            // The busy response, begun before, goes out whole; then its
            // connection, and the secondary's, close.
            qv_test::on_loop(svc, &shut_finish_slow);
            HttpReply r;
            ASSERT_TRUE(busy.read_reply(&r));
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.body, "part1\npart2\n");
            EXPECT_TRUE(busy.closed_by_peer());
            EXPECT_TRUE(idle2.closed_by_peer());
        },
        true);
    EXPECT_TRUE(ended);
    EXPECT_EQ(svc.completions.load(), 1);
    EXPECT_EQ(registry.accept_count(), 0);

    const std::vector<std::string>& lines = log.lines();
    for (const std::string& text : std::vector<std::string>{
             "terminate f:  s: TERMINATE.SIGNAL b: ",
             "adding secondary server port: " + std::to_string(p2),
             "server port 0 connection #1 request outstanding? 0 url: <null>",
             "closing idle connection",
             "server port 0 connection #2 request outstanding? 1 url: /slow",
             "marking connection for close once response is sent",
             "server on port 0 has 1 outstanding connections",
             "waiting for connections to drain; setting graceful shutdown timer",
             "framework graceful shutdown complete, clearing shutdown timer",
         })
        EXPECT_GE(shut_line_at(lines, text), 0) << text;
    const long primaries = shut_line_at(lines, "shutting down primary ports");
    const long first_poll = shut_line_at(lines, "HttpService::on_shutdown_timer()");
    const long secondaries = shut_line_at(lines, "shutting down secondary ports");
    EXPECT_GE(primaries, 0);
    EXPECT_GT(first_poll, primaries);
    EXPECT_GT(secondaries, first_poll);
    EXPECT_GT(
        shut_line_at(lines, "shutdown step 1 port " + std::to_string(p2) + " -- closing server"),
        secondaries);
    svc.stop();
    EXPECT_EQ(Service2::get_exit_code(), 0);
}

namespace {

// Drives shut-down steps of its own through the service's protected ones.
class ShutOwnStepsService : public ShutTestService {
public:
    using ShutTestService::ShutTestService;
    void close_port(std::size_t i) { shutdown_server(servers()[i]); }
    void drain_port(std::size_t i) { drain_connections(servers()[i]); }
    bool check_complete(ShutdownContext* ctx) { return check_shutdown_complete(ctx); }
    void poll_timer(void* closure) { on_shutdown_timer(0, 0, closure); }
};

}  // namespace

// A subclass closes one port of its own choosing (its idle connection
// closed with it) and drains another's connections, while the rest of the
// service goes on serving; no shut-down has begun. The polling period is
// the framework's constant unless set.
TEST_F(HttpServiceShutdownTest, SubclassDrivesShutdownStepsOfItsOwn) {
    EXPECT_EQ(vorn::g_graceful_shutdown_poll_interval_milliseconds, 1000);
    qv_test::LogCapture log(vorn::VORN_LOG_INFO);
    SvcArgv a{"stepsvc"};
    ShutOwnStepsService svc{HttpService::Options(a.argc(), a.argv())};
    EXPECT_EQ(svc.shutdown_poll_interval_ms(),
              static_cast<unsigned>(vorn::g_graceful_shutdown_poll_interval_milliseconds));
    ASSERT_EQ(svc.start(), 0);
    ASSERT_EQ(svc.add_server(0), 0);
    const unsigned short p1 = svc.port(0);
    const unsigned short p2 = svc.port(1);

    qv_test::drive_service(svc, [&] {
        HttpTestClient idle2(p2);
        EXPECT_EQ(idle2.get("/checkstatus").body, "OK\n");
        qv_test::on_loop(svc, [&] { svc.close_port(1); });
        EXPECT_TRUE(shut_eof_within(idle2, 5000));
        EXPECT_FALSE(HttpTestClient(p2).connected());

        HttpTestClient idle1(p1);
        EXPECT_EQ(idle1.get("/checkstatus").body, "OK\n");
        qv_test::on_loop(svc, [&] { svc.drain_port(0); });
        EXPECT_TRUE(shut_eof_within(idle1, 5000));
        HttpTestClient fresh(p1);  // the port itself still accepts
        EXPECT_EQ(fresh.get("/_/status").body, "OK\n");
    });
    EXPECT_FALSE(svc.shutting_down());
    EXPECT_EQ(svc.completions.load(), 0);
    const std::string q2 = std::to_string(p2);
    for (const std::string& text : std::vector<std::string>{
             "shutting down server on port: " + q2,
             "shutdown step 1 port " + q2 + " -- closing server",
             "server port 0 connection #1 request outstanding? 0 url: <null>",
             "server port " + std::to_string(p1) +
                 " connection #1 request outstanding? 0 url: <null>",
             "closing idle connection",
         })
        EXPECT_GE(shut_line_at(log.lines(), text), 0) << text;
    svc.stop();
}

// A subclass that calls the steps without a shut-down context is refused:
// false and an ERROR line, no port closed, no completion.
TEST_F(HttpServiceShutdownTest, StepsWithoutAContextAreRefused) {
    qv_test::LogCapture log(vorn::VORN_LOG_INFO);
    SvcArgv a{"stepsvc"};
    ShutOwnStepsService svc{HttpService::Options(a.argc(), a.argv())};
    ASSERT_EQ(svc.start(), 0);
    const unsigned short port = svc.port(0);
    log.clear();
    EXPECT_FALSE(svc.check_complete(nullptr));
    svc.poll_timer(nullptr);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"check_shutdown_complete() without a shutdown context",
                                        "on_shutdown_timer() without a shutdown context"}));
    EXPECT_EQ(svc.completions.load(), 0);
    EXPECT_EQ(svc.port(0), port);
    qv_test::drive_service(
        svc, [&] { EXPECT_EQ(HttpTestClient(port).get("/checkstatus").body, "OK\n"); });
    svc.stop();
}

// A shut-down context that a subclass makes for itself: the primary port is
// closed first and the secondary keeps serving until the primary's busy
// connection has finished; then the secondary is closed and drained.
TEST_F(HttpServiceShutdownTest, ShutdownContextDrainsThePrimaryBeforeTheSecondary) {
    qv_test::LogCapture log(vorn::VORN_LOG_INFO);
    SvcArgv a{"ctxsvc"};
    ShutOwnStepsService svc{HttpService::Options(a.argc(), a.argv())};
    ASSERT_TRUE(shut_register_slow(svc));
    ASSERT_EQ(svc.start(), 0);
    ASSERT_EQ(svc.add_server(0), 0);
    const unsigned short p1 = svc.port(0);
    const unsigned short p2 = svc.port(1);
    HttpService::ShutdownContext ctx(&svc);

    qv_test::drive_service(svc, [&] {
        const int started = g_shut_slow_started.load();
        HttpTestClient busy(p1);
        ASSERT_TRUE(busy.send(kShutSlowRequest));
        ASSERT_TRUE(qv_test::wait_until([&] { return g_shut_slow_started.load() == started + 1; }));
        HttpTestClient idle2(p2);
        EXPECT_EQ(idle2.get("/checkstatus").body, "OK\n");

        bool complete = true;
        bool secondary_drained = true;
        qv_test::on_loop(svc, [&] {
            ctx.add_primary(svc.servers()[0]);
            ctx.add_secondary(svc.servers()[1]);
            ctx.shutdown_primaries();
            complete = ctx.check_shutdown_complete();
            HttpService::ServerContainer secondary{svc.servers()[1]};
            secondary_drained = HttpService::ShutdownContext::check_servers_shutdown(&secondary);
        });
        EXPECT_FALSE(complete);
        EXPECT_FALSE(secondary_drained);  // its idle connection is live
        EXPECT_FALSE(HttpTestClient(p1).connected());
        EXPECT_EQ(HttpTestClient(p2).get("/_/status").body, "OK\n");

        qv_test::on_loop(svc, [] { shut_finish_slow(); });
        EXPECT_TRUE(shut_eof_within(busy, 5000));
        EXPECT_TRUE(qv_test::wait_until([&] {
            qv_test::on_loop(svc, [&] { complete = ctx.check_shutdown_complete(); });
            return complete;
        }));
        EXPECT_TRUE(shut_eof_within(idle2, 5000));
        EXPECT_FALSE(HttpTestClient(p2).connected());
    });
    EXPECT_EQ(svc.completions.load(), 0);  // the service's hook is the subclass's call
    const std::vector<std::string> lines = log.lines();
    const long primaries = shut_line_at(lines, "shutting down primary ports");
    const long secondaries = shut_line_at(lines, "shutting down secondary ports");
    EXPECT_GE(shut_line_at(lines, "adding primary server port: " + std::to_string(p1)), 0);
    EXPECT_GE(shut_line_at(lines, "adding secondary server port: " + std::to_string(p2)), 0);
    EXPECT_GE(primaries, 0);
    EXPECT_GT(secondaries, primaries);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "shutting down secondary ports"), 1);
    svc.stop();
}

TEST_F(HttpServiceShutdownTest, CleanupAndDestructionReleaseInOrderEvenWhileAShutdownPolls) {
    HttpScriptServer registry;  // registration "v2": never asked
    registry.start();
    ScopedEnv edit("HXQA_DIRECTORY_EDIT_URL", registry.url("/config/editservice"));
    HttpScriptServer wux;  // the remote log service
    wux.on_connection().respond(HttpScriptServer::response("HTTP/1.1 200 OK", {}, ""));
    wux.start();
    qv_test::LogCapture log(vorn::VORN_LOG_INFO);
    SvcArgv a{"cleansvc", "--register", "v2", "--wux", wux.url("/w/in")};
    std::unique_ptr<ShutTestService> svc(
        new ShutTestService(HttpService::Options(a.argc(), a.argv()).log_everything(true)));
    svc->shutdown_poll_interval_ms(20);
    ASSERT_TRUE(shut_register_slow(*svc));
    ASSERT_EQ(svc->start(), 0);
    const unsigned short port = svc->port(0);
    HttpTestClient busy(port);
    HttpTestClient idle(port);

    // A request that is never answered keeps the port from draining.
    qv_test::drive_service(*svc, [&] {
        ASSERT_TRUE(busy.send(kShutSlowRequest));
        ASSERT_TRUE(qv_test::wait_until([] { return g_shut_slow_started.load() == 1; }));
        EXPECT_EQ(idle.get("/checkstatus").body, "OK\n");
        qv_test::on_loop(*svc, [&] { svc->graceful_shutdown(); });
        EXPECT_TRUE(idle.closed_by_peer());
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    });
    EXPECT_EQ(svc->completions.load(), 0);
    EXPECT_GE(
        std::count(log.lines().begin(), log.lines().end(), "HttpService::on_shutdown_timer()"), 3);
    EXPECT_NE(svc->logger(), nullptr);
    EXPECT_TRUE(svc->log_everything());
    delete g_shut_slow_ctx;  // the handler gives up its answer
    g_shut_slow_ctx = nullptr;

    // Clean-up: route entries released and trees emptied, ports closed, the
    // shipper gone after sending what it held (the answered request); live
    // connections stay until destruction.
    svc->stop();
    ASSERT_EQ(wux.requests().size(), 1u);
    EXPECT_NE(wux.requests()[0].find("/checkstatus"), std::string::npos);
    EXPECT_TRUE(svc->handler_map()->begin() == svc->handler_map()->end());
    EXPECT_EQ(svc->port(0), 0);
    EXPECT_EQ(svc->logger(), nullptr);
    EXPECT_FALSE(svc->log_everything());
    EXPECT_FALSE(shut_eof_within(busy, 100));

    // Destruction closes them, and drops the timer and the shut-down state
    // that still polled (the sanitizer sees any leak).
    svc.reset();
    EXPECT_TRUE(shut_eof_within(busy, 2000));
    // The cancelled handler goes with the loop's next deferred calls.
    vorn::Selector2::get_default()->dispatch_deferred_calls();
    EXPECT_EQ(HttpService::instance(), nullptr);
    EXPECT_EQ(registry.accept_count(), 0);
}

// ---------------------------------------------------------------------------
// Whole programs: the log goes to standard error; the recorded exit code is
// 5 until the drained service exits its loop with 0.

namespace {

int shut_run_program(void (*during)(HttpService&)) {
    Service2::set_exit_code(5);
    {
        SvcArgv a{"exitsvc"};
        HttpService svc{HttpService::Options(a.argc(), a.argv())};
        svc.shutdown_poll_interval_ms(20);
        if (svc.start() == 0) {
            std::thread other([&] { during(svc); });
            svc.main_loop(nullptr);
            other.join();
            svc.stop();
        }
    }
    return Service2::get_exit_code();
}

}  // namespace

TEST_F(HttpServiceShutdownTest, ProgramsEndWithStatusZeroOnceDrained) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* what;
        void (*during)(HttpService&);
    } cases[] = {
        {"the shutdown route from loopback",
         [](HttpService& svc) {
             HttpTestClient c(svc.port(0));
             if (c.get("/_/shutdown").status != 200) std::_Exit(9);
         }},
        {"SIGTERM", [](HttpService&) { ::kill(::getpid(), SIGTERM); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(
            std::exit(shut_run_program(c.during)), ::testing::ExitedWithCode(0),
            ::testing::HasSubstr("HttpServer::on_shutdown_complete() - calling this->exit(0)"));
    }
}

// ---------------------------------------------------------------------------
// A pool request whose client left: its worker writes only after the service
// is gone, while the loop is being destroyed and waits for its pool. The
// write fails at once (32) and the program ends; a watchdog bounds the wait.

namespace {

std::atomic<int> g_shut_left_started{0};

class ShutLeftWorker : public vorn::HttpHandler {
public:
    using vorn::HttpHandler::HttpHandler;
    void on_get() override {
        ++g_shut_left_started;
        while (HttpService::instance() != nullptr)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const int rc = context().send_body("late\n", 5, vorn::HTTPCONTENTSTATUS_COMPLETE);
        std::fprintf(stderr, "late write: %d\n", rc);
    }
};

int shut_run_left_program() {
    qv_test::exit_after(10);
    Service2::set_exit_code(5);
    {
        SvcArgv a{"leftsvc"};
        HttpService svc{HttpService::Options(a.argc(), a.argv())};
        svc.shutdown_poll_interval_ms(20);
        svc.register_handler(
            HttpHandlerRegistration("/left").factory(&vorn::hxqa_handler_factory<ShutLeftWorker>));
        if (svc.start() != 0) return 7;
        std::thread other([&] {
            {
                HttpTestClient c(svc.port(0));
                if (!c.send("GET /left HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) std::_Exit(8);
                if (!qv_test::wait_until([] { return g_shut_left_started.load() == 1; }))
                    std::_Exit(9);
            }  // the client leaves
            bool gone = false;
            for (int i = 0; i < 400 && !gone; ++i) {
                qv_test::on_loop(svc, [&] { gone = svc.servers()[0]->size() == 0; });
                if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            ::kill(::getpid(), SIGTERM);
        });
        svc.main_loop(nullptr);
        other.join();
        svc.stop();
    }
    return Service2::get_exit_code();
}

}  // namespace

TEST_F(HttpServiceShutdownTest, PoolRequestWhoseClientLeftDoesNotHoldTheExit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(shut_run_left_program()), ::testing::ExitedWithCode(0),
                ::testing::HasSubstr("late write: 32"));
}
