// The remote log shipper against a scripted loopback sink: URL options,
// batches by latency, by count and by bytes, the POST's exact body, retries
// with their ERROR lines and the give-up line, the full queue, latency 0,
// the destructor's last post, https with a trusted and an untrusted
// certificate (never downgraded to plain HTTP), answers cut off by size or
// by an attempt's time bound (the status decides), the standard request
// fields, and the waits ending under vorn_global_lock_r.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http_service_test_util.h"
#include "qv_bus_test_util.h"
#include "qv_hang_guard.h"
#include "qv_http_script_server.h"
#include "qv_log_capture.h"
#include "qv_test_util.h"
#include "vorn/bus/vorn_PostOffice.h"
#include "vorn/http/vorn_NetThreadManager.h"
#include "vorn/json/vorn_JsonReader.h"
#include "vorn/server/internal/vorn_WuxLoggerSeams.h"
#include "vorn/server/vorn_HttpContext.h"
#include "vorn/server/vorn_HttpHandler.h"
#include "vorn/server/vorn_HttpService.h"
#include "vorn/server/vorn_HttpServiceHandlers.h"
#include "vorn/server/vorn_WuxLogger.h"
#include "vorn/sys/vorn_sys_mutex.h"

namespace {

using qv_test::HttpScriptServer;
using vorn::LogEvent;
using vorn::WuxLogger;
using vorn::WuxLoggerConfiguration;

const std::string kWuxOk = HttpScriptServer::response("HTTP/1.1 200 OK", {}, "");

std::unique_ptr<LogEvent> wux_event(const std::string& message) {
    std::unique_ptr<LogEvent> e = LogEvent::create_event();
    e->message(message).source("svc").tstamp(1700000000, 0);
    return e;
}

std::string wux_body_of(const std::string& request) {
    const size_t p = request.find("\r\n\r\n");
    return p == std::string::npos ? std::string() : request.substr(p + 4);
}

std::vector<std::string> wux_split_lines(const std::string& body) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (;;) {
        const size_t p = body.find("\r\n", start);
        lines.push_back(body.substr(start, p - start));
        if (p == std::string::npos) return lines;
        start = p + 2;
    }
}

// Polls until the sink has read `n` requests; false after `ms`.
bool wux_wait_requests(const HttpScriptServer& srv, size_t n, int ms = 2000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (srv.requests().size() < n) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::vector<std::string> wux_lines_starting(const std::vector<std::string>& lines,
                                            const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& l : lines)
        if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
    return out;
}

// The "@fields" member of one shipped JSON line.
vorn::JsonValue wux_fields_of(const std::string& line) {
    vorn::JsonMemoryReader reader(line.data(), line.size());
    vorn::JsonValue v;
    reader >> v;
    return v["@fields"];
}

TEST(WuxLoggerConfig, DefaultsAndUrlOptions) {
    WuxLoggerConfiguration d;
    EXPECT_EQ(d.url(), "");
    EXPECT_EQ(d.batch_send_size(), 200u);
    EXPECT_EQ(d.max_send_size(), 1000u);
    EXPECT_EQ(d.max_send_bytes(), 1000000u);
    EXPECT_EQ(d.max_queue_size(), 1000u);
    EXPECT_EQ(d.max_latency_seconds(), 30u);
    EXPECT_EQ(d.retry_pause_ms(), 5000u);
    EXPECT_FALSE(d.log_everything());

    struct Case {
        const char* in;
        const char* url;
        const char* host;
        const char* path;
        bool everything;
        size_t latency;
    };
    const Case cases[] = {
        {"http://wux.example:8080/logs/in?latency=5", "http://wux.example:8080/logs/in",
         "wux.example:8080", "/logs/in", false, 5},
        // Names decoded and lower-cased; the first of two values counts.
        {"https://wux.example:8443/p?EVERYTHING=0&Latency=7&latency=9",
         "https://wux.example:8443/p", "wux.example:8443", "/p", true, 7},
        {"HTTPS://wux.example/p?every%74hing", "https://wux.example/p", "wux.example", "/p", true,
         30},
        {"http://wux.example/p?everything+x=1&latency=", "http://wux.example/p", "wux.example",
         "/p", false, 30},
        {"http://wux.example/p?latency=abc", "http://wux.example/p", "wux.example", "/p", false, 0},
        {"http://wux.example/p?latency=%2012s", "http://wux.example/p", "wux.example", "/p", false,
         12},
        {"http://wux.example/p?latency=0#frag", "http://wux.example/p", "wux.example", "/p", false,
         0},
        {"ftp://user:pw@wux.example:21/a/b", "http://wux.example:21/a/b", "wux.example:21", "/a/b",
         false, 30},
    };
    for (const Case& c : cases) {
        WuxLoggerConfiguration cfg;
        cfg.log_everything(true).url(c.in);
        EXPECT_EQ(cfg.url(), c.url) << c.in;
        EXPECT_EQ(cfg.wux_host(), c.host) << c.in;
        EXPECT_EQ(cfg.wux_path(), c.path) << c.in;
        EXPECT_EQ(cfg.log_everything(), c.everything) << c.in;
        EXPECT_EQ(cfg.max_latency_seconds(), c.latency) << c.in;
    }
}

