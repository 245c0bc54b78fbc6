// Logging under allocation failures: a log statement, opening and closing
// the log, and the logger's commands run from the LOGGER_* environment at
// each open. Each failure passes std::bad_alloc to the caller and leaves
// neither the bus lock (vorn_global_lock_r) nor vorn_logger_lock held, so
// other threads go on logging and locking, and a failed statement leaves its
// thread's scratch free. Allocations of the calling thread are made to fail
// through a global operator new of this file (its own executable).
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdlib>
#include <filesystem>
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

// Descriptors this process has open.
int open_descriptors() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++n;
    }
    return n;
}

ino_t inode_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A roll whose own lines cannot be allocated passes the failure on and lets
// its lock on the file go: no descriptor stays open, and the log rolls again
// the next time it is past its limit.
TEST(LogRollAllocFailure, FailedRollLetsItsLockGo) {
    qv_test::TempDir dir;
    const std::string path = dir.str() + "/app.log";
    ASSERT_EQ(0, vorn::Detail::logger_set_destination(path, false));
    Logger::set_max_size(2000);
    const std::string filler(100, 'x');
    auto past_the_limit = [&] {
        while (std::filesystem::file_size(path) <= 2000)
            Logger::log(vorn::VORN_LOG_INFO, "%s", filler.c_str());
    };
    past_the_limit();
    const int descriptors = open_descriptors();
    const int failures = qv_test::sweep_allocation_failures(
        [] { Logger::log(vorn::VORN_LOG_INFO, "a line that rolls"); },
        [&](long n) {
            EXPECT_EQ(descriptors, open_descriptors()) << "after allocation " << n;
            past_the_limit();
            const ino_t before = inode_of(path);
            Logger::log(vorn::VORN_LOG_INFO, "the next line");
            EXPECT_NE(before, inode_of(path)) << "no roll after allocation " << n;
            past_the_limit();
        });
    EXPECT_GT(failures, 0);
    vorn::Detail::logger_close_destination();
}

}  // namespace
