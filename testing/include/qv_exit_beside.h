// exit() from a thread that does not own a running event loop: the loop is
// kept busy (a 2 ms timer, or a deferred call that re-adds itself) and, once
// its owner has run a few of those callbacks, another thread (one of its own,
// or a task of a pool) calls exit(). For the tests of the exit clean-up
// against a loop that is still being dispatched; one per process.
#pragma once

#include <atomic>
#include <cstdlib>
#include <thread>

#include "vorn/loop/vorn_APCScheduler.h"
#include "vorn/loop/vorn_Selector2.h"

namespace qv_test {

namespace exit_beside_detail {

struct State {
    std::atomic<int> passes{0};
    int code = 0;
    void (*on_pass)() = nullptr;
};
inline State& state() {
    static State* s = new State;  // reachable to the end: threads use it during the exit
    return *s;
}
inline void pass() {
    if (state().on_pass != nullptr) state().on_pass();
    ++state().passes;
}
inline void tick(unsigned, void*, vorn::sys_time_t, int) { pass(); }
inline void readds(vorn::Selector2* loop, void*) {
    pass();
    loop->add_deferred_call(&readds, nullptr);
}
inline void exit_once_the_owner_runs() {
    while (state().passes.load() < 3) std::this_thread::yield();
    std::exit(state().code);
}
struct ExitsFromExecute : vorn::apc {
    using vorn::apc::apc;
    void execute() override { exit_once_the_owner_runs(); }
};

}  // namespace exit_beside_detail

// Before the owner runs `loop` (on the owner, or before the loop has one):
// keeps it busy with a timer (`timer`) or a re-added deferred call, each of
// whose runs calls `on_pass` (may be null) on the owner; once three have
// run, exit(code) is called by a task of `pool` when it is not null, else by
// a thread of its own.
inline void start_exit_beside_the_owner(vorn::Selector2* loop, bool timer, vorn::APCScheduler* pool,
                                        int code, void (*on_pass)()) {
    namespace d = exit_beside_detail;
    d::state().code = code;
    d::state().on_pass = on_pass;
    unsigned id;
    if (timer)
        loop->add_timer(2, &d::tick, nullptr, &id);
    else
        loop->add_deferred_call(&d::readds, nullptr);
    if (pool != nullptr)
        (new d::ExitsFromExecute(pool))->schedule();
    else
        std::thread(&d::exit_once_the_owner_runs).detach();
}

}  // namespace qv_test
