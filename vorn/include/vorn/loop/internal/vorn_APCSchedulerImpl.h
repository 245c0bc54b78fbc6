// vorn_APCSchedulerImpl: the state of a worker-thread task pool, shared by
// the pool's sources (vorn_APCScheduler.cpp: the pool, its workers and its
// tasks; vorn_APCSchedulerShutdown.cpp: the shutdown, the loop's deletion and
// their joins; vorn_APCSchedulerFork.cpp: the pool in a forked child).
//
// Owns: the pool's worker threads, its queues (work queue, group queues in
// grouping mode, completion queue) and the queue and state fields of every
// task it holds, all guarded by the pool's one ConditionLock. Tasks are never
// deleted here. No task callback (execute, complete, destruct, grouping is the
// exception: it only names the group) and no notify function runs with the
// lock held; the logger may be called under it.
// Lifetime: the pool's state is shared by the handle, every worker thread, a
// running schedule(), dispatch() or shutdown() and a dispatch posted to a
// loop; it goes with the last of them, so a task callback may delete the pool
// (or the loop that owns it) and the thread it runs on finishes in state that
// still exists, and so may another thread while a shutdown() still joins.
// A loop's own pool is shut down by the loop's destruction with
// shutdown_serving (vorn_APCSchedulerLoop.h): the destroying thread runs the
// calls its workers hand to the loop while it waits for them.
// Processes: the worker threads and joining shutdowns counted here belong to
// the process they were started in. A forked child has none of them: the
// first call that counts or waits for threads there forgets them (none is
// counted, joined or waited for), and so does each wait that comes back from
// running a call, which may have forked; the next task starts a worker of
// the child's own. A worker of the pool whose task or served call forked
// goes on in the child as that worker. The pool's locks are made anew in the
// child as it is forked (vorn_ForkRegistry.h): a worker of the parent may
// have held one.
#pragma once

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "vorn/log/vorn_Logger.h"
#include "vorn/loop/internal/vorn_ForkRegistry.h"
#include "vorn/loop/vorn_APCScheduler.h"
#include "vorn/sys/vorn_Lockable.h"

// A single-owner rule was broken: the line is written at once, then abort,
// whatever the log level.
#define APC_PANIC(...)           \
    do {                         \
        VORN_PANIC(__VA_ARGS__); \
        std::abort();            \
    } while (0)

namespace vorn {

// A group's queue: its tasks in scheduling order and their count.
struct APCTaskQueue {
    std::list<apc*> m_list;
    size_t m_size = 0;
};

struct APCGroup {
    APCTaskQueue m_queue;
    size_t m_running = 0;  // taken from this group, worker not yet done
};

// The group table of grouping mode. An ordered map keeps the cursor valid
// while groups are added; its key order is the order groups are served in.
struct APCGroupMap {
    typedef std::map<std::string, APCGroup*> Map;
    Map m_groupings;
    Map::iterator m_next;
    size_t m_grouped_tasks = 0;
    size_t m_tasks_seen = 0;  // every task grouped since grouping mode began

    APCGroupMap() : m_next(m_groupings.end()) {}
    ~APCGroupMap() {
        for (auto& g : m_groupings) delete g.second;
    }
    APCGroupMap(const APCGroupMap&) = delete;
    APCGroupMap& operator=(const APCGroupMap&) = delete;
};

class APCSchedulerImpl {
public:
    APCSchedulerImpl();
    ~APCSchedulerImpl() {
        fork_registry::remove(&m_registry_entry);
        delete m_groupings;
    }
    APCSchedulerImpl(const APCSchedulerImpl&) = delete;
    APCSchedulerImpl& operator=(const APCSchedulerImpl&) = delete;

    void schedule(apc* task);
    void cancel(apc* task);
    void destroy(apc* task);
    void dispatch();
    // Without `serve`, APCScheduler::shutdown(); with it, the loop's
    // (apc_loop::shutdown_serving).
    void shutdown(void (*serve)(void*) = nullptr, void* arg = nullptr);
    size_t set_max_threads(size_t n);
    sys_thread_id_t set_thread_owner(sys_thread_id_t new_owner);
    APCScheduler::notify_fxn set_notify_function(APCScheduler::notify_fxn func, void* arg,
                                                 void** prev_arg);
    size_t worker_count();
    bool is_shutdown() const { return m_shutdown; }

    // The shared ownership of this state (see the file comment).
    void add_ref() { m_refs.fetch_add(1, std::memory_order_relaxed); }
    void release() {
        if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }
    // The handle is gone: a dispatch stops, a posted one does nothing, and a
    // worker still here (detached: its task deleted the pool) notifies no
    // one, since nobody can wait for it to leave the loop alone.
    // A loop's pool goes with the loop: a worker still here no longer names
    // it, so a loop made later at its address never takes it for its own.
    // A worker whose own shutdown joined the others and that no loop's
    // deletion joined is detached now: nobody can join it any more.
    void mark_deleted() {
        ScopedLock<ConditionLock> guard(m_lock);
        m_deleted = true;
        m_notify_function = nullptr;
        m_notify_arg = nullptr;
        m_loop.store(nullptr, std::memory_order_release);
        detach_unjoined(m_self_shutter);
    }

