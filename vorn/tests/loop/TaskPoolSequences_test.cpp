// Random sequences of task-pool and loop operations, one per seed: tasks
// scheduled (some post to the loop, some wait for a call they posted, some
// schedule the next task from complete()), passes, the pool's shutdown, and
// the loop deleted (with a pool built on it first) from a task's execute(),
// a complete(), a deferred call, the test thread or another thread, some
// with vorn_global_lock_r held; tasks that hand the loop a step and wait for
// it, or follow up from complete() also while the loop is deleted (on a
// first-generation loop too); and exit in a child process while a pool
// built on the default loop still runs, also from a thread that does not own
// the loop while its owner dispatches it. Timer adapters refused a set outlive
// the loop they were set on, and a first-generation loop is deleted by the
// idle callback of one of its connections. A fork once every task has
// completed, the child then deleting the loop or calling exit(); another
// thread's shutdown of the pool (or a task's of its own pool) overlapping
// the loop's deletion while a worker's thread end uses the loop, or waits
// for a call it handed the loop. A fork from a call the loop's deletion
// serves (a task's, or its worker's thread end's), the child coming back
// into the deletion. A call of the deletion (its last batch, or an
// at-destruct call) schedules a task on the loop's own pool: it makes that
// pool when the loop has none, which the deletion then shuts down and serves
// (its tasks hand the loop steps, or follow up from complete()), or finds the
// one the deletion shut down, which refuses it. Seeds come from QV_SEQUENCE_SEEDS
// (comma-separated) or the built-in set; a failure names the seed and the
// steps. Run under AddressSanitizer and ThreadSanitizer.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qv_exit_beside.h"
#include "qv_hang_guard.h"
#include "qv_socket_test_util.h"
#include "vorn/gen1/vorn_Selector.h"
#include "vorn/gen1/vorn_TcpClientConnection.h"
#include "vorn/loop/vorn_APCScheduler.h"
#include "vorn/loop/vorn_Selector2.h"
#include "vorn/sys/vorn_Lockable.h"
#include "vorn/sys/vorn_sys_mutex.h"

namespace {

using vorn::APCScheduler;
using vorn::Selector;
using vorn::Selector2;

// Set in a child this process forks: the per-thread storage of the parent's
// other threads (their log scratch, say) is out of the child's reach, and
// LeakSanitizer, which asks this hook at exit, would report it as leaked.
std::atomic<bool> g_seq_forked_child{false};

// `builtin` when QV_SEQUENCE_SEEDS is unset.
std::vector<unsigned> sequence_seeds(std::vector<unsigned> builtin) {
    std::vector<unsigned> seeds;
    const char* env = std::getenv("QV_SEQUENCE_SEEDS");
    if (env == nullptr) return builtin;
    std::stringstream in(env);
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty()) seeds.push_back(static_cast<unsigned>(std::stoul(item)));
    return seeds;
}

// Where the loop (and a pool built on it) is deleted from.
enum Deleter { FROM_EXECUTE, FROM_COMPLETE, FROM_DEFERRED_CALL, FROM_TEST, FROM_OTHER_THREAD };
const char* const kDeleterNames[] = {"execute()", "complete()", "a deferred call", "the test",
                                     "another thread"};

struct World;

// What a task does besides being run. WAITS_FOR_POST only on a loop's own
// pool (a pool built on a loop is deleted before it, and its workers joined,
// while nobody runs the loop); REACHES (never returns) only in the exit child.
enum Kind { PLAIN, POSTS, WAITS_FOR_POST, CHAINS, DELETES, REACHES };

class SeqTask : public vorn::apc {
public:
    SeqTask(World* w, APCScheduler* pool, Kind kind, bool sleeps)
        : vorn::apc(pool), m_world(w), m_kind(kind), m_sleeps(sleeps) {}
    void execute() override;
    void complete() override;
    void destruct() override {}

    World* m_world;
    Kind m_kind;
    bool m_sleeps;
};

// Tasks outlive every world: a worker its own task detached may touch its
// task a moment after the deletion returned. Reachable to the end.
std::vector<std::unique_ptr<SeqTask>>& graveyard() {
    static auto* tasks = new std::vector<std::unique_ptr<SeqTask>>;
    return *tasks;
}

// An object holding a timer adapter of loop generation L.
template <class L>
struct SeqTimerHolder {
    explicit SeqTimerHolder(L* loop) : timer(this, loop) {}
    void tick(vorn::sys_time_t, int, void*) {}
    typename L::template Timer<SeqTimerHolder> timer;
};

// A first-generation loop whose connections' idle check deletes it: the
// first idle callback closes every connection, then deletes the loop.
struct SeqIdleLoop {
    struct Conn : vorn::TcpClientConnection {
        Conn(vorn::Selector* loop, SeqIdleLoop* owner)
            : vorn::TcpClientConnection(loop), m_owner(owner) {}
        void on_data(void*, size_t size, size_t* consumed) override { *consumed = size; }
        void on_inactivity(vorn::sys_time_t) override { m_owner->on_idle(); }
        SeqIdleLoop* m_owner;
    };

    void on_idle() {
        ++idle_calls;
        if (loop == nullptr) return;  // a callback after the deletion: counted, nothing touched
        for (std::unique_ptr<Conn>& c : conns) c->close(false, 0);
        if (hold_global) {
            vorn::ScopedLock<pthread_mutex_t> held(vorn::vorn_global_lock_r);
            delete loop;
        } else {
            delete loop;
        }
        loop = nullptr;
    }

    vorn::Selector* loop = nullptr;
    bool hold_global = false;
    int idle_calls = 0;
    std::vector<std::unique_ptr<Conn>> conns;
};

