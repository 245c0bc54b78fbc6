// vorn_APCScheduler: the worker-thread task pool and its tasks.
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
// goes on in the child as that worker. The pool's locks are made anew in the child as it is forked
// (vorn_ForkRegistry.h): a worker of the parent may have held one.
#include "vorn/loop/vorn_APCScheduler.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <iterator>
#include <map>
#include <typeinfo>
#include <vector>

#include "vorn/log/vorn_Logger.h"
#include "vorn/loop/internal/vorn_APCSchedulerLoop.h"
#include "vorn/loop/internal/vorn_ForkRegistry.h"
#include "vorn/loop/internal/vorn_SelectorPimpl.h"
#include "vorn/loop/vorn_Selector2.h"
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
    void detach_unjoined(sys_thread_id_t tid);
    bool leaves_after_task() const;
    bool forget_threads_of_another_process();
};

namespace {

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

bool is_caller(sys_thread_id_t tid) { return tid != 0 && pthread_equal(tid, pthread_self()); }

// The pool the calling thread is a worker of (null on any other thread).
thread_local APCSchedulerImpl* t_worker_pool = nullptr;
// The pool whose state the calling worker holds a share of, from its start
// until its thread's end is reported (thread_ended); null on other threads.
thread_local APCSchedulerImpl* t_share_of = nullptr;
// Once out of its worker loop: the loop whose own pool it served (null when
// that loop deleted the pool first). Compared, never dereferenced.
thread_local const void* t_former_worker_loop = nullptr;

// Run as a worker's thread ends, after every thread_local destructor (the
// thread's keyed values go last): tells the pool the thread's end is done,
// then gives back the worker's share of the pool's state. A key, not a
// thread_local object: nothing is allocated for it, so a forked child,
// which lacks the thread, finds nothing of it unreachable.
// Without the key (none left), the worker reports its end as it leaves.
bool set_worker_end(APCSchedulerImpl* pool) {
    struct Key {
        pthread_key_t key;
        bool made;
    };
    static const Key k = [] {
        Key made{};
        made.made = pthread_key_create(&made.key, [](void* p) {
                        static_cast<APCSchedulerImpl*>(p)->thread_ended();
                    }) == 0;
        return made;
    }();
    return k.made && pthread_setspecific(k.key, pool) == 0;
}

}  // namespace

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

APCSchedulerImpl::APCSchedulerImpl() : m_left(static_cast<const Lock&>(m_lock)) {
    m_registry_entry.renew = &APCSchedulerImpl::renew_locks;
    m_registry_entry.owner = this;
    fork_registry::add(&m_registry_entry);
}

// In a forked child, inside fork(): no thread of the child uses the pool yet.
// Once every task has completed, a worker of the parent may still have held
// the lock at the fork: after it hands a completion over it takes the lock
// again to look for work, may log and clear the caught-up count or end
// grouping mode there (the table is unhooked before it is freed), then
// waits. The lock is free again here, and the conditions forget the
// parent's waiters, which would otherwise hold up a signal or the pool's
// destruction for ever.
void APCSchedulerImpl::renew_locks(void* self) {
    APCSchedulerImpl* impl = static_cast<APCSchedulerImpl*>(self);
    impl->m_lock.renew_after_fork();
    impl->m_left.renew_after_fork();
}

