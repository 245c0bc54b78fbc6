// Event loops on one thread: pass order, wait bounds from timers, exit codes,
// deferred calls (also when one throws), signals, at-destruct calls,
// emptiness, statistics text and destruction warnings, the default loops at
// exit (also from a thread beside the running owner); both generations where
// they behave alike.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qv_exit_beside.h"
#include "qv_hang_guard.h"
#include "qv_log_capture.h"
#include "qv_socket_test_util.h"
#include "vorn/gen1/vorn_Selector.h"
#include "vorn/loop/internal/vorn_ExitSignalGate.h"
#include "vorn/loop/vorn_APCScheduler.h"
#include "vorn/loop/vorn_Selector2.h"
#include "vorn/sys/vorn_Lockable.h"
#include "vorn/sys/vorn_sys_mutex.h"

namespace {

using Clock = std::chrono::steady_clock;
using qv_test::Fd;
using vorn::Selector;
using vorn::Selector2;
using vorn::sys_socket_t;
using vorn::sys_time_t;

// The calls a test observed, in order.
std::vector<std::string>& selector_trail() {
    static std::vector<std::string> t;
    return t;
}

template <class L>
void note_deferred(L*, void* closure) {
    selector_trail().push_back(static_cast<const char*>(closure));
}
void note_timer(unsigned, void* closure, sys_time_t, int) {
    selector_trail().push_back(static_cast<const char*>(closure));
}
void note_socket(sys_socket_t, sys_time_t, void* closure) {
    selector_trail().push_back(static_cast<const char*>(closure));
}
void note_destruct(void* closure) { selector_trail().push_back(static_cast<const char*>(closure)); }

long ms_since(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

template <class L>
class BothLoops : public ::testing::Test {
protected:
    void SetUp() override { selector_trail().clear(); }
};
typedef ::testing::Types<Selector2, Selector> Loops;
TYPED_TEST_SUITE(BothLoops, Loops);

template <class L>
void one_shot(unsigned id, void* loop, sys_time_t, int) {
    selector_trail().push_back("timer");
    static_cast<L*>(loop)->remove_timer(id);
}

TYPED_TEST(BothLoops, DispatchZeroRunsDueTimersAndDeferredCallsWithoutWaiting) {
    for (bool locking : {false, true}) {
        selector_trail().clear();
        TypeParam loop(locking);
        EXPECT_EQ(locking, loop.always_locks());
        unsigned id;
        ASSERT_EQ(0, loop.add_timer(0, one_shot<TypeParam>, &loop, &id));
        loop.add_deferred_call(note_deferred<TypeParam>, const_cast<char*>("deferred"));
        const auto start = Clock::now();
        int code = -5;
        EXPECT_EQ(0, loop.dispatch(0, &code));
        EXPECT_LT(ms_since(start), 2000);
        EXPECT_EQ(-5, code);
        EXPECT_EQ((std::vector<std::string>{"timer", "deferred"}), selector_trail());
        EXPECT_EQ(22, loop.remove_timer(id));
    }
}

TYPED_TEST(BothLoops, WaitIsBoundedByTheFirstTimerAndByTheCallersLimit) {
    TypeParam loop(false);
    unsigned id;
    ASSERT_EQ(0, loop.add_timer(30, note_timer, const_cast<char*>("t30"), &id));
    auto start = Clock::now();
    // Returns once the 30 ms timer is due, not after 5 s.
    while (selector_trail().empty() && ms_since(start) < 4000)
        EXPECT_EQ(0, loop.dispatch(5000, nullptr));
    EXPECT_LT(ms_since(start), 4000);
    EXPECT_EQ(std::vector<std::string>{"t30"}, selector_trail());
    loop.remove_timer(id);

    ASSERT_EQ(0, loop.add_timer(60000, note_timer, const_cast<char*>("late"), &id));
    start = Clock::now();
    EXPECT_EQ(0, loop.dispatch(10, nullptr));
    EXPECT_LT(ms_since(start), 2000);
    EXPECT_EQ(1u, selector_trail().size());
    loop.remove_timer(id);
}

template <class L>
struct ExitFromTimer {
    L* loop;
    static void fire(unsigned id, void* closure, sys_time_t, int) {
        ExitFromTimer* self = static_cast<ExitFromTimer*>(closure);
        self->loop->exit(7);
        self->loop->remove_timer(id);
        self->loop->add_deferred_call(note_deferred<L>, const_cast<char*>("same pass"));
    }
};

TYPED_TEST(BothLoops, ExitFromATimerEndsTheNextPassWithTheCode) {
    TypeParam loop(false);
    Fd pair_a, pair_b;
    int sv[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    pair_a.reset(sv[0]);
    pair_b.reset(sv[1]);
    ASSERT_EQ(1, ::write(pair_b.get(), "x", 1));
    ASSERT_EQ(0, loop.add_read_notify(pair_a.get(), note_socket, const_cast<char*>("socket")));
    ExitFromTimer<TypeParam> exiter{&loop};
    unsigned id;
    ASSERT_EQ(0, loop.add_timer(0, &ExitFromTimer<TypeParam>::fire, &exiter, &id));
    int code = 0;
    EXPECT_EQ(0, loop.dispatch(1000, &code));
    EXPECT_EQ((std::vector<std::string>{"socket", "same pass"}), selector_trail());
    EXPECT_EQ(0, code);
    EXPECT_EQ(-1, loop.dispatch(1000, &code));
    EXPECT_EQ(7, code);
    loop.remove(pair_a.get());

    // Through main_loop: 0, and the loop has no owner afterwards.
    loop.add_deferred_call([](TypeParam* l, void*) { l->exit(9); }, nullptr);
    code = 0;
    EXPECT_EQ(0, loop.main_loop(&code));
    EXPECT_EQ(9, code);
    EXPECT_EQ(0u, static_cast<unsigned long>(loop.get_thread_owner()));
}

TYPED_TEST(BothLoops, ExitBeforeTheFirstPassReturnsAtOnceAfterTheDeferredCalls) {
    TypeParam loop(true);
    loop.exit(3);
    loop.add_deferred_call(note_deferred<TypeParam>, const_cast<char*>("deferred"));
    int code = 0;
    EXPECT_EQ(-1, loop.dispatch(-1, &code));
    EXPECT_EQ(3, code);
    EXPECT_EQ(std::vector<std::string>{"deferred"}, selector_trail());
}

template <class L>
void chain_first(L* loop, void*) {
    selector_trail().push_back("first");
    loop->add_deferred_call(note_deferred<L>, const_cast<char*>("second"));
}

TYPED_TEST(BothLoops, DeferredCallAddedByADeferredCallRunsInTheNextPassWithoutWaiting) {
    TypeParam loop(false);
    loop.add_deferred_call(chain_first<TypeParam>, nullptr);
    EXPECT_EQ(0, loop.dispatch(0, nullptr));
    EXPECT_EQ(std::vector<std::string>{"first"}, selector_trail());
    const auto start = Clock::now();
    EXPECT_EQ(0, loop.dispatch(-1, nullptr));  // the wake-up byte ends the wait
    EXPECT_LT(ms_since(start), 2000);
    EXPECT_EQ((std::vector<std::string>{"first", "second"}), selector_trail());
}

template <class L>
void throw_deferred(L*, void*) {
    selector_trail().push_back("throws");
    throw std::runtime_error("deferred failed");
}

TYPED_TEST(BothLoops, DeferredCallsAfterAThrowingOneRunInTheNextBatchFirst) {
    TypeParam loop(false);
    loop.add_deferred_call(note_deferred<TypeParam>, const_cast<char*>("a"));
    loop.add_deferred_call(throw_deferred<TypeParam>, nullptr);
    loop.add_deferred_call(note_deferred<TypeParam>, const_cast<char*>("b"));
    loop.add_deferred_call(note_deferred<TypeParam>, const_cast<char*>("c"));
    EXPECT_THROW(loop.dispatch(0, nullptr), std::runtime_error);
    EXPECT_EQ((std::vector<std::string>{"a", "throws"}), selector_trail());
    loop.add_deferred_call(note_deferred<TypeParam>, const_cast<char*>("d"));
    const auto start = Clock::now();
    EXPECT_EQ(0, loop.dispatch(-1, nullptr));
    EXPECT_LT(ms_since(start), 2000);
    EXPECT_EQ((std::vector<std::string>{"a", "throws", "b", "c", "d"}), selector_trail());
}

template <class L>
void queue_from_timer(unsigned id, void* loop, sys_time_t, int) {
    L* l = static_cast<L*>(loop);
    l->remove_timer(id);
    l->add_deferred_call(note_deferred<L>, const_cast<char*>("queued"));
}
void throw_socket(sys_socket_t, sys_time_t, void*) { throw std::runtime_error("socket failed"); }

// A call the owner queues from a timer callback of a pass whose socket
// callback then throws still wakes the next pass, also while the caller holds
// the process-wide lock around it.
TYPED_TEST(BothLoops, CallQueuedInAPassThatThrowsWakesTheNextPass) {
    TypeParam loop(false);
    int sv[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    const Fd a(sv[0]), b(sv[1]);
    ASSERT_EQ(1, ::write(b.get(), "x", 1));
    ASSERT_EQ(0, loop.add_read_notify(a.get(), throw_socket, nullptr));
    unsigned id;
    ASSERT_EQ(0, loop.add_timer(0, queue_from_timer<TypeParam>, &loop, &id));
    vorn::ScopedLock<pthread_mutex_t> held(vorn::vorn_global_lock_r);
    EXPECT_THROW(loop.dispatch(0, nullptr), std::runtime_error);
    loop.remove_read_notify(a.get());
    const auto start = Clock::now();
    EXPECT_EQ(0, loop.dispatch(3000, nullptr));
    EXPECT_LT(ms_since(start), 2000);
    EXPECT_EQ(std::vector<std::string>{"queued"}, selector_trail());
}

TYPED_TEST(BothLoops, ThrowingTimerLeavesDispatchAndTheLoopKeepsItsOwnerAndState) {
    TypeParam loop(true);
    unsigned id;
    ASSERT_EQ(0, loop.add_timer(
                     0, [](unsigned, void*, sys_time_t, int) { throw std::logic_error("timer"); },
                     nullptr, &id));
    EXPECT_THROW(loop.dispatch(0, nullptr), std::logic_error);
    EXPECT_TRUE(pthread_equal(pthread_self(), loop.get_thread_owner()));
    // The global lock was released on the way out: it is free for a new pass.
    EXPECT_EQ(0, loop.remove_timer(id));
    EXPECT_TRUE(loop.is_empty());
}

TYPED_TEST(BothLoops, EmptinessCountsOnlySocketsAndTimers) {
    TypeParam loop(false);
    EXPECT_TRUE(loop.is_empty());
    loop.add_deferred_call(note_deferred<TypeParam>, const_cast<char*>("x"));
    loop.at_destruct(note_destruct, const_cast<char*>("y"));
    EXPECT_TRUE(loop.is_empty());
    unsigned id;
    loop.add_timer(100, note_timer, nullptr, &id);
    EXPECT_FALSE(loop.is_empty());
    loop.remove_timer(id);
    int sv[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    Fd a(sv[0]), b(sv[1]);
    ASSERT_EQ(0, loop.add_write_notify(a.get(), note_socket, nullptr));
    EXPECT_TRUE(loop.is_write_notify_set(a.get()));
    EXPECT_FALSE(loop.is_read_notify_set(a.get()));
    EXPECT_EQ(17, loop.add_write_notify(a.get(), note_socket, nullptr));
    EXPECT_FALSE(loop.is_empty());
    loop.remove(a.get());
    EXPECT_TRUE(loop.is_empty());
}

TYPED_TEST(BothLoops, PrintStatsWritesTheTimers) {
    TypeParam loop(false);
    unsigned a, b;
    loop.add_timer(100, note_timer, nullptr, &a);
    loop.add_timer(300, note_timer, nullptr, &b);
    std::ostringstream os;
    loop.print_stats(os);
    EXPECT_EQ("Timers: 0/100/100|1/200/300|\n", os.str());
    loop.remove_timer(a);
    loop.remove_timer(b);
}

TYPED_TEST(BothLoops, DestructionRunsDeferredCallsThenAtDestructCallsLastFirst) {
    qv_test::LogCapture log(vorn::VORN_LOG_WARN);
    {
        TypeParam loop(false);
        loop.at_destruct(note_destruct, const_cast<char*>("A"));
        loop.at_destruct(note_destruct, const_cast<char*>("B"));
        loop.add_deferred_call(note_deferred<TypeParam>, const_cast<char*>("deferred"));
    }
    EXPECT_EQ((std::vector<std::string>{"deferred", "B", "A"}), selector_trail());
    EXPECT_TRUE(log.lines().empty());
}

TYPED_TEST(BothLoops, DeferredCallAddedAfterTheLastBatchNeverRuns) {
    static TypeParam* s_loop = nullptr;
    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    {
        TypeParam loop(false);
        s_loop = &loop;
        loop.at_destruct(
            [](void*) {
                s_loop->add_deferred_call(note_deferred<TypeParam>, const_cast<char*>("late"));
            },
            nullptr);
    }
    EXPECT_TRUE(selector_trail().empty());
    // The wake-up pipe is closed by then.
    ASSERT_EQ(1u, log.lines().size());
    EXPECT_EQ(
        "Strange behavoir on Selector's internal pipe! sys_write() err  = 9, bytes written = 0",
        log.lines()[0]);
}

TYPED_TEST(BothLoops, DestroyingALoopWithRegistrationsWarnsAndCompletes) {
    qv_test::LogCapture log(vorn::VORN_LOG_WARN);
    int sv[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    Fd a(sv[0]), b(sv[1]);
    {
        TypeParam loop(false);
        ASSERT_EQ(0, loop.add_read_notify(a.get(), note_socket, nullptr));
    }
    EXPECT_EQ((std::vector<std::string>{
                  "Selector being destroyed with subscriptions,  this program may crash!!",
                  "Selector destroyed with subscriptions, program may crash!!"}),
              log.lines());
}

TYPED_TEST(BothLoops, SlowPassIsReported) {
    qv_test::LogCapture log(vorn::VORN_LOG_WARN);
    TypeParam loop(false);
    unsigned id;
    ASSERT_EQ(0, loop.add_timer(
                     0,
                     [](unsigned tid, void* l, sys_time_t, int) {
                         static_cast<TypeParam*>(l)->remove_timer(tid);
                         ::usleep(650 * 1000);
                     },
                     &loop, &id));
    EXPECT_EQ(0, loop.dispatch(0, nullptr));
    ASSERT_EQ(1u, log.lines().size());
    const std::string& line = log.lines()[0];
    EXPECT_EQ(0u, line.find("Selector: Socket callbacks took "));
    EXPECT_NE(std::string::npos, line.find(" milliseconds!!"));
}

TYPED_TEST(BothLoops, ManyWakeUpsAreDrainedAndEveryDeferredCallRuns) {
    TypeParam loop(false);
    static int s_count;
    s_count = 0;
    for (int i = 0; i < 5000; ++i)
        loop.add_deferred_call([](TypeParam*, void*) { ++s_count; }, nullptr);
    EXPECT_EQ(0, loop.dispatch(0, nullptr));
    EXPECT_EQ(5000, s_count);
    // The pipe is empty again: a pass with nothing to do waits its full limit.
    const auto start = Clock::now();
    EXPECT_EQ(0, loop.dispatch(50, nullptr));
    EXPECT_GE(ms_since(start), 40);
}

TYPED_TEST(BothLoops, DestroyingTheLoopInsideASocketCallbackEndsThePass) {
    static TypeParam* s_loop;
    s_loop = new TypeParam(false);
    int sv[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    Fd a(sv[0]), b(sv[1]);
    ASSERT_EQ(1, ::write(b.get(), "x", 1));
    ASSERT_EQ(0, s_loop->add_read_notify(
                     a.get(),
                     [](sys_socket_t s, sys_time_t, void*) {
                         s_loop->remove_read_notify(s);
                         delete s_loop;
                         s_loop = nullptr;
                     },
                     nullptr));
    s_loop->add_deferred_call(note_deferred<TypeParam>, const_cast<char*>("deferred"));
    EXPECT_EQ(0, s_loop->dispatch(1000, nullptr));
    // The loop's own destruction ran the deferred call.
    EXPECT_EQ(std::vector<std::string>{"deferred"}, selector_trail());
}

// A timer callback may destroy its loop too; a second timer due in the same
// pass never runs (AddressSanitizer sees the timer walk go on otherwise).
TYPED_TEST(BothLoops, DestroyingTheLoopInsideATimerCallbackEndsThePass) {
    static TypeParam* s_loop;
    s_loop = new TypeParam(false);
    unsigned first, second;
    ASSERT_EQ(0, s_loop->add_timer(0, note_timer, const_cast<char*>("other"), &second));
    ASSERT_EQ(0, s_loop->add_timer(
                     0,
                     [](unsigned, void*, sys_time_t, int) {
                         selector_trail().push_back("deletes");
                         delete s_loop;
                     },
                     nullptr, &first));
    s_loop->add_deferred_call(note_deferred<TypeParam>, const_cast<char*>("deferred"));
    EXPECT_EQ(0, s_loop->dispatch(0, nullptr));
    EXPECT_EQ((std::vector<std::string>{"deletes", "deferred"}), selector_trail());
}

template <class L>
void delete_own_loop(L* loop, void*) {
    selector_trail().push_back("deletes");
    delete loop;
}

// The descriptors of the process's epoll sets.
std::vector<int> epoll_descriptors() {
    std::vector<int> fds;
    for (int fd = 0; fd < 1024; ++fd) {
        char link[64], target[64] = {};
        std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
        const ssize_t n = ::readlink(link, target, sizeof(target) - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == "anon_inode:[eventpoll]")
            fds.push_back(fd);
    }
    return fds;
}

// A deferred call that deletes its own loop, in each pass that runs a batch
// besides the normal one: the exit pass and the pass whose wait failed (its
// epoll descriptor replaced by a file that is none). The calls queued behind
// it run with the loop's destruction; nothing touches the loop afterwards
// (AddressSanitizer sees the batch lock the freed queue otherwise).
TYPED_TEST(BothLoops, DeferredCallDeletingItsLoopEndsTheExitAndWaitErrorPasses) {
    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    TypeParam* loop = new TypeParam(false);
    loop->exit(4);
    loop->add_deferred_call(delete_own_loop<TypeParam>, nullptr);
    loop->add_deferred_call(note_deferred<TypeParam>, const_cast<char*>("after"));
    int code = 0;
    EXPECT_EQ(-1, loop->dispatch(-1, &code));
    EXPECT_EQ(4, code);
    EXPECT_EQ((std::vector<std::string>{"deletes", "after"}), selector_trail());

    selector_trail().clear();
    const std::vector<int> before = epoll_descriptors();
    loop = new TypeParam(false);
    std::vector<int> made = epoll_descriptors();
    for (int fd : before) made.erase(std::remove(made.begin(), made.end(), fd), made.end());
    ASSERT_EQ(1u, made.size());
    const Fd null_file(::open("/dev/null", O_RDONLY));
    ASSERT_EQ(made[0], ::dup2(null_file.get(), made[0]));
    loop->add_deferred_call(delete_own_loop<TypeParam>, nullptr);
    loop->add_deferred_call(note_deferred<TypeParam>, const_cast<char*>("after"));
    EXPECT_EQ(22, loop->dispatch(0, nullptr));
    EXPECT_EQ((std::vector<std::string>{"deletes", "after"}), selector_trail());
    ASSERT_FALSE(log.lines().empty());
    EXPECT_EQ("Selector: returned on errno 22", log.lines()[0]);
}

// main_loop runs the passes: a deferred call that deletes the loop, in the
// exit pass or in a pass before any exit, ends main_loop, which touches the
// loop no more (AddressSanitizer sees it clear the owner, or start the next
// pass, on the freed loop otherwise).
TYPED_TEST(BothLoops, DeferredCallDeletingItsLoopEndsMainLoop) {
    for (bool exit_first : {true, false}) {
        SCOPED_TRACE(exit_first);
        selector_trail().clear();
        TypeParam* loop = new TypeParam(false);
        if (exit_first) loop->exit(4);
        loop->add_deferred_call(delete_own_loop<TypeParam>, nullptr);
        loop->add_deferred_call(note_deferred<TypeParam>, const_cast<char*>("after"));
        int code = 0;
        EXPECT_EQ(0, loop->main_loop(&code));
        EXPECT_EQ(exit_first ? 4 : 0, code);
        EXPECT_EQ((std::vector<std::string>{"deletes", "after"}), selector_trail());
    }
}

class Signals : public ::testing::Test {
protected:
    void SetUp() override { selector_trail().clear(); }
    static void on_signal(int n, void*) { selector_trail().push_back(std::to_string(n)); }
};

TEST_F(Signals, EachRaisedSignalIsDeliveredOncePerPassLowestFirst) {
    Selector2 loop(false);
    loop.set_signal_handler(on_signal, nullptr);
    loop.raise_signal(5);
    loop.raise_signal(5);
    loop.raise_signal(5);
    loop.raise_signal(3);
    loop.raise_signal(1);
    loop.raise_signal(0);
    loop.raise_signal(33);
    loop.raise_signal(-1);
    loop.raise_signal(32);
    EXPECT_EQ(0, loop.dispatch(1000, nullptr));
    EXPECT_EQ((std::vector<std::string>{"1", "3", "5", "32"}), selector_trail());
}

TEST_F(Signals, SignalRaisedWithoutHandlerIsDropped) {
    Selector2 loop(false);
    loop.raise_signal(4);
    EXPECT_EQ(0, loop.dispatch(1000, nullptr));
    loop.set_signal_handler(on_signal, nullptr);
    EXPECT_EQ(0, loop.dispatch(0, nullptr));
    EXPECT_TRUE(selector_trail().empty());
    // A raised signal ends a wait without limit.
    loop.raise_signal(2);
    EXPECT_EQ(0, loop.dispatch(-1, nullptr));
    EXPECT_EQ(std::vector<std::string>{"2"}, selector_trail());
}

TEST(Selector2Only, DispatchDeferredCallsRunsOneBatchAndCounts) {
    selector_trail().clear();
    Selector2 loop(false);
    loop.add_deferred_call(note_deferred<Selector2>, const_cast<char*>("1"));
    loop.add_deferred_call(chain_first<Selector2>, nullptr);
    EXPECT_EQ(2u, loop.dispatch_deferred_calls());
    EXPECT_EQ(1u, loop.dispatch_deferred_calls());
    EXPECT_EQ(0u, loop.dispatch_deferred_calls());
    EXPECT_EQ((std::vector<std::string>{"1", "first", "second"}), selector_trail());
}

// Run on demand, outside any pass: the batch ends with the call that
// deleted the loop; the call behind it runs with the destruction, which sees
// the loop closing.
TEST(Selector2Only, DispatchDeferredCallsEndsWithACallThatDeletesItsLoop) {
    selector_trail().clear();
    Selector2* loop = new Selector2(false);
    loop->add_deferred_call(note_deferred<Selector2>, const_cast<char*>("before"));
    loop->add_deferred_call(delete_own_loop<Selector2>, nullptr);
    loop->add_deferred_call(note_deferred<Selector2>, const_cast<char*>("after"));
    loop->add_deferred_call(
        [](Selector2* l, void*) {
            selector_trail().push_back(l->is_closing() ? "closing" : "open");
        },
        nullptr);
    EXPECT_EQ(2u, loop->dispatch_deferred_calls());
    EXPECT_EQ((std::vector<std::string>{"before", "deletes", "after", "closing"}),
              selector_trail());
}

TEST(DefaultLoops, EachGenerationHasOneWithItsMode) {
    Selector2* s2 = Selector2::get_default();
    EXPECT_EQ(s2, Selector2::get_default());
    EXPECT_FALSE(s2->always_locks());
    Selector* s1 = Selector::get_default();
    EXPECT_EQ(s1, Selector::get_default());
    EXPECT_TRUE(s1->always_locks());
}

TEST(DefaultLoops, DefaultSelector2IsDeletedAtExitAfterItsDeferredCalls) {
    EXPECT_EXIT(
        {
            Selector2::get_default()->at_destruct([](void*) { ::write(2, "destroyed\n", 10); },
                                                  nullptr);
            Selector2::get_default()->add_deferred_call(
                [](Selector2*, void*) { ::write(2, "deferred ran\n", 13); }, nullptr);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "deferred ran\ndestroyed");
}

// A pool built on the default loop whose task still runs at exit, and keeps
// reaching the loop once the clean-up has closed it: the clean-up runs the
// last deferred calls and the at-destruct callbacks but keeps the loop's
// memory, refusing the task's later calls (AddressSanitizer saw the task
// use the freed loop).
TEST(DefaultLoops, DefaultSelector2WithARunningPoolBuiltOnItIsClosedAndKept) {
    EXPECT_EXIT(
        {
            static std::atomic<bool> s_started{false};
            static std::atomic<bool> s_closed{false};
            static Selector2* s_loop = Selector2::get_default();
            struct ReachesTheLoop : vorn::apc {
                using vorn::apc::apc;
                void execute() override {
                    s_started.store(true);
                    while (!s_closed.load()) std::this_thread::yield();
                    for (;;)
                        s_loop->add_deferred_call([](Selector2*, void*) { std::abort(); }, nullptr);
                }
            };
            static vorn::APCScheduler* s_pool = new vorn::APCScheduler(s_loop);
            static ReachesTheLoop* s_task = new ReachesTheLoop(s_pool);
            s_task->schedule();
            // The task runs when exit comes (its worker's start line is out).
            while (!s_started.load()) std::this_thread::yield();
            s_loop->add_deferred_call([](Selector2*, void*) { ::write(2, "deferred ran\n", 13); },
                                      nullptr);
            s_loop->at_destruct(
                [](void*) {
                    ::write(2, "closed\n", 7);
                    s_closed.store(true);
                },
                nullptr);
            std::exit(0);
        },
        // A call the task adds after the close would abort: status 0 shows
        // none ran. A worker's log line may still follow the close.
        ::testing::ExitedWithCode(0), "deferred ran\nclosed\n");
}

// A handler inside the exit signal gate can be interrupted on its own thread
// by another signal whose handler exits: that frame never resumes, so the
// clean-up must not wait for it (the exit hung in the gate's wait).
TEST(DefaultLoops, ExitFromInsideTheSignalGateDoesNotWaitForItsOwnThread) {
    EXPECT_EXIT(
        {
            std::thread([] {
                // The fault hangs for ever; a loaded machine's exit may
                // take seconds.
                std::this_thread::sleep_for(std::chrono::seconds(30));
                ::write(2, "exit hung\n", 10);
                ::_exit(7);
            }).detach();
            Selector2::get_default()->at_destruct([](void*) { ::write(2, "destroyed\n", 10); },
                                                  nullptr);
            if (!vorn::exit_signal_gate::enter()) std::abort();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "destroyed\n");
}

// ---- exit() beside the default loop's owner ----

Selector2* g_owned_default = nullptr;

// On the owner, every pass: the default stays the loop it runs, also while
// another thread's exit cleans up.
void default_stays() {
    if (Selector2::get_default() == g_owned_default) return;
    if (::write(2, "a second default loop\n", 22) < 0) std::abort();
    ::_exit(3);
}

// In a child: the test thread runs the default loop's main_loop, kept busy
// by a 2 ms timer or by a deferred call that re-adds itself, and another
// thread (a plain one, or a worker of the loop's own pool) calls exit(5).
[[noreturn]] void exit_beside_the_owner(bool from_pool_task, bool timer) {
    // The fault hangs for ever; a loaded machine's exit may take seconds.
    static qv_test::HangGuard* s_guard = new qv_test::HangGuard("exit beside the owner", 30);
    (void)s_guard;
    g_owned_default = Selector2::get_default();
    g_owned_default->at_destruct(
        [](void*) {
            ::write(2, "destroyed\n", 10);
            ::_exit(6);
        },
        nullptr);
    qv_test::start_exit_beside_the_owner(
        g_owned_default, timer, from_pool_task ? g_owned_default->get_apc_scheduler() : nullptr, 5,
        &default_stays);
    g_owned_default->main_loop(nullptr);
    ::_exit(4);
}

// The exit clean-up leaves a default loop that another thread owns to that
// thread: no batch on the exiting thread, no deletion, and it stays the
// default; the status is the one exit() was given (the owner's next pass
// aborted with "Don't call Selector::dispatch() from multiple threads!", or
// the loop was deleted under it). A loop the exiting thread owns is cleaned
// up as one without owner: its calls run and it is deleted.
TEST(DefaultLoops, ExitBesideTheRunningOwnerLeavesTheDefaultLoopAlone) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (bool from_pool_task : {false, true})
        for (bool timer : {true, false}) {
            SCOPED_TRACE(std::string(from_pool_task ? "a pool task" : "another thread") +
                         (timer ? ", timer" : ", re-added deferred call"));
            EXPECT_EXIT(exit_beside_the_owner(from_pool_task, timer), ::testing::ExitedWithCode(5),
                        "");
        }
    EXPECT_EXIT(
        {
            Selector2* loop = Selector2::get_default();
            loop->dispatch(0, nullptr);
            loop->at_destruct([](void*) { ::write(2, "destroyed\n", 10); }, nullptr);
            loop->add_deferred_call([](Selector2*, void*) { ::write(2, "deferred ran\n", 13); },
                                    nullptr);
            std::exit(5);
        },
        ::testing::ExitedWithCode(5), "deferred ran\ndestroyed");
}

TEST(DefaultLoops, DefaultSelector2WithATimerIsReportedAndKept) {
    EXPECT_EXIT(
        {
            unsigned id;
            Selector2::get_default()->at_destruct([](void*) { ::write(2, "destroyed\n", 10); },
                                                  nullptr);
            Selector2::get_default()->add_timer(1000, note_timer, nullptr, &id);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "Default selector contains registrations, unable to delete\n(.|\n)*Timers: 0/");
}

}  // namespace