class WuxShipTest : public ::testing::Test {
protected:
    void TearDown() override { vorn::NetThreadManager::cleanup(); }
};

TEST_F(WuxShipTest, PartialBatchLeavesAfterLatencyAsOnePost) {
    HttpScriptServer srv;
    srv.on_connection().respond(kWuxOk);
    srv.start();
    WuxLogger logger(WuxLoggerConfiguration().url(srv.url("/wux/in") + "?latency=1"));
    std::string expected;
    for (const char* m : {"one", "two \"quoted\"", "three\nlines"}) {
        std::unique_ptr<LogEvent> e = wux_event(m);
        expected += (expected.empty() ? "" : "\r\n") + vorn::to_json_string(*e);
        logger.log(e);
        EXPECT_EQ(e, nullptr);  // the logger owns it now
    }
    ASSERT_TRUE(wux_wait_requests(srv, 1));
    const std::string req = srv.requests()[0];
    EXPECT_EQ(req.compare(0, 23, "POST /wux/in HTTP/1.1\r\n"), 0) << req;
    EXPECT_NE(req.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << req;
    EXPECT_EQ(wux_body_of(req), expected);
}

TEST_F(WuxShipTest, FullBatchLeavesAtOnceAndDestructorPostsTheRest) {
    HttpScriptServer srv;
    srv.on_connection().respond(kWuxOk).respond(kWuxOk);
    srv.start();
    {
        WuxLogger logger(WuxLoggerConfiguration().url(srv.url("/in")));  // latency 30 s
        for (int i = 0; i < 200; ++i) {
            std::unique_ptr<LogEvent> e = wux_event("e" + std::to_string(i));
            logger.log(e);
        }
        ASSERT_TRUE(wux_wait_requests(srv, 1));
        for (int i = 0; i < 5; ++i) {
            std::unique_ptr<LogEvent> e = wux_event("late" + std::to_string(i));
            logger.log(e);
        }
        EXPECT_EQ(srv.requests().size(), 1u);
    }
    const std::vector<std::string> reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(wux_split_lines(wux_body_of(reqs[0])).size(), 200u);
    const std::vector<std::string> rest = wux_split_lines(wux_body_of(reqs[1]));
    ASSERT_EQ(rest.size(), 5u);
    EXPECT_EQ(rest[4], vorn::to_json_string(*wux_event("late4")));
    EXPECT_EQ(srv.accept_count(), 1);
}

TEST_F(WuxShipTest, BodyStopsTakingEventsPastTheByteLimit) {
    HttpScriptServer srv;
    srv.on_connection().respond(kWuxOk).respond(kWuxOk).respond(kWuxOk);
    srv.start();
    {
        WuxLogger logger(WuxLoggerConfiguration().url(srv.url("/big")));
        for (int i = 0; i < 5; ++i) {
            std::unique_ptr<LogEvent> e = wux_event(std::string(600000, 'a' + i));
            logger.log(e);
        }
    }
    const std::vector<std::string> reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 3u);
    const size_t counts[] = {2, 2, 1};
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(wux_split_lines(wux_body_of(reqs[i])).size(), counts[i]) << i;
}

