// Allocation failures on the way into the network thread pass to the caller
// as std::bad_alloc and leave nothing held: after each one, another thread
// can still post a task (which runs) and stop the thread, and a pooled
// client's own lock is free again. Where no caller can take the failure (a
// stop at exit, a client's destructor) it never ends the process, and the
// network thread never calls back into a freed client. Allocations of the
// caller's thread are made to fail through a global operator new of this
// file (its own executable).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <thread>

#include "qv_alloc_failure.h"
#include "qv_bus_test_util.h"
#include "qv_hang_guard.h"
#include "qv_http_script_server.h"
#include "qv_log_capture.h"
#include "vorn/http/vorn_HttpClient.h"
#include "vorn/http/vorn_NetThreadManager.h"
#include "vorn/sys/vorn_sys_mutex.h"

void* operator new(std::size_t size) { return qv_test::failing_new(size); }
QV_FAILING_NEW_COMPANIONS

// A task still queued when its case has left writes into a frame that is
// gone: AddressSanitizer reports such a write only with this on.
extern "C" const char* __asan_default_options() { return "detect_stack_use_after_return=1"; }

namespace {

using vorn::NetThreadManager;

void set_flag_task(NetThreadManager*, void* closure) {
    static_cast<std::atomic<bool>*>(closure)->store(true);
}

void count_task(NetThreadManager*, void* closure) { ++*static_cast<std::atomic<int>*>(closure); }

// From another thread, within a bound: a task posted there runs.
void another_thread_posts(const std::string& after) {
    qv_test::HangGuard guard("another thread's post_task after " + after);
    std::atomic<bool> ran{false};
    int rc = -1;
    std::thread([&] { rc = NetThreadManager::post_task_checked(&set_flag_task, &ran); }).join();
    ASSERT_EQ(rc, 0) << after;
    while (!ran) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

class NetThreadAllocFailure : public ::testing::Test {
protected:
    void TearDown() override { NetThreadManager::cleanup(); }
};

// post_task, post_task_checked and instance() whose allocation fails pass
// the failure on and leave the manager lock free: without a manager, the
// manager itself cannot be allocated; with one, each allocation of the post
// fails in turn, and only the run that needed no failure queues its task.
TEST_F(NetThreadAllocFailure, FailedPostOrStartLeavesTheManagerLockFree) {
    std::atomic<int> runs{0};
    const std::function<void()> post = [&] { NetThreadManager::post_task(&count_task, &runs); };
    const std::function<void()> checked = [&] {
        (void)NetThreadManager::post_task_checked(&count_task, &runs);
    };
    const std::function<void()> instance = [] { (void)NetThreadManager::instance(); };
    const struct {
        const char* name;
        const std::function<void()>& call;
    } starts[] = {{"post_task", post}, {"post_task_checked", checked}, {"instance", instance}};
    for (const auto& c : starts) {
        NetThreadManager::cleanup();
        qv_test::fail_allocation(1);
        EXPECT_THROW(c.call(), std::bad_alloc) << c.name;
        qv_test::fail_allocation(0);
        another_thread_posts(std::string(c.name) + " whose manager could not be allocated");
    }
    for (const auto& c : starts) {
        if (&c.call == &instance) continue;  // allocates nothing with a manager
        runs = 0;
        const int failures = qv_test::sweep_allocation_failures(c.call, [&](long n) {
            another_thread_posts(std::string(c.name) + "'s allocation " + std::to_string(n));
        });
        EXPECT_GT(failures, 0) << c.name;
        // Tasks run in the order posted: once another thread's has run, so
        // has every task of the sweep, and none is left to write `runs`
        // after this frame is gone.
        another_thread_posts(std::string(c.name) + "'s sweep");
        EXPECT_EQ(runs, 1) << c.name;
    }
}

// cleanup() whose stop context cannot be allocated: the thread goes on and
// the manager lock is free. (Only its first allocation fails: later ones come
// after the thread has stopped.)
TEST_F(NetThreadAllocFailure, FailedCleanupLeavesTheThreadRunningAndTheLockFree) {
    ASSERT_NE(NetThreadManager::instance(), nullptr);
    qv_test::fail_allocation(1);
    EXPECT_THROW(NetThreadManager::cleanup(), std::bad_alloc);
    qv_test::fail_allocation(0);
    another_thread_posts("a cleanup that failed");
    NetThreadManager::cleanup();
    another_thread_posts("a cleanup that ran");
}

// cleanup() failing at each of its allocations in turn never ends the
// process (nothing it frees allocates): each failure leaves the thread
// running and the lock free, and the run that needs no failure stops it.
TEST_F(NetThreadAllocFailure, CleanupFailingAtAnyAllocationLeavesTheThreadOrStopsIt) {
    ASSERT_NE(NetThreadManager::instance(), nullptr);
    const int failures = qv_test::sweep_allocation_failures(
        [] { NetThreadManager::cleanup(); },
        [](long n) { another_thread_posts("cleanup's allocation " + std::to_string(n)); });
    EXPECT_GT(failures, 0);
}

int g_exit_failure = 0;

// exit() whose clean-up of a running network thread fails at its n-th
// allocation of the exiting thread (armed by the last at-exit handler, so it
// falls on the first exit steps): the process ends with the status it was
// given, the thread left running with a WARN line when the stop was hit.
TEST_F(NetThreadAllocFailure, ExitWhoseStopCannotAllocateEndsWithItsStatus) {
    NetThreadManager::cleanup();
    bool warned = false;
    for (int n = 1; n <= 4; ++n) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            ::dup2(fds[1], 2);
            vorn::Logger::set_log_sink(&qv_test::warnings_to_stderr_sink);
            if (NetThreadManager::instance() == nullptr) std::_Exit(98);
            g_exit_failure = n;
            std::atexit([] { qv_test::fail_allocation(g_exit_failure); });
            std::exit(7);
        }
        ::close(fds[1]);
        ASSERT_GT(pid, 0);
        int status = 0;
        const bool ended = qv_test::wait_child(pid, 30000, &status);
        std::string out;
        char buf[256];
        ssize_t got;
        while ((got = ::read(fds[0], buf, sizeof(buf))) > 0)
            out.append(buf, static_cast<size_t>(got));
        ::close(fds[0]);
        ASSERT_TRUE(ended) << "exit hangs, allocation " << n << ":\n" << out;
        ASSERT_TRUE(WIFEXITED(status)) << "allocation " << n << ", status " << status << ":\n"
                                       << out;
        EXPECT_EQ(WEXITSTATUS(status), 7) << "allocation " << n << ":\n" << out;
        if (out.find("the network thread could not be stopped at exit (out of memory): left "
                     "running\n") != std::string::npos)
            warned = true;
    }
    EXPECT_TRUE(warned);
}

