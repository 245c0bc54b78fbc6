// The logger's fork handlers: a fork waits a bounded time for
// vorn_global_lock_r and vorn_logger_lock, and the child makes them anew,
// forgets the parent's writer (vorn_Logger.cpp) and the roll's lock
// (vorn_LogRollLock.cpp), and drops what the log stream still buffered.
//
// Owns: the handlers and what the prepare handler took.
// Threads: the forking thread (any thread, a signal handler's included); in
// the child, its only thread.
// Must not: wait without a bound, or log from the handlers.
#include <pthread.h>
#include <stdio_ext.h>

#include <atomic>
#include <cstdio>
#include <ctime>

#include "vorn/log/vorn_Logger.h"
#include "vorn/logwrite/internal/vorn_LoggerAccess.h"
#include "vorn/logwrite/internal/vorn_LoggerState.h"
#include "vorn/sys/vorn_sys_mutex.h"

namespace vorn {

using Detail::g_log_state;

namespace {

// What the prepare handler took, for the parent's handler to give back.
// Forks run their handlers one at a time (the C library serialises them).
bool s_fork_took_global = false;
bool s_fork_took_logger = false;

// Longest a fork waits for the logger's locks: a batch being written holds
// vorn_logger_lock, and a writer stalled on a full pipe must not hold up
// every fork.
const long kForkWaitNs = 1000000000L;

// Takes vorn_global_lock_r, then vorn_logger_lock, so that the child gets
// them with no change half made, and no line half written into the stream.
// The forking thread may already hold either (both are recursive, so it gets
// them at once), including vorn_logger_lock while another thread holds
// vorn_global_lock_r and waits for it, against the lock order: so each wait
// ends at one deadline, and the child makes both locks anew whatever was
// taken. The queue's lock is not taken: the child never uses the parent's
// queue.
void prepare_fork() {
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += kForkWaitNs;
    until.tv_sec += until.tv_nsec / 1000000000L;
    until.tv_nsec %= 1000000000L;
    s_fork_took_global = pthread_mutex_timedlock(&vorn_global_lock_r, &until) == 0;
    s_fork_took_logger = pthread_mutex_timedlock(&vorn_logger_lock, &until) == 0;
}

void parent_after_fork() {
    if (s_fork_took_logger) pthread_mutex_unlock(&vorn_logger_lock);
    if (s_fork_took_global) pthread_mutex_unlock(&vorn_global_lock_r);
}

// The child has only the forking thread. A lock another thread held stays
// held for ever, and one this process took in prepare_fork cannot be released
// here (the owner's thread id changed): all are made anew. The parent's writer
// thread is not here: the child forgets it (leaving its state and the records
// it queued untouched, so none is written twice), and every record is then
// written directly until the child opens its log and starts a writer of its
// own. Bytes the stream still buffered are the parent's to write.
void child_after_fork() {
    sys_mutex_init(&vorn_global_lock_r, 1);
    sys_mutex_init(&vorn_logger_lock, 1);
    Detail::logger_forget_writer_in_child();
    FILE* f = g_log_state.stream;
    if (f != nullptr && f != stderr && f != stdout) __fpurge(f);
    Detail::forget_roll_lock_in_child();
}

}  // namespace

namespace Detail {

void logger_track_forks() {
    static std::atomic<bool> s_tracked{false};
    if (s_tracked.load(std::memory_order_acquire) || s_tracked.exchange(true)) return;
    logger_make_writer_ref();  // made before any fork needs it
    const int err = pthread_atfork(prepare_fork, parent_after_fork, child_after_fork);
    if (err != 0) VORN_ERROR("pthread_atfork() err = " << err);
}

}  // namespace Detail

}  // namespace vorn