TEST_F(WuxShipTest, FailedAttemptsAreRetriedThenTheBatchIsGivenUp) {
    HttpScriptServer srv;
    // The pooled client drops its connection after a 5xx answer.
    srv.on_connection().respond(
        HttpScriptServer::response("HTTP/1.1 500 Internal Server Error", {}, "oops"));
    srv.on_connection()
        .respond(HttpScriptServer::response("HTTP/1.1 204 No Content", {}, ""))
        .read_request()
        .close();
    // The pool sends once more after a close without answer.
    srv.on_connection().read_request().close();
    srv.on_connection().respond(kWuxOk);
    srv.start();
    qv_test::LogCapture log(vorn::VORN_LOG_WARN);
    {
        WuxLogger logger(WuxLoggerConfiguration().url(srv.url("/in")).retry_pause_ms(20));
        for (const char* m : {"a", "b"}) {
            std::unique_ptr<LogEvent> e = wux_event(m);
            logger.log(e);
        }
    }
    // The next logger's batch goes through on a new connection.
    {
        WuxLogger logger(WuxLoggerConfiguration().url(srv.url("/in")).retry_pause_ms(20));
        std::unique_ptr<LogEvent> e = wux_event("c");
        logger.log(e);
    }
    const std::vector<std::string> reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 5u);
    EXPECT_EQ(wux_split_lines(wux_body_of(reqs[0])).size(), 2u);
    for (size_t i = 1; i < 4; ++i) EXPECT_EQ(wux_body_of(reqs[i]), wux_body_of(reqs[0]));
    EXPECT_EQ(wux_body_of(reqs[4]), vorn::to_json_string(*wux_event("c")));

    const std::vector<std::string> retries =
        wux_lines_starting(log.snapshot(), "unable to post to wux retry: ");
    ASSERT_EQ(retries.size(), 3u);
    const std::string sent = "\nSent:\nPOST " + srv.url("/in") +
                             " HTTP/1.1\nContent-Type: application/json\n0000    7b 22";
    EXPECT_EQ(retries[0].rfind(
                  "unable to post to wux retry: 1 500 Internal Server Error\noops" + sent, 0),
              0u)
        << retries[0];
    EXPECT_EQ(retries[1].rfind("unable to post to wux retry: 2 204 No Content\n" + sent, 0), 0u)
        << retries[1];
    EXPECT_EQ(retries[2].rfind("unable to post to wux retry: 3 ", 0), 0u) << retries[2];
    EXPECT_EQ(wux_lines_starting(log.snapshot(), "unable to post to wux after"),
              std::vector<std::string>{"unable to post to wux after 3 attempts, dropped 2 events"});
    // Three ERROR lines of the shipper's, one per attempt; the summary is a
    // WARN (the client's own lines are not counted).
    const std::vector<std::string> lines = log.snapshot();
    const std::vector<vorn::LogLevel> levels = log.levels();
    ASSERT_EQ(lines.size(), levels.size());
    size_t errors = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (levels[i] == vorn::VORN_LOG_ERROR && lines[i].rfind("unable to post to wux", 0) == 0)
            ++errors;
        if (lines[i].rfind("unable to post to wux after", 0) == 0) {
            EXPECT_EQ(levels[i], vorn::VORN_LOG_WARN);
        }
    }
    EXPECT_EQ(errors, 3u);
}

