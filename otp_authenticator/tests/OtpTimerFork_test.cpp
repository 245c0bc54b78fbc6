// An authenticator whose "otp_timer" thread runs when the process forks: the
// child never waits for the parent's thread (deleting the authenticator,
// reading a session a renewal held at the fork), starts a timer thread of its
// own whose renewal reaches the loopback login peer, and a fork made on the
// timer thread itself keeps that thread as the child's.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "OtpAuthenticator.h"
#include "feed_peer/LoginServer.h"
#include "qv_hang_guard.h"
#include "qv_log_capture.h"
#include "qv_test_util.h"

using vorn::OtpAuthenticator;

namespace {

const std::string FORK_KEY(128, 'c');

// Threads of this process named `name`.
int threads_named(const std::string& name) {
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "comm");
        std::string comm;
        std::getline(in, comm);
        n += comm == name ? 1 : 0;
    }
    return n;
}

// Waits up to `ms` for `done`.
template <class F>
bool within_ms(int ms, F done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace

// The parent's timer thread waits on its condition at the fork: the child's
// deletion neither joins it nor destroys that condition.
TEST(OtpInheritedTimer, ChildDeletesAnAuthenticatorWhoseTimerThreadRunsInTheParent) {
    auto* a = new OtpAuthenticator;
    ASSERT_EQ(OtpAuthenticator::DEFAULT, a->setup_otp_session_renew());
    ASSERT_TRUE(within_ms(2000, [] { return threads_named("otp_timer") == 1; }));
    EXPECT_EQ(0, qv_test::forked_child_deleting(a, 10000));
    delete a;
    EXPECT_EQ(0, threads_named("otp_timer"));
}

namespace {

// The loopback login peer, with the account of make_authenticator().
struct LoginPeer {
    explicit LoginPeer(long session_seconds) {
        login.add_account({"alice", "7", "k1", FORK_KEY, 5});
        sessions(session_seconds);
        login.start();
        ca.emplace("QUILLORA_CA_FILE", login.ca_file());
    }
    // Sessions of `seconds`; every login answered after `delay_ms` with
    // `status` (0: checked as usual).
    void sessions(long seconds, int delay_ms = 0, int status = 0) {
        feed_peer::LoginKnobs knobs;
        knobs.session_seconds = seconds;
        knobs.login_delay = std::chrono::milliseconds(delay_ms);
        knobs.login_status = status;
        login.set_knobs(knobs);
    }
    void serve(OtpAuthenticator& a) {
        a.set_otp_endpoints(login.address(), feed_peer::LOGIN_PATH, "X-Hxq-Auth-Token");
        a.set_tarn_endpoints(login.address(), feed_peer::TOKEN_PATH);
    }

    feed_peer::PeerTokens tokens;
    feed_peer::LoginServer login{tokens};
    std::optional<qv_test::ScopedEnv> ca;
};

// A new authenticator for the peer's account, its counter file in `dir`.
OtpAuthenticator* make_authenticator(const std::string& dir) {
    OtpAuthenticator::ConnectionInfo info;
    info.user = "alice";
    info.serial = "7";
    info.device_id = "k1";
    info.key = FORK_KEY;
    info.counter = "5";
    info.counter_filepath = dir;
    info.machine_account = true;
    auto* a = new OtpAuthenticator;
    a->set_connection_info(info, true);
    a->set_request_timeout(10);
    return a;
}

}  // namespace

// The parent's timer thread is idle at the fork (its timer due in 12 hours):
// the child's login starts an "otp_timer" thread of the child's own, and
// that thread renews the child's two-second session. The peer runs in the
// child: a parent with no other thread may have its child start threads.
TEST(OtpInheritedTimer, ChildStartsATimerThreadOfItsOwnThatRenews) {
    if (!qv_test::kForkedChildMayStartThreads) GTEST_SKIP() << "the child starts threads";
    qv_test::TempDir dir;
    OtpAuthenticator* a = make_authenticator(dir.str());
    ASSERT_EQ(OtpAuthenticator::DEFAULT, a->setup_otp_session_renew());
    // Named once it has started: from then on it allocates nothing.
    ASSERT_TRUE(within_ms(2000, [] { return threads_named("otp_timer") == 1; }));
    const int code = qv_test::forked_child_exit_code(
        [a] {
            LoginPeer peer(2);
            peer.serve(*a);
            std::string err;
            if (!a->authenticate(err, [](const std::string&) {})) return 2;
            const std::string first = a->hxq_session_id();
            if (!within_ms(2000, [] { return threads_named("otp_timer") == 1; })) return 3;
            if (!within_ms(15000, [&] { return a->hxq_session_id() != first; })) return 4;
            if (peer.login.logins() < 2) return 5;
            delete a;
            return threads_named("otp_timer") == 0 ? 0 : 6;
        },
        30000);
    EXPECT_EQ(0, code);
    delete a;
}

namespace {

class OtpTimerForkPeer : public ::testing::Test {
protected:
    OtpAuthenticator* make() {
        OtpAuthenticator* a = make_authenticator(m_dir.str());
        m_peer.serve(*a);
        return a;
    }

    qv_test::TempDir m_dir;
    LoginPeer m_peer{2};
};

// Set by the forked child's sink when the dropped session is reported.
bool g_child_saw_drop = false;

void child_sink(const vorn::Logger::Message* records, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (records[i].m_level == vorn::VORN_LOG_WARN &&
            records[i].m_msg.rfind("OTP session was in use by a thread of the parent process", 0) ==
                0)
            g_child_saw_drop = true;
}

}  // namespace

// The stack of the last timer thread started with note_stack.
std::atomic<char*> g_timer_stack{nullptr};
std::atomic<size_t> g_timer_stack_size{0};

void note_stack() {
    pthread_attr_t attr;
    void* addr = nullptr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
    g_timer_stack_size = size;
    g_timer_stack = static_cast<char*>(addr);
}

// A renewal holds the session lock for its whole login: a child forked
// meanwhile makes the lock anew and finds no session, at once, and says so;
// and its deletion touches nothing on the renewing thread's stack, which
// the C library unmaps in a child that starts threads of its own (done
// here by hand).
TEST_F(OtpTimerForkPeer, ChildOfARenewalUnderWayDropsTheSessionAtOnce) {
    OtpAuthenticator* a = make();
    a->set_timer_thread_start(note_stack);
    std::string err;
    ASSERT_TRUE(a->authenticate(err, [](const std::string&) {})) << err;
    qv_test::LogCapture log(vorn::VORN_LOG_INFO);
    m_peer.sessions(2, 3000);
    ASSERT_TRUE(within_ms(10000, [&] {
        for (const std::string& line : log.snapshot())
            if (line == "Current OTP session expires! Trying to renew.") return true;
        return false;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // into the login's wait
    ASSERT_NE(nullptr, g_timer_stack.load());
    const int code = qv_test::forked_child_exit_code(
        [a] {
            if (::munmap(g_timer_stack, g_timer_stack_size) != 0) return 5;
            vorn::Logger::set_log_sink(&child_sink);
            if (!a->hxq_session_id().empty() || !a->otp_auth_token().empty()) return 2;
            if (a->otp_expire_timer_id() != OtpAuthenticator::NO_TIMER) return 3;
            delete a;
            return g_child_saw_drop ? 0 : 4;
        },
        10000);
    EXPECT_EQ(0, code);
    // The parent's renewal goes on and opens the next session.
    EXPECT_TRUE(within_ms(10000, [&] { return m_peer.login.logins() >= 2; }));
    EXPECT_FALSE(a->hxq_session_id().empty());
    delete a;
}

// A fork from the renewal-failed callback, on the timer thread: in the child
// that thread goes on as the authenticator's timer thread, so arming a timer
// there starts no second one.
TEST_F(OtpTimerForkPeer, ForkOnTheTimerThreadKeepsItAsTheChildsTimerThread) {
    OtpAuthenticator* a = make();
    std::promise<pid_t> forked;
    std::string err;
    ASSERT_TRUE(a->authenticate(err, [a, &forked](const std::string&) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            const bool renewed = a->setup_otp_session_renew() == OtpAuthenticator::DEFAULT;
            ::_exit(renewed && threads_named("otp_timer") == 1 ? 0 : 2);
        }
        forked.set_value(pid);
    })) << err;
    m_peer.sessions(2, 0, 401);
    auto child = forked.get_future();
    ASSERT_EQ(std::future_status::ready, child.wait_for(std::chrono::seconds(20)));
    const pid_t pid = child.get();
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_TRUE(qv_test::wait_child(pid, 10000, &status));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    delete a;
}
