// The framework logger: records, levels, the line format, the log file and
// its roll, the sink, the asynchronous writer thread and the debug categories
// with their subject filters.
//
// Owns: all logger state, in file-local globals guarded by
// vorn_logger_lock (recursive, statically initialised so that logging works
// before the first constructor and after the last destructor); the writer
// state, shared between producers and the writer thread "vorn_Logger".
// Threads: every logging thread (producers), the writer thread, and whichever
// thread changes settings. The sink is called with no lock held by the writer;
// the default sink takes vorn_logger_lock itself.
// Must not: take any other lock while holding the writer queue's lock, or
// block producers on file I/O.
#include "vorn/vorn_Logger.h"

#include <pthread.h>
#include <strings.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "vorn/private/vorn_Logger.h"
#include "vorn/sys/vorn_sys_thread.h"
#include "vorn/vorn_Lockable.h"
#include "vorn/vorn_SubjectPattern.h"

namespace vorn {

// Recursive because set_debug and logger_set_destination, among others, log while they hold it. A
// record that is then written directly reaches log_write_default on the same thread, which locks
// again.
sys_mutex_t vorn_logger_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

// Changed under vorn_logger_lock but also read without it, as in log(const void*, size_t), so it
// is atomic. Relaxed order is enough, since no other data is published through it.
std::atomic<uint32_t> g_currloglevel{0};
std::atomic<uint32_t> g_logDebugFlags{0};

// Order matters. Entry bit + 1 must name that bit, because bit_name indexes it that way: bit 0 is
// entry 1, "INIT", and bit 31 is entry 32, "OPEN". The combined names come after these 32, and the
// empty name at the end stops the search in category_to_enum.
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

// Indexed by level and padded to five characters so that the columns of the log line up.
const char* const s_level_text[6] = {"", "DEBUG", "INFO ", "WARN ", "ERROR", "PANIC"};

const char* level_text(uint32_t level) { return level <= 5 ? s_level_text[level] : "?????"; }

// Output state, guarded by vorn_logger_lock. Plain data only, so that it is
// ready before any constructor runs.
FILE* s_stream = nullptr;  // none: standard error, taken on first use
// Both names come from malloc and are set and freed as a pair. Null means there is no file to
// roll, which is how check_limit reads it.
char* s_file_name = nullptr;
char* s_rolled_name = nullptr;
size_t s_size_limit = 40000000;
bool s_roll_disabled = false;
bool s_append = false;
bool s_line_numbers = true;
bool s_thread_ids = false;
// Kept and reported for callers. log_async_p does not look at it but goes by whether a writer is
// published.
bool s_async = true;
uint32_t s_time_flags = VORN_LOG_TIME_MSECS;

std::atomic<Logger::LoggingFunction> s_sink{log_write_default};

// Per-bit subject filters and descriptions, guarded by vorn_logger_lock.
char* s_filters[32] = {};
// Both arrays own their strings, one slot per category bit. A null filter means none was given;
// the descriptions are for display and play no part in is_debug.
char* s_filt_info[32] = {};

const char* bit_name(int bit) { return _deb_categories[bit + 1].first; }

// Lowest set bit of a non-zero category, 0-based.
int lowest_bit(uint32_t category) { return ffs(static_cast<int>(category)) - 1; }

// The standard streams belong to the process, so the code that changes the destination must not
// close them, and they are not rolled.
bool is_std_stream(FILE* f) { return f == stderr || f == stdout; }

// Called with vorn_logger_lock held.
FILE* current_stream() {
    if (s_stream == nullptr) s_stream = stderr;
    return s_stream;
}

// Needs vorn_logger_lock. Clearing the pointers after the free turns rolling off and lets a second
// call do no harm.
void forget_names() {
    free(s_file_name);
    free(s_rolled_name);
    s_file_name = nullptr;
    s_rolled_name = nullptr;
}

// "%02d/%02d %02d:%02d:%02d" with the fraction the precision bits ask for.
std::string time_text(int64_t secs, uint32_t usecs, uint32_t flags) {
    time_t t = static_cast<time_t>(secs);
    struct tm tmv;
    if (flags & VORN_LOG_TIME_UTC)
        gmtime_r(&t, &tmv);
    else
        localtime_r(&t, &tmv);
    char buf[64];
    // Microseconds are tested first and win if both bits are set. With usecs = 1234 the fraction
    // is ".001234" here and ".001" in milliseconds, where the division cuts off and does not
    // round.
    if (flags & VORN_LOG_TIME_USECS)
        snprintf(buf, sizeof buf, "%02d/%02d %02d:%02d:%02d.%06d", tmv.tm_mon + 1, tmv.tm_mday,
                 tmv.tm_hour, tmv.tm_min, tmv.tm_sec, static_cast<int>(usecs));
    else if (flags & VORN_LOG_TIME_MSECS)
        snprintf(buf, sizeof buf, "%02d/%02d %02d:%02d:%02d.%03d", tmv.tm_mon + 1, tmv.tm_mday,
                 tmv.tm_hour, tmv.tm_min, tmv.tm_sec, static_cast<int>(usecs / 1000));
    else
        snprintf(buf, sizeof buf, "%02d/%02d %02d:%02d:%02d", tmv.tm_mon + 1, tmv.tm_mday,
                 tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
    return buf;
}

std::string now_text(uint32_t flags) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return time_text(tv.tv_sec, static_cast<uint32_t>(tv.tv_usec), flags);
}

bool timestamps_on() { return (s_time_flags & VORN_LOG_TIME_ANY) != 0; }

// Moves the log file aside to its ".old" name and starts it again. Called
// with vorn_logger_lock held and a file as the stream. These lines go straight
// into the file and never reach a sink.
void roll_file() {
    fprintf(s_stream, "INFO [%s] %s:%i [pid:%i] Rolling Log\n", now_text(s_time_flags).c_str(),
            __FILE__, __LINE__, static_cast<int>(getpid()));
    fflush(s_stream);
    fclose(s_stream);
    // The closed stream must not stay in s_stream: if the file cannot be opened again, output
    // carries on at standard error.
    s_stream = stderr;

    remove(s_rolled_name);
    bool renamed = rename(s_file_name, s_rolled_name) == 0;
    // Without this, a file that cannot be renamed would stay over the limit and be tried again at
    // the next write.
    if (!renamed) s_roll_disabled = true;

    // Truncating is right only once the old content has moved to the other name. After a failed
    // rename the file still holds it, so it is opened for appending.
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
    // Saved at once, because the time formatting and the output below may change errno.
    int e = errno;
    fprintf(stderr, "ERROR[%s] %s:%i t:0x%lx Unable to re-open e:%i\n", now_text(s_time_flags).c_str(),
            __FILE__, __LINE__, static_cast<unsigned long>(pthread_self()), e);
    fflush(stderr);
    forget_names();
}

// The size check shared by the default sink and the direct writers; called
// with vorn_logger_lock held.
void check_limit() {
    FILE* f = current_stream();
    if (s_roll_disabled || is_std_stream(f) || s_file_name == nullptr) return;
    long pos = ftell(f);
    // The position is taken before the next write, so a file may pass the limit by one record or
    // one batch. With the default limit, position 40000000 does not roll and 40000001 does. A
    // negative position means ftell failed, as on a pipe, and leaves the file alone.
    if (pos >= 0 && static_cast<size_t>(pos) > s_size_limit) roll_file();
}

void deliver(const Logger::Message* records, size_t count) {
    // Loaded once, so a batch goes to one sink even if set_log_sink runs meanwhile. The count may
    // be 0, when the writer wakes with nothing queued, and a sink has to accept that.
    Logger::LoggingFunction sink = s_sink.load(std::memory_order_acquire);
    sink(records, count);
}

// The writer state, shared by the logger (while the writer is published), the
// writer thread, and any producer that read the reference just before close
// cleared it; it goes when the last of them lets go.
class LogThread {
public:
    explicit LogThread(size_t cap) : m_run(true), m_overflow(0), m_max(cap), m_closed(false) {}
    LogThread(const LogThread&) = delete;
    LogThread& operator=(const LogThread&) = delete;