// A call of the loop's deletion (in its last batch, or at-destruct) that
// schedules a task on the loop's own pool, making the pool when the loop has
// none. The task may hand the loop a step and wait for it, or follow up from
// complete() with one more task. Every task is checked once the deletion
// returned: run and completed, or refused and untouched.
struct LateCall;

struct LateSeqTask : vorn::apc {
    enum Kind { PLAIN, STEPS, FOLLOWS_UP };
    LateSeqTask(LateCall* call, APCScheduler* pool, Kind kind)
        : vorn::apc(pool), m_call(call), m_kind(kind) {}
    static void step(Selector2*, void* self) {
        LateSeqTask* t = static_cast<LateSeqTask*>(self);
        std::lock_guard<std::mutex> g(t->m_mx);
        t->m_stepped = true;
        t->m_cv.notify_all();
    }
    void execute() override;
    void complete() override;
    void destruct() override {}

    LateCall* m_call;
    Kind m_kind;
    std::mutex m_mx;
    std::condition_variable m_cv;
    bool m_stepped = false;
    std::atomic<bool> executed{false};
    bool completed = false;
};

struct LateCall {
    Selector2* loop;
    LateSeqTask::Kind kind;
    LateSeqTask::Kind follow_kind;  // PLAIN or STEPS
    // Tasks outlive the call's world: checked after the deletion, kept to the end.
    std::vector<std::unique_ptr<LateSeqTask>> tasks;
    void add(LateSeqTask::Kind k) {
        tasks.emplace_back(new LateSeqTask(this, loop->get_apc_scheduler(), k));
        tasks.back()->schedule();
    }
    static void run(Selector2*, void* self) {
        LateCall* c = static_cast<LateCall*>(self);
        c->add(c->kind);
    }
    static void run_at_destruct(void* self) { run(nullptr, self); }
};

void LateSeqTask::execute() {
    if (m_kind == STEPS) {
        // The deletion runs the step while it waits for this worker.
        m_call->loop->add_deferred_call(&step, this);
        std::unique_lock<std::mutex> l(m_mx);
        EXPECT_TRUE(m_cv.wait_for(l, std::chrono::seconds(10), [this] { return m_stepped; }))
            << "the step a late task handed the deleted loop never ran";
    }
    executed = true;
}

void LateSeqTask::complete() {
    completed = true;
    // Served when scheduled before the pool's shutdown, else refused.
    if (m_kind == FOLLOWS_UP) m_call->add(m_call->follow_kind);
}

struct World {
    std::mt19937 rng;
    std::ostringstream steps;
    Selector2* loop = nullptr;
    APCScheduler* pool = nullptr;
    bool built = false;  // pool built with the loop (deleted first), else the loop's own
    // The tasks scheduled on this pool, completed once none is active; while
    // the test waits for that, no completion schedules a follow-up.
    std::vector<vorn::apc*> tasks;
    bool calming = false;
    bool shut = false;
    bool hold_global = false;
    // The deletion a task carries out; the test thread waits for it.
    std::mutex mx;
    std::condition_variable cv;
    bool deleted = false;
    std::atomic<int> posted_ran{0};
    // A DELETES task has started and waits for the test thread to leave the
    // loop alone ("go").
    bool deleter_started = false;
    bool deleter_go = false;
    // The next deletion's late call, if any (see LateCall).
    std::unique_ptr<LateCall> late;
    bool late_at_destruct = false;
    bool late_queued = false;
    bool late_makes_pool = false;

    explicit World(unsigned seed) : rng(seed) {}

    unsigned pick(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(rng); }

    void make() {
        const bool locking = pick(3) == 0;
        built = pick(2) == 0;
        shut = false;
        deleted = false;
        tasks.clear();
        calming = false;
        deleter_started = deleter_go = false;
        loop = new Selector2(locking);
        loop->dispatch(0, nullptr);
        pool = built ? new APCScheduler(loop) : loop->get_apc_scheduler();
        pool->set_max_threads(1 + pick(3));
        steps << (locking ? " new-locking-loop" : " new-loop") << (built ? "+built-pool" : "");
    }

    // Deletes the pool built on the loop, then the loop; any thread.
    void delete_both(Selector2* l, APCScheduler* p, bool built_pool) {
        if (built_pool) delete p;
        queue_late_call(l, built_pool);
        if (hold_global) {
            vorn::ScopedLock<pthread_mutex_t> held(vorn::vorn_global_lock_r);
            delete l;
        } else {
            delete l;
        }
        std::lock_guard<std::mutex> g(mx);
        deleted = true;
        cv.notify_all();
    }

    // On the deleting thread, before the deletion: the late call goes into
    // the loop's last batch, or (on the owner) among its at-destruct calls.
    // Only the owner may make the loop's pool: a loop without one (its pool
    // is a built one) gets no late call from another thread.
    void queue_late_call(Selector2* l, bool built_pool) {
        if (!late) return;
        const vorn::sys_thread_id_t owner = l->get_thread_owner();
        const bool owns = owner == 0 || pthread_equal(owner, pthread_self());
        if (built_pool && !owns) return;
        late->loop = l;
        late_queued = true;
        late_makes_pool = built_pool;
        if (late_at_destruct && owns)
            l->at_destruct(&LateCall::run_at_destruct, late.get());
        else
            l->add_deferred_call(&LateCall::run, late.get());
    }

    // After the deletion: a pool the late call made was shut down and served,
    // so its first task ran, and every task that ran completed. The pool the
    // deletion found refused the task, or ran it (a call a worker deleting
    // the loop queued runs ahead of the pool's shutdown), or left it queued
    // (that worker was its only one).
    void check_late_call() {
        if (!late_queued) return;
        ASSERT_FALSE(late->tasks.empty()) << "the deletion never ran its late call";
        if (late_makes_pool) {
            EXPECT_TRUE(late->tasks.front()->executed);
        }
        for (const std::unique_ptr<LateSeqTask>& t : late->tasks)
            EXPECT_EQ(t->executed.load(), t->completed) << "a late task ran and never completed";
    }

