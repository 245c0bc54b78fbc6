// Timer manager: delta-list order, id reuse, periodic re-arming, changes made
// from callbacks, the clock going back, and the clock reading handed to
// callbacks. Time is driven with dispatch(int) and set_time wherever the test
// is about order, so nothing here depends on how fast the machine runs.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "qv_log_capture.h"
#include "vorn/loop/vorn_TimerManager.h"

namespace {

// A manager whose callbacks record the ids that ran and may run a per-id
// action (add or remove timers) from inside the callback.
class TimerManagerTest : public ::testing::Test {
protected:
    struct Call {
        unsigned tid;
        vorn::sys_time_t secs;
        int msecs;
    };

    static void on_timer(unsigned tid, void* closure, vorn::sys_time_t secs, int msecs) {
        TimerManagerTest* self = static_cast<TimerManagerTest*>(closure);
        self->calls.push_back({tid, secs, msecs});
        auto it = self->actions.find(tid);
        if (it == self->actions.end()) return;
        const std::function<void(unsigned)> action = it->second;  // may erase itself
        action(tid);
    }

    unsigned add(unsigned period) {
        unsigned id = 12345;
        EXPECT_EQ(tm.add_timer(period, &TimerManagerTest::on_timer, this, &id), 0);
        return id;
    }

    std::string state() const {
        std::ostringstream os;
        tm.print_state(os);
        return os.str();
    }

    std::vector<unsigned> fired() {
        std::vector<unsigned> ids;
        for (const Call& c : calls) ids.push_back(c.tid);
        calls.clear();
        return ids;
    }

