// The log file: the destination (a standard stream or a named file opened
// fresh, its old file moved aside, or for appending), closing it, and what
// keeps the file under the log's name while processes share it: the size
// check and roll, the take-over of a file another process's roll put under
// the name, the follow of a write that landed in a file the roll removed, and
// the reopen of a name that was busy or went. The roll's lock across
// processes is in vorn_LogRollLock.cpp; the line format that writes into the
// stream, and calls in here, in vorn_LogFormat.cpp.
//
// Owns: the stream and its two names in the shared LoggerState, with the
// flags that go with them (append, roll_disabled, reopen_pending,
// roll_line_owed, the rolling mark; a forked child's handler in
// vorn_LogFork.cpp resets them), and the two test hooks of the move aside.
// Locks: vorn_logger_lock is held throughout: current_stream, check_limit and
// follow_if_unnamed are called with it held (by the default sink and the
// direct writers); the destination's calls take it themselves,
// logger_set_destination after setting up the fork handlers (Logger::open and
// close hold it already; a caller may hold vorn_global_lock_r around any of
// them). The roll's flock is taken under it; neither the writer queue's lock
// nor the writer reference's is taken here.
// Threads: the writer thread and every thread that writes a line directly,
// and whichever thread opens or closes the log.
// Must not: log through the logger or a sink while rolling or reopening (the
// roll's lines go straight into the file, "Unable to re-open" to standard
// error); block on an open of the log's name (only a regular file is taken);
// free a stream or a name a child forked meanwhile may still find set.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "vorn/log/vorn_Logger.h"
#include "vorn/logwrite/internal/vorn_LoggerAccess.h"
#include "vorn/logwrite/internal/vorn_LoggerState.h"
#include "vorn/sys/internal/vorn_sys_open_regular.h"

namespace vorn {

namespace Detail {
std::atomic<void (*)(const char* name, const char* rolled)> g_log_move_aside_hook{nullptr};
std::atomic<void (*)(const char* name)> g_log_moved_aside_hook{nullptr};
}  // namespace Detail

using Detail::g_log_state;
using Detail::LoggerGuard;
using Detail::now_text;
using Detail::RollLock;

namespace {

bool is_std_stream(FILE* f) { return f == stderr || f == stdout; }

// The names are cleared before they are freed: a child forked meanwhile
// (without vorn_logger_lock) finds a name or none, never a freed one. A roll's
// line still owed to the file under the name goes with them.
void forget_names() {
    char* name = g_log_state.file_name;
    char* rolled = g_log_state.rolled_name;
    g_log_state.file_name = nullptr;
    g_log_state.rolled_name = nullptr;
    g_log_state.roll_line_owed = nullptr;
    free(name);
    free(rolled);
}

// Marks the stream as about to be closed, for a child forked while a roll
// is under way, until the roll ends.
struct RollMark {
    RollMark() { g_log_state.rolling.store(true, std::memory_order_release); }
    ~RollMark() { g_log_state.rolling.store(false, std::memory_order_release); }
    RollMark(const RollMark&) = delete;
    RollMark& operator=(const RollMark&) = delete;
};

// ---- the log file ---------------------------------------------------------

// What moving the log file aside did: moved it, found no file under the
// name, or left what is there (a file that could not be moved, a directory,
// a device).
enum class MoveAside { kMoved, kAbsent, kStays };

// Moves the log file aside to its rolled name, replacing an earlier rolled
// file. Only a file is moved or removed: a directory or device found under
// either name stays where it is.
MoveAside move_aside(const char* name, const char* rolled) {
    struct stat st;
    if (stat(name, &st) == 0 && !S_ISREG(st.st_mode)) return MoveAside::kStays;
    if (auto hook = Detail::g_log_move_aside_hook.load(std::memory_order_acquire))
        hook(name, rolled);
    unlink(rolled);
    if (rename(name, rolled) == 0) return MoveAside::kMoved;
    return errno == ENOENT ? MoveAside::kAbsent : MoveAside::kStays;
}

// Opens the log's name emptied, as fopen "w" does, but with every write
// going to the file's end: another process that shares the name (a forked
// child) may open this file again and append to it, and a position of our
// own would write over its lines.
FILE* open_emptied(const char* name) {
    const int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0666);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, "a");
    if (f == nullptr) {
        const int e = errno;
        close(fd);
        errno = e;
    }
    return f;
}

