// vorn_ForkRegistry: the list of live task pool states and event loops, and
// the fork handlers that take the loops' queue mutexes across a fork and
// make the listed locks anew in the child.
//
// Owns: the list's head and its mutex (constant-initialised, never
// destroyed: a fork during the exit clean-up still finds them), the fork
// handlers' installation in the library's fork hooks (at load, a step of
// vorn_LoadOrder.h) and what a fork under way took. The entries are their owners'.
// Must not: allocate, log or call out under the mutex (a fork waits for it),
// hold it with signals open (a handler that forks on this thread would wait
// for it for ever), or install the handlers under it (the C library holds
// its own fork lock while the prepare handlers run).
#include "vorn/loop/internal/vorn_ForkRegistry.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>

#include "vorn/log/internal/vorn_LoadOrder.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/sys/internal/vorn_sys_fork_hooks.h"

namespace vorn {
namespace fork_registry {

namespace {

pthread_mutex_t s_mx = PTHREAD_MUTEX_INITIALIZER;
Entry* s_head = nullptr;
pthread_once_t s_handlers_once = PTHREAD_ONCE_INIT;
int s_install_err = 0;  // pthread_atfork's, logged by the first add()
std::atomic<bool> s_install_err_logged{false};

// Longest a fork waits for the listed queue mutexes together: each is held
// only to change its queue, but a thread may be stopped there (or the
// forking thread itself, from a signal handler, may hold one).
const long kForkWaitNs = 1000000000L;

// The registry's mutex, held with every signal of the thread blocked.
class ListGuard {
public:
    ListGuard() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &m_old);
        pthread_mutex_lock(&s_mx);
    }
    ~ListGuard() {
        pthread_mutex_unlock(&s_mx);
        pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
    }
    ListGuard(const ListGuard&) = delete;
    ListGuard& operator=(const ListGuard&) = delete;

private:
    sigset_t m_old;
};

// Runs after the logger's prepare handler, which has taken
// vorn_global_lock_r (within its bound): a thread that makes or deletes a
// pool or a loop under that lock is out of add() and remove() by then, so
// the mutex is free or soon free. The forking thread never holds it here
// (held only inside add() and remove(), with signals blocked). The entries
// marked last are taken after all the others, whatever their place in the
// list: one whose holder is stuck then leaves the others the whole bound.
void prepare_fork() {
    pthread_mutex_lock(&s_mx);
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += kForkWaitNs;
    until.tv_sec += until.tv_nsec / 1000000000L;
    until.tv_nsec %= 1000000000L;
    for (const bool last : {false, true})
        for (Entry* e = s_head; e != nullptr; e = e->next)
            if (e->last == last) e->taken = e->take != nullptr && e->take(e->owner, until);
}

void parent_after_fork() {
    for (Entry* e = s_head; e != nullptr; e = e->next) {
        if (e->taken) e->give_back(e->owner);
        e->taken = false;
    }
    pthread_mutex_unlock(&s_mx);
}

// The child's only thread, inside fork(): nothing listed is in use here yet,
// whatever the parent's threads were doing with it. What the fork took is
// given back first, as in the parent (a plain mutex, which the child's
// thread may release), so that a checker of lock use sees it released
// before it is made anew.
void child_after_fork() {
    for (Entry* e = s_head; e != nullptr; e = e->next) {
        if (e->taken) e->give_back(e->owner);
        e->renew(e->owner);
        e->taken = false;
    }
    pthread_mutex_unlock(&s_mx);
}

void install_handlers() {
    s_install_err = sys_fork_hooks::set(sys_fork_hooks::FORK_REGISTRY, &prepare_fork,
                                        &parent_after_fork, &child_after_fork);
}

// Installed at load. The registry's slot is below the logger's, so that its
// prepare runs after the logger's (the lock order:
// vorn_global_lock_r, then this registry's mutex), and its child hook before
// the logger's, whatever order the two are installed in.
struct InstallAtLoad {
    InstallAtLoad() { pthread_once(&s_handlers_once, &install_handlers); }
} s_install_at_load VORN_LOAD_STEP(load_order::FORK_REGISTRY);

}  // namespace

void add(Entry* entry) {
    pthread_once(&s_handlers_once, &install_handlers);
    if (s_install_err != 0 && !s_install_err_logged.exchange(true))
        VORN_ERROR("pthread_atfork() err = " << s_install_err);
    const ListGuard guard;
    entry->prev = nullptr;
    entry->next = s_head;
    if (s_head != nullptr) s_head->prev = entry;
    s_head = entry;
}

void remove(Entry* entry) {
    const ListGuard guard;
    if (entry->prev != nullptr)
        entry->prev->next = entry->next;
    else
        s_head = entry->next;
    if (entry->next != nullptr) entry->next->prev = entry->prev;
    entry->prev = nullptr;
    entry->next = nullptr;
}

}  // namespace fork_registry
}  // namespace vorn