    static unsigned worker_main(void* arg);
    void thread_ended();
    static APCSchedulerImpl* of(APCScheduler* pool) { return pool->m_impl; }

    mutable ConditionLock m_lock;
    // With m_lock's mutex: a shutdown waits here for workers to leave or for
    // a call to serve.
    ConditionLock m_left;
    std::list<apc*> m_work_q;
    std::list<apc*> m_completion_q;
    size_t m_scheduled_tasks = 0;
    size_t m_running_tasks = 0;
    size_t m_busy_workers_mid_mark = 0;
    std::vector<sys_thread_id_t> m_workers;
    size_t m_max_workers = 0;
    bool m_shutdown = false;
    sys_thread_id_t m_owning_thread = 0;
    APCScheduler::notify_fxn m_notify_function = nullptr;
    void* m_notify_arg = nullptr;
    Selector2* m_selector = nullptr;
    APCGroupMap* m_groupings = nullptr;
    // Tasks that found every thread busy at the maximum since the pool last
    // caught up (nothing queued, a thread free): the WARN is written for the
    // first only, the count when the episode ends.
    size_t m_waited_at_max = 0;
    bool m_deleted = false;
    // The worker whose task deletes the loop (0: none); it leaves when that
    // task is done. A join by another worker of the pool (one shutting its
    // own pool down, which the deletion waits for) skips and detaches it; a
    // join by another thread takes it last.
    sys_thread_id_t m_loop_deleter = 0;
    // The worker whose own shutdown joined the others (0: none); it leaves
    // when that task is done and is joined by the loop's deletion (its
    // thread's end may use the loop), or detached with the pool's handle.
    sys_thread_id_t m_self_shutter = 0;
    // Workers created and not yet out of their loop.
    size_t m_live_workers = 0;
    // Per entry of m_workers: the worker is in its loop (WORKING), has left
    // it while its thread may still be ending (LEFT), has run its thread's
    // end (ENDED: every thread_local destructor, see set_worker_end), or
    // was joined (or detached).
    enum WorkerState : unsigned char { WORKING, LEFT, ENDED, JOINED };
    std::vector<WorkerState> m_worker_states;
    // Workers joined (or detached) so far.
    size_t m_workers_joined = 0;
    // The loop whose own pool this is (apc_loop::attach); set before any
    // worker exists, cleared when the loop deletes the pool.
    std::atomic<const void*> m_loop{nullptr};
    // The loop's destruction shut the pool down: a schedule() is refused
    // with an ERROR, not a PANIC.
    bool m_loop_closing = false;
    // A worker handed the loop a call while shutdown_serving waits.
    bool m_serve_requested = false;
    // Shutdowns (not a loop's deletion) joining the workers now: a loop's
    // deletion waits for them, since a worker's thread may use the loop
    // until it has ended.
    size_t m_joins_under_way = 0;
    // The process the threads counted above were started in, and the shares
    // of the state those threads hold (each worker's, each joining
    // shutdown's): a forked child gives them back.
    pid_t m_pid = ::getpid();
    size_t m_thread_shares = 0;
    std::atomic<int> m_refs{1};  // the handle's
    fork_registry::Entry m_registry_entry;

    // A call's share of the pool's state, held until it returns.
    class StateShare {
    public:
        explicit StateShare(APCSchedulerImpl* impl) : m_impl(impl) { m_impl->add_ref(); }
        ~StateShare() { m_impl->release(); }
        StateShare(const StateShare&) = delete;
        StateShare& operator=(const StateShare&) = delete;

    private:
        APCSchedulerImpl* const m_impl;
    };

    static bool is_caller(sys_thread_id_t tid) {
        return tid != 0 && pthread_equal(tid, pthread_self());
    }

    // The pool the calling thread is a worker of (null on any other thread).
    static thread_local APCSchedulerImpl* t_worker_pool;
    // The pool whose state the calling worker holds a share of, from its
    // start until its thread's end is reported (thread_ended); null on other
    // threads.
    static thread_local APCSchedulerImpl* t_share_of;
    // Once out of its worker loop: the loop whose own pool it served (null
    // when that loop deleted the pool first). Compared, never dereferenced.
    static thread_local const void* t_former_worker_loop;

private:
    static void renew_locks(void* self);
    void check_owner(const char* text) const;
    void check_pool(const apc* task) const;
    void push_task(apc* task);
    apc* take_task();
    void remove_from_completion(apc* task);
    void worker_loop();
    void finish_task(apc* task);
    void join_workers(bool first, void (*serve)(void*), void* arg);
    bool serve_requested(ScopedLock<ConditionLock>& guard, void (*serve)(void*), void* arg);
    void detach_unjoined(sys_thread_id_t tid);
    bool leaves_after_task() const;
    bool forget_threads_of_another_process();
};

}  // namespace vorn
