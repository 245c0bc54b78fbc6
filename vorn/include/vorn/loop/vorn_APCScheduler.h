// vorn_APCScheduler: a pool of worker threads that runs tasks (`vorn::apc`)
// off the event-loop thread and hands every finished task back to it.
//
// Owns: its worker threads (created on demand up to a maximum, joined at
// shutdown), the work queue, the group queues of grouping mode and the
// completion queue. It never owns or deletes a task: the caller derives from
// `apc`, owns the object and frees it, if at all, in `destruct()`.
// Threads: one owner thread (normally the event loop's) schedules, cancels,
// destroys and dispatches; a call from another thread once an owner is set is
// a PANIC and an abort. Workers call `execute()`; `complete()` and
// `destruct()` run on the thread that calls `dispatch()`. The notify function
// runs on a worker when the completion queue stops being empty and must make
// `dispatch()` run on the owner thread.
// Locks: one mutex per pool (with a condition variable for the workers and
// one for a shutdown waiting for them to leave), a leaf: no task callback
// and no notify function is called while it is held.
// Lifetime: a task callback may delete the pool (or the loop that owns it):
// the pool's state lives on, shared, until the threads working in it have
// left; a worker that deletes its pool is detached, never joined, and leaves
// once that task is done (tasks still queued are then never executed).
// Processes: a forked child has none of the parent's workers; there the pool
// counts, joins and waits for none of them, and its next task starts a worker
// of the child's own. Fork once every scheduled task has completed (a task
// queued or running at the fork never completes in the child); the pool's
// locks are made anew in the child, so a worker of the parent that held one
// at the fork, on its way back to wait, leaves nothing held there.
#pragma once

#include <ctime>
#include <list>
#include <string>

#include "vorn/sys/vorn_sys_thread.h"

namespace vorn {

class Selector2;
class APCScheduler;
class APCSchedulerImpl;
struct APCGroup;

// Task states; the numbers appear in PANIC texts.
enum apc_state {
    APC_UNSCHEDULED = 0,      // new, or never handed to the pool
    APC_SCHEDULED = 1,        // queued, waiting for a worker
    APC_EXECUTING = 2,        // a worker is inside execute()
    APC_CANCELLED = 3,        // cancelled while queued or executing; still the pool's
    APC_PEND_DESTROY = 4,     // destroyed while a worker holds it; destruct() follows
    APC_CANCEL_COMPLETE = 5,  // finished after a cancel, or cancelled after finishing
    APC_COMPLETE = 6,         // execute() returned
    APC_DESTROYING = 7,       // destruct() is being or has been called
};

// A task. Derive, override execute(), complete() and destruct(), and hand it
// to the pool given at construction with schedule().
class apc {
public:
    apc(APCScheduler* scheduler);
    // Names the task class in logs; by default the same text for every class.
    virtual const char* name() const;
    virtual ~apc();
    // On a worker thread.
    virtual void execute();
    // On the dispatching (loop) thread, after the worker is done with the task.
    virtual void complete();
    // On the loop thread, the pool's last call for the task.
    virtual void destruct();
    // The key of the task's group in grouping mode; name() by default.
    virtual std::string grouping() const;

    void schedule();
    void cancel();
    void destroy();

    // Snapshots of the state; exact only on the owner thread while no worker
    // holds the task (in complete(), destruct(), or before schedule()).
    apc_state state() const { return m_state; }
    bool is_cancelled() const { return m_state == APC_CANCELLED || m_state == APC_CANCEL_COMPLETE; }
    bool is_running() const { return m_state == APC_EXECUTING; }
    bool is_complete() const { return m_state == APC_COMPLETE || m_state == APC_CANCEL_COMPLETE; }
    bool is_active() const { return m_active; }
    time_t cancellation_time() const { return m_cancellation_time; }

private:
    friend class APCSchedulerImpl;
    apc(const apc&);
    apc& operator=(const apc&);

    APCScheduler* m_scheduler;
    APCGroup* m_group;
    std::list<apc*>::iterator m_list_iter;
    volatile apc_state m_state;
    bool m_active;
    volatile time_t m_cancellation_time;
};

class APCScheduler {
public:
    // Called on a worker when the completion queue stops being empty.
    typedef void (*notify_fxn)(void*);

    // No threads yet, maximum 20, no owner. With a loop, the pool posts its
    // own dispatch() to that loop as a deferred call whenever tasks finish
    // (with the loop's queue mutex only; a loop being destroyed refuses it);
    // a dispatch posted for a pool deleted since does nothing. The loop must
    // outlive the pool (a worker left behind by a task that deleted its pool
    // no longer posts).
    APCScheduler(Selector2* selector = nullptr);
    // Shuts down when that has not happened yet; tasks are not touched.
    ~APCScheduler();

    // Owner thread only (see the class comment). After shutdown() it is a
    // PANIC and an abort, except while the loop that owns the pool is being
    // deleted (its last completions may schedule a next step): then the task
    // is refused with an ERROR line naming it and left as it was, never
    // executed, completed or destructed; a task that frees itself only in
    // complete() or destruct() must then be freed by its owner.
    void schedule(apc* task);
    void cancel(apc* task);
    void destroy(apc* task);
    // Runs complete() or destruct() of every finished task, in finishing
    // order; stops when one of them deleted the pool. The first call claims
    // ownership when no owner is set.
    void dispatch();
    // Wakes every worker, lets them drain the queues and joins them. Final.
    // The loop that owns the pool shuts it down as it is deleted, running
    // meanwhile what the workers hand it (a worker may wait for that).
    // A worker calling it, from a task (also by deleting the pool or the
    // loop that owns it), is not joined by it and leaves as soon as that
    // task is done: tasks still queued then are never executed. The
    // deletion of the loop that owns the pool joins it (its thread's end
    // may use the loop); otherwise it is detached with the pool.
    void shutdown();

    // 1 to 1000; returns the previous maximum (the current one when refused).
    size_t set_max_threads(size_t n);
    // 0 means the calling thread; returns the previous owner (0 for none).
    sys_thread_id_t set_thread_owner(sys_thread_id_t new_owner);
    // A null function switches notification off. Returns the previous
    // function; its argument goes to *prev_arg when that is not null.
    notify_fxn set_notify_function(notify_fxn func, void* arg, void** prev_arg);

    // Worker threads created so far (never shrinks before shutdown).
    size_t worker_count() const;

private:
    friend class APCSchedulerImpl;
    APCScheduler(const APCScheduler&);
    APCScheduler& operator=(const APCScheduler&);

    APCSchedulerImpl* m_impl;
};

}  // namespace vorn
