// The process-wide network thread: tasks run in posting order on one thread
// with the manager and their closure, all posted tasks run before cleanup()
// stops the thread, cleanup() without a manager returns at once, a task
// posted after cleanup() starts a fresh thread and pool, and a thread that
// cannot be started is logged and its task dropped (reported to a poster
// that waits) instead of being waited for, a task may ask for the manager
// or post another task while cleanup() waits for it, and cleanup() on the network thread (from a
// task, or the at-exit clean-up after a task called exit()) stops nothing.
// Stopping tells each pooled client while its response is still bound, and
// refuses whatever the callbacks start (a posted task included); at exit the
// wait for the thread, and for the manager lock, is bounded, and a thread left
// running keeps what it uses referenced; an exit from a stop callback while
// cleanup() holds vorn_global_lock_r ends with its status.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qv_bus_test_util.h"
#include "qv_hang_guard.h"
#include "qv_http_script_server.h"
#include "qv_log_capture.h"
#include "qv_socket_test_util.h"
#include "vorn/http/internal/vorn_HttpPoolImpl.h"
#include "vorn/http/vorn_NetThreadManager.h"
#include "vorn/loop/vorn_Selector2.h"
#include "vorn/sys/vorn_sys_mutex.h"

namespace {

using vorn::NetThreadManager;

struct Record {
    std::mutex mutex;
    std::vector<int> order;
    std::vector<NetThreadManager*> managers;
    std::vector<pthread_t> threads;
    std::vector<vorn::HttpConnectionPool*> pools;
};

struct Closure {
    Record* rec;
    int value;
};

void record_task(NetThreadManager* mgr, void* closure) {
    Closure* c = static_cast<Closure*>(closure);
    std::lock_guard<std::mutex> lock(c->rec->mutex);
    c->rec->order.push_back(c->value);
    c->rec->managers.push_back(mgr);
    c->rec->threads.push_back(pthread_self());
    c->rec->pools.push_back(&mgr->connection_pool());
}

class NetThreadManagerTest : public ::testing::Test {
protected:
    void TearDown() override {
        NetThreadManager::set_thread_starter(nullptr);
        NetThreadManager::cleanup();
    }
};

TEST_F(NetThreadManagerTest, TasksRunInOrderOnOneThreadBeforeCleanupReturns) {
    Record rec;
    std::vector<Closure> closures;
    for (int i = 0; i < 50; ++i) closures.push_back({&rec, i});
    for (Closure& c : closures) NetThreadManager::post_task(&record_task, &c);
    NetThreadManager::cleanup();
    ASSERT_EQ(rec.order.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(rec.order[i], i);
    for (size_t i = 1; i < rec.order.size(); ++i) {
        EXPECT_EQ(rec.managers[i], rec.managers[0]);
        EXPECT_TRUE(pthread_equal(rec.threads[i], rec.threads[0]));
    }
    EXPECT_FALSE(pthread_equal(rec.threads[0], pthread_self()));
}

// instance() is the manager the tasks get; it starts one when none exists.
TEST_F(NetThreadManagerTest, InstanceIsTheManagerOfTheTasks) {
    NetThreadManager::cleanup();
    NetThreadManager* mgr = NetThreadManager::instance();
    ASSERT_NE(mgr, nullptr);
    EXPECT_EQ(NetThreadManager::instance(), mgr);
    Record rec;
    Closure a{&rec, 1};
    NetThreadManager::post_task(&record_task, &a);
    NetThreadManager::cleanup();
    ASSERT_EQ(rec.managers, (std::vector<NetThreadManager*>{mgr}));
}

int g_starts = 0;
int counting_start(vorn::sys_thread_t* id, vorn::sys_threadfxn fn, void* arg) {
    ++g_starts;
    return vorn::sys_thread_create(id, fn, arg);
}

TEST_F(NetThreadManagerTest, CleanupWithoutManagerReturnsAndPostRestarts) {
    NetThreadManager::set_thread_starter(&counting_start);
    g_starts = 0;
    NetThreadManager::cleanup();
    NetThreadManager::cleanup();
    Record rec;
    Closure a{&rec, 1}, b{&rec, 2};
    NetThreadManager::post_task(&record_task, &a);
    NetThreadManager::cleanup();
    NetThreadManager::post_task(&record_task, &b);
    NetThreadManager::cleanup();
    ASSERT_EQ(rec.order, (std::vector<int>{1, 2}));
    EXPECT_EQ(g_starts, 2);  // a fresh thread after cleanup
}

int refuse_start(vorn::sys_thread_t*, vorn::sys_threadfxn, void*) { return 11; }

TEST_F(NetThreadManagerTest, ThreadThatCannotStartIsLoggedAndItsTaskDropped) {
    NetThreadManager::set_thread_starter(&refuse_start);
    Record rec;
    Closure dropped{&rec, 1}, reported{&rec, 2}, runs{&rec, 3};
    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    NetThreadManager::post_task(&record_task, &dropped);
    EXPECT_EQ(NetThreadManager::post_task_checked(&record_task, &reported), 11);
    EXPECT_EQ(NetThreadManager::instance(), nullptr);
    EXPECT_EQ(log.lines(), std::vector<std::string>(3, "unable to start the network thread e: 11"));
    NetThreadManager::cleanup();  // returns at once: no manager was kept
    NetThreadManager::set_thread_starter(nullptr);
    EXPECT_EQ(NetThreadManager::post_task_checked(&record_task, &runs), 0);
    NetThreadManager::cleanup();
    EXPECT_EQ(rec.order, (std::vector<int>{3}));
}

struct Stopping {
    std::atomic<bool> task_running{false};
    std::atomic<bool> cleanup_called{false};
    std::atomic<bool> cleanup_done{false};
    std::atomic<NetThreadManager*> answer{nullptr};
    NetThreadManager* mgr = nullptr;
};

// Runs while another thread is in cleanup(): asks for the manager.
void ask_for_manager(NetThreadManager* mgr, void* closure) {
    Stopping* s = static_cast<Stopping*>(closure);
    s->mgr = mgr;
    s->task_running = true;
    while (!s->cleanup_called) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // cleanup() is waiting now
    s->answer = NetThreadManager::instance();
}

// cleanup() waits for the network thread while holding the manager lock, and
// its caller may hold vorn_global_lock_r; a task that asks for the manager
// then is answered on its own thread, and both return.
TEST_F(NetThreadManagerTest, TaskAsksForTheManagerWhileCleanupWaits) {
    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    qv_test::LoggingUnderLoggerLock logging("records beside the network thread's stop");
    Stopping s;
    NetThreadManager::post_task(&ask_for_manager, &s);
    ASSERT_TRUE(qv_test::wait_until([&] { return s.task_running.load(); }));
    std::thread stopper([&] {
        pthread_mutex_lock(&vorn::vorn_global_lock_r);
        s.cleanup_called = true;
        NetThreadManager::cleanup();
        pthread_mutex_unlock(&vorn::vorn_global_lock_r);
        s.cleanup_done = true;
    });
    if (!qv_test::wait_until([&] { return s.cleanup_done.load(); }, 5000)) {
        std::fprintf(stderr, "cleanup() and a task asking for the manager hang\n");
        std::_Exit(1);  // the network thread and the stopper never return
    }
    stopper.join();
    EXPECT_EQ(s.answer.load(), s.mgr);
}

struct PostWhileStopping {
    Stopping s;
    std::atomic<int> rc{-1};
    std::atomic<int> ran{0};
};

void count_run(NetThreadManager*, void* closure) {
    ++static_cast<PostWhileStopping*>(closure)->ran;
}

// Runs while another thread is in cleanup(): posts a follow-up task.
void post_follow_up(NetThreadManager* mgr, void* closure) {
    PostWhileStopping* p = static_cast<PostWhileStopping*>(closure);
    p->s.mgr = mgr;
    p->s.task_running = true;
    while (!p->s.cleanup_called) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // cleanup() is waiting now
    p->rc = NetThreadManager::post_task_checked(&count_run, p);
}

// A task queued ahead of the stop posts another while cleanup() holds the
// manager lock and waits for the network thread: the post is queued on the
// thread's own loop without that lock (accepted, and run before the thread
// ends), and cleanup() returns.
TEST_F(NetThreadManagerTest, TaskPostedAheadOfTheStopRunsBeforeCleanupReturns) {
    PostWhileStopping p;
    NetThreadManager::post_task(&post_follow_up, &p);
    ASSERT_TRUE(qv_test::wait_until([&] { return p.s.task_running.load(); }));
    std::thread stopper([&] {
        p.s.cleanup_called = true;
        NetThreadManager::cleanup();
        p.s.cleanup_done = true;
    });
    if (!qv_test::wait_until([&] { return p.s.cleanup_done.load(); }, 5000)) {
        std::fprintf(stderr, "cleanup() and a task posting from the network thread hang\n");
        std::_Exit(1);  // the network thread and the stopper never return
    }
    stopper.join();
    EXPECT_EQ(p.rc.load(), 0);
    EXPECT_EQ(p.ran.load(), 1);
}

struct SelfCleanup {
    std::atomic<bool> returned{false};
};

void cleanup_from_task(NetThreadManager*, void* closure) {
    NetThreadManager::cleanup();
    static_cast<SelfCleanup*>(closure)->returned = true;
}

// A task that calls cleanup() cannot stop its own thread: the call returns
// at once with an ERROR line, and the thread goes on running tasks.
TEST_F(NetThreadManagerTest, CleanupOnTheNetworkThreadStopsNothing) {
    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    SelfCleanup s;
    NetThreadManager::post_task(&cleanup_from_task, &s);
    if (!qv_test::wait_until([&] { return s.returned.load(); }, 5000)) {
        std::fprintf(stderr, "cleanup() from a task on the network thread hangs\n");
        std::_Exit(1);
    }
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "NetThreadManager::cleanup() called on the network thread: ignored"}));
    Record rec;
    Closure after{&rec, 7};
    NetThreadManager::post_task(&record_task, &after);
    NetThreadManager::cleanup();
    EXPECT_EQ(rec.order, (std::vector<int>{7}));
}