// Under the lock, with a share of the state held; true when the process
// changed. In a forked child the workers and joining shutdowns counted here
// live only in the parent (joining a thread id of another process is
// undefined): none is counted, joined or waited for any more, and their
// shares are given back. The calling thread aside, when it is a worker of
// this pool whose share is still held (its task, or a call it served,
// forked): it goes on in the child and returns into its worker loop, so its
// entry, its count, its share and the marks naming it stay. Called as a
// call that counts or waits for threads begins, and again by each wait that
// comes back from running a call, which may have forked.
bool APCSchedulerImpl::forget_threads_of_another_process() {
    const pid_t pid = ::getpid();
    if (pid == m_pid) return false;
    m_pid = pid;
    size_t kept = 0;
    for (size_t i = 0; i < m_workers.size(); ++i) {
        if (t_share_of != this || !is_caller(m_workers[i])) continue;
        m_workers[kept] = m_workers[i];
        m_worker_states[kept] = m_worker_states[i];
        ++kept;
        break;
    }
    m_workers.resize(kept);
    m_worker_states.resize(kept);
    m_workers_joined = kept != 0 && m_worker_states[0] == JOINED ? 1 : 0;
    m_live_workers = kept != 0 && t_worker_pool == this ? 1 : 0;
    m_joins_under_way = 0;
    if (!is_caller(m_loop_deleter)) m_loop_deleter = 0;
    if (!is_caller(m_self_shutter)) m_self_shutter = 0;
    m_refs.fetch_sub(static_cast<int>(m_thread_shares - kept), std::memory_order_acq_rel);
    m_thread_shares = kept;
    return true;
}

void APCSchedulerImpl::check_owner(const char* text) const {
    if (m_owning_thread != 0 && !is_caller(m_owning_thread)) APC_PANIC(text);
}

void APCSchedulerImpl::check_pool(const apc* task) const {
    if (task->m_scheduler == nullptr || task->m_scheduler->m_impl != this)
        APC_PANIC("apc does not belong to this scheduler");
}

void APCSchedulerImpl::push_task(apc* task) {
    ++m_scheduled_tasks;
    task->m_state = APC_SCHEDULED;
    task->m_active = true;

    if (m_running_tasks > m_busy_workers_mid_mark && m_groupings == nullptr) {
        VORN_INFO("Grouping mode on, no longer using FIFO");
        m_groupings = new APCGroupMap;
    }
    if (m_groupings != nullptr) {
        const std::string key = task->grouping();
        APCGroup*& group = m_groupings->m_groupings[key];
        const bool new_group = group == nullptr;
        if (new_group) group = new APCGroup;
        task->m_group = group;
        task->m_list_iter = group->m_queue.m_list.insert(group->m_queue.m_list.end(), task);
        ++group->m_queue.m_size;
        ++m_groupings->m_grouped_tasks;
        ++m_groupings->m_tasks_seen;
        // Holds for every task under load: written once per group and
        // grouping episode, counted in the line that ends the episode.
        if (new_group)
            VORN_WARN("task grouped by: " << key << " total: " << m_groupings->m_grouped_tasks);
        else
            VORN_DEB_SUBJ(DEB_TRACE, "APCScheduler",
                          "task grouped by: " << key << " total: " << m_groupings->m_grouped_tasks);
    } else {
        task->m_list_iter = m_work_q.insert(m_work_q.end(), task);
    }

    if (m_running_tasks + m_scheduled_tasks <= m_workers.size()) return;
    if (m_workers.size() < m_max_workers) {
        // Room first: a thread that runs is always listed.
        m_workers.reserve(m_workers.size() + 1);
        m_worker_states.reserve(m_workers.size() + 1);
        sys_thread_id_t tid = 0;
        add_ref();  // the worker's, released as it leaves
        const int err = sys_thread_create(&tid, &APCSchedulerImpl::worker_main, this);
        if (err == 0) {
            m_workers.push_back(tid);
            m_worker_states.push_back(WORKING);
            ++m_live_workers;
            ++m_thread_shares;
        } else {
            release();  // never the last: the caller's handle holds one
            VORN_ERROR("unable to create worker thread e:" << err);
        }
    } else if (m_waited_at_max++ == 0) {
        // A full pool is load, not a fault of the task: one line per episode.
        VORN_WARN("unable to create a thread, max worker: "
                  << m_max_workers << " reached, running: " << m_running_tasks
                  << " scheduled: " << m_scheduled_tasks
                  << " grouped: " << (m_groupings ? m_groupings->m_grouped_tasks : 0)
                  << " groups: " << (m_groupings ? m_groupings->m_groupings.size() : 0));
    }
}

