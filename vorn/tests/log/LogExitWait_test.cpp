// The log's writer at a normal exit: the records queued before exit() (or a
// return from main) are written before the process ends, by a wait that
// never holds the exit past its bound and never runs where it cannot end
// well (on the writer itself, in a forked child without a writer). Each run
// of a case is a child forked from the test's process, which has no thread
// but its main one and never logs: the child starts as a fresh process does,
// runs the case and ends with exit() (or its exit status, as a return from
// main does). It notes, through plain system calls, the monotonic time at
// which it calls exit(). Its first act is an exit handler, which runs after
// the handlers registered later, the logger's wait among them: it notes the
// time, then ends the process at once (_exit), before the library's own
// clean-ups and the sanitizer's long unloading of a forked process, so that
// the process ends as promptly as an uninstrumented one and a record not yet
// written is lost (a case that runs the whole exit only notes).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qv_test_util.h"
#include "qv_wait_child.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/logwrite/internal/vorn_LoggerAccess.h"
#include "vorn/sys/vorn_sys_mutex.h"

namespace {

using vorn::Logger;

// The child's note file and the log file a case opens.
std::string g_note_path;
std::string g_log_path;

int64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Appends a line to the child's note file; plain calls only (it runs inside
// the exit and in a sink).
void exit_note(const std::string& line) {
    const int fd = ::open(g_note_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string text = line + "\n";
    if (::write(fd, text.data(), text.size()) < 0) {
        // The parent reports the missing line.
    }
    ::close(fd);
}

void note_exit_time() { exit_note("exit at " + std::to_string(monotonic_ns())); }

std::vector<std::string> case_words(const std::string& spec) {
    std::istringstream in(spec);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// ---- the children ---------------------------------------------------------

// "table SHAPE N DEST LOCK": a thread logs N lines and the main thread then
// calls exit() ("thread"), or main logs them and returns ("main"); the log is
// the file or "stderr"; vorn_global_lock_r is held through the exit by the
// exiting thread ("exiting"), by another thread until 300 ms after exit()
// began ("other"), or by none ("none").
int table_child(const std::vector<std::string>& w) {
    const std::string shape = w[1], dest = w[3], lock = w[4];
    const int n = std::stoi(w[2]);
    if (Logger::open(dest == "file" ? g_log_path.c_str() : "stderr", false) != 0) return 20;
    static std::atomic<bool> exiting{false};
    if (lock == "other") {
        std::atomic<bool> held{false};
        std::thread([&held] {
            pthread_mutex_lock(&vorn::vorn_global_lock_r);
            held = true;
            while (!exiting.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            pthread_mutex_unlock(&vorn::vorn_global_lock_r);
        }).detach();
        while (!held.load()) std::this_thread::yield();
    }
    auto log_lines = [n] {
        for (int i = 0; i < n; ++i) VORN_INFO("exit line " << i);
    };
    if (shape == "thread")
        std::thread(log_lines).join();
    else
        log_lines();
    if (lock == "exiting") pthread_mutex_lock(&vorn::vorn_global_lock_r);
    exiting = true;
    note_exit_time();
    if (shape == "thread") std::exit(0);
    return 0;
}

// "stuck": the log is standard error, a pipe nobody reads, which the writer
// fills and then waits on for ever.
int stuck_child() {
    if (Logger::open("stderr", false) != 0) return 20;
    for (int i = 0; i < 300; ++i) VORN_INFO("a line for a pipe nobody reads, number " << i);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    note_exit_time();
    std::exit(0);
}

// "logger_lock": the exiting thread holds vorn_logger_lock, which the
// default sink needs, with records queued.
int logger_lock_child() {
    if (Logger::open(g_log_path.c_str(), false) != 0) return 20;
    pthread_mutex_lock(&vorn::vorn_logger_lock);
    for (int i = 0; i < 100; ++i) VORN_INFO("exit line " << i);
    note_exit_time();
    std::exit(0);
}

// "stuck_sink": the writer's sink waits for a mutex the exiting thread
// holds, while another thread of the application writes its own records
// through the default sink: those bytes are not the stuck writer's progress.
std::mutex g_sink_gate;
void sink_behind_the_gate(const Logger::Message* recs, size_t n) {
    std::lock_guard<std::mutex> g(g_sink_gate);
    vorn::log_write_default(recs, n);
}

int stuck_sink_child() {
    if (Logger::open(g_log_path.c_str(), false) != 0) return 20;
    g_sink_gate.lock();
    Logger::set_log_sink(&sink_behind_the_gate);
    std::thread([] {
        for (;;) {
            const Logger::Message m("a line of the application's own", vorn::VORN_LOG_INFO,
                                    __FILE__, __LINE__);
            vorn::log_write_default(&m, 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }).detach();
    for (int i = 0; i < 10; ++i) VORN_INFO("exit line " << i);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    note_exit_time();
    std::exit(0);
}

// A sink that calls exit(3) on the writer thread when it meets the record
// "exit from the sink", with more records queued behind it.
void sink_that_exits(const Logger::Message* recs, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (recs[i].m_msg == "exit from the sink") {
            note_exit_time();
            std::exit(3);
        }
    }
    vorn::log_write_default(recs, n);
}

int sink_exit_child() {
    if (Logger::open(g_log_path.c_str(), false) != 0) return 20;
    Logger::set_log_sink(&sink_that_exits);
    VORN_INFO("exit from the sink");
    for (int i = 0; i < 100; ++i) VORN_INFO("behind the exit " << i);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    return 9;
}

// Holds the writer in its first batch until the gate opens, in the process
// that set it only (a forked child writes its records through it directly).
std::atomic<bool> g_gate_open{false};
pid_t g_gate_pid = 0;
void gated_sink(const Logger::Message* recs, size_t n) {
    while (getpid() == g_gate_pid && !g_gate_open.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    vorn::log_write_default(recs, n);
}

// "fork": with records queued for the parent's writer and not yet written, a
// forked child logs and calls exit(); it has no writer of its own. The parent
// notes the child's status; the child notes in a file of its own.
int fork_child() {
    if (Logger::open(g_log_path.c_str(), false) != 0) return 20;
    g_gate_pid = getpid();
    Logger::set_log_sink(&gated_sink);
    for (int i = 0; i < 10; ++i) VORN_INFO("parent line " << i);
    const pid_t pid = fork();
    if (pid == 0) {
        g_note_path += ".forked";
        for (int i = 0; i < 10; ++i) VORN_INFO("forked line " << i);
        note_exit_time();
        std::exit(0);
    }
    int status = 0;
    const bool ended = pid > 0 && qv_test::wait_child(pid, 20000, &status);
    exit_note("forked child " + std::string(ended ? "ended" : "hung") + " status " +
              std::to_string(status));
    g_gate_open = true;
    return 0;
}

// A sink that takes 20 ms per record, so that the exit's wait lasts a while.
void slow_sink(const Logger::Message* recs, size_t n) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20) * n);
    vorn::log_write_default(recs, n);
}

std::atomic<bool> g_closed{false};

// Registered before the log is opened, so that it runs after the logger's
// wait: waits (bounded) for the close on the other thread and notes it.
void note_close() {
    for (int i = 0; i < 5000 && !g_closed.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    exit_note(g_closed.load() ? "close returned" : "close did not return");
}

// "close": Logger::close on another thread while the exit waits for the
// writer.
int close_child() {
    std::atexit(&note_close);
    if (Logger::open(g_log_path.c_str(), false) != 0) return 20;
    Logger::set_log_sink(&slow_sink);
    for (int i = 0; i < 30; ++i) VORN_INFO("exit line " << i);
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        Logger::close();
        g_closed = true;
    }).detach();
    note_exit_time();
    std::exit(0);
}

// "slow_reader": the log is standard error, a pipe the parent reads slowly
// but steadily; a thread logs 1000 long lines, then the main thread exits.
int slow_reader_child() {
    if (Logger::open("stderr", false) != 0) return 20;
    const std::string pad(300, 'x');
    std::thread([&pad] {
        for (int i = 0; i < 1000; ++i) VORN_INFO("exit line " << i << " " << pad);
    }).join();
    note_exit_time();
    std::exit(0);
}

int run_case(const std::string& spec) {
    const std::vector<std::string> w = case_words(spec);
    if (w[0] == "table") return table_child(w);
    if (w[0] == "stuck") return stuck_child();
    if (w[0] == "stuck_sink") return stuck_sink_child();
    if (w[0] == "logger_lock") return logger_lock_child();
    if (w[0] == "sink_exit") return sink_exit_child();
    if (w[0] == "fork") return fork_child();
    if (w[0] == "close") return close_child();
    if (w[0] == "slow_reader") return slow_reader_child();
    return 30;
}

// ---- the parent -----------------------------------------------------------

struct ExitRun {
    bool ended = false;
    int status = -1;
    std::string note;         // the child's note file
    std::string forked_note;  // that of a child it forked
    std::string log;          // the log file
    std::string err;          // the child's standard error (unless a pipe)
};

// The monotonic time noted after `what`, or -1.
int64_t noted_ns(const std::string& note, const std::string& what) {
    const size_t at = note.find(what);
    return at == std::string::npos ? -1 : std::stoll(note.substr(at + what.size()));
}

// From the child's exit() to the end of the logger's wait, in ms; -1 when
// either was not noted.
int64_t exit_wait_ms(const std::string& note) {
    const int64_t from = noted_ns(note, "exit at "), to = noted_ns(note, "waited until ");
    return from < 0 || to < 0 ? -1 : (to - from) / 1000000;
}

// The child's first exit handler (`full` set: the whole exit runs on).
void after_the_wait(int status, void* full) {
    exit_note("waited until " + std::to_string(monotonic_ns()));
    if (full == nullptr) _exit(status);
}

// A child forked to run one case; its standard error goes to `err_fd` when
// given, else to a file. With `full_exit` it runs the whole exit.
class ExitChild {
public:
    explicit ExitChild(const std::string& spec, int err_fd = -1, bool full_exit = false)
        : m_note(m_dir.str() + "/note"),
          m_log(m_dir.str() + "/exit.log"),
          m_err(m_dir.str() + "/stderr") {
        fflush(nullptr);  // nothing of the test's own output is written twice
        m_pid = fork();
        if (m_pid != 0) return;
        static int full = 1;
        on_exit(&after_the_wait, full_exit ? &full : nullptr);
        g_note_path = m_note;
        g_log_path = m_log;
        const int fd = err_fd >= 0 ? err_fd : ::open(m_err.c_str(), O_WRONLY | O_CREAT, 0600);
        dup2(fd, 2);
        std::exit(run_case(spec));
    }

    // Waits for the child's end (within 20 s) and reads what it left.
    ExitRun finish() {
        ExitRun run;
        if (m_pid < 0) return run;
        run.ended = qv_test::wait_child(m_pid, 20000, &run.status);
        run.note = qv_test::file_text(m_note);
        run.forked_note = qv_test::file_text(m_note + ".forked");
        run.log = qv_test::file_text(m_log);
        run.err = qv_test::file_text(m_err);
        return run;
    }

private:
    qv_test::TempDir m_dir;
    const std::string m_note, m_log, m_err;
    pid_t m_pid = -1;
};

ExitRun run_exit_child(const std::string& spec, int err_fd = -1, bool full_exit = false) {
    return ExitChild(spec, err_fd, full_exit).finish();
}

bool exited_with(const ExitRun& run, int code) {
    return run.ended && WIFEXITED(run.status) && WEXITSTATUS(run.status) == code;
}

// How many of the lines "<tag> 0" .. "<tag> n-1" are missing from `text`,
// and whether any is there twice.
struct LineCount {
    int missing = 0;
    bool doubled = false;
};
LineCount count_numbered(const std::string& text, const std::string& tag, int n) {
    std::multiset<int> seen;
    std::istringstream in(text);
    const std::string key = " " + tag + " ";
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find(key);
        if (at != std::string::npos) seen.insert(std::atoi(line.c_str() + at + key.size()));
    }
    LineCount c;
    for (int i = 0; i < n; ++i) {
        const size_t k = seen.count(i);
        if (k == 0) ++c.missing;
        if (k > 1) c.doubled = true;
    }
    return c;
}

// A line was lost in 3 to 80 % of such runs before the wait existed,
// depending on the shape; the last rows hold vorn_global_lock_r through the
// exit.
TEST(LogExitWait, RecordsQueuedBeforeANormalExitAreAllWritten) {
    struct Row {
        const char* shape;
        int n;
        const char* dest;
        const char* lock;
        int runs;
    };
    const Row rows[] = {
        {"thread", 1, "file", "none", 20},      {"thread", 1000, "file", "none", 20},
        {"thread", 1, "stderr", "none", 20},    {"thread", 1000, "stderr", "none", 20},
        {"main", 1, "file", "none", 20},        {"main", 1000, "file", "none", 20},
        {"main", 1, "stderr", "none", 20},      {"main", 1000, "stderr", "none", 20},
        {"thread", 1000, "file", "exiting", 5}, {"main", 1000, "stderr", "other", 5},
    };
    for (const Row& row : rows) {
        const std::string spec = std::string("table ") + row.shape + " " + std::to_string(row.n) +
                                 " " + row.dest + " " + row.lock;
        int lossy_runs = 0;
        // Four at a time, for the test's own time.
        for (int i = 0; i < row.runs; i += 4) {
            std::vector<std::unique_ptr<ExitChild>> children;
            for (int k = i; k < row.runs && k < i + 4; ++k)
                children.push_back(std::make_unique<ExitChild>(spec));
            for (auto& child : children) {
                const ExitRun run = child->finish();
                EXPECT_TRUE(exited_with(run, 0)) << spec << ": status " << run.status << "\n"
                                                 << run.err;
                const LineCount c = count_numbered(
                    std::string(row.dest) == "file" ? run.log : run.err, "exit line", row.n);
                EXPECT_FALSE(c.doubled) << spec;
                if (c.missing != 0) ++lossy_runs;
            }
        }
        EXPECT_EQ(0, lossy_runs) << spec << ": runs that lost lines, of " << row.runs;
    }
}

// A writer that cannot write: stuck in a write to standard error, a full
// pipe nobody reads, or waiting for vorn_logger_lock, which the exiting
// thread holds, or in a sink waiting for a lock the exiting thread holds
// while another thread writes through the default sink. The exit gives up waiting after about a
// second without progress, and the rest of the exit (run whole here) does not wait for the writer
// either.
TEST(LogExitWait, AStuckWriterHoldsTheExitAboutASecondOnly) {
    for (const char* spec : {"stuck", "logger_lock", "stuck_sink"}) {
        int fds[2];
        ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
        fcntl(fds[1], F_SETPIPE_SZ, 4096);
        const ExitRun run = run_exit_child(spec, std::string(spec) == "stuck" ? fds[1] : -1, true);
        close(fds[0]);
        close(fds[1]);
        ASSERT_TRUE(exited_with(run, 0)) << spec << ": status " << run.status;
        const int64_t ms = exit_wait_ms(run.note);
        ASSERT_GE(ms, 0) << spec << ": " << run.note;
        EXPECT_LT(ms, 2000) << spec;
    }
}

// exit() from a sink on the writer thread: nothing is waited for (the
// writer cannot write while it runs the exit), although records are queued.
TEST(LogExitWait, ExitFromASinkOnTheWriterEndsAtOnce) {
    const ExitRun run = run_exit_child("sink_exit");
    ASSERT_TRUE(exited_with(run, 3)) << "status " << run.status << "\n" << run.err;
    const int64_t ms = exit_wait_ms(run.note);
    ASSERT_GE(ms, 0) << run.note;
    EXPECT_LT(ms, 500);
}

// A forked child has no writer: its records are written as it logs them
// and its exit waits for nothing, while its parent's writer holds records
// it has not written yet. The parent's records reach the file at its own
// exit, the child's once.
TEST(LogExitWait, AForkedChildWritesItsLinesAndEndsAtOnce) {
    const ExitRun run = run_exit_child("fork");
    ASSERT_TRUE(exited_with(run, 0)) << "status " << run.status << "\n" << run.err;
    ASSERT_NE(std::string::npos, run.note.find("forked child ended status 0")) << run.note;
    const int64_t ms = exit_wait_ms(run.forked_note);
    ASSERT_GE(ms, 0) << run.forked_note;
    EXPECT_LT(ms, 500);
    const LineCount forked = count_numbered(run.log, "forked line", 10);
    const LineCount parent = count_numbered(run.log, "parent line", 10);
    EXPECT_EQ(0, forked.missing);
    EXPECT_FALSE(forked.doubled);
    EXPECT_EQ(0, parent.missing);
    EXPECT_FALSE(parent.doubled);
}

// Logger::close on another thread while the exit waits for the writer
// returns, and the records queued before the exit are written.
TEST(LogExitWait, CloseDuringTheWaitReturns) {
    const ExitRun run = run_exit_child("close");
    ASSERT_TRUE(exited_with(run, 0)) << "status " << run.status << "\n" << run.err;
    EXPECT_NE(std::string::npos, run.note.find("close returned")) << run.note;
    EXPECT_EQ(0, count_numbered(run.log, "exit line", 30).missing);
}

// A writer that writes steadily into a pipe read at about 150 KB/s is not
// stuck, though one batch of its takes longer than a second: the wait
// lasts while bytes land, and every line queued before the exit is read.
TEST(LogExitWait, AWriterSlowButWritingIsWaitedFor) {
    int fds[2];
    ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
    ExitChild child("slow_reader", fds[1]);
    close(fds[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) {
        text.append(buf, static_cast<size_t>(n));
        std::this_thread::sleep_for(std::chrono::microseconds(n * 1000000 / 150000));
    }
    close(fds[0]);
    const ExitRun run = child.finish();
    ASSERT_TRUE(exited_with(run, 0)) << "status " << run.status;
    EXPECT_EQ(0, count_numbered(text, "exit line", 1000).missing);
}

}  // namespace