TEST_F(WuxShipTest, FullQueueLeavesTheEventWithTheCaller) {
    HttpScriptServer srv;
    // The first post is held, so the thread cannot take the queue again.
    srv.on_connection().read_request().pause_ms(300).send(kWuxOk).respond(kWuxOk).respond(kWuxOk);
    srv.start();
    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    std::unique_ptr<LogEvent> kept;
    {
        WuxLogger logger(WuxLoggerConfiguration().url(srv.url("/in")));
        for (int i = 0; i < 2001 && !kept; ++i) {
            std::unique_ptr<LogEvent> e = wux_event("q" + std::to_string(i));
            logger.log(e);
            if (e) kept = std::move(e);
        }
    }
    ASSERT_NE(kept, nullptr);
    const std::vector<std::string> lines = log.snapshot();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "log queue exceeded limit: 1000 dropping message");
}

TEST_F(WuxShipTest, ZeroLatencySendsEachEventOnceQueued) {
    HttpScriptServer srv;
    srv.on_connection().respond(kWuxOk).respond(kWuxOk);
    srv.start();
    WuxLogger logger(WuxLoggerConfiguration().url(srv.url("/in?latency=0")));
    EXPECT_EQ(logger.config().url(), srv.url("/in"));
    std::unique_ptr<LogEvent> e = wux_event("first");
    logger.log(e);
    ASSERT_TRUE(wux_wait_requests(srv, 1, 1000));
    e = wux_event("second");
    logger.log(e);
    ASSERT_TRUE(wux_wait_requests(srv, 2, 1000));
    EXPECT_EQ(wux_body_of(srv.requests()[1]), vorn::to_json_string(*wux_event("second")));
}

TEST_F(WuxShipTest, HttpsPostsOverVerifiedTlsOnly) {
    HttpScriptServer trusted(HttpScriptServer::Tls::Trusted);
    trusted.on_connection().respond(kWuxOk);
    trusted.start();
    HttpScriptServer untrusted(HttpScriptServer::Tls::Untrusted);
    untrusted.start();
    qv_test::ScopedEnv ca("QUILLORA_CA_FILE", trusted.ca_file());
    {
        WuxLogger logger(WuxLoggerConfiguration().url(trusted.url("/tls")));
        EXPECT_EQ(logger.config().url(), "https://" + trusted.host_port() + "/tls");
        std::unique_ptr<LogEvent> e = wux_event("secure");
        logger.log(e);
    }
    ASSERT_EQ(trusted.requests().size(), 1u);
    EXPECT_EQ(trusted.requests()[0].compare(0, 20, "POST /tls HTTP/1.1\r\n"), 0);
    EXPECT_EQ(wux_body_of(trusted.requests()[0]), vorn::to_json_string(*wux_event("secure")));

    qv_test::LogCapture log(vorn::VORN_LOG_WARN);
    {
        WuxLogger logger(WuxLoggerConfiguration().url(untrusted.url("/tls")).retry_pause_ms(10));
        std::unique_ptr<LogEvent> e = wux_event("refused");
        logger.log(e);
    }
    EXPECT_TRUE(untrusted.requests().empty());
    EXPECT_EQ(wux_lines_starting(log.snapshot(), "unable to post to wux retry: ").size(), 3u);
    EXPECT_EQ(wux_lines_starting(log.snapshot(), "unable to post to wux after").size(), 1u);
}

