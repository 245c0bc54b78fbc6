// Output of the logger: delivery to the installed sink (installing one is in
// vorn_LogSinks.cpp), the asynchronous writer thread with its bounded queue,
// and the log file with its size check and roll (the roll's lock across
// processes is in vorn_LogRollLock.cpp, the fork handlers in
// vorn_LogFork.cpp, the wait at exit in vorn_LogExitWait.cpp); also the
// logger's lock and the one state object its units share.
//
// Owns: vorn_logger_lock (recursive, statically initialised so that logging
// works before the first constructor and after the last destructor); the
// shared LoggerState (logwrite/internal/vorn_LoggerState.h); the writer
// state, shared between producers and the writer thread "vorn_Logger" and
// kept alive by whoever still holds a reference.
// Threads: every logging thread (producers queue or deliver), the writer
// thread, and whichever thread opens, closes or changes settings. The sink is
// called with no lock held by the writer; the default sink takes
// vorn_logger_lock itself.
// Must not: take any other lock while holding the writer queue's lock, or
// block producers on file I/O.
//
// Hot path: a record is copied under the queue lock into a queued record
// whose strings keep their storage from earlier use. While records keep
// coming the writer naps between batches and is woken only when a quarter of
// the queue is filled (or the nap ends), so that producers seldom pay for a
// wake-up and the writer writes many records per system call. Few, large
// batches keep the writer's own CPU time low, which is what lets a busy
// machine's scheduler run it promptly when woken; the other three quarters
// absorb that wake-up delay. After a quiet nap it sleeps until the next
// record, which wakes it at once. The writer takes the whole queue at once
// and hands it to the sink as one batch.
#include "vorn/log/vorn_Logger.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "vorn/log/vorn_LogSink.h"
#include "vorn/logwrite/internal/vorn_LoggerAccess.h"
#include "vorn/logwrite/internal/vorn_LoggerState.h"
#include "vorn/sys/internal/vorn_sys_open_regular.h"
#include "vorn/sys/vorn_Lockable.h"
#include "vorn/sys/vorn_sys_thread.h"

namespace vorn {

sys_mutex_t vorn_logger_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

namespace Detail {
LoggerState g_log_state;
std::atomic<void (*)(const char* name, const char* rolled)> g_log_move_aside_hook{nullptr};
std::atomic<void (*)(const char* name)> g_log_moved_aside_hook{nullptr};
}  // namespace Detail

using Detail::g_log_state;
using Detail::LoggerGuard;
using Detail::LogThread;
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

// Built here for both its users (the writer's drop count and the default
// sink's lost lines), so that the report names the logger.
Logger::Message log_drop_report(size_t count) {
    return Logger::Message("Log messages have been dropped. count=" + std::to_string(count) + "\n",
                           VORN_LOG_ERROR, __FILE__, __LINE__);
}

}  // namespace Detail

// The minimum level's word is defined with the statement path
// (vorn_LogRecord.cpp), which reads it; it is changed here, under the lock.
LogLevel Logger::log_level(LogLevel level) {
    LoggerGuard guard(vorn_logger_lock);
    const LogLevel prev = __atomic_load_n(&g_currloglevel, __ATOMIC_RELAXED);
    if (static_cast<uint32_t>(level) <= VORN_LOG_NONE)
        __atomic_store_n(&g_currloglevel, level, __ATOMIC_RELAXED);
    return prev;
}

size_t Logger::get_max_size() {
    LoggerGuard guard(vorn_logger_lock);
    return g_log_state.size_limit;
}

size_t Logger::set_max_size(size_t sz) {
    return Detail::exchange_setting(g_log_state.size_limit, sz);
}

// ---- the writer -----------------------------------------------------------

namespace {

// Puts a copy of `msg` at position `count` of `recs` and counts it. Records
// past `count` are kept from earlier batches, so that copying into one reuses
// the storage of its strings instead of allocating.
void put_record(std::vector<Logger::Message>& recs, size_t& count, const Logger::Message& msg) {
    if (count < recs.size())
        recs[count] = msg;
    else
        recs.push_back(msg);
    ++count;
}

// Frees the text storage of kept records that an unusually long text grew, so
// that the two queues do not hold on to it.
void trim_records(std::vector<Logger::Message>& recs, size_t count) {
    const size_t kKeep = 1024;
    for (size_t i = 0; i < count; ++i) {
        if (recs[i].m_msg.capacity() > kKeep) std::string().swap(recs[i].m_msg);
        if (recs[i].m_file.capacity() > kKeep) std::string().swap(recs[i].m_file);
    }
}

// Adds to a count that one thread at a time changes (under the queue's lock,
// or on the writer thread) and others only read: a plain store, no locked
// instruction on the producers' path.
void add_count(std::atomic<uint64_t>& count, uint64_t n) {
    count.store(count.load(std::memory_order_relaxed) + n, std::memory_order_release);
}

// The queue's mutex: it is held only for a copy or a swap, so a thread that
// finds it taken spins briefly instead of sleeping (which would cost the
// holder a wake-up call on unlock).
struct QueueMutex {
    QueueMutex() {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(&m, &attr);
        pthread_mutexattr_destroy(&attr);
    }
    ~QueueMutex() { pthread_mutex_destroy(&m); }
    QueueMutex(const QueueMutex&) = delete;
    QueueMutex& operator=(const QueueMutex&) = delete;
    pthread_mutex_t m;
};

}  // namespace

