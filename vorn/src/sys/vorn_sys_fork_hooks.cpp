// vorn_sys_fork_hooks: the slots of the library's fork hooks, the one
// pthread_atfork registration that runs them, and the fork count of the
// process mark (vorn_sys_process_mark.h) that its child handler advances.
//
// Owns: the slots and the fork count (constant-initialised atomics, never
// destroyed) and, per forking thread, which slots that fork's prepare ran.
// Must not: allocate, lock or log in the handlers.
#include "vorn/sys/internal/vorn_sys_fork_hooks.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "vorn/sys/vorn_sys_process_mark.h"

namespace vorn {
namespace sys_fork_hooks {

namespace {

struct Hooks {
    std::atomic<Hook> prepare{nullptr};
    std::atomic<Hook> parent{nullptr};
    std::atomic<Hook> child{nullptr};
    std::atomic<bool> set{false};  // published after the three
};

Hooks s_slots[SLOT_COUNT];
pthread_once_t s_once = PTHREAD_ONCE_INIT;
int s_register_err = 0;
// Forks since the library was loaded, on the way to this process.
std::atomic<uint32_t> s_generation{0};

// The slots a fork's prepare ran, for that fork's parent or child handler: a
// slot set between the two must not run a parent or child hook whose prepare
// did not run. A fork from a signal handler on the same thread may come
// between them: so a stack, each fork's parent or child popping what its
// prepare pushed. A deeper nesting than it holds runs the slots set now.
const int kMaxNesting = 8;
thread_local unsigned t_ran[kMaxNesting];
thread_local int t_depth = 0;

unsigned slots_set() {
    unsigned mask = 0;
    for (int i = 0; i < SLOT_COUNT; ++i)
        if (s_slots[i].set.load(std::memory_order_acquire)) mask |= 1u << i;
    return mask;
}

unsigned pop_ran() {
    const int depth = --t_depth;
    return depth >= 0 && depth < kMaxNesting ? t_ran[depth] : slots_set();
}

void prepare_fork() {
    const unsigned mask = slots_set();
    for (int i = SLOT_COUNT - 1; i >= 0; --i) {
        if ((mask & (1u << i)) == 0) continue;
        const Hook hook = s_slots[i].prepare.load(std::memory_order_relaxed);
        if (hook != nullptr) hook();
    }
    // Pushed after the hooks: a nested fork inside one pushes and pops its own.
    if (t_depth >= 0 && t_depth < kMaxNesting) t_ran[t_depth] = mask;
    ++t_depth;
}

// The parent or child hooks of the slots this fork's prepare ran, from the
// first slot up.
void run_after_fork(std::atomic<Hook> Hooks::*which) {
    const unsigned mask = pop_ran();
    for (int i = 0; i < SLOT_COUNT; ++i) {
        if ((mask & (1u << i)) == 0) continue;
        const Hook hook = (s_slots[i].*which).load(std::memory_order_relaxed);
        if (hook != nullptr) hook();
    }
}

void parent_after_fork() { run_after_fork(&Hooks::parent); }

void child_after_fork() {
    // First: a hook below may already ask which process this is.
    s_generation.fetch_add(1, std::memory_order_relaxed);
    run_after_fork(&Hooks::child);
}

void register_handlers() {
    s_register_err = pthread_atfork(&prepare_fork, &parent_after_fork, &child_after_fork);
}

}  // namespace

int set(Slot slot, Hook prepare, Hook parent, Hook child) {
    Hooks& hooks = s_slots[slot];
    if (!hooks.set.load(std::memory_order_acquire)) {
        hooks.prepare.store(prepare, std::memory_order_relaxed);
        hooks.parent.store(parent, std::memory_order_relaxed);
        hooks.child.store(child, std::memory_order_relaxed);
        hooks.set.store(true, std::memory_order_release);
    }
    pthread_once(&s_once, &register_handlers);
    return s_register_err;
}

}  // namespace sys_fork_hooks

ProcessMark sys_process_mark() {
    pthread_once(&sys_fork_hooks::s_once, &sys_fork_hooks::register_handlers);
    return ProcessMark{static_cast<int32_t>(::getpid()), sys_fork_generation()};
}

uint32_t sys_fork_generation() {
    return sys_fork_hooks::s_generation.load(std::memory_order_relaxed);
}

}  // namespace vorn
