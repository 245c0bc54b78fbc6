// vorn_ForkRegistry: every live task pool state and event loop, for a fork
// of the process. The child has only the thread that forked: a lock another
// thread held at the fork would stay held there for ever. A worker takes its
// pool's lock once more after it has handed a completion over, so also when
// every task has completed, and the hand-over itself queues on a loop under
// the loop's queue mutex: a fork takes that mutex (a leaf, held briefly), so
// that the child finds the queue whole, and the child makes every listed
// lock anew.
// Threads: add and remove from any thread; the fork handlers run inside
// fork(), on the forking thread (a signal handler's included).
// Locks: the registry's own mutex, a leaf: never held around a call out, an
// allocation or a wait, and held with the thread's signals blocked. A fork
// takes it, then each listed mutex within a bound (those of entries marked
// last after all the others; of one kind, the newest entry first: an owner
// links its own entry after its members' to have it taken before theirs);
// its prepare handler
// runs after the logger's, which takes vorn_global_lock_r first (the
// handlers are installed at load, before the logger's: see vorn_LoadOrder.h).
#pragma once

#include <ctime>

namespace vorn {
namespace fork_registry {

// An entry, a member of its owner, linked while the owner lives.
struct Entry {
    // Optional. Before the fork, with the registry's mutex held: takes a
    // leaf mutex of `owner` that the child must find whole, waiting no later
    // than `until` (CLOCK_REALTIME); true when taken.
    bool (*take)(void* owner, const timespec& until) = nullptr;
    // After the fork, in the parent, and in the child before renew:
    // releases what take took.
    void (*give_back)(void* owner) = nullptr;
    // In the forked child before fork() returns there, when no other thread
    // of the child exists: makes the locks of `owner` anew (also the mutex
    // take took or could not take).
    void (*renew)(void* owner) = nullptr;
    void* owner = nullptr;
    // Taken after every entry not so marked (a lock whose holder may be
    // stuck for the whole bound, so that it takes none from the others).
    bool last = false;
    bool taken = false;  // by the fork under way
    Entry* prev = nullptr;
    Entry* next = nullptr;
};

// Links `entry`, with its hooks and owner set (a failure to install the fork
// handlers is logged here at ERROR, once).
void add(Entry* entry);
// Unlinks `entry`, before its owner goes.
void remove(Entry* entry);

}  // namespace fork_registry
}  // namespace vorn
