// Event loops and other threads: the owner rule's PANIC texts and aborts,
// locking mode's cross-thread registrations, and wake-ups by deferred calls,
// raised signals, timers and exit requests from other threads.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qv_hang_guard.h"
#include "qv_log_capture.h"
#include "vorn/gen1/vorn_Selector.h"
#include "vorn/loop/vorn_Selector2.h"
#include "vorn/sys/vorn_Lockable.h"
#include "vorn/sys/vorn_sys_mutex.h"

namespace {

using Clock = std::chrono::steady_clock;
using vorn::Selector;
using vorn::Selector2;
using vorn::sys_socket_t;
using vorn::sys_time_t;

// Placeholder callbacks for tests that check only the registering or removing call itself, so
// nothing here depends on a callback running.
void no_timer(unsigned, void*, sys_time_t, int) {}
void no_socket(sys_socket_t, sys_time_t, void*) {}

// Escapes a literal text for the death tests' regular expressions.
std::string literal(const std::string& text) {
    std::string out;
    for (char c : text) {
        // EXPECT_DEATH takes a regular expression, so "exit()" has to become "exit\(\)";
        // unescaped, the parentheses would be read as a group and not match the printed text.
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) out += '\\';
        out += c;
    }
    return out;
}

// Runs `op` on a thread that is not the loop's owner, and waits for it.
template <class L>
void from_stranger(L& loop, const std::function<void(L&)>& op) {
    // The pass has to come before the thread starts: until a loop has run one, any thread may call
    // it, as OwnerRuleAllows checks, and no abort would follow.
    loop.dispatch(0, nullptr);  // this thread becomes the owner
    std::thread t([&] { op(loop); });
    // The thread refers to `loop` and `op` by reference, so it has to end before this function
    // returns.
    t.join();
}