    bool wait_deleted() {
        std::unique_lock<std::mutex> l(mx);
        return cv.wait_for(l, std::chrono::seconds(20), [this] { return deleted; });
    }

    SeqTask* add_task(Kind kind) {
        if (kind == WAITS_FOR_POST && built) kind = POSTS;
        graveyard().emplace_back(new SeqTask(this, pool, kind, pick(2) == 0));
        SeqTask* t = graveyard().back().get();
        tasks.push_back(t);
        t->schedule();
        return t;
    }

    void passes(int n) {
        for (int i = 0; i < n && loop != nullptr && !deleted; ++i) loop->dispatch(1, nullptr);
    }

    // One step of the sequence; false once the world's loop is gone.
    void step();
    void delete_loop(Deleter how);
    void refused_timer_outlives_loop();
    void idle_check_deletes_gen1_loop();
    bool quiesce();
    void fork_when_quiet();
    void thread_end_uses_loop_during_shutdown();
    void fork_from_a_call_the_deletion_serves();
    bool gen1_ran = false;  // that step takes about a second: once a sequence
};

void SeqTask::execute() {
    World* w = m_world;
    switch (m_kind) {
        case PLAIN:
            if (m_sleeps) std::this_thread::sleep_for(std::chrono::microseconds(200));
            break;
        case POSTS:
            w->loop->add_deferred_call(
                [](Selector2*, void* n) { ++*static_cast<std::atomic<int>*>(n); }, &w->posted_ran);
            break;
        case WAITS_FOR_POST: {
            // Waits for a call it posted; a loop being deleted runs it first
            // (or refuses it), so the wait always ends.
            struct Wait {
                std::mutex mx;
                std::condition_variable cv;
                bool ran = false;
            };
            auto* wait = new Wait;
            const int rc = w->loop->post_deferred_call(
                [](Selector2*, void* p) {
                    Wait* wt = static_cast<Wait*>(p);
                    std::lock_guard<std::mutex> g(wt->mx);
                    wt->ran = true;
                    wt->cv.notify_all();
                },
                wait);
            if (rc == 0) {
                std::unique_lock<std::mutex> l(wait->mx);
                wait->cv.wait(l, [wait] { return wait->ran; });
            }
            delete wait;
            break;
        }
        case CHAINS:
            break;
        case DELETES: {
            {
                std::unique_lock<std::mutex> l(w->mx);
                w->deleter_started = true;
                w->cv.notify_all();
                w->cv.wait(l, [w] { return w->deleter_go; });
            }
            w->delete_both(w->loop, w->pool, w->built);
            break;
        }
        case REACHES:
            for (;;) {
                w->loop->add_deferred_call([](Selector2*, void*) {}, nullptr);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
    }
}

void SeqTask::complete() {
    World* w = m_world;
    // The loop's last batch runs completions too: no new task then.
    if (m_kind == CHAINS && !w->shut && !w->loop->is_closing())
        w->add_task(w->pick(2) == 0 ? PLAIN : POSTS);
}

void World::delete_loop(Deleter how) {
    steps << " delete-from-" << kDeleterNames[how] << (hold_global ? "(global-lock)" : "");
    late_queued = false;
    if (pick(2) == 0) {
        const LateSeqTask::Kind kinds[] = {LateSeqTask::PLAIN, LateSeqTask::STEPS,
                                           LateSeqTask::FOLLOWS_UP};
        late.reset(new LateCall{
            nullptr, kinds[pick(3)], pick(2) == 0 ? LateSeqTask::PLAIN : LateSeqTask::STEPS, {}});
        late_at_destruct = pick(2) == 0;
        steps << "+late-call-" << (late_at_destruct ? "at-destruct" : "in-last-batch") << "-"
              << late->kind;
    }
    Selector2* l = loop;
    APCScheduler* p = pool;
    const bool b = built;
    switch (how) {
        case FROM_EXECUTE:
            if (shut) {  // no task can run any more: the test deletes instead
                delete_both(l, p, b);
                break;
            }
            add_task(DELETES);
            {
                // Runs the loop (tasks ahead may wait for calls they posted)
                // until the deleting task has started; from then on only the
                // worker touches the loop.
                const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                for (;;) {
                    {
                        std::lock_guard<std::mutex> g(mx);
                        if (deleter_started || std::chrono::steady_clock::now() > end) {
                            deleter_go = true;
                            cv.notify_all();
                            break;
                        }
                    }
                    l->dispatch(1, nullptr);
                }
            }
            EXPECT_TRUE(wait_deleted());
            break;
        case FROM_COMPLETE: {
            if (shut) {
                delete_both(l, p, b);
                break;
            }
            // A task whose complete() deletes both, run by a pass.
            struct DeletesOnComplete : SeqTask {
                using SeqTask::SeqTask;
                void complete() override {
                    m_world->delete_both(m_world->loop, m_world->pool, m_world->built);
                }
            };
            graveyard().emplace_back(new DeletesOnComplete(this, pool, PLAIN, false));
            graveyard().back()->schedule();
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!deleted && std::chrono::steady_clock::now() < end) l->dispatch(5, nullptr);
            EXPECT_TRUE(deleted);
            break;
        }
        case FROM_DEFERRED_CALL:
            l->add_deferred_call(
                [](Selector2*, void* world) {
                    World* w = static_cast<World*>(world);
                    w->delete_both(w->loop, w->pool, w->built);
                },
                this);
            if (pick(2) == 0)
                l->dispatch(0, nullptr);
            else
                l->dispatch_deferred_calls();
            EXPECT_TRUE(deleted);
            break;
        case FROM_TEST:
            delete_both(l, p, b);
            break;
        case FROM_OTHER_THREAD:
            std::thread([this, l, p, b] { delete_both(l, p, b); }).join();
            break;
    }
    check_late_call();
    late.reset();
    late_queued = false;
    loop = nullptr;
    pool = nullptr;
}

