// The logger's core and its writer: the logger's lock and the one state
// object its units share, the settings kept here (the minimum level, the log
// file's size limit, asynchronous logging), delivery to the installed sink
// (installing one is in vorn_LogSinks.cpp), and the asynchronous writer
// thread with its bounded queue (the fork handlers are in vorn_LogFork.cpp,
// the wait at exit in vorn_LogExitWait.cpp). The log file, its roll, take-over,
// follow and reopen are in vorn_LogFile.cpp.
//
// Owns: vorn_logger_lock (recursive, statically initialised so that logging
// works before the first constructor and after the last destructor); the
// shared LoggerState (logwrite/internal/vorn_LoggerState.h); the writer
// state, shared between producers and the writer thread "vorn_Logger" and
// kept alive by whoever still holds a reference; the published writer
// reference and its leaf mutex.
// Locks: the settings and logger_start_writer take vorn_logger_lock
// themselves; logger_stop_writer holds it only to take the writer down, never
// while it waits for the thread (Logger::close calls it with
// vorn_global_lock_r held). Producers queue or
// deliver with whatever their caller holds (vorn_global_lock_r,
// vorn_logger_lock for the logger's own lines, or none) and take only the
// writer reference's and the queue's leaf mutexes. The writer thread calls
// the sink with no lock held and takes vorn_logger_lock only to count lost
// records; the default sink takes vorn_logger_lock itself.
// Threads: every logging thread (producers queue or deliver), the writer
// thread, and whichever thread opens, closes or changes settings.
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

#include <pthread.h>

#include <atomic>
#include <cerrno>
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
#include "vorn/sys/vorn_Lockable.h"
#include "vorn/sys/vorn_sys_thread.h"

namespace vorn {

sys_mutex_t vorn_logger_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

namespace Detail {
LoggerState g_log_state;
}  // namespace Detail

using Detail::g_log_state;
using Detail::LoggerGuard;
using Detail::LogThread;
using Detail::now_text;

namespace Detail {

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

}  // namespace

void Detail::logger_note_landed(size_t n) {
    if (t_writer != nullptr) t_writer->m_progress.landed.fetch_add(n, std::memory_order_relaxed);
}

namespace {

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