    vorn::TimerManager tm;
    std::vector<Call> calls;
    std::map<unsigned, std::function<void(unsigned)>> actions;
};

typedef std::vector<unsigned> Ids;

TEST_F(TimerManagerTest, DeltaListOrderAndPrintedState) {
    EXPECT_TRUE(tm.empty());
    EXPECT_EQ(state(), "");
    tm.dispatch(1000);
    EXPECT_TRUE(fired().empty());

    EXPECT_EQ(add(100), 0u);
    EXPECT_EQ(add(300), 1u);
    EXPECT_FALSE(tm.empty());
    EXPECT_EQ(state(), "0/100/100|1/200/300|");
    EXPECT_EQ(tm.get_next_dispatch_time_ms(), 100u);

    // Inserted between the two: the later entry's delta shrinks by the new one.
    EXPECT_EQ(add(250), 2u);
    EXPECT_EQ(state(), "0/100/100|2/150/250|1/50/300|");
    // Due together with an existing timer: goes ahead of it.
    EXPECT_EQ(add(100), 3u);
    EXPECT_EQ(state(), "3/100/100|0/0/100|2/150/250|1/50/300|");

    tm.dispatch(30);
    EXPECT_TRUE(fired().empty());
    EXPECT_EQ(tm.get_next_dispatch_time_ms(), 70u);
}

TEST_F(TimerManagerTest, SamePeriodAddedTogetherRunsInReverseOrder) {
    add(100);
    add(100);
    add(100);
    tm.dispatch(100);
    EXPECT_EQ(fired(), (Ids{2, 1, 0}));
}

TEST_F(TimerManagerTest, DueTimersRunOnceInDueOrderAndRearmFromTheReading) {
    add(100);
    add(200);
    add(300);
    tm.dispatch(99);
    EXPECT_TRUE(fired().empty());
    tm.dispatch(151);  // 250 in all: the first two are due
    EXPECT_EQ(fired(), (Ids{0, 1}));
    // Each re-armed a full period after this reading; timer 2 keeps its time.
    EXPECT_EQ(state(), "2/50/300|0/50/100|1/100/200|");

    // A clock jump of ten periods runs each timer once, and the lateness is
    // not carried over.
    tm.dispatch(10 * 300);
    EXPECT_EQ(fired(), (Ids{2, 0, 1}));
    EXPECT_EQ(state(), "0/100/100|1/100/200|2/100/300|");
    tm.dispatch(100);
    EXPECT_EQ(fired(), (Ids{0}));
}

TEST_F(TimerManagerTest, RearmedTimerRunsAheadOfTimerDueWithIt) {
    add(100);  // id 0: due at 100, 200, ...
    add(200);  // id 1: due at 200
    tm.dispatch(100);
    EXPECT_EQ(fired(), (Ids{0}));
    EXPECT_EQ(state(), "0/100/100|1/0/200|");
    tm.dispatch(100);
    EXPECT_EQ(fired(), (Ids{0, 1}));
}

TEST_F(TimerManagerTest, IdsGrowThenReuseLastFreedFirst) {
    for (unsigned i = 0; i < 6; ++i) EXPECT_EQ(add(10 * (i + 1)), i);
    EXPECT_EQ(tm.remove_timer(3), 0);
    EXPECT_EQ(tm.remove_timer(5), 0);
    EXPECT_EQ(add(1000), 5u);
    EXPECT_EQ(add(1000), 3u);
    EXPECT_EQ(add(1000), 6u);
}

TEST_F(TimerManagerTest, RemoveErrorsAndKeptDueTimes) {
    EXPECT_EQ(tm.remove_timer(0), 22);  // never issued
    add(100);
    add(200);
    add(300);
    EXPECT_EQ(tm.remove_timer(3), 22);
    EXPECT_EQ(tm.remove_timer(0xFFFFFFFFu), 22);

    // The entry behind the removed one takes over its delta.
    EXPECT_EQ(tm.remove_timer(1), 0);
    EXPECT_EQ(state(), "0/100/100|2/200/300|");
    EXPECT_EQ(tm.remove_timer(1), 22);
    EXPECT_EQ(state(), "0/100/100|2/200/300|");

    // Removing the first passes its delta on as well; the last one just goes.
    EXPECT_EQ(tm.remove_timer(0), 0);
    EXPECT_EQ(state(), "2/300/300|");
    EXPECT_EQ(tm.remove_timer(2), 0);
    EXPECT_TRUE(tm.empty());
    tm.dispatch(1000);
    EXPECT_TRUE(fired().empty());
}

TEST_F(TimerManagerTest, CallbackRemovesAnotherDueTimer) {
    add(100);  // 0
    add(100);  // 1: runs first and removes 0, which was due in the same pass
    actions[1] = [this](unsigned) { EXPECT_EQ(tm.remove_timer(0), 0); };
    tm.dispatch(100);
    EXPECT_EQ(fired(), (Ids{1}));
    EXPECT_EQ(state(), "1/100/100|");
}

TEST_F(TimerManagerTest, OneShotTimerRemovesItself) {
    add(100);
    add(50);
    actions[1] = [this](unsigned tid) { EXPECT_EQ(tm.remove_timer(tid), 0); };
    tm.dispatch(200);
    EXPECT_EQ(fired(), (Ids{1, 0}));
    EXPECT_EQ(state(), "0/100/100|");
}

TEST_F(TimerManagerTest, CallbackReplacingItsTimerGetsTheFreedId) {
    add(100);  // 0
    add(300);  // 1
    unsigned new_id = 99;
    actions[0] = [this, &new_id](unsigned tid) {
        actions.erase(tid);
        EXPECT_EQ(tm.remove_timer(tid), 0);
        new_id = add(150);
    };
    tm.dispatch(100);
    EXPECT_EQ(fired(), (Ids{0}));
    EXPECT_EQ(new_id, 0u);
    EXPECT_EQ(state(), "0/150/150|1/50/300|");
}

TEST_F(TimerManagerTest, TimersAddedFromCallbackRunOnlyWhenPeriodZero) {
    add(100);  // 0
    unsigned later = 99, now = 99;
    actions[0] = [this, &later, &now](unsigned) {
        actions.erase(0);
        later = add(1);
        now = add(0);
        actions[now] = [this](unsigned tid) { EXPECT_EQ(tm.remove_timer(tid), 0); };
    };
    tm.dispatch(100);
    EXPECT_EQ(later, 1u);
    EXPECT_EQ(now, 2u);
    EXPECT_EQ(fired(), (Ids{0, 2}));
    EXPECT_EQ(state(), "1/1/1|0/99/100|");
}

TEST_F(TimerManagerTest, PeriodZeroRunsUntilRemovedEvenWhenClockWentBack) {
    qv_test::LogCapture log(vorn::VORN_LOG_WARN);
    add(100);  // 0
    add(0);    // 1: due at once, again and again
    int runs = 0;
    actions[1] = [this, &runs](unsigned tid) {
        if (++runs == 3) {
            EXPECT_EQ(tm.remove_timer(tid), 0);
        }
    };
    tm.dispatch(-200);
    EXPECT_EQ(fired(), (Ids{1, 1, 1}));
    EXPECT_EQ(state(), "0/100/100|");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0], "TimerManager: Time went back by 200 ms");
}

