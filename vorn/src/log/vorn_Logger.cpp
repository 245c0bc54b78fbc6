// The framework logger: records, levels, the line format, the log file and
// its roll, the sink, the asynchronous writer thread and the debug categories
// with their subject filters.
//
// Owns: all logger state, in file-local globals guarded by
// vorn_logger_lock (recursive, statically initialised so that logging works
// before the first constructor and after the last destructor); the writer
// state, shared between producers and the writer thread "vorn_Logger"; each
// thread's statement scratch and its cached reference to the writer.
// Threads: every logging thread (producers), the writer thread, and whichever
// thread changes settings. The sink is called with no lock held by the writer;
// the default sink takes vorn_logger_lock itself.
// Must not: take any other lock while holding the writer queue's lock, or
// block producers on file I/O.
//
// Hot path: a statement formats into its thread's scratch (no stream or
// string is built per statement), is copied under the queue lock into a
// queued record whose strings keep their storage from earlier use, and wakes
// the writer only when it waits. The writer formats a whole batch into one
// buffer and writes it with one call, breaking a record's time down only when
// its second differs from the previous one.
#include "vorn/vorn_Logger.h"

#include <pthread.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale>
#include <memory>
#include <streambuf>
#include <vector>

#include "vorn/private/vorn_LogStreamWrite.h"
#include "vorn/private/vorn_Logger.h"
#include "vorn/sys/vorn_sys_thread.h"
#include "vorn/vorn_Lockable.h"
#include "vorn/vorn_SubjectPattern.h"

