// The HTTP service end to end, one service per process on ephemeral
// loopback ports: identity and options, listening on the default port with
// routes registered before it, a second port with the framework routes and
// no change to hostport(), taken routes, removal of exactly the registered
// route, worker-thread log lines prefixed with the request key, and the set
// up of the log shipper.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http_service_test_util.h"
#include "qv_log_capture.h"
#include "qv_test_util.h"
#include "vorn/log/vorn_Logger.h"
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

// Runs on a worker thread of the pool.
class SvcWorkerHandler : public vorn::HttpHandler {
public:
    using vorn::HttpHandler::HttpHandler;
    void on_get() override {
        VORN_INFO("worker line");
        context().send_body("done\n", 5, vorn::HTTPCONTENTSTATUS_COMPLETE);
    }
};

// Answers a POST with what it received once the URL handler's validation
// passed it.
class SvcPostEchoHandler : public vorn::HttpAsyncHandler {
public:
    using vorn::HttpAsyncHandler::HttpAsyncHandler;
    void on_post() override {
        if (!validate_request(context())) return;
        const vorn::HttpBody& in = context().request().body();
        const std::string body = "got " + std::string(in.c_str(), in.size()) + "\n";
        context().send_body(body.data(), body.size(), vorn::HTTPCONTENTSTATUS_COMPLETE);
    }
};

bool svc_has_line(std::vector<std::string> lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

class HttpServiceTest : public qv_test::HttpServiceFixture {};

}  // namespace

