// vorn_NetThreadManager: creation of the network thread on the first posted
// task, task hand-over through the loop's deferred-call queue, and the stop
// handshake of cleanup() (the pool's connections closed on the network
// thread, their callers told, before the loop leaves). Owns s_net_manager and
// its recursive lock, and the stop contexts of threads left running at exit;
// the static cleaner stops the thread at process exit. A thread that cannot
// be started is reported and the manager is not kept, so nobody waits on it.
// cleanup() on the network thread itself stops nothing. A forked child
// forgets the manager it inherited (its thread is not there) and starts its
// own; the forgotten one is never touched again, nor freed.
#include "vorn/http/vorn_NetThreadManager.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <new>

#include "vorn/http/internal/vorn_HttpPoolImpl.h"
#include "vorn/http/internal/vorn_NetThreadCheck.h"
#include "vorn/log/internal/vorn_LoadOrder.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/sys/internal/vorn_ExitWait.h"
#include "vorn/sys/internal/vorn_sys_fork_hooks.h"
#include "vorn/sys/vorn_Lockable.h"
#include "vorn/sys/vorn_sys_mutex.h"

namespace vorn {

namespace {

struct DPC {
    NetThreadManager::Task m_task;
    void* m_closure;
    NetThreadManager* m_mgr;
};

struct exit_context {
    NetThreadManager* mgr;
    ConditionLock lock;
    bool complete = false;
    // The context of a thread left running before this one (s_left_running).
    exit_context* left_before = nullptr;
};

// What a forked child's step needs of a manager, made with it (the step
// allocates nothing) and freed with it: the manager, its pool, and the
// records forgotten before it was made (fixed for this process's life).
struct ManagerRecord {
    NetThreadManager* mgr;
    const HttpConnectionPool::Impl* pool;
    const ManagerRecord* forgotten_before;
};

NetThreadManager* s_net_manager = nullptr;
// s_net_manager's record, set and cleared with it.
ManagerRecord* s_net_record = nullptr;
pthread_mutex_t s_net_manager_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
// The managers that this process and its forked ancestors inherited at a
// fork and forgot, newest first. Set only by a child's fork step (no other
// thread exists then); never freed, so that the leak checker finds all they
// hold reachable.
std::atomic<const ManagerRecord*> s_forgotten{nullptr};
// Counts the forks, made other than on the network thread, of this process
// and its ancestors (from 1: 0 stands for no epoch). Moved only by a child's
// fork step, so it is fixed while the process has more than one thread.
std::atomic<unsigned> s_fork_epoch{1};
NetThreadManager::ThreadStarter s_thread_starter = nullptr;
// The manager whose loop runs on this thread (set on the network thread only).
thread_local NetThreadManager* t_own_manager = nullptr;
// Set when the at-exit clean-up starts (possibly on the network thread,
// when a task called exit()).
std::atomic<bool> s_process_exiting{false};
// How long the at-exit clean-up waits for the network thread to stop.
const int kExitWaitSeconds = exit_wait::kSeconds;
// The contexts of network threads left running at exit, under the manager
// lock: such a thread may still finish its stop later (call_exit signals the
// context), and a context nothing references would then be reported leaked.
exit_context* s_left_running = nullptr;

// Every taker of the manager lock holds it through this guard: an
// allocation that fails under it (the allocation failure passes to the
// caller) leaves it free.
typedef ScopedLock<pthread_mutex_t> ManagerGuard;

void warn_left_running() {
    VORN_WARN("the network thread did not stop within " << kExitWaitSeconds
                                                        << " s at exit: left running");
}

void call_task(Selector2* selector, void* closure) {
    (void)selector;
    DPC* dpc = static_cast<DPC*>(closure);
    dpc->m_task(dpc->m_mgr, dpc->m_closure);
    delete dpc;
}

// Queues one task on the manager's loop; a record the queue could not take
// is freed before the failure passes on.
void queue_task(NetThreadManager* mgr, NetThreadManager::Task task, void* closure) {
    std::unique_ptr<DPC> dpc(new DPC{task, closure, mgr});
    mgr->selector().add_deferred_call(&call_task, dpc.get());
    dpc.release();
}

void call_exit(Selector2* selector, void* closure) {
    exit_context* ctx = static_cast<exit_context*>(closure);
    // The pool's connections go with the loop: closed and freed here, on the
    // loop's thread, their callers woken with an error (ECANCELED).
    ctx->mgr->connection_pool().impl().close_all(ECANCELED);
    selector->exit(99);
    ctx->lock.lock();
    ctx->complete = true;
    ctx->lock.signal();
    ctx->lock.unlock();
}

}  // namespace

bool net_thread_is_current() { return t_own_manager != nullptr; }

unsigned net_fork_epoch() { return s_fork_epoch.load(std::memory_order_relaxed); }

bool net_pool_forgotten(const HttpConnectionPool::Impl* pool) {
    for (const ManagerRecord* r = s_forgotten.load(std::memory_order_acquire); r != nullptr;
         r = r->forgotten_before)
        if (r->pool == pool) return true;
    return false;
}

bool net_pool_client_forgotten(const HttpConnectionPool::Client& client) {
    return net_pool_forgotten(client.m_pool);
}

namespace {

// A forked child's step (its slot of the library's fork hooks; the fork
// takes nothing for it, so no fork waits for a cleanup() that holds the
// manager lock), on the child's only thread before fork() returns there.
// The lock is made anew: another thread may have held it. Unless the fork
// was made on the network thread itself (its loop goes on in the child, as
// it did), the inherited manager is forgotten, so that the child's first
// post starts a thread of its own: its loop, pool and connections share
// their epoll instance and sockets with the parent, and nothing of them is
// called, closed or freed here or later. The fork epoch moves on, so that a
// pooled blocking client makes its lock anew at its next call, and a body
// streamed to it no longer waits for the parent's thread.
void forget_manager_in_child() {
    sys_mutex_init(&s_net_manager_lock, 1);
    if (t_own_manager != nullptr) return;
    s_fork_epoch.fetch_add(1, std::memory_order_relaxed);
    ManagerRecord* record = s_net_record;
    s_net_record = nullptr;
    s_net_manager = nullptr;
    if (record != nullptr) s_forgotten.store(record, std::memory_order_release);
}

// The at-exit cleaner, which also sets the child step at load, so that a
// fork begun while the first manager is made still runs it.
struct NetworkThreadAtLoad : NetworkManagerCleaner {
    NetworkThreadAtLoad() {
        const int err = sys_fork_hooks::set(sys_fork_hooks::NETWORK_THREAD, nullptr, nullptr,
                                            &forget_manager_in_child);
        if (err != 0) VORN_ERROR("pthread_atfork() err = " << err);
    }
};

NetworkThreadAtLoad s_cleaner VORN_LOAD_STEP(load_order::NETWORK_THREAD);

}  // namespace

NetworkManagerCleaner::~NetworkManagerCleaner() {
    s_process_exiting = true;
    try {
        NetThreadManager::cleanup();
    } catch (const std::bad_alloc&) {
        // No caller can take the failure here: the thread is left running as
        // after a missed deadline (cleanup() freed nothing it uses), and the
        // process ends with its status. A line that cannot be allocated
        // either is lost.
        try {
            VORN_WARN(
                "the network thread could not be stopped at exit (out of memory): left "
                "running");
        } catch (const std::bad_alloc&) {
        }
    }
}

NetThreadManager::NetThreadManager() : m_selector(false), m_pool(&m_selector), m_thread_id() {}

NetThreadManager::~NetThreadManager() {}

void NetThreadManager::set_thread_starter(ThreadStarter starter) {
    ManagerGuard guard(s_net_manager_lock);
    s_thread_starter = starter;
}

unsigned NetThreadManager::event_loop(void* arg) {
    NetThreadManager* mgr = static_cast<NetThreadManager*>(arg);
    mgr->m_selector.set_thread_owner(pthread_self());
    t_own_manager = mgr;
    int exit_code = 0;
    mgr->m_selector.main_loop(&exit_code);
    return static_cast<unsigned>(exit_code);
}

NetThreadManager* NetThreadManager::start_locked(int* err) {
    *err = 0;
    if (s_net_manager != nullptr) return s_net_manager;
    std::unique_ptr<ManagerRecord> record(
        new ManagerRecord{nullptr, nullptr, s_forgotten.load(std::memory_order_acquire)});
    NetThreadManager* mgr = new NetThreadManager();
    record->mgr = mgr;
    record->pool = &mgr->m_pool.impl();
    const ThreadStarter start = s_thread_starter != nullptr ? s_thread_starter : &sys_thread_create;
    const int rc = start(&mgr->m_thread_id, &NetThreadManager::event_loop, mgr);
    if (rc != 0) {
        VORN_ERROR("unable to start the network thread e: " << rc);
        delete mgr;
        *err = rc;
        return nullptr;
    }
    // The record first: a child forked between the two stores forgets it.
    s_net_record = record.release();
    s_net_manager = mgr;
    return mgr;
}

// The lock is recursive: post_task holds it already, another caller gets
// the same protection. A task on the network thread is answered without it:
// cleanup() holds the lock while it waits for that thread, and the manager
// cannot go away under its own running loop.
NetThreadManager* NetThreadManager::instance() {
    if (t_own_manager != nullptr) return t_own_manager;
    ManagerGuard guard(s_net_manager_lock);
    int err = 0;
    return start_locked(&err);
}

int NetThreadManager::post_task_checked(Task task, void* closure) {
    // On the network thread, without the manager lock: a cleanup() on another
    // thread may hold it while it waits for this thread, and the manager
    // cannot go away under its own running loop. A task queued ahead of the
    // stop runs in the loop's last pass; once the pool is stopped (a stop
    // callback, or that last pass) nothing would run it: refused at once.
    if (t_own_manager != nullptr) {
        if (t_own_manager->m_pool.impl().stopped()) {
            VORN_WARN("task posted on the network thread while it stops: dropped");
            return ECANCELED;
        }
        queue_task(t_own_manager, task, closure);
        return 0;
    }
    ManagerGuard guard(s_net_manager_lock);
    int err = 0;
    NetThreadManager* mgr = start_locked(&err);
    if (mgr != nullptr) queue_task(mgr, task, closure);
    return err;
}

void NetThreadManager::post_task(Task task, void* closure) {
    // A failed start is logged by start_locked; the task is dropped.
    (void)post_task_checked(task, closure);
}

void NetThreadManager::cleanup() {
    // On the network thread (a task, or exit() called from one, whose at-exit
    // clean-up runs here) the thread cannot wait for itself: nothing is
    // stopped or freed. Asked before the lock, which a cleanup() on another
    // thread may hold while it waits for this one.
    if (t_own_manager != nullptr) {
        if (!s_process_exiting)
            VORN_ERROR("NetThreadManager::cleanup() called on the network thread: ignored");
        return;
    }
    // At exit every wait here, the one for the manager lock included, ends by
    // one deadline: a cleanup() on another thread may hold that lock while it
    // waits without bound for a network thread that waits for a lock the
    // exiting thread holds (vorn_global_lock_r, say). Past the deadline the
    // thread is left running and nothing is freed.
    const bool at_exit = s_process_exiting;
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += kExitWaitSeconds;
    if (!at_exit) {
        pthread_mutex_lock(&s_net_manager_lock);
    } else if (pthread_mutex_timedlock(&s_net_manager_lock, &deadline) != 0) {
        warn_left_running();
        return;
    }
    // Adopts the lock taken just above (a timed lock that ran out took none).
    ManagerGuard guard(s_net_manager_lock, true);
    NetThreadManager* mgr = s_net_manager;
    if (mgr == nullptr) return;
    // Waits for the network thread while holding s_net_manager_lock and
    // whatever the caller holds (vorn_global_lock_r may be among them). The
    // network thread needs neither: its loop is non-locking, and the tasks
    // and pool callbacks ahead of call_exit (and the errors call_exit hands
    // to the pool's clients) take only their own clients' locks, which no
    // client holds while it posts; instance() and post_task_checked() answer
    // it without the manager lock. An application's task or pool delegate
    // may still take a lock the exiting thread holds: at exit the wait is
    // bounded, and a thread that has not stopped by then is left running
    // with all it uses (the context too, which call_exit may still reach).
    // A context the queue could not take is freed, the thread left as it was.
    std::unique_ptr<exit_context> queued(new exit_context);
    queued->mgr = mgr;
    mgr->m_selector.add_deferred_call(&call_exit, queued.get());
    exit_context* ctx = queued.release();
    bool stopped = true;
    if (at_exit) {
        ctx->lock.lock();
        while (!ctx->complete) {
            struct timespec now;
            clock_gettime(CLOCK_REALTIME, &now);
            const long long left_ms = (deadline.tv_sec - now.tv_sec) * 1000LL +
                                      (deadline.tv_nsec - now.tv_nsec) / 1000000;
            if (left_ms <= 0) break;
            ctx->lock.timedwait(static_cast<unsigned>(left_ms));
        }
        stopped = ctx->complete;
        ctx->lock.unlock();
        if (stopped) stopped = pthread_timedjoin_np(mgr->m_thread_id, nullptr, &deadline) == 0;
    } else {
        ctx->lock.lock();
        while (!ctx->complete) ctx->lock.wait();
        ctx->lock.unlock();
        sys_thread_join(mgr->m_thread_id, nullptr);
    }
    if (!stopped) {
        ctx->left_before = s_left_running;
        s_left_running = ctx;
        warn_left_running();
        return;
    }
    // Forgotten before it is freed: a child forked in between must not keep
    // a freed record.
    ManagerRecord* record = s_net_record;
    s_net_record = nullptr;
    s_net_manager = nullptr;
    delete record;
    delete ctx;
    delete mgr;
}

}  // namespace vorn