void exit_from_task(NetThreadManager*, void*) { std::exit(7); }

// exit() from a task: the at-exit clean-up runs on the network thread and
// must not wait for that thread to finish. The process ends with the status
// the task gave.
TEST_F(NetThreadManagerTest, ExitFromATaskEndsTheProcess) {
    NetThreadManager::cleanup();  // the child starts a network thread of its own
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        NetThreadManager::post_task(&exit_from_task, nullptr);
        for (;;) ::pause();
    }
    int status = 0;
    if (!qv_test::wait_child(pid, 10000, &status))
        FAIL() << "exit() from a task on the network thread hangs";
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 7);
}

// ---- the pool's stop ----

using vorn::HttpConnectionPool;

// A pool delegate that records what it sees of the stop; `hook` runs inside
// the final callback.
class StopWatcher : public HttpConnectionPool::ResponseDelegate {
public:
    std::vector<std::string>* log = nullptr;
    std::string name;
    std::function<void(HttpConnectionPool::Client&)> hook;

    void on_response(HttpConnectionPool::Client& c) override {
        vorn::HttpResponse2* rsp = c.response();
        vorn::DynBuffer* content = c.response_content();
        std::string line = name + ":";
        if (rsp == nullptr) {
            line += " no response";
        } else {
            line += " " + std::to_string(rsp->status()) + " " + rsp->reason() + " " +
                    std::to_string(rsp->body().status());
        }
        if (content == nullptr)
            line += " no content";
        else
            line += " [" +
                    std::string(reinterpret_cast<const char*>(content->data()), content->size()) +
                    "]";
        log->push_back(line);
        if (hook) hook(c);
    }
};

