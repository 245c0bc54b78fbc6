// Worker-thread task pool: tasks run on workers and complete on the
// dispatching thread, thread growth and its limit, FIFO and grouping mode
// with the per-group cap, every cancel and destroy transition, shutdown, and
// the PANIC paths of the single-owner rule. Tasks that must stay busy wait on
// a gate the test opens; no test depends on how fast the machine runs.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qv_hang_guard.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/loop/vorn_APCScheduler.h"
#include "vorn/loop/vorn_Selector2.h"
#include "vorn/sys/vorn_Lockable.h"
#include "vorn/sys/vorn_sys_mutex.h"

namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 20s;

// Log records from any thread, kept under a mutex.
class ThreadLogCapture {
public:
    ThreadLogCapture() {
        current() = this;
        m_old = vorn::Logger::set_log_sink(&ThreadLogCapture::sink);
    }
    ~ThreadLogCapture() {
        vorn::Logger::set_log_sink(m_old);
        current() = nullptr;
    }
    size_t count(const std::string& text) {
        std::lock_guard<std::mutex> g(m_mx);
        return std::count(m_lines.begin(), m_lines.end(), text);
    }
    size_t count_prefix(const std::string& prefix) {
        std::lock_guard<std::mutex> g(m_mx);
        return std::count_if(m_lines.begin(), m_lines.end(), [&](const std::string& l) {
            return l.compare(0, prefix.size(), prefix) == 0;
        });
    }
    bool wait_for(const std::string& text) {
        const auto end = std::chrono::steady_clock::now() + kWait;
        while (count(text) == 0) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

private:
    static ThreadLogCapture*& current() {
        static ThreadLogCapture* c = nullptr;
        return c;
    }
    static void sink(const vorn::Logger::Message* records, size_t n) {
        ThreadLogCapture* c = current();
        if (c == nullptr) return;
        std::lock_guard<std::mutex> g(c->m_mx);
        for (size_t i = 0; i < n; ++i) c->m_lines.push_back(records[i].m_msg);
    }
    std::mutex m_mx;
    std::vector<std::string> m_lines;
    vorn::Logger::LoggingFunction m_old = nullptr;
};

// Holds tasks inside execute() until opened; counts how many are inside.
class Gate {
public:
    void enter(const std::string& group) {
        std::unique_lock<std::mutex> l(m_mx);
        ++m_inside;
        int& g = m_inside_by_group[group];
        ++g;
        m_max_by_group[group] = std::max(m_max_by_group[group], g);
        m_cv.notify_all();
        m_cv.wait(l, [this] { return m_open; });
        --m_inside;
        --m_inside_by_group[group];
    }
    void open() {
        std::lock_guard<std::mutex> l(m_mx);
        m_open = true;
        m_cv.notify_all();
    }
    bool wait_inside(int n) {
        std::unique_lock<std::mutex> l(m_mx);
        return m_cv.wait_for(l, kWait, [&] { return m_inside == n; });
    }
    int max_in(const std::string& group) {
        std::lock_guard<std::mutex> l(m_mx);
        return m_max_by_group[group];
    }

private:
    std::mutex m_mx;
    std::condition_variable m_cv;
    bool m_open = false;
    int m_inside = 0;
    std::map<std::string, int> m_inside_by_group;
    std::map<std::string, int> m_max_by_group;
};

// A task that records what the pool did with it.
class Task : public vorn::apc {
public:
    explicit Task(vorn::APCScheduler* pool, Gate* gate = nullptr, std::string group = "")
        : vorn::apc(pool), m_gate(gate), m_group(std::move(group)) {}

    void execute() override {
        m_exec_thread = pthread_self();
        if (m_gate != nullptr) m_gate->enter(m_group);
        if (m_throw) throw std::runtime_error("boom");
        if (m_order != nullptr) {
            std::lock_guard<std::mutex> l(*m_order_mx);
            m_order->push_back(m_id);
        }
        ++m_executed;
    }
    void complete() override {
        m_done_thread = pthread_self();
        m_complete_state = state();
        ++m_completed;
    }
    void destruct() override {
        m_done_thread = pthread_self();
        ++m_destructed;
    }
    std::string grouping() const override { return m_group.empty() ? apc::grouping() : m_group; }

    Gate* m_gate;
    std::string m_group;
    bool m_throw = false;
    int m_id = 0;
    std::vector<int>* m_order = nullptr;
    std::mutex* m_order_mx = nullptr;
    std::atomic<int> m_executed{0};
    int m_completed = 0;
    int m_destructed = 0;
    vorn::apc_state m_complete_state = vorn::APC_UNSCHEDULED;
    pthread_t m_exec_thread{};
    pthread_t m_done_thread{};
};

// A pool whose notify function wakes the test thread, which dispatches.
class APCSchedulerTest : public ::testing::Test {
protected:
    APCSchedulerTest() { pool.set_notify_function(&APCSchedulerTest::notify, this, nullptr); }

    static void notify(void* arg) {
        APCSchedulerTest* self = static_cast<APCSchedulerTest*>(arg);
        std::lock_guard<std::mutex> l(self->mx);
        ++self->notifications;
        self->cv.notify_all();
    }

