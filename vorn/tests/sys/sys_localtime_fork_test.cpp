// The library's time conversions around a fork's own hooks: a fork whose
// prepare began before the process's first conversion, and an application's
// fork handlers that run inside the library's hooks (registered before the
// library's: their prepare runs after the library's prepare hooks, their
// child handler before its child hooks). An executable of its own: the
// pre-init registration below is process-wide.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "qv_hang_guard.h"
#include "qv_test_util.h"
#include "qv_zone_fifo.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/logwrite/internal/vorn_LoggerAccess.h"
#include "vorn/sys/vorn_Lockable.h"
#include "vorn/sys/vorn_sys_mutex.h"
#include "vorn/text/vorn_PrintTime.h"

namespace {

std::string local_text(vorn::sys_time_t t) {
    std::ostringstream os;
    os << vorn::print_time(t, 5);
    return os.str();
}

// 0: nothing; 1: the prepare handler formats; 2: the child handler does; 3:
// the prepare handler takes the logger's time.
std::atomic<int> g_handler_formats{0};
std::atomic<bool> g_handler_done{false};
// The text the handler's time must be, or null for any of the right length.
std::atomic<const char*> g_handler_expects{nullptr};
bool handler_formats_as_expected() {
    const std::string text = local_text(1000000000);
    const char* want = g_handler_expects;
    return want != nullptr ? text == want : text.size() == 21;
}
// The logger's time as the prepare handler got it, and the second it fell in
// (-1 when the call straddled two).
char g_handler_time[64];
std::atomic<int64_t> g_handler_second{-1};
void note_the_loggers_time() {
    timeval before{};
    timeval after{};
    gettimeofday(&before, nullptr);
    const std::string text = vorn::Logger::formatted_time();
    gettimeofday(&after, nullptr);
    std::snprintf(g_handler_time, sizeof g_handler_time, "%s", text.c_str());
    g_handler_second = before.tv_sec == after.tv_sec ? int64_t{before.tv_sec} : -1;
}
void app_prepare() {
    if (g_handler_formats == 1) g_handler_done = handler_formats_as_expected();
    if (g_handler_formats == 3) note_the_loggers_time();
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

// "MM/DD hh:mm:ss" of `t` plus `east` seconds, broken down in UTC.
std::string second_text(int64_t t, long east) {
    const time_t shifted = static_cast<time_t>(t + east);
    struct tm tmv {};
    if (gmtime_r(&shifted, &tmv) == nullptr) return "";
    char text[64];
    std::snprintf(text, sizeof text, "%02d/%02d %02d:%02d:%02d", tmv.tm_mon + 1, tmv.tm_mday,
                  tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
    return text;
}

// The exit code of a run whose line fell in another second than the
// handler's time.
const int kTryAgain = 7;

// A fork that misses the leaf (another thread's first conversion reads its
// zone file, a FIFO nobody writes until the fork is done), in which the
// application's prepare handler takes the logger's time: by hand, UTC. The
// parent's next line is made in the handler's second and written once the
// zone has turned out 5:30 east of UTC: it must carry the local time, not
// the handler's. 0 when it does; 5 when it does not.
int parents_line_after_a_handler_took_the_time_by_hand() {
    qv_test::ZoneFifo zone;
    std::thread converter;
    if (!zone.hold_a_first_conversion(&converter, [] { local_text(1000000000); }))
        return qv_test::ZONE_SET_UP_FAILED;
    g_handler_formats = 3;
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    const vorn::Logger::Message line("next line", vorn::VORN_LOG_INFO, "next.cpp", 7);
    g_handler_formats = 0;
    const bool released = zone.release_with(qv_test::zone_file_at_plus_5_30());
    converter.join();
    const int child =
        pid < 0 ? int{qv_test::ZONE_SET_UP_FAILED} : int{qv_test::zone_child_result(pid)};
    if (!released || child != qv_test::ZONE_CHILD_ENDED) return qv_test::ZONE_SET_UP_FAILED;
    const int64_t second = g_handler_second;
    if (second < 0 || line.m_time != second) return kTryAgain;
    if (std::string(g_handler_time).compare(0, 14, second_text(second, 0)) != 0) {
        std::fprintf(stderr, "the handler's time \"%s\" is not by hand\n", g_handler_time);
        return qv_test::ZONE_SET_UP_FAILED;  // the fork took the leaf
    }
    qv_test::TempDir dir;
    const std::string path = dir.str() + "/app.log";
    if (vorn::Detail::logger_set_destination(path, false) != 0) return qv_test::ZONE_SET_UP_FAILED;
    vorn::Logger::log_now_p(line);
    vorn::Detail::logger_close_destination();
    std::ifstream in(path);
    std::string text;
    std::string got;
    while (std::getline(in, text))
        if (text.find("next line") != std::string::npos) got = text;
    const std::string want = "INFO [" + second_text(second, 19800) + ".";
    if (got.compare(0, want.size(), want) != 0) {
        std::fprintf(stderr, "the parent's line \"%s\", its local time \"%s\"\n", got.c_str(),
                     want.c_str());
        return 5;
    }
    return 0;
}

// Runs the above, each time in a process of its own forked before this
// process's first conversion (the C library reads its zone once per
// process), until its line falls in the handler's second (at most 3 runs).
// Runs in a fresh process.
int parents_line_in_the_second_of_a_handlers_time_by_hand() {
    int result = kTryAgain;
    for (int run = 0; run < 3 && result == kTryAgain; ++run)
        result = qv_test::forked_child_exit_code(
            &parents_line_after_a_handler_took_the_time_by_hand, 20000);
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

// The handler's time converted by hand is its own: the log keeps no text of
// it for the parent's later lines of that second.
TEST(SysLocaltimeFork, ParentsLineInTheSecondOfAHandlersTimeByHandHasTheLocalTime) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(parents_line_in_the_second_of_a_handlers_time_by_hand()),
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
