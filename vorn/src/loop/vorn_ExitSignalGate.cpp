// vorn_ExitSignalGate: the gate between raw signal handlers and the loops
// freed at exit. Constant-initialised atomics, never destroyed.
#include "vorn/loop/internal/vorn_ExitSignalGate.h"

#include <sched.h>

#include <atomic>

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

}  // namespace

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
