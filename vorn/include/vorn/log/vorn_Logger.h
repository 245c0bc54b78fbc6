// The framework logger: levels, debug categories, the log record, the sink
// interface and the statement macros every component logs through.
//
// Owns: the process-wide level and debug words (read lock-free by every
// statement) and the declarations of the static logger operations; the state
// behind them lives in src/log/ (records and statements, below the system
// layer) and src/logwrite/ (output and the writer thread, the line format,
// debug categories), guarded by vorn_logger_lock.
// Threads: any thread may log. Records are built entirely in the calling
// thread and handed over by log_async_p (queued for the writer thread
// "vorn_Logger", or written at once when none runs) or log_now_p (written at
// once, used for PANIC). Each thread formats its statements in a scratch
// stream and record of its own that are reused from statement to statement.
// Must not: format anything before the level test passes, or take the logger
// lock on the path of a plain level or debug-word test.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>

namespace vorn {

// Minimum level of the process, and the level of a record. 0 as a minimum lets
// everything pass (ALL); 0 as a record's level marks bare text (RAW).
enum LogLevel : uint32_t {
    VORN_LOG_ALL = 0,
    VORN_LOG_RAW = 0,
    VORN_LOG_DEBUG = 1,
    VORN_LOG_INFO = 2,
    VORN_LOG_WARN = 3,
    VORN_LOG_ERROR = 4,
    VORN_LOG_PANIC = 5,
    VORN_LOG_NONE = 6,
};

// Which lines carry a time, with what precision, and whether it is UTC.
enum LogTimestampFlags : uint32_t {
    VORN_LOG_TIME_NONE = 0,
    VORN_LOG_TIME_SECS = 1,
    VORN_LOG_TIME_MSECS = 2,
    VORN_LOG_TIME_USECS = 4,
    VORN_LOG_TIME_ANY = 7,
    VORN_LOG_TIME_UTC = 8,
};

// Debug output is switched on per category bit; a category may carry a
// subject filter as well.
enum DebugCategory : uint32_t {
    DEB_NONE = 0x0,
    DEB_INIT = 0x1,
    DEB_TRACE = 0x2,
    DEB_INPUT = 0x4,
    DEB_SOCKET_IN = 0x8,
    DEB_QUEUE_IN = 0x10,
    DEB_OUTPUT = 0x20,
    DEB_SOCKET_OUT = 0x40,
    DEB_QUEUE_OUT = 0x80,
    DEB_MAIN = 0x100,
    DEB_MSG_INQ = 0x200,
    DEB_MSG_RESP = 0x400,
    DEB_MSG_UPD = 0x800,
    DEB_MSG_IN = 0x1000,
    DEB_MSG_OUT = 0x2000,
    DEB_TIMER = 0x4000,
    DEB_TIMER_Q = 0x8000,
    DEB_DB_LOOKUP = 0x10000,
    DEB_DB_UPDATE = 0x20000,
    DEB_DB_DELETE = 0x40000,
    DEB_DB_INSERT = 0x80000,
    DEB_JOB1 = 0x100000,
    DEB_JOB2 = 0x200000,
    DEB_RESV0 = 0x400000,
    DEB_RESV1 = 0x800000,
    DEB_RESV2 = 0x1000000,
    DEB_RESV3 = 0x2000000,
    DEB_RESV4 = 0x4000000,
    DEB_RESV5 = 0x8000000,
    DEB_RESV6 = 0x10000000,
    DEB_RESV7 = 0x20000000,
    DEB_APP = 0x40000000,
    DEB_OPEN = 0x80000000,
    DEB_DB_ALL = 0xf0000,
    DEB_ALL = 0xffffffff,
};

// Name (without "DEB_") and bits of every category; the index of a single-bit
// category is its 1-based bit number. Ends with an empty name and 0.
extern const std::pair<const char*, DebugCategory> _deb_categories[36];

// Minimum level written, and the enabled debug bits. Read with relaxed loads
// by every statement; written under the logger lock. The level is a plain
// LogLevel word that the library reads and writes only atomically (relaxed
// __atomic loads and stores), so a statement never sees a torn value; set it
// through Logger::log_level. The debug bits are a plain unsigned 32-bit word
// handled the same way (relaxed __atomic loads, stores and fetch-or).
extern LogLevel g_currloglevel;
extern uint32_t g_logDebugFlags;

// Inserts the five-character level text for 0 to 5, nothing above.
std::ostream& operator<<(std::ostream& os, LogLevel level);

// Base name of a path: leading dots skipped, then everything after the last
// '/', ':' or backslash.
const char* get_basename(const char* path);

class LogSink;  // vorn_LogSink.h

class Logger {
public:
    // One log record; a plain value, copied into the writer queue.
    struct Message {
        Message(const std::string& msg, LogLevel level, const char* file, int line);

