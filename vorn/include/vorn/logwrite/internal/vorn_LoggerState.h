// The logger's shared state and the few helpers its units call across each
// other. For the logger's output units only (src/logwrite/vorn_Logger.cpp,
// vorn_LogFile.cpp, vorn_LogFormat.cpp, vorn_LogDebug.cpp, vorn_LogFork.cpp,
// vorn_LogRollLock.cpp, vorn_LogSinks.cpp, vorn_LogExitWait.cpp); the statement path
// (src/log/vorn_LogRecord.cpp) shares only log/internal/vorn_LogRecord.h, and the
// rest of the framework goes through logwrite/internal/vorn_LoggerAccess.h.
//
// Owns: one LoggerState object: the output settings, the stream and its
// names, the account of lost lines, the time-text cache, the installed sink,
// the writer generation and the debug filters.
// Threads: every logging thread, the writer thread "vorn_Logger" and whichever
// thread changes settings. The sink and the writer generation are atomic and
// read and swapped without a lock; everything else is guarded by
// vorn_logger_lock.
// Must not: hold anything that needs a constructor or a destructor. The state
// is constant-initialized, so logging works before the first constructor of
// the process and after the last destructor.
#pragma once

#include <pthread.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>

#include "vorn/log/internal/vorn_LogRecord.h"
#include "vorn/log/vorn_LogSink.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/logwrite/internal/vorn_LogStreamWrite.h"
#include "vorn/logwrite/internal/vorn_LoggerAccess.h"
#include "vorn/sys/vorn_Lockable.h"

namespace vorn {
namespace Detail {

typedef ScopedLock<pthread_mutex_t> LoggerGuard;

// The default sink: the framework's line format into the log stream
// (vorn_LogFormat.cpp). log_write_default hands its records here.
class LogFileSink final : public LogSink {
public:
    constexpr LogFileSink() = default;
    void write(const Logger::Message* records, size_t count) override;
};
extern LogFileSink g_log_file_sink;

// The broken-down text of the last second formatted, local or UTC.
struct LogSecondText {
    int64_t secs = std::numeric_limits<int64_t>::min();
    bool utc = false;
    size_t len = 0;
    char text[48] = {};
};

struct LoggerState {
    // Declared constexpr so that a member without a constant initializer
    // fails to compile instead of making the state wait for a constructor.
    constexpr LoggerState() = default;

    // Read by every delivery and every statement: a cache line of their own,
    // away from the fields the writer changes under the lock.
    alignas(64) std::atomic<LogSink*> sink{&g_log_file_sink};
    // Bumped after every change of the published writer, so that a thread's
    // cached reference is refreshed only then.
    std::atomic<uint64_t> writer_gen{0};

    // Set by a roll (or a follow of another process's roll) from just before
    // it closes the stream until it ends, whatever its result: meanwhile the
    // stream may be freed, or standard error. Read by a forked child whose
    // fork did not get vorn_logger_lock.
    std::atomic<bool> rolling{false};

    // Output (vorn_LogFile.cpp, vorn_LogFormat.cpp; the size limit and async
    // are set in vorn_Logger.cpp).
    alignas(64) FILE* stream = nullptr;  // none: standard error, taken on first use
    // The log's name is opened for appending at the next line: in a forked
    // child of a roll under way, or while the file under the name is busy
    // (another process's lease is being broken) and standard error stands in.
    bool reopen_pending = false;
    // The last line of a roll whose new file was busy ("Log file rolled", or
    // "Unable to roll log, rolling disabled"): the pending reopen starts the
    // file it opens with it.
    const char* roll_line_owed = nullptr;
    char* file_name = nullptr;
    char* rolled_name = nullptr;
    size_t size_limit = 40000000;
    bool roll_disabled = false;
    bool append = false;
    bool line_numbers = true;
    bool thread_ids = false;
    bool async = true;
    uint32_t time_flags = VORN_LOG_TIME_MSECS;
    // Lines lost to failed writes, and whether the last failed write stopped
    // inside a line.
    LogWriteLoss write_loss;
    bool partial_line = false;
    LogSecondText second;

