// The remote log shipper in a forked child, against a loopback log sink: the
// child deletes a shipper whose thread was waiting for its batch at once and
// sends none of the parent's queued events; the child's own event leaves on
// a shipping thread of the child's, once; a child forked on the shipping
// thread while it posts posts none of the parent's batch, and over https
// leaves the parent's connection alone; forks beside a thread that keeps the
// shipper's lock busy; a child forked in the pause between two attempts
// exits with nothing leaked. Each child reports by its exit
// code.
#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qv_bus_test_util.h"
#include "qv_hang_guard.h"
#include "qv_http_script_server.h"
#include "qv_socket_test_util.h"
#include "qv_test_util.h"
#include "qv_wait_child.h"
#include "vorn/http/vorn_NetThreadManager.h"
#include "vorn/server/vorn_WuxLogger.h"

namespace wux_logger_fork_test {

using qv_test::HttpScriptServer;
using vorn::LogEvent;
using vorn::WuxLogger;
using vorn::WuxLoggerConfiguration;

const std::string kOk = HttpScriptServer::response("HTTP/1.1 200 OK", {}, "");

std::unique_ptr<LogEvent> event_of(const std::string& message) {
    std::unique_ptr<LogEvent> e = LogEvent::create_event();
    e->message(message).source("svc").tstamp(1700000000, 0);
    return e;
}

std::string json_of(const std::string& message) { return vorn::to_json_string(*event_of(message)); }

std::string body_of(const std::string& request) {
    const size_t p = request.find("\r\n\r\n");
    return p == std::string::npos ? std::string() : request.substr(p + 4);
}

std::vector<std::string> bodies(const HttpScriptServer& srv) {
    std::vector<std::string> out;
    for (const std::string& r : srv.requests()) out.push_back(body_of(r));
    return out;
}

// The system call that this process's thread named as the shipping thread
// is in ("running" when in none); empty when there is no such thread.
std::string shipping_thread_syscall() {
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return std::string();
    std::string call;
    while (dirent* d = ::readdir(tasks)) {
        const std::string task = std::string("/proc/self/task/") + d->d_name;
        std::ifstream comm(task + "/comm");
        std::string name;
        if (!std::getline(comm, name) || name != "vorn_WuxLogger") continue;
        std::ifstream syscall(task + "/syscall");
        if (!(syscall >> call)) call = "unknown";
    }
    ::closedir(tasks);
    return call;
}

bool has_shipping_thread() { return !shipping_thread_syscall().empty(); }

// Whether the shipping thread sleeps: the pause between two attempts.
bool shipping_thread_pauses() {
    const std::string call = shipping_thread_syscall();
#ifdef SYS_nanosleep
    if (call == std::to_string(SYS_nanosleep)) return true;
#endif
    return call == std::to_string(SYS_clock_nanosleep);
}

class WuxLoggerFork : public ::testing::Test {
protected:
    void TearDown() override { vorn::NetThreadManager::cleanup(); }
};

// The parent's event waits in the queue (latency 5 s) and the shipping
// thread waits on its condition at the fork. The child's deletion returns at
// once and posts nothing; the parent's deletion posts the event, once.
TEST_F(WuxLoggerFork, ChildDeletesAWaitingShipperAtOnceAndPostsNothing) {
    HttpScriptServer srv;
    srv.on_connection().respond(kOk);
    srv.start();
    auto* logger = new WuxLogger(WuxLoggerConfiguration().url(srv.url("/in?latency=5")));
    std::unique_ptr<LogEvent> e = event_of("parent");
    logger->log(e);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the thread waits now
    EXPECT_EQ(qv_test::forked_child_deleting(logger, 10000), 0);
    delete logger;
    EXPECT_EQ(bodies(srv), std::vector<std::string>{json_of("parent")});
}

// The child's first event starts a shipping thread of the child's own; its
// deletion joins that thread, which posts the child's event alone. The
// parent's queued event is posted by the parent only.
TEST_F(WuxLoggerFork, ChildsEventLeavesOnAThreadOfItsOwnOnce) {
    if (!qv_test::kForkedChildMayStartThreads) GTEST_SKIP() << "the child starts a thread";
    HttpScriptServer srv;
    srv.on_connection().respond(kOk);
    srv.on_connection().respond(kOk);
    srv.start();
    auto* logger = new WuxLogger(WuxLoggerConfiguration().url(srv.url("/in?latency=5")));
    std::unique_ptr<LogEvent> e = event_of("parent");
    logger->log(e);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int code = qv_test::forked_child_exit_code(
        [logger] {
            std::unique_ptr<LogEvent> own = event_of("child");
            logger->log(own);
            const bool started = has_shipping_thread();
            delete logger;
            return started ? 0 : 2;
        },
        10000);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(bodies(srv), std::vector<std::string>{json_of("child")});
    delete logger;
    EXPECT_EQ(bodies(srv), (std::vector<std::string>{json_of("child"), json_of("parent")}));
}

// Armed by a test: the sink below forks once, on the shipping thread, at the
// line of the shipper's first failed attempt; the parent then pauses for
// s_parent_pause_ms before its retry.
std::atomic<bool> s_fork_armed{false};
std::atomic<pid_t> s_forked_child{0};
std::atomic<int> s_parent_pause_ms{0};

// The child's thread goes on as the child's shipper: the work under test.
void fork_at_first_failed_attempt(const vorn::Logger::Message* records, size_t count) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    for (size_t i = 0; i < count; ++i) {
        if (records[i].m_msg.rfind("unable to post to wux retry: 1 ", 0) != 0) continue;
        if (std::string(name) != "vorn_WuxLogger" || !s_fork_armed.exchange(false)) continue;
        const pid_t pid = ::fork();
        if (pid > 0) s_forked_child = pid;
        if (pid == 0) return;
        if (pid > 0 && s_parent_pause_ms.load() > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(s_parent_pause_ms.load()));
    }
}