// ---- Work handed to a loop being deleted, both loop generations ----
// A task that hands its loop a step with add_deferred_call and waits for it
// (without a bound: a wait that never ends is the fault the hang guard
// reports), and one whose complete() schedules a follow-up, also while the
// loop is being deleted.

// The loop and pool a hand-over task belongs to.
template <class L>
struct HandoverHome {
    World* w;  // random choices
    L* loop;
    APCScheduler* pool;
    bool may_wait;                   // the loop's own pool (see WAITS_FOR_POST)
    const bool* shut;                // the test shut the pool down: scheduling aborts then
    std::vector<vorn::apc*>* tasks;  // the world's, or null
};

// Tasks of any kind, kept for the whole run: a pool may touch one after its
// step ended.
std::vector<std::unique_ptr<vorn::apc>>& kept_tasks() {
    static auto* tasks = new std::vector<std::unique_ptr<vorn::apc>>;
    return *tasks;
}

template <class L>
void add_handover_task(const HandoverHome<L>& home);

template <class L>
class HandsStepTask : public vorn::apc {
public:
    explicit HandsStepTask(const HandoverHome<L>& home) : vorn::apc(home.pool), m_home(home) {}
    static void step(L*, void* self) {
        HandsStepTask* t = static_cast<HandsStepTask*>(self);
        std::lock_guard<std::mutex> g(t->m_mx);
        t->m_ran = true;
        t->m_cv.notify_all();
    }
    void execute() override {
        m_home.loop->add_deferred_call(&step, this);
        std::unique_lock<std::mutex> l(m_mx);
        m_cv.wait(l, [this] { return m_ran; });
    }
    void complete() override {}
    void destruct() override {}

private:
    HandoverHome<L> m_home;
    std::mutex m_mx;
    std::condition_variable m_cv;
    bool m_ran = false;
};

template <class L>
class FollowsUpTask : public vorn::apc {
public:
    explicit FollowsUpTask(const HandoverHome<L>& home) : vorn::apc(home.pool), m_home(home) {}
    void complete() override {
        // During the loop's deletion a schedule on its shut-down pool is
        // refused (logged), never an abort.
        if (!*m_home.shut && !m_home.w->calming) add_handover_task(m_home);
    }
    void destruct() override {}

private:
    HandoverHome<L> m_home;
};

template <class L>
void add_handover_task(const HandoverHome<L>& home) {
    if (home.may_wait && home.w->pick(2) == 0)
        kept_tasks().emplace_back(new HandsStepTask<L>(home));
    else
        kept_tasks().emplace_back(new FollowsUpTask<L>(home));
    if (home.tasks != nullptr) home.tasks->push_back(kept_tasks().back().get());
    kept_tasks().back()->schedule();
}

// On the world's loop: a few hand-over tasks.
void add_handover_tasks(World& w) {
    const int n = 1 + static_cast<int>(w.pick(3));
    w.steps << " handover-" << n;
    const HandoverHome<Selector2> home{&w, w.loop, w.pool, !w.built, &w.shut, &w.tasks};
    for (int i = 0; i < n; ++i) add_handover_task(home);
}

// A first-generation loop of its own (either mode) with its pool: hand-over
// tasks and passes, then deleted from this or another thread, with or
// without vorn_global_lock_r.
void first_generation_handover(World& w) {
    const bool locking = w.pick(2) == 0;
    const bool other_thread = w.pick(2) == 0;
    const bool hold_global = w.pick(2) == 0;
    const int rounds = 1 + static_cast<int>(w.pick(4));
    w.steps << " gen1-handover(" << (locking ? "locking," : "") << rounds << " rounds, delete from "
            << (other_thread ? "another thread" : "the test")
            << (hold_global ? ", global-lock" : "") << ")";
    Selector* loop = new Selector(locking);
    loop->dispatch(0, nullptr);
    APCScheduler* pool = loop->get_apc_scheduler();
    pool->set_max_threads(1 + w.pick(3));
    static const bool never_shut = false;
    const HandoverHome<Selector> home{&w, loop, pool, true, &never_shut, nullptr};
    for (int r = 0; r < rounds; ++r) {
        for (unsigned i = 0, n = 1 + w.pick(3); i < n; ++i) add_handover_task(home);
        for (unsigned i = 0, n = w.pick(3); i < n; ++i) loop->dispatch(1, nullptr);
    }
    auto remove = [loop, hold_global] {
        if (hold_global) {
            vorn::ScopedLock<pthread_mutex_t> held(vorn::vorn_global_lock_r);
            delete loop;
        } else {
            delete loop;
        }
    };
    if (other_thread)
        std::thread(remove).join();
    else
        remove();
}

// A timer adapter set on the world's loop, then refused (a null member
// function): idle, it outlives the loop, deleted in any of the ways above,
// and still hands over the closure it kept.
void World::refused_timer_outlives_loop() {
    steps << " refused-timer";
    SeqTimerHolder<Selector2>* holder = new SeqTimerHolder<Selector2>(loop);
    EXPECT_EQ(0, holder->timer.set(1000, &SeqTimerHolder<Selector2>::tick, holder));
    EXPECT_EQ(vorn::RT_E_INVAL, holder->timer.set(1000, nullptr, nullptr));
    passes(static_cast<int>(pick(3)));
    hold_global = pick(3) == 0;
    delete_loop(static_cast<Deleter>(pick(5)));
    make();
    EXPECT_EQ(holder, holder->timer.get_closure());
    if (pick(2) == 0) {
        void* kept = nullptr;
        holder->timer.clear(&kept);
        EXPECT_EQ(holder, kept);
    }
    delete holder;
}

