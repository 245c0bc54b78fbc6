// ForkMutex: the mutex of a piece of the consumer's process-wide state (the
// live-consumer registry, the callback-thread set, the notify-queue timer
// service, the command ids' generator, the logging callback). A fork takes it
// within the fork registry's bound (vorn_ForkRegistry.h), so a forked child
// finds the state it guards whole; the child's only thread then makes it anew
// (also when the fork could not take it: a holder stopped there for the whole
// bound) and runs the owner's child step, which puts aside what the parent's
// threads used. The mutex joins the registry at its first lock, so one made
// at load costs nothing there.
// Any thread. A leaf: held only around changes of the state it guards (no
// other lock, log or call out, and no wait unless marked last), so a fork's
// wait for it is short.
// Lives to the end of the process (static, or in an object never freed), or
// leaves the registry when destroyed.
#pragma once

#include <atomic>
#include <ctime>
#include <mutex>

#include "vorn/loop/internal/vorn_ForkRegistry.h"

namespace Tervane {
namespace Quillora {

class ForkMutex {
public:
    // Runs in a forked child, inside fork(), when no other thread exists and
    // after the mutex was made anew: may not allocate, lock or log.
    typedef void (*ChildStep)(void* owner);

    constexpr ForkMutex() noexcept {}
    // `last`: a holder may wait for a thread (a join under the mutex), so a
    // fork takes it after every other entry of the registry and a stuck
    // holder takes none of their bound.
    constexpr ForkMutex(ChildStep child_step, void* owner, bool last = false) noexcept
        : m_child_step(child_step), m_owner(owner), m_last(last) {}
    ~ForkMutex();
    ForkMutex(const ForkMutex&) = delete;
    ForkMutex& operator=(const ForkMutex&) = delete;

    void lock() { mutex().lock(); }
    void unlock() { m_mutex.unlock(); }
    // The mutex itself, for a std::condition_variable's wait; lock it only
    // through here (or lock()), so that the fork registry lists it first.
    std::mutex& mutex() {
        if (!m_listed.load(std::memory_order_acquire)) list();
        return m_mutex;
    }

private:
    void list();
    static bool take(void* self, const timespec& until);
    static void give_back(void* self);
    static void renew(void* self);

    std::mutex m_mutex;
    std::atomic<bool> m_listing{false};
    std::atomic<bool> m_listed{false};
    vorn::fork_registry::Entry m_entry;
    ChildStep m_child_step = nullptr;
    void* m_owner = nullptr;
    bool m_last = false;
};

}  // namespace Quillora
}  // namespace Tervane