namespace Detail {

// The writer state, shared by the logger (while the writer is published), the
// writer thread, and any producer that holds a reference (each thread keeps
// one for its statements); it goes when the last of them lets go.
class LogThread {
public:
    explicit LogThread(size_t cap)
        : m_run(true),
          m_overflow(0),
          m_max(cap),
          m_lock(&m_mutex.m),
          m_count(0),
          m_wake_at(cap / 4),
          m_wait(kAwake),
          m_busy(false),
          m_closed(false) {}
    LogThread(const LogThread&) = delete;
    LogThread& operator=(const LogThread&) = delete;

    // Queues a copy; a full queue counts the record as dropped. False once the
    // writer has taken its last batch: the caller then writes the record itself.
    // A sleeping writer is signalled at once; a napping one only once a
    // quarter of the queue is filled (the nap's end fetches fewer); a writer
    // at work needs no signal, so none is given.
    bool write(const Logger::Message& msg) {
        bool wake;
        {
            ScopedLock<ConditionLock> guard(m_lock);
            if (m_closed) return false;
            if (m_count >= m_max) {
                if (m_overflow != std::numeric_limits<size_t>::max()) ++m_overflow;
            } else {
                put_record(m_logs, m_count, msg);
                add_count(m_progress.queued, 1);
            }
            wake = m_wait == kSleeping || (m_wait == kNapping && m_count >= m_wake_at);
            if (wake) m_wait = kAwake;
        }
        if (wake) m_lock.signal();
        return true;
    }

    // Waits for records, then takes the whole queue (`dest` with its first
    // `dest_count` records valid; `dest_count` is 0 on entry) and the drop
    // count. After a batch with records it naps up to kNapMs while the queue
    // fills; when the queue is then still empty it waits until woken. Returns
    // whether the writer shall go on; on the last call the queue is closed to
    // producers and its storage released.
    bool read(std::vector<Logger::Message>& dest, size_t& dest_count, size_t& overflow) {
        std::vector<Logger::Message> released;
        ScopedLock<ConditionLock> guard(m_lock);
        if (m_run && m_busy && m_count < m_wake_at) {
            m_wait = kNapping;
            // On the monotonic clock: a step of the wall clock back would
            // otherwise stretch the nap by the step and hold back every
            // record queued meanwhile. Only the queue's leaf lock is held
            // here, on the writer's own thread.
            guard.monotonic_wait(kNapMs);
        }
        if (m_run && m_count == 0) {
            m_wait = kSleeping;
            guard.wait();
        }
        m_wait = kAwake;
        m_busy = m_count != 0;
        dest.swap(m_logs);
        dest_count = m_count;
        m_count = 0;
        overflow = m_overflow;
        m_overflow = 0;
        if (!m_run) {
            m_closed = true;
            released.swap(m_logs);
        }
        bool run = m_run;
        guard.unlock();
        return run;
    }

    void stop() {
        ScopedLock<ConditionLock> guard(m_lock);
        m_run = false;
        guard.signal();
    }

    bool m_run;
    size_t m_overflow;
    const size_t m_max;
    std::vector<Logger::Message> m_logs;  // the first m_count are queued
    QueueMutex m_mutex;
    ConditionLock m_lock;  // over m_mutex
    sys_thread_t m_thrd{};
    // In a forked child's copy of an inherited writer: the writers inherited
    // before it (see g_log_inherited_writers). Empty in the process that
    // started the writer.
    std::shared_ptr<LogThread> m_inherited;
    // The writer thread's own batch (records past its count kept for reuse),
    // held here rather than on the thread's stack, so that a forked child,
    // which has no such thread, still reaches it through the writer.
    std::vector<Logger::Message> m_batch;
    // Records queued and written, for the wait at exit (vorn_LogExitWait.cpp).
    LogWriterProgress m_progress;

private:
    enum Wait { kAwake, kNapping, kSleeping };
    // Longest nap between batches while records keep coming; bounds how long
    // a record waits in a queue that stays below a quarter full.
    // The writer sleeps rather than polls between batches: a polling writer
    // never waits to be woken (on a virtual machine, waking a thread whose
    // core went idle can take milliseconds), but it is then a busy thread to
    // the scheduler and loses its core in whole time slices to any other busy
    // thread there, which costs far more records than the wake-ups do.
    static const unsigned int kNapMs = 1;

