// Logging under allocation failures: a log statement, opening and closing
// the log, and the logger's commands run from the LOGGER_* environment at
// each open. Each failure passes std::bad_alloc to the caller and leaves
// neither the bus lock (vorn_global_lock_r) nor vorn_logger_lock held, so
// other threads go on logging and locking, and a failed statement leaves its
// thread's scratch free. The logger's own writing does not pass one on: a
// roll allocates nothing, and the writer thread, whose allocations a sink of
// this file makes fail, counts what it could not allocate as lost lines.
// Allocations of the calling thread are made to fail through a global
// operator new of this file (its own executable).
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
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
#include "vorn/logwrite/internal/vorn_LoggerState.h"
#include "vorn/sys/vorn_sys_mutex.h"

namespace {

// In a process of this file started with QV_FAIL_FIRST_LOAD_ALLOCATION set,
// the first allocation of a shared_ptr's size at load fails: the logger's
// set-up of its fork handlers. The library's load steps run before this
// executable's static objects, the first of which ends the load.
std::atomic<bool> s_load_over{false};
bool fail_this_load_allocation(std::size_t size) {
    static std::atomic<bool> s_failed{false};
    return size == sizeof(std::shared_ptr<int>) && !s_load_over.load() && !s_failed.load() &&
           std::getenv("QV_FAIL_FIRST_LOAD_ALLOCATION") != nullptr && !s_failed.exchange(true);
}
struct EndLoad {
    EndLoad() { s_load_over = true; }
} s_end_load __attribute__((init_priority(101)));

}  // namespace

void* operator new(std::size_t size) {
    if (fail_this_load_allocation(size)) throw std::bad_alloc();
    return qv_test::failing_new(size);
}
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

