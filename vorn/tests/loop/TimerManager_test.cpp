// Timer manager: delta-list order, id reuse, periodic re-arming, changes made
// from callbacks, the clock going back, the clock reading handed to callbacks,
// and a seeded run of thousands of calls set against a plain delta list step
// by step. Time is driven with dispatch(int) and set_time wherever the test is
// about order, so nothing here depends on how fast the machine runs.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qv_hang_guard.h"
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

TEST_F(TimerManagerTest, LateTimersKeepDueOrderAndPeriodZeroJumpsAhead) {
    add(100);  // 0: due at 100
    add(300);  // 1: due at 300
    add(200);  // 2: due at 200
    add(200);  // 3: due at 200, ahead of 2
    // All four are late by the next pass. A period-0 timer added by the first
    // one runs before the other late ones; removing a late one skips it; a
    // late timer re-armed from the pass comes after every late one.
    unsigned now = 99;
    actions[0] = [this, &now](unsigned) {
        actions.erase(0);
        now = add(0);
        actions[now] = [this](unsigned tid) {
            actions.erase(tid);
            EXPECT_EQ(tm.remove_timer(tid), 0);
            EXPECT_EQ(tm.remove_timer(2), 0);
        };
    };
    tm.dispatch(1000);
    EXPECT_EQ(now, 4u);
    EXPECT_EQ(fired(), (Ids{0, 4, 3, 1}));
    EXPECT_EQ(state(), "0/100/100|3/100/200|1/100/300|");
    EXPECT_EQ(tm.get_next_dispatch_time_ms(), 100u);
    // 4 was freed before 2.
    EXPECT_EQ(add(7), 2u);
    EXPECT_EQ(add(7), 4u);
    EXPECT_EQ(state(), "4/7/7|2/0/7|0/93/100|3/100/200|1/100/300|");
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

// A callback may destroy its manager, also from a dispatch nested inside
// another on the same manager: every dispatch in progress then returns without
// touching it. Two timers are due; the first to run nests a dispatch(0), which
// runs the other.
struct TmNestedDeleteCase {
    const char* name;
    bool nest;          // the first callback calls dispatch(0)
    bool delete_inner;  // the other timer's callback deletes the manager
};

struct TmNestedDeleteRun {
    vorn::TimerManager* tm;
    TmNestedDeleteCase c;
    std::vector<std::string> seen;
    unsigned first = ~0u;
};

void tm_nested_delete_cb(unsigned tid, void* closure, vorn::sys_time_t, int) {
    TmNestedDeleteRun* run = static_cast<TmNestedDeleteRun*>(closure);
    run->seen.push_back("fire " + std::to_string(tid));
    if (run->first == ~0u) {
        run->first = tid;
        if (run->c.nest) {
            run->tm->dispatch(0);
            run->seen.push_back("inner returned");
        }
        if (run->tm != nullptr) {
            delete run->tm;
            run->tm = nullptr;
        }
    } else if (run->c.delete_inner) {
        delete run->tm;
        run->tm = nullptr;
    }
}

TEST(TimerManagerDeleteTest, CallbackDeletesManagerAtAnyNestingDepth) {
    const TmNestedDeleteCase cases[] = {
        {"deleted by the only dispatch's callback", false, false},
        {"deleted after a nested dispatch returned", true, false},
        {"deleted inside a nested dispatch", true, true},
    };
    for (const TmNestedDeleteCase& c : cases) {
        SCOPED_TRACE(c.name);
        TmNestedDeleteRun run{new vorn::TimerManager, c, {}};
        unsigned a = 0, b = 0;
        ASSERT_EQ(run.tm->add_timer(100, &tm_nested_delete_cb, &run, &a), 0);
        ASSERT_EQ(run.tm->add_timer(100, &tm_nested_delete_cb, &run, &b), 0);
        run.tm->dispatch(100);
        EXPECT_EQ(run.tm, nullptr);
        std::vector<std::string> want{"fire 1"};
        if (c.nest) want.insert(want.end(), {"fire 0", "inner returned"});
        EXPECT_EQ(run.seen, want);
    }
}

// Two threads may take turns inside one manager's dispatch: A's callback hands
// over to B and waits, B dispatches the same manager and its callback hands
// back, so A's dispatch returns (normally or by its callback's exception)
// while B's is still in progress. Each must leave the manager as it found it:
// a further dispatch and the deletion return.
struct TmTurns {
    vorn::TimerManager tm;
    std::mutex mx;
    std::condition_variable cv;
    int turn = 0;  // 0: A's, 1: B's
    bool a_throws = false;
    bool taking_turns = true;
    std::thread::id a_thread;

    void hand_to(int who) {
        std::unique_lock<std::mutex> lock(mx);
        turn = who;
        cv.notify_all();
    }
    void wait_for(int who) {
        std::unique_lock<std::mutex> lock(mx);
        cv.wait(lock, [&] { return turn == who; });
    }
};

struct TmTurnsError {};

void tm_turns_cb(unsigned, void* closure, vorn::sys_time_t, int) {
    TmTurns* t = static_cast<TmTurns*>(closure);
    if (!t->taking_turns) return;
    if (std::this_thread::get_id() == t->a_thread) {
        t->hand_to(1);
        t->wait_for(0);
        if (t->a_throws) throw TmTurnsError();
    } else {
        t->hand_to(0);
        t->wait_for(1);
    }
}

TEST(TimerManagerTurnsTest, DispatchesTakingTurnsOnTwoThreads) {
    for (bool a_throws : {false, true}) {
        SCOPED_TRACE(a_throws ? "A's callback throws" : "A's dispatch returns");
        std::unique_ptr<TmTurns> t(new TmTurns);
        t->a_throws = a_throws;
        unsigned a = 0, b = 0;
        ASSERT_EQ(t->tm.add_timer(100, &tm_turns_cb, t.get(), &a), 0);
        ASSERT_EQ(t->tm.add_timer(100, &tm_turns_cb, t.get(), &b), 0);
        bool a_caught = false;
        std::thread thread_a([&] {
            t->a_thread = std::this_thread::get_id();
            try {
                t->tm.dispatch(100);  // runs one timer; the other waits for B
            } catch (const TmTurnsError&) {
                a_caught = true;
            }
            t->hand_to(1);
        });
        std::thread thread_b([&] {
            t->wait_for(1);
            t->tm.dispatch(0);  // runs the other due timer
        });
        thread_a.join();
        thread_b.join();
        EXPECT_EQ(a_caught, a_throws);
        t->taking_turns = false;
        qv_test::HangGuard guard("a dispatch and the deletion after two threads took turns");
        t->tm.dispatch(100);
        t.reset();
    }
}

// The timer rules applied literally to a list where each entry holds its delay
// behind the one ahead: the reference the manager must match in ids, firing
// order and printed state.
class TmDeltaListReference {
public:
    std::function<void(unsigned)> on_fire;

    unsigned add(unsigned period) {
        unsigned remaining = period;
        const auto before = walk(m_list.begin(), &remaining);
        unsigned id;
        if (m_free.empty()) {
            id = static_cast<unsigned>(m_used.size());
            m_used.push_back(true);
        } else {
            id = m_free.back();
            m_free.pop_back();
            m_used[id] = true;
        }
        m_list.insert(before, Entry{id, period, remaining});
        return id;
    }

    int remove(unsigned id) {
        if (id >= m_used.size() || !m_used[id]) return 22;
        auto it = m_list.begin();
        while (it->tid != id) ++it;
        const unsigned delta = it->delta;
        it = m_list.erase(it);
        if (it != m_list.end()) it->delta += delta;
        m_used[id] = false;
        m_free.push_back(id);
        return 0;
    }

    void dispatch(unsigned elapsed) {
        for (Entry& e : m_list) {
            if (e.delta > elapsed) {
                e.delta -= elapsed;
                break;
            }
            elapsed -= e.delta;
            e.delta = 0;
        }
        while (!m_list.empty() && m_list.front().delta == 0) {
            const unsigned tid = m_list.front().tid;
            unsigned remaining = m_list.front().period;
            const auto before = walk(std::next(m_list.begin()), &remaining);
            m_list.front().delta = remaining;
            m_list.splice(before, m_list, m_list.begin());
            on_fire(tid);
        }
    }

    std::string state() const {
        std::ostringstream os;
        for (const Entry& e : m_list) os << e.tid << '/' << e.delta << '/' << e.period << '|';
        return os.str();
    }

    unsigned next() const { return m_list.front().delta; }
    bool empty() const { return m_list.empty(); }

private:
    struct Entry {
        unsigned tid;
        unsigned period;
        unsigned delta;
    };
    std::list<Entry>::iterator walk(std::list<Entry>::iterator pos, unsigned* remaining) {
        for (; pos != m_list.end(); ++pos) {
            if (pos->delta >= *remaining) {
                pos->delta -= *remaining;
                break;
            }
            *remaining -= pos->delta;
        }
        return pos;
    }

    std::list<Entry> m_list;
    std::vector<bool> m_used;
    std::vector<unsigned> m_free;
};

// The manager behind the same calls as the reference.
class TmManagerSide {
public:
    std::function<void(unsigned)> on_fire;

    unsigned add(unsigned period) {
        unsigned id = 12345;
        EXPECT_EQ(m_tm.add_timer(period, &TmManagerSide::fire, this, &id), 0);
        return id;
    }
    int remove(unsigned id) { return m_tm.remove_timer(id); }
    void dispatch(unsigned elapsed) { m_tm.dispatch(static_cast<int>(elapsed)); }
    std::string state() const {
        std::ostringstream os;
        m_tm.print_state(os);
        return os.str();
    }
    unsigned next() const { return m_tm.get_next_dispatch_time_ms(); }
    bool empty() const { return m_tm.empty(); }

private:
    static void fire(unsigned tid, void* closure, vorn::sys_time_t, int) {
        static_cast<TmManagerSide*>(closure)->on_fire(tid);
    }
    vorn::TimerManager m_tm;
};

// One seeded script of adds, removes and passes, with callbacks that remove
// their own or other timers and add new ones (period 0 included), over few
// distinct periods so that many timers fall due together. Returns everything
// the side showed, one line per event.
template <class Side>
std::vector<std::string> tm_run_script(unsigned seed) {
    Side side;
    std::mt19937 rng(seed);
    std::vector<std::string> seen;
    std::vector<unsigned> period_of;
    static const unsigned kPeriods[] = {1, 2, 3, 5, 10, 10, 20, 50, 100};
    auto pick = [&rng](unsigned n) { return static_cast<unsigned>(rng() % n); };
    auto add = [&](unsigned period) {
        const unsigned id = side.add(period);
        if (id >= period_of.size()) period_of.resize(id + 1);
        period_of[id] = period;
        seen.push_back("add " + std::to_string(period) + " -> " + std::to_string(id));
    };
    auto remove = [&](unsigned id) {
        seen.push_back("remove " + std::to_string(id) + " -> " + std::to_string(side.remove(id)));
    };
    side.on_fire = [&](unsigned tid) {
        seen.push_back("fire " + std::to_string(tid));
        // A period-0 timer runs again and again until it goes.
        if (period_of[tid] == 0) remove(tid);
        switch (pick(10)) {
            case 0:
                if (period_of[tid] != 0) remove(tid);
                break;
            case 1:
                remove(pick(static_cast<unsigned>(period_of.size()) + 2));
                break;
            case 2:
                add(pick(6) == 0 ? 0 : kPeriods[pick(9)]);
                break;
            case 3:
                if (period_of[tid] != 0) remove(tid);
                add(kPeriods[pick(9)]);
                break;
            default:
                break;
        }
    };
    for (int step = 0; step < 4000; ++step) {
        const unsigned op = pick(10);
        if (op < 5) {
            add(pick(20) == 0 ? 0 : kPeriods[pick(9)] * (1 + pick(3)));
        } else if (op < 7) {
            remove(pick(static_cast<unsigned>(period_of.size()) + 2));
        } else {
            static const unsigned kElapsed[] = {0, 1, 2, 5, 10, 30, 100, 1000};
            const unsigned elapsed = kElapsed[pick(8)];
            seen.push_back("dispatch " + std::to_string(elapsed));
            side.dispatch(elapsed);
            if (!side.empty()) seen.push_back("next " + std::to_string(side.next()));
        }
        if (step % 50 == 0) seen.push_back(side.state());
    }
    seen.push_back(side.state());
    return seen;
}

TEST(TimerManagerReferenceTest, MatchesTheDeltaListAtScale) {
    for (unsigned seed : {1u, 2u, 3u}) {
        const std::vector<std::string> want = tm_run_script<TmDeltaListReference>(seed);
        const std::vector<std::string> got = tm_run_script<TmManagerSide>(seed);
        size_t i = 0;
        while (i < want.size() && i < got.size() && want[i] == got[i]) ++i;
        EXPECT_EQ(got.size(), want.size()) << "seed " << seed;
        if (i < want.size() && i < got.size())
            ADD_FAILURE() << "seed " << seed << ", event " << i << ": want \"" << want[i]
                          << "\", got \"" << got[i] << "\"";
    }
}

}  // namespace