    // Queues a copy; a full queue counts the record as dropped. False once the
    // writer has taken its last batch: the caller then writes the record itself.
    bool write(const Logger::Message& msg) {
        ScopedLock<ConditionLock> guard(m_lock);
        if (m_closed) return false;
        if (m_logs.size() >= m_max) {
            // The producer is not made to wait; the loss is counted and reported later by the
            // writer. The count stops at its maximum, since wrapping to 0 would read as nothing
            // dropped.
            if (m_overflow != std::numeric_limits<size_t>::max()) ++m_overflow;
        } else {
            m_logs.push_back(msg);
        }
        guard.signal();
        return true;
    }

    // Waits for records (once), then takes the whole queue and the drop count.
    // Returns whether the writer shall go on; on the last call the queue is
    // closed to producers.
    bool read(std::vector<Logger::Message>& dest, size_t& overflow) {
        ScopedLock<ConditionLock> guard(m_lock);
        // After stop() no further signal need come, so waiting with m_run false could hang the
        // join. One wait without a loop is enough: an early wake-up gives an empty batch and the
        // writer calls again.
        if (m_run && m_logs.empty()) guard.wait();
        // dest must arrive empty, because its content becomes the new queue. Swapping keeps the
        // lock short and hands the batch's storage back for reuse.
        dest.swap(m_logs);
        overflow = m_overflow;
        m_overflow = 0;
        // Closed under the same lock as the swap, so a record is either in this last batch or
        // refused by write(). None can be left behind in the queue.
        if (!m_run) m_closed = true;
        return m_run;
    }

