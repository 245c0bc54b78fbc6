// The library's time conversions around a fork's own hooks: a fork whose
// prepare began before the process's first conversion, and an application's
// fork handlers that run inside the library's hooks (registered before the
// library's: their prepare runs after the library's prepare hooks, their
// child handler before its child hooks). An executable of its own: the
// pre-init registration below is process-wide.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include "qv_hang_guard.h"
#include "qv_zone_fifo.h"
#include "vorn/sys/vorn_Lockable.h"
#include "vorn/sys/vorn_sys_mutex.h"
#include "vorn/text/vorn_PrintTime.h"

namespace {

std::string local_text(vorn::sys_time_t t) {
    std::ostringstream os;
    os << vorn::print_time(t, 5);
    return os.str();
}

// 0: nothing; 1: the prepare handler formats; 2: the child handler does.
std::atomic<int> g_handler_formats{0};
std::atomic<bool> g_handler_done{false};
// The text the handler's time must be, or null for any of the right length.
std::atomic<const char*> g_handler_expects{nullptr};
bool handler_formats_as_expected() {
    const std::string text = local_text(1000000000);
    const char* want = g_handler_expects;
    return want != nullptr ? text == want : text.size() == 21;
}
void app_prepare() {
    if (g_handler_formats == 1) g_handler_done = handler_formats_as_expected();
}
void app_child() {
    if (g_handler_formats == 2) g_handler_done = handler_formats_as_expected();
}
// Runs before any shared library's initialisers: these handlers are
// registered before the library's.
void register_early() { pthread_atfork(&app_prepare, nullptr, &app_child); }
__attribute__((section(".preinit_array"), used)) void (*s_register_early)() = &register_early;

// The process's first conversion starts on another thread while a fork is
// in its prepare hooks (waiting for vorn_global_lock_r, which an application
// thread holds until that conversion is inside the C library, reading its
// zone file: a FIFO nobody writes). Runs in a fresh process.
int child_of_a_fork_that_began_before_the_first_conversion() {
    qv_test::ZoneFifo zone;
    if (!zone.make()) return qv_test::ZONE_SET_UP_FAILED;
    std::atomic<bool> held{false};
    std::atomic<bool> reader_held{false};
    std::thread holder([&] {
        vorn::ScopedLock<pthread_mutex_t> lock(vorn::vorn_global_lock_r);
        held = true;
        reader_held = zone.hold_reader();
    });
    while (!held) ::usleep(1000);
    std::thread converter([] {
        ::usleep(100000);
        local_text(1000000000);
    });
    const pid_t pid = fork();
    if (pid == 0) _exit(local_text(1000000000).size() == 21 ? 0 : 1);
    const int result = pid < 0 ? qv_test::ZONE_SET_UP_FAILED : qv_test::zone_child_result(pid);
    holder.join();
    zone.release();
    converter.join();
    return reader_held ? result : qv_test::ZONE_SET_UP_FAILED;
}

// Two forks while another thread's first conversion reads its zone file (a
// FIFO nobody writes until both are done), so each gives up on the leaf at
// its bound. In the first the application's prepare handler formats a time,
// in the second its child handler does, in the child, where the leaf's
// holder is not: each returns with the hand conversion, UTC, as no local
// conversion has finished. 0 when both did; 1 when a fork did not return.
int handlers_that_format_during_forks_that_missed_the_leaf() {
    qv_test::ZoneFifo zone;
    if (!zone.make()) return qv_test::ZONE_SET_UP_FAILED;
    std::thread converter([] { local_text(1000000000); });
    int result = zone.hold_reader() ? 0 : int{qv_test::ZONE_SET_UP_FAILED};
    g_handler_expects = "09/09/01 01:46:40.005";
    for (const int which : {1, 2}) {
        if (result != 0) break;
        g_handler_done = false;
        g_handler_formats = which;
        pid_t pid = -1;
        {
            qv_test::HangGuard guard("a fork whose prepare handler formats a time", 10);
            pid = fork();
            if (pid == 0) _exit(which == 2 && !g_handler_done ? 1 : 0);
        }
        g_handler_formats = 0;
        result = pid < 0 ? int{qv_test::ZONE_SET_UP_FAILED} : int{qv_test::zone_child_result(pid)};
        if (result == 0 && which == 1 && !g_handler_done) result = qv_test::ZONE_CHILD_FAILED;
    }
    g_handler_expects = nullptr;
    zone.release();
    converter.join();
    return result;
}

// A fork from a signal handler on a thread that waits for the leaf (another
// thread's first conversion holds it, reading its zone file: a FIFO nobody
// writes until the child is done). The child returns from the handler into
// that wait: it must convert by hand (UTC, as no local conversion has
// finished) and end. Runs in a fresh process.
std::atomic<pid_t> g_signal_child{0};
void fork_on_signal(int) {
    const pid_t pid = fork();
    if (pid != 0) g_signal_child = pid;
}
int child_of_a_signal_fork_while_waiting_for_the_leaf() {
    qv_test::ZoneFifo zone;
    std::thread converter;
    if (!zone.hold_a_first_conversion(&converter, [] { local_text(1000000000); }))
        return qv_test::ZONE_SET_UP_FAILED;
    struct sigaction sa {};
    sa.sa_handler = &fork_on_signal;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &sa, nullptr);
    const pid_t parent = getpid();
    const pthread_t waiter = pthread_self();
    std::atomic<int> result{qv_test::ZONE_SET_UP_FAILED};
    std::thread signaller([&] {
        ::usleep(200000);  // the main thread is waiting for the leaf by then
        pthread_kill(waiter, SIGUSR1);
        for (int i = 0; i < 5000 && g_signal_child == 0; ++i) ::usleep(1000);
        if (g_signal_child > 0) result = qv_test::zone_child_result(g_signal_child);
        zone.release();
    });
    const std::string text = local_text(1000000000);
    if (getpid() != parent) _exit(text == "09/09/01 01:46:40.005" ? 0 : 1);
    signaller.join();
    converter.join();
    return result;
}

}  // namespace