// A log service that answers without end, over either scheme: each attempt
// reads at most 1 MiB of the answer and names the host and the limit. The
// status decides the attempt: a 200 was accepted (posted once, no
// duplicates), a 500 fails and the batch is given up after the third.
TEST_F(WuxShipTest, EndlessAnswerIsCutOffAtTheLimit) {
    const size_t kFloodMax = 64u << 20;
    for (const int status : {200, 500}) {
        const std::string head = "HTTP/1.1 " + std::to_string(status) +
                                 " X\r\nContent-Type: text/plain\r\n"
                                 "Content-Length: 1099511627776\r\n\r\n";
        const size_t attempts = status == 200 ? 1 : 3;
        for (const auto tls : {HttpScriptServer::Tls::None, HttpScriptServer::Tls::Trusted}) {
            HttpScriptServer srv(tls);
            for (int i = 0; i < 3; ++i)
                srv.on_connection().read_request().send(head).flood(kFloodMax).close();
            srv.start();
            qv_test::ScopedEnv ca("QUILLORA_CA_FILE", srv.ca_file());
            SCOPED_TRACE(srv.url("/in") + " " + std::to_string(status));
            qv_test::LogCapture log(vorn::VORN_LOG_WARN);
            {
                WuxLogger logger(WuxLoggerConfiguration().url(srv.url("/in")).retry_pause_ms(10));
                std::unique_ptr<LogEvent> e = wux_event("flooded");
                logger.log(e);
            }
            EXPECT_EQ(srv.requests().size(), attempts);
            // What the client did not read waits in the two socket buffers
            // at most; read whole, each answer would have made 64 MiB.
            EXPECT_LT(srv.flooded_bytes(), attempts * (16u << 20));
            const std::vector<std::string> lines = log.snapshot();
            EXPECT_EQ(static_cast<size_t>(std::count(lines.begin(), lines.end(),
                                                     "answer from " + srv.host_port() +
                                                         " exceeds the limit of 1048576 bytes")),
                      attempts);
            EXPECT_EQ(wux_lines_starting(lines, "unable to post to wux retry: ").size(),
                      status == 200 ? 0u : 3u);
            EXPECT_EQ(wux_lines_starting(lines, "unable to post to wux after").size(),
                      status == 200 ? 0u : 1u);
            // The cut-off answer's bytes stay out of the log.
            for (const std::string& l : lines) EXPECT_EQ(l.find("xxxxxxxx"), std::string::npos);
        }
    }
}

// A log service that answers a byte at a time: over http each attempt ends
// at its time bound (the request's connect and request time-outs together;
// shortened here). An answer whose head did not arrive within it is a failed
// attempt; one whose 200 head arrived was accepted. Run in a child process
// bounded in time: unbounded, the attempts would take minutes.
int wux_trickled_answers() {
    qv_test::exit_after(20);
    vorn::detail::wux_set_attempt_limit_ms(400);
    qv_test::LogCapture log(vorn::VORN_LOG_WARN);
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n" + std::string(40, 'y');
    HttpScriptServer head_trickled;
    for (int i = 0; i < 3; ++i)
        head_trickled.on_connection().read_request().send(answer, 1, 200).close();
    head_trickled.start();
    HttpScriptServer body_trickled;
    for (int i = 0; i < 3; ++i)
        body_trickled.on_connection()
            .read_request()
            .send(answer.substr(0, answer.size() - 40))
            .send(std::string(40, 'y'), 1, 200)
            .close();
    body_trickled.start();
    for (HttpScriptServer* srv : {&head_trickled, &body_trickled}) {
        WuxLogger logger(WuxLoggerConfiguration().url(srv->url("/in")).retry_pause_ms(10));
        std::unique_ptr<LogEvent> e = wux_event("trickled");
        logger.log(e);
    }
    vorn::NetThreadManager::cleanup();
    std::fprintf(stderr, "posts: %zu and %zu\n", head_trickled.requests().size(),
                 body_trickled.requests().size());
    for (const std::string& l : log.snapshot()) std::fprintf(stderr, "line: %s\n", l.c_str());
    return 0;
}

TEST_F(WuxShipTest, TrickledAnswerEndsTheAttemptAtItsTimeBound) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(wux_trickled_answers()), ::testing::ExitedWithCode(0),
                ::testing::AllOf(::testing::HasSubstr("posts: 3 and 1\n"),
                                 ::testing::HasSubstr("not complete within 400 ms\n"),
                                 ::testing::HasSubstr("line: unable to post to wux retry: 3 no "
                                                      "response\n"),
                                 ::testing::HasSubstr("line: unable to post to wux after 3 "
                                                      "attempts, dropped 1 events\n")));
}

