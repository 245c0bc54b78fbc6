// The library's local and UTC time conversions across a fork: a child forked
// while another thread is inside one must not hang in its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include "qv_hang_guard.h"
#include "vorn/sys/internal/vorn_sys_localtime.h"
#include "vorn/text/vorn_PrintTime.h"

namespace {

std::string local_text(vorn::sys_time_t t) {
    std::ostringstream os;
    os << vorn::print_time(t, 5);
    return os.str();
}

// A thread is inside the C library's conversion, holding its time-zone lock:
// TZ names a FIFO, so the zone file's read blocks until the test lets it go.
// A child forked meanwhile formats a local time at once and leaves; one that
// called the C library would wait for the inherited lock for ever. The C
// library reads its zone once per process, so this runs in a fresh one:
// 0 when the child ended well, 2 when it could not be set up, 3 when the
// child hung, 4 when it failed.
int child_of_a_blocked_conversion() {
    char dir[] = "/tmp/qv_tz_XXXXXX";
    if (mkdtemp(dir) == nullptr) return 2;
    const std::string fifo = std::string(dir) + "/zone";
    if (mkfifo(fifo.c_str(), 0600) != 0) return 2;
    if (setenv("TZ", (":" + fifo).c_str(), 1) != 0) return 2;

    std::thread converter([] { local_text(1000000000); });
    // A writer can open the FIFO once the converter is in its open: kept
    // open without writing, so the converter stays in its read.
    int writer = -1;
    for (int i = 0; i < 5000 && writer < 0; ++i) {
        writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer < 0) ::usleep(1000);
    }
    if (writer < 0) return 2;
    ::usleep(20000);

    const pid_t pid = fork();
    if (pid < 0) return 2;
    if (pid == 0) _exit(local_text(1000000000).size() == 21 ? 0 : 1);
    int status = 0;
    const bool ended = qv_test::wait_child(pid, 5000, &status);

    ::close(writer);  // an empty zone file: the converter ends on UTC
    converter.join();
    unlink(fifo.c_str());
    rmdir(dir);
    if (!ended) return 3;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 4;
}

}  // namespace

TEST(SysLocaltime, ChildForkedDuringAnotherThreadsConversionEnds) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(child_of_a_blocked_conversion()), ::testing::ExitedWithCode(0), "");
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
