// Logging under allocation failures: a log statement, opening and closing
// the log, and the logger's commands run from the LOGGER_* environment at
// each open. Each failure passes std::bad_alloc to the caller and leaves
// neither the bus lock (vorn_global_lock_r) nor vorn_logger_lock held, so
// other threads go on logging and locking, and a failed statement leaves its
// thread's scratch free. Allocations of the calling thread are made to fail
// through a global operator new of this file (its own executable).
#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "qv_alloc_failure.h"
#include "qv_bus_test_util.h"
#include "qv_hang_guard.h"
#include "qv_test_util.h"
#include "vorn/bus/vorn_PostOffice.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/logwrite/internal/vorn_LoggerAccess.h"
#include "vorn/sys/vorn_sys_mutex.h"

void* operator new(std::size_t size) { return qv_test::failing_new(size); }
QV_FAILING_NEW_COMPANIONS

namespace {

using vorn::Logger;

void expect_locks_free(const std::string& after) {
    EXPECT_TRUE(qv_test::lock_comes_free(&vorn::vorn_logger_lock))
        << "vorn_logger_lock after " << after;
    EXPECT_TRUE(qv_test::lock_comes_free(&vorn::vorn_global_lock_r))
        << "the bus lock after " << after;
}

class LoggerControlAllocFailure : public ::testing::Test {
protected:
    void SetUp() override {
        vorn::PostOffice::listen_port = qv_test::free_udp_port();
        vorn::PostOffice::listen_mcast_ip = static_cast<int>(qv_test::kBusGroup);
    }
    void TearDown() override { Logger::close(); }
    // Commands every open runs again, each through the command handler.
    qv_test::ScopedEnv m_limit{"LOGGER_LIMIT", std::string("5")};
    qv_test::ScopedEnv m_tstamp{"LOGGER_TSTAMP", std::string("msec | utc")};
    qv_test::ScopedEnv m_thread_id{"LOGGER_THREAD_ID", std::string("no")};
};

// First in this file: the bus's list of free subscription ids grows (an
// allocation) only at the process's first unsubscribe.
TEST_F(LoggerControlAllocFailure, FailedCloseLeavesBothLocksFree) {
    ASSERT_EQ(Logger::open("stderr", false), 0);
    const int failures = qv_test::sweep_allocation_failures(
        [] { Logger::close(); },
        [](long n) { expect_locks_free("close's allocation " + std::to_string(n)); });
    EXPECT_GT(failures, 0);
    expect_locks_free("a close that ran");
}

// From a closed log (the open subscribes to the bus) and from an open one
// (the environment's commands only).
TEST_F(LoggerControlAllocFailure, FailedOpenLeavesBothLocksFree) {
    for (const bool open_before : {false, true}) {
        SCOPED_TRACE(open_before ? "log open" : "log closed");
        Logger::close();
        if (open_before) {
            ASSERT_EQ(Logger::open("stderr", false), 0);
        }
        int rc = -1;
        const int failures = qv_test::sweep_allocation_failures(
            [&] { rc = Logger::open("stderr", false); },
            [&](long n) {
                expect_locks_free("open's allocation " + std::to_string(n));
                if (!open_before) Logger::close();
            });
        EXPECT_GT(failures, 0);
        EXPECT_EQ(rc, 0);
    }
}

// The first statement of a fresh thread, with its n-th allocation failing
// (0: none), then two more: how many allocations the last one makes (the one
// before it finishes whatever setting up the failure left undone).
struct StatementRun {
    bool threw = false;
    bool reached = false;
    unsigned long third = 0;
};
StatementRun statement_on_fresh_thread(long n) {
    static const std::string text(40, 'x');
    StatementRun r;
    std::thread([&] {
        qv_test::fail_allocation(n);
        try {
            VORN_WARN("statement " << text);
        } catch (const std::bad_alloc&) {
            r.threw = true;
        }
        r.reached = qv_test::t_allocations_before_failure == 0;
        qv_test::fail_allocation(0);
        VORN_WARN("statement " << text);
        const unsigned long before = qv_test::t_allocations;
        VORN_WARN("statement " << text);
        r.third = qv_test::t_allocations - before;
    }).join();
    return r;
}

// A statement whose formatting cannot be allocated (the thread's first one
// sets its scratch up) passes the failure on and gives the thread's scratch
// back: the thread's statements after it allocate no more than they would
// have (a scratch left busy would make each of them allocate one of its
// own).
TEST(LogStatementAllocFailure, FailedStatementGivesItsScratchBack) {
    const unsigned long clean = statement_on_fresh_thread(0).third;
    int failures = 0;
    for (long n = 1;; ++n) {
        const StatementRun r = statement_on_fresh_thread(n);
        if (r.threw) {
            ++failures;
            EXPECT_EQ(r.third, clean) << "after allocation " << n;
            expect_locks_free("a statement's allocation " + std::to_string(n));
        }
        if (!r.reached) break;
    }
    EXPECT_GT(failures, 0);
}

}  // namespace
