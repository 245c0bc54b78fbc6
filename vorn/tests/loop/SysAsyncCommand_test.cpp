// Asynchronous child command on a vorn::Selector2 driven by the test's own
// thread, with /bin/sh children: output handed over with partial
// consumption, the completion as the last call once the output ends (also
// for a child the application reaps itself), writes
// queued while the child does not read (a write wait that cannot be
// registered dropped quietly), and the failures of start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "qv_log_capture.h"
#include "qv_socket_test_util.h"
#include "vorn/loop/vorn_SysAsyncCommand.h"

using vorn::Selector2;
using vorn::SysAsyncCommand;

namespace {

class CommandRecorder : public SysAsyncCommand {
public:
    struct Call {
        std::string data;
        bool complete;
        int exit_code;
        int crash;
    };

    explicit CommandRecorder(Selector2* s) : SysAsyncCommand(s) {}

    void on_data(const void* data, size_t size, size_t* bytes_read,
                 const CompletionInfo* complete) override {
        calls.push_back(Call{std::string(static_cast<const char*>(data), size), complete != nullptr,
                             complete != nullptr ? complete->exit_code() : 0,
                             complete != nullptr ? complete->crashed() : 0});
        *bytes_read = std::min(consume, size);
    }

    bool done() const { return !calls.empty() && calls.back().complete; }
    // Everything offered, when every call consumed all it saw.
    std::string output() const {
        std::string all;
        for (const Call& c : calls) all += c.data;
        return all;
    }

    std::vector<Call> calls;
    size_t consume = SIZE_MAX;
};

bool pump(Selector2& sel, const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int code = 0;
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        sel.dispatch(20, &code);
    }
    return true;
}

void pump_for(Selector2& sel, int passes) {
    int code = 0;
    for (int i = 0; i < passes; ++i) sel.dispatch(10, &code);
}

int shell(CommandRecorder& r, const std::string& script) {
    return r.start("/bin/sh", {"-c", script}, true);
}

}  // namespace

TEST(SysAsyncCommand, OutputIsOfferedAgainUntilConsumed) {
    Selector2 sel;
    CommandRecorder r(&sel);
    ASSERT_EQ(0, shell(r, "printf hello; read x; printf \"!$x\""));
    r.consume = 2;
    ASSERT_TRUE(pump(sel, [&] { return !r.calls.empty() && r.calls.back().data == "hello"; }));
    r.consume = SIZE_MAX;
    EXPECT_EQ(0, r.write("go\n", 3));
    ASSERT_TRUE(pump(sel, [&] { return r.done(); }));
    EXPECT_EQ("llo!go", r.calls[r.calls.size() - 2].data);
    EXPECT_EQ("", r.calls.back().data);
    EXPECT_EQ(0, r.calls.back().exit_code);
    EXPECT_FALSE(r.watching());
    const size_t seen = r.calls.size();
    pump_for(sel, 5);
    EXPECT_EQ(seen, r.calls.size());
    EXPECT_TRUE(sel.is_empty());
}

// The command's end of its pair is close-on-exec for every other program;
// in a process whose standard descriptors are closed it lands on one of
// them and is still the command's standard output and error.
TEST(SysAsyncCommand, ChildEndOnAStandardDescriptorStaysTheChilds) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::alarm(20);
        Selector2 sel;
        CommandRecorder r(&sel);
        ::close(0);
        ::close(1);
        ::close(2);
        if (shell(r, "printf out; printf err >&2") != 0) ::_exit(2);
        if (!pump(sel, [&] { return r.done(); })) ::_exit(3);
        ::_exit(r.output() == "outerr" ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(0, WEXITSTATUS(status));
}

// At the end of the output the buffered bytes come with the completion, as
// the last call, and the child is reaped.
TEST(SysAsyncCommand, CompletionCarriesHowTheChildEnded) {
    const struct {
        const char* script;
        int exit_code;
        int crash;
        const char* output;
    } cases[] = {
        {"echo out; exit 3", 3, 0, "out\n"},
        {"exit 0", 0, 0, ""},
        {"kill -9 $$", -1, 9, ""},
    };
    Selector2 sel;
    for (const auto& c : cases) {
        CommandRecorder r(&sel);
        r.consume = 0;
        ASSERT_EQ(0, shell(r, c.script)) << c.script;
        ASSERT_TRUE(pump(sel, [&] { return r.done(); })) << c.script;
        EXPECT_EQ(c.output, r.calls.back().data) << c.script;
        EXPECT_EQ(c.exit_code, r.calls.back().exit_code) << c.script;
        EXPECT_EQ(c.crash, r.calls.back().crash) << c.script;
        for (size_t i = 0; i + 1 < r.calls.size(); ++i) EXPECT_FALSE(r.calls[i].complete);
    }
    EXPECT_EQ(-1, ::waitpid(-1, nullptr, WNOHANG));  // no child left unreaped
    EXPECT_TRUE(sel.is_empty());
}