    // Asks the writer to finish but does not wait for it. Producers can still queue records until
    // read() has made its last swap.
    void stop() {
        ScopedLock<ConditionLock> guard(m_lock);
        m_run = false;
        guard.signal();
    }

    bool m_run;
    size_t m_overflow;
    const size_t m_max;
    std::vector<Logger::Message> m_logs;
    ConditionLock m_lock;
    sys_thread_t m_thrd{};

private:
    // Separate from m_run: between stop() and the last read() m_run is already false while records
    // are still accepted and will be written.
    bool m_closed;
};

// The published writer. The holder is never destroyed, so producers logging
// from static destructors still find a valid (empty) reference.
std::shared_ptr<LogThread>& writer_ref() {
    // The pointer is read and replaced through std::atomic_load, std::atomic_store and
    // std::atomic_exchange. A plain copy while another thread replaces it would be a data race.
    static std::shared_ptr<LogThread>* ref = new std::shared_ptr<LogThread>();
    return *ref;
}

// Goes straight to the sink and not through the queue, which is already closed when the exit
// record is made.
void sink_one_if(LogLevel level, const char* text, int line) {
    if (!Logger::pass_minimum_log_setting_p(level)) return;
    Logger::Message m(text, level, __FILE__, line);
    deliver(&m, 1);
}

// arg is a heap-allocated shared_ptr that the thread takes over and deletes. The reference moved
// out of it keeps the queue alive until the thread returns, whatever the other holders do.
unsigned int vorn_logthrd_p(void* arg) {
    std::shared_ptr<LogThread> lq = std::move(*static_cast<std::shared_ptr<LogThread>*>(arg));
    delete static_cast<std::shared_ptr<LogThread>*>(arg);
    // The creator names the thread too, but perhaps only after the start record.
    sys_thread_setname(pthread_self(), "vorn_Logger");

    sink_one_if(VORN_LOG_INFO, "Starting logging thread.\n", __LINE__);
    std::vector<Logger::Message> batch;
    for (;;) {
        size_t dropped = 0;
        bool run = lq->read(batch, dropped);
        // Added behind the records that did fit. read() has already reset the count, so each loss
        // is reported once.
        if (dropped != 0 && Logger::pass_minimum_log_setting_p(VORN_LOG_ERROR))
            batch.emplace_back("Log messages have been dropped. count=" + std::to_string(dropped) + "\n",
                               VORN_LOG_ERROR, __FILE__, __LINE__);
        deliver(batch.data(), batch.size());
        // Tested after the delivery, because the read that returns false still brings the last
        // records.
        if (!run) break;
        batch.clear();
    }
    sink_one_if(VORN_LOG_INFO, "Exiting logging thread.\n", __LINE__);
    return 0;
}

// Returns malloc memory that the caller frees, or null when there is none. The cast to unsigned
// char is needed because toupper is undefined for negative values other than EOF.
char* upper_dup(const std::string& s) {
    char* p = static_cast<char*>(malloc(s.size() + 1));
    if (p == nullptr) return nullptr;
    for (size_t i = 0; i < s.size(); ++i) p[i] = static_cast<char>(toupper(static_cast<unsigned char>(s[i])));
    p[s.size()] = '\0';
    return p;
}

bool is_space(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

const char* const s_dashes = "---------------------------------------------";

// The caller holds vorn_logger_lock, since the strings read here may otherwise be freed meanwhile.
// The number shown is the bit plus one: bit 30 with filter "A.B" gives "  Debug Cat: APP[31]
// Filt: [A.B]".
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

// Drops leading dots, then takes what follows the last '/', ':' or '\'. "../src/a.cpp" becomes
// "/src/a.cpp" and then "a.cpp"; a path ending in a separator gives an empty name. The result
// points into path, which must not be null.
const char* get_basename(const char* path) {
    while (*path == '.') ++path;
    const char* base = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == ':' || *p == '\\') base = p + 1;
    return base;
}

// Thread id and time are taken here, on the logging thread, so a queued record shows who logged it
// and when, not when the writer got to it.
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
    // The unsigned comparison also rejects negative values. A level out of range changes nothing,
    // and the call then just returns the current one.
    if (static_cast<uint32_t>(level) <= VORN_LOG_NONE) g_currloglevel.store(level, std::memory_order_relaxed);
    return prev;
}