TEST(SysLocaltimeFork, ChildOfAForkBegunBeforeTheFirstConversionEnds) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(child_of_a_fork_that_began_before_the_first_conversion()),
                ::testing::ExitedWithCode(0), "");
}

// An application's fork handler that formats a time, in the parent (prepare)
// and in the child: the fork ends and the handler's time is formatted.
TEST(SysLocaltimeFork, ApplicationForkHandlerThatFormatsATimeEnds) {
    ASSERT_EQ(21u, local_text(1000000000).size());  // not the process's first conversion
    for (const int which : {1, 2}) {
        g_handler_done = false;
        g_handler_formats = which;
        int status = -1;
        pid_t pid = -1;
        {
            qv_test::HangGuard guard("a fork whose handler formats a time");
            pid = fork();
            if (pid == 0) _exit(which == 2 && !g_handler_done ? 1 : 0);
        }
        g_handler_formats = 0;
        ASSERT_GE(pid, 0);
        ASSERT_TRUE(qv_test::wait_child(pid, 5000, &status)) << which;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << which;
        if (which == 1) {
            EXPECT_TRUE(g_handler_done.load());
        }
    }
}

TEST(SysLocaltimeFork, ApplicationForkHandlerDuringAForkThatMissedTheLeafConvertsByHand) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(handlers_that_format_during_forks_that_missed_the_leaf()),
                ::testing::ExitedWithCode(0), "");
}

TEST(SysLocaltimeFork, ChildOfASignalForkWhileWaitingForTheLeafConvertsByHand) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer runs a handler only once its thread has the mutex it
    // is blocked on, which here is after the conversion it waits for.
    GTEST_SKIP() << "the signal waits for the blocked lock under ThreadSanitizer";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(child_of_a_signal_fork_while_waiting_for_the_leaf()),
                ::testing::ExitedWithCode(0), "");
}
