// vorn_ExitSignalGate: the gate between raw signal handlers and the loops
// freed at exit or cleared by their owner. Constant-initialised atomics,
// never destroyed, and a child fork hook (its slot of the library's fork
// hooks) set on first use.
#include "vorn/loop/internal/vorn_ExitSignalGate.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>

#include "vorn/log/vorn_Logger.h"
#include "vorn/sys/internal/vorn_sys_fork_hooks.h"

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

// Frames using a loop count themselves in the slot of the phase they began
// in; wait_for_users() moves the phase on and waits for the old slot alone.
// The per-thread counts follow the rule of t_inside.
std::atomic<unsigned> s_phase{0};
std::atomic<int> s_users[2] = {0, 0};
thread_local int t_users[2] = {0, 0};

// In a forked child, whose only thread is the one that forked: the frames
// of the parent's other threads never leave, so they no longer count.
void count_own_frames_only() {
    s_inside.store(t_inside);
    for (int slot = 0; slot < 2; ++slot) s_users[slot].store(t_users[slot]);
}

}  // namespace

void track_forks() {
    static const bool registered = [] {
        const int err = sys_fork_hooks::set(sys_fork_hooks::EXIT_GATE, nullptr, nullptr,
                                            &count_own_frames_only);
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

// A frame counts itself in before it reads its loop, and the clearing thread
// clears the loop before it moves the phase and reads the old slot (all
// sequentially consistent): a frame that read the old loop counted itself
// in the old slot before the clearing thread read it, and is waited for; a
// frame counted after that read (in either slot) reads the cleared loop.
unsigned begin_use() {
    const unsigned slot = s_phase.load() & 1u;
    ++t_users[slot];
    s_users[slot].fetch_add(1);
    return slot;
}

void end_use(unsigned slot) {
    s_users[slot].fetch_sub(1);
    --t_users[slot];
}

void wait_for_users() {
    const unsigned old_slot = s_phase.fetch_add(1) & 1u;
    const int own = t_users[old_slot];
    while (s_users[old_slot].load() > own) sched_yield();
}

}  // namespace exit_signal_gate
}  // namespace vorn
