// The library's local and UTC time conversions across a fork: a child forked
// while another thread is inside one must not hang in its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qv_zone_fifo.h"
#include "vorn/sys/internal/vorn_sys_localtime.h"
#include "vorn/sys/vorn_Lockable.h"
#include "vorn/sys/vorn_sys_mutex.h"
#include "vorn/text/vorn_PrintTime.h"

namespace {

std::string local_text(vorn::sys_time_t t) {
    std::ostringstream os;
    os << vorn::print_time(t, 5);
    return os.str();
}

// Forks while another thread is inside the C library's conversion, holding
// its time-zone lock (its zone file is a FIFO nobody writes): the child runs
// `in_child` and exits with what it returns; `await` turns the child's pid
// into the result. Runs in a fresh process (the C library reads its zone
// once per process).
template <class InChild, class Await>
int fork_during_a_blocked_conversion(InChild in_child, Await await) {
    qv_test::ZoneFifo zone;
    std::thread converter;
    if (!zone.hold_a_first_conversion(&converter, [] { local_text(1000000000); }))
        return qv_test::ZONE_SET_UP_FAILED;
    ::usleep(20000);
    const pid_t pid = fork();
    if (pid == 0) _exit(in_child());
    const int result = pid < 0 ? qv_test::ZONE_SET_UP_FAILED : await(pid);
    zone.release();
    converter.join();
    return result;
}

// The child formats a local time at once and leaves; one that called the C
// library would wait for the inherited lock for ever.
int child_of_a_blocked_conversion() {
    return fork_during_a_blocked_conversion(
        [] { return local_text(1000000000).size() == 21 ? 0 : 1; }, &qv_test::zone_child_result);
}

// In a child whose fork missed the leaf both conversions say they converted
// by hand, the local one with no zone name, the UTC one with "GMT": 0 when
// they do.
int child_says_it_converts_by_hand() {
    struct tm out {};
    bool by_hand = false;
    if (!vorn::sys_localtime::local(1000000000, &out, &by_hand) || !by_hand ||
        out.tm_zone != nullptr)
        return 1;
    by_hand = false;
    if (!vorn::sys_localtime::utc(1000000000, &out, &by_hand) || !by_hand ||
        out.tm_zone == nullptr || std::string(out.tm_zone) != "GMT")
        return 1;
    return 0;
}

// In a child whose fork missed the leaf: 20 forks of grandchildren that each
// format a time. 0 when every grandchild ended well and none of these forks
// gave up waiting for the leaf (its holder is not in this process); 5 when
// one did; 2 when this child's own fork took the leaf.
int forks_of_a_child_that_missed_the_leaf() {
    const unsigned missed_before = vorn::sys_localtime::forks_that_missed_the_leaf();
    if (missed_before == 0) return qv_test::ZONE_SET_UP_FAILED;  // this child's fork took it
    for (int i = 0; i < 20; ++i) {
        const pid_t pid = fork();
        if (pid == 0) _exit(local_text(1000000000).size() == 21 ? 0 : 1);
        if (pid < 0) return qv_test::ZONE_SET_UP_FAILED;
        const int result = qv_test::zone_child_result(pid);
        if (result != qv_test::ZONE_CHILD_ENDED) return result;
    }
    return vorn::sys_localtime::forks_that_missed_the_leaf() == missed_before ? 0 : 5;
}

// The child of such a fork forks grandchildren of its own.
int grandchildren_of_a_blocked_conversion() {
    return fork_during_a_blocked_conversion(&forks_of_a_child_that_missed_the_leaf, [](pid_t pid) {
        int status = 0;
        if (!qv_test::wait_child(pid, 20000, &status)) return int{qv_test::ZONE_CHILD_HUNG};
        return WIFEXITED(status) ? WEXITSTATUS(status) : int{qv_test::ZONE_CHILD_FAILED};
    });
}

// A pipe written by a fork handler as each fork's prepare begins (registered
// after the library's hooks, it runs before them).
int g_fork_begins_fd = -1;
void note_that_a_fork_begins() {
    const char b = 1;
    if (g_fork_begins_fd >= 0 && ::write(g_fork_begins_fd, &b, 1) != 1) g_fork_begins_fd = -1;
}

// Forks while another thread's first conversion reads its zone file (a FIFO
// holding the reader); 100 ms into the fork a thread that neither logs nor
// converts (the fork holds the logger's lock and the gate) lets the reader
// read a zone 5:30 east of UTC. The child's local time then equals the
// parent's: 0; 5 when it differs.
int child_local_time_when_the_first_conversion_ends_during_the_fork() {
    qv_test::ZoneFifo zone;
    int begins[2];
    int told[2];
    if (!zone.make() || ::pipe2(begins, O_CLOEXEC) != 0 || ::pipe2(told, O_CLOEXEC) != 0)
        return qv_test::ZONE_SET_UP_FAILED;
    // The converter and the releaser stay until the fork has returned: a
    // thread that ended unjoined before it reads to ThreadSanitizer, in the
    // child, as leaked.
    std::atomic<bool> forked{false};
    std::thread converter([&forked] {
        local_text(1000000000);
        while (!forked) ::usleep(1000);
    });
    if (!zone.hold_reader()) {
        forked = true;
        zone.release();
        converter.join();
        return qv_test::ZONE_SET_UP_FAILED;
    }
    g_fork_begins_fd = begins[1];
    pthread_atfork(&note_that_a_fork_begins, nullptr, nullptr);
    bool released = false;
    std::thread releaser([&] {
        char b = 0;
        if (::read(begins[0], &b, 1) == 1) ::usleep(100000);
        released = zone.release_with(qv_test::zone_file_at_plus_5_30());
        while (!forked) ::usleep(1000);
    });
    const pid_t pid = fork();
    if (pid == 0) {
        const std::string text = local_text(1000000000);
        _exit(::write(told[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0
                                                                                              : 1);
    }
    g_fork_begins_fd = -1;
    forked = true;
    releaser.join();
    converter.join();
    if (pid < 0) return qv_test::ZONE_SET_UP_FAILED;
    const int child = qv_test::zone_child_result(pid);
    ::close(told[1]);
    char buf[64] = {};
    const ssize_t n = ::read(told[0], buf, sizeof buf - 1);
    const std::string parent = local_text(1000000000);
    if (!released || parent != "09/09/01 07:16:40.005") return qv_test::ZONE_SET_UP_FAILED;
    if (child != qv_test::ZONE_CHILD_ENDED) return child;
    if (n <= 0 || parent != buf) {
        std::fprintf(stderr, "child's local time \"%s\", parent's \"%s\"\n", buf, parent.c_str());
        return 5;
    }
    return 0;
}

// 1,000 forks beside a thread that converts without pause, the process kept
// to two cores beside two threads that spin: 0 when no fork gave up waiting
// for the leaf, 5 when one did. The two cores are picked by the process id
// among those it may use, so that copies of this test run at once do not all
// crowd onto the same two.
int forks_beside_a_thread_that_converts_without_pause() {
    cpu_set_t mine;
    cpu_set_t two;
    CPU_ZERO(&two);
    if (sched_getaffinity(0, sizeof mine, &mine) != 0) return qv_test::ZONE_SET_UP_FAILED;
    std::vector<int> usable;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &mine)) usable.push_back(cpu);
    if (usable.empty()) return qv_test::ZONE_SET_UP_FAILED;
    const size_t first = static_cast<size_t>(::getpid()) % usable.size();
    CPU_SET(usable[first], &two);
    CPU_SET(usable[(first + 1) % usable.size()], &two);
    if (sched_setaffinity(0, sizeof two, &two) != 0) return qv_test::ZONE_SET_UP_FAILED;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&stop] {
        struct tm out {};
        for (time_t t = 1000000000; !stop.load(std::memory_order_relaxed); ++t)
            vorn::sys_localtime::local(t, &out);
    });
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&stop] {
            while (!stop.load(std::memory_order_relaxed)) {
            }
        });
    const unsigned missed_before = vorn::sys_localtime::forks_that_missed_the_leaf();
    int failed = 0;
    for (int i = 0; i < 1000; ++i) {
        const pid_t pid = fork();
        if (pid == 0) _exit(0);
        if (pid < 0 || ::waitpid(pid, nullptr, 0) != pid) ++failed;
    }
    stop = true;
    for (std::thread& t : threads) t.join();
    const unsigned missed = vorn::sys_localtime::forks_that_missed_the_leaf() - missed_before;
    if (failed != 0) return qv_test::ZONE_SET_UP_FAILED;
    if (missed != 0) {
        std::fprintf(stderr, "%u of 1000 forks missed the leaf\n", missed);
        return 5;
    }
    return 0;
}

}  // namespace

