// The resumed wait (sys_poll1_complete) under interruptions and clock steps:
// this program replaces poll and gettimeofday, so each wait can be made to end
// with errno 4 and each clock reading after it can be scripted, and the limit
// handed to every wait is recorded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <vector>

#include "qv_log_capture.h"
#include "vorn/sys/vorn_sys_io.h"

namespace {

bool g_armed = false;
int g_interruptions = 0;         // waits still to end with errno 4
std::vector<int> g_wait_limits;  // the limit of every wait while armed
std::deque<timeval> g_clock;     // readings handed out while armed
bool g_clock_read_due = false;   // the first reading, and one after each wait

}  // namespace

extern "C" int poll(struct pollfd* fds, nfds_t n, int timeout) {
    if (g_armed) {
        g_wait_limits.push_back(timeout);
        g_clock_read_due = true;
        if (g_interruptions > 0) {
            --g_interruptions;
            errno = EINTR;
            return -1;
        }
        for (nfds_t i = 0; i < n; ++i) fds[i].revents = 0;
        return 0;  // the limit passed with nothing ready
    }
    return static_cast<int>(::syscall(SYS_poll, fds, n, timeout));
}

// Scripted readings go only to the wait's own clock reads (the first one and
// one after each wait), not to the logger's time stamps.
extern "C" int gettimeofday(struct timeval* tv, void* tz) noexcept {
    if (g_armed && g_clock_read_due && !g_clock.empty()) {
        *tv = g_clock.front();
        g_clock.pop_front();
        g_clock_read_due = false;
        return 0;
    }
    return static_cast<int>(::syscall(SYS_gettimeofday, tv, tz));
}

namespace {

using ::testing::ElementsAre;

class vorn_sys_poll_clock : public ::testing::Test {
protected:
    void arm(int interruptions, std::initializer_list<timeval> clock) {
        g_interruptions = interruptions;
        g_clock.assign(clock);
        g_wait_limits.clear();
        g_clock_read_due = true;
        g_armed = true;
    }
    void TearDown() override { g_armed = false; }
};

TEST_F(vorn_sys_poll_clock, InterruptedWaitsResumeWithTheRemainder) {
    // Interrupted after 300 and 600 ms: the waits get 1000, 700 and 400 ms.
    arm(2, {{100, 0}, {100, 300000}, {100, 600000}});
    int ready = -1;
    EXPECT_EQ(0, vorn::sys_poll1_complete(0, POLLIN, &ready, 1000));
    g_armed = false;
    EXPECT_EQ(0, ready);
    EXPECT_THAT(g_wait_limits, ElementsAre(1000, 700, 400));
}

TEST_F(vorn_sys_poll_clock, ClockStepBackIsWarnedAndKeepsTheRemainder) {
    // 300 ms pass, then the clock steps back 5 s, then 200 ms pass.
    arm(3, {{100, 0}, {100, 300000}, {95, 300000}, {95, 500000}});
    qv_test::LogCapture log(vorn::VORN_LOG_WARN);
    int ready = -1;
    EXPECT_EQ(0, vorn::sys_poll1_complete(0, POLLIN, &ready, 1000));
    g_armed = false;
    EXPECT_THAT(g_wait_limits, ElementsAre(1000, 700, 700, 500));
    EXPECT_THAT(log.lines(), ElementsAre("time went backwards by 5000 ms"));
}

TEST_F(vorn_sys_poll_clock, InterruptionAfterTheLimitEndsTheWait) {
    // The interrupted wait already took longer than the limit: 0, nothing
    // ready, no further wait.
    arm(1, {{100, 999000}, {102, 0}});
    int ready = -1;
    EXPECT_EQ(0, vorn::sys_poll1_complete(0, POLLIN, &ready, 500));
    g_armed = false;
    EXPECT_EQ(0, ready);
    EXPECT_THAT(g_wait_limits, ElementsAre(500));

    // A limit of 0 or less is repeated after interruptions with that limit.
    arm(2, {});
    EXPECT_EQ(0, vorn::sys_poll1_complete(0, POLLIN, &ready, 0));
    EXPECT_EQ(0, vorn::sys_poll1_complete(0, POLLIN, &ready, -1));
    g_armed = false;
    EXPECT_THAT(g_wait_limits, ElementsAre(0, 0, 0, -1));
}

}  // namespace