// Opens the log's name again for appending, creating it, as every open after
// Logger::open does (a follow, a take-over, a roll, a forked child's first
// line). Only a regular file is taken: the user or another process may have
// put a FIFO, a directory or a device under the name, and a plain open of a
// FIFO without a reader would wait for ever with vorn_logger_lock held
// (sys_open_regular refuses it, errno EISDIR for a directory, else ENXIO).
// As the log's other opens, the file is left open across exec.
FILE* open_regular_for_append(const char* name) {
    const int fd = sys_open_regular(name, O_WRONLY | O_APPEND | O_CREAT, 0666);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, "a");
    if (f == nullptr) {
        const int e = errno;
        close(fd);
        errno = e;
    }
    return f;
}

// Whether an open of the log's name failed only because the file is busy:
// another process holds a lease on it (a file server or a sync tool), which
// the kernel starts breaking at the non-blocking open. Not a failure: the
// names stay, and the name is opened again at a later line.
bool name_busy(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

// The file under the log's name is busy and the stream's file cannot take
// the lines meanwhile (it is closed, or removed): standard error is the stream
// until the name opens again, at the next batch or line (current_stream).
void reopen_later() {
    g_log_state.stream = stderr;
    g_log_state.reopen_pending = true;
}

// The log's name could not be opened again: standard error stays the
// stream and both names are forgotten. errno tells why.
void reopen_failed() {
    int e = errno;
    fprintf(stderr, "ERROR[%s] %s:%i t:0x%lx Unable to re-open e:%i\n",
            now_text(g_log_state.time_flags).c_str(), __FILE__, __LINE__,
            static_cast<unsigned long>(pthread_self()), e);
    fflush(stderr);
    forget_names();
}

// Starts the file a roll opened with the roll's last line (`what`: "Log file
// rolled", or "Unable to roll log, rolling disabled"), flushed before the file
// becomes the stream: a child forked meanwhile never holds these bytes.
void start_rolled_file(FILE* f, const char* what) {
    fprintf(f, "INFO [%s] %s:%i [pid:%i] %s\n", now_text(g_log_state.time_flags).c_str(), __FILE__,
            __LINE__, static_cast<int>(getpid()), what);
    fflush(f);
}

// Moves the log file aside to its ".old" name and starts it again. Called
// with vorn_logger_lock held and a file as the stream. These lines go straight
// into the file and never reach a sink. The name is opened for appending:
// once the file is moved aside, whatever is under the name came from another
// process that shares the log (a child forked meanwhile opens the name at its
// first line; another process rolled), and is never emptied; and a file that
// could not be moved aside keeps its content.
void roll_file() {
    fprintf(g_log_state.stream, "INFO [%s] %s:%i [pid:%i] Rolling Log\n",
            now_text(g_log_state.time_flags).c_str(), __FILE__, __LINE__,
            static_cast<int>(getpid()));
    fflush(g_log_state.stream);
    RollMark mark;
    fclose(g_log_state.stream);
    g_log_state.stream = stderr;

    const bool renamed =
        move_aside(g_log_state.file_name, g_log_state.rolled_name) == MoveAside::kMoved;
    if (!renamed) g_log_state.roll_disabled = true;
    if (auto hook = Detail::g_log_moved_aside_hook.load(std::memory_order_acquire))
        hook(g_log_state.file_name);

    const char* what = renamed ? "Log file rolled" : "Unable to roll log, rolling disabled";
    FILE* f = open_regular_for_append(g_log_state.file_name);
    if (f != nullptr) {
        start_rolled_file(f, what);
        g_log_state.stream = f;
        return;
    }
    if (name_busy(errno)) {
        reopen_later();
        g_log_state.roll_line_owed = what;  // for the file the pending reopen opens
    } else {
        reopen_failed();
    }
}

// True when the log's name no longer names the file the stream writes to:
// another process that shares the file (a forked child, say) rolled it, or
// the name is gone. A name that cannot be looked up otherwise counts as ours.
bool rolled_elsewhere(FILE* f) {
    struct stat by_fd, by_name;
    if (fstat(fileno(f), &by_fd) != 0) return false;
    if (stat(g_log_state.file_name, &by_name) != 0) return errno == ENOENT;
    return by_fd.st_dev != by_name.st_dev || by_fd.st_ino != by_name.st_ino;
}

// Takes the file now under the log's name as the stream, appending to it,
// in place of a roll: the other process's fresh file and its ".old" stay.
// While that file is busy, the stream stays as long as its file has a name
// (moved aside): the batch goes there and the next one checks again.
// Called with vorn_logger_lock held and a file as the stream.
void reopen_file() {
    FILE* f = open_regular_for_append(g_log_state.file_name);
    const int e = errno;
    struct stat own;
    if (f == nullptr && name_busy(e) && fstat(fileno(g_log_state.stream), &own) == 0 &&
        own.st_nlink != 0)
        return;
    RollMark mark;
    fclose(g_log_state.stream);
    g_log_state.stream = stderr;
    if (f != nullptr) {
        g_log_state.stream = f;
        return;
    }
    errno = e;
    if (name_busy(e))
        reopen_later();
    else
        reopen_failed();
}

// The file is past its limit: roll it, or take the file another process's
// roll put under the name. Called with vorn_logger_lock held and a file as
// the stream.
void roll_or_follow(FILE* f) {
    using Detail::roll_lock_fd;
    using Detail::same_file;
    struct stat own;
    bool at_rolled_name = false;
    const RollLock lock = fstat(fileno(f), &own) == 0 ? Detail::take_roll_lock(own, at_rolled_name)
                                                      : RollLock::kUnsupported;
    if (lock == RollLock::kBusy) return;  // this batch goes on here; the next checks again
    if (lock == RollLock::kUnsupported) {
        if (rolled_elsewhere(f))
            reopen_file();
        else
            roll_file();
        return;
    }
    // Released once the new file exists, or when a failure passes through
    // (the roll's own steps allocate nothing).
    struct Release {
        ~Release() { Detail::release_roll_lock(); }
    } release;
    // Roll only when the name still names the stream's file; else another
    // process rolled it (or the name went: no roll is under way, since its
    // lock was free) and the file now under the name is taken.
    struct stat locked, named;
    if (!at_rolled_name && fstat(roll_lock_fd(), &locked) == 0 && same_file(locked, own) &&
        stat(g_log_state.file_name, &named) == 0 && same_file(named, own))
        roll_file();
    else
        reopen_file();
}

}  // namespace