TEST_F(WuxShipTest, ContextEventGetsTheStandardRequestFields) {
    HttpScriptServer srv;
    srv.on_connection().respond(kWuxOk);
    srv.start();
    vorn::HttpRequest2 req;
    req.method(vorn::HTTPMETHOD_POST);
    req.url().reset("/a/b%20c?x=1&y=2");
    req.header()
        .set("Host", "svc.example:81")
        .set("User-Agent", "probe/1")
        .set("X-Tarn-Username", "jdoe")
        .set("x-tarn-serial", "7")
        .set("x-tarn-original-username", "boss")
        .set("x-tarn-original-serial", "1")
        .set("x-tarn-userstate", "")
        .set("x-forwarded-for", "10.0.0.1, 10.0.0.2");
    req.header().set_content_length(5);
    vorn::HttpContext claimed(nullptr, nullptr, req, "ABCD000000000001");
    claimed.event_log();

    vorn::HttpRequest2 plain;
    plain.header().set("x-tarn-username", "ann");
    plain.principal().basic_auth("ann");
    vorn::HttpContext verified(nullptr, nullptr, plain, "ABCD000000000002");
    verified.impl()->m_is_cancelled = true;
    verified.event_log();

    vorn::HttpContext without_event(nullptr, nullptr, plain, "ABCD000000000003");
    {
        WuxLogger logger(WuxLoggerConfiguration().url(srv.url("/in")));
        logger.log(claimed);
        logger.log(verified);
        logger.log(without_event);
        logger.log(claimed);  // its event is gone: nothing more
    }
    EXPECT_EQ(claimed.release_log(), nullptr);
    ASSERT_EQ(srv.requests().size(), 1u);
    const std::vector<std::string> lines = wux_split_lines(wux_body_of(srv.requests()[0]));
    ASSERT_EQ(lines.size(), 2u);

    vorn::JsonValue f = wux_fields_of(lines[0]);
    EXPECT_GE(f["duration"].to_int64(), 0);
    EXPECT_LT(f["duration"].to_int64(), 10000);
    f.erase("duration");
    f.erase("httpVer");  // no connection: no recorded version
    EXPECT_EQ(vorn::to_json_string(f),
              R"({"chainId":"ABCD000000000001","clientIp":"10.0.0.1, 10.0.0.2",)"
              R"("contentLength":5,"hdrHost":"svc.example:81","hdrUserAgent":"probe/1",)"
              R"("method":"POST","originalSerial":"1","originalUsername":"boss",)"
              R"("requestKey":"ABCD000000000001","serial":"7","url":"/a/b%20c?x=1&y=2",)"
              R"("user":"jdoe","userState":""})");

    f = wux_fields_of(lines[1]);
    EXPECT_EQ(f["isCancelled"], vorn::JsonValue(true));
    EXPECT_EQ(f["user"], vorn::JsonValue("ann"));
    EXPECT_EQ(vorn::to_json_string(f["contentLength"]), "0");
    for (const char* absent : {"hdrUserAgent", "hdrHost", "serial", "userVerified", "peerIp"})
        EXPECT_FALSE(f.exists(absent)) << absent;
}

// "user" is the header as the request carried it, whatever the caller's
// authentication; the event carries no field beside it about that.
TEST_F(WuxShipTest, UserIsTheHeaderWhateverTheAuthentication) {
    HttpScriptServer srv;
    srv.on_connection().respond(kWuxOk);
    srv.start();
    const struct {
        const char* claimed;
        vorn::HttpAuthType auth;
        const char* basic_user;
    } rows[] = {
        {"alice", vorn::HTTPAUTHTYPE_BASIC, "alice"},
        {"carol", vorn::HTTPAUTHTYPE_BASIC, "alice"},
        {"carol", vorn::HTTPAUTHTYPE_TERVANE_TICKET, ""},
        {"carol", vorn::HTTPAUTHTYPE_ANONYMOUS, ""},
    };
    std::vector<std::unique_ptr<vorn::HttpContext>> contexts;
    {
        WuxLogger logger(WuxLoggerConfiguration().url(srv.url("/in")));
        for (const auto& row : rows) {
            vorn::HttpRequest2 req;
            req.header().set("x-tarn-username", row.claimed);
            if (row.auth == vorn::HTTPAUTHTYPE_BASIC)
                req.principal().basic_auth(row.basic_user);
            else if (row.auth == vorn::HTTPAUTHTYPE_TERVANE_TICKET)
                req.principal().ticket_from_header();
            else
                req.principal().auth_type(vorn::HTTPAUTHTYPE_ANONYMOUS);
            contexts.push_back(std::make_unique<vorn::HttpContext>(
                nullptr, nullptr, req, "ABCD00000000000" + std::to_string(contexts.size())));
            contexts.back()->event_log();
            logger.log(*contexts.back());
        }
    }
    ASSERT_EQ(srv.requests().size(), 1u);
    const std::vector<std::string> lines = wux_split_lines(wux_body_of(srv.requests()[0]));
    ASSERT_EQ(lines.size(), std::size(rows));
    for (size_t i = 0; i < lines.size(); ++i) {
        vorn::JsonValue f = wux_fields_of(lines[i]);
        EXPECT_EQ(f["user"], vorn::JsonValue(rows[i].claimed)) << i;
        EXPECT_FALSE(f.exists("userVerified")) << i;
    }
}

