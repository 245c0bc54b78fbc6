// vorn_APCSchedulerRegistry: the list of live task pool states and the fork
// handlers that make their locks anew in a forked child.
//
// Owns: the list's head and its mutex (constant-initialised, never
// destroyed: a fork during the exit clean-up still finds them), and the
// once-flag of the handlers' installation. The entries are the pools'.
// Must not: allocate, log or call out under the mutex (a fork waits for it),
// or install the handlers under it (the C library holds its own fork lock
// while the prepare handlers run).
#include "vorn/loop/internal/vorn_APCSchedulerRegistry.h"

#include <pthread.h>

#include "vorn/log/vorn_Logger.h"

namespace vorn {
namespace apc_registry {

namespace {

pthread_mutex_t s_mx = PTHREAD_MUTEX_INITIALIZER;
Entry* s_head = nullptr;
pthread_once_t s_handlers_once = PTHREAD_ONCE_INIT;

// The forking thread never holds the mutex here: it is held only inside
// add() and remove(), which make no call.
void lock_for_fork() { pthread_mutex_lock(&s_mx); }

void unlock_in_parent() { pthread_mutex_unlock(&s_mx); }

// The child's only thread, inside fork(): no pool of the list is in use here
// yet, whatever the parent's threads were doing with it.
void renew_in_child() {
    for (Entry* e = s_head; e != nullptr; e = e->next) e->renew(e->owner);
    pthread_mutex_unlock(&s_mx);
}

void install_handlers() {
    const int err = pthread_atfork(&lock_for_fork, &unlock_in_parent, &renew_in_child);
    if (err != 0) VORN_ERROR("pthread_atfork() err = " << err);
}

}  // namespace

void add(Entry* entry) {
    pthread_once(&s_handlers_once, &install_handlers);
    pthread_mutex_lock(&s_mx);
    entry->prev = nullptr;
    entry->next = s_head;
    if (s_head != nullptr) s_head->prev = entry;
    s_head = entry;
    pthread_mutex_unlock(&s_mx);
}

void remove(Entry* entry) {
    pthread_mutex_lock(&s_mx);
    if (entry->prev != nullptr)
        entry->prev->next = entry->next;
    else
        s_head = entry->next;
    if (entry->next != nullptr) entry->next->prev = entry->prev;
    entry->prev = nullptr;
    entry->next = nullptr;
    pthread_mutex_unlock(&s_mx);
}

}  // namespace apc_registry
}  // namespace vorn
