// vorn_ConsumerConnectionFork: the record consumer's connection across a
// fork. A fork takes the connection lock and the queues' mutexes within the
// fork registry's bound, so that the child finds them whole, and the child
// makes them anew. In the child the communication thread of the parent is
// not there: a connection it ran counts as dropped, and is forgotten at the
// child's first operation that would join the thread or use the notify pair;
// the child's next open starts a pair and a thread of its own. A notify
// pair or a login attempt's socket the child holds with no thread of the
// parent's (a closed connection, a synchronous connect on another thread) is
// the parent's too: the child's copies are closed at that first operation. A
// fork made on the communication thread itself (inside the notify function
// or a hook) changes nothing: the thread goes on in the child.
//
// Owns: the list of forgotten thread links, with the queues they took (never
// freed, reachable for the leak checker). Threads: the fork handlers run
// inside fork() on the forking thread; the rest on the application's
// threads, under the consumer's mutex.
// Must not: allocate, log or wait without the bound in the fork handlers;
// join, detach, wake or free a forgotten thread or its link; write to, read
// from or shut down a descriptor the child shares with the parent (closing
// the child's own copy leaves the parent's open).
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <memory>
#include <utility>

#include "vorn/rtclients/internal/vorn_ConsumerConnection.h"
#include "vorn/sys/vorn_sys_io.h"

namespace vorn {

namespace {

// Links of communication threads that a forked child forgot, newest first,
// chained through CommThreadLink::forgotten_before.
std::atomic<CommThreadLink*> ccf_forgotten_links{nullptr};

// Keeps `link` for good: its own share holds it, the list reaches it. No
// lock: the child's threads may forget connections side by side, and a
// grandchild may be forked meanwhile.
void ccf_keep_forgotten(std::shared_ptr<CommThreadLink> link) {
    if (!link) return;
    CommThreadLink* kept = link.get();
    kept->forgotten_share = std::move(link);
    kept->forgotten_before = ccf_forgotten_links.load(std::memory_order_relaxed);
    while (!ccf_forgotten_links.compare_exchange_weak(
        kept->forgotten_before, kept, std::memory_order_release, std::memory_order_relaxed)) {
    }
}

// The four locks a fork takes, in the lock order: the connection lock, then
// the queues' mutexes (leaves).
std::array<ForkRenewedLockable*, 4> ccf_locks(ConsumerConnection* c) {
    return {{c, &c->requests, &c->messages, &c->recycled}};
}

// Inside fork(), on the forking thread, before the fork. It holds the
// registry's mutex, every loop's queue mutex, and vorn_global_lock_r and
// vorn_logger_lock (the logger's prepare handler took them first); it may
// hold the consumer's mutex too (a fork from a dispatch callback). The
// communication thread holds the connection lock for all its work but its
// waits and calls out, each step short, and an application thread only for
// a step of open, close or a getter under the consumer's mutex; none of them
// takes the registry's, a loop's or the global lock under it. A holder that
// logs there waits for vorn_logger_lock, though, and one may be stopped: the
// bound covers both, and the entry is taken last, so such a holder takes
// none of the bound from the other entries.
bool ccf_take(void* owner, const timespec& until) {
    ConsumerConnection* c = static_cast<ConsumerConnection*>(owner);
    const std::array<ForkRenewedLockable*, 4> locks = ccf_locks(c);
    unsigned took = 0;
    for (size_t i = 0; i < locks.size(); ++i)
        if (locks[i]->lock_until(until)) took |= 1u << i;
    c->fork_took = took;
    return took != 0;
}

void ccf_give_back(void* owner) {
    ConsumerConnection* c = static_cast<ConsumerConnection*>(owner);
    const std::array<ForkRenewedLockable*, 4> locks = ccf_locks(c);
    for (size_t i = locks.size(); i-- > 0;)
        if ((c->fork_took & (1u << i)) != 0) locks[i]->unlock();
    c->fork_took = 0;
}

// In the child, inside fork(), its only thread: the locks are free again
// whoever held them. When that thread is the communication thread (its
// notify function or a hook forked), it goes on here as the connection's.
// Otherwise the descriptors the connection holds (the notify pair, which
// outlives a close, and a login attempt's socket, a synchronous connect's
// included) are the parent's, even with no thread of the parent's running:
// marked, so that the child's first call closes its copies.
void ccf_renew(void* owner) {
    ConsumerConnection* c = static_cast<ConsumerConnection*>(owner);
    for (ForkRenewedLockable* lock : ccf_locks(c)) lock->renew_after_fork();
    c->fork_took = 0;
    if (c->thread_pid.load(std::memory_order_relaxed) != 0 &&
        pthread_equal(c->thr_id, pthread_self())) {
        c->thread_pid.store(::getpid(), std::memory_order_relaxed);
        return;
    }
    if (c->app_comm_sock != SYS_INVALID_SOCKET || c->attempt_sock != SYS_INVALID_SOCKET ||
        c->server_sock.load(std::memory_order_relaxed) != SYS_INVALID_SOCKET)
        c->descriptors_inherited.store(true, std::memory_order_relaxed);
}

}  // namespace

void ConsumerConnection::track_forks() {
    fork_entry.take = &ccf_take;
    fork_entry.give_back = &ccf_give_back;
    fork_entry.renew = &ccf_renew;
    fork_entry.owner = this;
    fork_entry.last = true;
    fork_registry::add(&fork_entry);
}

bool ConsumerConnection::thread_inherited() const {
    const pid_t pid = thread_pid.load(std::memory_order_relaxed);
    return pid != 0 && pid != ::getpid();
}

bool ConsumerConnection::forget_inherited() {
    if (!thread_inherited() && !descriptors_inherited.load(std::memory_order_relaxed)) return false;
    ScopedLock<ConsumerConnection> guard(*this);
    const bool thread = thread_inherited();
    if (!thread && !descriptors_inherited.load(std::memory_order_relaxed))
        return false;  // forgotten meanwhile
    descriptors_inherited.store(false, std::memory_order_relaxed);
    // Shown as none while the attempt waits: closed here, not by disconnect.
    sys_close_socket(attempt_sock);
    attempt_sock = SYS_INVALID_SOCKET;
    if (thread) {
        // The queues go with the link, kept: freeing up to a full queue of
        // the parent's messages would copy every page they sit on.
        if (CommThreadLink* kept = thread_link.get()) {
            messages.pop_all(kept->forgotten_messages);
            ScopedLock<RequestQueue> requests_guard(requests);
            kept->forgotten_requests.splice(kept->forgotten_requests.end(), requests.list);
        }
        ccf_keep_forgotten(std::move(thread_link));
        reset_after_thread();
    } else if (server_sock != SYS_INVALID_SOCKET) {
        disconnect();  // a synchronous connect's socket (a thread of the parent's)
    }
    sys_close_socket(app_comm_sock);
    sys_close_socket(thrd_comm_sock);
    app_comm_sock = SYS_INVALID_SOCKET;
    thrd_comm_sock = SYS_INVALID_SOCKET;
    return true;
}

}  // namespace vorn