// Runs `body` in a process of its own (the thread-safe death-test style runs
// this case again alone in a fresh process), where the log's close is the
// process's first release of a bus subscription, so that the bus must make
// room for the freed id (an allocation), whatever ran before in this file.
template <class Body>
void in_a_fresh_process(Body body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            body();
            std::exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A process whose set-up of the logger's fork handlers at load cannot
// allocate still starts; its first use of the logger, which cannot allocate
// either, passes the failure on, and the next use sets them up. A child
// forked while another thread holds vorn_logger_lock then logs and ends
// (without the handlers it would wait for that lock for ever).
TEST(LogForkAllocFailure, FailedSetUpAtLoadIsMadeAtTheNextUse) {
    qv_test::ScopedEnv fail_at_load("QV_FAIL_FIRST_LOAD_ALLOCATION", std::string("1"));
    in_a_fresh_process([] {
        ASSERT_EQ(nullptr, vorn::Detail::g_log_inherited_writers) << "the set-up at load was made";
        bool threw = false;
        qv_test::fail_allocation(1);
        try {
            vorn::Detail::logger_set_destination("stderr", false);
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        qv_test::fail_allocation(0);
        EXPECT_TRUE(threw);
        ASSERT_EQ(0, vorn::Detail::logger_set_destination("stderr", false));
        std::atomic<bool> held{false};
        std::atomic<bool> release{false};
        std::thread holder([&] {
            pthread_mutex_lock(&vorn::vorn_logger_lock);
            held = true;
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            pthread_mutex_unlock(&vorn::vorn_logger_lock);
        });
        while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const pid_t child = fork();
        if (child == 0) {
            Logger::log(vorn::VORN_LOG_INFO, "in the child");
            _exit(0);
        }
        release = true;
        holder.join();
        ASSERT_GE(child, 0);
        int status = -1;
        const bool ended = qv_test::wait_child(child, 10000, &status);
        if (!ended) kill(child, SIGKILL), qv_test::wait_child(child, 10000, &status);
        EXPECT_TRUE(ended) << "the child waits for vorn_logger_lock";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    });
}

TEST_F(LoggerControlAllocFailure, FailedCloseLeavesBothLocksFree) {
    in_a_fresh_process([] {
        ASSERT_EQ(Logger::open("stderr", false), 0);
        const int failures = qv_test::sweep_allocation_failures(
            [] { Logger::close(); },
            [](long n) { expect_locks_free("close's allocation " + std::to_string(n)); });
        EXPECT_GT(failures, 0);
        expect_locks_free("a close that ran");
    });
}

// After a close that failed, the next open leaves the log subscribed to its
// bus commands: LOGGER.SEVERITY sent to this process changes the level.
TEST_F(LoggerControlAllocFailure, BusCommandsWorkAfterAFailedClose) {
    in_a_fresh_process([] {
        ASSERT_EQ(Logger::open("stderr", false), 0);
        const int failures = qv_test::sweep_allocation_failures(
            [] { Logger::close(); },
            [](long n) {
                SCOPED_TRACE("close's allocation " + std::to_string(n));
                ASSERT_EQ(Logger::open("stderr", false), 0);
                Logger::log_level(vorn::VORN_LOG_INFO);
                ASSERT_EQ(vorn::PostOffice::post("", "LOGGER.SEVERITY", "ERROR"), 0);
                EXPECT_TRUE(qv_test::wait_until([] {
                    return __atomic_load_n(&vorn::g_currloglevel, __ATOMIC_RELAXED) ==
                           vorn::VORN_LOG_ERROR;
                }));
            });
        EXPECT_GT(failures, 0);
    });
}

// A bus subscription that failed (as the log's open makes one) leaves none
// behind: a message to its subject reaches no callback, where a subscription
// left without an id would go on getting every message for good.
TEST_F(LoggerControlAllocFailure, FailedSubscribeLeavesNoSubscription) {
    in_a_fresh_process([] {
        static int calls = 0;
        static bool sentinel = false;
        using vorn::PostOffice;
        const PostOffice::MessageCB count = [](unsigned int, const std::string&, const std::string&,
                                               const std::string&, void*) { ++calls; };
        unsigned int id = PostOffice::INVALID_SUBSCRIPTION_ID;
        const int failures = qv_test::sweep_allocation_failures(
            [&] { PostOffice::subscribe("FAILED.SUB", "", count, nullptr, &id, true, false); },
            [](long) {});
        EXPECT_GT(failures, 0);
        ASSERT_NE(id, PostOffice::INVALID_SUBSCRIPTION_ID);
        ASSERT_EQ(PostOffice::unsubscribe(id), 0);
        ASSERT_EQ(PostOffice::subscribe(
                      "SENTINEL", "",
                      [](unsigned int, const std::string&, const std::string&, const std::string&,
                         void*) { sentinel = true; },
                      nullptr, &id, true, false),
                  0);
        vorn::sys_socket_t notify = vorn::SYS_INVALID_SOCKET;
        ASSERT_EQ(PostOffice::get_notify_socket(&notify), 0);
        ASSERT_EQ(PostOffice::post("", "FAILED.SUB", ""), 0);
        ASSERT_EQ(PostOffice::post("", "SENTINEL", ""), 0);
        // Deliveries run in the order the messages came.
        EXPECT_TRUE(qv_test::wait_until([] {
            PostOffice::dispatch(0);
            return sentinel;
        }));
        EXPECT_EQ(calls, 0);
    });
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

// A roll allocates nothing, its lines' time included, so that memory running
// out cannot stop it half way: with each allocation of the thread failing in
// turn, the line that rolls passes no failure on and the log rolls. Should a
// roll allocate again, a failure must let its lock on the file go: no
// descriptor stays open, and the log rolls again the next time it is past
// its limit.
TEST(LogRollAllocFailure, RollAllocatesNothingAndLetsItsLockGo) {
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
    const ino_t first = inode_of(path);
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
    EXPECT_EQ(0, failures);
    EXPECT_NE(first, inode_of(path)) << "no roll";
    EXPECT_EQ(descriptors, open_descriptors());
    vorn::Detail::logger_close_destination();
}

// ---- the writer thread ------------------------------------------------------

// Texts the writer's sink below watches for, each a bit of s_writer_seen once
// the sink has handed its batch on.
const char* const kArmTheWriter = "arm the writer";
const char* const kRefusedBatch = "a batch the sink cannot take";
const char* const kLaterLine = "a later line";
const std::string kHugeRecord(300000, 'y');  // more than the sink's kept buffer
std::atomic<unsigned> s_writer_seen{0};

unsigned writer_mark(const std::string& text) {
    if (text == kArmTheWriter) return 1;
    if (text == kRefusedBatch) return 2;
    if (text == kHugeRecord) return 4;
    if (text == kLaterLine) return 8;
    return 0;
}

// The application's sink, on the writer thread: it hands every batch to the
// default sink, after which the writer thread's next allocation fails when
// the batch held kArmTheWriter; a batch with kRefusedBatch it refuses with
// std::bad_alloc, as a sink out of memory would.
void arming_sink(const Logger::Message* records, size_t count) {
    unsigned marks = 0;
    for (size_t i = 0; i < count; ++i) marks |= writer_mark(records[i].m_msg);
    if (marks & 2) {
        s_writer_seen |= marks;
        throw std::bad_alloc();
    }
    vorn::log_write_default(records, count);
    if (marks & 1) qv_test::fail_allocation(1);
    s_writer_seen |= marks;
}

// Logs `text` and waits until the writer has handed it to the sink.
void log_through_the_writer(const std::string& text) {
    const unsigned mark = writer_mark(text);
    VORN_INFO(text);
    qv_test::HangGuard guard("the writer's batch", 20);
    while ((s_writer_seen & mark) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// An allocation on the writer thread "vorn_Logger" fails: in the roll of a
// file past its limit, in the writer's exit line, in the line of a record
// larger than the sink's buffer, or in an application's sink. The process
// goes on, the writer serves the batches after it, neither lock stays held,
// and what was lost is counted: the next lines the default sink writes are
// led by the loss report.
TEST(LogWriterAllocFailure, WriterThreadOutlivesAFailedAllocation) {
    struct Case {
        const char* name;
        size_t limit;
        const char* failing;  // logged after arming the writer; null: none
        bool rolls;
    };
    const std::string huge = kHugeRecord;
    for (const Case c : {Case{"the roll's lines", 2000, kLaterLine, true},
                         Case{"the exit line", 1u << 30, nullptr, false},
                         Case{"a huge record's line", 1u << 30, huge.c_str(), false},
                         Case{"the application's sink", 1u << 30, kRefusedBatch, false}}) {
        SCOPED_TRACE(c.name);
        qv_test::TempDir dir;
        const std::string path = dir.str() + "/app.log";
        ASSERT_EQ(0, vorn::Detail::logger_set_destination(path, false));
        Logger::set_log_sink(arming_sink);
        s_writer_seen = 0;
        ASSERT_EQ(0, vorn::Detail::logger_start_writer());
        const std::string filler(100, 'x');
        if (c.rolls)
            while (std::filesystem::file_size(path) <= 2000)
                Logger::log(vorn::VORN_LOG_INFO, "%s", filler.c_str());
        log_through_the_writer(kArmTheWriter);
        Logger::set_max_size(c.limit);  // the batch after the arming one rolls
        if (c.failing != nullptr) log_through_the_writer(c.failing);
        if (c.failing != kLaterLine) log_through_the_writer(kLaterLine);
        vorn::Detail::logger_stop_writer();
        Logger::set_log_sink(nullptr);
        VORN_INFO("after the writer");
        expect_locks_free(c.name);
        vorn::Detail::logger_close_destination();
        Logger::set_max_size(40000000);

        const std::string text = qv_test::file_text(path);
        EXPECT_EQ(1u, occurrences(text, kLaterLine)) << text;
        EXPECT_EQ(1u, occurrences(text, "after the writer"));
        EXPECT_EQ(0u, occurrences(text, kRefusedBatch));
        EXPECT_EQ(0u, occurrences(text, "yyyyyyyyyy"));
        EXPECT_EQ(c.rolls, text.find("Log file rolled") != std::string::npos) << text;
        if (c.rolls) {
            EXPECT_TRUE(std::filesystem::exists(path + ".old"));
        }
        EXPECT_EQ(1u, occurrences(text, "Log messages have been dropped. count=1\n")) << text;
    }
}

// The writer's report of records its queue dropped stands for all of them:
// a default sink that cannot allocate its line counts every one of them
// lost, so the next lines are led by a report of that many, not one; also
// when an application's sink hands on a copy of the batch.
TEST(LogWriterAllocFailure, DropReportTheSinkCannotWriteCountsEveryDroppedLine) {
    qv_test::TempDir dir;
    const std::string path = dir.str() + "/app.log";
    ASSERT_EQ(0, vorn::Detail::logger_set_destination(path, false));
    // Larger than any line before, so that its line needs an allocation.
    const Logger::Message report(std::string(size_t{4} << 20, 'z'), vorn::VORN_LOG_ERROR, __FILE__,
                                 __LINE__);
    // As the writer hands it on, and as an application's sink that copies
    // its batch first hands it on.
    const Logger::Message copy = report;
    for (const Logger::Message* handed : {&report, &copy}) {
        VORN_INFO("a line that lands first");  // and any earlier loss's report
        vorn::Detail::t_drop_report = {&report, 7};
        qv_test::fail_allocation(1);
        vorn::log_write_default(handed, 1);
        qv_test::fail_allocation(0);
        vorn::Detail::t_drop_report = {};
    }
    VORN_INFO("after the lost report");
    expect_locks_free("the lost report");
    vorn::Detail::logger_close_destination();

    const std::string text = qv_test::file_text(path);
    EXPECT_EQ(2u, occurrences(text, "Log messages have been dropped. count=7\n")) << text;
    EXPECT_EQ(1u, occurrences(text, "after the lost report"));
    EXPECT_EQ(std::string::npos, text.find("zzzzzzzzzz"));
}

}  // namespace
