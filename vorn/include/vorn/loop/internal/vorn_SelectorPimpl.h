// vorn_SelectorPimpl: the implementation behind both event-loop handles,
// instantiated once per generation (T = Selector2 or Selector).
//
// Owns: the wake-up pipe, the socket readiness manager, the timer manager,
// the deferred-call queue (under its own plain mutex), the at-destruct stack,
// the raised-signal mask, and the loop's worker pool once made.
// Threads: the owner thread runs passes and callbacks. In locking mode every
// registration and timer call takes vorn_global_lock_r, and a pass holds it
// except while it waits; in non-locking mode those calls check the owner and
// abort on a stranger. Other threads only queue deferred calls, raise
// signals and read or set the owner; each such call writes one byte into the
// wake-up pipe. Lock order: vorn_global_lock_r, then the queue mutex; no
// callback runs under the queue mutex. A fork takes it too, after the
// registry of live loops' mutex (vorn_ForkRegistry.h). Deferred calls are queued with the
// queue mutex alone (a pool's worker queues while a thread waiting for it may
// hold vorn_global_lock_r); while the loop is destroyed, a worker of its own
// pool then wakes the destroying thread with the pool's lock alone, and that
// thread runs the call (vorn_APCSchedulerLoop.h).
// Must not: run a pass from inside one of its callbacks, or touch itself
// after a callback destroyed the loop.
#pragma once

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "vorn/log/vorn_Logger.h"
#include "vorn/loop/detail/vorn_SelectorHandle.h"
#include "vorn/loop/internal/vorn_ForkRegistry.h"
#include "vorn/loop/vorn_EpollSocketManager.h"
#include "vorn/loop/vorn_TimerManager.h"
#include "vorn/sys/vorn_Atomic.h"
#include "vorn/sys/vorn_Lockable.h"
#include "vorn/sys/vorn_sys_errno.h"
#include "vorn/sys/vorn_sys_io.h"
#include "vorn/sys/vorn_sys_mutex.h"

namespace vorn {

class Selector;
class Selector2;

// The readiness manager every loop holds by value.
typedef EpollSocketManager SocketManager;

// How each generation's default loop is built.
template <class T>
struct SelectorDefaults;
template <>
struct SelectorDefaults<Selector2> {
    static constexpr bool use_locking = false;
};
template <>
struct SelectorDefaults<Selector> {
    static constexpr bool use_locking = true;
};

// Takes vorn_global_lock_r in locking mode, nothing otherwise.
class SelectorLock {
public:
    explicit SelectorLock(bool always_lock) : m_always_lock(always_lock) {}
    void lock() const {
        if (m_always_lock) pthread_mutex_lock(&vorn_global_lock_r);
    }
    void unlock() const {
        if (m_always_lock) pthread_mutex_unlock(&vorn_global_lock_r);
    }
    bool always_locks() const { return m_always_lock; }

private:
    const bool m_always_lock;
};

// A loop's deferred-call queue mutex (a plain Lock): a fork takes it within
// a bound, so that the child finds the queue whole, and the child makes it
// anew (vorn_ForkRegistry.h).
class QueueLock : public Lock {
public:
    bool lock_until(const timespec& until) const {
        return pthread_mutex_timedlock(m_lock_p, &until) == 0;
    }
    void renew_after_fork() { sys_mutex_init(m_lock_p, 0); }
};

// Writes the PANIC line at once and aborts, whatever the log level.
[[noreturn]] void selector_panic(const std::string& text);

// The glue between a loop and its worker pool: the pool's notify function
// (argument: the loop's implementation) queues apc_dispatch as a deferred
// call, which runs the pool's completions on the loop thread.
template <class T>
void apc_notify(void* arg);
template <class T>
void apc_dispatch(T* loop, void* closure);

// Members are defined in vorn_SelectorPimpl.cpp, instantiated there for both
// generations.
template <class T>
class SelectorPimpl : public SelectorLock {
public:
    typedef typename detail::SelectorHandle<T>::SocketCB SocketCB;
    typedef typename detail::SelectorHandle<T>::TimerCB TimerCB;
    typedef typename detail::SelectorHandle<T>::DeferredCB DeferredCB;
    typedef typename detail::SelectorHandle<T>::SignalCB SignalCB;
    typedef typename detail::SelectorHandle<T>::DestructCB DestructCB;

