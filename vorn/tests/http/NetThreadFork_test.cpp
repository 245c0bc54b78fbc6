// The network thread in a forked child: a child forked after the parent's
// HTTP use runs a network thread of its own (its posts run, its requests
// complete, cleanup() returns, and its exit neither waits for the parent's
// thread nor warns of it), also when the fork came while another thread's
// cleanup() held the manager lock. A client whose request was under way at
// the fork is refused or let go in the child without touching the parent's
// pool, whose request still completes; so is one whose lock a thread of the
// parent held (streaming its body) or waited on at the fork, and a body the
// parent's thread was streaming ends in the child without waiting for it.
// Each child reports by its exit code.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "qv_bus_test_util.h"
#include "qv_hang_guard.h"
#include "qv_http_script_server.h"
#include "qv_log_capture.h"
#include "qv_socket_test_util.h"
#include "vorn/http/vorn_HttpClient.h"
#include "vorn/http/vorn_NetThreadManager.h"

namespace net_thread_fork_test {

using qv_test::HttpScriptServer;
using vorn::HttpConnectionPool;
using vorn::NetThreadManager;

const char* const kWarning = "the network thread did not stop within";

// A child's end: its exit code (-1 when it died of a signal or did not end
// within 20 s, then killed) and what it wrote to stderr (its WARN and ERROR
// records, one a line, and any sanitizer report).
struct ChildEnd {
    int code = -1;
    std::string err;
};

// Runs `body` in a forked child with its stderr and its log records in a
// pipe; the child ends with what body returns, unless body ends it itself.
ChildEnd run_child(const std::function<int()>& body) {
    ChildEnd end;
    int fds[2];
    if (::pipe(fds) != 0) return end;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::dup2(fds[1], 2);
        vorn::Logger::set_log_sink(&qv_test::warnings_to_stderr_sink);
        std::_Exit(body());
    }
    ::close(fds[1]);
    int status = 0;
    if (pid > 0 && qv_test::wait_child(pid, 20000, &status) && WIFEXITED(status))
        end.code = WEXITSTATUS(status);
    char buf[256];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof(buf))) > 0) end.err.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    return end;
}

vorn::HttpRequest2 get_of(const std::string& url) {
    vorn::HttpRequest2 r;
    r.url().reset(url);
    return r;
}

std::string answer(const std::string& body, bool close = false) {
    return HttpScriptServer::response(
        "HTTP/1.1 200 OK",
        close ? std::vector<std::string>{"Connection: close"} : std::vector<std::string>{}, body);
}

// "status body" of a response, "none" for null.
std::string seen(vorn::HttpResponse2* r) {
    if (r == nullptr) return "none";
    const size_t n = r->body().size();  // waits for the whole body
    return std::to_string(r->status()) + " " + std::string(r->body().c_str(), n);
}

// Reads a request's head from a connection the test accepted.
bool read_head(int fd) {
    std::string got;
    char buf[512];
    while (got.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n <= 0) return false;
        got.append(buf, static_cast<size_t>(n));
    }
    return true;
}