    // Dispatches until `done` holds; false after the time bound.
    template <class Pred>
    bool run_until(Pred done) {
        const auto end = std::chrono::steady_clock::now() + kWait;
        for (;;) {
            // A notification that arrives between the dispatch and the wait
            // must not be lost: wait for one newer than those seen before it.
            int seen;
            {
                std::lock_guard<std::mutex> l(mx);
                seen = notifications;
            }
            pool.dispatch();
            if (done()) return true;
            std::unique_lock<std::mutex> l(mx);
            if (!cv.wait_until(l, end, [&] { return notifications != seen; })) {
                l.unlock();
                pool.dispatch();
                return done();
            }
        }
    }
    bool wait_notified(int n) {
        std::unique_lock<std::mutex> l(mx);
        return cv.wait_for(l, kWait, [&] { return notifications >= n; });
    }

    ThreadLogCapture log;
    // Declared before the pool, so they outlive it: the pool's destructor
    // joins the workers, which may still be calling notify.
    std::mutex mx;
    std::condition_variable cv;
    int notifications = 0;
    vorn::APCScheduler pool;
};

TEST_F(APCSchedulerTest, ExecutesOnWorkerAndCompletesOnDispatchingThread) {
    Task t(&pool);
    EXPECT_EQ(t.state(), vorn::APC_UNSCHEDULED);
    t.schedule();
    EXPECT_TRUE(t.is_active());
    ASSERT_TRUE(run_until([&] { return t.m_completed == 1; }));
    EXPECT_EQ(t.m_executed, 1);
    EXPECT_EQ(t.m_complete_state, vorn::APC_COMPLETE);
    EXPECT_FALSE(pthread_equal(t.m_exec_thread, pthread_self()));
    EXPECT_TRUE(pthread_equal(t.m_done_thread, pthread_self()));
    EXPECT_FALSE(t.is_active());
    EXPECT_EQ(pool.worker_count(), 1u);
    EXPECT_TRUE(log.wait_for("worker starting main loop"));

    // A finished task may be scheduled again.
    t.schedule();
    ASSERT_TRUE(run_until([&] { return t.m_completed == 2; }));
    EXPECT_EQ(t.m_executed, 2);
    EXPECT_EQ(t.m_destructed, 0);
    pool.shutdown();
    EXPECT_EQ(log.count("worker exiting main loop"), 1u);
}

TEST_F(APCSchedulerTest, DefaultNameAndGrouping) {
    vorn::apc plain(&pool);
    EXPECT_STREQ(plain.name(), "PKN4vorn3apcE");
    EXPECT_EQ(plain.grouping(), "PKN4vorn3apcE");
}

TEST_F(APCSchedulerTest, ThreadsGrowOnePerBusyTaskUpToTheMaximum) {
    Gate gate;
    std::vector<std::unique_ptr<Task>> tasks;
    for (int i = 0; i < 10; ++i) {
        tasks.emplace_back(new Task(&pool, &gate));
        tasks.back()->schedule();
    }
    ASSERT_TRUE(gate.wait_inside(10));
    EXPECT_EQ(pool.worker_count(), 10u);
    EXPECT_EQ(log.count("Grouping mode on, no longer using FIFO"), 0u);

    // One more while 10 run: still FIFO (10 is not above the mid mark).
    tasks.emplace_back(new Task(&pool, &gate));
    tasks.back()->schedule();
    ASSERT_TRUE(gate.wait_inside(11));
    EXPECT_EQ(log.count("Grouping mode on, no longer using FIFO"), 0u);

    // The next one, with 11 running, starts grouping mode.
    for (int i = 11; i < 20; ++i) {
        tasks.emplace_back(new Task(&pool, &gate));
        tasks.back()->schedule();
        ASSERT_TRUE(gate.wait_inside(i + 1));
    }
    EXPECT_EQ(log.count("Grouping mode on, no longer using FIFO"), 1u);
    EXPECT_EQ(log.count("task grouped by: PKN4vorn3apcE total: 1"), 1u);
    EXPECT_EQ(pool.worker_count(), 20u);

    // A 21st task while 20 threads are busy waits in its queue.
    tasks.emplace_back(new Task(&pool, &gate));
    tasks.back()->schedule();
    EXPECT_EQ(log.count("unable to create a thread, max worker: 20 reached, running: 20 "
                        "scheduled: 1 grouped: 10 groups: 1"),
              1u);
    EXPECT_EQ(pool.worker_count(), 20u);
    EXPECT_EQ(tasks.back()->state(), vorn::APC_SCHEDULED);

    gate.open();
    ASSERT_TRUE(run_until([&] {
        for (auto& t : tasks)
            if (t->m_completed != 1) return false;
        return true;
    }));
    // Grouping ends by itself once the pool falls idle.
    EXPECT_TRUE(log.wait_for("Grouping mode off, reverting to FIFO"));
}

TEST_F(APCSchedulerTest, SingleWorkerServesInSchedulingOrder) {
    pool.set_max_threads(1);
    std::vector<int> order;
    std::mutex order_mx;
    std::vector<std::unique_ptr<Task>> tasks;
    for (int i = 0; i < 6; ++i) {
        tasks.emplace_back(new Task(&pool));
        tasks.back()->m_id = i;
        tasks.back()->m_order = &order;
        tasks.back()->m_order_mx = &order_mx;
    }
    for (auto& t : tasks) t->schedule();
    ASSERT_TRUE(run_until([&] { return tasks.back()->m_completed == 1; }));
    std::lock_guard<std::mutex> l(order_mx);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(pool.worker_count(), 1u);
}

// With maximum 1 the per-group cap is 0; a group with nothing running is
// still served.
TEST_F(APCSchedulerTest, GroupWithNothingRunningIsServedWhenTheCapIsZero) {
    pool.set_max_threads(1);
    Gate gate;
    Task first(&pool, &gate, "first");
    first.schedule();
    ASSERT_TRUE(gate.wait_inside(1));
    Task p(&pool, nullptr, "p"), q(&pool, nullptr, "q");
    p.schedule();
    q.schedule();
    EXPECT_EQ(log.count("Grouping mode on, no longer using FIFO"), 1u);
    EXPECT_EQ(log.count("task grouped by: p total: 1"), 1u);
    EXPECT_EQ(log.count("task grouped by: q total: 2"), 1u);
    gate.open();
    ASSERT_TRUE(run_until([&] { return p.m_completed == 1 && q.m_completed == 1; }));
    EXPECT_TRUE(log.wait_for("Grouping mode off, reverting to FIFO"));
}

// Under load every task is grouped and finds the pool full: each condition
// is written once (per group, per episode), then counted in the line that
// ends the episode.
TEST_F(APCSchedulerTest, LoadIsLoggedOncePerEpisodeWithACount) {
    pool.set_max_threads(1);
    Gate gate;
    std::vector<std::unique_ptr<Task>> tasks;
    tasks.emplace_back(new Task(&pool, &gate, "first"));  // holds the one thread
    tasks.back()->schedule();
    ASSERT_TRUE(gate.wait_inside(1));
    for (int i = 0; i < 40; ++i) {
        tasks.emplace_back(new Task(&pool, nullptr, i % 4 == 0 ? "h" : "g"));
        tasks.back()->schedule();
    }
    EXPECT_EQ(log.count("task grouped by: g total: 2"), 1u);
    EXPECT_EQ(log.count("task grouped by: h total: 1"), 1u);
    EXPECT_EQ(log.count("task grouped by: g total: 3"), 0u);
    EXPECT_EQ(log.count("unable to create a thread, max worker: 1 reached, running: 1 "
                        "scheduled: 1 grouped: 1 groups: 1"),
              1u);
    EXPECT_EQ(log.count("unable to create a thread, max worker: 1 reached, running: 1 "
                        "scheduled: 2 grouped: 2 groups: 2"),
              0u);
    gate.open();
    ASSERT_TRUE(run_until([&] {
        for (auto& t : tasks)
            if (t->m_completed != 1) return false;
        return true;
    }));
    EXPECT_TRUE(
        log.wait_for("worker pool caught up; tasks that waited for a thread at max worker 1: 40"));
    EXPECT_TRUE(log.wait_for("tasks grouped while grouping mode was on: 40 in 2 groups"));
}

// Maximum 10: with three groups each may occupy (10 - 1) / 3 = 3 threads.
TEST_F(APCSchedulerTest, GroupingCapsEachGroupsShareOfThreads) {
    pool.set_max_threads(10);
    Gate fifo_gate, group_gate;
    std::vector<std::unique_ptr<Task>> fifo;
    for (int i = 0; i < 6; ++i) {
        fifo.emplace_back(new Task(&pool, &fifo_gate, "fifo"));
        fifo.back()->schedule();
        ASSERT_TRUE(fifo_gate.wait_inside(i + 1));
    }
    Task y(&pool, nullptr, "y"), z(&pool, nullptr, "z");
    y.schedule();
    z.schedule();
    ASSERT_TRUE(run_until([&] { return y.m_completed == 1 && z.m_completed == 1; }));

    std::vector<std::unique_ptr<Task>> xs;
    for (int i = 0; i < 4; ++i) {
        xs.emplace_back(new Task(&pool, &group_gate, "x"));
        xs.back()->schedule();
    }
    ASSERT_TRUE(group_gate.wait_inside(3));
    std::this_thread::sleep_for(100ms);  // a fourth x would have started by now
    EXPECT_EQ(group_gate.max_in("x"), 3);
    EXPECT_EQ(xs.back()->state(), vorn::APC_SCHEDULED);
    EXPECT_LE(pool.worker_count(), 10u);

    group_gate.open();
    fifo_gate.open();
    ASSERT_TRUE(run_until([&] {
        for (auto& t : xs)
            if (t->m_completed != 1) return false;
        for (auto& t : fifo)
            if (t->m_completed != 1) return false;
        return true;
    }));
    EXPECT_EQ(group_gate.max_in("x"), 3);
}

TEST_F(APCSchedulerTest, CancelQueuedTaskSkipsExecuteAndStillCompletes) {
    pool.set_max_threads(1);
    Gate gate;
    Task busy(&pool, &gate), queued(&pool);
    busy.schedule();
    ASSERT_TRUE(gate.wait_inside(1));
    queued.schedule();
    queued.cancel();
    EXPECT_EQ(queued.state(), vorn::APC_CANCELLED);
    EXPECT_NE(queued.cancellation_time(), 0);
    queued.cancel();  // nothing the second time
    EXPECT_EQ(queued.state(), vorn::APC_CANCELLED);
    gate.open();
    ASSERT_TRUE(run_until([&] { return queued.m_completed == 1 && busy.m_completed == 1; }));
    EXPECT_EQ(queued.m_executed, 0);
    EXPECT_EQ(queued.m_complete_state, vorn::APC_CANCEL_COMPLETE);
    EXPECT_EQ(busy.m_complete_state, vorn::APC_COMPLETE);
}

TEST_F(APCSchedulerTest, CancelRunningAndCancelFinishedTasks) {
    Gate gate;
    Task running(&pool, &gate);
    running.schedule();
    ASSERT_TRUE(gate.wait_inside(1));
    running.cancel();
    EXPECT_EQ(running.state(), vorn::APC_CANCELLED);
    gate.open();
    ASSERT_TRUE(run_until([&] { return running.m_completed == 1; }));
    EXPECT_EQ(running.m_executed, 1);  // a running execute() is not interrupted
    EXPECT_EQ(running.m_complete_state, vorn::APC_CANCEL_COMPLETE);

    // Finished but complete() not yet run: the cancel marks it, complete() still runs.
    Task finished(&pool);
    const int before = notifications;
    finished.schedule();
    ASSERT_TRUE(wait_notified(before + 1));
    finished.cancel();
    EXPECT_EQ(finished.state(), vorn::APC_CANCEL_COMPLETE);
    ASSERT_TRUE(run_until([&] { return finished.m_completed == 1; }));
    EXPECT_EQ(finished.m_complete_state, vorn::APC_CANCEL_COMPLETE);
}

TEST_F(APCSchedulerTest, DestroyRunsDestructNowWhenNoWorkerHoldsTheTask) {
    Task never(&pool);
    never.destroy();
    EXPECT_EQ(never.m_destructed, 1);
    EXPECT_EQ(never.state(), vorn::APC_DESTROYING);

    // Queued behind a busy single worker: taken out of the queue.
    pool.set_max_threads(1);
    Gate gate;
    Task busy(&pool, &gate), queued(&pool), grouped(&pool, nullptr, "g");
    busy.schedule();
    ASSERT_TRUE(gate.wait_inside(1));
    queued.schedule();  // grouping mode (1 running > mid mark 0)
    grouped.schedule();
    queued.destroy();
    grouped.destroy();
    EXPECT_EQ(queued.m_destructed, 1);
    EXPECT_EQ(grouped.m_destructed, 1);
    EXPECT_FALSE(queued.is_active());
    gate.open();
    ASSERT_TRUE(run_until([&] { return busy.m_completed == 1; }));
    EXPECT_EQ(queued.m_executed, 0);
    EXPECT_EQ(grouped.m_executed, 0);
    EXPECT_EQ(queued.m_completed + grouped.m_completed, 0);
    EXPECT_TRUE(log.wait_for("Grouping mode off, reverting to FIFO"));

    // Finished, complete() pending: dropped, destruct() instead.
    Task finished(&pool);
    const int before = notifications;
    finished.schedule();
    ASSERT_TRUE(wait_notified(before + 1));
    finished.destroy();
    EXPECT_EQ(finished.m_destructed, 1);
    pool.dispatch();
    EXPECT_EQ(finished.m_completed, 0);
}

TEST_F(APCSchedulerTest, DestroyWhileExecutingDestructsOnDispatchingThreadAfterExecute) {
    Gate gate;
    Task t(&pool, &gate);
    t.schedule();
    ASSERT_TRUE(gate.wait_inside(1));
    t.destroy();  // returns at once
    EXPECT_EQ(t.state(), vorn::APC_PEND_DESTROY);
    EXPECT_EQ(t.m_destructed, 0);
    gate.open();
    ASSERT_TRUE(run_until([&] { return t.m_destructed == 1; }));
    EXPECT_EQ(t.m_executed, 1);
    EXPECT_EQ(t.m_completed, 0);
    EXPECT_TRUE(pthread_equal(t.m_done_thread, pthread_self()));
    EXPECT_EQ(t.state(), vorn::APC_DESTROYING);
}

TEST_F(APCSchedulerTest, DestroyCancelledQueuedTaskDestructsThroughTheCompletionQueue) {
    pool.set_max_threads(1);
    Gate gate;
    Task busy(&pool, &gate), queued(&pool);
    busy.schedule();
    ASSERT_TRUE(gate.wait_inside(1));
    queued.schedule();
    queued.cancel();
    queued.destroy();
    EXPECT_EQ(queued.state(), vorn::APC_PEND_DESTROY);
    gate.open();
    ASSERT_TRUE(run_until([&] { return queued.m_destructed == 1; }));
    EXPECT_EQ(queued.m_executed, 0);
    EXPECT_EQ(queued.m_completed, 0);
}

TEST_F(APCSchedulerTest, ReschedulingBeforeCompleteRanDropsThePendingComplete) {
    Task t(&pool);
    t.schedule();
    ASSERT_TRUE(wait_notified(1));
    t.schedule();  // still in the completion queue
    ASSERT_TRUE(run_until([&] { return t.m_executed == 2 && t.m_completed >= 1; }));
    pool.shutdown();
    pool.dispatch();
    EXPECT_EQ(t.m_completed, 1);
}

TEST_F(APCSchedulerTest, ExecuteThatThrowsIsLoggedAndStillCompletes) {
    Task t(&pool);
    t.m_throw = true;
    t.schedule();
    ASSERT_TRUE(run_until([&] { return t.m_completed == 1; }));
    EXPECT_EQ(t.m_complete_state, vorn::APC_COMPLETE);
    EXPECT_EQ(log.count("apc PKN4vorn3apcE execute() threw: boom"), 1u);
}

TEST_F(APCSchedulerTest, ShutdownDrainsEveryQueuedTask) {
    pool.set_max_threads(2);
    std::vector<std::unique_ptr<Task>> tasks;
    for (int i = 0; i < 8; ++i) {
        tasks.emplace_back(new Task(&pool));
        tasks.back()->schedule();
    }
    pool.shutdown();
    for (auto& t : tasks) EXPECT_EQ(t->m_executed, 1);
    pool.dispatch();  // completions left for the next dispatch
    for (auto& t : tasks) EXPECT_EQ(t->m_completed, 1);
}

TEST_F(APCSchedulerTest, SettingsAndOwner) {
    EXPECT_EQ(pool.set_max_threads(0), 20u);
    EXPECT_EQ(pool.set_max_threads(1001), 20u);
    EXPECT_EQ(log.count("max threads should be between 1-1000"), 2u);
    EXPECT_EQ(pool.set_max_threads(1000), 20u);
    EXPECT_EQ(pool.set_max_threads(7), 1000u);

    EXPECT_EQ(pool.set_thread_owner(0), 0u);
    EXPECT_TRUE(pthread_equal(pool.set_thread_owner(0), pthread_self()));

    void* prev_arg = nullptr;
    EXPECT_EQ(pool.set_notify_function(nullptr, nullptr, &prev_arg), &APCSchedulerTest::notify);
    EXPECT_EQ(prev_arg, this);
    EXPECT_EQ(pool.set_notify_function(&APCSchedulerTest::notify, this, nullptr), nullptr);
}

// A pool built with a loop posts its dispatch() to that loop.
TEST(APCSchedulerLoop, PoolBuiltWithALoopCompletesThroughItsDeferredCalls) {
    vorn::Selector2 loop;
    vorn::APCScheduler pool(&loop);
    Task t(&pool);
    t.schedule();
    const auto end = std::chrono::steady_clock::now() + kWait;
    int code = 0;
    while (t.m_completed == 0 && std::chrono::steady_clock::now() < end) loop.dispatch(100, &code);
    EXPECT_EQ(t.m_completed, 1);
    EXPECT_FALSE(pthread_equal(t.m_exec_thread, pthread_self()));
    EXPECT_TRUE(pthread_equal(t.m_done_thread, pthread_self()));
    pool.shutdown();
}

// A busy period whose waiting tasks a worker cannot take (their group is at
// its cap) is one episode: the worker that finds nothing to take while they
// wait does not end it. Maximum 2: the cap of one group is (2 - 1) / 1 = 1.
TEST_F(APCSchedulerTest, FullPoolIsOneEpisodeUntilNoTaskWaits) {
    pool.set_max_threads(2);
    Gate gate_a, gate_b, gate_c;
    Task a(&pool, &gate_a, "a"), b(&pool, &gate_b, "g"), c(&pool, &gate_c, "g");
    Task d(&pool, nullptr, "g"), e(&pool, nullptr, "g");
    a.schedule();
    ASSERT_TRUE(gate_a.wait_inside(1));
    b.schedule();  // one running is not above the mid mark 1: queued first in, first out
    ASSERT_TRUE(gate_b.wait_inside(1));
    c.schedule();  // grouped; both threads busy: the episode begins
    gate_a.open();
    ASSERT_TRUE(gate_c.wait_inside(1));  // c runs in group g, at its cap
    d.schedule();
    gate_b.open();  // b's worker finds d over the cap and nothing else to take
    ASSERT_TRUE(run_until([&] { return b.m_completed == 1; }));
    EXPECT_EQ(d.state(), vorn::APC_SCHEDULED);
    e.schedule();
    gate_c.open();
    ASSERT_TRUE(run_until([&] { return d.m_completed == 1 && e.m_completed == 1; }));
    EXPECT_TRUE(
        log.wait_for("worker pool caught up; tasks that waited for a thread at max worker 2: 3"));
    EXPECT_EQ(log.count_prefix("unable to create a thread, max worker: "), 1u);
    EXPECT_EQ(log.count_prefix("worker pool caught up"), 1u);
}

// The pool's state lives while a thread still works in it: a complete()
// that deletes its pool ends that dispatch; a pool built with a loop and
// deleted before the loop ran the dispatch it posted leaves that call
// nothing to do; a loop deleted from a task's execute() (its pool with it)
// lets the worker finish in the pool's state, which goes when the worker
// leaves, and no worker joins itself. AddressSanitizer sees each touch a
// freed pool otherwise.
class DeletesPool : public Task {
public:
    DeletesPool(vorn::APCScheduler* pool) : Task(pool) {}
    void complete() override {
        Task::complete();
        delete m_pool_to_delete;
    }
    vorn::APCScheduler* m_pool_to_delete = nullptr;
};

TEST(APCSchedulerLifetime, CompleteThatDeletesItsPoolEndsTheDispatch) {
    std::atomic<int> finished{0};
    vorn::APCScheduler* pool = new vorn::APCScheduler;
    pool->set_notify_function([](void* n) { ++*static_cast<std::atomic<int>*>(n); }, &finished,
                              nullptr);
    DeletesPool first(pool), second(pool);
    first.m_pool_to_delete = pool;
    first.schedule();
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (finished.load() == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(finished.load(), 1);
    second.schedule();
    pool->shutdown();  // both finished, in the completion queue
    pool->dispatch();
    EXPECT_EQ(first.m_completed, 1);
    EXPECT_EQ(second.m_completed, 0);
}

TEST(APCSchedulerLifetime, PoolDeletedBeforeItsLoopRanThePostedDispatch) {
    vorn::Selector2 loop;
    vorn::APCScheduler* pool = new vorn::APCScheduler(&loop);
    Task t(pool);
    t.schedule();
    pool->shutdown();  // the worker has posted the pool's dispatch
    delete pool;
    EXPECT_EQ(0, loop.dispatch(0, nullptr));
    EXPECT_EQ(t.m_executed, 1);
    EXPECT_EQ(t.m_completed, 0);
}

class DeletesLoop : public Task {
public:
    DeletesLoop(vorn::APCScheduler* pool, vorn::Selector2* loop) : Task(pool), m_loop(loop) {}
    void execute() override {
        Task::execute();
        delete m_loop;
        m_deleted = true;
    }
    vorn::Selector2* m_loop;
    std::atomic<bool> m_deleted{false};
};

TEST(APCSchedulerLifetime, LoopDeletedFromATasksExecuteLeavesTheWorkerItsPool) {
    ThreadLogCapture log;
    vorn::Selector2* loop = new vorn::Selector2(false);
    loop->dispatch(0, nullptr);
    // The deletion waits until `other` is scheduled: scheduling on a
    // deleted loop's pool would be the test's own fault.
    Gate gate;
    DeletesLoop t(loop->get_apc_scheduler(), loop);
    t.m_gate = &gate;
    Task other(loop->get_apc_scheduler());
    t.schedule();
    other.schedule();
    gate.open();
    EXPECT_TRUE(log.wait_for("worker exiting main loop"));
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (log.count("worker exiting main loop") < 2 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(log.count("worker exiting main loop"), 2u);
    EXPECT_TRUE(t.m_deleted);
    EXPECT_EQ(other.m_executed, 1);
    // The worker that deleted the loop is never joined: give it the moment
    // it needs to leave the pool's state after its last line.
    std::this_thread::sleep_for(100ms);
}

// A task that deletes its own pool, one built with a loop: its worker is
// detached, so nobody can wait for it; once the pool is gone that worker no
// longer touches the loop, which its owner may then delete (AddressSanitizer
// sees the finished task's hand-over reach the freed loop otherwise).
class DeletesItsPool : public Task {
public:
    DeletesItsPool(vorn::APCScheduler* pool, Gate* after) : Task(pool), m_after(after) {}
    void execute() override {
        Task::execute();
        delete m_pool;
        m_pool_gone = true;
        m_after->enter("");
    }
    vorn::APCScheduler* m_pool = nullptr;
    Gate* m_after;
    std::atomic<bool> m_pool_gone{false};
};

TEST(APCSchedulerLifetime, TaskDeletingItsPoolLeavesTheLoopFreeToGo) {
    ThreadLogCapture log;
    vorn::Selector2* loop = new vorn::Selector2(false);
    loop->dispatch(0, nullptr);
    Gate after;
    vorn::APCScheduler* pool = new vorn::APCScheduler(loop);
    DeletesItsPool t(pool, &after);
    t.m_pool = pool;
    t.schedule();
    ASSERT_TRUE(after.wait_inside(1));
    EXPECT_TRUE(t.m_pool_gone);
    delete loop;
    after.open();
    EXPECT_TRUE(log.wait_for("worker exiting main loop"));
    EXPECT_EQ(t.m_completed, 0);
    // The detached worker leaves the pool's state after its last line.
    std::this_thread::sleep_for(100ms);
}

// A worker whose task deleted the loop (and so the pool) leaves as soon as
// that task is done: the task queued behind it on the pool's only thread is
// never executed, and the program may free it once the deletion returned
// (the worker went on to take and run it before).
TEST(APCSchedulerLifetime, WorkerDetachedByItsTaskLeavesTheQueuedTasksAlone) {
    ThreadLogCapture log;
    vorn::Selector2* loop = new vorn::Selector2(false);
    loop->dispatch(0, nullptr);
    loop->get_apc_scheduler()->set_max_threads(1);
    Gate gate;
    DeletesLoop t(loop->get_apc_scheduler(), loop);
    t.m_gate = &gate;
    Task* queued = new Task(loop->get_apc_scheduler());
    t.schedule();
    ASSERT_TRUE(gate.wait_inside(1));
    queued->schedule();  // no second thread at the maximum: it waits in the queue
    gate.open();
    EXPECT_TRUE(log.wait_for("worker exiting main loop"));
    EXPECT_TRUE(t.m_deleted);
    EXPECT_EQ(queued->m_executed, 0);
    EXPECT_EQ(queued->state(), vorn::APC_SCHEDULED);
    // The worker leaves the pool's state after its last line; the program
    // frees the task it never ran (AddressSanitizer sees a worker that takes
    // it later).
    delete queued;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(log.count("worker exiting main loop"), 1u);
}

// The end of a worker's thread, after its task deleted the pool: a
// thread_local's destructor that hands a loop a call no longer counts as the
// pool's worker (AddressSanitizer saw the call read the freed pool).
struct CallAtThreadEnd {
    vorn::Selector2* loop = nullptr;
    bool* ran = nullptr;
    std::atomic<bool>* handed = nullptr;
    ~CallAtThreadEnd() {
        if (loop == nullptr) return;
        loop->add_deferred_call([](vorn::Selector2*, void* r) { *static_cast<bool*>(r) = true; },
                                ran);
        *handed = true;
    }
};
thread_local CallAtThreadEnd t_call_at_thread_end;

class DeletesPoolCallsAtThreadEnd : public Task {
public:
    DeletesPoolCallsAtThreadEnd(vorn::APCScheduler* pool, vorn::Selector2* loop)
        : Task(pool), m_pool(pool), m_loop(loop) {}
    void execute() override {
        Task::execute();
        t_call_at_thread_end.loop = m_loop;
        t_call_at_thread_end.ran = &m_ran;
        t_call_at_thread_end.handed = &m_handed;
        delete m_pool;
    }
    vorn::APCScheduler* m_pool;
    vorn::Selector2* m_loop;
    bool m_ran = false;
    std::atomic<bool> m_handed{false};
};

TEST(APCSchedulerLifetime, ThreadEndOfAWorkerWhoseTaskDeletedItsPool) {
    vorn::Selector2 loop;
    loop.dispatch(0, nullptr);
    DeletesPoolCallsAtThreadEnd t(new vorn::APCScheduler, &loop);
    t.schedule();
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (!t.m_handed && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(t.m_handed);
    EXPECT_EQ(1u, loop.dispatch_deferred_calls());
    EXPECT_TRUE(t.m_ran);
}

// A deferred call that deletes a pool built with the loop, then the loop,
// ahead of the dispatch that pool posted: the calls behind it in that batch
// run with the loop's destruction (seeing the loop closing), so the posted
// dispatch gives its share of the pool's state back (LeakSanitizer saw it
// lost, and the call behind it never ran).
void deletes_pool_and_loop(vorn::Selector2* loop, void* pool) {
    delete static_cast<vorn::APCScheduler*>(pool);
    delete loop;
}

TEST(APCSchedulerLifetime, DispatchPostedBehindALoopDeletingCallRunsWithTheDestruction) {
    for (int cycle = 0; cycle < 20; ++cycle) {
        vorn::Selector2* loop = new vorn::Selector2(false);
        vorn::APCScheduler* pool = new vorn::APCScheduler(loop);
        loop->add_deferred_call(&deletes_pool_and_loop, pool);
        Task t(pool);
        t.schedule();
        pool->shutdown();  // the worker has posted the pool's dispatch, behind the deletion
        static int s_closing_seen;
        s_closing_seen = 0;
        loop->add_deferred_call(
            [](vorn::Selector2* l, void*) { s_closing_seen += l->is_closing() ? 1 : 100; },
            nullptr);
        loop->dispatch(0, nullptr);
        EXPECT_EQ(t.m_executed, 1);
        EXPECT_EQ(t.m_completed, 0);  // its pool was gone
        EXPECT_EQ(s_closing_seen, 1);
    }
}

// A pool whose worker ran a task in the parent, deleted in a forked child,
// which does not have that worker: nothing waits for it (the child hung for
// ever in the pool's shutdown, waiting for it to leave).
TEST(APCSchedulerFork, ChildDeletesAPoolWhoseWorkerRanInTheParent) {
    vorn::APCScheduler* pool = new vorn::APCScheduler;
    Task t(pool);
    t.schedule();
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (t.m_completed == 0 && std::chrono::steady_clock::now() < end) {
        pool->dispatch();
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(t.m_completed, 1);
    EXPECT_EQ(0, qv_test::forked_child_deleting(pool, 20000));
    delete pool;
}

// The moment after the last complete() has run, held open on a pool with one
// thread: a worker that handed a completion over takes the pool's lock once
// more to look for work, and logs there that the pool caught up (once a task
// waited for a thread) or that grouping mode ends. The notify function holds
// the worker until the test has dispatched the completion it announced; the
// sink holds it on the line that begins with `hold_on`, inside the pool's
// lock, until let go (at the latest when the pool goes, with this object).
struct LockHeldAfterCompletion {
    explicit LockHeldAfterCompletion(std::string line) : hold_on(std::move(line)) {
        current() = this;
        old_level = vorn::Logger::log_level(vorn::VORN_LOG_INFO);
        old_sink = vorn::Logger::set_log_sink(&LockHeldAfterCompletion::sink);
        pool->set_max_threads(1);
        pool->set_notify_function(&LockHeldAfterCompletion::notify, this, nullptr);
    }
    ~LockHeldAfterCompletion() {
        let_go();
        delete pool;
        vorn::Logger::set_log_sink(old_sink);
        vorn::Logger::log_level(old_level);
        current() = nullptr;
    }
    // Hands the test each completion the worker announces, until `n` ran.
    bool dispatch_until(int n) {
        for (int i = 1; i <= n; ++i) {
            if (!wait([&] { return notified >= i; })) return false;
            pool->dispatch();
            set(&dispatched, i);
        }
        return true;
    }
    void let_go() {
        std::lock_guard<std::mutex> l(mx);
        released = true;
        dispatched = std::numeric_limits<int>::max();
        cv.notify_all();
    }

    vorn::APCScheduler* const pool = new vorn::APCScheduler;
    const std::string hold_on;
    vorn::LogLevel old_level;
    vorn::Logger::LoggingFunction old_sink;
    std::mutex mx;
    std::condition_variable cv;
    int notified = 0, dispatched = 0;
    bool in_lock = false, released = false;
    pthread_t held_thread{};

    static LockHeldAfterCompletion*& current() {
        static LockHeldAfterCompletion* c = nullptr;
        return c;
    }
    static void notify(void* arg) {
        LockHeldAfterCompletion* self = static_cast<LockHeldAfterCompletion*>(arg);
        std::unique_lock<std::mutex> l(self->mx);
        const int n = ++self->notified;
        self->cv.notify_all();
        self->cv.wait(l, [&] { return self->dispatched >= n; });
    }
    static void sink(const vorn::Logger::Message* records, size_t count) {
        LockHeldAfterCompletion* self = current();
        for (size_t i = 0; self != nullptr && i < count; ++i) {
            if (records[i].m_msg.compare(0, self->hold_on.size(), self->hold_on) != 0) continue;
            std::unique_lock<std::mutex> l(self->mx);
            self->held_thread = pthread_self();
            self->in_lock = true;
            self->cv.notify_all();
            self->cv.wait(l, [self] { return self->released; });
        }
    }
    template <class Pred>
    bool wait(Pred pred) {
        std::unique_lock<std::mutex> l(mx);
        return cv.wait_for(l, kWait, pred);
    }
    void set(int* field, int value) {
        std::lock_guard<std::mutex> l(mx);
        *field = value;
        cv.notify_all();
    }
};

// A child forked once every complete() has run, while the worker is back in
// the pool's lock (it hung for ever on that lock, held by a thread the child
// does not have): the child counts no worker and deletes the pool. The
// forking thread holds vorn_global_lock_r, as any caller may.
TEST(APCSchedulerFork, ChildForkedWhileTheWorkerRetakesThePoolsLockAfterTheLastCompletion) {
    Gate gate;
    std::unique_ptr<Task> first, second;  // outlive the pool
    LockHeldAfterCompletion h("worker pool caught up");
    vorn::APCScheduler* pool = h.pool;
    first.reset(new Task(pool, &gate));
    second.reset(new Task(pool));
    first->schedule();
    second->schedule();  // waits for the only thread
    gate.open();
    ASSERT_TRUE(h.dispatch_until(2));
    EXPECT_EQ(first->m_completed, 1);
    EXPECT_EQ(second->m_completed, 1);
    ASSERT_TRUE(h.wait([&] { return h.in_lock; }));
    EXPECT_TRUE(pthread_equal(h.held_thread, second->m_exec_thread));
    vorn::ScopedLock<pthread_mutex_t> held(vorn::vorn_global_lock_r);
    const int code = qv_test::forked_child_exit_code(
        [pool] {
            if (pool->worker_count() != 0) return 1;
            delete pool;
            return 0;
        },
        20000);
    EXPECT_EQ(0, code);
}

// Grouping mode ends at a quiet point too: once the last complete() has run,
// the worker that finds the pool idle frees the group table under the pool's
// lock. A child forked while it does so (let go just before the fork) finds
// the table whole or gone and deletes the pool (AddressSanitizer saw it free
// a half-freed table). Maximum 1: a task scheduled while one runs is grouped.
TEST(APCSchedulerFork, ChildForkedWhileTheWorkerEndsGroupingMode) {
    constexpr int kGroups = 5000;
    Gate gate;
    std::vector<std::unique_ptr<Task>> grouped;  // outlive the pool
    LockHeldAfterCompletion h("tasks grouped while grouping mode was on");
    vorn::APCScheduler* pool = h.pool;
    grouped.emplace_back(new Task(pool, &gate));
    grouped.back()->schedule();
    ASSERT_TRUE(gate.wait_inside(1));
    vorn::Logger::log_level(vorn::VORN_LOG_ERROR);  // a WARN line per group
    for (int i = 0; i < kGroups; ++i) {
        grouped.emplace_back(new Task(pool, nullptr, "g" + std::to_string(i)));
        grouped.back()->schedule();
    }
    vorn::Logger::log_level(vorn::VORN_LOG_INFO);
    gate.open();
    ASSERT_TRUE(h.dispatch_until(kGroups + 1));
    for (const std::unique_ptr<Task>& t : grouped) ASSERT_EQ(t->m_completed, 1);
    ASSERT_TRUE(h.wait([&] { return h.in_lock; }));
    h.let_go();
    const int code = qv_test::forked_child_exit_code(
        [pool] {
            delete pool;
            return 0;
        },
        20000);
    EXPECT_EQ(0, code);
}

// PANIC paths: the line goes to standard error, so no capture here. The
// first dispatch claims ownership; afterwards other threads are refused.
template <class F>
void on_other_thread(F f) {
    std::thread th(f);
    th.join();
}

TEST(APCSchedulerDeathTest, OwnerRuleAndMisuseAbortWithTheirTexts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    vorn::APCScheduler pool;
    Task t(&pool);
    pool.dispatch();  // this thread becomes the owner
    EXPECT_DEATH(on_other_thread([&] { pool.schedule(&t); }),
                 "APCScheduler::schedule\\(\\) must be called by thread owner!");
    EXPECT_DEATH(on_other_thread([&] { pool.cancel(&t); }),
                 "APCScheduler::cancel\\(\\) must be called by thread owner!");
    EXPECT_DEATH(on_other_thread([&] { pool.destroy(&t); }),
                 "APCScheduler::destroy\\(\\) must be called by thread owner!");
    EXPECT_DEATH(on_other_thread([&] { pool.dispatch(); }),
                 "APCScheduler::dispatch\\(\\) must be called by thread owner!");
    EXPECT_DEATH(pool.cancel(&t), "apc was never scheduled");

    vorn::APCScheduler other;
    Task foreign(&other);
    EXPECT_DEATH(pool.schedule(&foreign), "apc does not belong to this scheduler");
    EXPECT_DEATH(pool.destroy(&foreign), "apc does not belong to this scheduler");

    Task destroyed(&pool);
    destroyed.destroy();
    EXPECT_DEATH(pool.destroy(&destroyed), "apc being double destroyed s:7");
    EXPECT_DEATH(pool.cancel(&destroyed), "apc destroyed s:7");
    EXPECT_DEATH(pool.schedule(&destroyed), "apc is already scheduled");

    // The abort happens also when the level lets nothing through.
    const vorn::LogLevel old = vorn::Logger::log_level(vorn::VORN_LOG_NONE);
    EXPECT_DEATH(pool.cancel(&t), "");
    vorn::Logger::log_level(old);

    pool.shutdown();
    EXPECT_DEATH(pool.schedule(&t), "APCScheduler is shutdown");
}

}  // namespace