namespace vorn {

sys_mutex_t vorn_logger_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

std::atomic<uint32_t> g_currloglevel{0};
std::atomic<uint32_t> g_logDebugFlags{0};

const std::pair<const char*, DebugCategory> _deb_categories[36] = {
    {"NONE", DEB_NONE},           {"INIT", DEB_INIT},           {"TRACE", DEB_TRACE},
    {"INPUT", DEB_INPUT},         {"SOCKET_IN", DEB_SOCKET_IN}, {"QUEUE_IN", DEB_QUEUE_IN},
    {"OUTPUT", DEB_OUTPUT},       {"SOCKET_OUT", DEB_SOCKET_OUT}, {"QUEUE_OUT", DEB_QUEUE_OUT},
    {"MAIN", DEB_MAIN},           {"MSG_INQ", DEB_MSG_INQ},     {"MSG_RESP", DEB_MSG_RESP},
    {"MSG_UPD", DEB_MSG_UPD},     {"MSG_IN", DEB_MSG_IN},       {"MSG_OUT", DEB_MSG_OUT},
    {"TIMER", DEB_TIMER},         {"TIMER_Q", DEB_TIMER_Q},     {"DB_LOOKUP", DEB_DB_LOOKUP},
    {"DB_UPDATE", DEB_DB_UPDATE}, {"DB_DELETE", DEB_DB_DELETE}, {"DB_INSERT", DEB_DB_INSERT},
    {"JOB1", DEB_JOB1},           {"JOB2", DEB_JOB2},           {"RESV0", DEB_RESV0},
    {"RESV1", DEB_RESV1},         {"RESV2", DEB_RESV2},         {"RESV3", DEB_RESV3},
    {"RESV4", DEB_RESV4},         {"RESV5", DEB_RESV5},         {"RESV6", DEB_RESV6},
    {"RESV7", DEB_RESV7},         {"APP", DEB_APP},             {"OPEN", DEB_OPEN},
    {"DB_ALL", DEB_DB_ALL},       {"ALL", DEB_ALL},             {"", DEB_NONE},
};

namespace {

typedef ScopedLock<pthread_mutex_t> LoggerGuard;

const char* const s_level_text[6] = {"", "DEBUG", "INFO ", "WARN ", "ERROR", "PANIC"};

const char* level_text(uint32_t level) { return level <= 5 ? s_level_text[level] : "?????"; }

// Output state, guarded by vorn_logger_lock. Plain data only, so that it is
// ready before any constructor runs.
FILE* s_stream = nullptr;  // none: standard error, taken on first use
char* s_file_name = nullptr;
char* s_rolled_name = nullptr;
size_t s_size_limit = 40000000;
bool s_roll_disabled = false;
bool s_append = false;
bool s_line_numbers = true;
bool s_thread_ids = false;
bool s_async = true;
uint32_t s_time_flags = VORN_LOG_TIME_MSECS;

std::atomic<Logger::LoggingFunction> s_sink{log_write_default};

// Lines lost to failed writes, and whether the last failed write stopped
// inside a line; guarded by vorn_logger_lock.
Detail::LogWriteLoss s_write_loss;
bool s_partial_line = false;

// Per-bit subject filters and descriptions, guarded by vorn_logger_lock.
char* s_filters[32] = {};
char* s_filt_info[32] = {};

const char* bit_name(int bit) { return _deb_categories[bit + 1].first; }

// Lowest set bit of a non-zero category, 0-based.
int lowest_bit(uint32_t category) { return ffs(static_cast<int>(category)) - 1; }

bool is_std_stream(FILE* f) { return f == stderr || f == stdout; }

// Called with vorn_logger_lock held.
FILE* current_stream() {
    if (s_stream == nullptr) s_stream = stderr;
    return s_stream;
}

void forget_names() {
    free(s_file_name);
    free(s_rolled_name);
    s_file_name = nullptr;
    s_rolled_name = nullptr;
}

// The broken-down text of the last second formatted, local or UTC; guarded
// by vorn_logger_lock like every caller of put_time.
struct SecondText {
    int64_t secs = std::numeric_limits<int64_t>::min();
    bool utc = false;
    size_t len = 0;
    char text[48] = {};
};
SecondText s_second;

// Longest text put_time writes.
const size_t kTimeTextMax = 64;

// Writes a fraction of 3 or 6 digits at `p`; `value` is below 10^digits
// except in a hand-made record, which gets printf's rendering.
char* put_fraction(char* p, uint32_t value, int digits) {
    *p++ = '.';
    if (value >= (digits == 6 ? 1000000u : 1000u)) return p + snprintf(p, 16, "%0*d", digits, static_cast<int>(value));
    for (int i = digits - 1; i >= 0; --i) {
        p[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return p + digits;
}

// Writes "%02d/%02d %02d:%02d:%02d" with the fraction the precision bits ask
// for at `p` (at most kTimeTextMax bytes) and returns its end. Called with
// vorn_logger_lock held.
char* put_time(char* p, int64_t secs, uint32_t usecs, uint32_t flags) {
    const bool utc = (flags & VORN_LOG_TIME_UTC) != 0;
    if (secs != s_second.secs || utc != s_second.utc) {
        time_t t = static_cast<time_t>(secs);
        struct tm tmv = {};
        if (utc)
            gmtime_r(&t, &tmv);
        else
            localtime_r(&t, &tmv);
        int n = snprintf(s_second.text, sizeof s_second.text, "%02d/%02d %02d:%02d:%02d", tmv.tm_mon + 1,
                         tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
        s_second.len = n > 0 ? std::min(static_cast<size_t>(n), sizeof s_second.text - 1) : 0;
        s_second.secs = secs;
        s_second.utc = utc;
    }
    memcpy(p, s_second.text, s_second.len);
    p += s_second.len;
    if (flags & VORN_LOG_TIME_USECS) return put_fraction(p, usecs, 6);
    if (flags & VORN_LOG_TIME_MSECS) return put_fraction(p, usecs / 1000, 3);
    return p;
}

std::string time_text(int64_t secs, uint32_t usecs, uint32_t flags) {
    char buf[kTimeTextMax];
    return std::string(buf, put_time(buf, secs, usecs, flags));
}

std::string now_text(uint32_t flags) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return time_text(tv.tv_sec, static_cast<uint32_t>(tv.tv_usec), flags);
}

bool timestamps_on() { return (s_time_flags & VORN_LOG_TIME_ANY) != 0; }

// Moves the log file aside to its rolled name, replacing an earlier rolled
// file. Only a file is moved or removed: a directory or device found under
// either name stays where it is.
bool move_aside(const char* name, const char* rolled) {
    struct stat st;
    if (stat(name, &st) == 0 && !S_ISREG(st.st_mode)) return false;
    unlink(rolled);
    return rename(name, rolled) == 0;
}

// Flushes a line a direct writer put into the stream; a line that does not
// reach it is counted as lost. Called with vorn_logger_lock held.
void flush_direct(FILE* f) {
    if (fflush(f) == 0 && !ferror(f)) return;
    int e = errno;
    clearerr(f);
    s_write_loss.lost(1, e, now_text(s_time_flags).c_str());
}

// Moves the log file aside to its ".old" name and starts it again. Called
// with vorn_logger_lock held and a file as the stream. These lines go straight
// into the file and never reach a sink.
void roll_file() {
    fprintf(s_stream, "INFO [%s] %s:%i [pid:%i] Rolling Log\n", now_text(s_time_flags).c_str(),
            __FILE__, __LINE__, static_cast<int>(getpid()));
    fflush(s_stream);
    fclose(s_stream);
    s_stream = stderr;

    bool renamed = move_aside(s_file_name, s_rolled_name);
    if (!renamed) s_roll_disabled = true;

    FILE* f = fopen(s_file_name, (renamed && !s_append) ? "w" : "a");
    if (f != nullptr) {
        s_stream = f;
        if (renamed)
            fprintf(f, "INFO [%s] %s:%i [pid:%i] Log file rolled\n", now_text(s_time_flags).c_str(),
                    __FILE__, __LINE__, static_cast<int>(getpid()));
        else
            fprintf(f, "INFO [%s] %s:%i [pid:%i] Unable to roll log, rolling disabled\n",
                    now_text(s_time_flags).c_str(), __FILE__, __LINE__, static_cast<int>(getpid()));
        fflush(f);
        return;
    }
    int e = errno;
    fprintf(stderr, "ERROR[%s] %s:%i t:0x%lx Unable to re-open e:%i\n", now_text(s_time_flags).c_str(),
            __FILE__, __LINE__, static_cast<unsigned long>(pthread_self()), e);
    fflush(stderr);
    forget_names();
}

// The size check shared by the default sink and the direct writers; called
// with vorn_logger_lock held. The position is the descriptor's: the default
// sink writes there directly, and every writer flushes what it wrote.
void check_limit() {
    FILE* f = current_stream();
    if (s_roll_disabled || is_std_stream(f) || s_file_name == nullptr) return;
    fflush(f);
    off_t pos = lseek(fileno(f), 0, SEEK_CUR);
    if (pos >= 0 && static_cast<uint64_t>(pos) > s_size_limit) roll_file();
}

// The report of `count` lost records, at ERROR.
Logger::Message drop_report(size_t count, int line) {
    return Logger::Message("Log messages have been dropped. count=" + std::to_string(count) + "\n", VORN_LOG_ERROR,
                           __FILE__, line);
}

void deliver(const Logger::Message* records, size_t count) {
    Logger::LoggingFunction sink = s_sink.load(std::memory_order_acquire);
    sink(records, count);
}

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

// The writer state, shared by the logger (while the writer is published), the
// writer thread, and any producer that holds a reference (each thread keeps
// one for its statements); it goes when the last of them lets go.
class LogThread {
public:
    explicit LogThread(size_t cap)
        : m_run(true), m_overflow(0), m_max(cap), m_lock(&m_mutex.m), m_count(0), m_waiting(false),
          m_closed(false) {}
    LogThread(const LogThread&) = delete;
    LogThread& operator=(const LogThread&) = delete;

    // Queues a copy; a full queue counts the record as dropped. False once the
    // writer has taken its last batch: the caller then writes the record itself.
    // Only a writer blocked on the empty queue needs the signal; without a
    // waiter the signal would have no effect, so it is skipped.
    bool write(const Logger::Message& msg) {
        bool wake;
        {
            ScopedLock<ConditionLock> guard(m_lock);
            if (m_closed) return false;
            if (m_count >= m_max) {
                if (m_overflow != std::numeric_limits<size_t>::max()) ++m_overflow;
            } else {
                put_record(m_logs, m_count, msg);
            }
            wake = m_waiting;
            m_waiting = false;
        }
        if (wake) m_lock.signal();
        return true;
    }

    // Waits for records, then takes the whole queue (`dest` with its first
    // `dest_count` records valid; `dest_count` is 0 on entry) and the drop
    // count, waiting once when the queue is empty. Returns whether the writer
    // shall go on; on the last call the queue is closed to producers and its
    // storage released.
    bool read(std::vector<Logger::Message>& dest, size_t& dest_count, size_t& overflow) {
        std::vector<Logger::Message> released;
        ScopedLock<ConditionLock> guard(m_lock);
        if (m_run && m_count == 0) {
            m_waiting = true;
            guard.wait();
            m_waiting = false;
        }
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

private:
    size_t m_count;
    bool m_waiting;  // the writer waits on the condition until woken
    bool m_closed;
};

// The published writer. The holder is never destroyed, so producers logging
// from static destructors still find a valid (empty) reference.
std::shared_ptr<LogThread>& writer_ref() {
    static std::shared_ptr<LogThread>* ref = new std::shared_ptr<LogThread>();
    return *ref;
}

// Bumped after every change of the published writer, so that a thread's cached
// reference is refreshed only then.
std::atomic<uint64_t> s_writer_gen{0};

void publish_writer(std::shared_ptr<LogThread> lq) {
    std::atomic_store(&writer_ref(), std::move(lq));
    s_writer_gen.fetch_add(1, std::memory_order_acq_rel);
}

// Writes statement text straight into a string: the record's own text.
class TextBuf : public std::streambuf {
public:
    explicit TextBuf(std::string& s) : m_s(s) {}

    // Makes the whole string writable and starts at its beginning.
    void start() {
        m_s.resize(std::max<size_t>(m_s.capacity(), 64));
        char* b = &m_s[0];
        setp(b, b + m_s.size());
    }
    // Cuts the string to the text written; later calls do nothing.
    void finish() {
        if (pbase() == nullptr) return;
        m_s.resize(static_cast<size_t>(pptr() - pbase()));
        setp(nullptr, nullptr);
    }

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        if (pbase() == nullptr) return traits_type::eof();
        grow(1);
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
        return c;
    }
    std::streamsize xsputn(const char* p, std::streamsize n) override {
        if (n <= 0) return 0;
        if (pbase() == nullptr) return 0;
        const size_t len = static_cast<size_t>(n);
        if (static_cast<size_t>(epptr() - pptr()) < len) grow(len);
        memcpy(pptr(), p, len);
        advance(len);
        return n;
    }

private:
    void grow(size_t need) {
        const size_t used = static_cast<size_t>(pptr() - pbase());
        m_s.resize(std::max(used + need, m_s.size() * 2));
        char* b = &m_s[0];
        setp(b, b + m_s.size());
        advance(used);
    }
    void advance(size_t n) {
        while (n > static_cast<size_t>(INT_MAX)) {
            pbump(INT_MAX);
            n -= static_cast<size_t>(INT_MAX);
        }
        pbump(static_cast<int>(n));
    }

    std::string& m_s;
};

// Number output for statements in the "C" locale: integers and doubles with
// default flags go through std::to_chars, which gives the same text as the
// printf conversions the standard facet uses ("%ld", "%.*g"), at a fraction
// of the cost. Any flag, width or other type is left to the standard facet.
class StatementNumPut : public std::num_put<char> {
public:
    StatementNumPut() : std::num_put<char>(0) {}

protected:
    iter_type do_put(iter_type out, std::ios_base& io, char fill, long v) const override {
        return plain(io) ? put_int(out, v) : std::num_put<char>::do_put(out, io, fill, v);
    }
    iter_type do_put(iter_type out, std::ios_base& io, char fill, unsigned long v) const override {
        return plain(io) ? put_int(out, v) : std::num_put<char>::do_put(out, io, fill, v);
    }
    iter_type do_put(iter_type out, std::ios_base& io, char fill, long long v) const override {
        return plain(io) ? put_int(out, v) : std::num_put<char>::do_put(out, io, fill, v);
    }
    iter_type do_put(iter_type out, std::ios_base& io, char fill, unsigned long long v) const override {
        return plain(io) ? put_int(out, v) : std::num_put<char>::do_put(out, io, fill, v);
    }
    iter_type do_put(iter_type out, std::ios_base& io, char fill, double v) const override {
        const std::streamsize prec = io.precision();
        if (!plain(io) || prec <= 0 || prec > 17) return std::num_put<char>::do_put(out, io, fill, v);
        char buf[64];
        std::to_chars_result r =
            std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, static_cast<int>(prec));
        if (r.ec != std::errc()) return std::num_put<char>::do_put(out, io, fill, v);
        return copy_out(out, buf, r.ptr);
    }

private:
    static bool plain(std::ios_base& io) {
        return (io.flags() & ~std::ios_base::skipws) == std::ios_base::dec && io.width() == 0;
    }
    template <class T>
    static iter_type put_int(iter_type out, T v) {
        char buf[24];
        return copy_out(out, buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
    }
    static iter_type copy_out(iter_type out, const char* b, const char* e) {
        for (; b != e; ++b) *out++ = *b;
        return out;
    }
};

}  // namespace

// A stream writing into a record's text, and the record.
struct Detail::LogStatement::Scratch {
    Scratch() : msg(std::string(), VORN_LOG_RAW, "", 0), buf(msg.m_msg), os(&buf) {}

    // Ready for a new statement: empty text, default formatting, the locale a
    // new stream would get (the global one; in the "C" locale with the faster
    // number facet, which writes the same text).
    void begin() {
        buf.start();
        std::locale global;
        if (!have_base || !(global == base)) {
            base = global;
            have_base = true;
            current = global == std::locale::classic() ? std::locale(global, new StatementNumPut) : global;
            os.imbue(current);
        } else if (!(os.getloc() == current)) {  // an operand imbued the stream
            os.imbue(current);
        }
    }
    // Undoes what the last statement's operands may have changed.
    void end() {
        if (os.exceptions() != std::ios_base::goodbit) os.exceptions(std::ios_base::goodbit);
        os.clear();
        os.flags(std::ios_base::skipws | std::ios_base::dec);
        os.width(0);
        os.precision(6);
        os.fill(' ');
        buf.finish();
        if (msg.m_msg.capacity() > 4096) std::string().swap(msg.m_msg);
    }

    Logger::Message msg;
    TextBuf buf;
    std::ostream os;
    bool have_base = false;
    std::locale base;     // the global locale `current` is made from
    std::locale current;  // the stream's locale
};

namespace {

// Per-thread logging state: the statement scratch and the thread's reference
// to the writer with the generation it was read at.
struct ThreadLog {
    Detail::LogStatement::Scratch scratch;
    bool scratch_busy = false;
    std::shared_ptr<LogThread> writer;
    uint64_t writer_gen = std::numeric_limits<uint64_t>::max();
};

// Plain thread-locals stay readable while the thread's destructors run, so a
// statement logged after the state went (from another thread-local's
// destructor, or from a static destructor on the main thread) still works, on
// the slow path.
thread_local ThreadLog* t_log = nullptr;
thread_local bool t_log_gone = false;

struct ThreadLogOwner {
    bool armed = false;
    ~ThreadLogOwner() {
        ThreadLog* t = t_log;
        t_log = nullptr;
        t_log_gone = true;
        delete t;
    }
};
thread_local ThreadLogOwner t_log_owner;

// The calling thread's state, made on first use; null once it went.
ThreadLog* thread_log() {
    ThreadLog* t = t_log;
    if (t != nullptr || t_log_gone) return t;
    t = new ThreadLog;
    t_log_owner.armed = true;  // registers the destructor for this thread
    t_log = t;
    return t;
}

// Queues a copy of `msg` for the published writer; false when there is none
// or it has taken its last batch.
bool queue_record(const Logger::Message& msg) {
    ThreadLog* t = thread_log();
    if (t == nullptr) {
        std::shared_ptr<LogThread> lq = std::atomic_load(&writer_ref());
        return lq && lq->write(msg);
    }
    const uint64_t gen = s_writer_gen.load(std::memory_order_acquire);
    if (gen != t->writer_gen) {
        t->writer = std::atomic_load(&writer_ref());
        t->writer_gen = gen;
    }
    LogThread* lq = t->writer.get();
    return lq != nullptr && lq->write(msg);
}

void sink_one_if(LogLevel level, const char* text, int line) {
    if (!Logger::pass_minimum_log_setting_p(level)) return;
    Logger::Message m(text, level, __FILE__, line);
    deliver(&m, 1);
}

unsigned int vorn_logthrd_p(void* arg) {
    std::shared_ptr<LogThread> lq = std::move(*static_cast<std::shared_ptr<LogThread>*>(arg));
    delete static_cast<std::shared_ptr<LogThread>*>(arg);
    // The creator names the thread too, but perhaps only after the start record.
    sys_thread_setname(pthread_self(), "vorn_Logger");

    sink_one_if(VORN_LOG_INFO, "Starting logging thread.\n", __LINE__);
    std::vector<Logger::Message> batch;
    size_t count = 0;  // records of `batch` in use; the rest are kept for reuse
    for (;;) {
        size_t dropped = 0;
        bool run = lq->read(batch, count, dropped);
        if (dropped != 0 && Logger::pass_minimum_log_setting_p(VORN_LOG_ERROR))
            put_record(batch, count, drop_report(dropped, __LINE__));
        deliver(batch.data(), count);
        if (!run) break;
        trim_records(batch, count);
        count = 0;
    }
    sink_one_if(VORN_LOG_INFO, "Exiting logging thread.\n", __LINE__);
    return 0;
}

char* upper_dup(const std::string& s) {
    char* p = static_cast<char*>(malloc(s.size() + 1));
    if (p == nullptr) return nullptr;
    for (size_t i = 0; i < s.size(); ++i) p[i] = static_cast<char>(toupper(static_cast<unsigned char>(s[i])));
    p[s.size()] = '\0';
    return p;
}

bool is_space(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

const char* const s_dashes = "---------------------------------------------";

std::string debug_listing() {
    std::string out = "The following filter descriptions are defined\n";
    out += s_dashes;
    out += "\n";
    for (int bit = 0; bit < 32; ++bit) {
        if (s_filt_info[bit] == nullptr) continue;
        out += "  Debug Cat: ";
        out += bit_name(bit);
        out += "  Filt Info: [";
        out += s_filt_info[bit];
        out += "]\n";
    }
    out += "\nThe following DEBUGS are set for this process\n";
    out += s_dashes;
    out += "\n";
    uint32_t flags = g_logDebugFlags.load(std::memory_order_relaxed);
    for (int bit = 0; bit < 32; ++bit) {
        if ((flags & (1u << bit)) == 0) continue;
        out += "  Debug Cat: ";
        out += bit_name(bit);
        out += "[" + std::to_string(bit + 1) + "] ";
        out += " Filt: [";
        out += s_filters[bit] != nullptr ? s_filters[bit] : "{None}";
        out += "]\n";
    }
    return out;
}

}  // namespace

// ---- records and levels -------------------------------------------------

std::ostream& operator<<(std::ostream& os, LogLevel level) {
    if (static_cast<uint32_t>(level) <= 5) os << s_level_text[level];
    return os;
}

const char* get_basename(const char* path) {
    while (*path == '.') ++path;
    const char* base = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == ':' || *p == '\\') base = p + 1;
    return base;
}

Logger::Message::Message(const std::string& msg, LogLevel level, const char* file, int line)
    : m_file(get_basename(file)),
      m_msg(msg),
      m_tid(static_cast<uint64_t>(pthread_self())),
      m_time(0),
      m_level(level),
      m_line(line),
      m_time_us(0) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    m_time = tv.tv_sec;
    m_time_us = static_cast<uint32_t>(tv.tv_usec);
}

LogLevel Logger::log_level(LogLevel level) {
    LoggerGuard guard(vorn_logger_lock);
    LogLevel prev = static_cast<LogLevel>(g_currloglevel.load(std::memory_order_relaxed));
    if (static_cast<uint32_t>(level) <= VORN_LOG_NONE) g_currloglevel.store(level, std::memory_order_relaxed);
    return prev;
}

namespace Detail {
namespace VornOStream {

namespace {
std::atomic<log_context_cb> g_context_cb{nullptr};
}

void set_log_context_cb(log_context_cb cb) { g_context_cb.store(cb, std::memory_order_release); }

std::ostream& _vorn_log_context(std::ostream& os) {
    log_context_cb cb = g_context_cb.load(std::memory_order_acquire);
    return cb != nullptr ? cb(os) : os;
}

}  // namespace VornOStream
}  // namespace Detail

// ---- output -------------------------------------------------------------

namespace {

// Appends the default line of one record (raw text for level 0).
void append_line(std::string& out, const Logger::Message& m) {
    if (m.m_level == VORN_LOG_RAW) {
        out += m.m_msg;
        return;
    }
    const char* file = m.m_file.c_str();
    const size_t file_len = s_line_numbers ? strlen(file) : 0;
    const size_t old = out.size();
    out.resize(old + 5 + kTimeTextMax + 3 + file_len + 14 + 22 + m.m_msg.size() + 1);
    char* const begin = &out[0];
    char* p = begin + old;
    const char* level = level_text(m.m_level);
    const size_t level_len = strlen(level);
    memcpy(p, level, level_len);
    p += level_len;
    if (m.m_level > VORN_LOG_INFO || timestamps_on()) {
        *p++ = '[';
        p = put_time(p, m.m_time, m.m_time_us, s_time_flags);
        *p++ = ']';
    }
    *p++ = ' ';
    if (s_line_numbers) {
        memcpy(p, file, file_len);
        p += file_len;
        *p++ = ':';
        p = std::to_chars(p, p + 12, m.m_line).ptr;
        *p++ = ' ';
    }
    if (s_thread_ids) {
        memcpy(p, "t:0x", 4);
        p = std::to_chars(p + 4, p + 20, m.m_tid, 16).ptr;
        *p++ = ' ';
    }
    memcpy(p, m.m_msg.data(), m.m_msg.size());
    p += m.m_msg.size();
    *p++ = '\n';
    out.resize(static_cast<size_t>(p - begin));
}

// Lines of a batch ready to write: their text, and where each line ends in it.
struct BatchText {
    std::string text;
    std::vector<size_t> ends;

