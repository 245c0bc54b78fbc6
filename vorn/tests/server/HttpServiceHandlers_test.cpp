// The service's own routes and its route entries against a real service on
// ephemeral loopback ports, one service per process: the exact answers of
// "/checkstatus" and "/_/:command", the connection count over two ports, the
// connection dump (censored credentials), the remote shut-down; the
// shut-down and dump refused to a peer off the loopback interface (403) or,
// with the service's option, to callers that do not authenticate (401);
// authentication skipped for an already authenticated request; a handler
// that answers in its constructor; and a route entry destroyed by delete.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "http_service_test_util.h"
#include "qv_log_capture.h"
#include "vorn/server/vorn_HttpContext.h"
#include "vorn/server/vorn_HttpHandler.h"
#include "vorn/server/vorn_HttpService.h"
#include "vorn/server/vorn_HttpServiceHandlers.h"

using qv_test::HttpReply;
using qv_test::HttpTestClient;
using qv_test::SvcArgv;
using vorn::HttpHandlerRegistration;
using vorn::HttpService;

namespace {

std::atomic<int> g_fw_early_made{0};
std::atomic<int> g_fw_early_deleted{0};
std::atomic<int> g_fw_early_served{0};

// Answers the whole request while it is being made.
class FwEarlyHandler : public vorn::HttpAsyncHandler {
public:
    explicit FwEarlyHandler(const vorn::HttpContext& ctx) : vorn::HttpAsyncHandler(ctx) {
        ++g_fw_early_made;
        context().send_body("early\n", 6, vorn::HTTPCONTENTSTATUS_COMPLETE);
    }
    ~FwEarlyHandler() override { ++g_fw_early_deleted; }
    void on_get() override {
        ++g_fw_early_served;
        context().send_body("late\n", 5, vorn::HTTPCONTENTSTATUS_COMPLETE);
    }
};

// A service whose framework routes see a peer address the test chooses, and
// which marks requests carrying "x-test-preauth" as already authenticated.
class FwTestService : public HttpService {
public:
    using HttpService::HttpService;
    unsigned framework_peer_ip(const vorn::HttpContext& ctx) const override {
        const unsigned fake = fake_peer.load();
        return fake != 0 ? fake : HttpService::framework_peer_ip(ctx);
    }
    void on_begin_request(vorn::HttpContext& ctx) override {
        if (ctx.request().header().get<std::string>("x-test-preauth", "") == "1")
            ctx.request().principal().basic_auth("alice");
    }
    std::atomic<unsigned> fake_peer{0};
};

// The dump's entries: lines that start one ("req #"); a printed request
// header adds lines of its own.
std::vector<std::string> fw_entries_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("req #", 0) == 0) out.push_back(line);
    return out;
}

class HttpServiceHandlersTest : public qv_test::HttpServiceFixture {};

}  // namespace

