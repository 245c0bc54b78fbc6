// The logger in a forked child: the child has no writer thread and none of
// the parent's other threads, so it writes its own records directly, finds
// the logger's locks usable, and never writes what the parent had queued.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qv_hang_guard.h"
#include "qv_test_util.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/logwrite/internal/vorn_LoggerAccess.h"
#include "vorn/logwrite/internal/vorn_LoggerState.h"
#include "vorn/sys/vorn_sys_mutex.h"

namespace {

using vorn::Logger;

std::string fork_test_read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream os;
    os << in.rdbuf();
    return os.str();
}

// How many lines of `text` end with " " and each of `tails`.
std::map<std::string, int> count_line_tails(const std::string& text,
                                            const std::vector<std::string>& tails) {
    std::map<std::string, int> counts;
    for (const std::string& t : tails) counts[t] = 0;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        for (auto& c : counts) {
            const std::string tail = " " + c.first;
            if (line.size() >= tail.size() &&
                line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
                ++c.second;
        }
    }
    return counts;
}

// Logs numbered lines through statements until stopped, as a busy
// application thread does while another thread forks. Ready once a few
// hundred lines are out: by then the thread and the writer have made what
// they keep (a fork while another thread is inside the address sanitizer's
// allocator leaves the child's allocations waiting for ever).
class SteadyLogger {
public:
    SteadyLogger()
        : m_thread([this] {
              for (long i = 0; !m_stop; ++i) {
                  VORN_INFO("steady " << i);
                  m_count = i;
                  std::this_thread::sleep_for(std::chrono::microseconds(20));
              }
          }) {
        while (m_count < 500) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~SteadyLogger() { stop(); }
    void stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<long> m_count{0};
    std::thread m_thread;
};

// A named pipe as the log's destination, read by the test.
class PipeLog {
public:
    PipeLog() : m_path(m_dir.str() + "/pipe") {
        if (mkfifo(m_path.c_str(), 0600) == 0)
            m_reader = open(m_path.c_str(), O_RDONLY | O_NONBLOCK);
    }
    ~PipeLog() {
        if (m_reader >= 0) close(m_reader);
    }
    PipeLog(const PipeLog&) = delete;
    PipeLog& operator=(const PipeLog&) = delete;

    bool ok() const { return m_reader >= 0; }
    const std::string& path() const { return m_path; }

