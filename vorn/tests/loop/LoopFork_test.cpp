// A fork while other threads use the task pools and loops: the fork waits
// for a thread that makes pools under vorn_global_lock_r, so the child finds
// what that thread changes under the lock whole; and a child forked while
// another thread queues deferred calls on a loop finds the loop's queue
// usable, and whole.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "qv_hang_guard.h"
#include "vorn/gen1/vorn_Selector.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/loop/vorn_APCScheduler.h"
#include "vorn/loop/vorn_Selector2.h"
#include "vorn/sys/vorn_sys_mutex.h"

namespace {

using vorn::APCScheduler;
using vorn::Selector;
using vorn::Selector2;

// Another thread makes and deletes a pool between two changes, all under
// vorn_global_lock_r (as a locking loop's callbacks may). The logger is used
// first, so its fork handlers come before any pool's: the pools' prepare
// handler then ran first and took the pools' registry mutex, which that
// thread waits for inside the lock, and the logger's prepare gave up on the
// lock after its 1 s bound: the child got the change half made.
[[noreturn]] void fork_beside_a_thread_making_pools_under_the_global_lock() {
    VORN_WARN("loop fork test: the logger is in use before any pool");
    std::atomic<bool> stop{false};
    std::atomic<long> before{0}, after{0};
    std::thread maker([&] {
        while (!stop) {
            vorn::ScopedLock<pthread_mutex_t> held(vorn::vorn_global_lock_r);
            ++before;
            { APCScheduler pool; }
            ++after;
        }
    });
    while (after == 0) std::this_thread::yield();
    int bad = 0;
    for (int i = 0; i < 5 && bad == 0; ++i) {
        const int code = qv_test::forked_child_exit_code(
            [&] { return before.load() == after.load() ? 0 : 1; }, 20000);
        if (code != 0) ++bad;
    }
    stop = true;
    maker.join();
    std::_Exit(bad);
}

TEST(LoopFork, ChildFindsWhatAThreadMakingPoolsChangesUnderTheGlobalLockWhole) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(fork_beside_a_thread_making_pools_under_the_global_lock(),
                ::testing::ExitedWithCode(0), "");
}

template <class L>
struct QueuedCount {
    static void call(L*, void* n) { ++*static_cast<std::atomic<long>*>(n); }
};

// Another thread queues deferred calls on the loop without pause, as a pool's
// workers hand completions over: a fork comes while it holds the loop's
// queue mutex more often than not. Each child runs the queued calls and
// deletes the loop (it hung for ever on the mutex the thread held).
template <class L>
void fork_beside_a_thread_queueing_calls(bool locking) {
    qv_test::HangGuard guard("forks beside a thread queueing calls", 60);
    L* loop = new L(locking);
    loop->dispatch(0, nullptr);
    std::atomic<bool> stop{false};
    std::atomic<long> ran{0};
    std::thread poster([&] {
        while (!stop) {
            loop->add_deferred_call(&QueuedCount<L>::call, &ran);
            for (volatile int k = 0; k < 20; k = k + 1) {
            }
        }
    });
    for (int i = 0; i < 40; ++i) {
        const int code = qv_test::forked_child_exit_code(
            [loop] {
                loop->dispatch(0, nullptr);
                delete loop;
                return 0;
            },
            10000);
        if (code != 0) {
            ADD_FAILURE() << "the child of fork " << i << " ended with " << code;
            break;
        }
        loop->dispatch(0, nullptr);
    }
    stop = true;
    poster.join();
    delete loop;
    EXPECT_GT(ran.load(), 0);
}

TEST(LoopFork, ChildForkedWhileAThreadQueuesCallsRunsThemAndDeletesTheLoop) {
    fork_beside_a_thread_queueing_calls<Selector2>(false);
    fork_beside_a_thread_queueing_calls<Selector>(true);
}

// A quiet fork: the child queues a call on its copy of the loop, runs it and
// deletes the loop, with the queue's mutex the fork took given back (under
// ThreadSanitizer the child reported it destroyed while locked, or, for a
// locking loop, taken in the opposite order to vorn_global_lock_r).
template <class L>
int child_queues_runs_and_deletes(bool locking) {
    L* loop = new L(locking);
    loop->dispatch(0, nullptr);
    const int code = qv_test::forked_child_exit_code(
        [loop] {
            std::atomic<long> ran{0};
            loop->add_deferred_call(&QueuedCount<L>::call, &ran);
            loop->dispatch(0, nullptr);
            delete loop;
            return ran.load() == 1 ? 0 : 1;
        },
        10000);
    delete loop;
    return code;
}

TEST(LoopFork, ChildQueuesRunsAndDeletesItsCopyOfTheLoop) {
    EXPECT_EQ(0, child_queues_runs_and_deletes<Selector2>(false));
    EXPECT_EQ(0, child_queues_runs_and_deletes<Selector2>(true));
    EXPECT_EQ(0, child_queues_runs_and_deletes<Selector>(true));
}

}  // namespace