TEST_F(HttpServiceHandlersTest, FrameworkRoutesAnswerExactlyOnEveryPort) {
    SvcArgv a{"fwsvc"};
    HttpService svc{HttpService::Options(a.argc(), a.argv())};
    ASSERT_EQ(svc.start(), 0);
    ASSERT_EQ(svc.add_server(0), 0);
    const unsigned short p1 = svc.port(0);
    const unsigned short p2 = svc.port(1);
    const bool ended_by_shutdown = qv_test::drive_service(
        svc,
        [&] {
            HttpTestClient c1(p1);
            HttpReply r = c1.get("/_/status");
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.reason, "OK");
            EXPECT_EQ(r.body, "OK\n");
            EXPECT_EQ(r.header("Content-Type"), "text/plain");
            EXPECT_EQ(r.header("Expires"), "0");
            EXPECT_EQ(r.header("X-Hxqa-Request-Key").size(), 16u);

            const struct {
                const char* method;
                const char* path;
                int status;
                const char* reason;
                const char* body;
            } cases[] = {
                {"GET", "/checkstatus", 200, "OK", "OK\n"},
                {"GET", "/_/checkstatus", 200, "OK", "OK\n"},
                {"GET", "/CHECKSTATUS", 200, "OK", "OK\n"},
                {"GET", "/_/status?close=false", 200, "OK", "OK\n"},
                {"GET", "/_/STATUS", 400, "uknown command", ""},
                {"GET", "/_/nothing", 400, "uknown command", ""},
                {"GET", "/checkstatus/x", 400, "missing command", ""},
                {"POST", "/_/status", 405, "METHOD NOT ALLOWED", ""},
            };
            for (const auto& c : cases) {
                r = c1.request(c.method, c.path);
                EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
                EXPECT_EQ(r.reason, c.reason) << c.path;
                EXPECT_EQ(r.body, c.body) << c.path;
                if (std::string(c.method) == "GET") {
                    EXPECT_EQ(r.header("Content-Type"), "text/plain") << c.path;
                }
            }

            // Two connections on the first port, one on the second.
            HttpTestClient c2(p1);
            HttpTestClient c3(p2);
            EXPECT_EQ(c2.get("/_/status").body, "OK\n");
            EXPECT_EQ(c3.get("/checkstatus").body, "OK\n");
            EXPECT_EQ(c1.get("/_/stats").body, "connection count : 3\n");
            EXPECT_EQ(c3.get("/_/stats").body, "connection count : 3\n");

            // The dump: one line per connection; the asker's with its request,
            // never a credential.
            r = c1.get("/_/connections?header=1",
                       "Authorization: Basic c2VjcmV0OnB3\r\nCookie: sess=topsecret\r\n");
            EXPECT_EQ(r.status, 200);
            const std::string asker_key = r.header("X-Hxqa-Request-Key");
            std::vector<std::string> lines = fw_entries_of(r.body);
            ASSERT_EQ(lines.size(), 3u) << r.body;
            for (size_t i = 0; i < lines.size(); ++i)
                EXPECT_EQ(lines[i].rfind("req #" + std::to_string(i + 1) + " id:", 0), 0u)
                    << lines[i];
            EXPECT_TRUE(qv_test::log_has_part(lines, " reqkey:" + asker_key + " clientip:"));
            EXPECT_TRUE(qv_test::log_has_part(lines, "cancelled:0 GET /_/connections?header=1"));
            EXPECT_NE(r.body.find("\nAuthorization: "), std::string::npos);  // shown, censored
            EXPECT_TRUE(qv_test::log_has_part(lines, " NULL CONTEXT, last request: "));
            EXPECT_EQ(r.body.find("c2VjcmV0OnB3"), std::string::npos);
            EXPECT_EQ(r.body.find("topsecret"), std::string::npos);
            EXPECT_EQ(r.body.find("server_local_addr_port:"), std::string::npos);

            r = c1.get("/_/connections?detail=1");
            lines = fw_entries_of(r.body);
            ASSERT_EQ(lines.size(), 3u);
            for (const std::string& line : lines) {
                EXPECT_NE(line.find(" server_local_addr_port:0:"), std::string::npos) << line;
                EXPECT_NE(line.find(" last_write_activity:"), std::string::npos) << line;
                EXPECT_NE(line.find(" dead:0 pending:0 read_set:"), std::string::npos) << line;
            }

            // close=true ends the connection after the answer.
            HttpTestClient c4(p2);
            EXPECT_EQ(c4.get("/_/status?close=true").body, "OK\n");
            EXPECT_TRUE(c4.closed_by_peer());

            // The remote shut-down answers, then the loop ends.
            r = c3.get("/_/shutdown");
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.reason, "OK");
            EXPECT_EQ(r.body, "");
        },
        true);
    EXPECT_TRUE(ended_by_shutdown);
    svc.stop();
}

