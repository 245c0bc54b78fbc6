// vorn_NetThreadManager: the process-wide background network thread. It owns
// one Selector2 loop running on a thread of its own and the HttpConnection-
// Pool bound to that loop. Other threads hand it work with post_task; the
// tasks run on the network thread one at a time, in the order posted. The
// manager and its thread start with the first posted task and are stopped,
// joined and destroyed by cleanup() (also run at process exit). A forked
// child forgets the manager it inherited (its thread is not there; its loop
// and sockets are the parent's), never touching or freeing it, and starts
// its own with its first post; cleanup() and the exit there wait for nothing
// inherited. A child forked on the network thread itself goes on with that
// loop, as before.
//
// Threads: post_task and cleanup from any thread but the network thread
// (they serialise on one recursive mutex); selector() apart from
// add_deferred_call, and connection_pool(), on the network thread only. A
// task must not call post_task or cleanup.
#pragma once

#include "vorn/http/vorn_HttpConnectionPool.h"
#include "vorn/loop/vorn_Selector2.h"
#include "vorn/sys/vorn_sys_thread.h"

namespace vorn {

class NetThreadManager {
public:
    typedef void (*Task)(NetThreadManager* mgr, void* closure);
    typedef int (*ThreadStarter)(sys_thread_t* id, sys_threadfxn fn, void* arg);

    // The manager, created and its thread started when there is none; null
    // when the thread could not be started (ERROR logged, no manager kept).
    // A task asks without the manager lock (cleanup() may hold it).
    static NetThreadManager* instance();
    // Queues task(manager, closure) for the network thread, starting it when
    // needed. A network thread that cannot be started is logged and the task
    // dropped: it will never run.
    static void post_task(Task task, void* closure);
    // post_task for a poster that waits for its task: 0, or the error of a
    // network thread that could not be started (the task is dropped). On the
    // network thread it is queued without the manager lock (a cleanup() on
    // another thread may hold it): a task posted ahead of the stop runs
    // before the thread ends; while its pool stops (a stop callback), refused
    // at once with ECANCELED and a WARN line (the task is dropped).
    static int post_task_checked(Task task, void* closure);
    // Stops and joins the thread, destroys pool and loop; nothing when there
    // is no manager. On the network thread first, the pool is stopped (its
    // clients' sends refused), each client with a request queued or under
    // way is told with a transport error, and the pool's connections are
    // closed and freed. Called on the network thread it stops and frees
    // nothing (an ERROR line unless the process is exiting). At process exit
    // the wait, for the manager lock too (a cleanup() on another thread may
    // hold it), is bounded (3 s): a thread still running then is left running
    // with a WARN line, and nothing it uses is freed.
    static void cleanup();

    Selector2& selector() { return m_selector; }
    HttpConnectionPool& connection_pool() { return m_pool; }

    // Replaces the thread starter (null restores sys_thread_create); lets
    // tests make the start fail.
    static void set_thread_starter(ThreadStarter starter);

private:
    NetThreadManager();
    ~NetThreadManager();
    NetThreadManager(const NetThreadManager&);
    NetThreadManager& operator=(const NetThreadManager&);

    // Under the manager lock: the manager, created and started when absent;
    // null (and *err set) when its thread could not be started.
    static NetThreadManager* start_locked(int* err);
    static unsigned event_loop(void* arg);

    Selector2 m_selector;
    HttpConnectionPool m_pool;
    sys_thread_t m_thread_id;
};

// Runs NetThreadManager::cleanup() when destroyed (at process exit); a stop
// that cannot allocate leaves the thread running, with a WARN line.
class NetworkManagerCleaner {
public:
    ~NetworkManagerCleaner();
};

}  // namespace vorn