apc* APCSchedulerImpl::take_task() {
    apc* task = nullptr;
    if (!m_work_q.empty()) {
        task = m_work_q.front();
        m_work_q.pop_front();
    } else if (m_groupings != nullptr) {
        APCGroupMap::Map& groups = m_groupings->m_groupings;
        const size_t cap = (m_max_workers - 1) / groups.size();
        APCGroupMap::Map::iterator it = m_groupings->m_next;
        if (it == groups.end()) it = groups.begin();
        for (size_t looked = 0; looked < groups.size(); ++looked) {
            APCGroup* group = it->second;
            if (group->m_queue.m_size != 0 && (group->m_running < cap || group->m_running == 0)) {
                task = group->m_queue.m_list.front();
                group->m_queue.m_list.pop_front();
                --group->m_queue.m_size;
                ++group->m_running;
                m_groupings->m_next = std::next(it);
                break;
            }
            if (++it == groups.end()) it = groups.begin();
        }
        if (task == nullptr && m_groupings->m_grouped_tasks == 0 && m_running_tasks == 0) {
            VORN_INFO("Grouping mode off, reverting to FIFO");
            VORN_INFO("tasks grouped while grouping mode was on: "
                      << m_groupings->m_tasks_seen << " in " << groups.size() << " groups");
            // Unhooked first: a child forked meanwhile finds the table whole
            // or gone, never half freed.
            APCGroupMap* const ended = m_groupings;
            m_groupings = nullptr;
            delete ended;
        }
    }
    if (task != nullptr) {
        --m_scheduled_tasks;
        task->m_list_iter = m_work_q.end();
    }
    return task;
}

unsigned APCSchedulerImpl::worker_main(void* arg) {
    APCSchedulerImpl* self = static_cast<APCSchedulerImpl*>(arg);
    const bool end_keyed = set_worker_end(self);
    t_share_of = self;
    t_worker_pool = self;
    self->worker_loop();
    // Out of the loop, the thread is no longer a worker: what runs at the
    // thread's end (thread_local destructors) may use any pool or loop. A
    // call it hands its loop then is still served by a deletion of that
    // loop, which waits for the thread's end. The worker's share is given
    // back after that (set_worker_end).
    t_former_worker_loop = self->m_loop.load(std::memory_order_acquire);
    t_worker_pool = nullptr;
    if (!end_keyed) self->thread_ended();
    return 0;
}

// On a worker's thread, after every thread_local destructor: a
// joining loop's deletion, which serves the calls that thread's end handed
// the loop meanwhile, joins it from now on without waiting for it long.
void APCSchedulerImpl::thread_ended() {
    {
        ScopedLock<ConditionLock> guard(m_lock);
        const sys_thread_id_t self = pthread_self();
        for (size_t i = 0; i < m_workers.size(); ++i)
            if (pthread_equal(m_workers[i], self) && m_worker_states[i] == LEFT)
                m_worker_states[i] = ENDED;
        --m_thread_shares;  // given back below
        t_share_of = nullptr;
        m_left.broadcast();
    }
    release();
}

void APCSchedulerImpl::worker_loop() {
    // A worker woken by the loop thread must not take the CPU from it: the
    // loop goes on queueing and answering, and the woken workers run when it
    // waits, one after the other, instead of two thread switches each.
    sched_param param{};
    const int policy_err = pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
    if (policy_err != 0) VORN_WARN("worker keeps the default scheduling, e:" << policy_err);
    VORN_INFO("worker starting main loop");
    m_lock.lock();
    for (;;) {
        apc* task = take_task();
        if (task == nullptr) {
            // Caught up only when nothing waits (a grouped task over its
            // group's cap waits too) and a thread is free; a worker that
            // merely found nothing it may take ends no episode.
            if (m_waited_at_max != 0 && m_scheduled_tasks == 0 &&
                m_running_tasks < m_workers.size()) {
                VORN_INFO("worker pool caught up; tasks that waited for a thread at max worker "
                          << m_max_workers << ": " << m_waited_at_max);
                m_waited_at_max = 0;
            }
            if (m_shutdown) break;
            m_lock.wait();
            continue;
        }
        if (task->m_state == APC_SCHEDULED) {
            task->m_state = APC_EXECUTING;
            ++m_running_tasks;
            m_lock.unlock();
            // An exception must not end the worker (and the process) or leave
            // the task held forever: it is logged and the task finishes.
            try {
                task->execute();
            } catch (const std::exception& e) {
                VORN_ERROR("apc " << task->name() << " execute() threw: " << e.what());
            } catch (...) {
                VORN_ERROR("apc " << task->name() << " execute() threw");
            }
            m_lock.lock();
            --m_running_tasks;
        }
        finish_task(task);
        // A worker its own task shut the pool down on (deleting the loop
        // that owns it, or the pool) leaves now: what is still queued may be
        // freed once that deletion returned.
        if (leaves_after_task()) break;
    }
    --m_live_workers;
    const sys_thread_id_t self = pthread_self();
    for (size_t i = 0; i < m_workers.size(); ++i)
        if (pthread_equal(m_workers[i], self) && m_worker_states[i] == WORKING)
            m_worker_states[i] = LEFT;
    m_left.broadcast();
    m_lock.unlock();
    VORN_INFO("worker exiting main loop");
}

