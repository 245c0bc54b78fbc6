// The event loop's worker pool: made once by the owner, completions brought
// back to the loop thread as deferred calls, the owner handed on, and the pool
// shut down before the loop's remaining destruction (only the calls posted
// and those its workers hand over run ahead of that, and during it), and a
// task scheduled on the shut-down pool during the deletion refused; a pool
// that the deletion's own calls make is shut down and served the same way.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qv_hang_guard.h"
#include "qv_log_capture.h"
#include "vorn/gen1/vorn_Selector.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/loop/internal/vorn_APCSchedulerLoop.h"
#include "vorn/loop/vorn_APCScheduler.h"
#include "vorn/loop/vorn_Selector2.h"
#include "vorn/sys/vorn_Lockable.h"
#include "vorn/sys/vorn_sys_mutex.h"

namespace {

using Clock = std::chrono::steady_clock;
using vorn::APCScheduler;
using vorn::Selector;
using vorn::Selector2;

// Records on which thread each step ran.
struct HookTask : vorn::apc {
    explicit HookTask(APCScheduler* pool, int sleep_ms = 0)
        : vorn::apc(pool), m_sleep_ms(sleep_ms) {}
    void execute() override {
        if (m_sleep_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(m_sleep_ms));
        worker = std::this_thread::get_id();
        executed = true;
    }
    void complete() override {
        completer = std::this_thread::get_id();
        completed = true;
    }
    int m_sleep_ms;
    std::thread::id worker, completer;
    std::atomic<bool> executed{false};
    std::atomic<bool> completed{false};
};

template <class L>
class PoolHook : public ::testing::Test {};
typedef ::testing::Types<Selector2, Selector> Loops;
TYPED_TEST_SUITE(PoolHook, Loops);

TYPED_TEST(PoolHook, OnePoolPerLoopOwnedByItsCreatorThenByTheDispatchingThread) {
    TypeParam loop(false);
    APCScheduler* pool = loop.get_apc_scheduler();
    ASSERT_NE(nullptr, pool);
    EXPECT_EQ(pool, loop.get_apc_scheduler());
    // Made while the loop had no owner: the calling thread owns the pool.
    EXPECT_TRUE(pthread_equal(pthread_self(), pool->set_thread_owner(pthread_self())));

    // A later owner is handed on to the pool.
    std::thread([&] {
        EXPECT_EQ(0, loop.dispatch(0, nullptr));
        EXPECT_TRUE(pthread_equal(pthread_self(), pool->set_thread_owner(pthread_self())));
    }).join();
    loop.set_thread_owner(pthread_self());
    EXPECT_TRUE(pthread_equal(pthread_self(), pool->set_thread_owner(pthread_self())));
}

TYPED_TEST(PoolHook, CompletionRunsOnTheLoopThreadAfterTheWorkerFinished) {
    TypeParam loop(false);
    loop.dispatch(0, nullptr);
    APCScheduler* pool = loop.get_apc_scheduler();
    HookTask task(pool);
    task.schedule();
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!task.completed && Clock::now() < deadline) loop.dispatch(1000, nullptr);
    ASSERT_TRUE(task.completed);
    EXPECT_NE(std::this_thread::get_id(), task.worker);
    EXPECT_EQ(std::this_thread::get_id(), task.completer);
}

TYPED_TEST(PoolHook, DestroyingTheLoopWaitsForRunningTasksAndRunsTheirCompletions) {
    static std::vector<std::string> s_order;
    s_order.clear();
    HookTask* task;
    {
        TypeParam loop(false);
        loop.dispatch(0, nullptr);
        task = new HookTask(loop.get_apc_scheduler(), 200);
        task->schedule();
        loop.at_destruct([](void*) { s_order.push_back("at-destruct"); }, nullptr);
    }
    EXPECT_TRUE(task->executed);
    EXPECT_TRUE(task->completed);
    EXPECT_EQ(std::vector<std::string>{"at-destruct"}, s_order);
    delete task;
}

// Holds its worker in execute() until opened.
struct HeldTask : vorn::apc {
    explicit HeldTask(APCScheduler* pool) : vorn::apc(pool) {}
    void execute() override {
        std::unique_lock<std::mutex> l(mx);
        inside = true;
        cv.notify_all();
        cv.wait(l, [this] { return open; });
    }
    void wait_inside() {
        std::unique_lock<std::mutex> l(mx);
        cv.wait(l, [this] { return inside; });
    }
    void release() {
        std::lock_guard<std::mutex> l(mx);
        open = true;
        cv.notify_all();
    }
    std::mutex mx;
    std::condition_variable cv;
    bool inside = false;
    bool open = false;
};

// A locking loop waits for its pool's workers under vorn_global_lock_r: when
// its own timer callback deletes it (a pass holds the lock), when its owner
// deletes it or shuts its pool down while holding the lock. A task finishing
// meanwhile hands its completion over with the queue's own lock only, so the
// wait ends; the finished task's complete() runs with the loop's last batch.
// Another thread logs under the logger's lock throughout (the workers log).
template <class L>
void pool_waited_for_under_the_global_lock(int how) {
    qv_test::HangGuard guard("a locking loop's pool waited for under the global lock", 20);
    qv_test::LoggingUnderLoggerLock logging("pool hook test: logging beside the loop");
    static L* s_loop;
    static HeldTask* s_task;
    s_loop = new L(true);
    s_loop->dispatch(0, nullptr);
    HeldTask task(s_loop->get_apc_scheduler());
    s_task = &task;
    task.schedule();
    task.wait_inside();
    if (how == 0) {
        unsigned id;
        ASSERT_EQ(0, s_loop->add_timer(
                         0,
                         [](unsigned, void*, vorn::sys_time_t, int) {
                             s_task->release();
                             delete s_loop;
                         },
                         nullptr, &id));
        s_loop->dispatch(0, nullptr);
    } else {
        vorn::ScopedLock<pthread_mutex_t> held(vorn::vorn_global_lock_r);
        task.release();
        if (how == 2) s_loop->get_apc_scheduler()->shutdown();
        delete s_loop;
    }
    EXPECT_EQ(vorn::APC_COMPLETE, task.state());
    EXPECT_FALSE(task.is_active());  // its completion ran
}

TYPED_TEST(PoolHook, LockingLoopWaitsForItsPoolUnderTheGlobalLock) {
    for (int how : {0, 1, 2}) {
        SCOPED_TRACE(how);
        pool_waited_for_under_the_global_lock<TypeParam>(how);
    }
}

// A task that hands something to its locking loop (add_deferred_call, open
// to any thread) as it finishes, while the owner deletes the loop holding
// vorn_global_lock_r: the hand-over needs no lock the owner holds, so the
// wait for the worker ends and the call runs with the loop's last batch.
template <class L>
void count_posted(L*, void* n) {
    ++*static_cast<int*>(n);
}

template <class L>
struct PostsToItsLoop : HeldTask {
    PostsToItsLoop(APCScheduler* pool, L* loop) : HeldTask(pool), m_loop(loop) {}
    void execute() override {
        HeldTask::execute();
        m_loop->add_deferred_call(count_posted<L>, &m_posted_ran);
    }
    L* m_loop;
    int m_posted_ran = 0;
};