// A first-generation loop (with a refused timer of its own) and 1 to 3
// connections to a loopback listener with a 1 s limit: the first idle
// callback of the loop's check closes them all and deletes the loop, which
// ends that check.
void World::idle_check_deletes_gen1_loop() {
    if (gen1_ran) return;
    gen1_ran = true;
    SeqIdleLoop g;
    const bool locking = pick(2) == 0;
    g.hold_global = pick(2) == 0;
    const int n = 1 + static_cast<int>(pick(3));
    steps << " gen1-idle-deletes-loop-" << n << (locking ? "(locking)" : "")
          << (g.hold_global ? "(global-lock)" : "");
    qv_test::LoopbackListener listener;
    g.loop = new vorn::Selector(locking);
    SeqTimerHolder<vorn::Selector>* holder = new SeqTimerHolder<vorn::Selector>(g.loop);
    EXPECT_EQ(0, holder->timer.set(1000, &SeqTimerHolder<vorn::Selector>::tick, nullptr));
    EXPECT_EQ(vorn::RT_E_INVAL, holder->timer.set(1000, nullptr, nullptr));
    for (int i = 0; i < n; ++i) {
        g.conns.emplace_back(new SeqIdleLoop::Conn(g.loop, &g));
        g.conns.back()->max_inactivity(1);
        EXPECT_EQ(0, g.conns.back()->connect(INADDR_LOOPBACK, listener.port()));
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (g.loop != nullptr && std::chrono::steady_clock::now() < end)
        g.loop->dispatch(50, nullptr);
    EXPECT_EQ(nullptr, g.loop);
    EXPECT_EQ(1, g.idle_calls);
    if (g.loop != nullptr) {
        for (std::unique_ptr<SeqIdleLoop::Conn>& c : g.conns) c->close(false, 0);
        holder->timer.clear(nullptr);
        delete g.loop;
    }
    g.conns.clear();
    delete holder;
}

// Runs the loop until every task scheduled on the world's pool has completed
// (no completion schedules a follow-up meanwhile): its workers then wait for
// work, or are on their way there, holding the pool's lock once more.
bool World::quiesce() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    calming = true;
    for (;;) {
        bool busy = false;
        for (vorn::apc* t : tasks) busy = busy || t->is_active();
        if (!busy) break;
        if (std::chrono::steady_clock::now() > end) return false;
        loop->dispatch(1, nullptr);
    }
    calming = false;
    return true;
}

// The default loop's own pool runs one task here, once a process: a child's
// exit() then deletes a loop whose pool's worker is not the child's.
void run_a_task_on_the_default_loop(World& w) {
    static bool ran = false;
    if (ran) return;
    ran = true;
    Selector2* loop = Selector2::get_default();
    graveyard().emplace_back(new SeqTask(&w, loop->get_apc_scheduler(), PLAIN, false));
    SeqTask* t = graveyard().back().get();
    t->schedule();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (t->is_active() && std::chrono::steady_clock::now() < end) loop->dispatch(1, nullptr);
    EXPECT_FALSE(t->is_active());
}

// A fork once every task has completed, the pool's workers waiting for work
// (a lock a worker held at the fork would stay held in the child). The child
// has none of those workers: it deletes the loop (after a pool built on it),
// maybe scheduling a task first, which a worker of its own runs before the
// deletion returns; or it calls exit(), the default loop's own pool having
// run a task here. It must end with 0 within 20 s (it hung for ever in the
// pool's shutdown, waiting for the parent's workers).
void World::fork_when_quiet() {
    const bool exits = pick(3) == 0;
    const bool child_task =
        !exits && !shut && qv_test::kChildOfABusyProcessMayStartThreads && pick(2) == 0;
    const bool hold = pick(2) == 0;
    steps << " fork-then-"
          << (exits        ? "exit"
              : child_task ? "task-and-delete"
                           : "delete")
          << (hold && !exits ? "(global-lock)" : "");
    if (exits) run_a_task_on_the_default_loop(*this);
    if (!quiesce()) {
        ADD_FAILURE() << "the tasks did not complete";
        return;
    }
    const int code = qv_test::forked_child_exit_code(
        [&]() -> int {
            g_seq_forked_child = true;
            if (exits) std::exit(0);
            SeqTask* t = child_task ? add_task(PLAIN) : nullptr;
            hold_global = hold;
            delete_both(loop, pool, built);
            return t == nullptr || t->state() == vorn::APC_COMPLETE ? 0 : 1;
        },
        20000);
    EXPECT_EQ(0, code) << "the forked child";
}

// What runs at the end of a worker's thread (a thread_local's destructor).
struct SeqThreadEnd {
    std::function<void()> run;
    ~SeqThreadEnd() {
        if (run) run();
    }
};
thread_local SeqThreadEnd t_seq_thread_end;

// A task whose worker, as its thread ends, hands the loop a call; it waits
// until let go, then shuts its own pool down when asked to.
struct HandsACallAtThreadEnd : vorn::apc {
    HandsACallAtThreadEnd(APCScheduler* pool, std::function<void()> at_end, bool shuts)
        : vorn::apc(pool), m_pool(pool), m_at_end(std::move(at_end)), m_shuts(shuts) {}
    void execute() override {
        t_seq_thread_end.run = m_at_end;
        {
            std::unique_lock<std::mutex> l(mx);
            inside = true;
            cv.notify_all();
            cv.wait(l, [this] { return go; });
        }
        if (m_shuts) m_pool->shutdown();
    }
    APCScheduler* m_pool;
    std::function<void()> m_at_end;
    bool m_shuts;
    std::mutex mx;
    std::condition_variable cv;
    bool inside = false, go = false;
};