// An application that ignores SIGCHLD: the system reaps the child, so the
// command's wait finds none. The completion still comes, with exit code -1,
// and the missing child is noted at DEBUG, not as an error.
TEST(SysAsyncCommand, AChildTheApplicationReapsCompletesWithoutAnError) {
    qv_test::LogCapture log(vorn::VORN_LOG_ALL);
    const vorn::LogLevel old_level = vorn::Logger::log_level(vorn::VORN_LOG_ALL);
    struct sigaction ignore = {}, old = {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(0, ::sigaction(SIGCHLD, &ignore, &old));
    Selector2 sel;
    CommandRecorder r(&sel);
    const bool done = shell(r, "echo $$; exit 3") == 0 && pump(sel, [&] { return r.done(); });
    ::sigaction(SIGCHLD, &old, nullptr);
    ASSERT_TRUE(done);
    EXPECT_EQ(-1, r.calls.back().exit_code);
    EXPECT_EQ(0, r.calls.back().crash);

    std::string pid = r.output();  // the child's own pid, as it printed it
    if (!pid.empty() && pid.back() == '\n') pid.pop_back();
    const std::string line = "waitpid(" + pid + ") err = " + std::to_string(ECHILD);
    std::vector<std::string> lines;
    std::vector<vorn::LogLevel> levels;
    for (int i = 0; i < 300; ++i) {  // the logger may write on a thread of its own
        lines = log.snapshot();
        levels = log.levels();
        if (std::find(lines.begin(), lines.end(), line) != lines.end()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    vorn::Logger::log_level(old_level);
    ASSERT_EQ(lines.size(), levels.size());
    int waits = 0;  // the end of the output has its own ERROR "sys_read: " line
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].rfind("waitpid(", 0) == 0) {
            ++waits;
            EXPECT_EQ(line, lines[i]);
            EXPECT_EQ(vorn::VORN_LOG_DEBUG, levels[i]) << lines[i];
        }
    EXPECT_EQ(1, waits);
}

// A command that deletes itself in a call of on_data: on output (the read
// callback) or at completion, reaped at once or by the retry timer.
class SelfDeleting : public SysAsyncCommand {
public:
    SelfDeleting(Selector2* s, bool on_output, int* deleted)
        : SysAsyncCommand(s), m_on_output(on_output), m_deleted(deleted) {}
    ~SelfDeleting() override { ++*m_deleted; }
    void on_data(const void*, size_t size, size_t* bytes_read,
                 const CompletionInfo* complete) override {
        *bytes_read = 0;
        if (complete != nullptr || (m_on_output && size != 0)) delete this;
    }

private:
    bool m_on_output;
    int* m_deleted;
};

TEST(SysAsyncCommand, OnDataMayDeleteItsCommand) {
    const struct {
        const char* script;
        bool on_output;
    } cases[] = {
        {"echo out", false},
        {"exec 1>&- 2>&-; sleep 0.1", false},  // output ends before the child
        {"echo out; sleep 1", true},
    };
    Selector2 sel;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        int deleted = 0;
        SelfDeleting* cmd = new SelfDeleting(&sel, c.on_output, &deleted);
        ASSERT_EQ(0, cmd->start("/bin/sh", {"-c", c.script}, true));
        ASSERT_TRUE(pump(sel, [&] { return deleted != 0; }));
        pump_for(sel, 3);
        EXPECT_EQ(1, deleted);
        EXPECT_TRUE(sel.is_empty());
    }
    while (::waitpid(-1, nullptr, 0) > 0) {
    }
}

TEST(SysAsyncCommand, WritesQueueWhileTheChildDoesNotRead) {
    Selector2 sel;
    CommandRecorder r(&sel);
    const size_t size = 32u << 20;
    ASSERT_EQ(0, shell(r, "sleep 1; head -c " + std::to_string(size) + " >/dev/null; echo done"));
    const std::string big(size, 'w');
    EXPECT_EQ(11, r.write(big.data(), big.size()));
    EXPECT_GT(r.queued(), 0u);
    ASSERT_TRUE(pump(sel, [&] { return r.done(); }));
    EXPECT_EQ(0u, r.queued());
    EXPECT_EQ("done\n", r.output());
    EXPECT_TRUE(sel.is_empty());
}