struct StopScene {
    std::string url;
    std::vector<std::string> log;
    StopWatcher watchers[7];
    HttpConnectionPool::ClientReference clients[7];
    std::atomic<int> queued{-1};
    std::atomic<int> body_bytes{0};
};

vorn::HttpRequest2 request_to(const std::string& url) {
    vorn::HttpRequest2 r;
    r.url().reset(url);
    return r;
}

// On the network thread: two requests under way (one waiting for its head,
// one whose body is arriving) and five queued behind them.
void start_stop_scene(NetThreadManager* mgr, void* closure) {
    StopScene* s = static_cast<StopScene*>(closure);
    HttpConnectionPool& pool = mgr->connection_pool();
    pool.reset_options(vorn::HttpConnectionPoolOptions().connections_max(2));
    for (int i = 0; i < 7; ++i) {
        s->clients[i] = pool.allocate(&s->watchers[i]);
        s->clients[i]->send_request(request_to(s->url + std::to_string(i)));
    }
    s->queued = static_cast<int>(pool.impl().total_queued());
}

void read_stop_scene(NetThreadManager*, void* closure) {
    StopScene* s = static_cast<StopScene*>(closure);
    const vorn::DynBuffer* content = s->clients[1]->response_content();
    s->body_bytes = content != nullptr ? static_cast<int>(content->size()) : -1;
}