// A child forked on the shipping thread while it posts (from a log sink)
// posts no further attempt of the parent's batch; the parent's retry posts
// it, once.
TEST_F(WuxLoggerFork, ChildForkedOnTheShippingThreadPostsNothingOfItsBatch) {
    HttpScriptServer srv;
    // The pooled client drops its connection after a 5xx answer.
    srv.on_connection().respond(HttpScriptServer::response("HTTP/1.1 500 Oops", {}, ""));
    srv.on_connection().respond(kOk);
    srv.on_connection().respond(kOk);  // a retry of the child's would come here
    srv.start();
    auto* logger =
        new WuxLogger(WuxLoggerConfiguration().url(srv.url("/in?latency=0")).retry_pause_ms(0));
    s_fork_armed = true;
    s_forked_child = 0;
    const vorn::Logger::LoggingFunction old =
        vorn::Logger::set_log_sink(&fork_at_first_failed_attempt);
    std::unique_ptr<LogEvent> e = event_of("parent");
    logger->log(e);
    const bool forked = qv_test::wait_until([] { return s_forked_child.load() != 0; }, 10000);
    // The child's shipper then waits for events for ever: killed after the
    // time a retry of its own takes.
    int status = 0;
    if (forked) qv_test::wait_child(s_forked_child, 3000, &status);
    delete logger;
    vorn::Logger::set_log_sink(old);
    ASSERT_TRUE(forked);
    EXPECT_EQ(bodies(srv), (std::vector<std::string>{json_of("parent"), json_of("parent")}));
}

// Over https the connection is one the child shares with the parent. A child
// forked on the shipping thread at a failed attempt (from a log sink) leaves
// it alone: it neither reads from it nor closes it (a TLS close written there
// would break the parent's connection, and a read would take the parent's
// answer). The parent's retry, made once the child has left its post, arrives
// on the same connection, and the batch arrives once.
TEST_F(WuxLoggerFork, ChildForkedOnTheShippingThreadLeavesTheTlsConnection) {
    HttpScriptServer srv(HttpScriptServer::Tls::Trusted);
    srv.on_connection()
        .respond(HttpScriptServer::response("HTTP/1.1 500 Oops", {}, ""))
        .respond(kOk);
    srv.on_connection().respond(kOk);  // a post on a new connection would come here
    srv.start();
    qv_test::ScopedEnv ca("QUILLORA_CA_FILE", srv.ca_file());
    auto* logger =
        new WuxLogger(WuxLoggerConfiguration().url(srv.url("/in?latency=0")).retry_pause_ms(0));
    s_fork_armed = true;
    s_forked_child = 0;
    s_parent_pause_ms = 300;  // the child leaves its post meanwhile
    const vorn::Logger::LoggingFunction old =
        vorn::Logger::set_log_sink(&fork_at_first_failed_attempt);
    std::unique_ptr<LogEvent> e = event_of("parent");
    logger->log(e);
    const bool forked = qv_test::wait_until([] { return s_forked_child.load() != 0; }, 10000);
    qv_test::wait_until([&srv] { return srv.requests().size() >= 2; }, 10000);
    delete logger;
    // The child's shipper waits for events for ever.
    int status = 0;
    if (forked) qv_test::wait_child(s_forked_child, 500, &status);
    vorn::Logger::set_log_sink(old);
    s_parent_pause_ms = 0;
    srv.stop();
    ASSERT_TRUE(forked);
    EXPECT_EQ(srv.accept_count(), 1);
    EXPECT_EQ(bodies(srv), (std::vector<std::string>{json_of("parent"), json_of("parent")}));
}

