// vorn_ExitWait: the bound on what a clean-up at process exit waits for (a
// lock, a thread). exit() may come from any thread while another one holds
// what a clean-up step needs and itself waits, without bound, for the
// exiting thread: the clean-ups' waits end by this bound, and the step then
// leaves what it guards in place. Any thread; no state of its own.
#pragma once

namespace vorn {
namespace exit_wait {

// How long one exit clean-up step waits.
constexpr int kSeconds = 3;

// Takes vorn_global_lock_r (recursive: an exiting thread that holds it
// already gets it at once) for an exit clean-up step. Past the bound it logs
// a WARN naming `what`, which the step then leaves, and returns false.
bool lock_global(const char* what);

}  // namespace exit_wait
}  // namespace vorn
