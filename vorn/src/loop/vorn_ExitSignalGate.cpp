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

}  // namespace

// The handler counts itself in before it reads the flag and close() sets the
// flag before it reads the count (both sequentially consistent): a handler
// either sees the gate closed or is waited for.
bool enter() {
    s_inside.fetch_add(1);
    if (!s_closed.load()) return true;
    s_inside.fetch_sub(1);
    return false;
}

void leave() { s_inside.fetch_sub(1); }

void close() {
    s_closed.store(true);
    while (s_inside.load() != 0) sched_yield();
}

}  // namespace exit_signal_gate
}  // namespace vorn
