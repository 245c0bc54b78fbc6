// vorn_SelectorHandle: what both event-loop handles (vorn::Selector2 and
// vorn::Selector) offer alike. A handle owns one implementation object
// (SelectorPimpl<T>) and forwards every call to it; the generations differ
// only in the extras each handle class adds and in the type handed to
// deferred calls.
//
// Threads: one owner thread runs every pass and every callback. Operations
// marked "owner" abort with a PANIC line when another thread calls them after
// the loop got an owner (non-locking mode) or take vorn_global_lock_r instead
// (locking mode). Other threads reach the loop through add_deferred_call.
// Must not: be copied, be dispatched from a callback of the same loop, or be
// destroyed while adapters or registrations still refer to it.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <ostream>

#include "vorn/loop/vorn_TimerManager.h"
#include "vorn/sys/vorn_sys_socket.h"
#include "vorn/sys/vorn_sys_thread.h"
#include "vorn/sys/vorn_sys_time.h"

namespace vorn {

class APCScheduler;

template <class T>
class SelectorPimpl;

namespace detail {

template <class T>
class SelectorHandle {
public:
    // Readiness: descriptor, loop time in whole seconds, closure.
    typedef void (*SocketCB)(sys_socket_t sock, sys_time_t now, void* closure);
    typedef TimerManager::TimerCB TimerCB;
    // Run on the loop thread with the loop's handle.
    typedef void (*DeferredCB)(T* selector, void* closure);
    typedef void (*SignalCB)(int signal, void* closure);
    typedef void (*DestructCB)(void* closure);

    // Passes until exit() (0) or a wait error (its code); the loop has no
    // owner afterwards.
    int main_loop(int* user_exit_code);
    // One pass: 0, -1 after exit() (the code goes to *user_exit_code), or
    // the wait's error. The first caller becomes the owner.
    int dispatch(int ms_to_wait, int* user_exit_code);
    // Owner. The next dispatch returns -1 and hands `exit_code` over.
    void exit(int exit_code);

    // Owner. 0, 17 when that direction is registered, or another errno.
    int add_read_notify(sys_socket_t s, SocketCB cb, void* closure);
    int add_write_notify(sys_socket_t s, SocketCB cb, void* closure);
    void remove_read_notify(sys_socket_t s);
    void remove_write_notify(sys_socket_t s);
    // Write direction, then read direction.
    void remove(sys_socket_t s);
    bool is_read_notify_set(sys_socket_t s);
    bool is_write_notify_set(sys_socket_t s);

    // Owner. Periodic timer (see TimerManager); always 0.
    int add_timer(unsigned time_in_msecs, TimerCB cb, void* closure, unsigned* timer_id);
    // Owner. 0, or 22 for an id not in use.
    int remove_timer(unsigned timer_id);

    // Any thread. Runs at the end of the next pass, in the order added.
    // Once the loop's deletion began: a call from a worker of the loop's own
    // pool runs on the deleting thread before the pool's shutdown ends (the
    // worker may wait for it), other calls with the loop's last batch.
    void add_deferred_call(DeferredCB cb, void* closure);

    // Any thread. 0 means no owner.
    void set_thread_owner(sys_thread_id_t new_owner);
    sys_thread_id_t get_thread_owner() const;

    // Owner. Runs when the loop is destroyed, the last registered first.
    void at_destruct(DestructCB cb, void* closure);

    // Any thread. Only the loop's own wake-up registration and no timer;
    // deferred calls and at-destruct callbacks do not count.
    bool is_empty() const;
    // Owner. The socket manager's state, "Timers: " and the timers' state.
    void print_stats(std::ostream& os);
    // Owner. Forwarded to the socket manager.
    void use_write_notify_as_except(bool enable);

    // The loop's worker pool, made on first use; the first call must come
    // from the owner (or while there is none), later ones from any thread.
    APCScheduler* get_apc_scheduler();

    // Locking mode: lock() and unlock() take and release vorn_global_lock_r.
    bool always_locks() const;
    void lock() const;
    void unlock() const;

    // The process-wide default loop of this generation, made on first use.
    static T* get_default();

protected:
    SelectorHandle(T* self, bool use_locking);
    ~SelectorHandle();

    SelectorPimpl<T>* pimpl;

private:
    friend class SelectorPimpl<T>;
    SelectorHandle(const SelectorHandle&);
    SelectorHandle& operator=(const SelectorHandle&);
};

}  // namespace detail
}  // namespace vorn