// The shipper's waits (the destroying thread's join, the shipping thread's
// wait for the network thread, also past an attempt's time bound) end with
// the caller holding vorn_global_lock_r: none of the threads waited for
// takes it.
TEST_F(WuxShipTest, DestroyedUnderTheGlobalLockEndsItsAttempts) {
    vorn::detail::wux_set_attempt_limit_ms(300);
    HttpScriptServer srv;
    srv.on_connection().read_request().send(kWuxOk, 1, 100).close();
    srv.on_connection().respond(kWuxOk);
    srv.start();
    std::unique_ptr<WuxLogger> logger(
        new WuxLogger(WuxLoggerConfiguration().url(srv.url("/in")).retry_pause_ms(10)));
    std::unique_ptr<LogEvent> e = wux_event("under the lock");
    logger->log(e);
    std::promise<void> done;
    std::future<void> ended = done.get_future();
    std::thread destroyer([&] {
        pthread_mutex_lock(&vorn::vorn_global_lock_r);
        logger.reset();
        pthread_mutex_unlock(&vorn::vorn_global_lock_r);
        done.set_value();
    });
    if (ended.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the logger's destruction did not end";
        std::_Exit(1);
    }
    destroyer.join();
    vorn::detail::wux_set_attempt_limit_ms(0);
    // The trickled answer's head never came within the bound: posted again.
    EXPECT_EQ(srv.requests().size(), 2u);
}

// The network thread stops (another thread's cleanup) while an attempt
// passes its time bound: the shipping thread asks for the cancel while the
// stop tells the pool's clients of the end; both end, and the logger then
// goes.
TEST_F(WuxShipTest, NetworkThreadStopDuringAnAttemptsTimeBoundEnds) {
    vorn::detail::wux_set_attempt_limit_ms(400);
    HttpScriptServer srv;
    srv.on_connection().read_request();  // no answer: held until the client closes
    srv.start();
    std::unique_ptr<WuxLogger> logger(
        new WuxLogger(WuxLoggerConfiguration().url(srv.url("/in?latency=0")).retry_pause_ms(10)));
    std::unique_ptr<LogEvent> e = wux_event("stopped");
    logger->log(e);
    ASSERT_TRUE(wux_wait_requests(srv, 1));
    // The network thread is busy past the time bound, so that the stop's
    // turn there comes after the shipper has asked for the cancel.
    vorn::NetThreadManager::post_task(
        [](vorn::NetThreadManager*, void*) {
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
        },
        nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
        qv_test::HangGuard guard("the network thread's stop during an attempt", 10);
        vorn::NetThreadManager::cleanup();
        logger.reset();
    }
    vorn::detail::wux_set_attempt_limit_ms(0);
}

class WuxOkHandler : public vorn::HttpAsyncHandler {
public:
    using vorn::HttpAsyncHandler::HttpAsyncHandler;
    void on_get() override { context().send_body("OK\n", 3, vorn::HTTPCONTENTSTATUS_COMPLETE); }
};

