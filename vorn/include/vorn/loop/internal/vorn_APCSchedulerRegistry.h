// vorn_APCSchedulerRegistry: every live task pool's state, for a forked child
// to make the pools' locks anew in. The child has only the thread that forked:
// a lock a worker of the parent held at the fork would stay held there for
// ever, and a worker takes its pool's lock once more after it has handed a
// completion over, so also when every task has completed.
// Threads: add and remove from any thread; the fork handlers run inside
// fork(), on the forking thread.
// Locks: the registry's own mutex, a leaf: never held around a call out, an
// allocation or a wait. A fork takes it (its prepare handler), so the child
// finds the list whole; nothing forks while holding it.
#pragma once

namespace vorn {
namespace apc_registry {

// A pool state's entry, one of its members, linked while the state lives.
struct Entry {
    // Run in a forked child before fork() returns there, when no other thread
    // of the child exists: makes the locks of `owner` anew.
    void (*renew)(void* owner) = nullptr;
    void* owner = nullptr;
    Entry* prev = nullptr;
    Entry* next = nullptr;
};

// Links `entry`, with renew and owner set; the first call installs the fork
// handlers (a failure is logged at ERROR).
void add(Entry* entry);
// Unlinks `entry`, before its owner goes.
void remove(Entry* entry);

}  // namespace apc_registry
}  // namespace vorn