TEST(SysLocaltime, ChildForkedDuringAnotherThreadsConversionEnds) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(child_of_a_blocked_conversion()), ::testing::ExitedWithCode(0), "");
}

// The conversions say where they convert by hand: only where the C library
// may not be called.
TEST(SysLocaltime, ConversionsSayWhetherTheyConvertedByHand) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(fork_during_a_blocked_conversion(&child_says_it_converts_by_hand,
                                                           &qv_test::zone_child_result)),
                ::testing::ExitedWithCode(0), "");
    struct tm out {};
    bool by_hand = true;
    EXPECT_TRUE(vorn::sys_localtime::local(1000000000, &out, &by_hand));
    EXPECT_FALSE(by_hand);
    by_hand = true;
    EXPECT_TRUE(vorn::sys_localtime::utc(1000000000, &out, &by_hand));
    EXPECT_FALSE(by_hand);
}

// The child's own forks do not wait for the leaf its parent's thread held.
TEST(SysLocaltime, ChildThatMissedTheLeafForksWithoutWaitingForIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(grandchildren_of_a_blocked_conversion()), ::testing::ExitedWithCode(0),
                "");
}

// A child whose fork could not take the leaf converts by hand: the same
// broken-down UTC time as the C library's.
TEST(SysLocaltime, UtcByHandMatchesTheCLibrary) {
    const time_t cases[] = {0,
                            -1,
                            86399,
                            86400,
                            951782400 /* 2000-02-29 */,
                            951868800,
                            1000000000,
                            4107542399 /* 2100-02-28 23:59:59 */,
                            4107542400,
                            -2208988800 /* 1900-01-01 */,
                            253402300799};
    for (const time_t t : cases) {
        struct tm want {};
        struct tm got {};
        ASSERT_NE(nullptr, gmtime_r(&t, &want));
        ASSERT_TRUE(vorn::sys_localtime::utc_by_hand(t, &got)) << t;
        EXPECT_EQ(want.tm_year, got.tm_year) << t;
        EXPECT_EQ(want.tm_mon, got.tm_mon) << t;
        EXPECT_EQ(want.tm_mday, got.tm_mday) << t;
        EXPECT_EQ(want.tm_hour, got.tm_hour) << t;
        EXPECT_EQ(want.tm_min, got.tm_min) << t;
        EXPECT_EQ(want.tm_sec, got.tm_sec) << t;
        EXPECT_EQ(want.tm_wday, got.tm_wday) << t;
        EXPECT_EQ(want.tm_yday, got.tm_yday) << t;
    }
    // A year past int's range fails, as gmtime_r does.
    struct tm out {};
    const time_t far = static_cast<time_t>(INT64_C(1) << 60);
    EXPECT_EQ(nullptr, gmtime_r(&far, &out));
    EXPECT_FALSE(vorn::sys_localtime::utc_by_hand(far, &out));
    EXPECT_FALSE(vorn::sys_localtime::utc_by_hand(-far, &out));
}

