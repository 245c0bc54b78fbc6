// vorn_Lockable: the framework's lock types over the system layer's mutexes.
//   Lock          a mutex, owned (plain or recursive) or borrowed from elsewhere
//   ConditionLock a non-recursive Lock with a condition variable
//   Lockable      a Lock that can be taken at construction (a base for guarded objects)
//   ScopedLock<T> a guard that holds a lock from construction to unlock() or scope end
// None is copyable; mutex and condition results are not checked. Lock order
// is the owners' business; a ConditionLock wait needs the lock held exactly once.
#pragma once

#include <pthread.h>
#include <time.h>

#include <cstddef>

#include "vorn/sys/vorn_sys_cond.h"
#include "vorn/sys/vorn_sys_mutex.h"

namespace vorn {

class ConditionLock;

class Lock {
public:
    // Own mutex, recursive when asked.
    Lock(bool recursive = false) : m_lock_p(&m_lock) { sys_mutex_init(&m_lock, recursive ? 1 : 0); }
    // Borrows `lock`, which stays the owner's to destroy.
    Lock(pthread_mutex_t* lock) : m_lock_p(lock) {}
    ~Lock() {
        if (m_lock_p == &m_lock) pthread_mutex_destroy(&m_lock);
    }

    void lock() const { pthread_mutex_lock(m_lock_p); }
    void unlock() const { pthread_mutex_unlock(m_lock_p); }
    // True when the lock was free and is now held.
    bool trylock() const { return pthread_mutex_trylock(m_lock_p) == 0; }

protected:
    sys_mutex_t m_lock;
    sys_mutex_t* m_lock_p;

private:
    friend class ConditionLock;
    Lock(const Lock&);
    Lock& operator=(const Lock&);
};

class ConditionLock : public Lock {
public:
    ConditionLock() : Lock(false) { pthread_cond_init(&m_cv, nullptr); }
    // Waits with a mutex borrowed from elsewhere.
    explicit ConditionLock(pthread_mutex_t* lock) : Lock(lock) {
        pthread_cond_init(&m_cv, nullptr);
    }
    // Waits with the mutex that `other` uses; `other` must outlive this lock.
    explicit ConditionLock(const Lock& other) : Lock(other.m_lock_p) {
        pthread_cond_init(&m_cv, nullptr);
    }
    ~ConditionLock() { pthread_cond_destroy(&m_cv); }

    // The caller holds the lock.
    void wait() { pthread_cond_wait(&m_cv, m_lock_p); }
    // Waits at most `ms` milliseconds; wake-up and time-out look the same, so
    // the caller re-checks its own condition.
    void timedwait(unsigned int ms) { sys_cond_timedwait(&m_cv, m_lock_p, ms); }
    // The same wait timed on the monotonic clock, so that a step of the wall
    // clock neither lengthens nor shortens it; the condition keeps its
    // default clock, which timedwait needs.
    void monotonic_wait(unsigned int ms) {
        timespec until{};
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_sec += ms / 1000;
        until.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
        if (until.tv_nsec > 999999999L) {
            until.tv_sec += 1;
            until.tv_nsec -= 1000000000L;
        }
        pthread_cond_clockwait(&m_cv, m_lock_p, CLOCK_MONOTONIC, &until);
    }
    void signal() { pthread_cond_signal(&m_cv); }
    void broadcast() { pthread_cond_broadcast(&m_cv); }
    // In a forked child, while no thread of the child can be using the lock
    // (a pthread_atfork child handler): the mutex, when this lock owns it, is
    // free again even if a thread of the parent held it at the fork, and the
    // condition forgets the waiters it counted in the parent, threads the
    // child does not have (they would hold up a signal or its destruction
    // for ever). A borrowed mutex is its owner's to make anew.
    void renew_after_fork() {
        if (m_lock_p == &m_lock) sys_mutex_init(&m_lock, 0);
        pthread_cond_init(&m_cv, nullptr);
    }

private:
    // Not copyable (declared here, and not defined, because Lock's own copy
    // members are open to this class).
    ConditionLock(const ConditionLock&);
    ConditionLock& operator=(const ConditionLock&);

