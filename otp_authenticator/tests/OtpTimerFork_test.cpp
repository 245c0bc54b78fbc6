// An authenticator whose "otp_timer" thread runs when the process forks: the
// child never waits for the parent's thread (deleting the authenticator,
// reading a session a renewal held at the fork), starts a timer thread of its
// own whose renewal reaches the loopback login peer, and a fork made on the
// timer thread itself keeps that thread as the child's. A fork made inside a
// walk of the timer list leaves that walk; a login in the child beside the
// take-over keeps its session; a grandchild with the pid of the ended
// process that made the authenticator takes it over all the same.
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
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

// Set in the child by the renewal-failed callback.
std::atomic<bool> g_child_renewal_failed{false};

// The parent is logged in, its timer thread idle at the fork: the child
// keeps the session and its renewal, driven by a timer thread of its own,
// which the child's first call starts (the session changes, or the renewal
// fails and says so when the parent's renewal took the counter first).
TEST(OtpInheritedTimer, ChildKeepsTheRenewalOfTheSessionItKeeps) {
    if (!qv_test::kForkedChildMayStartThreads) GTEST_SKIP() << "the child starts threads";
    qv_test::TempDir dir;
    LoginPeer peer(3);
    OtpAuthenticator* a = make_authenticator(dir.str());
    peer.serve(*a);
    std::string err;
    ASSERT_TRUE(a->authenticate(err, [](const std::string&) { g_child_renewal_failed = true; }))
        << err;
    ASSERT_TRUE(within_ms(2000, [] { return threads_named("otp_timer") == 1; }));
    const int code = qv_test::forked_child_exit_code(
        [a] {
            g_child_renewal_failed = false;
            const std::string first = a->hxq_session_id();
            if (first.empty()) return 2;
            if (!within_ms(10000, [&] {
                    return a->hxq_session_id() != first || g_child_renewal_failed.load();
                }))
                return 7;
            return 0;
        },
        30000);
    EXPECT_EQ(0, code) << "7: the child's session was never renewed";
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
// meanwhile makes the lock anew and finds no session, at once;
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
            if (!a->hxq_session_id().empty() || !a->otp_auth_token().empty()) return 2;
            if (a->otp_expire_timer_id() != OtpAuthenticator::NO_TIMER) return 3;
            delete a;
            return 0;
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

namespace {

// The walking thread, stopped by SIGUSR1 until told to go on.
std::atomic<bool> g_walker_stopped{false};
std::atomic<bool> g_walker_go{false};

void stop_walker(int) {
    g_walker_stopped = true;
    while (!g_walker_go) {
    }
    g_walker_stopped = false;
}

// Whether a word of `object` points into [lo, lo + size): for the
// authenticator and a thread's stack, the timer list's frame of a walk under
// way on that thread (nothing else of it points into a thread's stack).
bool points_into(const void* object, size_t object_size, const void* lo, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(object);
    const uintptr_t begin = reinterpret_cast<uintptr_t>(lo);
    for (size_t at = 0; at + sizeof(uintptr_t) <= object_size; at += alignof(uintptr_t)) {
        uintptr_t word;
        std::memcpy(&word, bytes + at, sizeof word);
        if (word >= begin && word - begin < size) return true;
    }
    return false;
}

}  // namespace

// Another thread walks the timer list (dispatch_timers) over and over; it is
// stopped again and again until it is inside a walk, and the process forks
// there. The child leaves that walk, whose frame lay on the walking thread's
// stack (unmapped here in the child, as a thread the child starts may reuse
// it), and deletes the authenticator.
TEST(OtpInheritedTimer, ChildForkedDuringAWalkOfTheTimerListLeavesTheWalk) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer delivers a signal only at its own calls, never in a walk";
#endif
    auto* a = new OtpAuthenticator;
    ASSERT_EQ(OtpAuthenticator::DEFAULT, a->setup_otp_session_renew());
    struct sigaction stop_action {};
    struct sigaction old_action {};
    stop_action.sa_handler = &stop_walker;
    ASSERT_EQ(0, ::sigaction(SIGUSR1, &stop_action, &old_action));
    std::atomic<bool> done{false};
    std::thread walker([a, &done] {
        while (!done) a->dispatch_timers();
    });
    pthread_attr_t attr;
    void* stack = nullptr;
    size_t stack_size = 0;
    ASSERT_EQ(0, pthread_getattr_np(walker.native_handle(), &attr));
    pthread_attr_getstack(&attr, &stack, &stack_size);
    pthread_attr_destroy(&attr);
    int forks = 0, failed = 0;
    for (int stop = 0; stop < 100000 && forks < 3; ++stop) {
        g_walker_go = false;
        pthread_kill(walker.native_handle(), SIGUSR1);
        while (!g_walker_stopped) {
        }
        if (points_into(a, sizeof *a, stack, stack_size)) {
            ++forks;
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::alarm(10);
                if (::munmap(stack, stack_size) != 0) ::_exit(2);
                delete a;
                ::_exit(0);
            }
            int status = 0;
            if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
                WEXITSTATUS(status) != 0)
                ++failed;
        }
        g_walker_go = true;
        while (g_walker_stopped) {
        }
    }
    done = true;
    walker.join();
    ::sigaction(SIGUSR1, &old_action, nullptr);
    delete a;
    EXPECT_EQ(3, forks) << "the walking thread was never stopped inside a walk";
    EXPECT_EQ(0, failed);
}

