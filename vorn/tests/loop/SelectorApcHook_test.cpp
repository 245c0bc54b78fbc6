// The event loop's worker pool: made once by the owner, completions brought
// back to the loop thread as deferred calls, the owner handed on, and the pool
// shut down before the loop's remaining destruction.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "vorn/gen1/vorn_Selector.h"
#include "vorn/loop/vorn_APCScheduler.h"
#include "vorn/loop/vorn_Selector2.h"

namespace {

using Clock = std::chrono::steady_clock;
using vorn::APCScheduler;
using vorn::Selector;
using vorn::Selector2;

// Records on which thread each step ran.
struct HookTask : vorn::apc {
    explicit HookTask(APCScheduler* pool, int sleep_ms = 0)
        : vorn::apc(pool), m_sleep_ms(sleep_ms) {}
    void execute() override {
        if (m_sleep_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(m_sleep_ms));
        worker = std::this_thread::get_id();
        executed = true;
    }
    void complete() override {
        completer = std::this_thread::get_id();
        completed = true;
    }
    int m_sleep_ms;
    std::thread::id worker, completer;
    std::atomic<bool> executed{false};
    std::atomic<bool> completed{false};
};

template <class L>
class PoolHook : public ::testing::Test {};
typedef ::testing::Types<Selector2, Selector> Loops;
TYPED_TEST_SUITE(PoolHook, Loops);

TYPED_TEST(PoolHook, OnePoolPerLoopOwnedByItsCreatorThenByTheDispatchingThread) {
    TypeParam loop(false);
    APCScheduler* pool = loop.get_apc_scheduler();
    ASSERT_NE(nullptr, pool);
    EXPECT_EQ(pool, loop.get_apc_scheduler());
    // Made while the loop had no owner: the calling thread owns the pool.
    EXPECT_TRUE(pthread_equal(pthread_self(), pool->set_thread_owner(pthread_self())));

    // A later owner is handed on to the pool.
    std::thread([&] {
        EXPECT_EQ(0, loop.dispatch(0, nullptr));
        EXPECT_TRUE(pthread_equal(pthread_self(), pool->set_thread_owner(pthread_self())));
    }).join();
    loop.set_thread_owner(pthread_self());
    EXPECT_TRUE(pthread_equal(pthread_self(), pool->set_thread_owner(pthread_self())));
}

TYPED_TEST(PoolHook, CompletionRunsOnTheLoopThreadAfterTheWorkerFinished) {
    TypeParam loop(false);
    loop.dispatch(0, nullptr);
    APCScheduler* pool = loop.get_apc_scheduler();
    HookTask task(pool);
    task.schedule();
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!task.completed && Clock::now() < deadline) loop.dispatch(1000, nullptr);
    ASSERT_TRUE(task.completed);
    EXPECT_NE(std::this_thread::get_id(), task.worker);
    EXPECT_EQ(std::this_thread::get_id(), task.completer);
}

TYPED_TEST(PoolHook, DestroyingTheLoopWaitsForRunningTasksAndRunsTheirCompletions) {
    static std::vector<std::string> s_order;
    s_order.clear();
    HookTask* task;
    {
        TypeParam loop(false);
        loop.dispatch(0, nullptr);
        task = new HookTask(loop.get_apc_scheduler(), 200);
        task->schedule();
        loop.at_destruct([](void*) { s_order.push_back("at-destruct"); }, nullptr);
    }
    EXPECT_TRUE(task->executed);
    EXPECT_TRUE(task->completed);
    EXPECT_EQ(std::vector<std::string>{"at-destruct"}, s_order);
    delete task;
}

TEST(PoolHookDeath, CreationByAnotherThreadAbortsInBothModes) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (bool locking : {false, true}) {
        EXPECT_DEATH(
            {
                Selector2 loop(locking);
                loop.dispatch(0, nullptr);
                std::thread([&] { loop.get_apc_scheduler(); }).join();
            },
            "Selector::get_apc_scheduler\\(\\) must be called from owner!");
    }
}

}  // namespace