class OwnerRule : public ::testing::Test {
protected:
    // The "threadsafe" style runs each death statement in a freshly started copy of the test
    // program rather than in a bare fork, which suits statements that start threads themselves.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// One guarded operation and the exact text its abort must print. The operations take a Selector2,
// which the test builds in non-locking mode.
struct Case {
    const char* text;
    std::function<void(Selector2&)> op;
};

TEST_F(OwnerRule, EveryGuardedOperationAbortsWithItsTextOnAStrangerThread) {
    unsigned id = 0;
    // The texts are not always derived from the method name: remove() is expected to report
    // remove_write_notify(), and set_signal_handler() and dispatch() have wordings of their own.
    const std::vector<Case> cases = {
        {"Selector::add_read_notify() must be called from thread owner!",
         [](Selector2& l) { l.add_read_notify(0, no_socket, nullptr); }},
        {"Selector::add_write_notify() must be called from thread owner!",
         [](Selector2& l) { l.add_write_notify(0, no_socket, nullptr); }},
        {"Selector::remove_read_notify() must be called from thread owner!",
         [](Selector2& l) { l.remove_read_notify(0); }},
        {"Selector::remove_write_notify() must be called from thread owner!",
         [](Selector2& l) { l.remove_write_notify(0); }},
        {"Selector::remove_write_notify() must be called from thread owner!",
         [](Selector2& l) { l.remove(0); }},
        {"Selector::is_read_notify_set() must be called from thread owner!",
         [](Selector2& l) { l.is_read_notify_set(0); }},
        {"Selector::is_write_notify_set() must be called from thread owner!",
         [](Selector2& l) { l.is_write_notify_set(0); }},
        {"Selector::add_timer() must be called from thread owner!",
         [&id](Selector2& l) { l.add_timer(10, no_timer, nullptr, &id); }},
        {"Selector::remove_timer() must be called from thread owner!",
         [](Selector2& l) { l.remove_timer(0); }},
        {"Selector::exit() must be called from thread owner!", [](Selector2& l) { l.exit(1); }},
        {"Selector::at_destruct() must be called from thread owner!",
         [](Selector2& l) { l.at_destruct([](void*) {}, nullptr); }},
        {"Selector::print_stats() must be called from thread owner!",
         [](Selector2& l) {
             std::ostringstream os;
             l.print_stats(os);
         }},
        {"Selector::set_signal_handler() not thread_owner!",
         [](Selector2& l) { l.set_signal_handler(nullptr, nullptr); }},
        {"Don't call Selector::dispatch() from multiple threads!",
         [](Selector2& l) { l.dispatch(0, nullptr); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The loop is built inside the statement, so it exists only in the dying child process. An
        // operation that returned normally would let the statement finish, and the expectation
        // would fail.
        EXPECT_DEATH(
            {
                Selector2 loop(false);
                from_stranger<Selector2>(loop, c.op);
            },
            literal(c.text));
    }
}

TEST_F(OwnerRule, WriteNotifyAsExceptNamesTheOwner) {
    // A made-up owner id replaces the second thread: the caller does not match 12345, and the same
    // number must show up at the end of the message as "own12345".
    EXPECT_DEATH(
        {
            Selector loop(false);
            loop.set_thread_owner(static_cast<vorn::sys_thread_id_t>(12345));
            loop.use_write_notify_as_except(true);
        },
        literal("Selector::use_write_notify_as_except() must be called from thread owner! "
                "own12345"));
}

TEST_F(OwnerRule, DispatchFromASecondThreadAbortsInLockingModeToo) {
    // Locking mode opens calls such as add_timer() to other threads, but running passes stays with
    // one thread.
    EXPECT_DEATH(
        {
            Selector loop(true);
            from_stranger<Selector>(loop, [](Selector& l) { l.dispatch(0, nullptr); });
        },
        literal("Don't call Selector::dispatch() from multiple threads!"));
}

TEST_F(OwnerRule, AbortHappensAlsoWhenTheLevelHidesThePanicLine) {
    // The log level is changed inside the statement, so the change stays in the child process and
    // later tests keep their level.
    EXPECT_DEATH(
        {
            vorn::Logger::log_level(vorn::VORN_LOG_NONE);
            Selector2 loop(false);
            from_stranger<Selector2>(loop, [](Selector2& l) { l.exit(1); });
        },
        "");
}

TEST(OwnerRuleAllows, AnyThreadBeforeTheFirstPassAndAnyThreadInLockingMode) {
    Selector2 fresh(false);
    // Starts at 99 so that reading 0 afterwards proves add_timer() stored the id, the first one
    // being 0.
    unsigned id = 99;
    std::thread([&] { EXPECT_EQ(0, fresh.add_timer(10, no_timer, nullptr, &id)); }).join();
    EXPECT_EQ(0u, id);
    // A different thread from the registering one removes the timer; this is allowed because
    // `fresh` has not run a pass and has no owner yet.
    EXPECT_EQ(0, fresh.remove_timer(id));

    Selector locking(true);
    from_stranger<Selector>(locking, [](Selector& l) {
        unsigned tid;
        EXPECT_EQ(0, l.add_timer(10, no_timer, nullptr, &tid));
        EXPECT_EQ(0, l.remove_timer(tid));
    });

    // A new owner may be named from any thread.
    std::thread([&] { fresh.set_thread_owner(0); }).join();
    EXPECT_EQ(0u, static_cast<unsigned long>(fresh.get_thread_owner()));
}

template <class L>
struct Counter {
    // Atomic because the call may be queued, run and checked on different threads.
    std::atomic<int> runs{0};
    static void deferred(L*, void* self) { ++static_cast<Counter*>(self)->runs; }
};

TEST(CrossThread, DeferredCallsFromSeveralThreadsRunInQueueOrder) {
    Selector2 loop(false);
    struct Rec {
        std::mutex m;
        std::vector<int> order;
    } rec;
    // A deferred call receives a single pointer, so each item carries both the shared record and
    // its own value.
    struct Item {
        Rec* rec;
        int value;
    };
    constexpr int kThreads = 4, kEach = 200;
    std::vector<Item> items;
    items.reserve(kThreads * kEach);
    // The value encodes producer and position: item 37 of producer 2 is 2037. This needs kEach to
    // stay at or below 1000. The vector is complete before any producer starts, so the item
    // addresses handed to the loop stay valid.
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kEach; ++i) items.push_back(Item{&rec, t * 1000 + i});
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t)
        producers.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                loop.add_deferred_call(
                    [](Selector2*, void* c) {
                        Item* it = static_cast<Item*>(c);
                        std::lock_guard<std::mutex> g(it->rec->m);
                        it->rec->order.push_back(it->value);
                    },
                    &items[t * kEach + i]);
        });
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
        loop.dispatch(100, nullptr);
        // The lock ends with each iteration, before the next dispatch(). Holding it across a pass
        // would deadlock, as the callbacks lock the same mutex.
        std::lock_guard<std::mutex> g(rec.m);
        if (rec.order.size() == static_cast<size_t>(kThreads * kEach)) break;
    }
    for (std::thread& t : producers) t.join();
    // One more pass after all producers ended: a call that ran twice would now push the size past
    // 800.
    loop.dispatch(0, nullptr);
    ASSERT_EQ(static_cast<size_t>(kThreads * kEach), rec.order.size());
    std::vector<int> next(kThreads, 0);
    // Order is checked per producer only. The sequence 2000, 0, 2001 passes, since each producer's
    // counter advances by itself; 2001 before 2000 fails.
    for (int v : rec.order) EXPECT_EQ(next[v / 1000]++, v % 1000);
}