    SelectorPimpl(T* parent, bool use_locking);
    ~SelectorPimpl();
    SelectorPimpl(const SelectorPimpl&) = delete;
    SelectorPimpl& operator=(const SelectorPimpl&) = delete;

    int main_loop(int* user_exit_code);
    int dispatch(int ms_to_wait, int* user_exit_code);
    size_t execute_deferred_calls();
    void exit(int exit_code);

    int add_read_notify(sys_socket_t s, SocketCB cb, void* closure);
    int add_write_notify(sys_socket_t s, SocketCB cb, void* closure);
    void remove_read_notify(sys_socket_t s);
    void remove_write_notify(sys_socket_t s);
    bool is_read_notify_set(sys_socket_t s);
    bool is_write_notify_set(sys_socket_t s);

    int add_timer(unsigned time_in_msecs, TimerCB cb, void* closure, unsigned* timer_id);
    int remove_timer(unsigned timer_id);

    void add_deferred_call(DeferredCB cb, void* closure);
    // As add_deferred_call, unless the loop is being destroyed: then nothing
    // is queued and the result is 32.
    int post_deferred_call(DeferredCB cb, void* closure);
    bool is_closing() const { return m_closing.load(std::memory_order_acquire); }
    // A worker pool's hand-over of its completions (queueing takes the queue
    // mutex only, in both modes: a thread may wait for the pool's workers
    // while it holds vorn_global_lock_r).
    static int post_from_worker(T* loop, DeferredCB cb, void* closure) {
        return loop->pimpl->hand_over(cb, closure, true);
    }
    int hand_over(DeferredCB cb, void* closure, bool refuse_when_closing) {
        return queue_deferred_call(cb, closure, refuse_when_closing);
    }
    void set_signal_handler(SignalCB cb, void* closure);
    void raise_signal(int signal);

    void set_thread_owner(sys_thread_id_t new_owner);
    sys_thread_id_t get_thread_owner() const {
        return m_owning_thread.load(std::memory_order_acquire);
    }
    void at_destruct(DestructCB cb, void* closure);
    bool is_empty() const;
    void print_stats(std::ostream& os);
    void use_write_notify_as_except(bool enable);

    // The worker pool, made on first use (by the owner only) with this loop's
    // notification installed.
    APCScheduler* get_apc_scheduler();
    // A pool built with this loop (not the loop's own) is made or deleted:
    // while one lives, the default loop's exit clean-up keeps the loop's
    // memory (its workers may still reach it).
    static void count_built_pool(T* loop, int change) {
        loop->pimpl->m_built_pools.fetch_add(change, std::memory_order_acq_rel);
    }

    static T* get_default();
    // At process exit: runs the default loop's pending deferred calls and
    // deletes it when nothing but its wake-up registration is left.
    static void cleanup_default_selector();

private:
    // Holds the global lock in locking mode, else checks the caller is the
    // owner (or that there is none).
    class Access {
    public:
        Access(const SelectorPimpl& p, const char* panic_text) : m_p(p) {
            if (p.always_locks())
                p.lock();
            else
                p.require_owner(panic_text);
        }
        ~Access() { m_p.unlock(); }

    private:
        const SelectorPimpl& m_p;
    };

    // A deferred call; `posted` when queued by a caller that may wait for it:
    // post_deferred_call and a built pool's hand-over (both refused once
    // closing), and any call of a worker of the loop's own pool.
    struct DeferredCall {
        DeferredCB cb;
        void* closure;
        bool posted;
    };
    typedef std::vector<DeferredCall> DeferredCalls;

    // A frame (a batch of deferred calls on any thread, main_loop) that must
    // stop once a call it makes destroys the loop: while it lives it is
    // listed (under the queue mutex) for the destructor to clear its flag.
    // A batch's frame also shows the calls it has not run yet: when its own
    // thread destroys the loop, the destruction runs them there.
    class AliveWatch {
    public:
        explicit AliveWatch(SelectorPimpl& p, DeferredCalls* batch = nullptr);
        ~AliveWatch();
        AliveWatch(const AliveWatch&) = delete;
        AliveWatch& operator=(const AliveWatch&) = delete;
        bool alive() const { return m_alive; }

