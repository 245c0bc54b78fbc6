// OpenPastLease: a non-blocking open of a name that waits out a lease break.
// While another process holds a lease on the file (a file server, a sync
// tool), an open the lease conflicts with starts the kernel's break of it
// and, being non-blocking, fails with EWOULDBLOCK at once: the name is busy,
// not unopenable, and is tried again. Header-only and stateless: any thread.
// Shared by the message library and the framework (neither installs it).
// Must not include anything of either library.
#pragma once

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace vorn {
namespace detail {

// Seconds the kernel gives a lease holder before it ends the break itself
// (/proc/sys/fs/lease-break-time): the longest a blocking open waits. 45
// when it cannot be read.
inline long lease_break_seconds() {
    long seconds = 45;
    const int fd = ::open("/proc/sys/fs/lease-break-time", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return seconds;
    char text[32];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n > 0) {
        text[n] = '\0';
        char* end = nullptr;
        const long value = std::strtol(text, &end, 10);
        if (end != text && value >= 0) seconds = value;
    }
    return seconds;
}

// ::open(path, flags) with O_NONBLOCK among `flags`, tried again every 10 ms
// (on the monotonic clock) while it fails with EWOULDBLOCK, EAGAIN or EINTR,
// until the lease break time has passed since the first failure, once more
// after it, then failed with errno as the last try left it. The wait is for
// another process only: a caller may hold any lock of its own.
inline int open_past_lease_break(const char* path, int flags) {
    using Clock = std::chrono::steady_clock;
    Clock::time_point deadline;
    bool waiting = false;
    for (;;) {
        const bool last = waiting && Clock::now() >= deadline;
        const int fd = ::open(path, flags);
        if (fd >= 0 || (errno != EWOULDBLOCK && errno != EAGAIN && errno != EINTR) || last)
            return fd;
        if (!waiting) {
            deadline = Clock::now() + std::chrono::seconds(lease_break_seconds());
            waiting = true;
        }
        const timespec nap{0, 10 * 1000 * 1000};
        ::clock_nanosleep(CLOCK_MONOTONIC, 0, &nap, nullptr);
    }
}

}  // namespace detail
}  // namespace vorn