bool write_all(int fd, const std::string& bytes) {
    return ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

void set_flag(NetThreadManager*, void* closure) {
    static_cast<std::atomic<bool>*>(closure)->store(true);
}

int refuse_start(vorn::sys_thread_t*, vorn::sys_threadfxn, void*) { return 11; }

// In a child: a posted task runs on a network thread of the child's own.
// Where the child may not start a thread (ThreadSanitizer ends it), the post
// must try to start one: its refusal comes back at once.
int child_post_runs() {
    std::atomic<bool> ran{false};
    if (!qv_test::kForkedChildMayStartThreads) {
        NetThreadManager::set_thread_starter(&refuse_start);
        return NetThreadManager::post_task_checked(&set_flag, &ran) == 11 ? 0 : 10;
    }
    if (NetThreadManager::post_task_checked(&set_flag, &ran) != 0) return 10;
    return qv_test::wait_until([&] { return ran.load(); }, 5000) ? 0 : 11;
}

class NetThreadFork : public ::testing::Test {
protected:
    void TearDown() override { NetThreadManager::cleanup(); }
};

// After an HTTP request: the child's task runs, its requests complete (with
// a client of its own, and with the parent's idle client, or that one is
// refused), and cleanup() returns. The parent's connection, kept in its
// pool across the fork, still serves it afterwards.
TEST_F(NetThreadFork, ChildAfterHttpUsePostsRequestsAndCleansUp) {
    HttpScriptServer srv;
    srv.on_connection().respond(answer("parent")).respond(answer("parent again"));
    srv.on_connection().respond(answer("child", true));
    srv.on_connection().respond(answer("child, parent's client", true));
    srv.start();
    vorn::HttpClient parents;
    ASSERT_EQ(seen(parents.request(get_of(srv.url("/p")))), "200 parent");
    const std::string own_url = srv.url("/c"), parents_url = srv.url("/cp");
    const ChildEnd child = run_child([&] {
        if (const int rc = child_post_runs()) return rc;
        if (qv_test::kForkedChildMayStartThreads) {
            vorn::HttpClient own;
            if (seen(own.request(get_of(own_url))) != "200 child") return 12;
            const std::string got = seen(parents.request(get_of(parents_url)));
            if (got != "200 child, parent's client" && got != "none") return 13;
        }
        NetThreadManager::cleanup();
        return 0;
    });
    EXPECT_EQ(child.code, 0) << child.err;
    EXPECT_EQ(seen(parents.request(get_of(srv.url("/p2")))), "200 parent again");
}

// After an HTTP request, the child's exit does not wait for the parent's
// network thread, warns of nothing and finds nothing leaked: the forgotten
// manager stays reachable with its pool's kept connection, and so do the
// spare buffers of the parent's network thread, whose storage the child
// lacks. (The peer is served on this thread, which the child has.) Nor does
// a grandchild's, forked after its parent (the child) started a network
// thread of its own, which keeps both forgotten managers reachable.
TEST_F(NetThreadFork, ChildExitsAtOnceWithoutTheWarning) {
    qv_test::LoopbackListener listener;
    vorn::HttpClient client;
    ASSERT_EQ(
        client.send_request(get_of("http://127.0.0.1:" + std::to_string(listener.port()) + "/p")),
        0);
    qv_test::Fd conn(listener.accept());
    ASSERT_TRUE(read_head(conn.get()));
    ASSERT_TRUE(write_all(conn.get(), answer("parent")));
    ASSERT_EQ(seen(client.response()), "200 parent");
    const ChildEnd child = run_child([] {
        std::exit(5);
        return 0;
    });
    EXPECT_EQ(child.code, 5) << child.err;
    EXPECT_EQ(child.err.find(kWarning), std::string::npos) << child.err;
    EXPECT_EQ(child.err.find("LeakSanitizer"), std::string::npos) << child.err;
    if (!qv_test::kForkedChildMayStartThreads) return;
    const ChildEnd grandchild = run_child([] {
        std::atomic<bool> own_ran{false};
        if (NetThreadManager::post_task_checked(&set_flag, &own_ran) != 0) return 50;
        if (!qv_test::wait_until([&] { return own_ran.load(); }, 5000)) return 51;
        const ChildEnd end = run_child([] {
            std::exit(5);
            return 0;
        });
        std::fputs(end.err.c_str(), stderr);
        return end.code;
    });
    EXPECT_EQ(grandchild.code, 5) << grandchild.err;
    EXPECT_EQ(grandchild.err.find(kWarning), std::string::npos) << grandchild.err;
    EXPECT_EQ(grandchild.err.find("LeakSanitizer"), std::string::npos) << grandchild.err;
}

std::atomic<bool> g_release{false};
std::atomic<bool> g_held{false};
void hold_the_thread(NetThreadManager*, void*) {
    g_held = true;
    while (!g_release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A fork while another thread's cleanup() holds the manager lock (waiting
// for the network thread): the child's post does not wait for that lock,
// and its task runs.
TEST_F(NetThreadFork, ChildForkedWhileCleanupHoldsTheLockPosts) {
    g_release = false;
    g_held = false;
    NetThreadManager::post_task(&hold_the_thread, nullptr);
    ASSERT_TRUE(qv_test::wait_until([] { return g_held.load(); }));
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        NetThreadManager::cleanup();
        stopped = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // cleanup() waits now
    const ChildEnd child = run_child(&child_post_runs);
    g_release = true;
    stopper.join();
    EXPECT_TRUE(stopped.load());
    EXPECT_EQ(child.code, 0) << child.err;
}

// ---- clients whose request was under way at the fork ----

// A pool client the parent uses directly (on the network thread).
struct PooledRequest : HttpConnectionPool::ResponseDelegate {
    HttpConnectionPool::ClientReference ref;
    std::string url;
    std::atomic<int> status{0};
    std::atomic<int> child_result{-1};

    void on_response(HttpConnectionPool::Client& c) override {
        status = c.response() != nullptr ? static_cast<int>(c.response()->status()) : -1;
    }
    static void start(NetThreadManager* mgr, void* closure) {
        PooledRequest* p = static_cast<PooledRequest*>(closure);
        p->ref = mgr->connection_pool().allocate(p);
        p->ref->send_request(get_of(p->url));
    }
    // In the child, on its own network thread: every step on the parent's
    // client is refused or lets it go, and dropping it touches nothing.
    static void use_in_child(NetThreadManager*, void* closure) {
        PooledRequest* p = static_cast<PooledRequest*>(closure);
        int rc = p->ref->send_request(get_of(p->url + "again")) == ECANCELED ? 0 : 30;
        if (rc == 0 && p->ref->send_body("x", 1, vorn::HTTPCONTENTSTATUS_COMPLETE) != ECANCELED)
            rc = 31;
        p->ref->cancel();
        p->ref = HttpConnectionPool::ClientReference();
        p->child_result = rc;
    }
};

// What the parent has of the blocking client's request at the fork.
enum class AtTheFork {
    SENT,
    // Its head and part of its body: the child gets the response.
    HEAD_IN,
    // A thread of the parent waits in response() across the fork.
    AWAITED,
};

// The parent holds two requests under way (a pooled blocking client's and a
// pool client's) while a child uses the clients; once the child has ended,
// both are answered and complete in the parent: the child closed, cancelled
// and took off the parent's loop nothing of theirs.
TEST_F(NetThreadFork, ClientsWithARequestUnderWayAtTheFork) {
    using Child = std::function<int(vorn::HttpClient*, PooledRequest*, const std::string&,
                                    vorn::HttpResponse2*)>;
    const struct {
        const char* name;
        bool needs_thread;
        AtTheFork before;
        Child child;
    } cases[] = {
        {"blocking client destroyed", false, AtTheFork::SENT,
         [](vorn::HttpClient* c, PooledRequest*, const std::string&, vorn::HttpResponse2*) {
             delete c;
             return 0;
         }},
        {"blocking client's answer awaited", false, AtTheFork::SENT,
         [](vorn::HttpClient* c, PooledRequest*, const std::string&, vorn::HttpResponse2*) {
             if (c->response() != nullptr || c->try_response(0) != nullptr) return 20;
             return 0;
         }},
        {"blocking client's body read", false, AtTheFork::HEAD_IN,
         [](vorn::HttpClient* c, PooledRequest*, const std::string&, vorn::HttpResponse2*) {
             vorn::HttpResponse2* r = c->response();
             if (r == nullptr || r->status() != 200) return 25;
             if (std::string(r->body().c_str(), r->body().size()) != "la") return 26;
             return r->body().status() == vorn::HTTPCONTENTSTATUS_ERROR ? 0 : 27;
         }},
        // The body of the response the parent had, read without a call to
        // the client: it does not wait for the parent's network thread.
        {"blocking client's body read, the client not called", false, AtTheFork::HEAD_IN,
         [](vorn::HttpClient*, PooledRequest*, const std::string&, vorn::HttpResponse2* r) {
             const size_t n = r->body().size();
             if (std::string(r->body().c_str(), n) != "la") return 28;
             return r->body().status() == vorn::HTTPCONTENTSTATUS_ERROR ? 0 : 29;
         }},
        // The parent's waiter is not in the child, which destroys the client
        // the waiter's condition counts it on.
        {"blocking client destroyed while a parent thread awaits it", false, AtTheFork::AWAITED,
         [](vorn::HttpClient* c, PooledRequest*, const std::string&, vorn::HttpResponse2*) {
             delete c;
             return 0;
         }},
        {"blocking client's body sent", false, AtTheFork::SENT,
         [](vorn::HttpClient* c, PooledRequest*, const std::string&, vorn::HttpResponse2*) {
             if (c->send_body("x", 1, vorn::HTTPCONTENTSTATUS_COMPLETE) != ECANCELED) return 21;
             return c->response() == nullptr ? 0 : 22;
         }},
        {"blocking client reused", false, AtTheFork::SENT,
         [](vorn::HttpClient* c, PooledRequest*, const std::string& url, vorn::HttpResponse2*) {
             if (c->send_request(get_of(url)) != ECANCELED) return 23;
             return c->response() == nullptr ? 0 : 24;
         }},
        {"pool client reused and dropped", true, AtTheFork::SENT,
         [](vorn::HttpClient*, PooledRequest* p, const std::string&, vorn::HttpResponse2*) {
             if (NetThreadManager::post_task_checked(&PooledRequest::use_in_child, p) != 0)
                 return 32;
             if (!qv_test::wait_until([&] { return p->child_result.load() >= 0; }, 5000)) return 33;
             return p->child_result.load();
         }},
    };
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nla", rest = "te";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_thread && !qv_test::kForkedChildMayStartThreads) continue;
        qv_test::LoopbackListener listener;
        const std::string url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/held";
        auto* blocking = new vorn::HttpClient;
        ASSERT_EQ(blocking->send_request(get_of(url)), 0);
        qv_test::Fd blocking_conn(listener.accept());
        ASSERT_TRUE(read_head(blocking_conn.get()));
        PooledRequest pooled;
        pooled.url = url + "/pooled";
        NetThreadManager::post_task(&PooledRequest::start, &pooled);
        qv_test::Fd pooled_conn(listener.accept());
        ASSERT_TRUE(read_head(pooled_conn.get()));
        vorn::HttpResponse2* at_fork = nullptr;
        std::thread waiter;
        if (c.before == AtTheFork::HEAD_IN) {
            ASSERT_TRUE(write_all(blocking_conn.get(), head));
            ASSERT_TRUE(qv_test::wait_until(
                [&] { return (at_fork = blocking->try_response(50)) != nullptr; }));
        } else if (c.before == AtTheFork::AWAITED) {
            waiter = std::thread([&] { at_fork = blocking->response(); });
            std::this_thread::sleep_for(std::chrono::milliseconds(200));  // it waits now
        }

        const ChildEnd child =
            run_child([&] { return c.child(blocking, &pooled, url + "/new", at_fork); });
        EXPECT_EQ(child.code, 0) << child.err;

        const bool head_in = c.before == AtTheFork::HEAD_IN;
        ASSERT_TRUE(write_all(blocking_conn.get(), head_in ? rest : head + rest));
        ASSERT_TRUE(write_all(pooled_conn.get(), head + rest));
        if (waiter.joinable()) waiter.join();
        vorn::HttpResponse2* r = nullptr;
        EXPECT_TRUE(
            qv_test::wait_until([&] { return (r = blocking->try_response(50)) != nullptr; }, 5000));
        EXPECT_EQ(seen(r), "200 late");
        EXPECT_TRUE(qv_test::wait_until([&] { return pooled.status.load() != 0; }, 5000));
        EXPECT_EQ(pooled.status.load(), 200);
        delete blocking;
        // The pool client goes after the network thread (it is that thread's).
        NetThreadManager::cleanup();
    }
}

// Forks while the network thread streams a blocking client's body (it holds
// the client's lock for each piece): each child reads the client's answer
// and lets the client go without waiting for that lock; the parent then
// reads the whole body.
TEST_F(NetThreadFork, ForksWhileABodyStreamsIn) {
    qv_test::LoopbackListener listener;
    vorn::HttpClient client;
    ASSERT_EQ(client.send_request(
                  get_of("http://127.0.0.1:" + std::to_string(listener.port()) + "/stream")),
              0);
    qv_test::Fd conn(listener.accept());
    ASSERT_TRUE(read_head(conn.get()));
    ASSERT_TRUE(write_all(conn.get(), "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"));
    vorn::HttpResponse2* r = nullptr;
    ASSERT_TRUE(qv_test::wait_until([&] { return (r = client.try_response(50)) != nullptr; }));
    std::atomic<bool> stop{false};
    size_t sent = 0;
    std::thread writer([&] {
        const std::string piece(4000, 'x');
        char size_line[16];
        std::snprintf(size_line, sizeof(size_line), "%zx\r\n", piece.size());
        while (!stop && write_all(conn.get(), size_line + piece + "\r\n")) sent += piece.size();
        write_all(conn.get(), "0\r\n\r\n");
    });
    for (int i = 0; i < 40; ++i) {
        const ChildEnd child = run_child([&] {
            vorn::HttpResponse2* got = client.try_response(0);
            client.cancel();
            return got != nullptr && got->body().status() == vorn::HTTPCONTENTSTATUS_ERROR ? 0 : 60;
        });
        if (child.code != 0) {
            ADD_FAILURE() << "fork " << i << ": " << child.code << " " << child.err;
            break;
        }
    }
    stop = true;
    writer.join();
    EXPECT_EQ(r->body().size(), sent);
    EXPECT_EQ(r->body().status(), vorn::HTTPCONTENTSTATUS_COMPLETE);
}

// Forks beside a network thread that runs tasks without pause: each child
// finds the manager forgotten and its lock free (the post tries a thread of
// its own, refused here, and cleanup() returns).
TEST_F(NetThreadFork, ForksBesideABusyNetworkThread) {
    std::atomic<bool> stop{false};
    std::atomic<int> ran{0};
    std::thread poster([&] {
        while (!stop) {
            std::atomic<bool> done{false};
            NetThreadManager::post_task(&set_flag, &done);
            while (!done) std::this_thread::yield();
            ++ran;
        }
    });
    ASSERT_TRUE(qv_test::wait_until([&] { return ran.load() > 10; }));
    for (int i = 0; i < 20; ++i) {
        const ChildEnd child = run_child([] {
            NetThreadManager::set_thread_starter(&refuse_start);
            std::atomic<bool> unused{false};
            if (NetThreadManager::post_task_checked(&set_flag, &unused) != 11) return 40;
            NetThreadManager::cleanup();
            return 0;
        });
        ASSERT_EQ(child.code, 0) << "fork " << i << ": " << child.err;
    }
    stop = true;
    poster.join();
}

}  // namespace net_thread_fork_test