    private:
        friend class SelectorPimpl;
        SelectorPimpl& m_p;
        bool m_alive = true;
        DeferredCalls* m_batch;
        size_t m_next = 0;  // the batch's first call not started
        const sys_thread_id_t m_thread;
        // The next batch the destruction interrupted on the same thread.
        AliveWatch* m_next_interrupted = nullptr;
    };

    bool is_stranger() const;
    void require_owner(const char* panic_text) const {
        if (is_stranger()) selector_panic(panic_text);
    }
    void wakeup();
    int queue_deferred_call(DeferredCB cb, void* closure, bool refuse_when_closing);
    // Runs `batch` in order; how many ran. Stops when a call destroyed the
    // loop, and then clears *alive.
    size_t run_batch(DeferredCalls& batch, bool* alive);
    // At destruction: runs the calls not started of the interrupted batches
    // (all, or the posted ones only), in order, each once.
    void run_interrupted(bool posted_only);
    // At destruction: runs the posted calls not yet run (the interrupted
    // batches' first, then those queued so far), ahead of the rest.
    void run_posted_calls();
    static void run_posted_calls_of(void* self);
    // At destruction: the pool's shutdown, serving the calls its workers hand
    // the loop until they have left; from then on a schedule() is refused.
    void shut_pool_down();
    // At-destruct callbacks, most recent first, until none is left.
    void run_destruct_calls();
    // Ends the loop's use at exit without freeing it: later posts are
    // refused, the last batch and the at-destruct callbacks run.
    void retire();
    static void drain_wakeup_pipe(sys_socket_t s, sys_time_t now, void* closure);
    // The fork hooks of m_fork_entry: the queue mutex across a fork.
    static bool fork_take(void* self, const timespec& until);
    static void fork_give_back(void* self);
    static void fork_renew(void* self);

    std::atomic<sys_thread_id_t> m_owning_thread{0};
    T* m_parent;
    QueueLock m_deferlist_guard;
    int m_return_code = 0;
    bool m_exit_from_main_loop = false;
    pid_t m_creator_pid;
    sys_socket_t m_w_wakeup = SYS_INVALID_SOCKET;
    sys_socket_t m_r_wakeup = SYS_INVALID_SOCKET;
    SocketManager m_sockets;
    TimerManager m_timers;
    // A vector: a pass takes the whole list and hands its storage back when
    // no call came in meanwhile, so a steady loop queues without allocating.
    DeferredCalls m_deferred_calls;
    std::vector<std::pair<DestructCB, void*>> m_destruct_calls;
    APCScheduler* m_apc_scheduler = nullptr;
    SignalCB m_signal_handler = nullptr;
    void* m_signal_handler_closure = nullptr;
    atomic<unsigned int> m_signal_mask{0};
    // While a pass runs: a flag on its stack that the destructor clears, so a
    // pass whose callback destroyed the loop stops at once.
    bool* m_alive = nullptr;
    // Under the queue mutex: the AliveWatch frames now running, outermost first.
    std::vector<AliveWatch*> m_watches;
    // From the destruction on: the batches the destroying thread was running
    // (outermost first), linked through their frames, which outlive it.
    AliveWatch* m_interrupted = nullptr;
    // Set (under the queue mutex) when destruction begins: posts that need
    // the loop to run them are refused from then on.
    std::atomic<bool> m_closing{false};
    // Set (under the queue mutex) when the exit clean-up keeps the loop's
    // memory: every later call is refused, also add_deferred_call's.
    bool m_retired = false;
    // Pools built with this loop (APCScheduler(loop)) not yet deleted.
    std::atomic<int> m_built_pools{0};
    // Set (under the queue mutex) by the first call queued from another
    // thread since the last batch was taken, which writes the wake-up byte;
    // cleared when a batch is taken. Later calls ride on that byte, so a
    // burst of calls costs one write and one read instead of one each.
    std::atomic<bool> m_wake_pending{false};
    // Listed from the end of construction to the end of destruction: a
    // worker, or any thread, may hold the queue mutex as the process forks.
    fork_registry::Entry m_fork_entry;

    static T* default_selector;
};

}  // namespace vorn