// Under the lock: the worker is done with `task`; it goes to the completion
// queue and the notify function learns when that queue stops being empty.
void APCSchedulerImpl::finish_task(apc* task) {
    if (m_groupings != nullptr && task->m_group != nullptr) {
        --task->m_group->m_running;
        task->m_group = nullptr;
        --m_groupings->m_grouped_tasks;
    }
    if (task->m_state == APC_EXECUTING)
        task->m_state = APC_COMPLETE;
    else if (task->m_state == APC_CANCELLED)
        task->m_state = APC_CANCEL_COMPLETE;

    const bool was_empty = m_completion_q.empty();
    task->m_list_iter = m_completion_q.insert(m_completion_q.end(), task);
    if (was_empty && m_notify_function != nullptr) {
        APCScheduler::notify_fxn fn = m_notify_function;
        void* arg = m_notify_arg;
        m_lock.unlock();
        fn(arg);
        m_lock.lock();
    }
}

void APCSchedulerImpl::remove_from_completion(apc* task) {
    if (task->m_list_iter == m_completion_q.end()) return;
    m_completion_q.erase(task->m_list_iter);
    task->m_list_iter = m_completion_q.end();
}

void APCSchedulerImpl::schedule(apc* task) {
    // The worker it wakes may run a task that deletes the pool (or its loop)
    // before the signal below is given: the state stays until this returns.
    const StateShare share(this);
    ScopedLock<ConditionLock> guard(m_lock);
    forget_threads_of_another_process();
    if (m_shutdown) {
        if (!m_loop_closing) APC_PANIC("APCScheduler is shutdown");
        // The loop's destruction runs completions that may schedule a next
        // step: refused, the task untouched (its owner frees it).
        guard.unlock();
        VORN_ERROR("APCScheduler is shutdown, the loop is being destroyed: task "
                   << task->name() << " not scheduled");
        return;
    }
    check_owner("APCScheduler::schedule() must be called by thread owner!");
    check_pool(task);
    if (task->m_state == APC_COMPLETE || task->m_state == APC_CANCEL_COMPLETE)
        remove_from_completion(task);  // its pending complete() is dropped
    else if (task->m_state != APC_UNSCHEDULED)
        APC_PANIC("apc is already scheduled");
    push_task(task);
    task->m_cancellation_time = 0;
    guard.unlock();
    m_lock.signal();
}

void APCSchedulerImpl::cancel(apc* task) {
    ScopedLock<ConditionLock> guard(m_lock);
    check_owner("APCScheduler::cancel() must be called by thread owner!");
    check_pool(task);
    switch (task->m_state) {
        case APC_UNSCHEDULED:
            APC_PANIC("apc was never scheduled");
        case APC_SCHEDULED:
        case APC_EXECUTING:
            task->m_cancellation_time = time(nullptr);
            task->m_state = APC_CANCELLED;
            break;
        case APC_CANCELLED:
        case APC_CANCEL_COMPLETE:
            break;
        case APC_COMPLETE:
            task->m_cancellation_time = time(nullptr);
            task->m_state = APC_CANCEL_COMPLETE;
            break;
        case APC_PEND_DESTROY:
        case APC_DESTROYING:
            APC_PANIC("apc destroyed s:" << static_cast<int>(task->m_state));
    }
}