TEST(SysAsyncCommand, CompleteWriteArmsNothing) {
    Selector2 sel;
    CommandRecorder r(&sel);
    EXPECT_EQ(9, r.write("early", 5));  // no connection yet: queued
    EXPECT_EQ(5u, r.queued());
    ASSERT_EQ(0, shell(r, "head -c 10 >/dev/null; echo ok"));
    ASSERT_EQ(0, r.write("12345", 5));  // the early bytes go first
    EXPECT_EQ(0u, r.queued());
    ASSERT_TRUE(pump(sel, [&] { return r.done(); }));
    EXPECT_EQ("ok\n", r.output());
}

TEST(SysAsyncCommand, StartFailures) {
    Selector2 sel;
    const int fds_before = qv_test::open_fd_count();
    {
        CommandRecorder r(&sel);
        qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
        EXPECT_NE(0, r.start("", {}, false));
        EXPECT_NE(
            std::find(log.lines().begin(), log.lines().end(), "no path given for create process"),
            log.lines().end());
        EXPECT_FALSE(r.watching());
        EXPECT_EQ(fds_before, qv_test::open_fd_count());
        pump_for(sel, 3);
        EXPECT_TRUE(r.calls.empty());
    }
    CommandRecorder missing(&sel);
    EXPECT_EQ(0, missing.start("/nonexistent/program", {}, false));
    ASSERT_TRUE(pump(sel, [&] { return missing.done(); }));
    EXPECT_NE(0, missing.calls.back().exit_code);
}

// A registration that fails is returned from start, and no child is left
// behind. The failure is made with stale registrations of the two lowest
// free descriptor numbers, which the new connection's end then takes.
TEST(SysAsyncCommand, FailedRegistrationIsReturned) {
    Selector2 sel;
    struct Noop {
        static void cb(vorn::sys_socket_t, vorn::sys_time_t, void*) {}
    };
    const int a = ::socket(AF_INET, SOCK_STREAM, 0);
    const int b = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(0, sel.add_read_notify(a, &Noop::cb, nullptr));
    ASSERT_EQ(0, sel.add_read_notify(b, &Noop::cb, nullptr));
    ::close(a);
    ::close(b);
    const int fds_before = qv_test::open_fd_count();
    {
        qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
        CommandRecorder r(&sel);
        EXPECT_EQ(17, shell(r, "echo never"));
        EXPECT_FALSE(r.watching());
        EXPECT_EQ(fds_before, qv_test::open_fd_count());
        sel.remove(a);
        sel.remove(b);
    }
    EXPECT_EQ(-1, ::waitpid(-1, nullptr, WNOHANG));
    EXPECT_TRUE(sel.is_empty());
}

// Writing to a child that has gone fails with an error result; it does not
// end this process with the broken-pipe signal.
TEST(SysAsyncCommand, WriteToAnEndedChildFails) {
    Selector2 sel;
    CommandRecorder r(&sel);
    ASSERT_EQ(0, shell(r, "exit 0"));
    ::usleep(300 * 1000);  // the child is gone; its output's end is not read yet
    const std::string data(1 << 20, 'x');
    int rc = 0;
    for (int i = 0; i < 10 && (rc == 0 || rc == 11); ++i) rc = r.write(data.data(), data.size());
    EXPECT_TRUE(rc == 32 || rc == 104) << rc;
    ASSERT_TRUE(pump(sel, [&] { return r.done(); }));
    EXPECT_EQ(0, r.calls.back().exit_code);
}

// A write wait that cannot be registered is dropped quietly: the bytes stay
// queued, the write reports the full connection, and no ERROR line is
// written. The registration is made to fail by putting a full socket in place
// of the parent's end, which the loop then no longer knows.
TEST(SysAsyncCommand, UnregisterableWriteWaitIsDroppedSilently) {
    Selector2 sel;
    CommandRecorder r(&sel);
    std::vector<int> before;
    for (int fd = 0; fd < 4096; ++fd)
        if (::fcntl(fd, F_GETFD) != -1) before.push_back(fd);
    ASSERT_EQ(0, shell(r, "exit 0"));
    int parent_end = -1;
    for (int fd = 0; fd < 4096 && parent_end < 0; ++fd) {
        struct stat st {};
        if (std::find(before.begin(), before.end(), fd) == before.end() && ::fstat(fd, &st) == 0 &&
            S_ISSOCK(st.st_mode))
            parent_end = fd;
    }
    ASSERT_GE(parent_end, 0);
    int full[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, full));
    const std::string chunk(4096, 'f');
    while (::send(full[1], chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
    ASSERT_EQ(parent_end, ::dup2(full[1], parent_end));
    {
        qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
        EXPECT_EQ(11, r.write("queued", 6));
        EXPECT_EQ(6u, r.queued());
        EXPECT_TRUE(log.lines().empty()) << log.lines().front();
    }
    ::close(full[0]);
    ::close(full[1]);
    while (::waitpid(-1, nullptr, 0) > 0) {
    }
}