std::vector<std::unique_ptr<HandsACallAtThreadEnd>>& thread_end_graveyard() {
    static auto* tasks = new std::vector<std::unique_ptr<HandsACallAtThreadEnd>>;
    return *tasks;
}

// A task whose worker says when its thread ends: idle once the task is done,
// that worker leaves only when a shutdown tells it to, so its end shows a
// shutdown has begun.
struct SaysWhenItsWorkerEnds : vorn::apc {
    explicit SaysWhenItsWorkerEnds(APCScheduler* pool) : vorn::apc(pool) {}
    // A group of its own: in grouping mode the pool's other tasks (t, the
    // deleting one) share the default key, whose cap may leave no thread.
    std::string grouping() const override { return "says-when-its-worker-ends"; }
    void execute() override {
        t_seq_thread_end.run = [this] { set(&ended); };
        set(&ran);
    }
    void set(bool* flag) {
        std::lock_guard<std::mutex> l(mx);
        *flag = true;
        cv.notify_all();
    }
    bool wait_for(bool* flag) {
        std::unique_lock<std::mutex> l(mx);
        return cv.wait_for(l, std::chrono::seconds(20), [flag] { return *flag; });
    }
    std::mutex mx;
    std::condition_variable cv;
    bool ran = false, ended = false;
};

// On the loop's own pool: another thread shuts the pool down while a task
// runs whose worker hands the loop a call as its thread ends (once the
// deletion returned, or after 100 ms; or at once, waiting until it ran), and
// the loop is deleted meanwhile, by the test, another thread or a sibling
// task. The deletion waits until that shutdown has joined the worker, so the
// call reaches the loop while it lives and runs with its last batch
// (AddressSanitizer saw it reach the freed loop), and runs a call the
// thread's end waits for (that wait hung). Or the task itself shuts its pool
// down: the deletion waits for its thread's end as well (AddressSanitizer
// saw the call reach the freed loop: the worker was detached). Or nothing
// shuts the pool down before the deletion, which joins the worker itself,
// once its thread's end is done, running the call that end waits for
// meanwhile (the join hung).
void World::thread_end_uses_loop_during_shutdown() {
    if (shut || built || !quiesce()) return;
    const bool by_task = pick(3) == 0;
    // 0, 1: another thread's shutdown; 2: the task's own; 3: the deletion's.
    const unsigned how = pick(4);
    const bool end_waits = how == 1 || how == 3 || (how == 2 && pick(2) == 0);
    static std::atomic<int> calls_ran{0};
    const int before = calls_ran.load();
    Selector2* l = loop;
    struct Call {
        std::mutex mx;
        std::condition_variable cv;
        bool ran = false;
        static void run(Selector2*, void* self) {
            Call* c = static_cast<Call*>(self);
            ++calls_ran;
            std::lock_guard<std::mutex> g(c->mx);
            c->ran = true;
            c->cv.notify_all();
        }
    };
    static auto* calls = new std::vector<std::unique_ptr<Call>>;
    calls->emplace_back(new Call);
    Call* call = calls->back().get();
    thread_end_graveyard().emplace_back(new HandsACallAtThreadEnd(
        pool,
        [this, l, call, end_waits] {
            if (!end_waits) {
                std::unique_lock<std::mutex> g(mx);
                cv.wait_for(g, std::chrono::milliseconds(100), [this] { return deleted; });
            }
            l->add_deferred_call(&Call::run, call);
            if (!end_waits) return;
            std::unique_lock<std::mutex> g(call->mx);
            EXPECT_TRUE(call->cv.wait_for(g, std::chrono::seconds(10), [call] {
                return call->ran;
            })) << "the thread's end waited for its call in vain";
        },
        how == 2));
    HandsACallAtThreadEnd* t = thread_end_graveyard().back().get();
    t->schedule();
    {
        std::unique_lock<std::mutex> g(t->mx);
        t->cv.wait(g, [t] { return t->inside; });
    }
    // Another thread's shutdown (how 0, 1) must have begun before the loop
    // (and the pool's handle that thread calls) is deleted: a worker left
    // idle shows it, as it leaves.
    const bool by_other_thread = how < 2;
    if (by_task) {
        // A second worker runs the task that will delete the loop.
        pool->set_max_threads(2 + pick(2) + (by_other_thread ? 1 : 0));
        add_task(DELETES);
        std::unique_lock<std::mutex> g(mx);
        cv.wait(g, [this] { return deleter_started; });
    } else if (by_other_thread && pool->set_max_threads(2) > 2) {
        pool->set_max_threads(3);
    }
    SaysWhenItsWorkerEnds* idle = nullptr;
    if (by_other_thread) {
        idle = new SaysWhenItsWorkerEnds(pool);
        kept_tasks().emplace_back(idle);
        idle->schedule();
        EXPECT_TRUE(idle->wait_for(&idle->ran)) << "no worker ran the idle worker's task";
    }
    std::atomic<bool> started{!by_other_thread};
    APCScheduler* p = pool;
    std::thread other([p, &started] {
        if (started) return;
        started = true;
        p->shutdown();
    });
    if (idle != nullptr)
        EXPECT_TRUE(idle->wait_for(&idle->ended)) << "the other thread's shutdown never began";
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
        std::lock_guard<std::mutex> g(t->mx);
        t->go = true;
        t->cv.notify_all();
    }
    // Most often the task's own shutdown waits for the deleting task by now.
    if (how == 2) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    shut = true;
    hold_global = pick(2) == 0;
    steps << " thread-end-" << (end_waits ? "waits-for-its-call" : "call")
          << (how == 2   ? "-after-a-task-shut-its-pool"
              : how == 3 ? "-joined-by-the-deletion"
                         : "-during-shutdown");
    if (by_task) {
        steps << " delete-from-a-sibling-task" << (hold_global ? "(global-lock)" : "");
        {
            std::lock_guard<std::mutex> g(mx);
            deleter_go = true;
            cv.notify_all();
        }
        EXPECT_TRUE(wait_deleted());
        loop = nullptr;
        pool = nullptr;
    } else {
        delete_loop(pick(2) == 0 ? FROM_TEST : FROM_OTHER_THREAD);
    }
    other.join();
    EXPECT_EQ(before + 1, calls_ran.load());
    make();
}