// cleanup() under busy and queued pooled clients: each is told while its
// response is bound (a queued one sees the stop's response and an empty
// content, a streaming one keeps the bytes it got); a restart from the
// callback is refused (no new connection on the dying loop), and a client
// cancelled or dropped by another's callback is not told. The clients outlive the
// thread and are dropped afterwards.
TEST_F(NetThreadManagerTest, StopTellsEachPooledClientWithItsResponseBound) {
    qv_test::HttpScriptServer srv;
    srv.on_connection().read_request();  // never answered
    srv.on_connection().read_request().send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
    srv.start();
    StopScene s;
    s.url = srv.url("/r");
    const char* names[7] = {"busy-restart",     "busy-stream",    "queued-read",   "queued-cancel",
                            "queued-cancelled", "queued-restart", "queued-dropped"};
    std::vector<int> restarts;
    for (int i = 0; i < 7; ++i) {
        s.watchers[i].log = &s.log;
        s.watchers[i].name = names[i];
    }
    auto restart = [&](HttpConnectionPool::Client& c) {
        restarts.push_back(c.send_request(request_to(s.url + "again")));
        restarts.push_back(c.send_body("x", 1, vorn::HTTPCONTENTSTATUS_COMPLETE));
    };
    s.watchers[0].hook = restart;
    s.watchers[5].hook = restart;
    s.watchers[3].hook = [&](HttpConnectionPool::Client&) {
        s.clients[4]->cancel();
        s.clients[6] = HttpConnectionPool::ClientReference();
    };
    NetThreadManager::post_task(&start_stop_scene, &s);
    ASSERT_TRUE(qv_test::wait_until([&] { return s.queued.load() >= 0; }));
    ASSERT_EQ(s.queued.load(), 5);
    ASSERT_TRUE(qv_test::wait_until([&] {
        NetThreadManager::post_task(&read_stop_scene, &s);
        return s.body_bytes.load() == 3;
    }));
    {
        qv_test::HangGuard guard("cleanup() under pooled clients", 10);
        NetThreadManager::cleanup();
    }
    const std::string err = "socket error host: " + srv.host_port() + " e: 125";
    EXPECT_EQ(s.log, (std::vector<std::string>{
                         "queued-read: 12 " + err + " -1 []",
                         "queued-cancel: 12 " + err + " -1 []",
                         "queued-restart: 12 " + err + " -1 []",
                         "busy-restart: 12 " + err + " -1 []",
                         "busy-stream: 200 OK -1 [abc]",
                     }));
    EXPECT_EQ(restarts, (std::vector<int>{ECANCELED, ECANCELED, ECANCELED, ECANCELED}));
    // The stopped pool refuses later requests too, without its freed loop.
    EXPECT_EQ(s.clients[2]->send_request(request_to(s.url)), ECANCELED);
    for (auto& c : s.clients) c = HttpConnectionPool::ClientReference();
    EXPECT_EQ(srv.requests().size(), 2u);
    EXPECT_EQ(srv.accept_count(), 2);
}

void count_task(NetThreadManager*, void* closure) { ++*static_cast<std::atomic<int>*>(closure); }

// A stop callback that retries through a posted task: the manager lock is
// held by cleanup(), which waits for this thread, so the post is refused at
// once (ECANCELED, a WARN line; the task never runs) and cleanup() returns.
TEST_F(NetThreadManagerTest, TaskPostedFromAStopCallbackIsRefused) {
    qv_test::HttpScriptServer srv;
    srv.on_connection().read_request();  // never answered
    srv.start();
    StopScene s;
    s.url = srv.url("/r");
    std::atomic<int> ran{0};
    int rc = -1;
    s.watchers[0].log = &s.log;
    s.watchers[0].name = "busy";
    s.watchers[0].hook = [&](HttpConnectionPool::Client&) {
        rc = NetThreadManager::post_task_checked(&count_task, &ran);
    };
    NetThreadManager::post_task(
        [](NetThreadManager* mgr, void* closure) {
            StopScene* sc = static_cast<StopScene*>(closure);
            sc->clients[0] = mgr->connection_pool().allocate(&sc->watchers[0]);
            sc->clients[0]->send_request(request_to(sc->url));
            sc->queued = 0;
        },
        &s);
    ASSERT_TRUE(qv_test::wait_until([&] { return srv.requests().size() == 1; }));
    qv_test::LogCapture log(vorn::VORN_LOG_WARN);
    {
        qv_test::HangGuard guard("cleanup() under a stop callback that posts a task", 10);
        NetThreadManager::cleanup();
    }
    EXPECT_EQ(rc, ECANCELED);
    EXPECT_EQ(
        log.snapshot(),
        (std::vector<std::string>{"task posted on the network thread while it stops: dropped"}));
    ASSERT_EQ(s.log.size(), 1u);
    NetThreadManager::cleanup();
    EXPECT_EQ(ran.load(), 0);
    s.clients[0] = HttpConnectionPool::ClientReference();
}