    void add(const Logger::Message& m) {
        append_line(text, m);
        ends.push_back(text.size());
    }
    void clear() {
        text.clear();
        ends.clear();
    }
};

// Writes the lines and empties `b`. Lines that do not land whole are counted
// as lost; when `reported` is not 0 the first line is the report of that many
// earlier losses, which they leave once it lands. Called with vorn_logger_lock
// held.
void write_lines(FILE* f, BatchText& b, size_t reported) {
    const size_t done = Detail::log_stream_write(f, b.text.data(), b.text.size());
    const int err = errno;
    const size_t landed = static_cast<size_t>(std::upper_bound(b.ends.begin(), b.ends.end(), done) - b.ends.begin());
    if (reported != 0 && landed != 0) {
        s_write_loss.reported(reported);
        s_partial_line = false;
    }
    if (done == b.text.size()) {
        s_write_loss.working();
    } else {
        if (done != 0) s_partial_line = b.text[done - 1] != '\n';
        size_t lost = b.ends.size() - landed;
        if (reported != 0 && landed == 0) --lost;  // the report is no record; its count stays
        s_write_loss.lost(lost, err, now_text(s_time_flags).c_str());
    }
    b.clear();
}

}  // namespace

void log_write_default(const Logger::Message* records, size_t count) {
    LoggerGuard guard(vorn_logger_lock);
    // The batch's lines, written in pieces of about kChunk bytes; kept (and
    // never destroyed) so that its storage is reused and it works during
    // static destruction.
    static BatchText* const batch = new BatchText;
    const size_t kChunk = 64 * 1024;
    check_limit();
    FILE* f = current_stream();
    batch->clear();
    // Lines lost to failed writes are reported ahead of the first lines that
    // land again, on a line of their own.
    size_t reported = s_write_loss.count();
    if (reported != 0 && !Logger::pass_minimum_log_setting_p(VORN_LOG_ERROR)) {
        s_write_loss.reported(reported);
        reported = 0;
    }
    if (reported != 0) {
        if (s_partial_line) batch->text += '\n';
        batch->add(drop_report(reported, __LINE__));
    }
    for (size_t i = 0; i < count; ++i) {
        batch->add(records[i]);
        if (batch->text.size() >= kChunk) {
            write_lines(f, *batch, reported);
            reported = 0;
        }
    }
    if (!batch->ends.empty()) write_lines(f, *batch, reported);
    if (batch->text.capacity() > 4 * kChunk) {
        std::string().swap(batch->text);
        std::vector<size_t>().swap(batch->ends);
    }
}

Logger::LoggingFunction Logger::set_log_sink(LoggingFunction sink) {
    return s_sink.exchange(sink, std::memory_order_acq_rel);
}

void Logger::log_now_p(const Message& msg) { deliver(&msg, 1); }

void Logger::log_async_p(const Message& msg) {
    if (!queue_record(msg)) log_now_p(msg);
}

// ---- statements -----------------------------------------------------------

Detail::LogStatement::LogStatement() {
    ThreadLog* t = thread_log();
    if (t != nullptr && !t->scratch_busy) {
        t->scratch_busy = true;
        m_scratch = &t->scratch;
    } else {
        m_scratch = new Scratch;
    }
    m_scratch->begin();
    m_os = &m_scratch->os;
}

Detail::LogStatement::~LogStatement() {
    ThreadLog* t = t_log;
    if (t != nullptr && m_scratch == &t->scratch) {
        m_scratch->end();
        t->scratch_busy = false;
    } else {
        delete m_scratch;
    }
}

const std::string& Detail::LogStatement::text() {
    Scratch& s = *m_scratch;
    s.buf.finish();
    return s.msg.m_msg;
}

void Detail::LogStatement::commit(LogLevel level, const char* file, int line) {
    Logger::Message& m = m_scratch->msg;
    text();
    m.m_file.assign(get_basename(file));
    m.m_tid = static_cast<uint64_t>(pthread_self());
    m.m_level = level;
    m.m_line = line;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    m.m_time = tv.tv_sec;
    m.m_time_us = static_cast<uint32_t>(tv.tv_usec);
    if (level == VORN_LOG_PANIC)
        Logger::log_now_p(m);
    else
        Logger::log_async_p(m);
}

size_t Logger::get_max_size() {
    LoggerGuard guard(vorn_logger_lock);
    return s_size_limit;
}

namespace {
// Replaces one output setting under the logger lock and returns the old value.
template <class T>
T exchange_setting(T& setting, T value) {
    LoggerGuard guard(vorn_logger_lock);
    T prev = setting;
    setting = value;
    return prev;
}
}  // namespace

size_t Logger::set_max_size(size_t sz) { return exchange_setting(s_size_limit, sz); }

LogTimestampFlags Logger::timestamps(LogTimestampFlags flags) {
    return static_cast<LogTimestampFlags>(exchange_setting(s_time_flags, static_cast<uint32_t>(flags)));
}

bool Logger::log_timestamps(bool should_log_timestamps, bool milli_sec_prec) {
    LoggerGuard guard(vorn_logger_lock);
    bool prev = timestamps_on();
    uint32_t flags = s_time_flags & ~static_cast<uint32_t>(VORN_LOG_TIME_ANY);
    if (should_log_timestamps) flags |= milli_sec_prec ? VORN_LOG_TIME_MSECS : VORN_LOG_TIME_SECS;
    s_time_flags = flags;
    return prev;
}

bool Logger::log_utc_stamps(bool should_log_utc) {
    LoggerGuard guard(vorn_logger_lock);
    bool prev = (s_time_flags & VORN_LOG_TIME_UTC) != 0;
    if (should_log_utc)
        s_time_flags |= VORN_LOG_TIME_UTC;
    else
        s_time_flags &= ~static_cast<uint32_t>(VORN_LOG_TIME_UTC);
    return prev;
}

bool Logger::log_thread_id(bool should_log_thread_id) { return exchange_setting(s_thread_ids, should_log_thread_id); }

bool Logger::log_lineno(bool should_log_line) { return exchange_setting(s_line_numbers, should_log_line); }

std::string Logger::formatted_time() {
    LoggerGuard guard(vorn_logger_lock);
    return now_text(s_time_flags);
}

void Logger::log(LogLevel level, const char* fmt, ...) {
    LoggerGuard guard(vorn_logger_lock);
    current_stream();
    if (!pass_minimum_log_setting_p(level)) return;
    check_limit();
    FILE* f = current_stream();
    if (level > VORN_LOG_INFO || timestamps_on())
        fprintf(f, "%s[%s] ", level_text(level), now_text(s_time_flags).c_str());
    else
        fprintf(f, "%s ", level_text(level));
    va_list ap;
    va_start(ap, fmt);
    vfprintf(f, fmt, ap);
    va_end(ap);
    fputc('\n', f);
    flush_direct(f);
}

void Logger::log(const void* data, size_t size) {
    if (g_currloglevel.load(std::memory_order_relaxed) != VORN_LOG_ALL) return;
    LoggerGuard guard(vorn_logger_lock);
    check_limit();
    FILE* f = current_stream();
    fwrite(data, 1, size, f);
    flush_direct(f);
}

void Logger::log_activity_p(const void* data, size_t size) {
    LoggerGuard guard(vorn_logger_lock);
    check_limit();
    FILE* f = current_stream();
    if (timestamps_on()) fprintf(f, "[%s] ", now_text(s_time_flags).c_str());
    if (s_thread_ids) fprintf(f, "t:0x%lx ", static_cast<unsigned long>(pthread_self()));
    fwrite(data, 1, size, f);
    fputc('\n', f);
    flush_direct(f);
}

// ---- debug categories -----------------------------------------------------

void Logger::set_debug() { set_debug(DEB_APP); }

void Logger::set_debug(DebugCategory category) {
    LoggerGuard guard(vorn_logger_lock);
    for (int bit = 0; bit < 32; ++bit) {
        if ((category & (1u << bit)) == 0) continue;
        free(s_filters[bit]);
        s_filters[bit] = nullptr;
        VORN_INFO("Debug set for category: " << bit_name(bit));
    }
    g_logDebugFlags.fetch_or(category, std::memory_order_relaxed);
}

void Logger::set_debug(DebugCategory category, const std::string& filter) {
    LoggerGuard guard(vorn_logger_lock);
    char* upper = upper_dup(filter);
    uint32_t noted = 0;
    for (int bit = 0; bit < 32 && upper != nullptr; ++bit) {
        if ((category & (1u << bit)) == 0) continue;
        char* copy = strdup(upper);
        if (copy == nullptr) {
            VORN_ERROR("Logger::set_debug malloc err:" << errno);
            break;
        }
        free(s_filters[bit]);
        s_filters[bit] = copy;
        noted |= 1u << bit;
        VORN_INFO("Debug set for cat: " << bit_name(bit) << " filt: " << upper);
    }
    if (upper == nullptr) VORN_ERROR("Logger::set_debug malloc err:" << errno);
    free(upper);
    g_logDebugFlags.fetch_or(noted, std::memory_order_relaxed);
}

bool Logger::is_debug(DebugCategory category, const std::string& subject) {
    LoggerGuard guard(vorn_logger_lock);
    if ((g_logDebugFlags.load(std::memory_order_relaxed) & category) == 0) return false;
    const char* filter = s_filters[lowest_bit(category)];
    if (filter == nullptr) return false;
    std::string upper(subject);
    for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return multisubjcmp(upper.c_str(), filter);
}

void Logger::set_filt_info(DebugCategory category, const std::string& filt_info) {
    if (category == 0) return;
    LoggerGuard guard(vorn_logger_lock);
    char* copy = strdup(filt_info.c_str());
    if (copy == nullptr) {
        VORN_ERROR("Logger::set_filt_info malloc err:" << errno);
        return;
    }
    int bit = lowest_bit(category);
    free(s_filt_info[bit]);
    s_filt_info[bit] = copy;
}

void Logger::clr_filt_info(DebugCategory category) {
    if (category == 0) return;
    LoggerGuard guard(vorn_logger_lock);
    int bit = lowest_bit(category);
    free(s_filt_info[bit]);
    s_filt_info[bit] = nullptr;
}

DebugCategory Logger::category_to_enum(const std::string& cat) {
    for (int i = 1; _deb_categories[i].first[0] != '\0'; ++i)
        if (cat == _deb_categories[i].first) return _deb_categories[i].second;
    VORN_ERROR("Invalid debug category: " << cat);
    return DEB_NONE;
}

std::string Logger::to_string(DebugCategory category, const std::string& filter) {
    std::string out;
    if (category != 0) {
        out += "cat:";
        out += bit_name(lowest_bit(category));
        out += ' ';
    }
    if (!filter.empty()) {
        out += "flt:";
        out += filter;
        out += ' ';
    }
    return out;
}

// ---- framework-internal control -------------------------------------------

namespace Detail {

int logger_set_destination(const std::string& file_name, bool append) {
    LoggerGuard guard(vorn_logger_lock);
    s_append = append;
    if (file_name == "stderr" || file_name == "stdout") {
        if (s_stream != nullptr && !is_std_stream(s_stream)) fclose(s_stream);
        s_stream = file_name == "stderr" ? stderr : stdout;
        forget_names();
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

    if (s_stream != nullptr && !is_std_stream(s_stream)) fclose(s_stream);
    s_stream = stderr;
    forget_names();
    s_file_name = name;
    s_rolled_name = rolled;

    bool moved = false;
    FILE* f;
    if (append) {
        f = fopen(name, "a");
    } else {
        moved = move_aside(name, rolled);
        f = fopen(name, "w");
    }
    if (f != nullptr) {
        s_stream = f;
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
    if (s_stream != nullptr && !is_std_stream(s_stream)) fclose(s_stream);
    s_stream = stderr;
    forget_names();
}

std::string logger_file_name() {
    LoggerGuard guard(vorn_logger_lock);
    return s_file_name != nullptr ? s_file_name : "";
}

bool logger_append() {
    LoggerGuard guard(vorn_logger_lock);
    return s_append;
}

bool logger_async() {
    LoggerGuard guard(vorn_logger_lock);
    return s_async;
}

void logger_set_async(bool on) { exchange_setting(s_async, on); }

int logger_start_writer() {
    LoggerGuard guard(vorn_logger_lock);
    if (std::atomic_load(&writer_ref())) return 0;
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
    return 0;
}

void logger_stop_writer() {
    std::shared_ptr<LogThread> lq;
    {
        LoggerGuard guard(vorn_logger_lock);
        lq = std::atomic_load(&writer_ref());
        publish_writer(nullptr);
    }
    if (!lq) return;
    // The thread writes out what is still queued before it ends; a producer
    // still holding the state afterwards writes its record itself.
    lq->stop();
    sys_thread_join(lq->m_thrd, nullptr);
}

bool logger_writer_running() { return static_cast<bool>(std::atomic_load(&writer_ref())); }

void logger_reset_debug() {
    LoggerGuard guard(vorn_logger_lock);
    for (int bit = 0; bit < 32; ++bit) {
        free(s_filters[bit]);
        free(s_filt_info[bit]);
        s_filters[bit] = nullptr;
        s_filt_info[bit] = nullptr;
    }
    g_logDebugFlags.store(0, std::memory_order_relaxed);
}

std::string change_debug(const std::string& body) {
    if (body == "CLEAR") {
        Logger::clear_debug();
        return "Debug's cleared";
    }
    if (body == "PRINT") {
        LoggerGuard guard(vorn_logger_lock);
        return debug_listing();
    }
    size_t pos = 0;
    if (body.size() > 5 && body.compare(0, 5, "DEBUG") == 0)
        while (pos < body.size() && !is_space(body[pos])) ++pos;
    while (pos < body.size() && is_space(body[pos])) ++pos;
    if (pos == body.size()) {
        Logger::set_debug(DEB_APP);
        return "Debug set for non-category debug information";
    }
    size_t end = pos;
    while (end < body.size() && !is_space(body[end])) ++end;
    std::string name = body.substr(pos, end - pos);
    while (end < body.size() && is_space(body[end])) ++end;
    std::string filter = body.substr(end);

    DebugCategory bits = Logger::category_to_enum(name);
    if (bits == DEB_NONE) return "Invalid debug category: DEB_" + name;
    if (!filter.empty()) {
        Logger::set_debug(bits, filter);
        return "Debug set for DEB_" + name + " filter: " + filter;
    }
    Logger::set_debug(bits);
    return "Debug set for DEB_" + name;
}

}  // namespace Detail

}  // namespace vorn
