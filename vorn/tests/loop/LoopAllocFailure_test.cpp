// Event loops and the epoll readiness manager under allocation failures: a
// registration or a loop construction that cannot allocate passes
// std::bad_alloc on and leaves nothing behind (no record, no epoll
// registration, no descriptor), and removing registrations or destroying a
// loop allocates nothing, so a destructor never meets a failure (also one
// that a deferred call of the loop begins, with calls still to run), save
// the warning of a loop destroyed with registrations left, which is lost
// when its line cannot be allocated. Allocations
// of the calling thread are made to fail (or counted) through a global
// operator new of this file (its own executable).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <new>
#include <string>

#include "qv_alloc_failure.h"
#include "qv_socket_test_util.h"
#include "vorn/gen1/vorn_Selector.h"
#include "vorn/loop/vorn_EpollSocketManager.h"
#include "vorn/loop/vorn_Selector2.h"

void* operator new(std::size_t size) { return qv_test::failing_new(size); }
QV_FAILING_NEW_COMPANIONS

namespace {

using vorn::EpollSocketManager;
using vorn::sys_socket_t;
using vorn::sys_time_t;

void count_event(sys_socket_t, sys_time_t, void* closure) { ++*static_cast<int*>(closure); }

// Allocations the calling thread makes while `call` runs.
unsigned long allocations_of(const std::function<void()>& call) {
    const unsigned long before = qv_test::t_allocations;
    call();
    return qv_test::t_allocations - before;
}

// Each allocation of a first registration (read or write) fails in turn:
// the counts stay, the direction is not set, and the descriptor is not left
// in the epoll set (a registration made afterwards succeeds, and its
// callback runs for the descriptor's event).
TEST(LoopAllocFailure, FailedRegistrationLeavesNothingBehind) {
    for (const bool reading : {true, false}) {
        const std::string dir = reading ? "read" : "write";
        EpollSocketManager mgr;
        qv_test::TcpPair pair = qv_test::make_local_pair();
        const sys_socket_t fd = pair.client.get();
        ASSERT_EQ(1, ::write(pair.server.get(), "x", 1));
        int events = 0;
        const auto add = [&] {
            return reading ? mgr.add_read_notify(fd, &count_event, &events)
                           : mgr.add_write_notify(fd, &count_event, &events);
        };
        const int failures = qv_test::sweep_allocation_failures(
            [&] {
                if (HasFailure()) return;  // a state left broken: one report is enough
                ASSERT_EQ(add(), 0) << dir;
                mgr.remove(fd);
            },
            [&](long n) {
                const std::string at = dir + " registration's allocation " + std::to_string(n);
                EXPECT_EQ(mgr.input_size(), 0u) << at;
                EXPECT_EQ(mgr.output_size(), 0u) << at;
                EXPECT_FALSE(mgr.is_read_notify_set(fd) || mgr.is_write_notify_set(fd)) << at;
                ASSERT_EQ(add(), 0) << at;
                ASSERT_EQ(mgr.poll(0), 0) << at;
                mgr.dispatch(0);
                EXPECT_EQ(events, 1) << at;
                events = 0;
                mgr.remove(fd);
            });
        EXPECT_GT(failures, 0) << dir;
    }
}

// A loop whose construction fails at any allocation passes the failure on
// and closes every descriptor it opened (its epoll set and wake-up pipe).
TEST(LoopAllocFailure, FailedLoopConstructionClosesWhatItOpened) {
    const std::function<void*()> makers[] = {
        [] { return static_cast<void*>(new vorn::Selector2(false)); },
        [] { return static_cast<void*>(new vorn::Selector(true)); },
    };
    const char* names[] = {"Selector2", "Selector"};
    for (int i = 0; i < 2; ++i) {
        const int open_before = qv_test::open_fd_count();
        void* made = nullptr;
        const int failures = qv_test::sweep_allocation_failures(
            [&] { made = makers[i](); },
            [&](long n) {
                EXPECT_EQ(qv_test::open_fd_count(), open_before)
                    << names[i] << " construction's allocation " << n;
            });
        EXPECT_GT(failures, 0) << names[i];
        ASSERT_NE(made, nullptr) << names[i];
        if (i == 0)
            delete static_cast<vorn::Selector2*>(made);
        else
            delete static_cast<vorn::Selector*>(made);
        EXPECT_EQ(qv_test::open_fd_count(), open_before) << names[i];
    }
}

// Removing registrations allocates nothing, however many wait for the end
// of the next dispatch; the removed records still go with that dispatch.
TEST(LoopAllocFailure, RemovalAllocatesNothing) {
    EpollSocketManager mgr;
    qv_test::TcpPair pairs[3] = {qv_test::make_local_pair(), qv_test::make_local_pair(),
                                 qv_test::make_local_pair()};
    int events = 0;
    for (auto& p : pairs) {
        ASSERT_EQ(mgr.add_read_notify(p.client.get(), &count_event, &events), 0);
        ASSERT_EQ(mgr.add_write_notify(p.client.get(), &count_event, &events), 0);
    }
    EXPECT_EQ(allocations_of([&] {
                  mgr.remove_read_notify(pairs[0].client.get());
                  mgr.remove_write_notify(pairs[0].client.get());
                  mgr.remove(pairs[1].client.get());
                  mgr.remove(pairs[2].client.get());
              }),
              0u);
    EXPECT_EQ(mgr.input_size(), 0u);
    EXPECT_EQ(mgr.output_size(), 0u);
    ASSERT_EQ(mgr.poll(0), 0);
    mgr.dispatch(0);
    EXPECT_EQ(events, 0);
    // Registered again (fresh records) and removed once more before the
    // manager goes: the destructor frees what waits for a dispatch.
    for (auto& p : pairs) ASSERT_EQ(mgr.add_read_notify(p.client.get(), &count_event, &events), 0);
    EXPECT_EQ(allocations_of([&] {
                  for (auto& p : pairs) mgr.remove(p.client.get());
              }),
              0u);
}

// Destroying a loop allocates nothing: one never run, and one that ran
// passes and removed a registration in its last one (both generations).
TEST(LoopAllocFailure, LoopDestructionAllocatesNothing) {
    {
        auto* loop = new vorn::Selector2(false);
        EXPECT_EQ(allocations_of([&] { delete loop; }), 0u) << "Selector2 never run";
    }
    {
        auto* loop = new vorn::Selector(true);
        EXPECT_EQ(allocations_of([&] { delete loop; }), 0u) << "Selector never run";
    }
    auto* loop = new vorn::Selector2(false);
    qv_test::TcpPair pair = qv_test::make_local_pair();
    int events = 0;
    ASSERT_EQ(loop->add_write_notify(pair.client.get(), &count_event, &events), 0);
    int code = 0;
    ASSERT_EQ(loop->dispatch(0, &code), 0);
    EXPECT_EQ(events, 1);
    loop->remove_write_notify(pair.client.get());
    EXPECT_EQ(allocations_of([&] { delete loop; }), 0u) << "Selector2 after passes";
}

void no_timer(unsigned, void*, long, int) {}

// Deletes `loop` with this thread's n-th allocation from now on failing;
// whether that failure was met. *allocations: the deletion's count.
bool delete_failing_at(vorn::Selector2* loop, long n, unsigned long* allocations) {
    qv_test::fail_allocation(n);
    const unsigned long before = qv_test::t_allocations;
    delete loop;
    *allocations = qv_test::t_allocations - before;
    const bool fired = qv_test::t_allocations_before_failure == 0;
    qv_test::fail_allocation(0);
    return fired;
}

// A loop destroyed with a registration and a timer left, each allocation of
// its destruction failing in turn: the warning's line is lost when it cannot
// be allocated, and the destruction completes (its descriptors closed).
TEST(LoopAllocFailure, LoopWithSubscriptionsLeftIsDestroyedWhateverFails) {
    qv_test::TcpPair pair = qv_test::make_local_pair();
    const int open_before = qv_test::open_fd_count();
    int events = 0;
    long failures = 0;
    for (long n = 1;; ++n) {
        ASSERT_LE(n, 100);
        auto* loop = new vorn::Selector2(false);
        unsigned id = 0;
        ASSERT_EQ(loop->add_timer(1000, &no_timer, nullptr, &id), 0);
        ASSERT_EQ(loop->add_read_notify(pair.client.get(), &count_event, &events), 0);
        unsigned long allocations = 0;
        const bool fired = delete_failing_at(loop, n, &allocations);
        EXPECT_EQ(qv_test::open_fd_count(), open_before) << "allocation " << n;
        if (!fired) break;
        ++failures;
    }
    EXPECT_GT(failures, 0);  // the warning allocates: its failures were met
}

// A loop deleted by one of its deferred calls, with the destruction's n-th
// allocation failing; what ran, in order, noted without allocating.
struct BatchRun;
struct BatchStep {
    BatchRun* run;
    char name;
};
struct BatchRun {
    long fail_at = 0;
    bool failure_fired = false;
    unsigned long allocations = 0;  // the destruction's
    char ran[16] = {};
    size_t count = 0;
    BatchStep a{this, 'A'}, d{this, 'D'}, b{this, 'B'}, p{this, 'P'}, q{this, 'Q'}, r{this, 'R'};
    BatchStep refused{this, '!'};
};

void note_step(vorn::Selector2*, void* closure) {
    const BatchStep* step = static_cast<BatchStep*>(closure);
    if (step->run->count + 1 < sizeof(step->run->ran))
        step->run->ran[step->run->count++] = step->name;
}

// Queues Q (plain) and R (posted) behind the batch that runs it.
void queue_two_more(vorn::Selector2* loop, void* closure) {
    note_step(loop, closure);
    BatchRun* run = static_cast<BatchStep*>(closure)->run;
    loop->add_deferred_call(&note_step, &run->q);
    if (loop->post_deferred_call(&note_step, &run->r) != 0) note_step(loop, &run->refused);
}

void destroy_own_loop(vorn::Selector2* loop, void* closure) {
    note_step(loop, closure);
    BatchRun* run = static_cast<BatchStep*>(closure)->run;
    run->failure_fired = delete_failing_at(loop, run->fail_at, &run->allocations);
}

// A loop deleted by its own deferred call, with calls behind it in the same
// batch (B plain, P posted) and queued since (Q plain, R posted), and each
// allocation of that destruction failing in turn: nothing ends the process,
// and every call runs once; the batch's calls not started go ahead of the
// queue, and with a worker pool the posted calls run first, before its
// shutdown. The destruction allocates nothing at all.
TEST(LoopAllocFailure, LoopDeletedByItsOwnDeferredCallRunsEveryCallOnce) {
    struct Case {
        const char* name;
        bool pool;
        bool calls_behind;
        const char* order;
    };
    const Case cases[] = {
        {"no pool", false, true, "ADBPQR"},
        {"worker pool", true, true, "ADPRBQ"},
        {"worker pool, nothing behind in the batch", true, false, "ADRQ"},
    };
    for (const Case& c : cases) {
        for (long n = 1;; ++n) {
            ASSERT_LE(n, 100) << c.name;
            BatchRun run;
            run.fail_at = n;
            auto* loop = new vorn::Selector2(false);
            if (c.pool) {
                ASSERT_NE(loop->get_apc_scheduler(), nullptr);
            }
            loop->add_deferred_call(&queue_two_more, &run.a);
            loop->add_deferred_call(&destroy_own_loop, &run.d);
            if (c.calls_behind) {
                loop->add_deferred_call(&note_step, &run.b);
                ASSERT_EQ(loop->post_deferred_call(&note_step, &run.p), 0);
            }
            int code = 0;
            EXPECT_EQ(loop->dispatch(0, &code), 0) << c.name;
            const std::string at = std::string(c.name) + ", allocation " + std::to_string(n);
            EXPECT_STREQ(run.ran, c.order) << at;
            if (!run.failure_fired) {
                EXPECT_EQ(run.allocations, 0u) << c.name;
                break;
            }
        }
    }
}

}  // namespace
