// The process-wide network thread: tasks run in posting order on one thread
// with the manager and their closure, all posted tasks run before cleanup()
// stops the thread, cleanup() without a manager returns at once, a task
// posted after cleanup() starts a fresh thread and pool, and a thread that
// cannot be started is logged and its task dropped (reported to a poster
// that waits) instead of being waited for.
#include <gtest/gtest.h>
#include <pthread.h>

#include <mutex>
#include <string>
#include <vector>

#include "qv_log_capture.h"
#include "vorn/http/vorn_NetThreadManager.h"

namespace {

using vorn::NetThreadManager;

struct Record {
    std::mutex mutex;
    std::vector<int> order;
    std::vector<NetThreadManager*> managers;
    std::vector<pthread_t> threads;
    std::vector<vorn::HttpConnectionPool*> pools;
};

struct Closure {
    Record* rec;
    int value;
};

void record_task(NetThreadManager* mgr, void* closure) {
    Closure* c = static_cast<Closure*>(closure);
    std::lock_guard<std::mutex> lock(c->rec->mutex);
    c->rec->order.push_back(c->value);
    c->rec->managers.push_back(mgr);
    c->rec->threads.push_back(pthread_self());
    c->rec->pools.push_back(&mgr->connection_pool());
}

class NetThreadManagerTest : public ::testing::Test {
protected:
    void TearDown() override {
        NetThreadManager::set_thread_starter(nullptr);
        NetThreadManager::cleanup();
    }
};

TEST_F(NetThreadManagerTest, TasksRunInOrderOnOneThreadBeforeCleanupReturns) {
    Record rec;
    std::vector<Closure> closures;
    for (int i = 0; i < 50; ++i) closures.push_back({&rec, i});
    for (Closure& c : closures) NetThreadManager::post_task(&record_task, &c);
    NetThreadManager::cleanup();
    ASSERT_EQ(rec.order.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(rec.order[i], i);
    for (size_t i = 1; i < rec.order.size(); ++i) {
        EXPECT_EQ(rec.managers[i], rec.managers[0]);
        EXPECT_TRUE(pthread_equal(rec.threads[i], rec.threads[0]));
    }
    EXPECT_FALSE(pthread_equal(rec.threads[0], pthread_self()));
}

// instance() is the manager the tasks get; it starts one when none exists.
TEST_F(NetThreadManagerTest, InstanceIsTheManagerOfTheTasks) {
    NetThreadManager::cleanup();
    NetThreadManager* mgr = NetThreadManager::instance();
    ASSERT_NE(mgr, nullptr);
    EXPECT_EQ(NetThreadManager::instance(), mgr);
    Record rec;
    Closure a{&rec, 1};
    NetThreadManager::post_task(&record_task, &a);
    NetThreadManager::cleanup();
    ASSERT_EQ(rec.managers, (std::vector<NetThreadManager*>{mgr}));
}

int g_starts = 0;
int counting_start(vorn::sys_thread_t* id, vorn::sys_threadfxn fn, void* arg) {
    ++g_starts;
    return vorn::sys_thread_create(id, fn, arg);
}

TEST_F(NetThreadManagerTest, CleanupWithoutManagerReturnsAndPostRestarts) {
    NetThreadManager::set_thread_starter(&counting_start);
    g_starts = 0;
    NetThreadManager::cleanup();
    NetThreadManager::cleanup();
    Record rec;
    Closure a{&rec, 1}, b{&rec, 2};
    NetThreadManager::post_task(&record_task, &a);
    NetThreadManager::cleanup();
    NetThreadManager::post_task(&record_task, &b);
    NetThreadManager::cleanup();
    ASSERT_EQ(rec.order, (std::vector<int>{1, 2}));
    EXPECT_EQ(g_starts, 2);  // a fresh thread after cleanup
}

int refuse_start(vorn::sys_thread_t*, vorn::sys_threadfxn, void*) { return 11; }

TEST_F(NetThreadManagerTest, ThreadThatCannotStartIsLoggedAndItsTaskDropped) {
    NetThreadManager::set_thread_starter(&refuse_start);
    Record rec;
    Closure dropped{&rec, 1}, reported{&rec, 2}, runs{&rec, 3};
    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    NetThreadManager::post_task(&record_task, &dropped);
    EXPECT_EQ(NetThreadManager::post_task_checked(&record_task, &reported), 11);
    EXPECT_EQ(NetThreadManager::instance(), nullptr);
    EXPECT_EQ(log.lines(), std::vector<std::string>(3, "unable to start the network thread e: 11"));
    NetThreadManager::cleanup();  // returns at once: no manager was kept
    NetThreadManager::set_thread_starter(nullptr);
    EXPECT_EQ(NetThreadManager::post_task_checked(&record_task, &runs), 0);
    NetThreadManager::cleanup();
    EXPECT_EQ(rec.order, (std::vector<int>{3}));
}

}  // namespace
