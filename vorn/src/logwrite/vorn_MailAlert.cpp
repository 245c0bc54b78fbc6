// vorn_MailAlert: mail alerts through the system's mail program.
//
// Owns: the mail program path and mail domain settings (leaf mutex), and the
// last mail time (one atomic word, so two callers within one interval cannot
// both send).
// Threads: Logger::send_mail from any thread; each accepted alert runs
// Mail::send on a detached thread started through sys_thread_create, which
// owns and frees its Mail.
// Must not: go through a shell (the subject and recipients are arguments of
// their own), or do anything in the forked child but async-signal-safe calls.
#include "vorn/log/vorn_MailAlert.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <vector>

#include "vorn/log/vorn_Logger.h"
#include "vorn/sys/vorn_Lockable.h"
#include "vorn/sys/vorn_sys_thread.h"
#include "vorn/text/vorn_StringUtils.h"

extern char** environ;

namespace vorn {

namespace {

struct MailSettings {
    Lock lock;
    std::string program = "/bin/mailx";
    std::string domain = "localhost";
};

MailSettings& mail_settings() {
    static MailSettings* const settings = new MailSettings;  // kept for the whole run
    return *settings;
}

std::atomic<int64_t> s_last_mail_time{0};

int errno_or(int default_error) { return errno != 0 ? errno : default_error; }

void close_quietly(int fd) {
    if (fd >= 0) ::close(fd);
}

// Writes all of `body` to `fd`. SIGPIPE is held back on this thread while it
// writes, so a mail program that exits without reading gives EPIPE instead of
// ending the process. Returns 0 or the errno (-1 when 0).
int write_body(int fd, const std::string& body) {
    sigset_t pipe_set, old_set, pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

    int rc = 0;
    size_t done = 0;
    while (done < body.size()) {
        const ssize_t n = ::write(fd, body.data() + done, body.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            rc = errno_or(-1);
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (rc == EPIPE && !was_pending) {
        // Take the SIGPIPE our own write raised before unblocking.
        const struct timespec no_wait = {0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    return rc;
}

// Starts `argv[0]` with the read end of a pipe as its standard input. On
// success returns 0 with the child's pid and the pipe's write end; else the
// errno of the failed pipe, fork or exec.
int start_mail_program(std::vector<char*>& argv, pid_t* pid, int* body_fd) {
    int in_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) return errno_or(-1);
    // Carries the errno of a failed exec back; closed by a successful one.
    int err_pipe[2];
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        const int e = errno_or(-1);
        close_quietly(in_pipe[0]);
        close_quietly(in_pipe[1]);
        return e;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        // Async-signal-safe calls only from here on.
        if (in_pipe[0] == STDIN_FILENO)
            ::fcntl(STDIN_FILENO, F_SETFD, 0);
        else
            ::dup2(in_pipe[0], STDIN_FILENO);
        ::execve(argv[0], argv.data(), environ);
        const int e = errno;
        ssize_t ignored = ::write(err_pipe[1], &e, sizeof(e));
        (void)ignored;
        ::_exit(127);
    }
    const int fork_errno = errno_or(-1);
    close_quietly(in_pipe[0]);
    close_quietly(err_pipe[1]);
    if (child < 0) {
        close_quietly(in_pipe[1]);
        close_quietly(err_pipe[0]);
        return fork_errno;
    }
    int exec_errno = 0;
    ssize_t n;
    do {
        n = ::read(err_pipe[0], &exec_errno, sizeof(exec_errno));
    } while (n < 0 && errno == EINTR);
    close_quietly(err_pipe[0]);
    if (n == static_cast<ssize_t>(sizeof(exec_errno))) {
        close_quietly(in_pipe[1]);
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        return exec_errno != 0 ? exec_errno : -1;
    }
    *pid = child;
    *body_fd = in_pipe[1];
    return 0;
}

unsigned int mail_thread(void* arg) {
    Mail* mail = static_cast<Mail*>(arg);
    const int rc = mail->send();
    if (rc != 0) VORN_ERROR("Error sending mail! subject: " << mail->m_subj << " e: " << rc);
    delete mail;
    return 0;
}

}  // namespace

Mail::Mail(const std::string& dest, const std::string& subj, const std::string& body)
    : m_dest(dest), m_subj(subj), m_body(body) {}

std::string Mail::enquote(const std::string& s) {
    std::string out = "\"";
    for (char ch : s) {
        if (ch == '\\' || ch == '"') out += '\\';
        out += ch;
    }
    out += '"';
    return out;
}

void Mail::set_mail_program(const std::string& path) {
    MailSettings& s = mail_settings();
    ScopedLock<Lock> guard(s.lock);
    s.program = path;
}

std::string Mail::mail_program() {
    MailSettings& s = mail_settings();
    ScopedLock<Lock> guard(s.lock);
    return s.program;
}

void Mail::set_mail_domain(const std::string& domain) {
    MailSettings& s = mail_settings();
    ScopedLock<Lock> guard(s.lock);
    s.domain = domain;
}

std::string Mail::mail_domain() {
    MailSettings& s = mail_settings();
    ScopedLock<Lock> guard(s.lock);
    return s.domain;
}

int Mail::send() {
    std::vector<std::string> recipients;
    split(std::back_inserter(recipients), m_dest.c_str(), ',', true, true);
    if (recipients.empty()) return 22;
    for (const std::string& r : recipients) {
        if (r[0] == '-') {
            // It would reach the mail program as an option.
            VORN_ERROR("mailx error err: 22 recipient: " << r);
            return 22;
        }
    }

    // Everything the child needs is built before the fork.
    const std::string domain = mail_domain();
    std::vector<std::string> args;
    args.push_back(mail_program());
    args.push_back("-s");
    args.push_back(m_subj);
    for (const std::string& r : recipients)
        args.push_back(r.find('@') == std::string::npos ? r + "@" + domain : r);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    pid_t pid = -1;
    int body_fd = -1;
    const int start_rc = start_mail_program(argv, &pid, &body_fd);
    if (start_rc != 0) {
        VORN_ERROR("mailx error err: " << start_rc);
        return start_rc;
    }

    int rc = write_body(body_fd, m_body);
    close_quietly(body_fd);
    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (rc != 0) return rc;
    if (waited < 0) {
        rc = errno_or(-1);
        // The application reaps its children (SIGCHLD ignored, or its own
        // waits): the whole mail was written and no status is left to check.
        if (rc == ECHILD) return 0;
        VORN_ERROR("mailx error err: " << rc);
        return rc;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
    if (WIFEXITED(status))
        VORN_ERROR("mailx error err: -1 exit status: " << WEXITSTATUS(status));
    else
        VORN_ERROR("mailx error err: -1 signal: " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0));
    return -1;
}

void Logger::send_mail(const std::string& dest, const std::string& subj, const std::string& b,
                       size_t limit_seconds) {
    const int64_t now = static_cast<int64_t>(::time(nullptr));
    int64_t last = s_last_mail_time.load();
    for (;;) {
        const int64_t elapsed = now - last;
        const bool due = last == 0 || limit_seconds == 0 ||
                         (elapsed >= 0 && static_cast<uint64_t>(elapsed) >= limit_seconds);
        if (!due) {
            VORN_ERROR("Dropping mail subj: " << subj << " " << b);
            return;
        }
        if (s_last_mail_time.compare_exchange_weak(last, now)) break;
    }

    Mail* mail = new Mail(dest, subj, b);
    sys_thread_t tid;
    const int rc = sys_thread_create(&tid, mail_thread, mail);
    if (rc != 0) {
        VORN_ERROR("Error sending mail! subject: " << subj << " e: " << rc);
        delete mail;
        return;
    }
    sys_thread_detach(tid);
}

}  // namespace vorn
