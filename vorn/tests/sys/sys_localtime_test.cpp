// The library's local and UTC time conversions across a fork: a child forked
// while another thread is inside one must not hang in its own.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include "qv_zone_fifo.h"
#include "vorn/sys/internal/vorn_sys_localtime.h"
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
    if (!zone.make()) return qv_test::ZONE_SET_UP_FAILED;
    std::thread converter([] { local_text(1000000000); });
    if (!zone.hold_reader()) {
        zone.release();
        converter.join();
        return qv_test::ZONE_SET_UP_FAILED;
    }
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

}  // namespace

TEST(SysLocaltime, ChildForkedDuringAnotherThreadsConversionEnds) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(child_of_a_blocked_conversion()), ::testing::ExitedWithCode(0), "");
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