// A child forked while the shipping thread pauses between two attempts ends
// with exit(): the leak checker finds nothing leaked, as what that thread
// was posting (its batch, the request, the https client) stays reachable
// from the shipper. The peer refuses (no TLS state) and the shipper logs
// nothing (its log state would be a thread-local of the thread the child
// lacks).
TEST_F(WuxLoggerFork, ChildForkedInTheRetryPauseExitsWithNothingLeaked) {
#if defined(__SANITIZE_THREAD__)
    // The leak checker is the address sanitizer's; the thread sanitizer
    // takes this test's reading of /proc beside the shipper's sockets, whose
    // descriptor numbers the C library reuses, for a race.
    GTEST_SKIP() << "leaks are checked in the address sanitizer's build";
#endif
    unsigned short port = 0;
    {
        qv_test::LoopbackListener closed;
        port = closed.port();
    }
    const vorn::LogLevel level = vorn::Logger::log_level(vorn::VORN_LOG_PANIC);
    auto* logger =
        new WuxLogger(WuxLoggerConfiguration()
                          .url("https://127.0.0.1:" + std::to_string(port) + "/in?latency=0")
                          .retry_pause_ms(1000));
    std::unique_ptr<LogEvent> e = event_of("parent");
    logger->log(e);
    const bool pauses = qv_test::wait_until(&shipping_thread_pauses, 10000);
    qv_test::ChildEnd child;
    if (pauses)
        child = qv_test::run_child(
            [] {
                std::exit(0);
                return 1;
            },
            20000);
    delete logger;
    vorn::Logger::log_level(level);
    ASSERT_TRUE(pauses);
    EXPECT_EQ(child.code(), 0) << child.err;
    EXPECT_EQ(child.err.find("LeakSanitizer"), std::string::npos) << child.err;
}

// A thread calls log() without pause on a full queue (its post held by a
// peer that never accepts), so the lock is held at many of the forks: each
// child still deletes the shipper at once.
TEST_F(WuxLoggerFork, ForksBesideAThreadThatKeepsTheLockBusy) {
    const vorn::LogLevel level = vorn::Logger::log_level(vorn::VORN_LOG_PANIC);
    auto listener = std::make_unique<qv_test::LoopbackListener>();
    const std::string url = "http://127.0.0.1:" + std::to_string(listener->port()) + "/in";
    auto* logger = new WuxLogger(WuxLoggerConfiguration().url(url).retry_pause_ms(0));
    std::atomic<bool> stop{false};
    std::atomic<int> refused{0};
    std::thread caller([&] {
        std::unique_ptr<LogEvent> e;
        while (!stop) {
            if (!e) e = event_of("busy");
            logger->log(e);
            if (e) ++refused;  // the queue is full: no allocation from here on
        }
    });
    const bool full = qv_test::wait_until([&] { return refused.load() > 1000; });
    int hung = -1;
    for (int i = 0; full && i < 30 && hung < 0; ++i)
        if (qv_test::forked_child_deleting(logger, 5000) != 0) hung = i;
    stop = true;
    caller.join();
    listener.reset();  // the held post fails, and so do the rest's attempts
    delete logger;
    vorn::Logger::log_level(level);
    EXPECT_TRUE(full);
    EXPECT_EQ(hung, -1) << "the child of fork " << hung << " did not delete the shipper in time";
}

}  // namespace wux_logger_fork_test