TYPED_TEST(PoolHook, TaskPostingToItsLockingLoopWhileItIsDeletedUnderTheGlobalLock) {
    qv_test::HangGuard guard("a locking loop deleted while its task posts to it", 20);
    TypeParam* loop = new TypeParam(true);
    loop->dispatch(0, nullptr);
    PostsToItsLoop<TypeParam> task(loop->get_apc_scheduler(), loop);
    task.schedule();
    task.wait_inside();
    {
        vorn::ScopedLock<pthread_mutex_t> held(vorn::vorn_global_lock_r);
        task.release();
        delete loop;
    }
    EXPECT_EQ(1, task.m_posted_ran);
}

// The loop's destruction runs the deferred calls queued before it after its
// pool is shut down, as the last batch: a call queued while a task still runs
// sees it finished (the destruction ran every queued call before the pool's
// shutdown, while the task was still inside execute()).
TYPED_TEST(PoolHook, DestructionRunsQueuedCallsAfterThePoolIsShutDown) {
    static HookTask* s_task;
    static std::vector<std::string> s_seen;
    s_seen.clear();
    TypeParam* loop = new TypeParam(false);
    loop->dispatch(0, nullptr);
    HookTask task(loop->get_apc_scheduler(), 300);
    s_task = &task;
    task.schedule();
    loop->add_deferred_call(
        [](TypeParam*, void*) {
            s_seen.push_back(s_task->executed ? "task finished" : "task running");
        },
        nullptr);
    loop->at_destruct([](void*) { s_seen.push_back("at-destruct"); }, nullptr);
    delete loop;
    EXPECT_EQ((std::vector<std::string>{"task finished", "at-destruct"}), s_seen);
    EXPECT_TRUE(task.completed);
}

// A task that posts a call to its loop and waits for it to run, while the
// loop is deleted: the posted call runs ahead of the pool's shutdown (seeing
// the loop closing), so the wait ends and the worker can be joined. The
// deleting thread holds vorn_global_lock_r, which the worker never needs.
struct WaitsForItsPost : HeldTask {
    WaitsForItsPost(APCScheduler* pool, Selector2* loop) : HeldTask(pool), m_loop(loop) {}
    static void posted(Selector2* loop, void* self) {
        WaitsForItsPost* t = static_cast<WaitsForItsPost*>(self);
        std::lock_guard<std::mutex> l(t->mx);
        t->ran = loop->is_closing() ? "closing" : "open";
        t->cv.notify_all();
    }
    void execute() override {
        HeldTask::execute();
        const int rc = m_loop->post_deferred_call(&posted, this);
        std::unique_lock<std::mutex> l(mx);
        post_rc = rc;
        cv.notify_all();
        if (rc == 0) cv.wait(l, [this] { return !ran.empty(); });
    }
    Selector2* m_loop;
    int post_rc = -1;
    std::string ran;
};

TEST(PoolHookPosted, CallAWorkerPostedAndWaitsForRunsBeforeThePoolIsJoined) {
    qv_test::HangGuard guard("a worker waiting for its posted call while the loop is deleted", 20);
    Selector2* loop = new Selector2(false);
    loop->dispatch(0, nullptr);
    WaitsForItsPost task(loop->get_apc_scheduler(), loop);
    task.schedule();
    task.wait_inside();
    task.release();
    {
        std::unique_lock<std::mutex> l(task.mx);
        task.cv.wait(l, [&] { return task.post_rc != -1; });
        ASSERT_EQ(0, task.post_rc);
    }
    {
        vorn::ScopedLock<pthread_mutex_t> held(vorn::vorn_global_lock_r);
        delete loop;
    }
    std::lock_guard<std::mutex> l(task.mx);
    EXPECT_EQ("closing", task.ran);
}