// A fork from a call the loop's deletion serves: a task of the loop's own
// pool hands the loop a call once the deletion began and waits for it, or
// its worker's thread end does; the call forks. The loop is deleted by the
// test thread, another thread or a sibling task, with vorn_global_lock_r
// held or not. The child comes back into the deletion without the parent's
// workers (a sibling task's worker goes on there, back into its worker loop)
// and must end with 0 within 20 s (it waited for ever for the parent's
// worker).
void World::fork_from_a_call_the_deletion_serves() {
    if (shut || built || !quiesce()) return;
    struct Call {
        Selector2* loop;
        const pid_t parent = ::getpid();
        std::atomic<pid_t> child{0};
        std::mutex mx;
        std::condition_variable cv;
        bool ran = false;
        static void run(Selector2*, void* self) {
            Call* c = static_cast<Call*>(self);
            const pid_t pid = ::fork();
            if (pid == 0) {
                // The waiting worker is not in the child, and may have held
                // mx at the fork (between handing the call over and its
                // wait): the child touches neither mx nor cv.
                g_seq_forked_child = true;
                return;
            }
            if (pid > 0) c->child = pid;
            std::lock_guard<std::mutex> g(c->mx);
            c->ran = true;
            c->cv.notify_all();
        }
        void hand_over_and_wait() {
            loop->add_deferred_call(&run, this);
            std::unique_lock<std::mutex> g(mx);
            EXPECT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [this] { return ran; }))
                << "the call was never run";
        }
    };
    static auto* calls = new std::vector<std::unique_ptr<Call>>;
    calls->emplace_back(new Call);
    Call* call = calls->back().get();
    call->loop = loop;
    const bool at_thread_end = pick(2) == 0;
    const unsigned by = pick(3);  // the test, another thread, a sibling task
    hold_global = pick(2) == 0;
    steps << " fork-from-a-call-the-deletion-serves(" << (at_thread_end ? "thread end" : "task")
          << ", deleted by "
          << (by == 0   ? "the test"
              : by == 1 ? "another thread"
                        : "a sibling task")
          << (hold_global ? ", global lock" : "") << ")";
    // Held until the deletion is about to begin.
    std::atomic<bool> deleting{false};
    pool->set_max_threads(3);
    thread_end_graveyard().emplace_back(new HandsACallAtThreadEnd(
        pool,
        [call, at_thread_end] {
            if (at_thread_end) call->hand_over_and_wait();
        },
        false));
    HandsACallAtThreadEnd* t = thread_end_graveyard().back().get();
    t->schedule();
    {
        std::unique_lock<std::mutex> g(t->mx);
        t->cv.wait(g, [t] { return t->inside; });
    }
    // The task's call: handed once the deletion waits for the worker.
    struct HandsItsCall : SeqTask {
        HandsItsCall(World* w, Call* c, std::atomic<bool>* deleting)
            : SeqTask(w, w->pool, PLAIN, false), m_call(c), m_deleting(deleting) {}
        void execute() override {
            while (!*m_deleting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            m_call->hand_over_and_wait();
        }
        Call* m_call;
        std::atomic<bool>* m_deleting;
    };
    if (!at_thread_end) {
        graveyard().emplace_back(new HandsItsCall(this, call, &deleting));
        graveyard().back()->schedule();
    }
    // Deletes the loop; in the child, ends it (with the thread for a task's).
    Selector2* l = loop;
    const bool hold = hold_global;
    auto delete_it = [this, l, call, hold](bool on_worker) {
        if (hold) {
            vorn::ScopedLock<pthread_mutex_t> held(vorn::vorn_global_lock_r);
            delete l;
        } else {
            delete l;
        }
        if (::getpid() != call->parent) {
            if (!on_worker) ::_exit(0);
            qv_test::end_child_as_its_thread_ends(0);
            return;
        }
        std::lock_guard<std::mutex> g(mx);
        deleted = true;
        cv.notify_all();
    };
    struct DeletesItsLoop : SeqTask {
        DeletesItsLoop(World* w, std::function<void()> del)
            : SeqTask(w, w->pool, PLAIN, false), m_del(std::move(del)) {}
        void execute() override {
            {
                std::unique_lock<std::mutex> l(m_world->mx);
                m_world->deleter_started = true;
                m_world->cv.notify_all();
                m_world->cv.wait(l, [this] { return m_world->deleter_go; });
            }
            m_del();
        }
        std::function<void()> m_del;
    };
    if (by == 2) {
        graveyard().emplace_back(new DeletesItsLoop(this, [delete_it] { delete_it(true); }));
        graveyard().back()->schedule();
        std::unique_lock<std::mutex> g(mx);
        cv.wait(g, [this] { return deleter_started; });
    }
    {
        std::lock_guard<std::mutex> g(t->mx);
        t->go = true;
        t->cv.notify_all();
    }
    deleting = true;
    if (by == 2) {
        {
            std::lock_guard<std::mutex> g(mx);
            deleter_go = true;
            cv.notify_all();
        }
        EXPECT_TRUE(wait_deleted());
    } else if (by == 1) {
        std::thread([delete_it] { delete_it(false); }).join();
    } else {
        delete_it(false);
    }
    loop = nullptr;
    pool = nullptr;
    EXPECT_TRUE(call->ran);
    int status = 0;
    if (call->child == 0) {
        ADD_FAILURE() << "the call did not fork";
    } else if (!qv_test::wait_child(call->child, 20000, &status)) {
        ADD_FAILURE() << "the forked child did not end within 20 s";
    } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "the forked child, status " << status;
    }
    make();
}