        std::string m_file;
        std::string m_msg;
        uint64_t m_tid;
        int64_t m_time;
        LogLevel m_level;
        int32_t m_line;
        uint32_t m_time_us;
    };

    // A sink gets `count` consecutive records (count may be 0) and must not
    // keep the pointer after it returns.
    typedef void (*LoggingFunction)(const Message* records, size_t count);

    // Statement path.
    static void log_async_p(const Message& msg);
    static void log_now_p(const Message& msg);
    static bool pass_minimum_log_setting_p(LogLevel level) {
        return static_cast<uint32_t>(level) >=
               static_cast<uint32_t>(__atomic_load_n(&g_currloglevel, __ATOMIC_RELAXED));
    }
    static LogLevel log_level(LogLevel level);

    // Debug categories.
    static bool is_debug() { return __atomic_load_n(&g_logDebugFlags, __ATOMIC_RELAXED) != 0; }
    static bool is_debug(DebugCategory category) {
        return (__atomic_load_n(&g_logDebugFlags, __ATOMIC_RELAXED) &
                static_cast<uint32_t>(category)) != 0;
    }
    static bool is_debug(DebugCategory category, const std::string& subject);
    static void clear_debug() { __atomic_store_n(&g_logDebugFlags, 0u, __ATOMIC_RELAXED); }
    static void set_debug();
    static void set_debug(DebugCategory category);
    static void set_debug(DebugCategory category, const std::string& filter);
    static void set_filt_info(DebugCategory category, const std::string& filt_info);
    static void clr_filt_info(DebugCategory category);
    static DebugCategory category_to_enum(const std::string& cat);
    static std::string to_string(DebugCategory category, const std::string& filter);

    // Output. The installed sink receives every batch of records: the default
    // file sink until one of these replaces it. Each returns the sink it
    // replaced in its own kind, so that handing it back installs exactly that
    // sink again. set_sink installs an object (null selects the default file
    // sink) and returns the previous sink as an object: for a function
    // installed with set_log_sink, an object bound to that function.
    // set_log_sink installs a function (null selects the default file sink)
    // and returns the previous sink as a function that delivers to it:
    // log_write_default for the default file sink, and for an object installed
    // with set_sink a function bound to that object. 64 functions and 64
    // objects at most are bound in a process; past that, set_log_sink returns
    // null for a further object, and further functions share one object that
    // calls the function installed last. A sink must stay valid while
    // installed and while deliveries begun before its replacement may still
    // run. Both swap the sink without taking any lock.
    static LogSink* set_sink(LogSink* sink);
    static LoggingFunction set_log_sink(LoggingFunction sink);
    static size_t get_max_size();
    static size_t set_max_size(size_t sz);
    static LogTimestampFlags timestamps(LogTimestampFlags flags);
    static bool log_timestamps(bool should_log_timestamps, bool milli_sec_prec);
    static bool log_utc_stamps(bool should_log_utc);
    static bool log_thread_id(bool should_log_thread_id);
    static bool log_lineno(bool should_log_line);
    static std::string formatted_time();

    // Direct writers: bypass records, sink and writer thread.
    static void log(LogLevel level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    static void log(const void* data, size_t size);
    static void log_activity_p(const void* data, size_t size);

    // Rate-limited statements and mail alerts (vorn_RateLimit.cpp,
    // vorn_MailAlert.cpp).
    static bool log_limited_check(unsigned stmt_limit, const char* file, int line,
                                  const std::string& stmt_key, unsigned& stmt_count);
    static void log_limited_p(LogLevel level, const char* file, int line, const void* data,
                              size_t size, unsigned stmt_limit, const std::string& stmt_key,
                              unsigned stmt_count);
    static void log_limited_p(LogLevel level, const char* file, int line, const void* data,
                              size_t size, unsigned stmt_limit, const std::string& stmt_key);
    static void send_mail(const std::string& dest, const std::string& subj, const std::string& b,
                          size_t limit_seconds);

    // Opening and closing the log, the application id and shell output
    // (vorn_LoggerControl.cpp).
    static int open(const std::string& file_name, bool append);
    static void close();
    static std::string get_filename();
    static void set_app_id(const std::string& app_id);
    static const char* get_app_id();
    static void log_shell_cmd(const char* cmd);
};

// Applies the logger's environment settings (the variables beginning with
// "LOGGER_") when constructed, as vorn::Logger::open does; its one static
// instance in the library, g_vorn_environment_reader, applies them at load.
class LogEnvironmentReader {
public:
    LogEnvironmentReader();
};

// The default sink: the framework's line format into the log stream.
void log_write_default(const Logger::Message* records, size_t count);

namespace Detail {
namespace VornOStream {

// The log-context hook: writes a prefix (for example a request key) into the
// statement's stream and returns the stream to continue with.
typedef std::ostream& (*log_context_cb)(std::ostream& os);

void set_log_context_cb(log_context_cb cb);
std::ostream& _vorn_log_context(std::ostream& os);

}  // namespace VornOStream

// One statement in the making: a stream for its text and the record it
// becomes. Both are the calling thread's reusable scratch, reset to default
// formatting for every statement; a statement begun while another is being
// formatted on the same thread (an operand that logs, a sink that logs) gets
// a scratch of its own.
class LogStatement {
public:
    LogStatement();
    ~LogStatement();
    LogStatement(const LogStatement&) = delete;
    LogStatement& operator=(const LogStatement&) = delete;