namespace Detail {
namespace VornOStream {

namespace {
std::atomic<log_context_cb> g_context_cb{nullptr};
}

// Release here pairs with acquire in _vorn_log_context, so whatever the caller set up before this
// call is visible to the callback. Null removes the callback.
void set_log_context_cb(log_context_cb cb) { g_context_cb.store(cb, std::memory_order_release); }

std::ostream& _vorn_log_context(std::ostream& os) {
    log_context_cb cb = g_context_cb.load(std::memory_order_acquire);
    return cb != nullptr ? cb(os) : os;
}

}  // namespace VornOStream
}  // namespace Detail

// ---- output -------------------------------------------------------------

void log_write_default(const Logger::Message* records, size_t count) {
    LoggerGuard guard(vorn_logger_lock);
    FILE* f = current_stream();
    check_limit();
    // Fetched again because check_limit may have rolled the file and closed the stream read above.
    // The check is made once per call, so a batch is not split over two files.
    f = current_stream();
    for (size_t i = 0; i < count; ++i) {
        const Logger::Message& m = records[i];
        // Raw records go out as they are, with no prefix and no newline added.
        if (m.m_level == VORN_LOG_RAW) {
            fwrite(m.m_msg.data(), 1, m.m_msg.size(), f);
            continue;
        }
        fputs(level_text(m.m_level), f);
        // Levels above INFO get a time even with timestamps off, and time_text then stops at
        // seconds: "WARN [03/09 14:05:07] ". An INFO line without timestamps gets just a space.
        if (m.m_level > VORN_LOG_INFO || timestamps_on())
            fprintf(f, "[%s] ", time_text(m.m_time, m.m_time_us, s_time_flags).c_str());
        else
            fputc(' ', f);
        if (s_line_numbers) fprintf(f, "%s:%i ", m.m_file.c_str(), m.m_line);
        if (s_thread_ids) fprintf(f, "t:0x%llx ", static_cast<unsigned long long>(m.m_tid));
        fwrite(m.m_msg.data(), 1, m.m_msg.size(), f);
        fputc('\n', f);
    }
    fflush(f);
}

// Returns the previous sink so that the caller can put it back. The sink must not be null, as
// deliver calls it unchecked. The old one must stay callable for a while, because another thread
// may have loaded it just before the exchange.
Logger::LoggingFunction Logger::set_log_sink(LoggingFunction sink) {
    return s_sink.exchange(sink, std::memory_order_acq_rel);
}

void Logger::log_now_p(const Message& msg) { deliver(&msg, 1); }

