// vorn_sys_process_mark: which process runs now, as an object that a forked
// child inherits can tell it. A pid names a process only while it lives: a
// later process (a grandchild, say) may get the pid of an ancestor that has
// ended and inherit what that ancestor recorded. The mark adds the number of
// forks that led to this process since the library was loaded, which the
// library's child fork hook advances before any other step of its own, so no
// descendant has the mark of the process that made the object.
// Any thread; no lock, nothing allocated; once the first call has returned,
// a signal handler too.
// Caveat: an application's child fork handler that runs before the
// library's (registered earlier) sees the new pid with the parent's count.
#pragma once

#include <cstdint>

namespace vorn {

// Aligned to its size, so that an atomic mark is lock-free without a call
// into libatomic under every compiler.
struct alignas(8) ProcessMark {
    int32_t pid;
    uint32_t generation;  // forks since the library was loaded
};

inline bool operator==(const ProcessMark& a, const ProcessMark& b) {
    return a.pid == b.pid && a.generation == b.generation;
}
inline bool operator!=(const ProcessMark& a, const ProcessMark& b) { return !(a == b); }

// The calling process's mark; the first call makes the library's fork
// registration, so every later fork advances the count.
ProcessMark sys_process_mark();

// The fork count of the calling process alone: a relaxed load, no system
// call. It advances only once sys_process_mark() has been called (in this
// process or an ancestor): an object that notes it at its making calls that
// first. Equal to the count the object noted exactly in the process that
// made it: a descendant's count is higher, and a sibling (same count) never
// has the object, made after their fork. The caveat above holds too.
uint32_t sys_fork_generation();

}  // namespace vorn