// ---- at exit ----

// A child's end: whether it ended in time, its wait status, how long it took,
// and what it wrote to stderr (its WARN and ERROR records, one a line, and
// any sanitizer report).
struct ChildEnd {
    bool ended = false;
    int status = 0;
    std::chrono::milliseconds took{0};
    std::string out;
};

// Runs `body` in a forked child (which starts a network thread of its own)
// with its stderr and its log records in a pipe; waits up to 30 s for it (a
// loaded machine may take seconds before the exit's own 3 s wait).
ChildEnd run_exit_child(const std::function<void()>& body) {
    NetThreadManager::cleanup();
    ChildEnd end;
    int fds[2];
    if (::pipe(fds) != 0) return end;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::dup2(fds[1], 2);
        vorn::Logger::set_log_sink(&qv_test::warnings_to_stderr_sink);
        body();
        std::_Exit(99);  // the body ends with exit()
    }
    ::close(fds[1]);
    if (pid > 0) end.ended = qv_test::wait_child(pid, 30000, &end.status);
    end.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    char buf[256];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof(buf))) > 0) end.out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    return end;
}

const char* const kLeftRunning =
    "the network thread did not stop within 3 s at exit: left running\n";

std::atomic<bool> g_task_waits{false};
void take_global_lock(NetThreadManager*, void*) {
    g_task_waits = true;
    pthread_mutex_lock(&vorn::vorn_global_lock_r);
    pthread_mutex_unlock(&vorn::vorn_global_lock_r);
}

// In the child: holds vorn_global_lock_r, which a task then waits for.
void block_a_task_on_the_global_lock() {
    pthread_mutex_lock(&vorn::vorn_global_lock_r);
    NetThreadManager::post_task(&take_global_lock, nullptr);
    while (!g_task_waits) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// exit() made under vorn_global_lock_r while a task waits for that lock (and,
// in the second case, while another thread's cleanup() holds the manager lock
// and waits for the network thread without bound): the at-exit clean-up
// waits a bounded time, leaves the thread running with a WARN line and the
// process ends with the status it was given, with no leak reported.
TEST_F(NetThreadManagerTest, ExitUnderALockATaskWaitsForEndsInBoundedTime) {
    const struct {
        const char* name;
        bool cleanup_elsewhere;
    } cases[] = {{"exit alone", false}, {"cleanup() on another thread", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ChildEnd end = run_exit_child([&c] {
            block_a_task_on_the_global_lock();
            if (c.cleanup_elsewhere) {
                std::atomic<bool> called{false};
                std::thread([&called] {
                    called = true;
                    NetThreadManager::cleanup();
                }).detach();
                while (!called) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));  // cleanup() waits now
            std::exit(5);
        });
        ASSERT_TRUE(end.ended) << "exit() hangs; stderr:\n" << end.out;
        ASSERT_TRUE(WIFEXITED(end.status)) << end.status;
        EXPECT_EQ(WEXITSTATUS(end.status), 5) << end.out;
        EXPECT_GE(end.took, std::chrono::milliseconds(2900));
        EXPECT_NE(end.out.find(kLeftRunning), std::string::npos) << end.out;
        EXPECT_EQ(end.out.find("LeakSanitizer"), std::string::npos) << end.out;
    }
}

// Ends the process from a pooled client's stop callback.
struct ExitsWhenStopped : HttpConnectionPool::ResponseDelegate {
    void on_response(HttpConnectionPool::Client&) override { std::exit(7); }
};

// cleanup() under vorn_global_lock_r while a pooled client's stop callback,
// on the network thread, calls exit(7): the exit's clean-up steps that take
// that lock (the inactivity monitors', the default loop's) take it within
// the bound, each leaves what it guards with a WARN line, and the process
// ends with the status it was given (it hung: cleanup() waits without bound
// for the network thread, which waited without bound for the lock).
TEST_F(NetThreadManagerTest, ExitFromAStopCallbackWhileCleanupHoldsTheGlobalLock) {
    const ChildEnd end = run_exit_child([] {
        // A bare listener, whose accepted end the child reads itself: no
        // server thread is left unjoined at exit.
        static qv_test::LoopbackListener* peer = new qv_test::LoopbackListener;
        static std::string url = "http://127.0.0.1:" + std::to_string(peer->port()) + "/r";
        NetThreadManager::post_task(
            [](NetThreadManager* mgr, void*) {
                static auto* client = new HttpConnectionPool::ClientReference(
                    mgr->connection_pool().allocate(new ExitsWhenStopped));
                (*client)->send_request(request_to(url));
            },
            nullptr);
        static qv_test::Fd* conn = new qv_test::Fd(peer->accept());
        std::string request;
        char buf[512];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::read(conn->get(), buf, sizeof(buf));
            if (n <= 0) std::_Exit(98);
            request.append(buf, static_cast<size_t>(n));
        }
        // The request is under way, never answered.
        pthread_mutex_lock(&vorn::vorn_global_lock_r);
        NetThreadManager::cleanup();
        std::_Exit(97);  // the stop callback ends the process first
    });
    ASSERT_TRUE(end.ended) << "exit() hangs; stderr:\n" << end.out;
    ASSERT_TRUE(WIFEXITED(end.status)) << end.status;
    EXPECT_EQ(WEXITSTATUS(end.status), 7) << end.out;
    for (const char* left : {"the inactivity monitors", "the default selector"})
        EXPECT_NE(end.out.find(std::string("vorn_global_lock_r not free within 3 s at exit: ") +
                               left + " left\n"),
                  std::string::npos)
            << end.out;
    EXPECT_EQ(end.out.find("LeakSanitizer"), std::string::npos) << end.out;
}