namespace Detail {

// A pending reopen is cleared only by the outcome of its attempt, after the
// stream it opened: a child forked meanwhile by another thread (a fork that
// did not get vorn_logger_lock) finds standard error with the reopen still
// pending, or the new file, and never standard error for good.
FILE* current_stream() {
    logger_track_forks();
    if (g_log_state.stream == nullptr) g_log_state.stream = stderr;
    if (g_log_state.reopen_pending && g_log_state.stream == stderr) {
        FILE* f = nullptr;
        if (g_log_state.file_name == nullptr) {
            g_log_state.reopen_pending = false;
        } else if ((f = open_regular_for_append(g_log_state.file_name)) != nullptr) {
            if (const char* what = std::exchange(g_log_state.roll_line_owed, nullptr))
                start_rolled_file(f, what);
            g_log_state.stream = f;
            std::atomic_signal_fence(std::memory_order_seq_cst);  // the stream first
            g_log_state.reopen_pending = false;
        } else if (!name_busy(errno)) {
            g_log_state.reopen_pending = false;
            reopen_failed();
        }  // still busy: the next batch or line tries again
    }
    return g_log_state.stream;
}

FILE* follow_if_unnamed(FILE* f) {
    struct stat st;
    if (is_std_stream(f) || f != g_log_state.stream || g_log_state.file_name == nullptr ||
        fstat(fileno(f), &st) != 0 || st.st_nlink != 0)
        return nullptr;
    FILE* named = open_regular_for_append(g_log_state.file_name);
    if (named == nullptr) {
        // The file under the name is busy, or the name is refused (a FIFO, a
        // directory, a device): what goes into the removed file can never be
        // read, so the write goes again to standard error, which stays the
        // stream until the name opens. The next batch or line tries it again;
        // a name refused then too ends the log's file ("Unable to re-open").
        RollMark mark;
        fclose(f);
        reopen_later();
        return stderr;
    }
    // A name that opens this very file (a removed file reached through a
    // descriptor's path) has nothing to follow: the write stands.
    struct stat by_name;
    if (fstat(fileno(named), &by_name) != 0 || Detail::same_file(by_name, st)) {
        fclose(named);
        return nullptr;
    }
    RollMark mark;
    fclose(f);
    g_log_state.stream = named;
    return named;
}

// The size check shared by the default sink and the direct writers, once
// per batch or line; called with vorn_logger_lock held. The position is read
// from the descriptor every time, so that what another process wrote
// through it (a forked child) counts too; and so is the file's size, which
// also counts what others wrote through descriptors of their own (a process
// that took the file another one rolled writes through its own, and its
// position then stays where its last line ended).
void check_limit() {
    FILE* f = current_stream();
    if (g_log_state.roll_disabled || is_std_stream(f) || g_log_state.file_name == nullptr) return;
    fflush(f);
    off_t pos = lseek(fileno(f), 0, SEEK_CUR);
    struct stat st;
    if (pos >= 0 && fstat(fileno(f), &st) == 0 && st.st_size > pos) pos = st.st_size;
    if (pos < 0 || static_cast<uint64_t>(pos) <= g_log_state.size_limit) return;
    roll_or_follow(f);
}

}  // namespace Detail

