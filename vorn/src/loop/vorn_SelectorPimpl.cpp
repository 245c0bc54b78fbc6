// vorn_SelectorPimpl: construction, passes, deferred calls, signals, owner
// checks, destruction and the default loops of both loop generations.
//
// Owns: everything listed in vorn_SelectorPimpl.h.
// Threads: see the header; the wake-up pipe is the only way another thread
// ends a wait.
// Must not: run a callback under the queue mutex, or touch the loop after a
// callback destroyed it.
#include "vorn/loop/internal/vorn_SelectorPimpl.h"

#include <algorithm>
#include <new>
#include <sstream>

#include "vorn/gen1/vorn_Selector.h"
#include "vorn/loop/internal/vorn_APCSchedulerLoop.h"
#include "vorn/loop/internal/vorn_ExitSignalGate.h"
#include "vorn/loop/vorn_APCScheduler.h"
#include "vorn/loop/vorn_Selector2.h"
#include "vorn/sys/internal/vorn_ExitWait.h"
#include "vorn/sys/internal/vorn_sys_cloexec.h"
#include "vorn/text/vorn_StringUtils.h"

namespace vorn {

namespace {

constexpr int kDrainChunk = 1024;
constexpr int kSlowPassMs = 500;

// Holds vorn_global_lock_r for a pass in locking mode, released around the
// wait and on every way out (exceptions included). Keeps its own copy of the
// mode, so it stays usable when a callback destroyed the loop.
class PassLock {
public:
    explicit PassLock(bool locking) : m_locking(locking) { lock(); }
    ~PassLock() { unlock(); }
    void lock() {
        if (m_locking && !m_held) pthread_mutex_lock(&vorn_global_lock_r);
        m_held = m_locking;
    }
    void unlock() {
        if (m_held) pthread_mutex_unlock(&vorn_global_lock_r);
        m_held = false;
    }

private:
    const bool m_locking;
    bool m_held = false;
};

// A destructor cannot pass a failure on: a warning whose line cannot be
// allocated is lost, and the destruction goes on.
void warn_while_destroying(const char* text) {
    try {
        VORN_WARN(text);
    } catch (const std::bad_alloc&) {
    }
}

}  // namespace

void selector_panic(const std::string& text) {
    VORN_PANIC(text);
    std::abort();
}

template <class T>
SelectorPimpl<T>::SelectorPimpl(T* parent, bool use_locking)
    : SelectorLock(use_locking), m_parent(parent), m_creator_pid(::getpid()) {
    // Room for the watch of the destruction's last batch: a loop never run
    // (no watch yet) is destroyed without allocating.
    m_watches.reserve(1);
    const int rc = sys_pipe_open(&m_r_wakeup, &m_w_wakeup, true, false, SYS_CLOSE_ON_EXEC);
    if (rc != 0) {
        std::ostringstream os;
        os << "sys_pipe_open() err:" << rc << " read_fd:" << m_r_wakeup
           << " write_fd:" << m_w_wakeup;
        selector_panic(os.str());
    }
    int reg;
    try {
        reg = m_sockets.add_read_notify(m_r_wakeup, &drain_wakeup_pipe, nullptr);
    } catch (...) {
        // An allocation failed: the registration left nothing, the pipe goes.
        sys_pipe_close(m_r_wakeup, m_w_wakeup, true);
        throw;
    }
    if (reg != 0) {
        std::ostringstream os;
        os << "Selector::add_read_notify() err:" << reg << " read_fd:" << m_r_wakeup
           << " write_fd:" << m_w_wakeup;
        selector_panic(os.str());
    }
    m_fork_entry.take = &fork_take;
    m_fork_entry.give_back = &fork_give_back;
    m_fork_entry.renew = &fork_renew;
    m_fork_entry.owner = this;
    fork_registry::add(&m_fork_entry);
}

// Inside fork(), on the forking thread, with the registry's mutex held.
// Nothing else is taken while the queue mutex is held, so its holder lets it
// go soon; the bound covers a holder that is stopped, and the forking thread
// itself when a signal handler forks while it queues a call.
template <class T>
bool SelectorPimpl<T>::fork_take(void* self, const timespec& until) {
    return static_cast<SelectorPimpl*>(self)->m_deferlist_guard.lock_until(until);
}

template <class T>
void SelectorPimpl<T>::fork_give_back(void* self) {
    static_cast<SelectorPimpl*>(self)->m_deferlist_guard.unlock();
}

// In the child, before fork() returns there: the queue is whole when the
// fork took the mutex, and the mutex is free either way (a thread of the
// parent may have held it: a worker handing a completion over, say).
template <class T>
void SelectorPimpl<T>::fork_renew(void* self) {
    static_cast<SelectorPimpl*>(self)->m_deferlist_guard.renew_after_fork();
}

template <class T>
SelectorPimpl<T>::~SelectorPimpl() {
    if (m_alive != nullptr) *m_alive = false;
    m_alive = nullptr;
    {
        ScopedLock<Lock> guard(m_deferlist_guard);
        m_closing.store(true, std::memory_order_release);
        // A batch this thread runs (the destruction comes from one of its
        // calls) stops: the calls it has not started run with the
        // destruction, ahead of those queued since, seeing the loop closing.
        // They run where they are, in the batch's frame below this one, so
        // that nothing is allocated here: a destructor cannot pass a failure.
        AliveWatch** tail = &m_interrupted;
        for (AliveWatch* watch : m_watches) {
            watch->m_alive = false;
            if (watch->m_batch == nullptr || !pthread_equal(watch->m_thread, pthread_self()))
                continue;
            *tail = watch;
            tail = &watch->m_next_interrupted;
        }
        m_watches.clear();
    }
    APCScheduler* const first_pool = m_apc_scheduler;
    if (first_pool != nullptr) shut_pool_down();
    if (m_sockets.input_size() != 1 || m_sockets.output_size() != 0 || !m_timers.empty())
        warn_while_destroying(
            "Selector being destroyed with subscriptions,  this program may crash!!");
    if (::getpid() == m_creator_pid)
        m_sockets.remove_read_notify(m_r_wakeup);
    else
        warn_while_destroying("Selector being shutdown in child process");
    sys_pipe_close(m_r_wakeup, m_w_wakeup, true);
    m_r_wakeup = m_w_wakeup = SYS_INVALID_SOCKET;
    // The last batch: the interrupted calls not run yet, then the queue as
    // it is now (calls these add are discarded with the queue).
    DeferredCalls last;
    {
        ScopedLock<Lock> guard(m_deferlist_guard);
        last.swap(m_deferred_calls);
    }
    run_interrupted(false);
    bool alive = true;
    run_batch(last, &alive);
    run_destruct_calls();
    // Completions of tasks finished during the shutdown ran with the batch
    // above. A pool that batch or an at-destruct call made (the loop had
    // none) is shut down the same way now, while it still may run: its
    // tasks' complete() and destruct() run here, and so do the calls its
    // workers handed the loop after the last they woke the wait for. The
    // at-destruct calls those register run after them, with the pool shut
    // down (a schedule() is refused; a deferred call is discarded).
    if (m_apc_scheduler != first_pool) {
        shut_pool_down();
        run_posted_calls();
        run_destruct_calls();
    }
    delete m_apc_scheduler;
    m_apc_scheduler = nullptr;
    fork_registry::remove(&m_fork_entry);
}

template <class T>
void SelectorPimpl<T>::shut_pool_down() {
    // The destroying thread runs the pool's last completions (with the
    // loop's last batch), also when it is not the owner (a task's execute()
    // deleting the loop).
    m_apc_scheduler->set_thread_owner(pthread_self());
    // A worker may wait for a call it posted or handed to the loop: the calls
    // posted so far and those of the pool's workers (completions included,
    // which may schedule a next step) run now and see the loop closing; later
    // posts are refused. The other calls wait for the last batch (after it,
    // none runs).
    run_posted_calls();
    // Workers drain their queues and leave; what they hand the loop meanwhile
    // runs here until the last has left (a worker may wait for it), and none
    // may post here afterwards. The destroying thread may hold
    // vorn_global_lock_r (a locking loop's callback, or an owner under the
    // lock): a worker queues its calls and wakes this wait with the queue
    // mutex and the pool's lock alone, never waiting for that lock, and the
    // calls run here, where it is held or free.
    apc_loop::shutdown_serving(m_apc_scheduler, &run_posted_calls_of, this);
    m_apc_scheduler->set_notify_function(nullptr, nullptr, nullptr);
}

template <class T>
void SelectorPimpl<T>::run_destruct_calls() {
    while (!m_destruct_calls.empty()) {
        const std::pair<DestructCB, void*> call = m_destruct_calls.back();
        m_destruct_calls.pop_back();
        call.first(call.second);
    }
}

template <class T>
void SelectorPimpl<T>::retire() {
    {
        ScopedLock<Lock> guard(m_deferlist_guard);
        m_closing.store(true, std::memory_order_release);
        m_retired = true;
    }
    execute_deferred_calls();
    run_destruct_calls();
}

template <class T>
bool SelectorPimpl<T>::is_stranger() const {
    const sys_thread_id_t owner = get_thread_owner();
    return owner != 0 && !pthread_equal(owner, pthread_self());
}

template <class T>
void SelectorPimpl<T>::wakeup() {
    int written = 0;
    const int rc = sys_write(m_w_wakeup, "1", 1, &written);
    if (written != 1 && rc != SYS_ERROR_EWOULDBLOCK)
        VORN_ERROR("Strange behavoir on Selector's internal pipe! sys_write() err  = "
                   << rc << ", bytes written = " << written);
}

template <class T>
void SelectorPimpl<T>::drain_wakeup_pipe(sys_socket_t s, sys_time_t, void*) {
    char buf[kDrainChunk];
    for (;;) {
        int got = 0;
        const int rc = sys_read(s, buf, sizeof(buf), &got);
        if (rc == 0) continue;
        if (rc != SYS_ERROR_EWOULDBLOCK)
            VORN_ERROR("Strange behavoir on Selector's internal pipe! sys_read() err  = "
                       << rc << ", bytes read = " << got);
        return;
    }
}

template <class T>
SelectorPimpl<T>::AliveWatch::AliveWatch(SelectorPimpl& p, DeferredCalls* batch)
    : m_p(p), m_batch(batch), m_thread(pthread_self()) {
    ScopedLock<Lock> guard(m_p.m_deferlist_guard);
    m_p.m_watches.push_back(this);
}

template <class T>
SelectorPimpl<T>::AliveWatch::~AliveWatch() {
    if (!m_alive) return;  // the loop is gone, and the list with it
    ScopedLock<Lock> guard(m_p.m_deferlist_guard);
    std::vector<AliveWatch*>& watches = m_p.m_watches;
    watches.erase(std::find(watches.begin(), watches.end(), this));
}

template <class T>
int SelectorPimpl<T>::main_loop(int* user_exit_code) {
    // A callback (the exit pass's deferred calls included) may destroy the
    // loop: then there is nothing left to run, nor an owner to clear.
    const AliveWatch watch(*this);
    int rc;
    while ((rc = dispatch(-1, user_exit_code)) == 0) {
        if (!watch.alive()) return 0;
    }
    if (watch.alive()) m_owning_thread.store(0, std::memory_order_release);
    if (rc < 0) return 0;
    VORN_INFO("Selector: leaving main loop with errno " << rc);
    return rc;
}

template <class T>
int SelectorPimpl<T>::dispatch(int ms_to_wait, int* user_exit_code) {
    PassLock pass_lock(always_locks());
    const sys_thread_id_t self = pthread_self();
    const sys_thread_id_t owner = get_thread_owner();
    if (owner == 0) {
        m_owning_thread.store(self, std::memory_order_release);
        if (m_apc_scheduler != nullptr) m_apc_scheduler->set_thread_owner(self);
    } else if (!pthread_equal(owner, self)) {
        selector_panic("Don't call Selector::dispatch() from multiple threads!");
    }

    if (m_exit_from_main_loop) {
        m_exit_from_main_loop = false;
        if (user_exit_code != nullptr) *user_exit_code = m_return_code;
        execute_deferred_calls();
        return -1;
    }

    int wait_ms = ms_to_wait;
    // Calls queued since the last batch (a pass that ended early by an
    // exception leaves them): run them without waiting.
    if (m_wake_pending.load(std::memory_order_acquire)) wait_ms = 0;
    if (!m_timers.empty()) {
        const unsigned next = m_timers.get_next_dispatch_time_ms();
        if (wait_ms < 0 || static_cast<unsigned>(wait_ms) > next) wait_ms = static_cast<int>(next);
    }
    pass_lock.unlock();
    const int rc = m_sockets.poll(wait_ms);
    pass_lock.lock();
    if (rc != 0) {
        VORN_ERROR("Selector: returned on errno " << rc);
        execute_deferred_calls();
        return rc;
    }

    // A socket callback, signal handler or deferred call may destroy the
    // loop: from then on nothing here is touched.
    bool alive = true;
    m_alive = &alive;
    struct AliveReset {
        bool* alive;
        bool** slot;
        ~AliveReset() {
            if (*alive) *slot = nullptr;
        }
    } alive_reset{&alive, &m_alive};

    m_timers.dispatch();
    if (!alive) return 0;
    const sys_time_t now = m_timers.get_time();
    m_sockets.dispatch(now);
    if (!alive) return 0;

    unsigned raised = m_signal_mask.get_and_set(0);
    while (raised != 0 && m_signal_handler != nullptr) {
        const int n = ffs(static_cast<int>(raised));
        raised &= ~(1u << (n - 1));
        m_signal_handler(n, m_signal_handler_closure);
        if (!alive) return 0;
    }

    sys_time_t secs = 0;
    unsigned usecs = 0;
    if (sys_gettimeofday(&secs, &usecs) != 0) secs = usecs = 0;
    const int took =
        TimerManager::difftime_ms(secs, usecs / 1000, m_timers.get_time(), m_timers.get_time_ms());
    if (took > kSlowPassMs)
        VORN_WARN("Selector: Socket callbacks took " << took << " milliseconds!!");

    // Calls that the deferred calls add wait for the next pass: they wake it.
    execute_deferred_calls();
    return 0;
}

template <class T>
size_t SelectorPimpl<T>::execute_deferred_calls() {
    DeferredCalls batch;
    {
        ScopedLock<Lock> guard(m_deferlist_guard);
        batch.swap(m_deferred_calls);
        // Calls queued from now on are not in this batch: they write a byte.
        m_wake_pending.store(false, std::memory_order_relaxed);
    }
    bool alive = true;
    const size_t ran = run_batch(batch, &alive);
    if (!alive) return ran;
    // The list's storage goes back for the next pass unless calls came in.
    batch.clear();
    ScopedLock<Lock> guard(m_deferlist_guard);
    if (m_deferred_calls.empty()) m_deferred_calls.swap(batch);
    return ran;
}

template <class T>
size_t SelectorPimpl<T>::run_batch(DeferredCalls& batch, bool* alive) {
    // A call may delete the loop, and any thread may run a batch (on demand)
    // beside another: each batch watches a flag of its own.
    AliveWatch watch(*this, &batch);
    size_t ran = 0;
    while (ran < batch.size()) {
        const DeferredCall call = batch[ran];
        watch.m_next = ran + 1;
        try {
            call.cb(m_parent, call.closure);
        } catch (...) {
            // The calls not yet run keep their place ahead of later ones, and
            // the next pass starts without waiting.
            if (watch.alive()) {
                const auto rest = batch.begin() + static_cast<std::ptrdiff_t>(ran) + 1;
                {
                    ScopedLock<Lock> guard(m_deferlist_guard);
                    m_deferred_calls.insert(m_deferred_calls.begin(), rest, batch.end());
                    if (rest != batch.end()) m_wake_pending.store(true, std::memory_order_relaxed);
                }
                if (rest != batch.end()) wakeup();
            }
            throw;
        }
        ++ran;
        if (!watch.alive()) {
            *alive = false;
            return ran;
        }
    }
    return ran;
}

template <class T>
void SelectorPimpl<T>::run_interrupted(bool posted_only) {
    for (AliveWatch* watch = m_interrupted; watch != nullptr; watch = watch->m_next_interrupted) {
        DeferredCalls& batch = *watch->m_batch;
        for (size_t i = watch->m_next; i < batch.size(); ++i) {
            if (batch[i].cb == nullptr || (posted_only && !batch[i].posted)) continue;
            const DeferredCall call = batch[i];
            batch[i].cb = nullptr;  // run: never again
            call.cb(m_parent, call.closure);
        }
    }
}

template <class T>
void SelectorPimpl<T>::run_posted_calls() {
    const auto is_posted = [](const DeferredCall& c) { return c.posted; };
    // Those queued now; the calls they post wait for the next round (or the
    // last batch).
    size_t queued;
    {
        ScopedLock<Lock> guard(m_deferlist_guard);
        queued = static_cast<size_t>(
            std::count_if(m_deferred_calls.begin(), m_deferred_calls.end(), is_posted));
    }
    run_interrupted(true);
    // One at a time, each taken out of the queue where it is: a destructor
    // runs this, and nothing here allocates.
    for (; queued > 0; --queued) {
        DeferredCall call{};
        {
            ScopedLock<Lock> guard(m_deferlist_guard);
            const auto it =
                std::find_if(m_deferred_calls.begin(), m_deferred_calls.end(), is_posted);
            if (it == m_deferred_calls.end()) return;
            call = *it;
            m_deferred_calls.erase(it);
        }
        call.cb(m_parent, call.closure);
    }
}

template <class T>
void SelectorPimpl<T>::run_posted_calls_of(void* self) {
    static_cast<SelectorPimpl*>(self)->run_posted_calls();
}

template <class T>
void SelectorPimpl<T>::exit(int exit_code) {
    Access access(*this, "Selector::exit() must be called from thread owner!");
    m_return_code = exit_code;
    m_exit_from_main_loop = true;
    if (always_locks()) wakeup();
}

template <class T>
int SelectorPimpl<T>::add_read_notify(sys_socket_t s, SocketCB cb, void* closure) {
    Access access(*this, "Selector::add_read_notify() must be called from thread owner!");
    const int rc = m_sockets.add_read_notify(s, cb, closure);
    if (always_locks()) wakeup();
    return rc;
}

template <class T>
int SelectorPimpl<T>::add_write_notify(sys_socket_t s, SocketCB cb, void* closure) {
    Access access(*this, "Selector::add_write_notify() must be called from thread owner!");
    const int rc = m_sockets.add_write_notify(s, cb, closure);
    if (always_locks()) wakeup();
    return rc;
}

template <class T>
void SelectorPimpl<T>::remove_read_notify(sys_socket_t s) {
    Access access(*this, "Selector::remove_read_notify() must be called from thread owner!");
    m_sockets.remove_read_notify(s);
    if (always_locks()) wakeup();
}

template <class T>
void SelectorPimpl<T>::remove_write_notify(sys_socket_t s) {
    Access access(*this, "Selector::remove_write_notify() must be called from thread owner!");
    m_sockets.remove_write_notify(s);
    if (always_locks()) wakeup();
}

template <class T>
bool SelectorPimpl<T>::is_read_notify_set(sys_socket_t s) {
    Access access(*this, "Selector::is_read_notify_set() must be called from thread owner!");
    return m_sockets.is_read_notify_set(s);
}

template <class T>
bool SelectorPimpl<T>::is_write_notify_set(sys_socket_t s) {
    Access access(*this, "Selector::is_write_notify_set() must be called from thread owner!");
    return m_sockets.is_write_notify_set(s);
}

template <class T>
int SelectorPimpl<T>::add_timer(unsigned time_in_msecs, TimerCB cb, void* closure,
                                unsigned* timer_id) {
    Access access(*this, "Selector::add_timer() must be called from thread owner!");
    // Under the lock, so the woken loop sees the timer when it takes the lock back.
    if (always_locks()) wakeup();
    return m_timers.add_timer(time_in_msecs, cb, closure, timer_id);
}

template <class T>
int SelectorPimpl<T>::remove_timer(unsigned timer_id) {
    Access access(*this, "Selector::remove_timer() must be called from thread owner!");
    const int rc = m_timers.remove_timer(timer_id);
    if (always_locks()) wakeup();
    return rc;
}

template <class T>
void SelectorPimpl<T>::add_deferred_call(DeferredCB cb, void* closure) {
    queue_deferred_call(cb, closure, false);
}

template <class T>
int SelectorPimpl<T>::post_deferred_call(DeferredCB cb, void* closure) {
    return queue_deferred_call(cb, closure, true);
}

template <class T>
int SelectorPimpl<T>::queue_deferred_call(DeferredCB cb, void* closure, bool refuse_when_closing) {
    // The queue mutex alone, in both modes: a task pool's worker queues here
    // (from a task or to hand its completions over) while a thread waiting
    // for that worker may hold vorn_global_lock_r (a locking loop's pass, or
    // its owner deleting it or shutting its pool down).
    // A worker of this loop's own pool may wait for its call: the loop's
    // destruction runs such calls before and while it waits for the pool.
    // So also for such a worker's thread as it ends (thread_local
    // destructors): the destruction waits for its join.
    const bool own_worker =
        apc_loop::worker_loop() == this || apc_loop::former_worker_loop() == this;
    bool serve;
    {
        ScopedLock<Lock> guard(m_deferlist_guard);
        if ((refuse_when_closing || m_retired) && m_closing.load(std::memory_order_relaxed))
            return SYS_ERROR_ECLOSED;
        m_deferred_calls.push_back(DeferredCall{cb, closure, refuse_when_closing || own_worker});
        serve = own_worker && m_closing.load(std::memory_order_relaxed);
        // Every call wakes a pass, also one the owner queues from its own
        // callbacks: a later callback of that pass may throw before the batch
        // runs. A byte not yet drained wakes the pass that runs this call too.
        if (m_wake_pending.exchange(true, std::memory_order_seq_cst) && !serve) return 0;
    }
    // The pool exists from before its first worker until after the last has
    // left and been joined: the destroying thread, waiting for them (and for
    // a join under way), runs this call.
    if (serve) {
        apc_loop::wake_serve(m_apc_scheduler);
        return 0;
    }
    // Written after the queue mutex is released: the woken loop thread
    // (which may take the CPU at once) then finds the mutex free. The pipe
    // outlives every caller: posts are refused once destruction began and the
    // pool's workers are joined before the pipe is closed.
    wakeup();
    return 0;
}

template <class T>
void SelectorPimpl<T>::set_signal_handler(SignalCB cb, void* closure) {
    Access access(*this, "Selector::set_signal_handler() not thread_owner!");
    m_signal_handler = cb;
    m_signal_handler_closure = closure;
}

template <class T>
void SelectorPimpl<T>::raise_signal(int signal) {
    if (static_cast<unsigned>(signal - 1) > 31u) return;
    const unsigned bit = 1u << (signal - 1);
    unsigned expected = m_signal_mask;
    for (;;) {
        const unsigned found = m_signal_mask.compare_and_swap(expected, expected | bit);
        if (found == expected) break;
        expected = found;
    }
    wakeup();
}

template <class T>
void SelectorPimpl<T>::set_thread_owner(sys_thread_id_t new_owner) {
    m_owning_thread.store(new_owner, std::memory_order_release);
    if (m_apc_scheduler != nullptr) m_apc_scheduler->set_thread_owner(new_owner);
}

template <class T>
void SelectorPimpl<T>::at_destruct(DestructCB cb, void* closure) {
    Access access(*this, "Selector::at_destruct() must be called from thread owner!");
    m_destruct_calls.emplace_back(cb, closure);
}

template <class T>
bool SelectorPimpl<T>::is_empty() const {
    return m_sockets.input_size() == 1 && m_sockets.output_size() == 0 && m_timers.empty();
}

template <class T>
void SelectorPimpl<T>::print_stats(std::ostream& os) {
    Access access(*this, "Selector::print_stats() must be called from thread owner!");
    m_sockets.print_state(os);
    os << "Timers: ";
    m_timers.print_state(os);
    os << std::endl;
}

template <class T>
void SelectorPimpl<T>::use_write_notify_as_except(bool enable) {
    if (!always_locks() && is_stranger()) {
        std::ostringstream os;
        os << "Selector::use_write_notify_as_except() must be called from thread owner! own"
           << static_cast<unsigned long>(get_thread_owner());
        selector_panic(os.str());
    }
    ScopedLock<SelectorLock> global(*this);
    m_sockets.use_write_notify_as_except(enable);
    if (always_locks()) wakeup();
}

template <class T>
APCScheduler* SelectorPimpl<T>::get_apc_scheduler() {
    if (m_apc_scheduler != nullptr) return m_apc_scheduler;
    if (is_stranger()) selector_panic("Selector::get_apc_scheduler() must be called from owner!");
    APCScheduler* pool = new APCScheduler();
    apc_loop::attach(pool, this);
    pool->set_thread_owner(get_thread_owner());
    pool->set_notify_function(&apc_notify<T>, this, nullptr);
    m_apc_scheduler = pool;
    return pool;
}

// On a worker, with the queue mutex only (see post_from_worker). Posted
// without refusal: calls queued while the loop is being destroyed, before its
// pool is deleted, still run with the destruction's last batch.
template <class T>
void apc_notify(void* arg) {
    SelectorPimpl<T>* loop = static_cast<SelectorPimpl<T>*>(arg);
    loop->hand_over(&apc_dispatch<T>, loop->get_apc_scheduler(), false);
}

template <class T>
void apc_dispatch(T*, void* closure) {
    static_cast<APCScheduler*>(closure)->dispatch();
}

template <class T>
T* SelectorPimpl<T>::get_default() {
    ScopedLock<pthread_mutex_t> global(vorn_global_lock_r);
    if (default_selector == nullptr) default_selector = new T(SelectorDefaults<T>::use_locking);
    return default_selector;
}

template <class T>
void SelectorPimpl<T>::cleanup_default_selector() {
    // A signal handler (the service's) may raise a signal on this loop at
    // any moment: from now on none reaches a loop.
    exit_signal_gate::close();
    // Bounded: another thread may hold the lock while it waits, without
    // bound, for the exiting one (a cleanup() of the network thread that
    // exits from a callback).
    if (!exit_wait::lock_global("the default selector")) return;
    T* loop;
    {
        ScopedLock<pthread_mutex_t> global(vorn_global_lock_r, true);
        loop = default_selector;
        if (loop == nullptr) return;
        // Another thread owns the loop and may be dispatching it (a
        // service's main loop, while a task or another thread exits): it
        // stays the default and its owner's, and nothing here touches it.
        const sys_thread_id_t owner = loop->get_thread_owner();
        if (owner != 0 && !pthread_equal(owner, pthread_self())) return;
        default_selector = nullptr;
    }
    loop->set_thread_owner(pthread_self());
    loop->pimpl->execute_deferred_calls();
    if (loop->is_empty()) {
        // A pool built on the loop may still run tasks that reach it: then
        // the loop is closed (later calls refused) but its memory stays.
        if (loop->pimpl->m_built_pools.load(std::memory_order_acquire) != 0)
            loop->pimpl->retire();
        else
            delete loop;
        return;
    }
    std::ostringstream os;
    loop->print_stats(os);
    VORN_WARN("Default selector contains registrations, unable to delete");
    VORN_LOG(VORN_LOG_RAW, os.str());
}

template <class T>
T* SelectorPimpl<T>::default_selector = nullptr;

template class SelectorPimpl<Selector>;
template class SelectorPimpl<Selector2>;

}  // namespace vorn