void answer_later_script(qv_test::HttpScriptServer& srv) {
    srv.on_connection().read_request().pause_ms(200).send(
        qv_test::HttpScriptServer::response("HTTP/1.1 200 OK", {"Connection: close"}, "late"));
}

// A client destroyed while its request is under way, with each allocation
// of its cancel failing in turn (and vorn_global_lock_r held, as a caller
// may): the destructor neither ends the process nor returns before the
// network thread has let the client go, so the late answer reaches no freed
// client (AddressSanitizer would see it).
TEST_F(NetThreadAllocFailure, DestroyingAClientWhoseCancelCannotAllocate) {
    qv_test::HttpScriptServer srv;
    const int kRuns = 4;
    for (int i = 0; i < kRuns; ++i) answer_later_script(srv);
    srv.start();
    vorn::HttpRequest2 get;
    get.url().reset(srv.url("/held"));
    qv_test::HangGuard guard("destroying clients whose cancel cannot allocate", 30);
    bool failed = false;
    for (int n = 1; n <= kRuns; ++n) {
        auto* client = new vorn::HttpClient;
        ASSERT_EQ(client->send_request(get), 0);
        ASSERT_TRUE(qv_test::wait_until([&] { return srv.requests().size() == size_t(n); }));
        pthread_mutex_lock(&vorn::vorn_global_lock_r);
        qv_test::fail_allocation(n);
        delete client;
        const bool reached = qv_test::t_allocations_before_failure == 0;
        qv_test::fail_allocation(0);
        pthread_mutex_unlock(&vorn::vorn_global_lock_r);
        if (!reached) break;
        failed = true;
    }
    EXPECT_TRUE(failed);
    // Time for the late answers to arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
}

// A pooled client whose step cannot be posted: the call throws instead of
// waiting for a task that was never queued, and the client's lock is free
// (another thread's try_response returns); the step then goes through.
TEST_F(NetThreadAllocFailure, FailedPostOfAClientStepLeavesTheClientUsable) {
    qv_test::HttpScriptServer srv;
    srv.on_connection().respond(
        qv_test::HttpScriptServer::response("HTTP/1.1 200 OK", {"Connection: close"}, "ok"));
    srv.on_connection().read_request();  // never answered: cancelled
    srv.start();
    vorn::HttpRequest2 post;
    post.url().reset(srv.url("/a"));
    post.method(vorn::HTTPMETHOD_POST);
    post.header().set_content_length(3);
    vorn::HttpRequest2 get;
    get.url().reset(srv.url("/b"));
    vorn::HttpClient client;
    ASSERT_NE(NetThreadManager::instance(), nullptr);
    qv_test::HangGuard guard("client steps with failing allocations", 30);
    const auto sweep = [&](const char* step, const std::function<void()>& call) {
        const int failures = qv_test::sweep_allocation_failures(call, [&](long n) {
            qv_test::HangGuard lock_free(std::string("try_response after ") + step +
                                         "'s allocation " + std::to_string(n));
            std::thread([&] { (void)client.try_response(0); }).join();
        });
        EXPECT_GT(failures, 0) << step;
    };
    int rc = -1;
    sweep("send_header", [&] { rc = client.send_header(post, vorn::HTTPCONTENTSTATUS_CONTINUE); });
    ASSERT_EQ(rc, 0);
    sweep("send_body", [&] { rc = client.send_body("abc", 3, vorn::HTTPCONTENTSTATUS_COMPLETE); });
    ASSERT_EQ(rc, 0);
    vorn::HttpResponse2* rsp = client.response();
    ASSERT_NE(rsp, nullptr);
    EXPECT_EQ(rsp->status(), 200);
    EXPECT_EQ(std::string(rsp->body().c_str(), rsp->body().size()), "ok");

    const std::string sent = srv.requests().at(0);
    EXPECT_EQ(sent.substr(sent.size() - 3), "abc");

    // Cancelled while the server holds it.
    ASSERT_EQ(client.send_request(get), 0);
    ASSERT_TRUE(qv_test::wait_until([&] { return srv.requests().size() == 2; }));
    sweep("cancel", [&] { client.cancel(); });
    EXPECT_EQ(client.try_response(0), nullptr);
}

}  // namespace