    size_t m_count;
    const size_t m_wake_at;  // records that end a nap
    Wait m_wait;             // how the writer waits on the condition
    bool m_busy;             // the last batch had records
    bool m_closed;
};

}  // namespace Detail

namespace {

// The published writer, guarded by s_writer_mx, a leaf held only to copy or
// replace the reference. (The standard atomic functions for shared_ptr take a
// mutex of the C++ runtime's that a forked child may find held for ever by a
// thread of its parent's; this one the child makes anew.) The holder is never
// destroyed, so producers logging from static destructors still find a
// valid (empty) reference.
pthread_mutex_t s_writer_mx = PTHREAD_MUTEX_INITIALIZER;

std::shared_ptr<LogThread>& writer_ref() {
    static std::shared_ptr<LogThread>* ref = new std::shared_ptr<LogThread>();
    return *ref;
}

std::shared_ptr<LogThread> load_writer() {
    ScopedLock<pthread_mutex_t> guard(s_writer_mx);
    return writer_ref();
}

void publish_writer(std::shared_ptr<LogThread> lq) {
    {
        ScopedLock<pthread_mutex_t> guard(s_writer_mx);
        writer_ref().swap(lq);
    }
    g_log_state.writer_gen.fetch_add(1, std::memory_order_acq_rel);
}  // the writer replaced goes here, outside the guard

void deliver(const Logger::Message* records, size_t count) {
    g_log_state.sink.load(std::memory_order_acquire)->write(records, count);
}

// Queues a copy of `msg` for the published writer; false when there is none
// or it has taken its last batch.
bool queue_record(const Logger::Message& msg) {
    Detail::LogWriterRef* ref = Detail::thread_writer_ref();
    if (ref == nullptr) {
        std::shared_ptr<LogThread> lq = load_writer();
        return lq && lq->write(msg);
    }
    const uint64_t gen = g_log_state.writer_gen.load(std::memory_order_acquire);
    if (gen != ref->gen) {
        ref->writer = load_writer();
        ref->gen = gen;
    }
    LogThread* lq = ref->writer.get();
    return lq != nullptr && lq->write(msg);
}

// Counts records the writer thread lost for want of memory as the lines a
// failed write loses are counted: the default sink reports them ahead of the
// next lines it writes.
void count_lost(size_t n) {
    LoggerGuard guard(vorn_logger_lock);
    g_log_state.write_loss.lost(n, ENOMEM, now_text(g_log_state.time_flags).c_str());
}

// Hands a batch to the sink on the writer thread. A failed allocation in a
// sink must not end the thread, which serves every later batch: the batch is
// lost, counted as the `stands_for` records it holds (a drop report stands
// for the records it counts). The default sink counts what it cannot write
// itself and passes no failure on.
void deliver_from_writer(const Logger::Message* records, size_t count, size_t stands_for) {
    try {
        deliver(records, count);
    } catch (const std::bad_alloc&) {
        count_lost(stands_for);
    }
}

// The writer's start and exit records, delivered from the first place of
// its batch (where a forked child still reaches it, as it does the rest of
// the writer); one that cannot be allocated is lost.
void sink_one_if(LogThread& lq, LogLevel level, const char* text, int line) {
    if (!Logger::pass_minimum_log_setting_p(level)) return;
    try {
        size_t count = 0;
        put_record(lq.m_batch, count, Logger::Message(text, level, __FILE__, line));
        deliver_from_writer(lq.m_batch.data(), 1, 1);
    } catch (const std::bad_alloc&) {
        count_lost(1);
    }
}

// On a writer thread, the writer it runs (held by the thread until it ends):
// an exit from a sink there cannot wait for that writer.
thread_local const LogThread* t_writer = nullptr;

unsigned int vorn_logthrd_p(void* arg) {
    std::shared_ptr<LogThread> lq = std::move(*static_cast<std::shared_ptr<LogThread>*>(arg));
    delete static_cast<std::shared_ptr<LogThread>*>(arg);
    t_writer = lq.get();
    // The creator names the thread too, but perhaps only after the start record.
    sys_thread_setname(pthread_self(), "vorn_Logger");

    sink_one_if(*lq, VORN_LOG_INFO, "Starting logging thread.\n", __LINE__);
    std::vector<Logger::Message>& batch = lq->m_batch;
    size_t count = 0;  // records of `batch` in use; the rest are kept for reuse
    for (;;) {
        size_t dropped = 0;
        bool run = lq->read(batch, count, dropped);
        const size_t taken = count;  // from the queue; a drop report may follow
        size_t stands_for = count;
        if (dropped != 0 && Logger::pass_minimum_log_setting_p(VORN_LOG_ERROR)) {
            try {
                put_record(batch, count, Detail::log_drop_report(dropped));
                stands_for += dropped;
                Detail::t_drop_report = {&batch[count - 1], dropped};
            } catch (const std::bad_alloc&) {
                count_lost(dropped);
            }
        }
        deliver_from_writer(batch.data(), count, stands_for);
        Detail::t_drop_report = {};
        add_count(lq->m_progress.written, taken);
        if (!run) break;
        trim_records(batch, count);
        count = 0;
    }
    sink_one_if(*lq, VORN_LOG_INFO, "Exiting logging thread.\n", __LINE__);
    return 0;
}

}  // namespace