void APCSchedulerImpl::destroy(apc* task) {
    ScopedLock<ConditionLock> guard(m_lock);
    check_owner("APCScheduler::destroy() must be called by thread owner!");
    check_pool(task);
    switch (task->m_state) {
        case APC_SCHEDULED:
            if (task->m_group != nullptr && m_groupings != nullptr) {
                APCGroup* group = task->m_group;
                group->m_queue.m_list.erase(task->m_list_iter);
                --group->m_queue.m_size;
                --m_groupings->m_grouped_tasks;
                task->m_group = nullptr;
            } else {
                m_work_q.erase(task->m_list_iter);
            }
            task->m_list_iter = m_work_q.end();
            --m_scheduled_tasks;
            break;
        case APC_EXECUTING:
            task->m_cancellation_time = time(nullptr);
            task->m_state = APC_PEND_DESTROY;
            return;
        case APC_CANCELLED:
            task->m_state = APC_PEND_DESTROY;
            return;
        case APC_CANCEL_COMPLETE:
        case APC_COMPLETE:
            remove_from_completion(task);
            break;
        case APC_PEND_DESTROY:
        case APC_DESTROYING:
            APC_PANIC("apc being double destroyed s:" << static_cast<int>(task->m_state));
        case APC_UNSCHEDULED:
            break;
    }
    task->m_state = APC_DESTROYING;
    guard.unlock();
    task->m_active = false;
    task->destruct();
}

