// Waiting for a forked child with a bound, for tests of any library; and a
// child that reports through its exit status and its stderr.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace qv_test {

// Waits up to max_ms for a child process to end: true with its wait status
// when it did; otherwise it is killed (SIGKILL), reaped, and false.
inline bool wait_child(pid_t pid, int max_ms, int* status) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
    while (::waitpid(pid, status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, status, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// How a child of run_child ended: within the bound or not, its wait status
// and everything it wrote to stderr.
struct ChildEnd {
    bool ended = false;
    int status = 0;
    std::string err;
    // Its exit code; -1 when it was killed or ended by a signal.
    int code() const { return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

// Forks. The child runs `body` with its stderr on a pipe to the parent and
// ends with _Exit of what `body` returns (no exit handler runs), unless
// `body` ends it itself. The parent reads the pipe while it waits up to
// max_ms for the child (then kills it).
inline ChildEnd run_child(const std::function<int()>& body, int max_ms) {
    ChildEnd end;
    int fds[2];
    if (::pipe(fds) != 0) return end;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::dup2(fds[1], 2);
        std::_Exit(body());
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return end;
    }
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    const auto read_some = [&] {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof(buf))) > 0)
            end.err.append(buf, static_cast<size_t>(n));
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
    while (::waitpid(pid, &end.status, WNOHANG) == 0) {
        read_some();  // a full pipe would hold the child up
        if (std::chrono::steady_clock::now() > until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &end.status, 0);
            read_some();
            ::close(fds[0]);
            return end;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    end.ended = true;
    read_some();
    ::close(fds[0]);
    return end;
}

}  // namespace qv_test