TEST_F(HttpServiceTest, ListensWithRoutesOnEveryPortAndRemovesOnlyRegisteredRoutes) {
    qv_test::LogCapture log(vorn::VORN_LOG_INFO);
    SvcArgv a{"/opt/bin/quote_service", "--threads", "0", "--cluster", "2"};
    HttpService svc{HttpService::Options(a.argc(), a.argv())};

    EXPECT_EQ(svc.service_name(), "quote");
    EXPECT_EQ(svc.cluster(), "b");
    EXPECT_EQ(svc.cluster_num(), 2u);
    EXPECT_EQ(svc.registration_type(), "none");
    EXPECT_EQ(svc.table(), "");
    EXPECT_EQ(svc.default_port(), 0);
    EXPECT_EQ(svc.hostport(), svc.hostname());
    // "--threads 0" is refused by the pool, which keeps its maximum.
    EXPECT_TRUE(svc_has_line(log.lines(), "max threads should be between 1-1000"));

    // Routes on the default port before it listens.
    const auto hello = &vorn::hxqa_handler_factory<qv_test::HelloRouteHandler>;
    EXPECT_TRUE(svc.register_handler(HttpHandlerRegistration("/hello").factory(hello)));
    EXPECT_TRUE(svc.register_handler(HttpHandlerRegistration("/items/:id"), hello));
    EXPECT_TRUE(svc.register_handler(
        HttpHandlerRegistration("/work").factory(&vorn::hxqa_handler_factory<SvcWorkerHandler>)));
    log.clear();
    EXPECT_FALSE(svc.register_handler(
        HttpHandlerRegistration("/hello").factory(&vorn::hxqa_handler_factory<SvcWorkerHandler>)));
    EXPECT_TRUE(svc_has_line(log.lines(), "handler already located at path: /hello"));

    ASSERT_EQ(svc.start(), 0);
    const unsigned short p1 = svc.port(0);
    ASSERT_NE(p1, 0);
    EXPECT_EQ(svc.default_port(), p1);
    EXPECT_EQ(svc.hostport(), svc.hostname() + ":" + std::to_string(p1));
    EXPECT_EQ(svc.hostport_fully_qualified(),
              svc.hostname() + ".hosts.example:" + std::to_string(p1));
    EXPECT_EQ(svc.handler_map(p1), svc.handler_map());
    EXPECT_TRUE(svc_has_line(log.lines(), "HTTP Server listening at port: " + std::to_string(p1)));

    ASSERT_EQ(svc.add_server(0), 0);
    const unsigned short p2 = svc.port(1);
    ASSERT_NE(p2, 0);
    EXPECT_NE(p2, p1);
    EXPECT_EQ(svc.hostport(), svc.hostname() + ":" + std::to_string(p1));
    EXPECT_EQ(svc.port(2), 0);

    // A port that is taken: both ERROR lines, the error, no acceptor.
    log.clear();
    EXPECT_NE(svc.add_server(p1), 0);
    EXPECT_TRUE(qv_test::log_has_part(
        log.lines(), "Failed to open server on port " + std::to_string(p1) + ". e = "));
    EXPECT_TRUE(qv_test::log_has_part(
        log.lines(), "Unable to listen on port: " + std::to_string(p1) + " err: "));
    EXPECT_EQ(svc.port(2), 0);

    // Removal takes only the registered route itself.
    log.clear();
    EXPECT_FALSE(svc.unregister_handler("/hello/x"));   // served by /hello, not its route
    EXPECT_FALSE(svc.unregister_handler("/items/42"));  // reaches /items/:id by wildcard
    EXPECT_FALSE(svc.unregister_handler("/hello", 9));  // no routes on port 9
    EXPECT_TRUE(svc.unregister_handler("/items/:id", p1));
    EXPECT_TRUE(svc_has_line(log.lines(), "no handler for /hello/x"));
    EXPECT_TRUE(svc_has_line(log.lines(), "no handler for /items/42"));
    EXPECT_TRUE(svc_has_line(log.lines(), "no map for path: /hello port: 9"));

    log.clear();
    std::string key;
    qv_test::drive_service(svc, [&] {
        HttpTestClient c1(p1);
        HttpReply r = c1.get("/hello");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "hello\n");
        EXPECT_EQ(c1.get("/hello/x").body, "hello\n");  // the route entry survived
        EXPECT_EQ(c1.get("/items/42").status, 404);

        HttpTestClient c2(p2);
        EXPECT_EQ(c2.get("/_/status").body, "OK\n");
        EXPECT_EQ(c2.get("/checkstatus").body, "OK\n");
        EXPECT_EQ(c2.get("/hello").status, 404);  // routes belong to their port

        r = c1.get("/work");
        EXPECT_EQ(r.body, "done\n");
        key = r.header("X-Hxqa-Request-Key");
        EXPECT_NE(c1.get("/work").header("X-Hxqa-Request-Key"), key);

        bool removed = false;
        qv_test::on_loop(svc, [&] { removed = svc.unregister_handler("/hello"); });
        EXPECT_TRUE(removed);
        EXPECT_EQ(c1.get("/hello").status, 404);
        EXPECT_EQ(c1.get("/_/status").body, "OK\n");
    });

    // A worker's log line starts with its request's key.
    ASSERT_EQ(key.size(), 16u);
    EXPECT_TRUE(std::all_of(key.begin() + 4, key.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
    })) << key;
    EXPECT_TRUE(svc_has_line(log.lines(), key + " worker line"));

    // A line from a thread without a current request has no prefix.
    log.clear();
    VORN_INFO("plain line");
    EXPECT_TRUE(svc_has_line(log.lines(), "plain line"));

    // A thread that ends with a current request is reported; its lines
    // carried the key until then.
    {
        log.clear();
        vorn::HttpContext ctx(nullptr, nullptr, vorn::HttpRequest2("/left/behind"),
                              "LEFTBEHIND000001");
        std::thread worker([&] {
            svc.set_thread_context(&ctx);
            VORN_INFO("inside");
        });
        worker.join();
        EXPECT_EQ(HttpService::get_thread_context(), nullptr);
    }
    EXPECT_TRUE(svc_has_line(log.lines(), "LEFTBEHIND000001 inside"));
    EXPECT_TRUE(svc_has_line(log.lines(),
                             "context exists for a thread that is exiting ctx url: /left/behind"));

    // The shipper: an empty URL changes nothing; a new URL replaces it.
    EXPECT_EQ(svc.logger(), nullptr);
    log.clear();
    svc.enable_wux_logging("");
    EXPECT_EQ(svc.logger(), nullptr);
    EXPECT_TRUE(log.lines().empty());
    svc.enable_wux_logging("http://127.0.0.1:9/idx/type");
    vorn::WuxLogger* shipper = svc.logger();
    ASSERT_NE(shipper, nullptr);
    EXPECT_TRUE(qv_test::log_has_part(log.lines(), "using wux at: 127.0.0.1:9 idx/type: "));
    EXPECT_TRUE(qv_test::log_has_part(log.lines(), " log-everything: 0 max-latency: 30"));
    log.clear();
    svc.enable_wux_logging("");
    EXPECT_EQ(svc.logger(), shipper);
    EXPECT_TRUE(log.lines().empty());
    svc.enable_wux_logging("http://127.0.0.1:10/idx/type");
    EXPECT_TRUE(svc_has_line(log.lines(), "re-initializing wux logger"));
    EXPECT_NE(svc.logger(), nullptr);
    svc.stop();
}