void APCSchedulerImpl::dispatch() {
    // complete() or destruct() may delete the pool: this call keeps the state
    // until it returns, and stops once the handle is gone.
    const StateShare share(this);
    ScopedLock<ConditionLock> guard(m_lock);
    if (m_deleted) return;
    if (m_owning_thread == 0)
        m_owning_thread = pthread_self();
    else if (!is_caller(m_owning_thread))
        APC_PANIC("APCScheduler::dispatch() must be called by thread owner!");
    while (!m_completion_q.empty()) {
        apc* task = m_completion_q.front();
        m_completion_q.pop_front();
        task->m_list_iter = m_completion_q.end();
        task->m_active = false;
        if (task->m_state == APC_PEND_DESTROY) {
            task->m_state = APC_DESTROYING;
            guard.unlock();
            task->destruct();
        } else {
            guard.unlock();
            task->complete();
        }
        guard.lock();
        if (m_deleted) return;
    }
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
                m_serve_requested = false;
                guard.unlock();
                serve(arg);
                guard.lock();
                forget_threads_of_another_process();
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
                m_serve_requested = false;
                guard.unlock();
                serve(arg);
                guard.lock();
                forget_threads_of_another_process();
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
                const bool requested = m_serve_requested;
                m_serve_requested = false;
                guard.unlock();
                if (!requested) continue;
                serve(arg);
                guard.lock();
                moved = forget_threads_of_another_process();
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

size_t APCSchedulerImpl::set_max_threads(size_t n) {
    ScopedLock<ConditionLock> guard(m_lock);
    if (n < 1 || n > 1000) {
        VORN_ERROR("max threads should be between 1-1000");
        return m_max_workers;
    }
    const size_t prev = m_max_workers;
    m_max_workers = n;
    m_busy_workers_mid_mark = n / 2;
    return prev;
}

sys_thread_id_t APCSchedulerImpl::set_thread_owner(sys_thread_id_t new_owner) {
    ScopedLock<ConditionLock> guard(m_lock);
    const sys_thread_id_t prev = m_owning_thread;
    m_owning_thread = new_owner != 0 ? new_owner : pthread_self();
    return prev;
}

APCScheduler::notify_fxn APCSchedulerImpl::set_notify_function(APCScheduler::notify_fxn func,
                                                               void* arg, void** prev_arg) {
    ScopedLock<ConditionLock> guard(m_lock);
    APCScheduler::notify_fxn prev = m_notify_function;
    if (prev_arg != nullptr) *prev_arg = m_notify_arg;
    m_notify_function = func;
    m_notify_arg = arg;
    return prev;
}

namespace apc_loop {

void attach(APCScheduler* pool, const void* loop) {
    APCSchedulerImpl::of(pool)->m_loop.store(loop, std::memory_order_release);
}

const void* worker_loop() {
    return t_worker_pool != nullptr ? t_worker_pool->m_loop.load(std::memory_order_acquire)
                                    : nullptr;
}

const void* former_worker_loop() { return t_former_worker_loop; }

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

size_t APCSchedulerImpl::worker_count() {
    ScopedLock<ConditionLock> guard(m_lock);
    forget_threads_of_another_process();
    return m_workers.size();
}

// ---- APCScheduler ----

// The pool's own glue for a pool built with a loop: a worker posts the
// pool's dispatch() to that loop, which runs it on its thread.
// The posted call holds a share of the pool's state: a pool deleted before
// the loop runs it leaves it nothing to do (dispatch() stops at once).
static void scheduler_apc_dispatch(Selector2* selector, void* closure) {
    (void)selector;
    APCSchedulerImpl* impl = static_cast<APCSchedulerImpl*>(closure);
    impl->dispatch();
    impl->release();
}

// On a worker: posts with the loop's queue mutex only (never
// vorn_global_lock_r, which a thread waiting for this worker may hold). A
// loop whose destruction began refuses the post: its last batch has run or
// is running, so the completions wait for the pool's next dispatch().
static void scheduler_apc_notify(void* arg) {
    APCSchedulerImpl* impl = static_cast<APCSchedulerImpl*>(arg);
    impl->add_ref();
    if (SelectorPimpl<Selector2>::post_from_worker(impl->m_selector, &scheduler_apc_dispatch,
                                                   impl) != 0)
        impl->release();
}

APCScheduler::APCScheduler(Selector2* selector) : m_impl(new APCSchedulerImpl) {
    set_max_threads(20);
    m_impl->m_selector = selector;
    if (selector != nullptr) {
        set_notify_function(&scheduler_apc_notify, m_impl, nullptr);
        SelectorPimpl<Selector2>::count_built_pool(selector, 1);
    }
}

APCScheduler::~APCScheduler() {
    shutdown();
    m_impl->mark_deleted();
    // Its workers are joined (a detached one no longer posts): the loop may go.
    if (m_impl->m_selector != nullptr)
        SelectorPimpl<Selector2>::count_built_pool(m_impl->m_selector, -1);
    m_impl->release();
}

void APCScheduler::schedule(apc* task) { m_impl->schedule(task); }
void APCScheduler::cancel(apc* task) { m_impl->cancel(task); }
void APCScheduler::destroy(apc* task) { m_impl->destroy(task); }
void APCScheduler::dispatch() { m_impl->dispatch(); }
void APCScheduler::shutdown() { m_impl->shutdown(); }
size_t APCScheduler::set_max_threads(size_t n) { return m_impl->set_max_threads(n); }
sys_thread_id_t APCScheduler::set_thread_owner(sys_thread_id_t new_owner) {
    return m_impl->set_thread_owner(new_owner);
}
APCScheduler::notify_fxn APCScheduler::set_notify_function(notify_fxn func, void* arg,
                                                           void** prev_arg) {
    return m_impl->set_notify_function(func, arg, prev_arg);
}
size_t APCScheduler::worker_count() const { return m_impl->worker_count(); }

// ---- apc ----

apc::apc(APCScheduler* scheduler)
    : m_scheduler(scheduler),
      m_group(nullptr),
      m_list_iter(),
      m_state(APC_UNSCHEDULED),
      m_active(false),
      m_cancellation_time(0) {}

apc::~apc() {}

const char* apc::name() const { return typeid(const apc*).name(); }
void apc::execute() {}
void apc::complete() {}
void apc::destruct() {}
std::string apc::grouping() const { return name(); }

void apc::schedule() { m_scheduler->schedule(this); }
void apc::cancel() { m_scheduler->cancel(this); }
void apc::destroy() { m_scheduler->destroy(this); }

}  // namespace vorn
