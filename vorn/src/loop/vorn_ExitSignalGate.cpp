// vorn_ExitSignalGate: the gate between raw signal handlers and the loops
// freed at exit. Constant-initialised atomics, never destroyed, and a
// pthread_atfork child handler registered on first use.
#include "vorn/loop/internal/vorn_ExitSignalGate.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>

#include "vorn/log/vorn_Logger.h"

namespace vorn {
namespace exit_signal_gate {

namespace {

std::atomic<bool> s_closed{false};
std::atomic<int> s_inside{0};
// This thread's handler frames inside the gate. A frame below the exiting
// call (a handler interrupted by another whose handler exits) never resumes,
// so close() does not wait for it. Counted before s_inside and uncounted
// after it, so that every frame of this thread s_inside shows is counted here
// (a frame interrupted between the two steps is counted here alone).
thread_local int t_inside = 0;

// In a forked child, whose only thread is the one that forked: the frames
// of the parent's other threads never leave, so they no longer count.
void count_own_frames_only() { s_inside.store(t_inside); }

}  // namespace

void track_forks() {
    static const bool registered = [] {
        const int err = pthread_atfork(nullptr, nullptr, &count_own_frames_only);
        if (err != 0) VORN_ERROR("pthread_atfork() err = " << err);
        return err == 0;
    }();
    (void)registered;
}

// The handler counts itself in before it reads the flag and close() sets the
// flag before it reads the count (both sequentially consistent): a handler
// either sees the gate closed or is waited for.
bool enter() {
    ++t_inside;
    s_inside.fetch_add(1);
    if (!s_closed.load()) return true;
    s_inside.fetch_sub(1);
    --t_inside;
    return false;
}

void leave() {
    s_inside.fetch_sub(1);
    --t_inside;
}

void close() {
    s_closed.store(true);
    const int own = t_inside;
    while (s_inside.load() > own) sched_yield();
}

}  // namespace exit_signal_gate
}  // namespace vorn
