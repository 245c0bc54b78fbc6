// The logger's control: opening and closing the log (with its bus
// subscription and writer thread), the LOGGER_* environment settings, the
// "LOGGER.*" bus commands, the application id and shell output into the log.
//
// Owns: the logger's bus subscription id and the application id, both
// guarded by vorn_logger_lock.
// Threads: any caller of open/close; bus delivery threads run the command
// handler; the load-time reader runs before main.
// Must not: take vorn_global_lock_r while holding vorn_logger_lock (the bus
// lock comes first), or wait for a command to finish (the bus does not wait
// for its deliveries; a command that runs after close does nothing).
#include "vorn/logctl/internal/vorn_LoggerControl.h"

#include <pthread.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <vector>

#include "vorn/bus/vorn_PostOffice.h"
#include "vorn/log/internal/vorn_LoadOrder.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/logwrite/internal/vorn_LoggerAccess.h"
#include "vorn/proc/vorn_LibHooks.h"
#include "vorn/proc/vorn_Process.h"
#include "vorn/sys/vorn_Lockable.h"
#include "vorn/sys/vorn_sys_addr.h"
#include "vorn/text/vorn_StringUtils.h"

namespace vorn {

namespace Detail {

const char* const logger_help_text =
    "LOGGER.DEBUG         [category] [filter]\n"
    "LOGGER.DEBUG_ALL     Turn on all the categories\n"
    "LOGGER.PRINT         Prints the current debugs\n"
    "LOGGER.CLEAR         Clear all the debugs\n"
    "LOGGER.SEVERITY      [ALL|DEBUG|INFO|WARN|ERROR|PANIC|NONE]\n"
    "LOGGER.LIMIT         {specify log limit in MB}\n"
    "LOGGER.OPEN          [filename] re-opens the Logger\n"
    "LOGGER.TSTAMP        {none|sec|msec|usec|gmt to turn on timestamps}\n"
    "LOGGER.THREAD_ID     {true|false to log thread id}\n"
    "LOGGER.LINE_NUM      {true|false to log file/line information}";

}  // namespace Detail

namespace {

typedef ScopedLock<pthread_mutex_t> Guard;

// The bus lock (PostOffice::lock), held through a guard like the logger's:
// a command or an open that throws (an allocation failure) leaves neither
// lock held.
struct BusLock {
    void lock() const { PostOffice::lock(); }
    void unlock() const { PostOffice::unlock(); }
};
const BusLock k_bus_lock = {};
typedef ScopedLock<BusLock> BusGuard;

// Guarded by vorn_logger_lock.
unsigned int s_sub_id = PostOffice::INVALID_SUBSCRIPTION_ID;
char s_app_id[256] = {};

const unsigned int k_no_subscription = static_cast<unsigned int>(-1);

// The body is a size in millions of bytes. A size whose byte count does not
// fit in size_t is refused like a size of 0, naming the byte count it asked for.
std::string limit_command(const std::string& body) {
    const char* p = body.c_str();
    const char* end = p + body.size();
    while (p < end && isspace(static_cast<unsigned char>(*p))) ++p;
    const size_t kMega = 1000000;
    size_t n = 0;
    std::from_chars_result r = std::from_chars(p, end, n);
    if (r.ec == std::errc::result_out_of_range || n > std::numeric_limits<size_t>::max() / kMega) {
        while (p + 1 < r.ptr && *p == '0') ++p;
        return "ERROR: Invalid logger limit: " + std::string(p, r.ptr) + "000000";
    }
    if (r.ec != std::errc()) n = 0;
    size_t limit = n * kMega;
    if (limit < 10000) return "ERROR: Invalid logger limit: " + std::to_string(limit);
    size_t old = Logger::set_max_size(limit);
    return "Changed limit from " + std::to_string(old) + " to " + std::to_string(limit);
}

// Reopens the current log file only: a command from the bus must not make the
// process write to a path of the sender's choosing.
std::string open_command(const std::string& body) {
    std::string current = Detail::logger_file_name();
    if (body.empty() && current.empty()) return "ERROR: Logfile is opened as stdout and or stderr";
    if (!body.empty() && body != current)
        return "ERROR: opening logfile: " + escape_control_chars(body);
    int rc = Logger::open(current, Detail::logger_append());
    return (rc == 0 ? "Opened logfile: " : "ERROR: opening logfile: ") + current;
}

std::string severity_command(const std::string& body) {
    static const char* const names[] = {"ALL", "DEBUG", "INFO", "WARN", "ERROR", "PANIC", "NONE"};
    std::string level = to_upper(body);
    for (uint32_t i = 0; i < 7; ++i) {
        if (level == names[i]) {
            Logger::log_level(static_cast<LogLevel>(i));
            return "Log Severity changed to VORN_LOG_" + level;
        }
    }
    return "ERROR: Invalid severity: " + level;
}

std::string tstamp_command(const std::string& body) {
    std::vector<std::string> words;
    split(std::back_inserter(words), body.c_str(), '|', true, true);
    // Read and replace under vorn_logger_lock, which the caller holds.
    LogTimestampFlags current = Logger::timestamps(VORN_LOG_TIME_NONE);
    bool utc = (current & VORN_LOG_TIME_UTC) != 0;
    uint32_t precision = 0;
    for (const std::string& w : words) {
        if (strcasecmp(w.c_str(), "sec") == 0)
            precision |= VORN_LOG_TIME_SECS;
        else if (strcasecmp(w.c_str(), "msec") == 0)
            precision |= VORN_LOG_TIME_MSECS;
        else if (strcasecmp(w.c_str(), "usec") == 0)
            precision |= VORN_LOG_TIME_USECS;
        else if (strcasecmp(w.c_str(), "utc") == 0)
            utc = true;
        else if (strcasecmp(w.c_str(), "local") == 0)
            utc = false;
    }
    Logger::timestamps(
        static_cast<LogTimestampFlags>(precision | (utc ? uint32_t(VORN_LOG_TIME_UTC) : 0u)));
    return precision != 0 ? "Start logging timestamps" : "Stop logging timestamps";
}

// The bus callback of "LOGGER.*", and the road of the environment settings
// (sub_id -1: no reply).
void handle_po_msg(unsigned int sub_id, const std::string& from, const std::string& subj,
                   const std::string& body, void*) {
    BusGuard bus(k_bus_lock);
    Guard guard(vorn_logger_lock);
    // A command delivered after its subscription ended (close does not wait
    // for it) does nothing: a late LOGGER.OPEN must not reopen a closed log.
    if (sub_id != k_no_subscription && sub_id != s_sub_id) return;
    std::string reply = Detail::logger_command(subj, body);
    // Subject, body and sender come from outside: escaped, so that no line
    // break of theirs can start a line that looks like the logger's own. So
    // is the severity reply, which echoes the body (the sender gets it as is).
    VORN_INFO(escape_control_chars(subj)
              << " " << escape_control_chars(body) << " <" << escape_control_chars(from) << ">"
              << " reply ==>\n"
              << (subj == "LOGGER.SEVERITY" ? escape_control_chars(reply) : reply));
    if (sub_id != k_no_subscription) PostOffice::reply(from, subj, reply);
}

// LOGGER_ASYNC: "false" or "no" off, "true" or "yes" on (any case), any
// other text on when it reads as a non-zero decimal number (strtol, so a
// number past the range of an int still counts).
bool async_setting(const char* v) {
    if (strcasecmp(v, "false") == 0 || strcasecmp(v, "no") == 0) return false;
    if (strcasecmp(v, "true") == 0 || strcasecmp(v, "yes") == 0) return true;
    return strtol(v, nullptr, 10) != 0;
}

void read_environment_variables() {
    if (const char* v = ::getenv("LOGGER_ASYNC")) Detail::logger_set_async(async_setting(v));
    for (int i = 1; i <= 34; ++i) {
        std::string name = std::string("LOGGER_DEBUG_") + _deb_categories[i].first;
        const char* v = ::getenv(name.c_str());
        if (v == nullptr) continue;
        std::string filter = to_upper(v);
        if (filter.empty())
            Logger::set_debug(_deb_categories[i].second);
        else
            Logger::set_debug(_deb_categories[i].second, filter);
    }
    static const char* const keys[] = {"DEBUG",  "LIMIT",     "SEVERITY",
                                       "TSTAMP", "THREAD_ID", "LINE_NUM"};
    for (const char* key : keys) {
        const char* v = ::getenv((std::string("LOGGER_") + key).c_str());
        if (v != nullptr)
            handle_po_msg(k_no_subscription, "ENVIRONMENT", std::string("LOGGER.") + key,
                          to_upper(v), nullptr);
    }
}

}  // namespace

namespace Detail {

std::string logger_command(const std::string& subj, const std::string& body) {
    if (subj == "LOGGER.DEBUG") return change_debug(to_upper(body));
    if (subj == "LOGGER.DEBUG_ALL") return change_debug("ALL");
    if (subj == "LOGGER.CLEAR") return change_debug("CLEAR");
    if (subj == "LOGGER.PRINT") return change_debug("PRINT");
    if (subj == "LOGGER.LIMIT") return limit_command(body);
    if (subj == "LOGGER.OPEN") return open_command(body);
    if (subj == "LOGGER.SEVERITY") return severity_command(body);
    if (subj == "LOGGER.TSTAMP") return tstamp_command(body);
    if (subj == "LOGGER.THREAD_ID") {
        bool on = to_bool_helper(body.c_str());
        Logger::log_thread_id(on);
        return on ? "Start logging thread-id" : "Stop logging thread-id";
    }
    if (subj == "LOGGER.LINE_NUM") {
        bool on = to_bool_helper(body.c_str());
        Logger::log_lineno(on);
        return on ? "Start logging file/line information" : "Stop logging file/line information";
    }
    return "Invalid Logger Subject: " + subj;
}

}  // namespace Detail

LogEnvironmentReader::LogEnvironmentReader() { read_environment_variables(); }

static LogEnvironmentReader g_vorn_environment_reader
    VORN_LOAD_STEP(load_order::LOGGER_ENVIRONMENT);

int Logger::open(const std::string& file_name, bool append) {
    BusGuard bus(k_bus_lock);
    Guard guard(vorn_logger_lock);
    if (s_sub_id == PostOffice::INVALID_SUBSCRIPTION_ID) {
        unsigned int id = PostOffice::INVALID_SUBSCRIPTION_ID;
        if (PostOffice::subscribe("LOGGER.*", Detail::logger_help_text, handle_po_msg, nullptr, &id,
                                  true, true) == 0)
            s_sub_id = id;
    }
    read_environment_variables();
    bus.unlock();

    // A writer that cannot start is logged by logger_start_writer; the file
    // is then written synchronously.
    if (Detail::logger_async()) Detail::logger_start_writer();

    int rc = Detail::logger_set_destination(file_name, append);
    if (rc != 0) return rc;
    if (file_name == "stderr" || file_name == "stdout") return 0;
    VORN_INFO(file_name << "[" << getpid() << "], Opened fresh");
    VORN_INFO((vorn_label != nullptr ? vorn_label : ""));
    return 0;
}

// Must not be called from a sink delivered under vorn_logger_lock (the
// logger's own setting lines are): it waits for the writer thread, whose
// sink may need that lock.
void Logger::close() {
    BusGuard bus(k_bus_lock);
    // Leave the bus first, under the bus lock that every command takes first:
    // a command either ran before, or finds the subscription gone and does
    // nothing, so none reopens the log or starts a writer after the writer
    // has been stopped. Stopping it waits for its last batch with the bus
    // lock held (the caller may hold it too, in any way): the writer takes no
    // lock of its own but the queue's, and the framework's sinks only
    // vorn_logger_lock, which this thread does not hold during the wait.
    unsigned int id;
    {
        Guard guard(vorn_logger_lock);
        id = s_sub_id;
    }
    if (id != PostOffice::INVALID_SUBSCRIPTION_ID) {
        // An unsubscribe that throws (an allocation) has changed nothing, so
        // the id is kept; once it returned, the id is given up whatever it
        // said, and the next open subscribes again.
        PostOffice::unsubscribe(id);
        Guard guard(vorn_logger_lock);
        s_sub_id = PostOffice::INVALID_SUBSCRIPTION_ID;
    }
    Detail::logger_stop_writer();
    // The logger's lock is taken before the bus lock is let go and kept to
    // the end: an open waiting for the bus lock then runs after this close,
    // never between, where its file would be closed here and its writer and
    // subscription left behind.
    Guard guard(vorn_logger_lock);
    bus.unlock();

    std::string name = Detail::logger_file_name();
    if (!name.empty()) VORN_INFO(name << "[" << getpid() << "] Closing Log");
    Detail::logger_close_destination();
    Detail::logger_reset_debug();
}

std::string Logger::get_filename() { return Detail::logger_destination_name(); }

void Logger::set_app_id(const std::string& app_id) {
    Guard guard(vorn_logger_lock);
    size_t n = app_id.copy(s_app_id, sizeof s_app_id - 1);
    s_app_id[n] = '\0';
}

const char* Logger::get_app_id() {
    {
        Guard guard(vorn_logger_lock);
        if (s_app_id[0] != '\0') return s_app_id;
    }
    std::string exe = sys_getexename();
    set_app_id(std::string(get_basename(exe.c_str())) + ":" + std::to_string(getpid()) + "[" +
               sys_getusername() + "@" + sys_gethostname() + "]");
    return s_app_id;
}

void Logger::log_shell_cmd(const char* cmd) {
    FILE* p = popen(cmd, "r");
    if (p == nullptr) {
        int e = errno;
        VORN_ERROR("unable to run " << cmd << " err: " << (e != 0 ? e : -1));
        return;
    }
    char buf[2047];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) Logger::log(buf, n);
    Logger::log("\n", 1);
    pclose(p);
}

}  // namespace vorn