void Logger::log_now_p(const Message& msg) { deliver(&msg, 1); }

void Logger::log_async_p(const Message& msg) {
    if (!queue_record(msg)) log_now_p(msg);
}

// ---- framework-internal control -------------------------------------------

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

bool logger_async() {
    LoggerGuard guard(vorn_logger_lock);
    return g_log_state.async;
}

void logger_set_async(bool on) { exchange_setting(g_log_state.async, on); }

int logger_start_writer() {
    logger_track_forks();
    LoggerGuard guard(vorn_logger_lock);
    if (load_writer()) return 0;
    auto lq = std::make_shared<LogThread>(1024);
    auto* arg = new std::shared_ptr<LogThread>(lq);
    int e = sys_thread_create(&lq->m_thrd, vorn_logthrd_p, arg);
    if (e != 0) {
        delete arg;
        VORN_ERROR("Could not create logging thread. e=" << e);
        return e;
    }
    sys_thread_setname(lq->m_thrd, "vorn_Logger");
    publish_writer(std::move(lq));
    logger_register_exit_wait();
    return 0;
}

void logger_stop_writer(int wait_ms) {
    std::shared_ptr<LogThread> lq;
    {
        LoggerGuard guard(vorn_logger_lock);
        lq = load_writer();
        publish_writer(nullptr);
    }
    if (!lq) return;
    // The thread writes out what is still queued before it ends; a producer
    // still holding the state afterwards writes its record itself.
    lq->stop();
    if (wait_ms < 0) {
        sys_thread_join(lq->m_thrd, nullptr);
        return;
    }
    // A sink may wait for a lock the caller holds: after the bound the
    // thread is let go, keeping its queue (the thread owns a reference).
    // pthread_timedjoin_np (wall clock) is the bounded join the thread
    // sanitizer knows as a join.
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += wait_ms / 1000;
    until.tv_nsec += long(wait_ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        ++until.tv_sec;
        until.tv_nsec -= 1000000000L;
    }
    if (pthread_timedjoin_np(lq->m_thrd, nullptr, &until) != 0) sys_thread_detach(lq->m_thrd);
}

bool logger_writer_running() { return static_cast<bool>(load_writer()); }

std::shared_ptr<const LogWriterProgress> logger_writer_progress(const timespec& until) {
    if (pthread_mutex_timedlock(&s_writer_mx, &until) != 0) return nullptr;
    std::shared_ptr<LogThread> lq = writer_ref();
    pthread_mutex_unlock(&s_writer_mx);
    if (!lq || lq.get() == t_writer) return nullptr;
    return std::shared_ptr<const LogWriterProgress>(lq, &lq->m_progress);
}

}  // namespace Detail

namespace Detail {

// In a forked child, the writers it inherited, newest first, chained through
// LogThread::m_inherited: the parent's writer, and those the parent (as a
// child itself) inherited. The child never uses, changes or frees them (their
// threads are not here, and freeing one would destroy a condition a parent's
// thread waited on): the chain is made before any fork and never destroyed,
// so that each stays reachable. Global, so that its stores are not dropped as
// unread.
std::shared_ptr<LogThread>* g_log_inherited_writers = nullptr;

// Moves the published writer, when there is one, to the head of the chain;
// an empty reference moves nothing, so a grandchild of a process that never
// started a writer keeps the chain it inherited.
void logger_forget_writer_in_child() {
    pthread_mutex_init(&s_writer_mx, nullptr);
    std::shared_ptr<LogThread>& ref = writer_ref();
    std::shared_ptr<LogThread>* kept = g_log_inherited_writers;  // made before the handler
    if (ref) {
        ref->m_inherited = std::move(*kept);  // a process's own writer has none
        *kept = std::move(ref);
        __asm__ __volatile__("" : : "r"(kept) : "memory");
    }
    g_log_state.writer_gen.fetch_add(1, std::memory_order_acq_rel);
}

void logger_make_writer_ref() {
    writer_ref();
    if (g_log_inherited_writers == nullptr)
        g_log_inherited_writers = new std::shared_ptr<LogThread>();
}

}  // namespace Detail

}  // namespace vorn
