// The roll's lock across processes. Processes that share the log (a parent
// and its forked children) each check the size and may each roll. The check
// "does the name still name my file" and the roll are made one step across
// them by an exclusive flock on the file under the name, held from the check
// until the new file exists (check_limit in vorn_LogFile.cpp): a second
// process that finds the file past its limit waits for the lock, then sees
// that the name names another file and opens that one instead of rolling
// again. Each attempt opens the name afresh: forked processes share the
// stream's open file description, and a lock on it would be everyone's.
//
// Owns: the lock's descriptor.
// Threads: whichever thread rolls, with vorn_logger_lock held; a forked
// child's only thread.
// Must not: log (it runs inside the default sink and the direct writers).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>

#include "vorn/logwrite/internal/vorn_LoggerState.h"

namespace vorn {
namespace Detail {

namespace {

// The descriptor of the roll's lock (or of an attempt at it) while open,
// under vorn_logger_lock. A forked child closes its copy, so that the lock
// ends with the roll that took it (atomic: the child reads it even when the
// fork could not wait for vorn_logger_lock).
std::atomic<int> s_roll_lock_fd{-1};

// How long a batch waits for another process's roll, and between attempts.
const long kRollLockWaitNs = 1000000000L;
const long kRollLockRetryNs = 1000000L;

// Opens `name` for the roll's lock, into s_roll_lock_fd; false when it does
// not open.
bool open_for_roll_lock(const char* name) {
    s_roll_lock_fd = open(name, O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    return s_roll_lock_fd >= 0;
}

}  // namespace

void release_roll_lock() {
    close(s_roll_lock_fd.exchange(-1));  // ends the lock
}

int roll_lock_fd() { return s_roll_lock_fd; }

void forget_roll_lock_in_child() {
    const int fd = s_roll_lock_fd.exchange(-1);
    if (fd >= 0) close(fd);  // a roll of the parent's holds it
}

// Locks the file under the log's name, retrying for about a second while
// another process holds it. While the name is missing because another
// process is between moving the stream's file (`own`) aside and making the
// new one, that process holds the lock on `own`, now under the rolled name:
// that lock is taken instead, and `at_rolled_name` set.
// The wait is for other processes only: no thread of this one holds the lock
// (it is taken and released under vorn_logger_lock, which the caller holds,
// perhaps with vorn_global_lock_r), and a forked child drops its copy.
RollLock take_roll_lock(const struct stat& own, bool& at_rolled_name) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t deadline = now.tv_sec * 1000000000LL + now.tv_nsec + kRollLockWaitNs;
    for (;;) {
        at_rolled_name = false;
        if (!open_for_roll_lock(g_log_state.file_name) && errno == ENOENT &&
            open_for_roll_lock(g_log_state.rolled_name)) {
            struct stat st;
            at_rolled_name = fstat(s_roll_lock_fd, &st) == 0 && same_file(st, own);
            if (!at_rolled_name) release_roll_lock();
        }
        if (s_roll_lock_fd < 0) return RollLock::kUnsupported;
        if (flock(s_roll_lock_fd, LOCK_EX | LOCK_NB) == 0) return RollLock::kTaken;
        const int e = errno;
        release_roll_lock();
        if (e != EWOULDBLOCK && e != EINTR) return RollLock::kUnsupported;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec * 1000000000LL + now.tv_nsec >= deadline) return RollLock::kBusy;
        const timespec pause{0, kRollLockRetryNs};
        nanosleep(&pause, nullptr);
    }
}

// A roll takes its lock on the file under the name before it moves it: a
// shared lock on the stream's own description, taken while the name names
// that file, keeps every roll of it waiting (each waits about a second at
// most, then writes unrolled). Never waits itself.
bool hold_named_file(FILE* f) {
    const int fd = fileno(f);
    if (flock(fd, LOCK_SH | LOCK_NB) != 0) return false;
    struct stat own, named;
    if (fstat(fd, &own) == 0 && stat(g_log_state.file_name, &named) == 0 && same_file(own, named))
        return true;
    flock(fd, LOCK_UN);
    return false;
}

void release_named_file(FILE* f) { flock(fileno(f), LOCK_UN); }

}  // namespace Detail
}  // namespace vorn
