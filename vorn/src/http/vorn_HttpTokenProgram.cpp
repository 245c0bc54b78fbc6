// vorn_HttpTokenProgram: fork and exec of the token program with a bounded
// wait for its output and exit. Everything the child needs is prepared
// before the fork, so the child makes async-signal-safe calls only and
// writes its one failure line straight to descriptor 2, never through the
// logger. The program's output is a signed ticket: it is never logged.
#include "vorn/http/internal/vorn_HttpTokenProgram.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "vorn/log/vorn_Logger.h"
#include "vorn/sys/vorn_sys_errno.h"

extern char** environ;

namespace vorn {
namespace http_detail {

namespace {

const char DEFAULT_TOKEN_PROGRAM[] = "/home/hxq/svc_tarn/bin/tarn_token";
const size_t READ_SIZE = 1024;

typedef std::chrono::steady_clock Clock;

// Milliseconds left until `deadline`, 0 when it has passed.
int ms_left(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Decimal text of `v` into `buf` (at least 12 bytes), terminated; no
// allocation, so the child may call it.
char* format_int(char* buf, int v) {
    char tmp[12];
    unsigned u = v < 0 ? 0u - static_cast<unsigned>(v) : static_cast<unsigned>(v);
    int n = 0;
    do {
        tmp[n++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    char* p = buf;
    if (v < 0) *p++ = '-';
    while (n > 0) *p++ = tmp[--n];
    *p = '\0';
    return buf;
}

// Standard error and every other descriptor the application left open stay
// inherited: the program may use them. The pipe's ends are close-on-exec, so
// a program started by a call running beside this one holds neither.
[[noreturn]] void child_exec(const char* path, char* const* argv, int read_fd, int write_fd) {
    ::close(read_fd);
    if (write_fd != 1) {
        if (::dup2(write_fd, 1) < 0) ::_exit(1);
        ::close(write_fd);
    } else if (::fcntl(1, F_SETFD, 0) < 0) {
        ::_exit(1);
    }
    ::execve(path, argv, environ);
    char num[12];
    format_int(num, sys_get_errno(-1));
    static const char prefix[] = "tarn ticket error on exec() in child err: ";
    ssize_t ignored = ::write(2, prefix, sizeof prefix - 1);
    ignored = ::write(2, num, std::strlen(num));
    ignored = ::write(2, "\n", 1);
    (void)ignored;
    ::_exit(1);
}

// Kills the child and waits for it, so that no zombie stays behind.
void kill_and_reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Reads until end of input: 0, or the read error (110 when the deadline
// passes first).
int read_all(int fd, Clock::time_point deadline, DynBuffer* out) {
    for (;;) {
        const int wait_ms = ms_left(deadline);
        struct pollfd p = {fd, POLLIN, 0};
        const int ready = wait_ms > 0 ? ::poll(&p, 1, wait_ms) : 0;
        if (ready < 0) {
            if (errno == EINTR) continue;
            return sys_get_errno(-1);
        }
        if (ready == 0) return SYS_ERROR_ETIMEDOUT;
        unsigned char* dest = out->reserve_write(READ_SIZE);
        const ssize_t n = ::read(fd, dest, READ_SIZE);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return sys_get_errno(-1);
        }
        if (n == 0) return SYS_ERROR_ECLOSED;
        out->commit_write(static_cast<size_t>(n));
    }
}

}  // namespace

const std::string& token_program_path() {
    static const std::string path = [] {
        const char* env = std::getenv("GKX_TOKEN_BINARY");
        return std::string(env != nullptr ? env : DEFAULT_TOKEN_PROGRAM);
    }();
    return path;
}

int run_token_program(const std::string& path, unsigned timeout_ms, DynBuffer* out) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        const int e = sys_get_errno(-1);
        VORN_ERROR("tarn ticket error on pipe() err: " << e);
        return e;
    }

    // Prepared before the fork: the child must not allocate.
    char arg0[] = "/home/hxq/svc_tarn/bin/tarn_token";
    char arg1[] = "";
    char arg2[] = "system";
    char* const argv[] = {arg0, arg1, arg2, nullptr};

    const pid_t pid = ::fork();
    if (pid < 0) {
        const int e = sys_get_errno(-1);
        ::close(fds[0]);
        ::close(fds[1]);
        VORN_ERROR("tarn ticket error on fork() err: " << e);
        return e;
    }
    if (pid == 0) child_exec(path.c_str(), argv, fds[0], fds[1]);

    ::close(fds[1]);
    const int rc = read_all(fds[0], deadline, out);
    ::close(fds[0]);
    if (rc != SYS_ERROR_ECLOSED) {
        VORN_ERROR("tarn ticket error on read() err: " << rc);
        kill_and_reap(pid);
        return rc;
    }

    // The output has ended; the program gets the rest of the time to exit.
    siginfo_t info;
    for (;;) {
        std::memset(&info, 0, sizeof info);
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) != 0) {
            if (errno == EINTR) continue;
            const int e = sys_get_errno(-1);
            VORN_ERROR("tarn ticket error in child waitid() err: " << e);
            return e;
        }
        if (info.si_pid != 0) break;
        const int left = ms_left(deadline);
        if (left == 0) {
            kill_and_reap(pid);
            VORN_ERROR("tarn ticket error in child time-out err: " << SYS_ERROR_ETIMEDOUT);
            return SYS_ERROR_ETIMEDOUT;
        }
        ::poll(nullptr, 0, left < 5 ? left : 5);
    }
    if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
        VORN_ERROR("tarn ticket error in child recvd signal: " << info.si_status << " err: " << -1);
        return -1;
    }
    if (info.si_status != 0) {
        VORN_ERROR("tarn ticket error in child exited error: " << info.si_status
                                                               << " err: " << info.si_status);
        return info.si_status;
    }
    return 0;
}

}  // namespace http_detail
}  // namespace vorn
