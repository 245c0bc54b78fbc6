// The HTTP service end to end, one service per process on ephemeral
// loopback ports: identity and options, listening on the default port with
// routes registered before it, a second port with the framework routes and
// no change to hostport(), taken routes, removal of exactly the registered
// route, worker-thread log lines prefixed with the request key, and the set
// up of the log shipper.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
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
#include "vorn/server/vorn_WuxLogger.h"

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

    // A port that is taken: both ERROR lines with the error number, the
    // error, no acceptor.
    log.clear();
    EXPECT_EQ(svc.add_server(p1), EADDRINUSE);
    const std::string taken_err = std::to_string(EADDRINUSE);
    EXPECT_TRUE(svc_has_line(
        log.lines(), "Failed to open server on port " + std::to_string(p1) + ". e = " + taken_err));
    EXPECT_TRUE(svc_has_line(
        log.lines(), "Unable to listen on port: " + std::to_string(p1) + " err: " + taken_err));
    EXPECT_EQ(svc.port(2), 0);

    // Removal takes only the registered route itself.
    log.clear();
    EXPECT_FALSE(svc.unregister_handler("/hello/x"));   // served by /hello, not its route
    EXPECT_FALSE(svc.unregister_handler("/items/42"));  // reaches /items/:id by wildcard
    EXPECT_FALSE(svc.unregister_handler("/hello", 9));  // no routes on port 9
    // No tree is registered for a port beyond 16 bits, nor for a negative one
    // other than -1: they do not name p1.
    const int p1_wrapped = 65536 + p1;
    EXPECT_FALSE(svc.unregister_handler("/items/:id", p1_wrapped));
    EXPECT_FALSE(svc.unregister_handler("/items/:id", p1 - 65536));
    EXPECT_TRUE(svc.unregister_handler("/items/:id", p1));
    EXPECT_TRUE(svc_has_line(log.lines(), "no handler for /hello/x"));
    EXPECT_TRUE(svc_has_line(log.lines(), "no handler for /items/42"));
    EXPECT_TRUE(svc_has_line(log.lines(), "no map for path: /hello port: 9"));
    EXPECT_TRUE(svc_has_line(log.lines(),
                             "no map for path: /items/:id port: " + std::to_string(p1_wrapped)));
    EXPECT_TRUE(svc_has_line(log.lines(),
                             "no map for path: /items/:id port: " + std::to_string(p1 - 65536)));
    // Nor does a registration name one: it is refused, and p1 does not serve
    // the route.
    for (int bad : {p1_wrapped, -2}) {
        HttpHandlerRegistration reg("/wrapped");
        reg.factory(hello).m_port = bad;
        log.clear();
        EXPECT_FALSE(svc.register_handler(reg)) << bad;
        EXPECT_TRUE(svc_has_line(log.lines(),
                                 "invalid port for path: /wrapped port: " + std::to_string(bad)))
            << bad;
    }

    log.clear();
    std::string key;
    qv_test::drive_service(svc, [&] {
        HttpTestClient c1(p1);
        HttpReply r = c1.get("/hello");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "hello\n");
        EXPECT_EQ(c1.get("/hello/x").body, "hello\n");  // the route entry survived
        EXPECT_EQ(c1.get("/items/42").status, 404);
        EXPECT_EQ(c1.get("/wrapped").status, 404);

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
    // Given the URL that the shipper it replaces holds.
    log.clear();
    svc.enable_wux_logging(svc.logger()->config().url());
    EXPECT_TRUE(svc_has_line(log.lines(), "re-initializing wux logger"));
    EXPECT_TRUE(qv_test::log_has_part(log.lines(), "using wux at: 127.0.0.1:10 idx/type: "));
    ASSERT_NE(svc.logger(), nullptr);
    EXPECT_EQ(svc.logger()->config().url(), "http://127.0.0.1:10/idx/type");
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

// ---------------------------------------------------------------------------
// Whole programs in child processes, each bounded by qv_test::exit_after.

namespace {

// The first connection of the process is accepted when fewer descriptors
// are left than an event loop takes; it is served all the same.
int svc_run_without_a_spare_descriptor() {
    qv_test::exit_after(10);
    SvcArgv a{"fdsvc"};
    HttpService svc{HttpService::Options(a.argc(), a.argv())};
    if (svc.start() != 0) return 7;
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(svc.port(0));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return 8;
    const std::string request = "GET /checkstatus HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(client, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size()))
        return 9;
    // Three descriptors left: the accepted socket's and the two the
    // sanitizers' memory probe takes for a moment; a loop needs three.
    int spare[3];
    for (int& fd : spare) fd = ::dup(0);
    for (int fd : spare) ::close(fd);
    rlimit old{};
    ::getrlimit(RLIMIT_NOFILE, &old);
    rlimit lim = old;
    lim.rlim_cur = static_cast<rlim_t>(*std::max_element(spare, spare + 3)) + 1;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    std::string answer;
    for (int i = 0; i < 300 && answer.find("\r\n\r\n") == std::string::npos; ++i) {
        int code = 0;
        svc.get_selector()->dispatch(10, &code);
        char buf[512];
        const ssize_t n = ::recv(client, buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0) answer.append(buf, static_cast<size_t>(n));
    }
    ::setrlimit(RLIMIT_NOFILE, &old);
    ::close(client);
    std::fprintf(stderr, "answer: %s\n", answer.substr(0, answer.find('\r')).c_str());
    return answer.compare(0, 12, "HTTP/1.1 200") == 0 ? 0 : 4;
}

// A program whose port is taken: start fails with the system's text in its
// lines; main_loop still runs, and a SIGTERM ends it.
int svc_run_on_a_taken_port() {
    qv_test::exit_after(10);
    const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof(addr);
    if (::bind(taken, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(taken, 1) != 0 ||
        ::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return 7;
    const std::string port = std::to_string(ntohs(addr.sin_port));
    SvcArgv a{"takensvc", "--port", port};
    HttpService svc{HttpService::Options(a.argc(), a.argv())};
    const int started = svc.start();
    ::raise(SIGTERM);  // marked pending on the loop, taken by its first pass
    const int ran = svc.main_loop(nullptr);
    svc.stop();
    std::fprintf(stderr, "start: %d main_loop: %d exit code: %d\n", started, ran,
                 vorn::Service2::get_exit_code());
    return 0;
}

}  // namespace

TEST_F(HttpServiceTest, MainLoopAfterAFailedStartRunsUntilSigterm) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(svc_run_on_a_taken_port()), ::testing::ExitedWithCode(0),
                ::testing::AllOf(
                    ::testing::ContainsRegex("Failed to open server on port [0-9]+\\. e = 98\n"),
                    ::testing::ContainsRegex("Unable to listen on port: [0-9]+ err: 98\n"),
                    ::testing::HasSubstr("start: 98 main_loop: 0 exit code: 0")));
}

// A "--port" that is no port number fails the start (22).
TEST_F(HttpServiceTest, PortOptionThatIsNoPortFailsTheStart) {
    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    SvcArgv a{"badportsvc", "--port", "99999"};
    HttpService svc{HttpService::Options(a.argc(), a.argv())};
    EXPECT_EQ(svc.start(), 22);
    EXPECT_TRUE(svc_has_line(log.lines(), "--port 99999 is not a port number (0 to 65535)"));
    EXPECT_EQ(svc.port(0), 0);
}

TEST_F(HttpServiceTest, FirstConnectionWithTooFewDescriptorsForALoopIsServed) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(svc_run_without_a_spare_descriptor()), ::testing::ExitedWithCode(0),
                ::testing::HasSubstr("answer: HTTP/1.1 200 OK"));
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