TEST_F(TimerManagerTest, ClockGoneBackRunsNothingAndKeepsDelays) {
    qv_test::LogCapture log(vorn::VORN_LOG_ALL);
    add(100);
    tm.dispatch(60);
    tm.dispatch(-200);
    EXPECT_TRUE(fired().empty());
    EXPECT_EQ(state(), "0/40/100|");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0], "TimerManager: Time went back by 200 ms");

    // Hidden when the level keeps warnings out.
    log.clear();
    const vorn::LogLevel old = vorn::Logger::log_level(vorn::VORN_LOG_ERROR);
    tm.dispatch(-5);
    vorn::Logger::log_level(old);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(TimerManagerTest, CallbacksReceiveTheStoredReading) {
    tm.set_time(1000, 250);
    EXPECT_EQ(tm.get_time(), 1000);
    EXPECT_EQ(tm.get_time_ms(), 250u);
    EXPECT_EQ(tm.set_time(1001, 100), 850);
    add(10);
    tm.dispatch(10);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].secs, 1001);
    EXPECT_EQ(calls[0].msecs, 100);
}

TEST_F(TimerManagerTest, DifftimeMs) {
    struct Case {
        vorn::sys_time_t curr;
        unsigned curr_ms;
        vorn::sys_time_t prev;
        unsigned prev_ms;
        int want;
    };
    const Case cases[] = {
        {10, 500, 9, 900, 600},
        {9, 0, 10, 0, -1000},
        {100, 0, 100, 999, -999},
        {1700000000, 1, 1700000000, 0, 1},
        // The seconds difference is cut to 32 bits before it is scaled.
        {(int64_t{1} << 32) + 5, 0, 4, 0, 1000},
        // The reading taken when the clock cannot be read.
        {-1, 4294967, -1, 4294967, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vorn::TimerManager::difftime_ms(c.curr, c.curr_ms, c.prev, c.prev_ms), c.want)
            << c.curr << "." << c.curr_ms << " - " << c.prev << "." << c.prev_ms;
}

// dispatch() reads the wall clock: a reading set a second into the past makes
// a 500 ms timer due; one set ten seconds into the future reads as the clock
// going back. Bounds are loose so a slow machine cannot fail them.
TEST_F(TimerManagerTest, DispatchReadsTheWallClock) {
    qv_test::LogCapture log(vorn::VORN_LOG_WARN);
    vorn::sys_time_t secs;
    unsigned usecs;
    ASSERT_EQ(vorn::sys_gettimeofday(&secs, &usecs), 0);
    EXPECT_GE(tm.get_time(), secs - 5);
    EXPECT_LE(tm.get_time(), secs);
    EXPECT_LE(tm.get_time_ms(), 999u);

    add(500);
    tm.set_time(tm.get_time() - 1, tm.get_time_ms());
    tm.dispatch();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].secs, tm.get_time());
    EXPECT_EQ(calls[0].msecs, static_cast<int>(tm.get_time_ms()));
    EXPECT_GE(tm.get_time(), secs);
    EXPECT_TRUE(log.lines().empty());

    calls.clear();
    tm.set_time(tm.get_time() + 10, tm.get_time_ms());
    tm.dispatch();
    EXPECT_TRUE(calls.empty());
    ASSERT_EQ(log.lines().size(), 1u);
    const std::string& line = log.lines()[0];
    const std::string head = "TimerManager: Time went back by ";
    ASSERT_EQ(line.compare(0, head.size(), head), 0) << line;
    ASSERT_EQ(line.compare(line.size() - 3, 3, " ms"), 0) << line;
    const long back = std::stol(line.substr(head.size()));
    EXPECT_GT(back, 5000);
    EXPECT_LE(back, 10000);
}

}  // namespace
