// Lock, Lockable, ConditionLock and the ScopedLock forms.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <type_traits>

#include "vorn/sys/vorn_Lockable.h"

namespace {

// None of the lock types copies, at compile time (not only at link time).
template <class T>
constexpr bool copies = std::is_copy_constructible<T>::value || std::is_copy_assignable<T>::value;
static_assert(!copies<vorn::Lock>);
static_assert(!copies<vorn::ConditionLock>);
static_assert(!copies<vorn::Lockable>);
static_assert(!copies<vorn::ScopedLock<vorn::Lock>>);
static_assert(!copies<vorn::ScopedLock<pthread_mutex_t>>);
static_assert(!copies<vorn::ScopedLock<vorn::ConditionLock>>);

// Counts lock and unlock calls so a guard's behaviour is visible.
struct CountingLock {
    // Mutable, because lock() and unlock() are const and still have to count.
    mutable int locks = 0;
    mutable int unlocks = 0;
    void lock() const { ++locks; }
    void unlock() const { ++unlocks; }
};

// True when another thread could take the mutex right now.
bool free_for_other_thread(pthread_mutex_t* m) {
    // The attempt runs on a thread of its own because the answer depends on who asks: a recursive
    // mutex would let its owner in again. A successful trylock is undone at once, so the probe
    // leaves the mutex as it found it, and the join makes `got` ready to read.
    bool got = false;
    std::thread t([&] {
        if (pthread_mutex_trylock(m) == 0) {
            got = true;
            pthread_mutex_unlock(m);
        }
    });
    t.join();
    return got;
}

TEST(vorn_ScopedLock, ExplicitUnlockIsNotRepeatedAtScopeEnd) {
    CountingLock l;
    {
        vorn::ScopedLock<CountingLock> g(l);
        EXPECT_EQ(l.locks, 1);
        g.unlock();
        g.unlock();
    }
    // Two unlock() calls count once: the guard remembers that it no longer holds the lock, so
    // neither the second call nor its destructor reaches the lock again.
    EXPECT_EQ(l.locks, 1);
    EXPECT_EQ(l.unlocks, 1);

    {
        vorn::ScopedLock<CountingLock> g(l);
        g.unlock();
        g.lock();
    }
    // The counts carry on from the first block: its 1 lock, then the second guard's constructor
    // (2) and its explicit lock() (3). The unlocks match, the third coming from the destructor,
    // since relocking makes the guard responsible again.
    EXPECT_EQ(l.locks, 3);
    EXPECT_EQ(l.unlocks, 3);
}

TEST(vorn_ScopedLock, AdoptingAndDismissing) {
    CountingLock l;
    {
        vorn::ScopedLock<CountingLock> g(l, true);  // already held by the caller
        EXPECT_EQ(l.locks, 0);
    }
    EXPECT_EQ(l.unlocks, 1);
    {
        vorn::ScopedLock<CountingLock> g(l);
        // After dismiss() the destructor leaves the lock alone, so the constructor's lock is
        // counted but `unlocks` stays at the 1 left by the adopting guard above.
        g.dismiss();
    }
    EXPECT_EQ(l.locks, 1);
    EXPECT_EQ(l.unlocks, 1);
}

// Exposes the mutex in use, to look at it from another thread.
struct ProbeLockable : vorn::Lockable {
    using vorn::Lockable::Lockable;
    pthread_mutex_t* mutex() { return m_lock_p; }
};

TEST(vorn_ScopedLock, HoldsALockableForItsScope) {
    ProbeLockable l(false, false);
    {
        vorn::ScopedLock<ProbeLockable> g(l);
        EXPECT_FALSE(free_for_other_thread(l.mutex()));
    }
    EXPECT_TRUE(free_for_other_thread(l.mutex()));
}

TEST(vorn_Lockable, LockOnConstructAndNoUnlockAtDestruction) {
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    {
        vorn::Lockable l(&m, true);
        EXPECT_FALSE(free_for_other_thread(&m));
    }
    // The borrowed mutex is neither unlocked nor destroyed.
    EXPECT_EQ(pthread_mutex_trylock(&m), EBUSY);
    // This thread still owns the mutex from the constructor above, so it is the one that has to
    // unlock it before the destroy.
    pthread_mutex_unlock(&m);
    EXPECT_TRUE(free_for_other_thread(&m));
    pthread_mutex_destroy(&m);
}

TEST(vorn_Lockable, RecursiveOnlyWhenAsked) {
    ProbeLockable rec(true, true);  // locked once already
    EXPECT_TRUE(rec.trylock());
    // Two holds, one from the constructor and one from trylock(), need two unlocks before another
    // thread can get in.
    rec.unlock();
    rec.unlock();
    EXPECT_TRUE(free_for_other_thread(rec.mutex()));

    ProbeLockable plain(true, false);
    // Without the recursive flag even the owning thread is refused a second hold, so a single
    // unlock() is enough.
    EXPECT_FALSE(plain.trylock());
    plain.unlock();
}

TEST(vorn_ConditionLock, WaitUntilSignalled) {
    vorn::ConditionLock cl;
    // A plain bool is enough because both threads touch it only under the lock. If the thread
    // signals before the wait begins, the loop finds `ready` already true and doesn't wait for a
    // signal that has passed.
    bool ready = false;
    std::thread t([&] {
        vorn::ScopedLock<vorn::ConditionLock> g(cl);
        ready = true;
        g.signal();
    });
    {
        vorn::ScopedLock<vorn::ConditionLock> g(cl);
        while (!ready) g.wait();
    }
    t.join();
    EXPECT_TRUE(ready);
}

TEST(vorn_ConditionLock, BroadcastWakesEveryWaiter) {
    vorn::ConditionLock cl;
    bool go = false;
    // Guarded by `cl` like `go`: a waiter holds the lock again when its wait returns, so the
    // increments can't collide. The final read needs no lock because it follows the joins.
    int woken = 0;
    std::thread waiters[3];
    for (auto& w : waiters) {
        w = std::thread([&] {
            vorn::ScopedLock<vorn::ConditionLock> g(cl);
            while (!go) g.wait(50);
            ++woken;
        });
    }
    {
        vorn::ScopedLock<vorn::ConditionLock> g(cl);
        go = true;
        g.broadcast();
    }
    for (auto& w : waiters) w.join();
    EXPECT_EQ(woken, 3);
}

TEST(vorn_ConditionLock, TimedWaitReturnsWithoutSignal) {
    vorn::ConditionLock cl;
    vorn::ScopedLock<vorn::ConditionLock> g(cl);
    // A timeout of zero has to return too, unlike the wait() without an argument, which stays
    // until it is woken.
    g.wait(0);
    g.wait(20);
    // Still held by this thread after the waits.
    EXPECT_FALSE(cl.trylock());
}

TEST(vorn_ConditionLock, BorrowsAnotherLocksMutex) {
    vorn::Lock owner(false);
    // `owner` is declared first and so destroyed last, which keeps the borrowed mutex alive for as
    // long as `cl` refers to it.
    vorn::ConditionLock cl(owner);
    owner.lock();
    EXPECT_FALSE(cl.trylock());  // one mutex behind both
    cl.timedwait(1);             // waits with the mutex that `owner` locked
    owner.unlock();
    EXPECT_TRUE(cl.trylock());
    cl.unlock();
}

TEST(vorn_ScopedLock, GlobalRecursiveLockNestsOnOneThread) {
    {
        vorn::ScopedLock<pthread_mutex_t> outer(vorn::vorn_global_lock_r);
        {
            vorn::ScopedLock<pthread_mutex_t> inner(vorn::vorn_global_lock_r);
            EXPECT_FALSE(free_for_other_thread(&vorn::vorn_global_lock_r));
        }
        // The inner guard gave back only its own hold; the mutex becomes free to others when the
        // outer guard ends as well.
        EXPECT_FALSE(free_for_other_thread(&vorn::vorn_global_lock_r));
    }
    EXPECT_TRUE(free_for_other_thread(&vorn::vorn_global_lock_r));
}

TEST(vorn_ScopedLock, MutexFormWaitsOnACondition) {
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
    std::atomic<bool> flag{false};
    std::thread t([&] {
        vorn::ScopedLock<pthread_mutex_t> g(m);
        flag = true;
        pthread_cond_signal(&cv);
    });
    {
        vorn::ScopedLock<pthread_mutex_t> g(m);
        while (!flag) g.wait(&cv);
        // The flag is set and the signal sent under one hold of the mutex, so once the loop ends
        // no further signal is coming and this wait can only run out of time.
        EXPECT_EQ(g.wait(&cv, 0), 110);
    }
    // The join comes before the destroys because the thread uses both the condition and the mutex.
    t.join();
    pthread_cond_destroy(&cv);
    pthread_mutex_destroy(&m);
}

}  // namespace