TEST_F(HttpServiceHandlersTest, AdminRoutesOnlyForLoopbackPeersAndEntriesAuthenticateOnce) {
    qv_test::LogCapture log(vorn::VORN_LOG_WARN);
    SvcArgv a{"fwsvc"};
    FwTestService svc{HttpService::Options(a.argc(), a.argv())};
    const auto hello = &vorn::hxqa_handler_factory<qv_test::HelloRouteHandler>;
    ASSERT_TRUE(svc.register_handler(
        HttpHandlerRegistration("/secure").auth(vorn::HTTPAUTHTYPE_BASIC).factory(hello)));
    ASSERT_TRUE(svc.register_handler(
        HttpHandlerRegistration("/open").auth(vorn::HTTPAUTHTYPE_ANONYMOUS).factory(hello)));
    ASSERT_TRUE(svc.register_handler(
        HttpHandlerRegistration("/early").factory(&vorn::hxqa_handler_factory<FwEarlyHandler>)));
    ASSERT_EQ(svc.start(), 0);
    const unsigned short port = svc.port(0);

    qv_test::drive_service(svc, [&] {
        HttpTestClient c(port);
        // Off the loopback interface: the dump and the shut-down are refused.
        svc.fake_peer = 0xC0000207u;  // 192.0.2.7
        for (const char* path : {"/_/connections", "/_/shutdown"}) {
            HttpReply r = c.get(path);
            EXPECT_EQ(r.status, 403) << path;
            EXPECT_EQ(r.reason, "FORBIDDEN") << path;
            EXPECT_EQ(r.body, "") << path;
        }
        EXPECT_EQ(c.get("/_/status").body, "OK\n");
        EXPECT_EQ(c.get("/_/stats").body, "connection count : 1\n");
        svc.fake_peer = 0;
        EXPECT_EQ(c.get("/_/connections").status, 200);

        // Authentication: refused without credentials (no users are
        // configured), skipped when the request is already authenticated,
        // not asked of anonymous routes.
        HttpReply r = c.get("/secure");
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(r.reason, "Not authorized");
        r = c.get("/secure", "x-test-preauth: 1\r\n");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "hello\n");
        EXPECT_EQ(c.get("/open").body, "hello\n");

        // A handler that answered in its constructor is dropped at once and
        // nothing more goes out: the next answer on the connection is clean.
        r = c.get("/early");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "early\n");
        EXPECT_EQ(c.get("/_/status").body, "OK\n");
    });
    EXPECT_EQ(g_fw_early_made.load(), 1);
    EXPECT_EQ(g_fw_early_deleted.load(), 1);
    EXPECT_EQ(g_fw_early_served.load(), 0);
    EXPECT_TRUE(qv_test::log_has_part(log.lines(), "192.0.2.7"));
    svc.stop();
}

TEST_F(HttpServiceHandlersTest, AdminRoutesDemandTheServicesAuthenticationKind) {
    SvcArgv a{"fwsvc"};
    HttpService svc{HttpService::Options(a.argc(), a.argv()).admin_auth(vorn::HTTPAUTHTYPE_BASIC)};
    EXPECT_EQ(svc.admin_auth(), vorn::HTTPAUTHTYPE_BASIC);
    ASSERT_EQ(svc.start(), 0);
    const unsigned short port = svc.port(0);
    qv_test::drive_service(svc, [&] {
        HttpTestClient c(port);
        for (const char* path : {"/_/connections", "/_/shutdown"}) {
            HttpReply r = c.get(path);  // a loopback peer, but no credentials
            EXPECT_EQ(r.status, 401) << path;
            EXPECT_EQ(r.reason, "Not authorized") << path;
        }
        EXPECT_EQ(c.get("/_/status").body, "OK\n");
    });
    svc.stop();
}

// A route entry is destroyed by `delete` (or as a local) as well as by its
// cleanup(); neither needs a service.
TEST(FactoryHandlerForms, DestroyedByDeleteOrAsALocal) {
    EXPECT_TRUE(std::is_destructible<vorn::FactoryHandler>::value);
    if constexpr (std::is_destructible<vorn::FactoryHandler>::value) {
        vorn::HttpHandlerRegistration reg("/entry");
        vorn::FactoryHandler* entry = new vorn::FactoryHandler(
            nullptr, reg, &vorn::hxqa_handler_factory<vorn::FrameworkHandler>);
        EXPECT_EQ(entry->registration().factory(),
                  &vorn::hxqa_handler_factory<vorn::FrameworkHandler>);
        delete entry;
        vorn::FactoryHandler local(nullptr, reg.auth(vorn::HTTPAUTHTYPE_BASIC), nullptr);
        EXPECT_EQ(local.registration().auth(), vorn::HTTPAUTHTYPE_BASIC);
        vorn::HttpUrlHandler* base = new vorn::FactoryHandler(nullptr, reg, nullptr);
        base->cleanup();
    }
}
