// The framework's load-time objects, in one list: the static objects whose
// construction (when the library is loaded) or destruction (at exit) does
// more than set their own storage. They are constructed in the order below
// and destroyed in the reverse order, whatever order the linker or a unity
// build meets their sources in: each definition carries its step
// (VORN_LOAD_STEP), the compiler's initialisation priority.
//
// They are constructed before, and destroyed after, every other static object
// of the library: what they touch is constant-initialised or built on first
// use and never destroyed (the logger, the control bus, the loops' and the
// HTTP code's constants). New process-wide state is better built on first use
// (a function-local static); a new load-time object gets its step here.
//
// At exit the logger's wait for its writer (vorn_LogExitWait.cpp) runs before
// every step below: it is registered with atexit when the first writer
// starts, which is after load, and exit() runs the last registered first.
#pragma once

// Priorities up to 100 belong to the compiler and the C++ runtime.
#define VORN_LOAD_STEP(step) __attribute__((init_priority(step)))

namespace vorn {
namespace load_order {

enum : int {
    // At load, installs the fork handlers of the live task pools and loops
    // (vorn_ForkRegistry.cpp), in their slot of the library's fork hooks
    // (vorn_sys_fork_hooks.h): the slots, not this order, make a fork run
    // the logger's prepare handler, which takes vorn_global_lock_r, before
    // the registry's, which takes the registry's mutex. Logs nothing at load.
    FORK_REGISTRY = 1001,
    // The LOGGER_* settings (vorn_LoggerControl.cpp): so that every later
    // step logs under them.
    LOGGER_ENVIRONMENT,
    // At load, sets the logger's fork hooks (vorn_LogFork.cpp), which
    // also make vorn_global_lock_r anew in a child: library threads (the
    // control bus's reader, a locking loop) hold that lock in processes that
    // have not used the logger yet.
    LOGGER_FORKS,
    // At exit, frees the environment snapshot (vorn_Env.cpp); later calls
    // read the live environment. Last but one at exit.
    ENVIRONMENT_SNAPSHOT,
    // At exit, runs the default Selector2's deferred calls and deletes it
    // when empty (vorn_Selector2.cpp).
    DEFAULT_LOOP,
    // At exit, destroys the first-generation loops' idle monitors
    // (vorn_InactivityMonitor.cpp).
    INACTIVITY_MONITORS,
    // libcurl's global state (vorn_HttpClient2.cpp): made at load, cleaned
    // up at exit after the network thread has stopped.
    CURL,
    // At load, sets the network thread's child hook (its slot of the fork
    // hooks), so that a fork begun while the first manager is made runs it;
    // at exit, stops the network thread and frees its pool
    // (vorn_NetThreadManager.cpp).
    NETWORK_THREAD,
    // At load, lists the HTTP archive's lock in the fork registry; at exit,
    // completes and closes the archive (vorn_HttpTimingArchive.cpp).
    HTTP_ARCHIVE,
    // At load, reads HTTP_TIMING into the request timing level
    // (vorn_HttpTiming.cpp).
    HTTP_TIMING_LEVEL,
    // At exit, frees the signed-ticket verifier's keys (vorn_TarnVerifier.cpp).
    VERIFIER_KEYS,
    // At load, sets the fork hooks of the time conversions' leaf
    // (vorn_sys_localtime.cpp), so that a fork begun before the process's
    // first conversion still takes it.
    TIME_ZONE_FORKS,
};

}  // namespace load_order
}  // namespace vorn
