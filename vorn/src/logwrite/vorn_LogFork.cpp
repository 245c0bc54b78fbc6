// The logger's fork handlers (its slot of the library's fork hooks): a fork waits a bounded time
// for vorn_global_lock_r and vorn_logger_lock, and the child makes them anew, forgets the parent's
// writer (vorn_Logger.cpp) and the roll's lock (vorn_LogRollLock.cpp), and drops what the log
// stream still buffered.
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
#include <new>

#include "vorn/log/internal/vorn_LoadOrder.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/logwrite/internal/vorn_LoggerAccess.h"
#include "vorn/logwrite/internal/vorn_LoggerState.h"
#include "vorn/sys/internal/vorn_sys_fork_hooks.h"
#include "vorn/sys/vorn_sys_mutex.h"

namespace vorn {

using Detail::g_log_state;

namespace {

// What the forking thread's prepare handler took, for that fork's parent
// handler to give back and its child handler to read. A fork runs all three
// on the forking thread, but the C library runs the prepare handlers of
// forks on several threads side by side: so each thread keeps its own. A
// fork from a signal handler that interrupts its thread's own fork sets the
// same two: where the interrupted fork took a lock, the nested one gets it
// again (both are recursive) and sets the same; where it did not, the nested
// one may, and the interrupted fork's parent handler then only tries to
// release a lock it does not hold, which is refused.
thread_local bool t_fork_took_global = false;
thread_local bool t_fork_took_logger = false;
// Whether the forking thread held vorn_logger_lock already when its prepare
// handler took it: then a line of the logger's may be half written by this
// very thread (a fork from a signal handler that interrupted the line's
// flush, or from a sink).
thread_local bool t_fork_logger_was_held = false;

// Longest a fork waits for the logger's locks: a batch being written holds
// vorn_logger_lock, and a writer stalled on a full pipe must not hold up
// every fork.
const long kForkWaitNs = 1000000000L;

}  // namespace

namespace Detail {

// Takes vorn_global_lock_r, then vorn_logger_lock, so that the child gets
// them with no change half made, and no line half written into the stream.
// The forking thread may already hold either (both are recursive, so it gets
// them at once), including vorn_logger_lock while another thread holds
// vorn_global_lock_r and waits for it, against the lock order: so each wait
// ends at one deadline, and the child makes both locks anew whatever was
// taken. The queue's lock is not taken: the child never uses the parent's
// queue.
void logger_prepare_fork() {
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += kForkWaitNs;
    until.tv_sec += until.tv_nsec / 1000000000L;
    until.tv_nsec %= 1000000000L;
    t_fork_took_global = pthread_mutex_timedlock(&vorn_global_lock_r, &until) == 0;
    t_fork_took_logger = pthread_mutex_timedlock(&vorn_logger_lock, &until) == 0;
    // glibc keeps a recursive mutex's levels in __data.__count; read by the
    // owner, under the lock: above one, this thread held it before.
    t_fork_logger_was_held = t_fork_took_logger && vorn_logger_lock.__data.__count > 1;
}

void logger_parent_after_fork() {
    if (t_fork_took_logger) pthread_mutex_unlock(&vorn_logger_lock);
    if (t_fork_took_global) pthread_mutex_unlock(&vorn_global_lock_r);
}

}  // namespace Detail

namespace {

// The child has only the forking thread. A lock another thread held stays
// held for ever, and one this process took in the prepare handler cannot be
// released here (the owner's thread id changed): all are made anew. The
// parent's writer thread is not here: the child forgets it (leaving its state
// and the records it queued untouched, so none is written twice), and every
// record is then written directly until the child opens its log and starts a
// writer of its own. Bytes a log file's stream still buffered are the
// parent's to write. Standard output or error may hold the application's own
// bytes too, which are the child's as after any fork; but when
// vorn_logger_lock was held at the fork, by another thread (the prepare
// handler did not get it) or by the forking thread itself, a line of the
// logger's may be among them, stuck in a flush of the parent's: then they
// are dropped as well.
// A lock the forking thread held is told to ThreadSanitizer as released
// (sys_fork_hooks::forget_held_in_child) before it is made anew: every level,
// the prepare handler's and any the thread held before.
void child_after_fork() {
    // The forking thread held a lock exactly when its prepare handler got
    // it: both are recursive, so their owner's timed lock succeeds at once.
    if (t_fork_took_logger) sys_fork_hooks::forget_held_in_child(&vorn_logger_lock);
    if (t_fork_took_global) sys_fork_hooks::forget_held_in_child(&vorn_global_lock_r);
    sys_mutex_init(&vorn_global_lock_r, 1);
    sys_mutex_init(&vorn_logger_lock, 1);
    Detail::logger_forget_writer_in_child();
    // A roll's line owed to a busy file under the name is the parent's:
    // the roll was not the child's.
    g_log_state.roll_line_owed = nullptr;
    FILE* f = g_log_state.stream;
    if (g_log_state.rolling.load(std::memory_order_acquire)) {
        // A roll was between closing the stream and making it anew: the
        // stream may be freed, or standard error for the roll's while. When
        // another thread rolled, the roll ends here: standard error is used,
        // and the log's name, when one is set, is opened at the first line.
        // When this thread rolled (a fork from a signal handler), its roll
        // goes on in the child and makes the stream itself.
        if (!t_fork_took_logger) {
            g_log_state.rolling.store(false, std::memory_order_release);
            g_log_state.stream = stderr;
            g_log_state.reopen_pending = g_log_state.file_name != nullptr;
        }
        f = t_fork_took_logger ? nullptr : stderr;
    }
    const bool standard = f == stderr || f == stdout;
    const bool line_may_be_stuck = !t_fork_took_logger || t_fork_logger_was_held;
    if (f != nullptr && (!standard || line_may_be_stuck)) __fpurge(f);
    Detail::forget_roll_lock_in_child();
}

}  // namespace

namespace Detail {

void logger_track_forks() {
    static std::atomic<bool> s_tracked{false};
    if (s_tracked.load(std::memory_order_acquire) || s_tracked.exchange(true)) return;
    try {
        logger_make_writer_ref();  // made before any fork needs it
    } catch (const std::bad_alloc&) {
        s_tracked.store(false, std::memory_order_release);  // the next use tries again
        throw;
    }
    const int err = sys_fork_hooks::set(sys_fork_hooks::LOGGER, logger_prepare_fork,
                                        logger_parent_after_fork, child_after_fork);
    if (err != 0) VORN_ERROR("pthread_atfork() err = " << err);
}

}  // namespace Detail

namespace {

// Also installed at load, not only on the logger's first use: a child forked
// while another thread held vorn_global_lock_r would otherwise wait for it
// for ever. A set-up that cannot allocate here would end the process at
// load: it is left to the first use, which passes the failure on.
struct TrackForksAtLoad {
    TrackForksAtLoad() {
        try {
            Detail::logger_track_forks();
        } catch (const std::bad_alloc&) {
        }
    }
} s_track_forks_at_load VORN_LOAD_STEP(load_order::LOGGER_FORKS);

}  // namespace

}  // namespace vorn
