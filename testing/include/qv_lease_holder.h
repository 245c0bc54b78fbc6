// A second process that holds a lease on a file, as file servers and sync
// tools take one. The holder is a forked child that makes only raw system
// calls: it takes the lease, waits for the kernel's break signal (a writer's
// open of the file starts the break of a read lease, any open that of a
// write lease), and gives the lease up when the test says so, or, as some
// holders do, gives it up and takes it back at once on every break. Taking
// a lease needs the holder to own the file (or the lease capability) and a
// file system that has leases.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "qv_wait_child.h"

namespace qv_test {

class LeaseHolder {
public:
    // Forks the holder of a lease of `kind` (F_RDLCK or F_WRLCK) on `path`
    // and waits for its answer: error() is then 0 when the lease is held,
    // else the errno of the failed step (EINVAL: the file system has no
    // leases; EAGAIN: the file is open elsewhere, for a write lease). With
    // `retake`, the holder gives the lease up on every break and takes it
    // back at once, for as long as it can, until the test ends.
    explicit LeaseHolder(const char* path, int kind = F_RDLCK, bool retake = false) {
        if (pipe2(m_status, O_CLOEXEC) != 0) return;
        if (pipe2(m_go, O_CLOEXEC) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            close(m_status[0]);
            close(m_go[1]);  // so that the test's end reads as one
            hold(path, kind, retake, m_status[1], m_go[0]);
        }
        close(m_status[1]);
        m_status[1] = -1;
        close(m_go[0]);
        m_go[0] = -1;
        if (m_pid < 0) return;
        int answer = ECHILD;
        if (readable(20000) && read(m_status[0], &answer, sizeof answer) == sizeof answer)
            m_error = answer;
        else
            m_error = ECHILD;
    }
    ~LeaseHolder() {
        for (int fd : {m_status[0], m_status[1], m_go[0], m_go[1]})
            if (fd >= 0) close(fd);  // a holder still waiting gives the lease up
        int status = 0;
        if (m_pid > 0 && !wait_child(m_pid, 20000, &status)) kill(m_pid, SIGKILL);
    }
    LeaseHolder(const LeaseHolder&) = delete;
    LeaseHolder& operator=(const LeaseHolder&) = delete;

    int error() const { return m_error; }
    // True once the break signal has reached the holder, within `ms`.
    bool broken(int ms) { return m_error == 0 && next_is('b', ms); }
    // Tells the holder to give the lease up; true once it has, within `ms`.
    bool release(int ms) {
        if (m_go[1] < 0 || write(m_go[1], "g", 1) != 1) return false;
        return next_is('u', ms);
    }
    // Waits for the break signal, then `delay_ms` more, and gives the lease
    // up: true once it has. For another thread while the test's thread waits
    // in an open that the lease blocks.
    bool release_after_break(int delay_ms) {
        if (!broken(20000)) return false;
        poll(nullptr, 0, delay_ms);
        return release(20000);
    }

private:
    // The child: async-signal-safe calls only. SIGIO, the break signal, is
    // blocked and read from a signalfd. Ends after two minutes in any case.
    [[noreturn]] static void hold(const char* path, int kind, bool retake, int status, int go) {
        alarm(120);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGIO);
        int answer = 0;
        int sfd = -1;
        int fd = -1;
        if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0 || (sfd = signalfd(-1, &set, 0)) < 0 ||
            (fd = open(path, O_RDONLY)) < 0 || fcntl(fd, F_SETLEASE, kind) != 0)
            answer = errno;
        if (write(status, &answer, sizeof answer) != sizeof answer || answer != 0) _exit(1);
        signalfd_siginfo info;
        if (retake) {
            // Until the test's end, or until the lease cannot be taken back
            // (the file is open elsewhere).
            for (;;) {
                pollfd p[2] = {{sfd, POLLIN, 0}, {go, POLLIN, 0}};
                if (poll(p, 2, -1) < 0) _exit(2);
                if (p[1].revents != 0) _exit(0);
                if (read(sfd, &info, sizeof info) != sizeof info) _exit(2);
                if (fcntl(fd, F_SETLEASE, F_UNLCK) != 0) _exit(5);
                if (fcntl(fd, F_SETLEASE, kind) != 0) _exit(0);
            }
        }
        if (read(sfd, &info, sizeof info) != sizeof info) _exit(2);
        char c = 'b';
        if (write(status, &c, 1) != 1) _exit(3);
        if (read(go, &c, 1) < 0) _exit(4);  // the test's word, or its end
        if (fcntl(fd, F_SETLEASE, F_UNLCK) != 0) _exit(5);
        c = 'u';
        _exit(write(status, &c, 1) == 1 ? 0 : 6);
    }

    bool readable(int ms) {
        pollfd p{m_status[0], POLLIN, 0};
        return poll(&p, 1, ms) == 1;
    }
    bool next_is(char want, int ms) {
        char c = 0;
        return readable(ms) && read(m_status[0], &c, 1) == 1 && c == want;
    }

    pid_t m_pid = -1;
    int m_error = ECHILD;
    int m_status[2] = {-1, -1};
    int m_go[2] = {-1, -1};
};

}  // namespace qv_test
