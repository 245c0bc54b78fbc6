// The system layer's threads, sleeps, mutex initialisation, timed condition
// wait, global locks and error numbers.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <type_traits>

#include "vorn/sys/vorn_sys_cond.h"
#include "vorn/sys/vorn_sys_errno.h"
#include "vorn/sys/vorn_sys_mutex.h"
#include "vorn/sys/vorn_sys_thread.h"

namespace {

// A thread is named from text or from a C string.
using SetNameFromText = int (*)(vorn::sys_thread_t, const std::string&);
using SetNameFromCString = int (*)(vorn::sys_thread_t, const char*);
// The cast selects an overload by its exact signature, so removing or changing either one stops
// the build here instead of failing a test.
static_assert(std::is_same_v<decltype(static_cast<SetNameFromText>(&vorn::sys_thread_setname)),
                             SetNameFromText>);
static_assert(std::is_same_v<decltype(static_cast<SetNameFromCString>(&vorn::sys_thread_setname)),
                             SetNameFromCString>);

// Reads through the pointer on the new thread, so the caller's variable must live until the join.
unsigned int return_param(void* p) { return *static_cast<unsigned int*>(p); }

// Ends the thread from inside, so the code reaches the joiner by another way than a return value.
// No return follows, because the exit call does not come back.
unsigned int exit_early(void* p) { vorn::sys_thread_exit(*static_cast<unsigned int*>(p)); }

TEST(vorn_sys_thread, CreateAndJoinPassExitCode) {
    // UINT_MAX has all bits set, so a code cut to fewer bits on its way to the joiner would show.
    for (unsigned int code : {0u, 7u, UINT_MAX}) {
        vorn::sys_thread_t t;
        unsigned int arg = code;
        ASSERT_EQ(vorn::sys_thread_create(&t, return_param, &arg), 0);
        // None of the codes tried, so the join must have written the result.
        unsigned int out = 12345;
        EXPECT_EQ(vorn::sys_thread_join(t, &out), 0);
        EXPECT_EQ(out, code);
    }

    vorn::sys_thread_t t;
    unsigned int arg = UINT_MAX - 1;
    ASSERT_EQ(vorn::sys_thread_create(&t, exit_early, &arg), 0);
    unsigned int out = 0;
    EXPECT_EQ(vorn::sys_thread_join(t, &out), 0);
    EXPECT_EQ(out, UINT_MAX - 1);
}

TEST(vorn_sys_thread, JoinWithoutExitCodeAndFailures) {
    vorn::sys_thread_t t;
    unsigned int arg = 3;
    ASSERT_EQ(vorn::sys_thread_create(&t, return_param, &arg), 0);
    EXPECT_EQ(vorn::sys_thread_join(t, nullptr), 0);

    // Joining oneself is refused with the thread library's own error.
    unsigned int untouched = 99;
    EXPECT_EQ(vorn::sys_thread_join(pthread_self(), &untouched), EDEADLK);
    // A refused join has no exit code to give, so the out-parameter keeps its value.
    EXPECT_EQ(untouched, 99u);
}

// Atomic because the test sets it while the worker polls it. Global because the worker is detached
// and may still read it after the test body has returned.
std::atomic<bool> g_release{false};
// Keeps a thread alive while the test names it, looking at the flag about every millisecond.
unsigned int wait_for_release(void*) {
    while (!g_release) vorn::sys_thread_sleep(1);
    return 0;
}

TEST(vorn_sys_thread, SetNameAndDetach) {
    // Reset before the thread starts, as an earlier run in the same process leaves it true and the
    // worker would end at once.
    g_release = false;
    vorn::sys_thread_t t;
    ASSERT_EQ(vorn::sys_thread_create(&t, wait_for_release, nullptr), 0);

    // Linux allows 16 bytes for a thread name including the final NUL, so 15 characters is the
    // longest that fits and 16 give ERANGE.
    EXPECT_EQ(vorn::sys_thread_setname(t, "vorn_PostOffice"), 0);  // 15 characters
    char name[32] = {0};
    ASSERT_EQ(pthread_getname_np(t, name, sizeof name), 0);
    EXPECT_STREQ(name, "vorn_PostOffice");
    EXPECT_EQ(vorn::sys_thread_setname(t, "sixteen_chars_xx"), ERANGE);

    // The same as text.
    const std::string text = "vorn_Logger";
    EXPECT_EQ(vorn::sys_thread_setname(t, text), 0);
    ASSERT_EQ(pthread_getname_np(t, name, sizeof name), 0);
    EXPECT_STREQ(name, "vorn_Logger");
    EXPECT_EQ(vorn::sys_thread_setname(t, std::string("sixteen_chars_xx")), ERANGE);
    // Reads the name again after the refusal: a name that is too long must be turned down whole,
    // not shortened and set.
    ASSERT_EQ(pthread_getname_np(t, name, sizeof name), 0);
    EXPECT_STREQ(name, "vorn_Logger");

    // Detached before the release: until the flag is set the thread cannot end, so the handle is
    // still valid here. Afterwards nothing may join it.
    EXPECT_EQ(vorn::sys_thread_detach(t), 0);
    g_release = true;
}

TEST(vorn_sys_thread, SleepZeroAndSubSecondRemainder) {
    EXPECT_EQ(vorn::sys_thread_sleep(0), 0);
    EXPECT_EQ(vorn::sys_thread_sleep_complete(0), 0);

    // The milliseconds beyond the whole second are slept too.
    auto start = std::chrono::steady_clock::now();
    // 1100 ms is one second and 100 ms; a sleep that dropped the remainder would end after about
    // 1000 ms and miss the bound.
    EXPECT_EQ(vorn::sys_thread_sleep(1100), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1100));
}