    std::ostream& stream() { return *m_os; }
    // Ends the text and returns it; nothing may be written after this.
    const std::string& text();
    // Ends the text, stamps the record with `level`, the base name of
    // `file`, `line`, the calling thread and the current time, and hands it
    // over: log_now_p for PANIC, else log_async_p.
    void commit(LogLevel level, const char* file, int line);

    struct Scratch;

private:
    Scratch* m_scratch;
    std::ostream* m_os;
};

}  // namespace Detail

}  // namespace vorn

// Statement macros. The level is tested first; only then is the stream taken
// and the text (a chain of `<<` operands) formatted. PANIC is written before
// the statement returns; every other level goes through log_async_p.
//
//   VORN_LOG(vorn::VORN_LOG_WARN, "send failed e:" << err);
//   VORN_DEB(vorn::DEB_TRACE, "state " << st);
//   VORN_DEB_SUBJ(vorn::DEB_INPUT, "POSTOFFICE", "read " << n);
#define VORN_LOG_STMT_P(level_, prefix_, ...)                                 \
    do {                                                                      \
        ::vorn::Detail::LogStatement vorn_log_st_;                            \
        ::vorn::Detail::VornOStream::_vorn_log_context(vorn_log_st_.stream()) \
            << prefix_ << __VA_ARGS__;                                        \
        vorn_log_st_.commit((level_), __FILE__, __LINE__);                    \
    } while (0)

#define VORN_LOG(level, ...)                                                         \
    do {                                                                             \
        const ::vorn::LogLevel vorn_log_lvl_ = static_cast<::vorn::LogLevel>(level); \
        if (::vorn::Logger::pass_minimum_log_setting_p(vorn_log_lvl_))               \
            VORN_LOG_STMT_P(vorn_log_lvl_, "", __VA_ARGS__);                         \
    } while (0)

#define VORN_INFO(...) VORN_LOG(::vorn::VORN_LOG_INFO, __VA_ARGS__)
#define VORN_WARN(...) VORN_LOG(::vorn::VORN_LOG_WARN, __VA_ARGS__)
#define VORN_ERROR(...) VORN_LOG(::vorn::VORN_LOG_ERROR, __VA_ARGS__)
#define VORN_PANIC(...) VORN_LOG(::vorn::VORN_LOG_PANIC, __VA_ARGS__)

// Debug statement gated by a category: the text starts with "cat:NAME ".
#define VORN_DEB(category, ...)                                                                 \
    do {                                                                                        \
        if (::vorn::Logger::is_debug() && ::vorn::Logger::is_debug(category) &&                 \
            ::vorn::Logger::pass_minimum_log_setting_p(::vorn::VORN_LOG_DEBUG))                 \
            VORN_LOG_STMT_P(::vorn::VORN_LOG_DEBUG,                                             \
                            ::vorn::Logger::to_string((category), std::string()), __VA_ARGS__); \
    } while (0)

// Debug statement gated by a category's subject filter: the text starts with
// "cat:NAME flt:SUBJECT ".
#define VORN_DEB_SUBJ(category, subject, ...)                                                \
    do {                                                                                     \
        if (::vorn::Logger::is_debug() && ::vorn::Logger::is_debug((category), (subject)) && \
            ::vorn::Logger::pass_minimum_log_setting_p(::vorn::VORN_LOG_DEBUG))              \
            VORN_LOG_STMT_P(::vorn::VORN_LOG_DEBUG,                                          \
                            ::vorn::Logger::to_string((category), (subject)), __VA_ARGS__);  \
    } while (0)