TEST_F(HttpServiceTest, OptionsGiveIdentityRegistrationAndTable) {
    qv_test::ScopedEnv user("USER", std::string("svc_test_user"));
    qv_test::ScopedEnv env_port("HXQA_PORT", std::string("4101"));
    SvcArgv a{"tick",      "--register", "v1",        "--port", "4102",
              "--cluster", "x",          "--service", "ticker"};
    HttpService svc{HttpService::Options(a.argc(), a.argv()).open_port_during_init(false)};
    EXPECT_EQ(svc.service_name(), "ticker");
    EXPECT_EQ(svc.registration_type(), "v1");
    EXPECT_EQ(svc.username(), "svc_test_user");
    EXPECT_EQ(svc.table(), "svc_test_user");  // registering without "--table"
    EXPECT_EQ(svc.default_port(), 4102);      // the option over the environment
    EXPECT_EQ(svc.cluster(), "x");
    EXPECT_EQ(svc.cluster_num(), 0u);
    EXPECT_EQ(svc.pid(), std::to_string(::getpid()));
    EXPECT_EQ(HttpService::instance(), &svc);
    // Not listening: no acceptor, and the route tree waits under its port.
    EXPECT_EQ(svc.port(0), 0);
    EXPECT_EQ(svc.handler_map(4102), svc.handler_map());

    std::ostringstream usage;
    svc.print_usage(usage);
    const std::string text = usage.str();
    EXPECT_NE(text.find("\n    --port     [port]      Http Server port, defaults to ephemeral\n"
                        "    --register [v1|v2|all] Registers service to v1/v2 framework\n"),
              std::string::npos);
    EXPECT_NE(text.find("\n                           Supported Query Args\n"), std::string::npos);
    EXPECT_EQ(text.substr(text.rfind("\n\nWUX")),
              "\n\nWUX test logs portal: http://wux-viewer.logs.example/\n");
}

// The URL handler's validation, run by a route's handler, reads the version
// the request came with: a POST over HTTP/1.0 without Content-Length is
// refused (chunked or not); over HTTP/1.1 a chunked one passes.
TEST_F(HttpServiceTest, PostOverHttp10WithoutContentLengthIsAnswered411) {
    SvcArgv a{"svc"};
    HttpService svc{HttpService::Options(a.argc(), a.argv())};
    ASSERT_TRUE(svc.register_handler(
        HttpHandlerRegistration("/post").factory(&vorn::hxqa_handler_factory<SvcPostEchoHandler>)));
    ASSERT_EQ(svc.start(), 0);
    const unsigned short port = svc.port(0);
    const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
    const struct {
        std::string request;
        int status;
        std::string reason;
        std::string body;
    } rows[] = {
        {"POST /post HTTP/1.0\r\nHost: a\r\n" + chunked, 411, "Content-Length header required", ""},
        {"POST /post HTTP/1.1\r\nHost: a\r\n" + chunked, 200, "OK", "got hello\n"},
        {"POST /post HTTP/1.0\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello", 200, "OK",
         "got hello\n"},
    };
    qv_test::drive_service(svc, [&] {
        for (const auto& row : rows) {
            HttpTestClient c(port);
            HttpReply r;
            ASSERT_TRUE(c.send(row.request));
            ASSERT_TRUE(c.read_reply(&r)) << row.request;
            EXPECT_EQ(r.status, row.status) << row.request;
            EXPECT_EQ(r.reason, row.reason) << row.request;
            EXPECT_EQ(r.body, row.body) << row.request;
        }
    });
    svc.stop();
}

// The usage text says what the service does with the log URL's
// "everything": nothing; the program's option decides.
TEST_F(HttpServiceTest, UsageSaysTheLogUrlsEverythingIsIgnored) {
    SvcArgv a{"svc"};
    HttpService svc{HttpService::Options(a.argc(), a.argv())};
    std::ostringstream usage;
    svc.print_usage(usage);
    EXPECT_NE(usage.str().find("everything - ignored by the service: requests\n"
                               "                               that bring their own request key "
                               "are shipped\n"
                               "                               only when the program sets "
                               "log_everything\n"),
              std::string::npos)
        << usage.str();
    EXPECT_EQ(usage.str().find("set to true to log all messages"), std::string::npos);
}