// The fork waits for the leaf, up to its bound, and gets it before the
// first conversion's thread or any later one: the child converts as the
// parent does.
TEST(SysLocaltime, ChildForkedWhileTheFirstConversionEndsHasTheParentsLocalTime) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(child_local_time_when_the_first_conversion_ends_during_the_fork()),
                ::testing::ExitedWithCode(0), "");
}

TEST(SysLocaltime, ForksBesideAThreadThatConvertsWithoutPauseTakeTheLeaf) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(forks_beside_a_thread_that_converts_without_pause()),
                ::testing::ExitedWithCode(0), "");
}

// A thread that converts while it holds vorn_global_lock_r (as any caller
// may): the fork gives up on that lock at its bound, then takes the gate and
// the leaf, and the thread's conversions wait at the gate meanwhile.
TEST(SysLocaltime, ForkBesideConversionsUnderTheGlobalLockTakesTheLeaf) {
    std::atomic<bool> stop{false};
    std::atomic<bool> converting{false};
    std::thread converter([&] {
        vorn::ScopedLock<pthread_mutex_t> lock(vorn::vorn_global_lock_r);
        struct tm out {};
        for (time_t t = 1000000000; !stop.load(std::memory_order_relaxed); ++t) {
            vorn::sys_localtime::local(t, &out);
            converting = true;
        }
    });
    while (!converting) ::usleep(1000);
    const unsigned missed_before = vorn::sys_localtime::forks_that_missed_the_leaf();
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    stop = true;
    converter.join();
    ASSERT_GE(pid, 0);
    EXPECT_EQ(qv_test::ZONE_CHILD_ENDED, qv_test::zone_child_result(pid));
    EXPECT_EQ(missed_before, vorn::sys_localtime::forks_that_missed_the_leaf());
}