// A renewal holds the session lock at the fork: the child's first call
// drops the session before any other thread of the child may take the
// authenticator, so a login another thread of the child makes at that
// moment keeps its session.
TEST_F(OtpTimerForkPeer, LoginInTheChildBesideTheTakeOverKeepsItsSession) {
    if (!qv_test::kForkedChildMayStartThreads) GTEST_SKIP() << "the child starts threads";
    feed_peer::LoginKnobs knobs;
    knobs.session_seconds = 60;
    knobs.login_delay = std::chrono::milliseconds(600);
    knobs.counter_look_ahead = 1000;  // parent and child count on from one file
    m_peer.login.set_knobs(knobs);
    // The child's two threads race: a few rounds, so that the login comes
    // between the take-over's steps in some.
    for (int round = 0; round < 6; ++round) {
        m_peer.login.add_account({"alice", "7", "k1", FORK_KEY, 5});  // make() starts at 5
        OtpAuthenticator* a = make();
        std::thread owner([a] {
            std::string err;
            a->authenticate(err, [](const std::string&) {});
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // into the login's wait
        const int code = qv_test::forked_child_exit_code(
            [a] {
                std::atomic<bool> first_called{false};
                bool logged_in = false;
                std::thread first([&] {
                    first_called = true;
                    a->otp_auth_token();
                });
                std::thread login([&] {
                    while (!first_called) {
                    }
                    std::string err;
                    logged_in = a->authenticate(err, [](const std::string&) {});
                });
                first.join();
                login.join();
                if (!logged_in) return 2;
                return !a->hxq_session_id().empty() &&
                               a->otp_expire_timer_id() != OtpAuthenticator::NO_TIMER
                           ? 0
                           : 3;
            },
            20000);
        EXPECT_EQ(0, code) << "round " << round;
        owner.join();
        delete a;
    }
}

// A pid names a process only while it lives. P makes the authenticator (its
// timer thread runs) and forks C, then ends; C, which never uses it, forks G
// with P's pid (forced through ns_last_pid). G takes the authenticator over
// as any child does: its deletion waits for no thread of P's.
TEST(OtpInheritedTimer, GrandchildWithThePidOfItsEndedCreatorTakesItOver) {
    if (!qv_test::kForkedChildMayStartThreads) GTEST_SKIP() << "the child starts threads";
    const char* const kLastPid = "/proc/sys/kernel/ns_last_pid";
    if (::access(kLastPid, W_OK) != 0) GTEST_SKIP() << kLastPid << " is not writable";
    int result[2];
    ASSERT_EQ(0, ::pipe(result));
    const pid_t p = ::fork();
    ASSERT_GE(p, 0);
    if (p == 0) {
        ::close(result[0]);
        auto* a = new OtpAuthenticator;
        if (a->setup_otp_session_renew() != OtpAuthenticator::DEFAULT) ::_exit(2);
        if (!within_ms(2000, [] { return threads_named("otp_timer") == 1; })) ::_exit(3);
        const pid_t creator = ::getpid();
        if (::fork() == 0) {
            // C: waits until P is gone (reaped by the test), then forks G.
            while (::kill(creator, 0) == 0) ::usleep(1000);
            // Other processes of the machine fork too: some tries miss.
            char outcome = 'N';  // no fork got P's pid
            for (int attempt = 0; attempt < 200 && outcome == 'N'; ++attempt) {
                if (FILE* f = std::fopen(kLastPid, "w")) {
                    std::fprintf(f, "%d", creator - 1);
                    std::fclose(f);
                }
                const pid_t g = ::fork();
                if (g == 0) {
                    if (::getpid() != creator) ::_exit(100);
                    delete a;
                    ::_exit(0);
                }
                int status = 0;
                if (g < 0 || !qv_test::wait_child(g, 10000, &status))
                    outcome = 'H';
                else if (!WIFEXITED(status))
                    outcome = 'S';
                else if (WEXITSTATUS(status) == 0)
                    outcome = '0';
            }
            (void)!::write(result[1], &outcome, 1);
            ::_exit(0);
        }
        ::_exit(0);  // P ends, and its timer thread
    }
    ::close(result[1]);
    int status = 0;
    ASSERT_TRUE(qv_test::wait_child(p, 10000, &status));
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(0, WEXITSTATUS(status));
    char outcome = 'E';  // C wrote nothing
    pollfd pfd{result[0], POLLIN, 0};
    if (::poll(&pfd, 1, 60000) == 1) (void)!::read(result[0], &outcome, 1);
    ::close(result[0]);
    if (outcome == 'N') GTEST_SKIP() << "no fork got the ended process's pid";
    EXPECT_EQ('0', outcome) << "H: G's deletion hung; S: G died of a signal";
}