    // Reads what comes until `done` holds and the pipe is empty; `done` is
    // asked before each read, so nothing written before it held is missed.
    template <class Done>
    std::string drain_until(Done done) {
        std::string got;
        char buf[65536];
        qv_test::HangGuard guard("draining the pipe", 20);
        for (;;) {
            const bool finished = done();
            const ssize_t n = read(m_reader, buf, sizeof buf);
            if (n > 0) {
                got.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (finished) return got;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

private:
    qv_test::TempDir m_dir;
    std::string m_path;
    int m_reader = -1;
};

// Waits for a child that should end at once; false (and the child killed)
// when it hangs.
bool child_ended_well(pid_t child) {
    int status = -1;
    if (!qv_test::wait_child(child, 5000, &status)) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// While a thread logs steadily through the writer, each child of a loop of
// forks logs one line through a statement and one through the direct writer:
// none hangs on a lock another thread held at the fork, each child's lines are
// in the file exactly once, and no line the parent queued is written twice.
TEST(vorn_LogFork, ChildrenOfABusyLoggerWriteTheirOwnLinesOnce) {
    qv_test::TempDir dir;
    const std::string path = dir.str() + "/app.log";
    vorn::Detail::logger_set_async(true);
    ASSERT_EQ(0, Logger::open(path, false));
    ASSERT_TRUE(vorn::Detail::logger_writer_running());

    // The children run side by side, so that the loop costs little more than
    // its forks; each is waited for, with a bound, once all are forked.
    const int kForks = 200;
    std::vector<pid_t> children;
    // Another thread reads shared pointers atomically (as the consumer's
    // delivery does): the C++ runtime's locks for that must not be what a
    // child's first record waits on.
    std::atomic<bool> stop_sharing{false};
    std::vector<std::shared_ptr<int>> shared(64);
    for (auto& p : shared) p = std::make_shared<int>(1);
    std::thread sharer([&] {
        while (!stop_sharing)
            for (auto& p : shared) std::atomic_load(&p);
    });
    {
        SteadyLogger steady;
        for (int i = 0; i < kForks; ++i) {
            const pid_t child = fork();
            if (child < 0) {
                ADD_FAILURE() << "fork: " << errno;
                break;
            }
            if (child == 0) {
                VORN_INFO("child " << i << " statement");
                Logger::log(vorn::VORN_LOG_INFO, "child %d direct", i);
                _exit(0);
            }
            children.push_back(child);
        }
    }
    stop_sharing = true;
    sharer.join();
    // One bound for all: a child still running at its end has hung.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int failed = 0;
    for (size_t i = 0; i < children.size(); ++i) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        int status = -1;
        const bool ended = qv_test::wait_child(
            children[i], static_cast<int>(std::max<long long>(0, left.count())), &status);
        if (!(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) && ++failed <= 5)
            ADD_FAILURE() << "child " << i << (ended ? " failed" : " hung");
    }
    ASSERT_EQ(0, failed) << "children that hung or failed";
    Logger::close();

    const std::string text = fork_test_read(path);
    std::vector<std::string> tails;
    for (int i = 0; i < kForks; ++i) {
        tails.push_back("child " + std::to_string(i) + " statement");
        tails.push_back("child " + std::to_string(i) + " direct");
    }
    const std::map<std::string, int> counts = count_line_tails(text, tails);
    int wrong = 0;
    for (const auto& c : counts)
        if (c.second != 1 && ++wrong <= 5) ADD_FAILURE() << "\"" << c.first << "\" " << c.second;
    EXPECT_EQ(0, wrong) << "lines not written exactly once";

    // Every steady line the parent wrote appears once.
    std::map<std::string, int> steady;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const size_t at = line.find(" steady ");
        if (at != std::string::npos) ++steady[line.substr(at)];
    }
    EXPECT_FALSE(steady.empty());
    for (const auto& s : steady) EXPECT_EQ(1, s.second) << s.first;
}

// A child that opens a log of its own writes its lines there. (It writes
// them directly: a thread started in the child of a process with threads may
// wait for ever on a sanitizer's own lock that a thread of the parent held.)
TEST(vorn_LogFork, ChildThatOpensItsOwnLogFindsItsLinesThere) {
    qv_test::TempDir dir;
    const std::string path = dir.str() + "/parent.log";
    const std::string child_path = dir.str() + "/child.log";
    vorn::Detail::logger_set_async(true);
    ASSERT_EQ(0, Logger::open(path, false));
    SteadyLogger steady;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        vorn::Detail::logger_set_async(false);
        if (Logger::open(child_path, false) != 0) _exit(2);
        VORN_INFO("in the child's own log");
        Logger::close();
        _exit(0);
    }
    EXPECT_TRUE(child_ended_well(child));
    steady.stop();
    Logger::close();
    EXPECT_EQ(1, count_line_tails(fork_test_read(child_path), {"in the child's own log"})
                     .at("in the child's own log"))
        << fork_test_read(child_path);
    EXPECT_EQ(0, count_line_tails(fork_test_read(path), {"in the child's own log"})
                     .at("in the child's own log"));
}

// A thread forks while it holds vorn_logger_lock (inside a sink, say) and
// another thread holds vorn_global_lock_r and waits for vorn_logger_lock:
// the fork waits for neither past its bound, and in the child both locks are
// usable (as Logger::open there needs them) and it can log.
TEST(vorn_LogFork, ForkUnderTheLoggerLockWhileAnotherHoldsTheGlobalLock) {
    qv_test::TempDir dir;
    const std::string path = dir.str() + "/app.log";
    ASSERT_EQ(0, vorn::Detail::logger_set_destination(path, false));
    pthread_mutex_lock(&vorn::vorn_logger_lock);
    std::atomic<bool> holding{false};
    std::thread other([&] {
        pthread_mutex_lock(&vorn::vorn_global_lock_r);
        holding = true;
        pthread_mutex_lock(&vorn::vorn_logger_lock);  // waits for the forking thread
        pthread_mutex_unlock(&vorn::vorn_logger_lock);
        pthread_mutex_unlock(&vorn::vorn_global_lock_r);
    });
    while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    pid_t child;
    {
        qv_test::HangGuard guard("fork under the logger lock");
        child = fork();
        if (child == 0) {  // before the guard's scope ends: its thread is not here
            pthread_mutex_lock(&vorn::vorn_global_lock_r);
            pthread_mutex_unlock(&vorn::vorn_global_lock_r);
            VORN_ERROR("child under the lock");
            Logger::log(vorn::VORN_LOG_ERROR, "child direct");
            _exit(0);
        }
    }
    ASSERT_GE(child, 0);
    pthread_mutex_unlock(&vorn::vorn_logger_lock);
    other.join();
    EXPECT_TRUE(child_ended_well(child));
    vorn::Detail::logger_close_destination();
    const std::map<std::string, int> counts =
        count_line_tails(fork_test_read(path), {"child under the lock", "child direct"});
    EXPECT_EQ(1, counts.at("child under the lock"));
    EXPECT_EQ(1, counts.at("child direct"));
}

// The writer is stalled inside a batch on a pipe nobody reads: a fork waits
// for that batch only up to its bound, and the parent's lines are all written
// once the pipe is read again.
TEST(vorn_LogFork, WriterStalledOnAFullPipeDelaysAForkOnlyUpToItsBound) {
    PipeLog pipe_log;
    ASSERT_TRUE(pipe_log.ok());
    ASSERT_EQ(0, vorn::Detail::logger_set_destination(pipe_log.path(), true));
    ASSERT_EQ(0, vorn::Detail::logger_start_writer());
    const std::string text(1000, 'x');
    for (int i = 0; i < 200; ++i) VORN_INFO(text);  // more than the pipe holds
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    const auto start = std::chrono::steady_clock::now();
    pid_t child;
    {
        qv_test::HangGuard guard("fork while the writer is stalled");
        child = fork();
        if (child == 0) _exit(0);
    }
    ASSERT_GE(child, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_TRUE(child_ended_well(child));

    // The pipe is read until the writer has written everything and stopped.
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        vorn::Detail::logger_stop_writer();
        stopped = true;
    });
    const std::string got = pipe_log.drain_until([&] { return stopped.load(); });
    stopper.join();
    vorn::Detail::logger_close_destination();
    size_t lines = 0;
    for (size_t at = got.find(text); at != std::string::npos; at = got.find(text, at + 1)) ++lines;
    EXPECT_EQ(200u, lines);
}

// Two threads fork at once. The first fork's prepare step takes
// vorn_global_lock_r and vorn_logger_lock; the second's gives up on them
// after its bound while the first is still forking. Each fork's parent step
// gives back what its own prepare took: both locks come free again.
TEST(vorn_LogFork, ConcurrentForksEachGiveBackWhatTheirOwnPrepareTook) {
    std::atomic<int> step{0};
    auto wait_for = [&](int s) {
        while (step < s) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    std::thread first([&] {
        vorn::Detail::logger_prepare_fork();
        step = 1;
        wait_for(2);  // the second fork's prepare has given up meanwhile
        vorn::Detail::logger_parent_after_fork();
    });
    wait_for(1);
    std::thread second([&] {
        qv_test::HangGuard guard("a fork's prepare while another fork holds the locks");
        vorn::Detail::logger_prepare_fork();
        vorn::Detail::logger_parent_after_fork();
    });
    second.join();
    step = 2;
    first.join();
    EXPECT_TRUE(qv_test::lock_comes_free(&vorn::vorn_global_lock_r));
    EXPECT_TRUE(qv_test::lock_comes_free(&vorn::vorn_logger_lock));
}

namespace {

// Standard output goes into a pipe while the object lives.
class StdoutIntoPipe {
public:
    explicit StdoutIntoPipe(const std::string& pipe_path) : m_saved(dup(1)) {
        fflush(stdout);
        const int w = open(pipe_path.c_str(), O_WRONLY);
        m_ok = m_saved >= 0 && w >= 0 && dup2(w, 1) == 1;
        if (w >= 0) close(w);
    }
    ~StdoutIntoPipe() { restore(); }
    StdoutIntoPipe(const StdoutIntoPipe&) = delete;
    StdoutIntoPipe& operator=(const StdoutIntoPipe&) = delete;

    bool ok() const { return m_ok; }
    // Standard output is the test's own again (bytes still buffered go there).
    void restore() {
        if (m_saved < 0) return;
        dup2(m_saved, 1);
        close(m_saved);
        m_saved = -1;
    }

private:
    int m_saved;
    bool m_ok = false;
};

// The child of a fork made by a signal handler, 0 until the handler ran.
std::atomic<pid_t> s_handler_child{0};

void fork_in_handler(int) {
    const pid_t child = fork();
    if (child == 0) {
        Logger::log(vorn::VORN_LOG_INFO, "the child's line");
        _exit(0);
    }
    s_handler_child = child;
}

// Where the fork comes from: another thread, whose fork gives up waiting for
// the stuck line's lock; or a signal handler on the very thread whose line is
// stuck, which holds vorn_logger_lock itself, so that the fork gets it at once.
enum class ForkFrom { kOtherThread, kSignalHandlerOfTheLine };

// A direct line of the parent's is stuck in the stream's buffer, its flush
// blocked on a full pipe, when the process forks: the child writes its own
// line, never the parent's a second time. The log is a file, or standard
// output.
void expect_stuck_line_not_written_by_the_child(bool on_stdout,
                                                ForkFrom from = ForkFrom::kOtherThread) {
    PipeLog pipe_log;
    ASSERT_TRUE(pipe_log.ok());
    const int filler = open(pipe_log.path().c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(filler, 0);
    const std::string block(4096, '-');
    while (write(filler, block.data(), block.size()) > 0) {
    }
    close(filler);
    std::unique_ptr<StdoutIntoPipe> out;
    if (on_stdout) {
        out = std::make_unique<StdoutIntoPipe>(pipe_log.path());
        ASSERT_TRUE(out->ok());
    }
    ASSERT_EQ(0,
              vorn::Detail::logger_set_destination(on_stdout ? "stdout" : pipe_log.path(), true));
    std::atomic<bool> written{false};
    std::thread parent_line([&] {
        Logger::log(vorn::VORN_LOG_INFO, "the parent's line");  // waits in its flush
        written = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    pid_t child;
    struct sigaction saved {};
    if (from == ForkFrom::kSignalHandlerOfTheLine) {
        struct sigaction sa {};
        sa.sa_handler = fork_in_handler;
        sa.sa_flags = SA_RESTART;  // the line's write goes on after the handler
        sigaction(SIGUSR1, &sa, &saved);
        s_handler_child = 0;
        pthread_kill(parent_line.native_handle(), SIGUSR1);
        qv_test::HangGuard guard("a fork in the signal handler of the stuck line's thread");
        while (s_handler_child == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        child = s_handler_child;
    } else {
        child = fork();
        if (child == 0) {
            Logger::log(vorn::VORN_LOG_INFO, "the child's line");
            _exit(0);
        }
    }
    ASSERT_GT(child, 0);
    int status = -1;
    bool child_done = false;
    const std::string got = pipe_log.drain_until([&] {
        if (!child_done) child_done = waitpid(child, &status, WNOHANG) == child;
        return written && child_done;
    });
    parent_line.join();
    if (from == ForkFrom::kSignalHandlerOfTheLine) sigaction(SIGUSR1, &saved, nullptr);
    if (out) out->restore();
    vorn::Detail::logger_close_destination();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(1, count_line_tails(got, {"the parent's line"}).at("the parent's line"));
    EXPECT_EQ(1, count_line_tails(got, {"the child's line"}).at("the child's line"));
}

}  // namespace

TEST(vorn_LogFork, ParentsBufferedLineIsNotWrittenAgainByTheChild) {
    expect_stuck_line_not_written_by_the_child(false);
}

TEST(vorn_LogFork, ParentsBufferedLineOnStandardOutputIsNotWrittenAgainByTheChild) {
    expect_stuck_line_not_written_by_the_child(true);
}

// The stuck line's own thread forks, from a signal handler: it holds
// vorn_logger_lock already, so the fork's wait for it ends at once, yet its
// line is still in standard output's buffer.
TEST(vorn_LogFork, ParentsBufferedLineIsNotWrittenAgainByAChildItsOwnSignalHandlerForked) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer runs a handler only once its thread leaves the
    // write it is blocked in, which here is never.
    GTEST_SKIP() << "the signal waits for the blocked write under ThreadSanitizer";
#endif
    expect_stuck_line_not_written_by_the_child(true, ForkFrom::kSignalHandlerOfTheLine);
}

// With the log on standard output and no line of the logger's in flight at
// the fork, what the application itself left in standard output's buffer is
// the child's too, as after any fork.
TEST(vorn_LogFork, ApplicationsOwnBufferedOutputStaysWithTheChild) {
    PipeLog pipe_log;
    ASSERT_TRUE(pipe_log.ok());
    StdoutIntoPipe out(pipe_log.path());
    ASSERT_TRUE(out.ok());
    ASSERT_EQ(0, vorn::Detail::logger_set_destination("stdout", false));
    fputs("[the application's bytes]", stdout);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        fflush(stdout);
        _exit(0);
    }
    const bool ended = child_ended_well(child);
    fflush(stdout);
    out.restore();
    const std::string got = pipe_log.drain_until([] { return true; });
    vorn::Detail::logger_close_destination();
    EXPECT_TRUE(ended);
    size_t copies = 0;
    for (size_t at = got.find("[the application's bytes]"); at != std::string::npos;
         at = got.find("[the application's bytes]", at + 1))
        ++copies;
    EXPECT_EQ(2u, copies) << got;
}

// A thread forks while it holds one or both of the logger's locks (inside a
// sink, say, or a command run under both); the child logs, then takes
// vorn_global_lock_r and logs under it, in the usual order. Each child ends
// well: under ThreadSanitizer, every level of the locks the forking thread
// held is free in the child, so it does not read as taking them in the
// opposite order.
TEST(vorn_LogFork, ChildOfAThreadHoldingTheLoggersLocksTakesThemInTheUsualOrder) {
    qv_test::TempDir dir;
    const std::string path = dir.str() + "/app.log";
    ASSERT_EQ(0, vorn::Detail::logger_set_destination(path, false));
    std::thread([] {  // the usual order, seen in this process
        pthread_mutex_lock(&vorn::vorn_global_lock_r);
        Logger::log(vorn::VORN_LOG_INFO, "under the global lock");
        pthread_mutex_unlock(&vorn::vorn_global_lock_r);
    })
        .join();
    struct Held {
        const char* name;
        bool global;
        bool logger;
    };
    for (const Held held : {Held{"logger", false, true}, Held{"global", true, false},
                            Held{"both", true, true}, Held{"none", false, false}}) {
        SCOPED_TRACE(held.name);
        if (held.global) pthread_mutex_lock(&vorn::vorn_global_lock_r);
        if (held.logger) pthread_mutex_lock(&vorn::vorn_logger_lock);
        const pid_t child = fork();
        if (child == 0) {
            Logger::log(vorn::VORN_LOG_INFO, "child direct %s", held.name);
            VORN_INFO("child statement " << held.name);
            pthread_mutex_lock(&vorn::vorn_global_lock_r);
            Logger::log(vorn::VORN_LOG_INFO, "child under the global lock %s", held.name);
            pthread_mutex_unlock(&vorn::vorn_global_lock_r);
            _exit(0);
        }
        if (held.logger) pthread_mutex_unlock(&vorn::vorn_logger_lock);
        if (held.global) pthread_mutex_unlock(&vorn::vorn_global_lock_r);
        ASSERT_GT(child, 0);
        EXPECT_TRUE(child_ended_well(child));
        const std::string tail = std::string("child under the global lock ") + held.name;
        EXPECT_EQ(1, count_line_tails(fork_test_read(path), {tail}).at(tail));
    }
    vorn::Detail::logger_close_destination();
}

// A child and a grandchild of a process whose asynchronous log is open end
// with exit(0): the parent's writer they inherited stays reachable in each,
// so neither reports it as leaked at exit (built with the leak checker, a
// report makes the process exit non-zero).
TEST(vorn_LogFork, ChildAndGrandchildOfAnAsynchronousLogExitCleanly) {
    qv_test::TempDir dir;
    const std::string path = dir.str() + "/app.log";
    vorn::Detail::logger_set_async(true);
    ASSERT_EQ(0, Logger::open(path, false));
    ASSERT_TRUE(vorn::Detail::logger_writer_running());
    VORN_INFO("before the fork");
    // Forked once the writer has written the line and waits again (a fork
    // while it is inside the sanitizer's allocator can hang the child).
    {
        qv_test::HangGuard guard("the writer writing a line");
        while (fork_test_read(path).find("before the fork") == std::string::npos)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        VORN_INFO("in the child");
        const pid_t grandchild = fork();
        if (grandchild < 0) _exit(4);
        if (grandchild == 0) {
            VORN_INFO("in the grandchild");
            exit(0);
        }
        int status = -1;
        if (!qv_test::wait_child(grandchild, 20000, &status)) _exit(5);
        if (!WIFEXITED(status)) _exit(6);
        if (WEXITSTATUS(status) != 0) _exit(7);
        exit(0);
    }
    int status = -1;
    ASSERT_TRUE(qv_test::wait_child(child, 30000, &status));
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(0, WEXITSTATUS(status)) << "7: the grandchild failed; 0 expected";
    Logger::close();
    const std::map<std::string, int> counts =
        count_line_tails(fork_test_read(path), {"in the child", "in the grandchild"});
    EXPECT_EQ(1, counts.at("in the child"));
    EXPECT_EQ(1, counts.at("in the grandchild"));
}

namespace {

std::atomic<int> g_slow_moves{0};
std::atomic<bool> g_in_slow_move{false};

// Makes the first roll's move and reopen outlast a fork's wait for
// vorn_logger_lock, as a slow file system would.
void slow_move_aside(const char*, const char*) {
    if (g_slow_moves++ != 0) return;
    g_in_slow_move = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
}

}  // namespace

// A thread forks while another's roll is between closing the log file and
// opening it again; the fork gives up on vorn_logger_lock. The child's lines
// (a statement and a direct line, once the parent's roll has ended) go to
// the file under the log's name, once each, not to standard error.
TEST(vorn_LogFork, ChildForkedDuringASlowRollWritesToTheLogFile) {
    qv_test::TempDir dir;
    const std::string path = dir.str() + "/app.log";
    ASSERT_EQ(0, vorn::Detail::logger_set_destination(path, false));
    Logger::set_max_size(1000);
    const Logger::Message big(std::string(1100, 'x'), vorn::VORN_LOG_INFO, "conn.cpp", 42);
    vorn::log_write_default(&big, 1);  // past the limit: the next batch rolls
    int rolled[2];
    ASSERT_EQ(0, pipe(rolled));
    vorn::Detail::g_log_move_aside_hook = slow_move_aside;
    std::thread roller([] {
        const Logger::Message m("parent rolls", vorn::VORN_LOG_INFO, "conn.cpp", 42);
        vorn::log_write_default(&m, 1);
    });
    while (!g_in_slow_move) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const pid_t child = fork();
    if (child == 0) {
        char c;
        if (read(rolled[0], &c, 1) != 1) _exit(3);
        VORN_INFO("child statement");
        Logger::log(vorn::VORN_LOG_INFO, "child direct");
        _exit(0);
    }
    roller.join();
    vorn::Detail::g_log_move_aside_hook = nullptr;
    ASSERT_GE(child, 0);
    ASSERT_EQ(1, write(rolled[1], "r", 1));
    EXPECT_TRUE(child_ended_well(child));
    close(rolled[0]);
    close(rolled[1]);
    vorn::Detail::logger_close_destination();
    const std::vector<std::string> tails = {"parent rolls", "child statement", "child direct"};
    const std::map<std::string, int> in_log = count_line_tails(fork_test_read(path), tails);
    for (const std::string& t : tails) EXPECT_EQ(1, in_log.at(t)) << t;
    const std::map<std::string, int> in_old =
        count_line_tails(fork_test_read(path + ".old"), tails);
    for (const std::string& t : tails) EXPECT_EQ(0, in_old.at(t)) << t;
}

// A thread forks while another thread's open of a new log file is slow to
// move the old one aside; the fork gives up on vorn_logger_lock. The child's
// lines, once the parent's open has ended, go to the new log file, once
// each, not to standard error.
TEST(vorn_LogFork, ChildForkedDuringASlowOpenWritesToTheNewLogFile) {
    qv_test::TempDir dir;
    const std::string first = dir.str() + "/first.log";
    const std::string path = dir.str() + "/app.log";
    ASSERT_EQ(0, vorn::Detail::logger_set_destination(first, false));
    g_slow_moves = 0;
    g_in_slow_move = false;
    int opened[2];
    ASSERT_EQ(0, pipe(opened));
    vorn::Detail::g_log_move_aside_hook = slow_move_aside;
    int result = -1;
    std::thread opener([&] { result = vorn::Detail::logger_set_destination(path, false); });
    while (!g_in_slow_move) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const pid_t child = fork();
    if (child == 0) {
        char c;
        if (read(opened[0], &c, 1) != 1) _exit(3);
        VORN_INFO("child statement");
        Logger::log(vorn::VORN_LOG_INFO, "child direct");
        _exit(0);
    }
    opener.join();
    vorn::Detail::g_log_move_aside_hook = nullptr;
    ASSERT_GE(child, 0);
    EXPECT_EQ(0, result);
    ASSERT_EQ(1, write(opened[1], "o", 1));
    EXPECT_TRUE(child_ended_well(child));
    close(opened[0]);
    close(opened[1]);
    vorn::Detail::logger_close_destination();
    const std::vector<std::string> tails = {"child statement", "child direct"};
    const std::map<std::string, int> in_log = count_line_tails(fork_test_read(path), tails);
    for (const std::string& t : tails) EXPECT_EQ(1, in_log.at(t)) << t;
}

namespace {

// The child's report that it has logged, awaited by the parent's open
// between its move-aside step and its open of the name.
int g_child_logged_fd = -1;
std::atomic<bool> g_moved_aside{false};

void wait_for_child_line(const char*) {
    g_moved_aside = true;
    pollfd p{g_child_logged_fd, POLLIN, 0};
    poll(&p, 1, 10000);
}

}  // namespace

// A thread opens a log without append; after the old file is moved aside and
// before the new one is opened, another thread forks and the child logs at
// once: it makes the log's name and writes its line there. The open then
// appends to that file and does not empty it, so the child's line is in the
// new log once.
TEST(vorn_LogFork, ChildLineWrittenWhileAnOpenMovedTheOldFileAsideStaysInTheNewLog) {
    qv_test::TempDir dir;
    const std::string path = dir.str() + "/app.log";
    dir.write("app.log", "old content\n");
    int logged[2];
    ASSERT_EQ(0, pipe(logged));
    g_child_logged_fd = logged[0];
    vorn::Detail::g_log_moved_aside_hook = wait_for_child_line;
    int result = -1;
    std::thread opener([&] { result = vorn::Detail::logger_set_destination(path, false); });
    while (!g_moved_aside) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const pid_t child = fork();
    if (child == 0) {
        VORN_INFO("child line");
        _exit(write(logged[1], "l", 1) == 1 ? 0 : 3);
    }
    opener.join();
    vorn::Detail::g_log_moved_aside_hook = nullptr;
    ASSERT_GE(child, 0);
    EXPECT_EQ(0, result);
    EXPECT_TRUE(child_ended_well(child));
    close(logged[0]);
    close(logged[1]);
    VORN_INFO("parent line");
    vorn::Detail::logger_close_destination();
    const std::vector<std::string> tails = {"child line", "parent line"};
    const std::string text = fork_test_read(path);
    const std::map<std::string, int> in_log = count_line_tails(text, tails);
    for (const std::string& t : tails) EXPECT_EQ(1, in_log.at(t)) << t << " in:\n" << text;
    EXPECT_EQ("old content\n", fork_test_read(path + ".old"));
}
