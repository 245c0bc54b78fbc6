// vorn_ExitSignalGate: keeps raw signal handlers away from the loops the
// exit clean-up frees. A handler that raises a signal on a loop passes the
// gate; the default loop's exit clean-up closes it first (and waits for the
// handlers inside to leave), so no handler reaches a loop from then on. A
// handler whose loop another thread may clear and then free (a service's
// loop, cleared by its stop) also marks its use of it, which that thread
// waits out after clearing.
// Threads: any thread and signal handlers; lock-free (per-thread counts and
// atomics which live to the end of the process). A forked child keeps only
// the forking thread's counts.
#pragma once

namespace vorn {
namespace exit_signal_gate {

// Before installing a handler that enters the gate (any thread, not from a
// handler; the first call sets the gate's child fork hook, later
// ones do nothing): a forked child then counts only the forking thread's own
// frames inside the gate, not those of threads it does not have.
void track_forks();
// In a signal handler: true when it may use its loop; then leave() follows.
// False once the gate is closed: the handler does nothing.
bool enter();
void leave();
// At exit, before the default loop's clean-up: no handler enters from now
// on; returns once the handlers inside have left, those of other threads
// (a handler frame of the calling thread, which an exit from a nested
// handler interrupted, never resumes and is not waited for). The exiting thread may
// hold any lock (vorn_global_lock_r included): a handler inside takes none
// and waits for nothing (it raises a signal: an atomic bit and a byte
// written to a non-blocking pipe), so the wait is a few instructions long.
void close();

// In a signal handler, before it reads a loop that another thread may clear:
// begin_use() gives the slot that end_use() takes back after its last use of
// the loop.
unsigned begin_use();
void end_use(unsigned slot);
// Not in a handler, after clearing such a loop: returns once the handler
// frames of other threads that may have read the loop before it was cleared
// have left; frames that begin meanwhile (signals that keep coming) do not
// hold it up. The caller may hold any lock: a frame takes none and waits for
// nothing.
void wait_for_users();

}  // namespace exit_signal_gate
}  // namespace vorn
