// The library's one pthread_atfork registration, shared by every part that
// needs fork handlers: the C library's exit clean-up unregisters a shared
// library's handlers while a fork on another thread may be running one, and
// with more than one registration of the library's the fork then ends the
// process. Each user owns a slot; a fork runs the prepare hooks from the
// highest slot down and the parent and child hooks from the lowest up, as
// separate registrations made in slot order would run.
// Any thread; constant-initialised and never destroyed (a fork during the
// exit clean-up still finds the slots). The hooks run on the forking thread
// (a signal handler's included) and must not allocate or log.
#pragma once

#include <pthread.h>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace vorn {
namespace sys_fork_hooks {

using Hook = void (*)();

enum Slot : int {
    // The leaf around the C library's time conversions
    // (vorn_sys_localtime.cpp): its prepare runs last of all.
    TIME_ZONE = 0,
    // The registry of live task pools and loops (vorn_ForkRegistry.cpp).
    FORK_REGISTRY = 1,
    // The logger (vorn_LogFork.cpp): its prepare runs before the registry's.
    LOGGER = 2,
    // The gate of signal handlers against the exit clean-up
    // (vorn_ExitSignalGate.cpp): a child hook only.
    EXIT_GATE = 3,
    // The network thread's manager (vorn_NetThreadManager.cpp): a child
    // hook only, so that no fork waits for a cleanup() holding its lock.
    NETWORK_THREAD = 4,
    SLOT_COUNT
};

// Sets a slot's hooks (each may be null), once per slot; the first call of
// the process makes the registration. Returns pthread_atfork's error, 0 when
// the hooks are registered; the caller logs it.
int set(Slot slot, Hook prepare, Hook parent, Hook child);

// In a forked child, before a recursive mutex that the forking thread held
// is made anew: ThreadSanitizer would go on counting it as held by the
// child's thread (the lock made anew holds none), and read the child's next
// lock taken in the opposite order as a deadlock; it is told that every
// level is released. Nothing to do in other builds.
inline void forget_held_in_child(pthread_mutex_t* m) {
#if defined(__SANITIZE_THREAD__)
    __tsan_mutex_pre_unlock(m, __tsan_mutex_recursive_unlock);
    __tsan_mutex_post_unlock(m, 0);
#else
    (void)m;
#endif
}

}  // namespace sys_fork_hooks
}  // namespace vorn