std::atomic<bool> g_release_task{false};
std::atomic<pid_t> g_net_tid{0};
void wait_for_release(NetThreadManager*, void*) {
    g_net_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    while (!g_release_task) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// At exit, on the default loop (after the network thread's clean-up gave
// up): lets the task go and waits until the network thread has ended.
void release_and_wait_for_the_network_thread(vorn::Selector2*, void*) {
    g_release_task = true;
    const std::string task = "/proc/self/task/" + std::to_string(g_net_tid.load());
    if (!qv_test::wait_until([&] { return ::access(task.c_str(), F_OK) != 0; }, 10000))
        std::_Exit(97);
}

struct Silent : HttpConnectionPool::ResponseDelegate {
    void on_response(HttpConnectionPool::Client&) override {}
};

// A thread left running at exit that finishes its stop later, while the exit
// goes on: what it still used at exit (the stop's context among it) stays
// referenced, so nothing is reported leaked and the status is the process's.
TEST_F(NetThreadManagerTest, ThreadLeftRunningThatStopsLaterLeaksNothing) {
    const ChildEnd end = run_exit_child([] {
        // A request under way, for the stop to close (the server runs in
        // the child: this process forks only while it runs no other thread).
        static qv_test::HttpScriptServer* srv = new qv_test::HttpScriptServer;
        srv->on_connection().read_request();  // never answered
        srv->start();
        NetThreadManager::post_task(
            [](NetThreadManager* mgr, void*) {
                static auto* client = new HttpConnectionPool::ClientReference(
                    mgr->connection_pool().allocate(new Silent));
                (*client)->send_request(request_to(srv->url("/r")));
            },
            nullptr);
        if (!qv_test::wait_until([] { return srv->requests().size() == 1; }, 10000)) std::_Exit(98);
        NetThreadManager::post_task(&wait_for_release, nullptr);
        vorn::Selector2::get_default()->add_deferred_call(&release_and_wait_for_the_network_thread,
                                                          nullptr);
        while (g_net_tid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::exit(5);
    });
    ASSERT_TRUE(end.ended) << "exit() hangs; stderr:\n" << end.out;
    ASSERT_TRUE(WIFEXITED(end.status)) << end.status;
    EXPECT_EQ(WEXITSTATUS(end.status), 5) << end.out;
    EXPECT_NE(end.out.find(kLeftRunning), std::string::npos) << end.out;
    EXPECT_EQ(end.out.find("LeakSanitizer"), std::string::npos) << end.out;
}

}  // namespace