// ---- the destination ----------------------------------------------------

namespace Detail {

int logger_set_destination(const std::string& file_name, bool append) {
    logger_track_forks();
    LoggerGuard guard(vorn_logger_lock);
    g_log_state.append = append;
    if (file_name == "stderr" || file_name == "stdout") {
        g_log_state.reopen_pending = false;  // the destination given now replaces it
        // The new stream is set before the old one is closed: a child forked
        // meanwhile (without vorn_logger_lock) never finds a freed one.
        FILE* old = g_log_state.stream;
        g_log_state.stream = file_name == "stderr" ? stderr : stdout;
        forget_names();
        if (old != nullptr && !is_std_stream(old)) fclose(old);
        return 0;
    }
    char* name = strdup(file_name.c_str());
    char* rolled = name != nullptr ? static_cast<char*>(malloc(file_name.size() + 5)) : nullptr;
    if (rolled == nullptr) {
        int e = errno;
        free(name);
        VORN_ERROR("Logger::open malloc err:" << e);
        return e != 0 ? e : -1;
    }
    snprintf(rolled, file_name.size() + 5, "%s.old", name);

    // As a roll: a child forked before the new file is the stream opens the
    // log's name at its first line.
    RollMark mark;
    g_log_state.reopen_pending = false;  // under the mark: a child forked now reopens the new name
    if (g_log_state.stream != nullptr && !is_std_stream(g_log_state.stream))
        fclose(g_log_state.stream);
    g_log_state.stream = stderr;
    forget_names();
    g_log_state.file_name = name;
    g_log_state.rolled_name = rolled;

    bool moved = false;
    FILE* f;
    if (append) {
        f = fopen(name, "a");
    } else {
        const MoveAside step = move_aside(name, rolled);
        moved = step == MoveAside::kMoved;
        if (auto hook = Detail::g_log_moved_aside_hook.load(std::memory_order_acquire)) hook(name);
        // Only a file that could not be moved aside is emptied. Once the old
        // file is moved (or none was there), what is under the name came
        // from a process that shares the log: a child forked meanwhile opens
        // the name at its first line. Its lines stay.
        f = step == MoveAside::kStays ? open_emptied(name) : fopen(name, "a");
    }
    if (f != nullptr) {
        g_log_state.stream = f;
        return 0;
    }
    int e = errno;
    VORN_ERROR("Logger::open Unable to open " << file_name << " err:" << e);
    if (moved) rename(rolled, name);
    forget_names();
    return e != 0 ? e : -1;
}

void logger_close_destination() {
    LoggerGuard guard(vorn_logger_lock);
    FILE* old = g_log_state.stream;  // closed last, as above
    g_log_state.stream = stderr;
    g_log_state.reopen_pending = false;
    forget_names();
    if (old != nullptr && !is_std_stream(old)) fclose(old);
}

std::string logger_file_name() {
    LoggerGuard guard(vorn_logger_lock);
    return g_log_state.file_name != nullptr ? g_log_state.file_name : "";
}

std::string logger_destination_name() {
    LoggerGuard guard(vorn_logger_lock);
    if (g_log_state.stream == stdout) return "stdout";
    if (g_log_state.stream == nullptr || g_log_state.stream == stderr ||
        g_log_state.file_name == nullptr)
        return "stderr";
    return g_log_state.file_name;
}

bool logger_append() {
    LoggerGuard guard(vorn_logger_lock);
    return g_log_state.append;
}

}  // namespace Detail

}  // namespace vorn
