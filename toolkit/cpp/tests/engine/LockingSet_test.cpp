// The callback-thread set in a forked child: it starts empty there (the
// parent's values name threads the child does not have), and its mutex is
// free, also when a thread of the parent held it at the fork beyond the
// fork's bound (the child makes it anew). Each child reports by its exit
// status; the parent waits for it with a bound.
#include "private/engine/LockingSet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "qv_wait_child.h"

namespace {

using Tervane::Quillora::LockingSet;

// A value whose comparison with the value `blocking` waits until released:
// an insertion of it holds the set's mutex meanwhile.
std::atomic<bool> g_comparison_held{false};
std::atomic<bool> g_release_comparison{false};
constexpr int BLOCKING = 99;

struct Held {
    int value;
    bool operator<(const Held& other) const {
        if (value == BLOCKING || other.value == BLOCKING) {
            g_comparison_held = true;
            while (!g_release_comparison.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return value < other.value;
    }
};

TEST(LockingSetFork, ChildStartsEmptyWithItsLockFree) {
    LockingSet<Held> set;
    ASSERT_TRUE(set.add(Held{1}));
    {
        SCOPED_TRACE("the lock free at the fork");
        const qv_test::ChildEnd end = qv_test::run_child(
            [&] {
                if (set.contains(Held{1})) return 2;
                if (!set.add(Held{2}) || !set.contains(Held{2})) return 3;
                return 0;
            },
            20000);
        EXPECT_EQ(end.code(), 0) << end.err;
        EXPECT_TRUE(set.contains(Held{1}));  // the parent's stays
    }
    {
        SCOPED_TRACE("the lock held by a parent's thread through the fork");
        std::thread holder([&] { set.add(Held{BLOCKING}); });
        while (!g_comparison_held.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const qv_test::ChildEnd end =
            qv_test::run_child([&] { return set.contains(Held{1}) ? 2 : 0; }, 20000);
        g_release_comparison = true;
        holder.join();
        EXPECT_TRUE(end.ended) << "the child waited for a thread it does not have";
        EXPECT_EQ(end.code(), 0) << end.err;
        EXPECT_TRUE(set.contains(Held{BLOCKING}));
    }
}

}  // namespace