// The usage text's lines on the log URL's query arguments.
TEST_F(HttpServiceTest, UsageNamesTheLogUrlsQueryArguments) {
    SvcArgv a{"svc"};
    HttpService svc{HttpService::Options(a.argc(), a.argv())};
    std::ostringstream usage;
    svc.print_usage(usage);
    EXPECT_NE(usage.str().find("\n                           Supported Query Args\n"
                               "                             latency - max seconds that msgs "
                               "spend in a queue\n"
                               "                             everything - set to true to log all "
                               "messages\n"
                               "\nWUX test logs portal: "),
              std::string::npos)
        << usage.str();
}

namespace {

int g_svc_own_handlers_deleted = 0;

// A handler the application puts into a route tree itself (GET: 405).
class SvcOwnTreeHandler : public vorn::HttpUrlHandler {
public:
    SvcOwnTreeHandler() : vorn::HttpUrlHandler("own") {}
    ~SvcOwnTreeHandler() override { ++g_svc_own_handlers_deleted; }
};

}  // namespace

// unregister_handler deletes the entry through its virtual destructor, so a
// handler the application put into handler_map() itself goes with its
// route, once.
TEST_F(HttpServiceTest, UnregisterDeletesAHandlerTheApplicationPutIntoTheTree) {
    SvcArgv a{"svc"};
    HttpService svc{HttpService::Options(a.argc(), a.argv())};
    ASSERT_TRUE(svc.handler_map()->insert("/own", new SvcOwnTreeHandler()).second);
    ASSERT_EQ(svc.start(), 0);
    const unsigned short port = svc.port(0);
    qv_test::drive_service(svc, [&] {
        HttpTestClient c(port);
        EXPECT_EQ(c.get("/own").status, 405);  // the tree's own handler answers
        bool removed = false;
        qv_test::on_loop(svc, [&] { removed = svc.unregister_handler("/own"); });
        EXPECT_TRUE(removed);
        EXPECT_EQ(g_svc_own_handlers_deleted, 1);
        EXPECT_EQ(c.get("/own").status, 404);
    });
    svc.stop();
    EXPECT_EQ(g_svc_own_handlers_deleted, 1);
}
