// The toolkit timer thread: completions run there, a destroyed manager calls
// no pending completion, equal expiries both complete.
#include "private/timers/TimerManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using Tervane::Quillora::TimerManager;

// Drives TimerManager with real waits on its own thread rather than a fake clock. Completions
// report back through a promise or an atomic counter, because they run on the manager's thread
// while the test body checks from its own.
TEST(TimerManager, ZeroTimerCompletesOnManagerThread) {
    TimerManager manager;
    auto timer = manager.create_timer();
    std::promise<std::thread::id> where;
    timer->expires_after(std::chrono::seconds(0));
    timer->async_wait(
        [&](const boost::system::error_code&) { where.set_value(std::this_thread::get_id()); });
    // The completion may already have run; the promise's shared state keeps the value, so taking
    // the future this late loses nothing.
    auto fut = where.get_future();
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_NE(fut.get(), std::this_thread::get_id());
}

TEST(TimerManager, DestroyedManagerCallsNoPendingCompletion) {
    std::atomic<int> calls{0};
    // Declared outside the inner scope so that it outlives the manager; it shares ownership of the
    // io_context it is bound to.
    TimerManager::TimerPtr timer;
    {
        TimerManager manager;
        timer = manager.create_timer();
        timer->expires_after(std::chrono::hours(1));
        timer->async_wait([&](const boost::system::error_code&) { ++calls; });
    }
    timer.reset();  // safe after the manager is gone
    EXPECT_EQ(calls.load(), 0);
}

TEST(TimerManager, TwoTimersWithOneExpiryBothComplete) {
    TimerManager manager;
    auto a = manager.create_timer();
    auto b = manager.create_timer();
    std::atomic<int> done{0};
    const auto at = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    a->expires_at(at);
    b->expires_at(at);
    // An aborted wait arrives with an error code and is not counted.
    a->async_wait([&](const boost::system::error_code& ec) {
        if (!ec) ++done;
    });
    b->async_wait([&](const boost::system::error_code& ec) {
        if (!ec) ++done;
    });
    for (int i = 0; i < 3000 && done < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(done.load(), 2);
}