    // Per-bit subject filters and descriptions (vorn_LogDebug.cpp).
    char* filters[32] = {};
    char* filt_info[32] = {};
};

extern LoggerState g_log_state;

// Replaces one setting under the logger lock and returns the old value.
template <class T>
T exchange_setting(T& setting, T value) {
    LoggerGuard guard(vorn_logger_lock);
    T prev = setting;
    setting = value;
    return prev;
}

// ---- vorn_LogFile.cpp: the stream, the file roll --------------------------

// The stream, standard error when none is set. Called with vorn_logger_lock
// held, like the two below.
FILE* current_stream();
// Rolls the log file when its position is past the size limit; when another
// process rolled it already, takes the file now under its name instead.
void check_limit();
// After a write into the stream `f`: when the file has no name left (another
// process's roll removed it), takes the file under the log's name as the
// stream and returns it, for the write to be made again there; standard
// error, which becomes the stream until the name opens, when the file under
// the name is busy (a lease being broken) or cannot be opened (not a regular
// file, say); else null, also when the name opens that same file (the stream
// stays, and the next write checks again). Called with vorn_logger_lock held.
FILE* follow_if_unnamed(FILE* f);
// For tests: when set, called as the log file is about to be moved aside
// (at a roll, or an open that does not append), with the log's name and the
// rolled name, before the file under the rolled name is replaced.
extern std::atomic<void (*)(const char* name, const char* rolled)> g_log_move_aside_hook;
// For tests: when set, called after that move-aside step (whether the file
// moved or not) and before the log's name is opened again, with the name.
extern std::atomic<void (*)(const char* name)> g_log_moved_aside_hook;

// ---- vorn_Logger.cpp: the writer ------------------------------------------

// The report of `count` lost records, at ERROR: the logger's own record.
Logger::Message log_drop_report(size_t count);
// In a forked child: makes the published writer's guard anew and forgets the
// parent's writer, leaving it untouched; records are then written directly.
void logger_forget_writer_in_child();
// Makes the published writer's holder and the chain below, before any fork
// handler needs them.
void logger_make_writer_ref();
// In a forked child, the writers it inherited, newest first, each holding
// the ones before it: kept, never used and never destroyed.
extern std::shared_ptr<LogThread>* g_log_inherited_writers;

// How far a writer has come: the records producers put in its queue (counted
// under the queue's lock) and, of those, the ones it has handed to the sink
// (counted after each batch). Read without any lock by the wait at exit.
struct LogWriterProgress {
    std::atomic<uint64_t> queued{0};
    std::atomic<uint64_t> written{0};
    // Bytes the default sink landed on this writer's own thread: a writer
    // slowed by a slow reader still lands some within one long batch.
    mutable std::atomic<uint64_t> landed{0};
};
// On a writer thread, adds `n` to that writer's bytes landed; on any other
// thread (one that writes through the default sink itself) nothing.
void logger_note_landed(size_t n);
// The published writer's progress, holding the writer; null when no writer is
// published (none started, closed, let go, or the parent's in a forked child),
// when the calling thread is that writer's own, or when the writer
// reference's mutex is not had by `until` (CLOCK_REALTIME: the exiting thread
// may hold it itself, from a signal handler).
std::shared_ptr<const LogWriterProgress> logger_writer_progress(const timespec& until);

// ---- vorn_LogExitWait.cpp -------------------------------------------------

// Registers, once per process, the wait at exit for the writer (an atexit
// handler). Called by each start of a writer, with vorn_logger_lock held.
void logger_register_exit_wait();

// ---- vorn_LogFork.cpp -----------------------------------------------------

// Registers, once, the logger's fork handlers: a fork waits a bounded time for
// vorn_global_lock_r and vorn_logger_lock, and the child makes both anew,
// forgets the parent's writer and writes its records directly. Called by
// everything that writes the stream or starts the writer.
void logger_track_forks();
// The handlers that run on the forking thread, before and (in the parent)
// after the fork; tests run them by hand to order two forks' steps.
void logger_prepare_fork();
void logger_parent_after_fork();

// ---- vorn_LogRollLock.cpp: the roll's lock across processes ---------------

inline bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

enum class RollLock {
    kTaken,        // roll_lock_fd() holds it
    kBusy,         // another process's roll held it until the deadline
    kUnsupported,  // no lock to be had: the name cannot be opened, or the
                   // file system has no flock
};

// Locks the log file for a roll (vorn_logger_lock held), waiting at most
// about 1 s for another process's roll. `own` is the stream's file: while the
// name is missing because another process is between moving it aside and
// making the new file, the lock on `own` under the rolled name is taken
// instead and `at_rolled_name` set.
RollLock take_roll_lock(const struct stat& own, bool& at_rolled_name);
// The descriptor of the lock taken; release_roll_lock ends the lock.
int roll_lock_fd();
void release_roll_lock();
// Takes a shared hold of the roll's lock on the stream `f`, without waiting,
// and keeps it only while the log's name still names the file: then no roll
// moves it aside until release_named_file. False when not held.
bool hold_named_file(FILE* f);
void release_named_file(FILE* f);
// In a forked child: closes the child's copy of a lock a roll of the parent's
// holds, so that the lock ends with that roll.
void forget_roll_lock_in_child();

// The writer state LogThread, a thread's reference to it (LogWriterRef) and
// thread_writer_ref() are declared in log/internal/vorn_LogRecord.h.

// ---- vorn_LogFormat.cpp ---------------------------------------------------

// Room for the longest time text of a line, its terminating zero included.
constexpr size_t kTimeTextMax = 64;

// A time text held in place: taking it allocates nothing, so that a roll and
// the count of lost lines work when memory has run out.
struct TimeText {
    char text[kTimeTextMax];
    const char* c_str() const { return text; }
};

// The current time as lines show it, with the precision `flags` ask for.
// Called with vorn_logger_lock held.
TimeText now_text(uint32_t flags);

// Set by the writer thread while it delivers a batch that ends with its
// report of records the queue dropped: that record and how many lines it
// stands for, so that a default sink that cannot write it counts them all
// lost, not one. Null otherwise.
struct DropReportMark {
    const Logger::Message* record = nullptr;
    size_t stands_for = 0;
};
extern thread_local DropReportMark t_drop_report;

}  // namespace Detail
}  // namespace vorn