// Empty but needed: by default SIGUSR1 would end the process, and an ignored signal would not
// interrupt a sleep.
void thread_on_usr1(int) {}

// Runs `sleeper` on a thread and keeps sending it SIGUSR1 until it returns.
template <class F>
int interrupted(F sleeper) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = thread_on_usr1;  // no SA_RESTART: the sleep sees the interruption
    sigaction(SIGUSR1, &sa, nullptr);

    std::atomic<bool> done{false};
    // A plain int is enough, since it is read only after the join, which orders it after the
    // worker's write.
    int rc = -2;
    std::thread t([&] {
        rc = sleeper();
        done = true;
    });
    // One signal might arrive before the sleep has begun and interrupt nothing, so they are sent
    // until the sleeper returns. The thread is joined only after the loop, which keeps its handle
    // valid for pthread_kill even if it has just ended.
    while (!done) {
        pthread_kill(t.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    t.join();
    return rc;
}

TEST(vorn_sys_thread, SignalInterruptsSleep) {
    // The sleep is far longer than the 10 ms between signals, so one of them ends it early.
    EXPECT_EQ(interrupted([] { return vorn::sys_thread_sleep(20000); }), vorn::SYS_ERROR_EINTR);
}

TEST(vorn_sys_thread, SleepCompleteResumesAfterSignals) {
    auto start = std::chrono::steady_clock::now();
    // Signals come about every 10 ms, so a sleep of 300 ms is interrupted many times. It must go
    // on with the rest each time and still return 0.
    EXPECT_EQ(interrupted([] { return vorn::sys_thread_sleep_complete(300); }), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

TEST(vorn_sys_mutex, RecursiveOnlyWhenAsked) {
    vorn::sys_mutex_t rec;
    ASSERT_EQ(vorn::sys_mutex_init(&rec, 1), 0);
    EXPECT_EQ(pthread_mutex_lock(&rec), 0);
    // On a plain mutex this second lock by the same thread would block for good. Each lock needs
    // its own unlock before the mutex may be destroyed.
    EXPECT_EQ(pthread_mutex_lock(&rec), 0);
    EXPECT_EQ(pthread_mutex_unlock(&rec), 0);
    EXPECT_EQ(pthread_mutex_unlock(&rec), 0);
    EXPECT_EQ(pthread_mutex_destroy(&rec), 0);

    vorn::sys_mutex_t plain;
    ASSERT_EQ(vorn::sys_mutex_init(&plain, 0), 0);
    EXPECT_EQ(pthread_mutex_lock(&plain), 0);
    // trylock, because a second lock would hang here. EBUSY also shows that the mutex is not
    // recursive, as a recursive one would let its owner in again.
    EXPECT_EQ(pthread_mutex_trylock(&plain), EBUSY);
    EXPECT_EQ(pthread_mutex_unlock(&plain), 0);
    EXPECT_EQ(pthread_mutex_destroy(&plain), 0);
}

TEST(vorn_sys_mutex, GlobalLocks) {
    // Of the two global locks, this one may be taken again by the thread that holds it; the other
    // answers EBUSY. The test initialises neither, so both must be ready for use beforehand.
    EXPECT_EQ(pthread_mutex_lock(&vorn::vorn_global_lock_r), 0);
    EXPECT_EQ(pthread_mutex_lock(&vorn::vorn_global_lock_r), 0);
    EXPECT_EQ(pthread_mutex_unlock(&vorn::vorn_global_lock_r), 0);
    EXPECT_EQ(pthread_mutex_unlock(&vorn::vorn_global_lock_r), 0);

    EXPECT_EQ(pthread_mutex_lock(&vorn::vorn_global_lock), 0);
    EXPECT_EQ(pthread_mutex_trylock(&vorn::vorn_global_lock), EBUSY);
    EXPECT_EQ(pthread_mutex_unlock(&vorn::vorn_global_lock), 0);
}

TEST(vorn_sys_cond, TimedWaitTimesOutAndWakes) {
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cv = PTHREAD_COND_INITIALIZER;

    // The wait needs the mutex held. It is given up while waiting and taken again before the
    // return, even on a timeout, so this one lock covers all the waits below.
    pthread_mutex_lock(&m);
    EXPECT_EQ(vorn::sys_cond_timedwait(&cv, &m, 0), vorn::SYS_ERROR_ETIMEDOUT);
    // 999 ms pushes the nanoseconds past one second for almost every clock
    // reading; an unnormalised deadline would be refused with 22.
    EXPECT_EQ(vorn::sys_cond_timedwait(&cv, &m, 999), vorn::SYS_ERROR_ETIMEDOUT);

    bool flag = false;
    std::thread t([&] {
        // The worker gets the mutex only once the main thread gives it up inside the wait, so its
        // signal cannot come too early and be lost.
        pthread_mutex_lock(&m);
        flag = true;
        pthread_cond_signal(&cv);
        pthread_mutex_unlock(&m);
    });
    // A condition wait may wake without a signal, so the flag is looked at again each time. An
    // error ends the loop, so a missing wake-up fails after 60 seconds instead of hanging.
    int rc = 0;
    while (!flag && rc == 0) rc = vorn::sys_cond_timedwait(&cv, &m, 60000);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(flag);
    // Released before the join: after a timeout the worker might still need the mutex to finish.
    pthread_mutex_unlock(&m);
    t.join();
}

TEST(vorn_sys_errno, ConstantsAreLinuxErrnoValues) {
    // Pairs each library constant with the system's macro. Two names do not follow errno: ECLOSED
    // is EPIPE and ELIMIT is EMFILE.
    const std::pair<int, int> table[] = {
        {vorn::SYS_ERROR_EINTR, EINTR},
        {vorn::SYS_ERROR_EWOULDBLOCK, EWOULDBLOCK},
        {vorn::SYS_ERROR_EINPROGRESS, EINPROGRESS},
        {vorn::SYS_ERROR_ECLOSED, EPIPE},
        {vorn::SYS_ERROR_EINVAL, EINVAL},
        {vorn::SYS_ERROR_ELIMIT, EMFILE},
        {vorn::SYS_ERROR_ETIMEDOUT, ETIMEDOUT},
        {vorn::SYS_ERROR_EACCESS, EACCES},
        {vorn::SYS_ERROR_EBADF, EBADF},
        {vorn::SYS_ERROR_ENETUNREACH, ENETUNREACH},
        {vorn::SYS_ERROR_EHOSTUNREACH, EHOSTUNREACH},
        {vorn::SYS_ERROR_ECONNREFUSED, ECONNREFUSED},
        {vorn::SYS_ERROR_EOPNOTSUPP, EOPNOTSUPP},
        {vorn::SYS_ERROR_EAFNOSUPPORT, EAFNOSUPPORT},
        {vorn::SYS_ERROR_ECONNRESET, ECONNRESET},
        {vorn::SYS_ERROR_ECONNABORTED, ECONNABORTED},
        {vorn::SYS_ERROR_EEXIST, EEXIST},
        {vorn::SYS_ERROR_ESTALE, ESTALE},
        {vorn::SYS_ERROR_ELOOP, ELOOP},
        {vorn::SYS_ERROR_E2BIG, E2BIG},
        {vorn::SYS_ERROR_EPROTO, EPROTO},
    };
    for (const auto& row : table) EXPECT_EQ(row.first, row.second);

    errno = 0;
    // While errno is 0 the argument comes back as the default. Once an error is set, both getters
    // return that error, 9 for EBADF, and ignore the -1.
    EXPECT_EQ(vorn::sys_get_errno(-1), -1);
    vorn::sys_set_socket_errno(EBADF);
    EXPECT_EQ(vorn::sys_get_errno(-1), 9);
    EXPECT_EQ(vorn::sys_get_socket_errno(-1), 9);
}

}  // namespace
