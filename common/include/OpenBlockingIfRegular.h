// OpenBlockingIfRegular: the open of a name to read that never waits for a
// FIFO's writer or a device, while a regular file is opened blocking, so
// that the kernel waits out the break of another process's lease on it (a
// file server, a sync tool) with the file held open. Header-only and
// stateless: any thread. Shared by the message library and the framework
// (neither installs it). Must not include anything of either library.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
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

// Without /proc: ::open(path, flags) tried again every 10 ms while it fails
// with EWOULDBLOCK, EAGAIN or EINTR (a lease being broken) until the lease
// break time has passed since the first failure, once more after it, then
// failed with errno as the last try left it.
inline int open_retrying_lease_break(const char* path, int flags) {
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

// Opens `path` with `flags`, O_NONBLOCK among them. The name is first opened
// with O_PATH, which neither breaks a lease nor waits for a FIFO's writer.
// A regular file is then opened through that descriptor (/proc/self/fd),
// the same file, with `flags` but O_NONBLOCK: a lease on it is broken by the
// kernel, which waits up to the lease break time for the holder to give it
// up while the open holds the file (a holder cannot take it back meanwhile).
// Anything else (a FIFO, a device, a directory) is opened by name with
// `flags` as they are, and so is a regular file whose second open finds no
// free descriptor (the open by name needs only one). The descriptor has
// `flags`, less O_NONBLOCK for a regular file; -1 with errno when the name
// cannot be opened. The wait is the one a blocking open of the name has, up
// to the lease break time, for another process that needs no lock of this
// one: a caller may hold any lock of its own, vorn_global_lock_r among them.
inline int open_blocking_if_regular(const char* path, int flags) {
    const int handle = ::open(path, O_PATH | O_CLOEXEC);
    if (handle < 0) return -1;
    struct stat info;
    if (::fstat(handle, &info) != 0) {
        const int e = errno;
        ::close(handle);
        errno = e;
        return -1;
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(handle);
        return ::open(path, flags);
    }
    char same[32];
    std::snprintf(same, sizeof same, "/proc/self/fd/%d", handle);
    int fd;
    do fd = ::open(same, flags & ~O_NONBLOCK);
    while (fd < 0 && errno == EINTR);
    const int e = errno;
    ::close(handle);
    // The name's file went meanwhile, or the second descriptor did not fit
    // (the table full but for the one the handle held): opened by name.
    if (fd < 0 && (e == ENOENT || e == EMFILE || e == ENFILE))
        return open_retrying_lease_break(path, flags);
    errno = e;
    return fd;
}

}  // namespace detail
}  // namespace vorn
