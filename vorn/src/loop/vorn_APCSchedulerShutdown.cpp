// vorn_APCSchedulerShutdown: a task pool's shutdown and the joins of its
// workers, and what the pool offers the loop that owns it for its deletion
// (vorn_APCSchedulerLoop.h): telling the pool's workers apart, a shutdown
// that serves the calls they hand the loop while it waits, and the marks of
// the worker whose task deletes the loop or shuts its own pool down. The
// pool's state and its locks: vorn_APCSchedulerImpl.h.
#include <pthread.h>

#include <cerrno>
#include <ctime>

#include "vorn/loop/internal/vorn_APCSchedulerImpl.h"
#include "vorn/loop/internal/vorn_APCSchedulerLoop.h"

namespace vorn {

// Under the lock: the calling worker takes no further task after this one.
bool APCSchedulerImpl::leaves_after_task() const {
    return is_caller(m_loop_deleter) || is_caller(m_self_shutter);
}

// Under the lock: `tid`, a worker nobody will join, unless joined already.
void APCSchedulerImpl::detach_unjoined(sys_thread_id_t tid) {
    if (tid == 0) return;
    for (size_t i = 0; i < m_workers.size(); ++i) {
        if (!pthread_equal(m_workers[i], tid) || m_worker_states[i] == JOINED) continue;
        sys_thread_detach(tid);
        m_worker_states[i] = JOINED;
        ++m_workers_joined;
    }
}

// Under the lock (`guard`), with a call a worker handed the loop waiting:
// runs `serve` without the lock, then looks at the process again (the call
// may have forked); true when it changed.
bool APCSchedulerImpl::serve_requested(ScopedLock<ConditionLock>& guard, void (*serve)(void*),
                                       void* arg) {
    m_serve_requested = false;
    guard.unlock();
    serve(arg);
    guard.lock();
    return forget_threads_of_another_process();
}

void APCSchedulerImpl::shutdown(void (*serve)(void*), void* arg) {
    // Another thread may delete the pool (its loop) while this shutdown still
    // joins the workers: this call keeps the state until it returns. That of
    // a plain shutdown, which joins, is counted with the workers' shares
    // until the join is done (a loop's deletion waits for that join, and a
    // forked child gives the share back).
    const StateShare share(this);
    const bool counted_join = serve == nullptr;
    bool joins;
    {
        ScopedLock<ConditionLock> guard(m_lock);
        forget_threads_of_another_process();
        if (serve != nullptr) m_loop_closing = true;
        // A shutdown already under way (a task's, or another thread's) joins
        // the workers; the loop's deletion still waits for them to leave and
        // serves them meanwhile, since they may use the loop until then.
        joins = !m_shutdown;
        if (!joins && serve == nullptr) return;
        if (counted_join) {
            ++m_joins_under_way;
            ++m_thread_shares;
        }
        m_shutdown = true;
        m_lock.broadcast();
        // Until the workers have left (this thread aside, when its own task
        // deletes the loop), the calls they hand the loop are served here:
        // a worker may wait for one. The caller may hold vorn_global_lock_r
        // (see vorn_APCSchedulerLoop.h): a call served here runs on this
        // thread, which holds it or may take it.
        const bool own_worker = t_worker_pool == this;
        if (own_worker && serve != nullptr) {
            // A worker's own shutdown under way skips this one (see
            // join_workers), so the deletion may wait for that worker.
            m_loop_deleter = pthread_self();
            m_left.broadcast();
        }
        const size_t stays = own_worker ? 1 : 0;
        // The loop's deletion also waits until a join another shutdown has
        // under way is done: a joined worker's thread may hand the loop a
        // call as it ends (thread_local destructors), served here too. A
        // worker deleting the loop waits until another thread's join has
        // joined every other worker; that join takes the deleting worker
        // last, once it has left. Neither wait needs a lock the deleting
        // thread may hold (vorn_global_lock_r): the thread's end queues with
        // the loop's queue mutex (the library's own thread_local destructors
        // take no lock), the join takes this pool's lock only.
        while (serve != nullptr &&
               (m_live_workers > stays ||
                (m_joins_under_way != 0 &&
                 (!own_worker || m_workers_joined + stays < m_workers.size())))) {
            if (m_serve_requested) {
                serve_requested(guard, serve, arg);
                continue;
            }
            m_left.wait();
        }
    }
    // The loop's deletion, after a shutdown that a worker of the pool made,
    // joins that worker too (its thread's end may use the loop).
    join_workers(joins, serve, arg);
    ScopedLock<ConditionLock> guard(m_lock);
    if (counted_join) {
        --m_joins_under_way;
        --m_thread_shares;  // given back with this call's share
    }
    m_left.broadcast();
    if (m_groupings != nullptr && m_groupings->m_grouped_tasks == 0) {
        delete m_groupings;
        m_groupings = nullptr;
    }
}

// The joining shutdown's joins (`first`), or the loop's deletion's joins of
// the workers left (a shutdown's own worker), called without the lock, which
// it takes between them. The loop's deletion (`serve`) joins a worker once
// its thread's end is done, running meanwhile the calls it hands the loop (a
// thread's end may wait for one); a pthread key destructor, run after that,
// gets no such service. m_workers no longer changes: scheduling after
// shutdown is refused or aborts. Each worker is joined once it has left its
// loop, whichever leaves first: a worker whose task deletes the loop waits
// until every other one is joined (their threads' ends may use the loop), so
// another thread's join takes it last; a join by a worker of the pool (its
// task shut the pool down) skips it, since the deleting worker waits for
// that worker's thread too, and detaches it. No thread joins itself: a
// worker whose task deletes the loop, or whose handle is gone, is detached;
// one that shut its own pool down is left to the loop's deletion to join,
// or detached with the handle, and leaves when its task returns. The caller
// may hold any lock, vorn_global_lock_r included (a locking loop's pass, or
// its owner): a worker takes only this pool's lock and, to hand a completion
// over, the loop's queue mutex (never held around a wait), so it never needs
// a lock held here; a task's own execute() that takes such a lock is the
// caller's to avoid.
void APCSchedulerImpl::join_workers(bool first, void (*serve)(void*), void* arg) {
    const sys_thread_id_t self = pthread_self();
    const bool by_worker = t_worker_pool == this;
    ScopedLock<ConditionLock> guard(m_lock);
    for (;;) {
        size_t next = m_workers.size();
        bool working = false;
        for (size_t i = 0; i < m_workers.size(); ++i) {
            if (m_worker_states[i] == JOINED || pthread_equal(m_workers[i], self)) continue;
            if (by_worker && m_loop_deleter != 0 && pthread_equal(m_workers[i], m_loop_deleter))
                continue;
            if (m_worker_states[i] == ENDED || (serve == nullptr && m_worker_states[i] == LEFT)) {
                next = i;
                break;
            }
            working = true;
        }
        if (next == m_workers.size()) {
            if (!working) break;
            if (serve != nullptr && m_serve_requested) {
                serve_requested(guard, serve, arg);
                continue;
            }
            m_left.wait();
            continue;
        }
        const sys_thread_id_t tid = m_workers[next];
        guard.unlock();
        bool moved = false;
        if (serve == nullptr) {
            sys_thread_join(tid, nullptr);
        } else {
            // A deletion joins in short steps and serves between them: a
            // thread whose end was reported as it left (no thread key was
            // left for the pool) may still hand the loop a call and wait
            // for it. Only the pool's lock is taken here, as above. A call
            // that forked leaves the child here: the thread is the parent's.
            while (!moved) {
                timespec until{};
                clock_gettime(CLOCK_REALTIME, &until);
                until.tv_nsec += 10000000L;
                until.tv_sec += until.tv_nsec / 1000000000L;
                until.tv_nsec %= 1000000000L;
                if (pthread_timedjoin_np(tid, nullptr, &until) != ETIMEDOUT) break;
                guard.lock();
                if (m_serve_requested) moved = serve_requested(guard, serve, arg);
                guard.unlock();
            }
        }
        guard.lock();
        if (moved) continue;  // `next` names a thread the child does not have
        m_worker_states[next] = JOINED;
        ++m_workers_joined;
        m_left.broadcast();  // a worker deleting the loop may wait for it
    }
    if (!by_worker || !first) return;
    if (!is_caller(m_loop_deleter)) detach_unjoined(m_loop_deleter);
    if (is_caller(m_loop_deleter) || m_deleted)
        detach_unjoined(self);
    else
        m_self_shutter = self;
}

namespace apc_loop {

void attach(APCScheduler* pool, const void* loop) {
    APCSchedulerImpl::of(pool)->m_loop.store(loop, std::memory_order_release);
}

const void* worker_loop() {
    return APCSchedulerImpl::t_worker_pool != nullptr
               ? APCSchedulerImpl::t_worker_pool->m_loop.load(std::memory_order_acquire)
               : nullptr;
}

const void* former_worker_loop() { return APCSchedulerImpl::t_former_worker_loop; }

void shutdown_serving(APCScheduler* pool, void (*serve)(void*), void* arg) {
    APCSchedulerImpl::of(pool)->shutdown(serve, arg);
}

void wake_serve(APCScheduler* pool) {
    APCSchedulerImpl* impl = APCSchedulerImpl::of(pool);
    ScopedLock<ConditionLock> guard(impl->m_lock);
    impl->m_serve_requested = true;
    impl->m_left.broadcast();
}

}  // namespace apc_loop

}  // namespace vorn