// The one HTTP service of this test process: keep it the file's last case.
TEST_F(WuxShipTest, ServiceShipsFinishedRequestsWithSourceAndPeer) {
    ASSERT_EQ(vorn::PostOffice::set_listen_address(qv_test::kBusGroup, qv_test::free_udp_port()),
              0);
    HttpScriptServer sink;
    sink.on_connection().respond(kWuxOk);
    sink.start();
    std::string key;
    std::string source, source_host;
    {
        const std::string wux = sink.url("/svc/in");
        qv_test::SvcArgv a{"wuxship_service", "--wux", wux};
        vorn::HttpService svc{vorn::HttpService::Options(a.argc(), a.argv())};
        ASSERT_NE(svc.logger(), nullptr);
        ASSERT_TRUE(svc.register_handler(vorn::HttpHandlerRegistration("/ok").factory(
            &vorn::hxqa_handler_factory<WuxOkHandler>)));
        ASSERT_EQ(svc.start(), 0);
        source = svc.hostname();
        // The host name, a colon and the default port.
        source_host = svc.hostname() + ":" + std::to_string(svc.default_port());
        qv_test::drive_service(svc, [&] {
            qv_test::HttpTestClient c(svc.port(0));
            qv_test::HttpReply r = c.get("/ok?q=1",
                                         "User-Agent: probe/2\r\nX-Forwarded-For: 10.9.8.7\r\n"
                                         "X-Tarn-Username: mallory\r\n");
            EXPECT_EQ(r.body, "OK\n");
            key = r.header("X-Hxqa-Request-Key");
            // A caller's own key keeps its request out of the shipped log.
            EXPECT_EQ(c.get("/ok", "X-Hxqa-Request-Key: CALLER-KEY-1\r\n").status, 200);
            EXPECT_EQ(c.get("/missing").status, 404);
        });
        svc.stop();
    }  // the service's shipper posts what it holds
    ASSERT_EQ(sink.requests().size(), 1u);
    EXPECT_EQ(sink.requests()[0].compare(0, 23, "POST /svc/in HTTP/1.1\r\n"), 0);
    const std::vector<std::string> lines = wux_split_lines(wux_body_of(sink.requests()[0]));
    ASSERT_EQ(lines.size(), 2u);

    vorn::JsonMemoryReader reader(lines[0].data(), lines[0].size());
    vorn::JsonValue ev;
    reader >> ev;
    EXPECT_EQ(ev["@source"], vorn::JsonValue(source));
    EXPECT_EQ(ev["@source_host"], vorn::JsonValue(source_host));
    vorn::JsonValue& f = ev["@fields"];
    ASSERT_EQ(key.size(), 16u);
    const struct {
        const char* key;
        std::string value;
    } texts[] = {
        {"requestKey", key},      {"chainId", key},
        {"url", "/ok?q=1"},       {"method", "GET"},
        {"httpVer", "HTTP/1.1"},  {"clientIp", "10.9.8.7"},
        {"hdrHost", "127.0.0.1"}, {"hdrUserAgent", "probe/2"},
        {"user", "mallory"},
    };
    for (const auto& t : texts) EXPECT_EQ(f[t.key], vorn::JsonValue(t.value)) << t.key;
    EXPECT_EQ(f["rspCode"].to_int64(), 200);
    // The standard request fields and the connection's response fields,
    // nothing else.
    std::vector<std::string> keys;
    for (const auto& member : f.object_ref()) keys.push_back(member.first);
    EXPECT_EQ(keys, (std::vector<std::string>{"chainId", "clientIp", "contentLength", "duration",
                                              "hdrHost", "hdrUserAgent", "httpVer", "method",
                                              "requestKey", "rspCode", "rspContentLength",
                                              "rspHttpVer", "rspReason", "url", "user"}));
    EXPECT_FALSE(f.exists("isCancelled"));

    const vorn::JsonValue missing = wux_fields_of(lines[1]);
    EXPECT_EQ(missing["url"], vorn::JsonValue("/missing"));
    EXPECT_EQ(missing["rspCode"].to_int64(), 404);
}

}  // namespace