// Once the deletion of its loop began (the deleting thread holding
// vorn_global_lock_r), a task waits 200 ms, then hands the loop two steps
// with add_deferred_call, one after the other, waiting for each: both run on
// the deleting thread while it waits for the pool's workers to leave.
template <class L>
struct HandsStepsToItsDeletedLoop : vorn::apc {
    HandsStepsToItsDeletedLoop(APCScheduler* pool, L* loop) : vorn::apc(pool), m_loop(loop) {}
    static void step(L*, void* self) {
        auto* t = static_cast<HandsStepsToItsDeletedLoop*>(self);
        std::lock_guard<std::mutex> l(t->mx);
        t->steps_ran_on.push_back(std::this_thread::get_id());
        t->cv.notify_all();
    }
    void execute() override {
        {
            std::unique_lock<std::mutex> l(mx);
            inside = true;
            cv.notify_all();
            cv.wait(l, [this] { return deleting; });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        for (size_t i = 1; i <= 2; ++i) {
            m_loop->add_deferred_call(&step, this);
            std::unique_lock<std::mutex> l(mx);
            cv.wait(l, [&] { return steps_ran_on.size() == i; });
        }
    }
    void complete() override { completed_on = std::this_thread::get_id(); }
    L* m_loop;
    std::mutex mx;
    std::condition_variable cv;
    bool inside = false;
    bool deleting = false;
    std::vector<std::thread::id> steps_ran_on;
    std::thread::id completed_on;
};

TYPED_TEST(PoolHook, StepsAWorkerHandsItsLoopDuringTheDeletionRunUntilTheWorkerLeaves) {
    for (bool locking : {false, true}) {
        SCOPED_TRACE(locking ? "locking" : "non-locking");
        qv_test::HangGuard guard("a worker waiting for steps it hands its loop being deleted", 20);
        TypeParam* loop = new TypeParam(locking);
        loop->dispatch(0, nullptr);
        HandsStepsToItsDeletedLoop<TypeParam> task(loop->get_apc_scheduler(), loop);
        task.schedule();
        {
            std::unique_lock<std::mutex> l(task.mx);
            task.cv.wait(l, [&] { return task.inside; });
            task.deleting = true;
            task.cv.notify_all();
        }
        {
            vorn::ScopedLock<pthread_mutex_t> held(vorn::vorn_global_lock_r);
            delete loop;
        }
        const std::vector<std::thread::id> here(2, std::this_thread::get_id());
        EXPECT_EQ(here, task.steps_ran_on);
        EXPECT_EQ(std::this_thread::get_id(), task.completed_on);
    }
}

// What the tasks of a chain wait for, and what they saw.
struct ChainEvents {
    std::mutex mx;
    std::condition_variable cv;
    bool first_completed = false;
    bool stepped = false;
    std::thread::id step_ran_on;
    void set(bool ChainEvents::*flag) {
        std::lock_guard<std::mutex> l(mx);
        this->*flag = true;
        cv.notify_all();
    }
    // Bounded, so that a deletion that never runs the first completion
    // ahead of the pool's shutdown shows what it does with it afterwards.
    bool wait(bool ChainEvents::*flag) {
        std::unique_lock<std::mutex> l(mx);
        return cv.wait_for(l, std::chrono::seconds(8), [&] { return this->*flag; });
    }
};

// A task whose complete() schedules a next task, if it has one; it may wait
// in execute() for an event, and its complete() may set one.
struct SchedulesNext : vorn::apc {
    SchedulesNext(APCScheduler* pool, const char* name, SchedulesNext* next, ChainEvents* events,
                  bool ChainEvents::*awaits = nullptr, bool ChainEvents::*sets = nullptr)
        : vorn::apc(pool),
          m_name(name),
          m_next(next),
          m_events(events),
          m_awaits(awaits),
          m_sets(sets) {}
    const char* name() const override { return m_name; }
    void execute() override {
        if (m_awaits != nullptr) m_events->wait(m_awaits);
        executed = true;
    }
    void complete() override {
        completed = true;
        if (m_next != nullptr) m_next->schedule();
        if (m_sets != nullptr) m_events->set(m_sets);
    }
    void destruct() override { destructed = true; }
    const char* m_name;
    SchedulesNext* m_next;
    ChainEvents* m_events;
    bool ChainEvents::*m_awaits;
    bool ChainEvents::*m_sets;
    std::atomic<bool> executed{false};
    bool completed = false;
    bool destructed = false;
};

// Once the first task's complete() ran, hands the loop a step and waits for
// it: the step is queued after the deletion ran the calls queued before it.
template <class L>
struct StepsAfterTheFirstCompletion : vorn::apc {
    StepsAfterTheFirstCompletion(APCScheduler* pool, L* loop, ChainEvents* events)
        : vorn::apc(pool), m_loop(loop), m_events(events) {}
    static void step(L*, void* events) {
        ChainEvents* e = static_cast<ChainEvents*>(events);
        e->step_ran_on = std::this_thread::get_id();
        e->set(&ChainEvents::stepped);
    }
    void execute() override {
        if (!m_events->wait(&ChainEvents::first_completed)) return;
        m_loop->add_deferred_call(&step, m_events);
        m_events->wait(&ChainEvents::stepped);
    }
    L* m_loop;
    ChainEvents* m_events;
};

// The owner deletes the loop (holding vorn_global_lock_r) while the
// completion of a finished task is queued: that complete() schedules its
// follow-up, which runs and completes during the deletion. The follow-up
// finishes only after a step another worker handed the loop once that
// complete() ran, so the pool is shut down by then: the follow-up's own
// complete() schedules a third task, which is refused with an ERROR line
// naming it and left untouched.
TYPED_TEST(PoolHook, CompletionQueuedAtTheDeletionSchedulesItsFollowUpAndALaterOneIsRefused) {
    for (bool locking : {false, true}) {
        SCOPED_TRACE(locking ? "locking" : "non-locking");
        qv_test::HangGuard guard("a loop deleted with a chaining completion queued", 20);
        TypeParam* loop = new TypeParam(locking);
        loop->dispatch(0, nullptr);
        APCScheduler* pool = loop->get_apc_scheduler();
        pool->set_max_threads(2);
        ChainEvents events;
        SchedulesNext third(pool, "third-step", nullptr, &events);
        SchedulesNext second(pool, "second-step", &third, &events, &ChainEvents::stepped);
        SchedulesNext first(pool, "first-step", &second, &events, nullptr,
                            &ChainEvents::first_completed);
        StepsAfterTheFirstCompletion<TypeParam> stepper(pool, loop, &events);
        // Two workers: one waits in the stepper, the other runs the first
        // task, then the marker, by which time the first task's completion
        // has been handed to the loop.
        HookTask marker(pool);
        stepper.schedule();
        first.schedule();
        marker.schedule();
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (!marker.executed && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(marker.executed);
        qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
        {
            vorn::ScopedLock<pthread_mutex_t> held(vorn::vorn_global_lock_r);
            delete loop;
        }
        EXPECT_TRUE(first.completed);
        EXPECT_TRUE(second.executed);
        EXPECT_TRUE(second.completed);
        EXPECT_EQ(std::this_thread::get_id(), events.step_ran_on);
        EXPECT_FALSE(third.executed);
        EXPECT_FALSE(third.completed);
        EXPECT_FALSE(third.destructed);
        EXPECT_EQ(vorn::APC_UNSCHEDULED, third.state());
        EXPECT_EQ(std::vector<std::string>{"APCScheduler is shutdown, the loop is being "
                                           "destroyed: task third-step not scheduled"},
                  log.snapshot());
    }
}

// ---- A pool made while the loop is being deleted ----
// A call of the deletion (a deferred call of its last batch, or an
// at-destruct call) makes the loop's pool, which the loop had not, and
// schedules a task on it. The deletion shuts that pool down too before it
// deletes it, so the task's complete() (or destruct(), when the call
// destroyed it while it ran) runs on the deleting thread, which holds
// vorn_global_lock_r; a follow-up its complete() schedules is served or
// refused; an at-destruct call it registers runs before the deletion
// returns, and finds the pool shut down. Each task frees itself in its last
// call: one never made is a leak.
enum LateEnding { LATE_COMPLETES, LATE_DESTROYED, LATE_FOLLOWS_UP, LATE_ADDS_AT_DESTRUCT };
const char* const kLateEndingNames[] = {"completes", "destroyed while it runs",
                                        "follows up from complete()",
                                        "adds an at-destruct call from complete()"};

struct LateRecord {
    std::atomic<bool> executed{false};
    std::thread::id completed_on, destructed_on;
    std::unique_ptr<SchedulesNext> follow_up;
    std::function<void()> at_complete;
};

struct LateTask : HeldTask {
    LateTask(APCScheduler* pool, LateRecord* rec, int sleep_ms)
        : HeldTask(pool), m_rec(rec), m_sleep_ms(sleep_ms) {}
    void execute() override {
        HeldTask::execute();
        std::this_thread::sleep_for(std::chrono::milliseconds(m_sleep_ms));
        m_rec->executed = true;
    }
    void complete() override {
        m_rec->completed_on = std::this_thread::get_id();
        if (m_rec->follow_up) m_rec->follow_up->schedule();
        if (m_rec->at_complete) m_rec->at_complete();
        delete this;
    }
    void destruct() override {
        m_rec->destructed_on = std::this_thread::get_id();
        delete this;
    }
    LateRecord* m_rec;
    int m_sleep_ms;
};

template <class L>
struct MakesALatePool {
    MakesALatePool(L* l, LateEnding e) : loop(l), ending(e) {}
    L* loop;
    LateEnding ending;
    LateRecord rec;
    ChainEvents events;
    // LATE_ADDS_AT_DESTRUCT: what the at-destruct call its complete()
    // registers does, and sees.
    std::unique_ptr<SchedulesNext> refused;
    int at_destruct_runs = 0;
    std::thread::id at_destruct_on;
    bool discarded_call_ran = false;
    void make() {
        APCScheduler* pool = loop->get_apc_scheduler();
        if (ending == LATE_FOLLOWS_UP)
            rec.follow_up.reset(new SchedulesNext(pool, "late-follow-up", nullptr, &events));
        if (ending == LATE_ADDS_AT_DESTRUCT) {
            refused.reset(new SchedulesNext(pool, "late-at-destruct-step", nullptr, &events));
            rec.at_complete = [this] { loop->at_destruct(&late_at_destruct, this); };
        }
        // A follow-up's task finishes once the pool's shutdown has most
        // likely begun: its follow-up is then refused.
        LateTask* task = new LateTask(pool, &rec, ending == LATE_FOLLOWS_UP ? 200 : 0);
        task->schedule();
        if (ending == LATE_DESTROYED) {
            task->wait_inside();
            task->destroy();
        }
        task->release();
    }
    static void from_batch(L*, void* self) { static_cast<MakesALatePool*>(self)->make(); }
    static void from_at_destruct(void* self) { static_cast<MakesALatePool*>(self)->make(); }
    static void late_at_destruct(void* self) {
        MakesALatePool* m = static_cast<MakesALatePool*>(self);
        ++m->at_destruct_runs;
        m->at_destruct_on = std::this_thread::get_id();
        m->refused->schedule();
        m->loop->add_deferred_call(&discarded, m);
    }
    static void discarded(L*, void* self) {
        static_cast<MakesALatePool*>(self)->discarded_call_ran = true;
    }
};

TYPED_TEST(PoolHook, PoolMadeByTheDeletionsOwnCallsIsShutDownAndServedBeforeItGoes) {
    for (bool at_destruct : {false, true}) {
        for (LateEnding ending :
             {LATE_COMPLETES, LATE_DESTROYED, LATE_FOLLOWS_UP, LATE_ADDS_AT_DESTRUCT}) {
            for (bool locking : {false, true}) {
                SCOPED_TRACE(std::string(at_destruct ? "at-destruct call" : "last batch") + ", " +
                             kLateEndingNames[ending] + (locking ? ", locking" : ""));
                qv_test::HangGuard guard("a pool made during the loop's deletion", 20);
                TypeParam* loop = new TypeParam(locking);
                loop->dispatch(0, nullptr);
                MakesALatePool<TypeParam> maker(loop, ending);
                if (at_destruct)
                    loop->at_destruct(&MakesALatePool<TypeParam>::from_at_destruct, &maker);
                else
                    loop->add_deferred_call(&MakesALatePool<TypeParam>::from_batch, &maker);
                qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
                {
                    vorn::ScopedLock<pthread_mutex_t> held(vorn::vorn_global_lock_r);
                    delete loop;
                }
                const std::thread::id self = std::this_thread::get_id();
                EXPECT_TRUE(maker.rec.executed);
                EXPECT_EQ(ending == LATE_DESTROYED ? std::thread::id() : self,
                          maker.rec.completed_on);
                EXPECT_EQ(ending == LATE_DESTROYED ? self : std::thread::id(),
                          maker.rec.destructed_on);
                if (ending == LATE_ADDS_AT_DESTRUCT) {
                    EXPECT_EQ(1, maker.at_destruct_runs);
                    EXPECT_EQ(self, maker.at_destruct_on);
                    EXPECT_FALSE(maker.discarded_call_ran);
                    EXPECT_FALSE(maker.refused->executed);
                    EXPECT_EQ(vorn::APC_UNSCHEDULED, maker.refused->state());
                    EXPECT_EQ(std::vector<std::string>{"APCScheduler is shutdown, the loop is "
                                                       "being destroyed: task "
                                                       "late-at-destruct-step not scheduled"},
                              log.snapshot());
                    continue;
                }
                if (ending != LATE_FOLLOWS_UP) {
                    EXPECT_TRUE(log.snapshot().empty());
                    continue;
                }
                const SchedulesNext& next = *maker.rec.follow_up;
                if (next.completed) {  // scheduled before the shutdown began
                    EXPECT_TRUE(next.executed);
                    EXPECT_TRUE(log.snapshot().empty());
                } else {
                    EXPECT_FALSE(next.executed);
                    EXPECT_EQ(vorn::APC_UNSCHEDULED, next.state());
                    EXPECT_EQ(std::vector<std::string>{"APCScheduler is shutdown, the loop is "
                                                       "being destroyed: task late-follow-up not "
                                                       "scheduled"},
                              log.snapshot());
                }
            }
        }
    }
}

// Two workers of a loop's pool: one task shuts the pool down (and waits
// there for the other worker), the other, once the loop's deletion began,
// waits 200 ms and hands the loop a step, waiting for it. It hands nothing
// to a loop whose deletion has already returned.
template <class L>
struct ShutdownUnderway {
    std::mutex mx;
    std::condition_variable cv;
    bool shutting = false, stepper_in = false, deleting = false, deleted = false;
    bool shutdown_returned = false, step_ran = false, found_loop_gone = false;
    // The shutter waits for it inside its task before it shuts the pool down.
    bool shutter_in = false, may_shut = true;
    std::thread::id step_ran_on;

    void set(bool& flag) {
        std::lock_guard<std::mutex> l(mx);
        flag = true;
        cv.notify_all();
    }
    bool wait(const bool& flag) {
        std::unique_lock<std::mutex> l(mx);
        return cv.wait_for(l, std::chrono::seconds(10), [&] { return flag; });
    }

    struct Shutter : vorn::apc {
        Shutter(APCScheduler* pool, ShutdownUnderway* s) : vorn::apc(pool), m_pool(pool), m_s(s) {}
        void execute() override {
            m_s->set(m_s->shutter_in);
            m_s->wait(m_s->may_shut);
            m_s->set(m_s->shutting);
            m_pool->shutdown();
            m_s->set(m_s->shutdown_returned);
        }
        APCScheduler* m_pool;
        ShutdownUnderway* m_s;
    };
    struct Stepper : vorn::apc {
        Stepper(APCScheduler* pool, L* loop, ShutdownUnderway* s)
            : vorn::apc(pool), m_loop(loop), m_s(s) {}
        static void step(L*, void* s) {
            ShutdownUnderway* u = static_cast<ShutdownUnderway*>(s);
            u->step_ran_on = std::this_thread::get_id();
            u->set(u->step_ran);
        }
        void execute() override {
            m_s->set(m_s->stepper_in);
            m_s->wait(m_s->deleting);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            std::unique_lock<std::mutex> l(m_s->mx);
            if (m_s->deleted) {
                m_s->found_loop_gone = true;
                return;
            }
            m_loop->add_deferred_call(&step, m_s);
            m_s->cv.wait(l, [this] { return m_s->step_ran; });
        }
        L* m_loop;
        ShutdownUnderway* m_s;
    };
    // Once the other task is shutting the pool down, deletes the loop.
    struct Deleter : vorn::apc {
        Deleter(APCScheduler* pool, L* loop, ShutdownUnderway* s)
            : vorn::apc(pool), m_loop(loop), m_s(s) {}
        void execute() override {
            m_s->wait(m_s->shutting);
            // Most often that shutdown is waiting for this worker by now.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            {
                vorn::ScopedLock<pthread_mutex_t> held(vorn::vorn_global_lock_r);
                delete m_loop;
            }
            m_s->set(m_s->deleted);
        }
        L* m_loop;
        ShutdownUnderway* m_s;
    };
};

// The owner deletes the loop (holding vorn_global_lock_r) while a task's
// shutdown of the loop's pool still waits for a worker: the deletion waits
// for that worker too, and runs the step it hands the loop meanwhile.
TYPED_TEST(PoolHook, DeletionDuringATasksShutdownOfItsPoolWaitsForTheWorkers) {
    for (bool locking : {false, true}) {
        SCOPED_TRACE(locking ? "locking" : "non-locking");
        qv_test::HangGuard guard("a loop deleted while a task shuts its pool down", 20);
        ShutdownUnderway<TypeParam> s;
        TypeParam* loop = new TypeParam(locking);
        loop->dispatch(0, nullptr);
        APCScheduler* pool = loop->get_apc_scheduler();
        typename ShutdownUnderway<TypeParam>::Stepper stepper(pool, loop, &s);
        typename ShutdownUnderway<TypeParam>::Shutter shutter(pool, &s);
        stepper.schedule();
        ASSERT_TRUE(s.wait(s.stepper_in));
        shutter.schedule();
        ASSERT_TRUE(s.wait(s.shutting));
        s.set(s.deleting);
        {
            vorn::ScopedLock<pthread_mutex_t> held(vorn::vorn_global_lock_r);
            delete loop;
        }
        s.set(s.deleted);
        EXPECT_TRUE(s.step_ran);
        EXPECT_EQ(std::this_thread::get_id(), s.step_ran_on);
        EXPECT_TRUE(s.shutdown_returned);
        // The tasks live on this frame: the workers are done with them.
        EXPECT_TRUE(s.wait(s.shutdown_returned));
        EXPECT_FALSE(s.found_loop_gone);
    }
}

// A task deletes the loop while another task's shutdown of the loop's pool
// waits for that worker: neither waits for the other. The task queued behind
// them (both threads busy at the maximum) is never executed: its loop is gone.
// It is scheduled while the shutter waits in its task, before the pool is
// shut down (scheduling on a shut pool is a PANIC: the test aborted so when
// the shutter's worker ran before the test had scheduled it).
TYPED_TEST(PoolHook, TaskDeletingTheLoopDuringASiblingsShutdownOfThePool) {
    typedef ShutdownUnderway<TypeParam> U;
    struct Tasks {
        Tasks(APCScheduler* pool, TypeParam* loop)
            : deleter(pool, loop, &s), shutter(pool, &s), queued(pool) {}
        U s;
        typename U::Deleter deleter;
        typename U::Shutter shutter;
        HookTask queued;
    };
    // The worker that shut the pool down is waited for by no one: it may
    // still touch its task once the test has seen both return: kept to the end.
    static auto* kept = new std::vector<std::unique_ptr<Tasks>>;
    for (bool locking : {false, true}) {
        SCOPED_TRACE(locking ? "locking" : "non-locking");
        qv_test::HangGuard guard("a task deleting its loop while a sibling shuts the pool down",
                                 20);
        TypeParam* loop = new TypeParam(locking);
        loop->dispatch(0, nullptr);
        loop->get_apc_scheduler()->set_max_threads(2);
        kept->emplace_back(new Tasks(loop->get_apc_scheduler(), loop));
        Tasks& t = *kept->back();
        t.s.may_shut = false;
        t.deleter.schedule();
        t.shutter.schedule();
        ASSERT_TRUE(t.s.wait(t.s.shutter_in));
        t.queued.schedule();
        t.s.set(t.s.may_shut);
        std::unique_lock<std::mutex> l(t.s.mx);
        t.s.cv.wait(l, [&] { return t.s.deleted && t.s.shutdown_returned; });
        // That shutdown returned once the deleting worker had left.
        EXPECT_FALSE(t.queued.executed);
        EXPECT_EQ(vorn::APC_SCHEDULED, t.queued.state());
    }
}

// Another thread is shutting the loop's pool down (waiting for a worker)
// when the owner deletes the loop holding vorn_global_lock_r: the deletion
// runs the step that worker hands it, and the other thread's shutdown, which
// joins the worker after the loop and its pool are gone, returns cleanly.
TYPED_TEST(PoolHook, DeletionDuringAnotherThreadsShutdownOfItsPool) {
    typedef ShutdownUnderway<TypeParam> U;
    for (bool locking : {false, true}) {
        SCOPED_TRACE(locking ? "locking" : "non-locking");
        qv_test::HangGuard guard("a loop deleted while another thread shuts its pool down", 20);
        U s;
        TypeParam* loop = new TypeParam(locking);
        loop->dispatch(0, nullptr);
        APCScheduler* pool = loop->get_apc_scheduler();
        typename U::Stepper stepper(pool, loop, &s);
        stepper.schedule();
        ASSERT_TRUE(s.wait(s.stepper_in));
        std::thread other([&s, pool] {
            s.set(s.shutting);
            pool->shutdown();
            s.set(s.shutdown_returned);
        });
        EXPECT_TRUE(s.wait(s.shutting));
        // Most often that shutdown is waiting for the worker by now.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        s.set(s.deleting);
        {
            vorn::ScopedLock<pthread_mutex_t> held(vorn::vorn_global_lock_r);
            delete loop;
        }
        s.set(s.deleted);
        other.join();
        EXPECT_TRUE(s.step_ran);
        EXPECT_EQ(std::this_thread::get_id(), s.step_ran_on);
        EXPECT_TRUE(s.shutdown_returned);
        EXPECT_FALSE(s.found_loop_gone);
    }
}

// A task deletes the loop that owns its pool and goes on: its worker no
// longer counts as one of that loop's, so a loop made later at the same
// address (an allocator may hand it out again at once) never takes this
// worker's calls for its own pool's.
TYPED_TEST(PoolHook, WorkerWhoseTaskDeletedTheLoopNamesItNoLonger) {
    struct Deleting : vorn::apc {
        Deleting(APCScheduler* pool, TypeParam* loop) : vorn::apc(pool), m_loop(loop) {}
        void execute() override {
            named_before = vorn::apc_loop::worker_loop() != nullptr;
            delete m_loop;
            named_after = vorn::apc_loop::worker_loop() != nullptr;
            done = true;
        }
        TypeParam* m_loop;
        bool named_before = false, named_after = true;
        std::atomic<bool> done{false};
    };
    // Its worker is detached, and may still touch the task after `done`.
    static auto* kept = new std::vector<std::unique_ptr<Deleting>>;
    for (bool locking : {false, true}) {
        SCOPED_TRACE(locking ? "locking" : "non-locking");
        TypeParam* loop = new TypeParam(locking);
        loop->dispatch(0, nullptr);
        kept->emplace_back(new Deleting(loop->get_apc_scheduler(), loop));
        Deleting& task = *kept->back();
        task.schedule();
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (!task.done && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(task.done);
        EXPECT_TRUE(task.named_before);
        EXPECT_FALSE(task.named_after);
    }
}

// What runs at the end of a worker's thread (a thread_local's destructor).
struct HookThreadEnd {
    std::function<void()> run;
    ~HookThreadEnd() {
        if (run) run();
    }
};
thread_local HookThreadEnd t_hook_thread_end;

// A task that, inside, sets what its worker's thread runs at its end, then
// waits until let go.
struct SetsItsThreadEnd : HeldTask {
    SetsItsThreadEnd(APCScheduler* pool, std::function<void()> at_end)
        : HeldTask(pool), m_at_end(std::move(at_end)) {}
    void execute() override {
        t_hook_thread_end.run = m_at_end;
        HeldTask::execute();
    }
    std::function<void()> m_at_end;
};

// Shuts a pool down on a thread of its own; `started` once it is about to.
struct ShutsDownElsewhere {
    explicit ShutsDownElsewhere(APCScheduler* pool)
        : m_thread([this, pool] {
              started = true;
              pool->shutdown();
          }) {}
    ~ShutsDownElsewhere() { m_thread.join(); }
    // The shutdown has begun and, most often, waits for the worker by now.
    void wait_under_way() {
        while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::atomic<bool> started{false};
    std::thread m_thread;
};

// Another thread shuts the loop's pool down while a task runs whose worker
// hands the loop a call as its thread ends; the loop is deleted meanwhile,
// by its owner holding vorn_global_lock_r or by a sibling task of the pool.
// The deletion waits until that shutdown has joined the worker, so the call
// reaches the loop while it lives and runs with its last batch, on the
// deleting thread (AddressSanitizer saw it reach the freed loop: the owner's
// deletion waited only until the worker had left its loop, and a task's did
// not wait for the join at all). A thread's end that waits for its call
// (bounded, so a fault reports instead of hanging) has it run by the
// deletion meanwhile (nothing ran it: out of its worker loop the thread no
// longer counted as the loop's worker, so its call waited for the last
// batch while the join waited for the thread and the deletion for the join;
// the thread's end gave up after its bound).
template <class L>
struct ThreadEndCall {
    L* loop = nullptr;
    std::mutex mx;
    std::condition_variable cv;
    bool deleted = false;
    bool ran = false;
    bool gave_up = false;
    std::thread::id ran_on, deleted_on;
    static void call(L*, void* self) {
        ThreadEndCall* c = static_cast<ThreadEndCall*>(self);
        std::lock_guard<std::mutex> l(c->mx);
        c->ran = true;
        c->ran_on = std::this_thread::get_id();
        c->cv.notify_all();
    }
    // At the thread's end: hands the call once the deletion returned, or
    // after 300 ms, when the deletion waits for this thread.
    void at_thread_end() {
        {
            std::unique_lock<std::mutex> l(mx);
            cv.wait_for(l, std::chrono::milliseconds(300), [this] { return deleted; });
        }
        loop->add_deferred_call(&call, this);
    }
    // At the thread's end: hands the call at once and waits until it ran.
    void hand_over_and_wait() {
        loop->add_deferred_call(&call, this);
        std::unique_lock<std::mutex> l(mx);
        gave_up = !cv.wait_for(l, std::chrono::seconds(5), [this] { return ran; });
    }
    void delete_loop() {
        {
            vorn::ScopedLock<pthread_mutex_t> held(vorn::vorn_global_lock_r);
            delete loop;
        }
        std::lock_guard<std::mutex> l(mx);
        deleted = true;
        deleted_on = std::this_thread::get_id();
        cv.notify_all();
    }
    bool wait_deleted() {
        std::unique_lock<std::mutex> l(mx);
        return cv.wait_for(l, std::chrono::seconds(10), [this] { return deleted; });
    }
};

// A task that, once let go, deletes the loop of its pool.
template <class L>
struct DeletesTheLoopWhenLetGo : HeldTask {
    DeletesTheLoopWhenLetGo(APCScheduler* pool, ThreadEndCall<L>* c) : HeldTask(pool), m_c(c) {}
    void execute() override {
        HeldTask::execute();
        m_c->delete_loop();
    }
    ThreadEndCall<L>* m_c;
};

// A loop whose pool's worker uses it as its thread ends, deleted by this
// thread (holding vorn_global_lock_r) or by a sibling task. Made for each
// case and kept to the end: a deletion that does not wait hands the thread's
// end a freed loop, so the call's record must outlive the test, and so must
// a deleting task, whose worker nobody waits for.
template <class L>
struct LoopDeletedBesideAThreadEnd {
    static LoopDeletedBesideAThreadEnd* make(bool locking) {
        static auto* kept = new std::vector<std::unique_ptr<LoopDeletedBesideAThreadEnd>>;
        kept->emplace_back(new LoopDeletedBesideAThreadEnd);
        LoopDeletedBesideAThreadEnd* d = kept->back().get();
        d->c.loop = new L(locking);
        d->c.loop->dispatch(0, nullptr);
        d->pool = d->c.loop->get_apc_scheduler();
        return d;
    }
    // Starts the sibling task that deletes the loop once let go.
    void start_deleting_task() {
        deleter.reset(new DeletesTheLoopWhenLetGo<L>(pool, &c));
        deleter->schedule();
        deleter->wait_inside();
    }
    bool delete_loop() {
        if (deleter == nullptr) {
            c.delete_loop();
            return true;
        }
        deleter->release();
        return c.wait_deleted();
    }
    ThreadEndCall<L> c;
    APCScheduler* pool = nullptr;
    std::unique_ptr<DeletesTheLoopWhenLetGo<L>> deleter;
};

TYPED_TEST(PoolHook, DeletionWaitsForAnotherThreadsJoinOfAWorkerWhoseThreadEndUsesTheLoop) {
    for (int shape = 0; shape < 8; ++shape) {
        const bool by_task = (shape & 1) != 0, locking = (shape & 2) != 0;
        const bool end_waits = (shape & 4) != 0;
        SCOPED_TRACE(std::string(locking ? "locking" : "non-locking") +
                     (by_task ? ", deleted by a task" : ", deleted by the owner") +
                     (end_waits ? ", the thread's end waits for its call" : ""));
        qv_test::HangGuard guard("a loop deleted while another thread joins its pool's worker", 20);
        auto* d = LoopDeletedBesideAThreadEnd<TypeParam>::make(locking);
        ThreadEndCall<TypeParam>* c = &d->c;
        SetsItsThreadEnd task(d->pool, [c, end_waits] {
            if (end_waits)
                c->hand_over_and_wait();
            else
                c->at_thread_end();
        });
        task.schedule();
        task.wait_inside();
        if (by_task) d->start_deleting_task();
        ShutsDownElsewhere other(d->pool);
        other.wait_under_way();
        task.release();
        ASSERT_TRUE(d->delete_loop());
        EXPECT_FALSE(c->gave_up);
        EXPECT_TRUE(c->ran);
        EXPECT_EQ(c->deleted_on, c->ran_on);
    }
}

// No shutdown before the loop's deletion: the deletion itself joins the
// worker, whose thread's end hands the loop a call and waits until it ran.
// The deletion waits for that thread's end, running the call meanwhile,
// before it joins the thread (it joined at once, and the thread's end
// waited in vain, as it hung without its bound). Deleted by this thread
// holding vorn_global_lock_r, or by a sibling task.
TYPED_TEST(PoolHook, DeletionsOwnJoinRunsTheCallAWorkersThreadEndWaitsFor) {
    for (bool by_task : {false, true}) {
        for (bool locking : {false, true}) {
            SCOPED_TRACE(std::string(locking ? "locking" : "non-locking") +
                         (by_task ? ", deleted by a task" : ", deleted by the owner"));
            qv_test::HangGuard guard("a loop deleted while its worker's end waits for it", 20);
            auto* d = LoopDeletedBesideAThreadEnd<TypeParam>::make(locking);
            ThreadEndCall<TypeParam>* c = &d->c;
            SetsItsThreadEnd task(d->pool, [c] { c->hand_over_and_wait(); });
            task.schedule();
            task.wait_inside();
            if (by_task) d->start_deleting_task();
            task.release();
            ASSERT_TRUE(d->delete_loop());
            EXPECT_FALSE(c->gave_up);
            EXPECT_TRUE(c->ran);
            EXPECT_EQ(c->deleted_on, c->ran_on);
        }
    }
}

// The same with no thread key left for the pool (the application took every
// one), so the worker reports its end as it leaves: the deletion's join
// serves the call the thread's end waits for while it joins (it joined at
// once, and the thread's end waited in vain).
TYPED_TEST(PoolHook, DeletionsOwnJoinServesAThreadEndWithNoThreadKeyLeft) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            pthread_key_t key;
            while (pthread_key_create(&key, nullptr) == 0) {
            }
            auto* d = LoopDeletedBesideAThreadEnd<TypeParam>::make(false);
            ThreadEndCall<TypeParam>* c = &d->c;
            SetsItsThreadEnd task(d->pool, [c] { c->hand_over_and_wait(); });
            task.schedule();
            task.wait_inside();
            task.release();
            const bool deleted = d->delete_loop();
            std::_Exit(deleted && !c->gave_up && c->ran && c->deleted_on == c->ran_on ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A task shuts its own pool down and its worker's thread end hands the loop
// a call; the loop is then deleted, by its owner holding vorn_global_lock_r
// once that shutdown has returned, or by a sibling task while that shutdown
// waits for it. The deletion waits for that thread's end and runs the call
// (AddressSanitizer saw the call reach the freed loop: the worker was
// detached, so neither deletion waited for its thread).
struct ShutsItsOwnPoolDown : vorn::apc {
    ShutsItsOwnPoolDown(APCScheduler* pool, std::function<void()> at_end)
        : vorn::apc(pool), m_pool(pool), m_at_end(std::move(at_end)) {}
    void execute() override {
        t_hook_thread_end.run = m_at_end;
        shutting = true;
        m_pool->shutdown();
        returned = true;
    }
    APCScheduler* m_pool;
    std::function<void()> m_at_end;
    std::atomic<bool> shutting{false}, returned{false};
};

TYPED_TEST(PoolHook, DeletionWaitsForTheThreadEndOfATaskThatShutItsPoolDown) {
    static auto* shutters = new std::vector<std::unique_ptr<ShutsItsOwnPoolDown>>;
    for (int shape = 0; shape < 8; ++shape) {
        const bool by_task = (shape & 1) != 0, locking = (shape & 2) != 0;
        const bool end_waits = (shape & 4) != 0;
        SCOPED_TRACE(std::string(locking ? "locking" : "non-locking") +
                     (by_task ? ", deleted by a task" : ", deleted by the owner") +
                     (end_waits ? ", the thread's end waits for its call" : ""));
        qv_test::HangGuard guard("a loop deleted after a task shut its pool down", 20);
        auto* d = LoopDeletedBesideAThreadEnd<TypeParam>::make(locking);
        ThreadEndCall<TypeParam>* c = &d->c;
        if (by_task) d->start_deleting_task();
        shutters->emplace_back(new ShutsItsOwnPoolDown(d->pool, [c, end_waits] {
            if (end_waits)
                c->hand_over_and_wait();
            else
                c->at_thread_end();
        }));
        ShutsItsOwnPoolDown* shutter = shutters->back().get();
        shutter->schedule();
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        const std::atomic<bool>& ready = by_task ? shutter->shutting : shutter->returned;
        while (!ready && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(ready);
        // Most often that shutdown waits for the deleting worker by now.
        if (by_task) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(d->delete_loop());
        EXPECT_FALSE(c->gave_up);
        EXPECT_TRUE(c->ran);
        EXPECT_EQ(c->deleted_on, c->ran_on);
    }
}

// ---- A forked child: the pool's workers started in the parent ----

// Runs one task to its completion: the loop's pool keeps an idle worker,
// which may still be taking the pool's lock again on its way to wait when
// the test forks.
template <class L>
void run_one_task_to_completion(L* loop) {
    HookTask task(loop->get_apc_scheduler());
    task.schedule();
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!task.completed && Clock::now() < deadline) loop->dispatch(100, nullptr);
    ASSERT_TRUE(task.completed);
}

// The child deletes a loop whose pool's worker started in the parent, which
// the child does not have: nothing waits for it (the child hung for ever in
// the pool's shutdown, waiting for it to leave). A task the child schedules
// first starts a worker of the child's own: the deletion waits for it and
// runs the task's completion (the task stayed queued for ever, counted as
// the parent's worker's).
TYPED_TEST(PoolHook, ChildDeletesALoopWhosePoolsWorkerRanInTheParent) {
    for (bool child_task : {false, true}) {
        if (child_task && !qv_test::kForkedChildMayStartThreads) continue;
        for (bool locking : {false, true}) {
            SCOPED_TRACE(std::string(locking ? "locking" : "non-locking") +
                         (child_task ? ", a task in the child" : ""));
            TypeParam* loop = new TypeParam(locking);
            loop->dispatch(0, nullptr);
            run_one_task_to_completion(loop);
            if (!child_task) {
                EXPECT_EQ(0, qv_test::forked_child_deleting(loop, 20000));
            } else {
                EXPECT_EQ(0, qv_test::forked_child_exit_code(
                                 [loop] {
                                     HookTask task(loop->get_apc_scheduler(), 100);
                                     task.schedule();
                                     delete loop;
                                     if (!task.executed) return 1;
                                     if (!task.completed) return 2;
                                     return task.completer == std::this_thread::get_id() ? 0 : 3;
                                 },
                                 20000));
            }
            delete loop;
        }
    }
}

// Another thread's shutdown joins a worker whose thread's end holds on when
// the process forks: the child, which has neither thread, deletes the loop
// without waiting for that join.
TYPED_TEST(PoolHook, ChildDeletesALoopWhilstTheParentJoinsItsWorker) {
    for (bool locking : {false, true}) {
        SCOPED_TRACE(locking ? "locking" : "non-locking");
        TypeParam* loop = new TypeParam(locking);
        loop->dispatch(0, nullptr);
        APCScheduler* pool = loop->get_apc_scheduler();
        HeldTask thread_end(pool);  // its gate holds the worker's thread end
        SetsItsThreadEnd task(pool, [&thread_end] { thread_end.execute(); });
        task.schedule();
        task.wait_inside();
        {
            ShutsDownElsewhere other(pool);
            other.wait_under_way();
            task.release();
            thread_end.wait_inside();
            EXPECT_EQ(0, qv_test::forked_child_deleting(loop, 20000));
            thread_end.release();
        }
        delete loop;
    }
}

// exit() in a child whose default loop's pool ran a task in the parent: the
// exit clean-up deletes the default loop without waiting for that worker
// (the child hung), and the pool's state is freed there (LeakSanitizer runs
// at the child's exit). The worker logs nothing: its per-thread log storage
// would be the parent's, out of the child's reach.
TEST(PoolHookFork, ExitInAChildWhoseDefaultLoopsPoolRanATask) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            vorn::Logger::log_level(vorn::VORN_LOG_WARN);
            Selector2* loop = Selector2::get_default();
            loop->dispatch(0, nullptr);
            run_one_task_to_completion(loop);
            const int code = qv_test::forked_child_exit_code([]() -> int { std::exit(0); }, 20000);
            std::_Exit(code < 0 ? 100 : code);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---- A fork from a call the loop's deletion serves ----

// A call handed to a loop whose deletion serves it; the call forks, and the
// child comes back from it into the deletion, on the thread that runs it.
struct ForkingCall {
    Selector2* loop = nullptr;
    const pid_t parent = ::getpid();
    std::atomic<pid_t> child{0};
    std::mutex mx;
    std::condition_variable cv;
    bool ran = false;
    bool gave_up = false;
    static void call(Selector2*, void* self) {
        ForkingCall* c = static_cast<ForkingCall*>(self);
        const pid_t pid = ::fork();
        // The waiting worker is not in the child, and may have held mx at
        // the fork (between handing the call over and its wait): the child
        // touches neither mx nor cv.
        if (pid == 0) return;
        if (pid > 0) c->child = pid;
        std::lock_guard<std::mutex> l(c->mx);
        c->ran = true;
        c->cv.notify_all();
    }
    // Hands the call over and waits until it ran (bounded: a fault reports).
    void hand_over_and_wait() {
        loop->add_deferred_call(&call, this);
        std::unique_lock<std::mutex> l(mx);
        gave_up = !cv.wait_for(l, std::chrono::seconds(5), [this] { return ran; });
    }
    bool in_child() const { return ::getpid() != parent; }
    // The child's exit code; -1 when it did not end within 20 s (or died of
    // a signal), -2 when there was none.
    int child_exit_code() {
        int status = 0;
        if (child == 0) return -2;
        if (!qv_test::wait_child(child, 20000, &status) || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    }
};

// A task that, once let go, runs `then`.
struct RunsWhenLetGo : HeldTask {
    RunsWhenLetGo(APCScheduler* pool, std::function<void()> then)
        : HeldTask(pool), m_then(std::move(then)) {}
    void execute() override {
        HeldTask::execute();
        m_then();
    }
    std::function<void()> m_then;
};

// The owner (holding vorn_global_lock_r) or a sibling task deletes a loop
// whose own pool's worker hands it a call and waits for it, from its task
// once the deletion began or as its thread ends; the call, served by the
// deletion, forks. The child comes back into the deletion without the
// parent's workers: it must leave it, and a sibling task's worker must go
// on into its worker loop, the child ending with 0 (it hung for ever in the
// shutdown's wait, or in the deletion's join, counting the parent's
// worker).
TEST(PoolHookFork, ChildOfACallTheDeletionServesLeavesTheDeletion) {
    static auto* kept = new std::vector<std::unique_ptr<RunsWhenLetGo>>;
    for (int shape = 0; shape < 4; ++shape) {
        const bool at_thread_end = (shape & 1) != 0, by_task = (shape & 2) != 0;
        SCOPED_TRACE(std::string(at_thread_end ? "the thread's end" : "a running task") +
                     " hands the call, deleted by " + (by_task ? "a sibling task" : "the owner"));
        qv_test::HangGuard guard("a loop deleted while serving a call that forks", 30);
        ForkingCall fc;
        Selector2* loop = new Selector2(false);
        fc.loop = loop;
        loop->dispatch(0, nullptr);
        APCScheduler* pool = loop->get_apc_scheduler();
        std::unique_ptr<HeldTask> task;
        if (at_thread_end)
            task.reset(new SetsItsThreadEnd(pool, [&fc] { fc.hand_over_and_wait(); }));
        else
            task.reset(new RunsWhenLetGo(pool, [&fc] {
                // The deletion waits for this worker by now.
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                fc.hand_over_and_wait();
            }));
        task->schedule();
        task->wait_inside();
        std::atomic<bool> deleted{false};
        auto delete_loop = [&fc, &deleted, loop] {
            {
                vorn::ScopedLock<pthread_mutex_t> held(vorn::vorn_global_lock_r);
                delete loop;
            }
            if (fc.in_child()) ::_exit(0);
            deleted = true;
        };
        RunsWhenLetGo* deleter = nullptr;
        if (by_task) {
            // Its worker goes on in the child, back into its worker loop.
            kept->emplace_back(new RunsWhenLetGo(pool, [&fc, &deleted, loop] {
                {
                    vorn::ScopedLock<pthread_mutex_t> held(vorn::vorn_global_lock_r);
                    delete loop;
                }
                if (fc.in_child())
                    qv_test::end_child_as_its_thread_ends(0);
                else
                    deleted = true;
            }));
            deleter = kept->back().get();
            deleter->schedule();
            deleter->wait_inside();
        }
        task->release();
        if (deleter != nullptr) {
            deleter->release();
            const auto deadline = Clock::now() + std::chrono::seconds(20);
            while (!deleted && Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else {
            delete_loop();
        }
        ASSERT_TRUE(deleted);
        EXPECT_TRUE(fc.ran);
        EXPECT_FALSE(fc.gave_up);
        EXPECT_EQ(0, fc.child_exit_code()) << "the forked child";
    }
}

// The same with no thread key left for the pool: the thread's end, reported
// as the worker leaves, hands the call while the deletion joins the thread
// in steps (the child went on joining the parent's thread for ever).
TEST(PoolHookFork, ChildOfACallTheDeletionsSteppedJoinServesLeavesTheDeletion) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            pthread_key_t key;
            while (pthread_key_create(&key, nullptr) == 0) {
            }
            ForkingCall fc;
            Selector2* loop = new Selector2(false);
            fc.loop = loop;
            loop->dispatch(0, nullptr);
            SetsItsThreadEnd task(loop->get_apc_scheduler(), [&fc] { fc.hand_over_and_wait(); });
            task.schedule();
            task.wait_inside();
            task.release();
            delete loop;
            if (fc.in_child()) ::_exit(0);
            std::_Exit(fc.ran && !fc.gave_up && fc.child_exit_code() == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A task forks; its child deletes the loop from execute() and returns into
// its worker loop, which the pool's state must still be there for (the
// child's worker loop locked a mutex the deletion had freed: the pool
// forgot the calling worker with the parent's and gave back its share).
TEST(PoolHookFork, ChildOfATaskDeletesTheLoopFromExecute) {
    qv_test::HangGuard guard("a task forking, its child deleting the loop", 30);
    struct ForksAndDeletes : vorn::apc {
        ForksAndDeletes(APCScheduler* pool, Selector2* loop) : vorn::apc(pool), m_loop(loop) {}
        void execute() override {
            const pid_t pid = ::fork();
            if (pid != 0) {
                child = pid;
                return;
            }
            delete m_loop;
            qv_test::end_child_as_its_thread_ends(0);
        }
        Selector2* m_loop;
        std::atomic<pid_t> child{0};
    };
    Selector2* loop = new Selector2(false);
    loop->dispatch(0, nullptr);
    ForksAndDeletes task(loop->get_apc_scheduler(), loop);
    task.schedule();
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (task.is_active() && Clock::now() < deadline) loop->dispatch(10, nullptr);
    EXPECT_FALSE(task.is_active());
    int status = 0;
    ASSERT_NE(0, task.child.load());
    ASSERT_TRUE(qv_test::wait_child(task.child, 20000, &status)) << "the forked child hung";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    delete loop;
}

TEST(PoolHookDeath, CreationByAnotherThreadAbortsInBothModes) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (bool locking : {false, true}) {
        EXPECT_DEATH(
            {
                Selector2 loop(locking);
                loop.dispatch(0, nullptr);
                std::thread([&] { loop.get_apc_scheduler(); }).join();
            },
            "Selector::get_apc_scheduler\\(\\) must be called from owner!");
    }
}

}  // namespace