TEST(CrossThread, AWaitWithoutLimitEndsForADeferredCallOrASignalFromAnotherThread) {
    Selector2 loop(false);
    Counter<Selector2> counter;
    std::atomic<int> signals{0};
    loop.set_signal_handler([](int, void* c) { ++*static_cast<std::atomic<int>*>(c); }, &signals);
    loop.dispatch(0, nullptr);
    std::thread poster([&] {
        // The delay makes it likely that the loop is already waiting when the call arrives, so
        // that the wake-up itself is tested.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        loop.add_deferred_call(&Counter<Selector2>::deferred, &counter);
    });
    EXPECT_EQ(0, loop.dispatch(-1, nullptr));
    poster.join();
    // No further pass has run, so the pass that was woken must also have run the call.
    EXPECT_EQ(1, counter.runs.load());

    std::thread raiser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        loop.raise_signal(15);
    });
    // This wait has to end through the signal alone; the deferred call was already used up by the
    // pass before.
    EXPECT_EQ(0, loop.dispatch(-1, nullptr));
    raiser.join();
    EXPECT_EQ(1, signals.load());
}

TEST(CrossThread, LockingLoopInMainLoopSeesAnotherThreadsTimerAndExit) {
    // Locking mode is required here, because this thread adds a timer, removes it and calls exit()
    // while the runner thread owns the loop.
    Selector loop(true);
    std::atomic<bool> fired{false};
    std::atomic<bool> started{false};
    int code = 0;
    std::thread runner([&] {
        started = true;
        EXPECT_EQ(0, loop.main_loop(&code));
    });
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it wait without limit
    unsigned id;
    const auto start = Clock::now();
    // The loop has no timer when it starts waiting, so the new one fires only if registering it
    // wakes the loop to work out a new wait.
    ASSERT_EQ(0, loop.add_timer(
                     20,
                     [](unsigned, void* f, sys_time_t, int) {
                         *static_cast<std::atomic<bool>*>(f) = true;
                     },
                     &fired, &id));
    // The ten-second cap turns a missed wake-up into a failed expectation instead of an endless
    // wait.
    while (!fired && Clock::now() - start < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(fired);
    // A timer stays registered after firing, so its removal must still succeed.
    EXPECT_EQ(0, loop.remove_timer(id));
    loop.exit(4);
    runner.join();
    // `code` is a plain int written by the runner thread; reading it is sound only after the join.
    EXPECT_EQ(4, code);
    // Leaving main_loop() gives up ownership, so the owner reads as 0 again.
    EXPECT_EQ(0u, static_cast<unsigned long>(loop.get_thread_owner()));
}

TEST(CrossThread, NonLockingLoopIsAskedToLeaveThroughADeferredCall) {
    Selector2 loop(false);
    int code = 0;
    std::atomic<bool> running{false};
    std::thread runner([&] {
        running = true;
        EXPECT_EQ(0, loop.main_loop(&code));
    });
    while (!running) std::this_thread::yield();
    // Calling exit() directly from here would break the owner rule once the runner has made a
    // pass. The deferred call runs on the loop's own thread, where exit() is allowed. `running` is
    // set before main_loop() is entered, so the call may arrive before or during the wait.
    loop.add_deferred_call([](Selector2* l, void*) { l->exit(11); }, nullptr);
    runner.join();
    EXPECT_EQ(11, code);
}

TEST(CrossThread, ThrowingPassReleasesTheGlobalLockInLockingMode) {
    Selector loop(true);
    unsigned id;
    ASSERT_EQ(0, loop.add_timer(
                     0, [](unsigned, void*, sys_time_t, int) { throw std::runtime_error("x"); },
                     nullptr, &id));
    EXPECT_THROW(loop.dispatch(0, nullptr), std::runtime_error);
    bool took = false;
    std::thread([&] {
        // Tried from another thread, because a mutex that its holder may lock again would hide a
        // lock left behind. Trylock reports a held lock as false instead of blocking.
        took = pthread_mutex_trylock(&vorn::vorn_global_lock_r) == 0;
        if (took) pthread_mutex_unlock(&vorn::vorn_global_lock_r);
    }).join();
    EXPECT_TRUE(took);
    loop.remove_timer(id);
}

// Two threads run batches of deferred calls on demand at the same time (open
// to any thread): a batch still running when the other returns loses none of
// its calls (it watched the other batch's flag on that thread's stack, gone
// and overwritten).
struct OnDemandStep {
    std::mutex mx;
    std::condition_variable cv;
    // 1: the first batch's call is running. 2: the second batch's first call is running. 3: the
    // first batch has returned and its old stack area was overwritten.
    int stage = 0;
    void reach(int s) {
        std::lock_guard<std::mutex> l(mx);
        stage = s;
        cv.notify_all();
    }
    void await(int s) {
        std::unique_lock<std::mutex> l(mx);
        // Testing for "at least" lets a waiter that arrives late pass even if the stage has
        // already moved on.
        cv.wait(l, [&] { return stage >= s; });
    }
};
OnDemandStep g_on_demand;
int g_on_demand_last = 0;

// Kept out of line so that it gets a stack frame of its own, over the area that the returned batch
// used.
__attribute__((noinline)) void overwrite_stack() {
    volatile char area[16384];
    for (char& c : const_cast<char(&)[16384]>(area)) c = 0;
}

TEST(CrossThread, OnDemandBatchesOnTwoThreadsLoseNoCall) {
    // The await() calls have no time limit, so a lost call would otherwise block the test forever.
    qv_test::HangGuard guard("two batches run on demand at once", 20);
    Selector2 loop(false);
    loop.add_deferred_call(
        [](Selector2*, void*) {
            g_on_demand.reach(1);  // the second batch may start
            g_on_demand.await(2);  // its first call runs
        },
        nullptr);
    std::thread first([&] {
        loop.dispatch_deferred_calls();
        for (int i = 0; i < 50; ++i) overwrite_stack();
        g_on_demand.reach(3);
    });
    // Only now has the first thread taken its batch. Calls added earlier could join that batch,
    // and there would be no second one.
    g_on_demand.await(1);
    loop.add_deferred_call(
        [](Selector2*, void*) {
            g_on_demand.reach(2);
            g_on_demand.await(3);  // the first batch returned
        },
        nullptr);
    // The call at risk: it comes up only after the one before it saw stage 3, when the first batch
    // is gone from its stack.
    loop.add_deferred_call([](Selector2*, void*) { ++g_on_demand_last; }, nullptr);
    std::thread second([&] { EXPECT_EQ(2u, loop.dispatch_deferred_calls()); });
    first.join();
    second.join();
    // Drains whatever might be left, so the count of 1 also shows that the call did not run twice.
    loop.dispatch_deferred_calls();
    EXPECT_EQ(1, g_on_demand_last);
}

template <class L>
void queue_then_count(unsigned id, void* closure, sys_time_t, int) {
    auto* c = static_cast<std::pair<L*, Counter<L>*>*>(closure);
    // Removed first, so a later pass cannot fire the timer again and queue a second call; the test
    // expects exactly one.
    c->first->remove_timer(id);
    c->first->add_deferred_call(&Counter<L>::deferred, c->second);
}

// A pass whose socket callback throws after a timer queued a deferred call:
// the next pass is woken for the call at once, while the caller holds the
// process-wide lock and another thread logs under the logger's lock.
template <class L>
void throwing_pass_wakes_the_next(bool locking) {
    qv_test::LogCapture capture(vorn::VORN_LOG_WARN);
    qv_test::LoggingUnderLoggerLock logging("selector test: logging beside the loop");
    {
        // The inner block destroys the loop while the log capture and the logging thread are still
        // active.
        L loop(locking);
        int sv[2];
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
        // The byte is never read, so sv[0] stays readable and its callback would throw on every
        // pass until it is removed.
        ASSERT_EQ(1, ::write(sv[1], "x", 1));
        Counter<L> counter;
        std::pair<L*, Counter<L>*> closure{&loop, &counter};
        // Held through both passes and, being declared after the loop, released before the loop is
        // destroyed.
        vorn::ScopedLock<pthread_mutex_t> held(vorn::vorn_global_lock_r);
        ASSERT_EQ(0,
                  loop.add_read_notify(
                      sv[0], [](sys_socket_t, sys_time_t, void*) { throw std::runtime_error("x"); },
                      nullptr));
        unsigned id;
        // With no delay the timer is due in the first pass, the same one in which the socket
        // callback throws.
        ASSERT_EQ(0, loop.add_timer(0, &queue_then_count<L>, &closure, &id));
        EXPECT_THROW(loop.dispatch(0, nullptr), std::runtime_error);
        loop.remove_read_notify(sv[0]);
        const auto start = Clock::now();
        // A pass that is not woken would wait the full 3000 ms and miss the two-second bound; a
        // woken one returns well before it.
        EXPECT_EQ(0, loop.dispatch(3000, nullptr));
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
        EXPECT_EQ(1, counter.runs.load());
        ::close(sv[0]);
        ::close(sv[1]);
    }
}

TEST(CrossThread, ThrowingPassWakesTheNextForItsQueuedCallWithTheGlobalLockHeld) {
    // Covers both loop classes, one in each mode; the global lock is held by the caller in both
    // runs.
    throwing_pass_wakes_the_next<Selector2>(false);
    throwing_pass_wakes_the_next<Selector>(true);
}

}  // namespace