void Logger::log_async_p(const Message& msg) {
    // The local reference keeps the queue alive if logger_stop_writer withdraws it now. A record
    // dropped by a full queue counts as taken, so the direct write below is for a missing or
    // closed writer.
    std::shared_ptr<LogThread> lq = std::atomic_load(&writer_ref());
    if (lq && lq->write(msg)) return;
    log_now_p(msg);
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
    // The old precision is cleared before the new one is set, and bits outside VORN_LOG_TIME_ANY
    // carry over. milli_sec_prec has no effect when timestamps are being turned off.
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

// Writes directly to the stream, past both the sink and the queue, so its line may appear ahead of
// records logged earlier that still wait for the writer.
void Logger::log(LogLevel level, const char* fmt, ...) {
    LoggerGuard guard(vorn_logger_lock);
    current_stream();
    // Tested before check_limit, so a suppressed line cannot cause a roll.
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
    fflush(f);
}

void Logger::log(const void* data, size_t size) {
    // Written at exactly VORN_LOG_ALL and at no other level. The bytes go out unchanged, without
    // prefix or newline.
    if (g_currloglevel.load(std::memory_order_relaxed) != VORN_LOG_ALL) return;
    LoggerGuard guard(vorn_logger_lock);
    check_limit();
    FILE* f = current_stream();
    fwrite(data, 1, size, f);
    fflush(f);
}

// Makes no level test of its own. Unlike log(const void*, size_t) it puts the optional time and
// thread id in front and ends the line.
void Logger::log_activity_p(const void* data, size_t size) {
    LoggerGuard guard(vorn_logger_lock);
    check_limit();
    FILE* f = current_stream();
    if (timestamps_on()) fprintf(f, "[%s] ", now_text(s_time_flags).c_str());
    if (s_thread_ids) fprintf(f, "t:0x%lx ", static_cast<unsigned long>(pthread_self()));
    fwrite(data, 1, size, f);
    fputc('\n', f);
    fflush(f);
}

// ---- debug categories -----------------------------------------------------

void Logger::set_debug() { set_debug(DEB_APP); }

void Logger::set_debug(DebugCategory category) {
    LoggerGuard guard(vorn_logger_lock);
    for (int bit = 0; bit < 32; ++bit) {
        if ((category & (1u << bit)) == 0) continue;
        // A category set without a filter loses the one it had. is_debug with a subject then
        // answers false for it, since that form needs a filter to match.
        free(s_filters[bit]);
        s_filters[bit] = nullptr;
        VORN_INFO("Debug set for category: " << bit_name(bit));
    }
    g_logDebugFlags.fetch_or(category, std::memory_order_relaxed);
}

void Logger::set_debug(DebugCategory category, const std::string& filter) {
    LoggerGuard guard(vorn_logger_lock);
    // Stored in upper case because is_debug raises the subject too, which makes the match ignore
    // case.
    char* upper = upper_dup(filter);
    uint32_t noted = 0;
    for (int bit = 0; bit < 32 && upper != nullptr; ++bit) {
        if ((category & (1u << bit)) == 0) continue;
        // Every bit gets its own copy, so that one category's filter can be freed without touching
        // another's.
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
    // Just the bits whose filter was stored are switched on. If memory runs out halfway, the rest
    // keep their former state.
    g_logDebugFlags.fetch_or(noted, std::memory_order_relaxed);
}

bool Logger::is_debug(DebugCategory category, const std::string& subject) {
    LoggerGuard guard(vorn_logger_lock);
    // Also turns away category 0, for which lowest_bit would give the index -1.
    if ((g_logDebugFlags.load(std::memory_order_relaxed) & category) == 0) return false;
    // A category of several bits is judged by the filter of its lowest one: 0x24 has bits 2 and 5
    // and uses the filter of bit 2.
    const char* filter = s_filters[lowest_bit(category)];
    if (filter == nullptr) return false;
    std::string upper(subject);
    for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return multisubjcmp(upper.c_str(), filter);
}

void Logger::set_filt_info(DebugCategory category, const std::string& filt_info) {
    if (category == 0) return;
    LoggerGuard guard(vorn_logger_lock);
    // Copied before the old text is freed, so a failed allocation leaves the earlier description
    // in place.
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
    // Starts behind "NONE" and stops at the empty name, so both of these count as invalid. The
    // comparison is case-sensitive, and names come without a "DEB_" prefix.
    for (int i = 1; _deb_categories[i].first[0] != '\0'; ++i)
        if (cat == _deb_categories[i].first) return _deb_categories[i].second;
    VORN_ERROR("Invalid debug category: " << cat);
    return DEB_NONE;
}

// Each part ends with a space, so that further text can follow: DEB_APP with "A.B" gives "cat:APP
// flt:A.B ". Of several bits the lowest is named.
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

// Returns 0, or errno, or -1 if errno was not set. When memory runs out the current stream stays
// in use; when the file cannot be opened, output goes to standard error.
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
    // Five more bytes hold ".old" and the terminator: "app.log" has 7 characters and needs 12
    // bytes.
    char* rolled = name != nullptr ? static_cast<char*>(malloc(file_name.size() + 5)) : nullptr;
    if (rolled == nullptr) {
        int e = errno;
        free(name);
        VORN_ERROR("Logger::open malloc err:" << e);
        return e != 0 ? e : -1;
    }
    snprintf(rolled, file_name.size() + 5, "%s.old", name);

    if (s_stream != nullptr && !is_std_stream(s_stream)) fclose(s_stream);
    // Set before the open is tried, so that the error record below has a valid stream if it is
    // written directly.
    s_stream = stderr;
    forget_names();
    s_file_name = name;
    s_rolled_name = rolled;

    bool moved = false;
    FILE* f;
    if (append) {
        f = fopen(name, "a");
    } else {
        remove(rolled);
        // Keeps the previous log under the ".old" name. A failure is not an error, as there may be
        // no earlier file; moved records whether there is something to put back.
        moved = rename(name, rolled) == 0;
        f = fopen(name, "w");
    }
    if (f != nullptr) {
        s_stream = f;
        return 0;
    }
    int e = errno;
    VORN_ERROR("Logger::open Unable to open " << file_name << " err:" << e);
    // With no new log to replace it, the previous one gets its name back. This must come before
    // forget_names, which frees both strings.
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

// Sets the flag and nothing more; the writer is started and stopped by the two functions below.
void logger_set_async(bool on) { exchange_setting(s_async, on); }

int logger_start_writer() {
    LoggerGuard guard(vorn_logger_lock);
    // A second start is a success without effect. The lock is held to the end, so two threads
    // cannot both find no writer and create one each.
    if (std::atomic_load(&writer_ref())) return 0;
    auto lq = std::make_shared<LogThread>(1024);
    // On the heap because the thread may read it after this function has returned. The thread
    // deletes it; if no thread was created, that falls to the error branch.
    auto* arg = new std::shared_ptr<LogThread>(lq);
    int e = sys_thread_create(&lq->m_thrd, vorn_logthrd_p, arg);
    if (e != 0) {
        delete arg;
        VORN_ERROR("Could not create logging thread. e=" << e);
        return e;
    }
    sys_thread_setname(lq->m_thrd, "vorn_Logger");
    // Published once the thread exists. Until then producers find no writer and write their
    // records themselves.
    std::atomic_store(&writer_ref(), lq);
    return 0;
}

void logger_stop_writer() {
    std::shared_ptr<LogThread> lq;
    {
        LoggerGuard guard(vorn_logger_lock);
        // The exchange gives the writer to one caller, so that it is joined once even if two
        // threads stop it together.
        lq = std::atomic_exchange(&writer_ref(), std::shared_ptr<LogThread>());
    }
    if (!lq) return;
    // The thread writes out what is still queued before it ends; a producer
    // still holding the state afterwards writes its record itself.
    lq->stop();
    // Must run without vorn_logger_lock, which is why the block above releases it: the default
    // sink takes that lock to write the last batch, and the join would wait forever. For the same
    // reason the caller must not hold it either.
    sys_thread_join(lq->m_thrd, nullptr);
}

// Tells whether a writer is published. It turns false as soon as a stop begins, while the thread
// may still be writing its last batch.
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
    // Skips a leading command word. "DEBUG APP A.B" leaves pos at 5, the spaces move it to 6, the
    // name is "APP" and the filter "A.B".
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
    // The filter is the whole rest of the line, including spaces inside it or at its end.
    std::string filter = body.substr(end);

    DebugCategory bits = Logger::category_to_enum(name);
    // category_to_enum has already logged the error; this text is the answer for whoever sent the
    // command.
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