    sys_cond_t m_cv;
};

class Lockable : public Lock {
public:
    Lockable(bool lock_on_construct = false, bool recursive = false) : Lock(recursive) {
        if (lock_on_construct) lock();
    }
    Lockable(pthread_mutex_t* lock, bool lock_on_construct) : Lock(lock) {
        if (lock_on_construct) this->lock();
    }
    // Does not unlock.
    ~Lockable() {}

private:
    Lockable(const Lockable&);
    Lockable& operator=(const Lockable&);
};

namespace detail {

inline void scoped_acquire(pthread_mutex_t& m) { pthread_mutex_lock(&m); }
inline void scoped_release(pthread_mutex_t& m) { pthread_mutex_unlock(&m); }
template <class T>
void scoped_acquire(const T& l) {
    l.lock();
}
template <class T>
void scoped_release(const T& l) {
    l.unlock();
}

// What every ScopedLock form shares: created locked (or adopting a lock the
// caller holds), unlocks at most once, on the stack only.
template <class R>
class ScopedLockBase {
public:
    void lock() {
        scoped_acquire(m_lock);
        m_locked = true;
    }
    void unlock() {
        if (!m_locked) return;
        scoped_release(m_lock);
        m_locked = false;
    }
    // Forgets the lock without unlocking it; the caller releases it later.
    void dismiss() { m_locked = false; }

protected:
    // `already_locked`: the caller holds the lock and the guard adopts it.
    ScopedLockBase(R& lock, bool already_locked) : m_lock(lock), m_locked(already_locked) {
        if (!m_locked) this->lock();
    }
    ~ScopedLockBase() {
        if (m_locked) scoped_release(m_lock);
    }

    R& m_lock;
    bool m_locked;

private:
    ScopedLockBase(const ScopedLockBase&);
    ScopedLockBase& operator=(const ScopedLockBase&);
    static void* operator new(size_t);
    static void* operator new[](size_t);
    static void operator delete(void*);
    static void operator delete[](void*);
};

}  // namespace detail

// Guard over any T with lock() and unlock() callable on a constant object.
template <class T>
class ScopedLock : public detail::ScopedLockBase<const T> {
public:
    explicit ScopedLock(const T& lock, bool already_locked = false)
        : detail::ScopedLockBase<const T>(lock, already_locked) {}
};

// Guard over a bare system mutex, e.g. vorn_global_lock_r.
template <>
class ScopedLock<pthread_mutex_t> : public detail::ScopedLockBase<pthread_mutex_t> {
public:
    explicit ScopedLock(pthread_mutex_t& lock, bool already_locked = false)
        : detail::ScopedLockBase<pthread_mutex_t>(lock, already_locked) {}

    // Condition waits with this guard's mutex, which it holds.
    int wait(pthread_cond_t* cv) { return pthread_cond_wait(cv, &m_lock); }
    int wait(pthread_cond_t* cv, unsigned int ms) { return sys_cond_timedwait(cv, &m_lock, ms); }
};

// Guard over a ConditionLock, with its condition operations forwarded.
template <>
class ScopedLock<ConditionLock> : public detail::ScopedLockBase<ConditionLock> {
public:
    explicit ScopedLock(ConditionLock& lock, bool already_locked = false)
        : detail::ScopedLockBase<ConditionLock>(lock, already_locked) {}

    void wait() { m_lock.wait(); }
    void wait(unsigned int ms) { m_lock.timedwait(ms); }
    void monotonic_wait(unsigned int ms) { m_lock.monotonic_wait(ms); }
    void signal() { m_lock.signal(); }
    void broadcast() { m_lock.broadcast(); }
};

}  // namespace vorn