void World::step() {
    switch (pick(15)) {
        case 0:
        case 1:
        case 2: {
            if (shut) break;
            const int n = 1 + static_cast<int>(pick(4));
            steps << " add-" << n;
            for (int i = 0; i < n; ++i) {
                const unsigned k = pick(10);
                add_task(k < 4 ? PLAIN : k < 6 ? POSTS : k < 8 ? CHAINS : WAITS_FOR_POST);
            }
            break;
        }
        case 3:
        case 4: {
            const int n = 1 + static_cast<int>(pick(5));
            steps << " passes-" << n;
            passes(n);
            break;
        }
        case 5:
            if (shut) break;
            {
                // On another thread while this one runs the loop: a worker may
                // wait for a call it posted.
                steps << " shutdown";
                shut = true;
                std::atomic<bool> done{false};
                std::thread other([this, &done] {
                    pool->shutdown();
                    done = true;
                });
                while (!done) loop->dispatch(1, nullptr);
                other.join();
                break;
            }
        case 6:
            if (!shut) add_handover_tasks(*this);
            break;
        case 7:
            first_generation_handover(*this);
            break;
        case 8:
            refused_timer_outlives_loop();
            break;
        case 9:
            idle_check_deletes_gen1_loop();
            break;
        case 10:
            fork_when_quiet();
            break;
        case 11:
            thread_end_uses_loop_during_shutdown();
            break;
        case 12:
            fork_from_a_call_the_deletion_serves();
            break;
        default:
            hold_global = pick(3) == 0;
            delete_loop(static_cast<Deleter>(pick(5)));
            make();
            break;
    }
}

void run_sequence(unsigned seed) {
    World w(seed);
    w.make();
    const int n = 20 + static_cast<int>(w.pick(20));
    for (int i = 0; i < n; ++i) w.step();
    w.hold_global = w.pick(2) == 0;
    w.delete_loop(static_cast<Deleter>(w.pick(5)));
    if (::testing::Test::HasFailure()) ADD_FAILURE() << "seed " << seed << ":" << w.steps.str();
}

TEST(TaskPoolSequences, PoolAndLoopOperationsInRandomOrder) {
    for (unsigned seed : sequence_seeds({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16})) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        qv_test::HangGuard guard("task pool sequence, seed " + std::to_string(seed), 60);
        run_sequence(seed);
    }
}

// In the exit child: exit() from a thread that does not own the running
// default loop (a plain thread, or a task of the pool built on it) while the
// test thread, its owner, goes on dispatching it, kept busy by a 2 ms timer
// or a deferred call that re-adds itself. Each of the owner's callbacks
// checks that the loop is still the default and open: the exit leaves it
// alone.
Selector2* g_exit_child_loop = nullptr;

void exit_child_loop_stays() {
    if (Selector2::get_default() != g_exit_child_loop || g_exit_child_loop->is_closing())
        std::_Exit(3);
}

[[noreturn]] void exit_child_beside_the_owner(World& w) {
    static qv_test::HangGuard* s_guard = new qv_test::HangGuard("exit beside the owner", 20);
    (void)s_guard;
    g_exit_child_loop = w.loop;
    const bool timer = w.pick(2) == 0;
    const bool from_task = w.pick(2) == 0;
    w.steps << " exit-beside-the-owner(" << (timer ? "timer" : "re-added call") << ", from "
            << (from_task ? "a task" : "another thread") << ")";
    w.loop->dispatch(0, nullptr);  // the test thread owns the loop
    qv_test::start_exit_beside_the_owner(w.loop, timer, from_task ? w.pool : nullptr, 0,
                                         &exit_child_loop_stays);
    for (;;) w.loop->dispatch(5, nullptr);
}

// In a child process: a pool built on the default loop, tasks that keep
// running and reaching the loop, and exit at a random step (from the test
// thread, a deferred call or a complete()). The exit clean-up closes the
// loop but keeps its memory while that pool lives.
[[noreturn]] void exit_child(unsigned seed) {
    World w(seed);
    w.loop = Selector2::get_default();
    w.pool = new APCScheduler(w.loop);
    w.built = true;
    const int n = 1 + static_cast<int>(w.pick(10));
    for (int i = 0; i < n; ++i) {
        const unsigned k = w.pick(10);
        if (k < 6)
            w.add_task(k < 2 ? PLAIN : k < 4 ? POSTS : REACHES);
        else
            w.loop->dispatch(1, nullptr);
    }
    switch (w.pick(4)) {
        case 3:
            exit_child_beside_the_owner(w);
        case 0:
            w.loop->add_deferred_call([](Selector2*, void*) { std::exit(0); }, nullptr);
            for (;;) w.loop->dispatch(5, nullptr);
        case 1: {
            struct ExitsOnComplete : SeqTask {
                using SeqTask::SeqTask;
                void complete() override { std::exit(0); }
            };
            graveyard().emplace_back(new ExitsOnComplete(&w, w.pool, PLAIN, false));
            graveyard().back()->schedule();
            for (;;) w.loop->dispatch(5, nullptr);
        }
        default:
            std::exit(0);
    }
}

TEST(TaskPoolSequences, ExitInAChildWhileAPoolBuiltOnTheDefaultLoopRuns) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each child is a fresh process of this executable: few built-in seeds
    // (5 exits beside the running owner).
    for (unsigned seed : sequence_seeds({1, 2, 3, 5})) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        EXPECT_EXIT(exit_child(seed), ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace

extern "C" int __lsan_is_turned_off() { return g_seq_forked_child.load() ? 1 : 0; }
