// vorn_APCScheduler: the worker-thread task pool and its tasks: the queues,
// the workers' life, the completions and the pool's handle. The shutdown and
// the loop's deletion are in vorn_APCSchedulerShutdown.cpp, the pool in a
// forked child in vorn_APCSchedulerFork.cpp; what they share, and who may
// touch it, in vorn_APCSchedulerImpl.h.
#include <pthread.h>
#include <sched.h>

#include <ctime>
#include <exception>
#include <iterator>
#include <typeinfo>

#include "vorn/loop/internal/vorn_APCSchedulerImpl.h"
#include "vorn/loop/internal/vorn_SelectorPimpl.h"
#include "vorn/loop/vorn_Selector2.h"

namespace vorn {

thread_local APCSchedulerImpl* APCSchedulerImpl::t_worker_pool = nullptr;
thread_local APCSchedulerImpl* APCSchedulerImpl::t_share_of = nullptr;
thread_local const void* APCSchedulerImpl::t_former_worker_loop = nullptr;

namespace {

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

APCSchedulerImpl::APCSchedulerImpl() : m_left(static_cast<const Lock&>(m_lock)) {
    m_registry_entry.renew = &APCSchedulerImpl::renew_locks;
    m_registry_entry.owner = this;
    fork_registry::add(&m_registry_entry);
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
