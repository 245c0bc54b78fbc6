// The line format: the default file sink, the lines of the direct writers,
// the time text they share, and the settings that shape a line.
//
// Owns: the default file sink object (log_write_default writes through it)
// and its batch buffer; the line-shaping and write-loss fields of the shared
// LoggerState are used here.
// Threads: the writer thread for queued batches; any logging thread for PANIC
// records, records delivered while no writer runs, and the direct writers.
// Every line is written with vorn_logger_lock held.
// Must not: hand anything to a sink or log through the logger while writing:
// these lines go straight into the stream, and a failing stream would report
// into itself (lost lines are counted and reported on a line of their own).
//
// Hot path: the default sink formats a whole batch into one buffer and writes
// it with one call, breaking a record's time down only when its second
// differs from the previous one (a time converted by hand is never kept).
#include <pthread.h>
#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "vorn/log/vorn_Logger.h"
#include "vorn/logwrite/internal/vorn_LogStreamWrite.h"
#include "vorn/logwrite/internal/vorn_LoggerState.h"
#include "vorn/sys/internal/vorn_sys_localtime.h"

namespace vorn {

using Detail::check_limit;
using Detail::current_stream;
using Detail::g_log_state;
using Detail::kTimeTextMax;
using Detail::log_level_text;
using Detail::LoggerGuard;
using Detail::now_text;

namespace {

// ---- time text ------------------------------------------------------------

// Writes a fraction of 3 or 6 digits at `p`; `value` is below 10^digits
// except in a hand-made record, which gets printf's rendering.
char* put_fraction(char* p, uint32_t value, int digits) {
    *p++ = '.';
    if (value >= (digits == 6 ? 1000000u : 1000u))
        return p + snprintf(p, 16, "%0*d", digits, static_cast<int>(value));
    for (int i = digits - 1; i >= 0; --i) {
        p[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return p + digits;
}

// Writes "%02d/%02d %02d:%02d:%02d" with the fraction the precision bits ask
// for at `p` (less than kTimeTextMax bytes) and returns its end. Called with
// vorn_logger_lock held.
char* put_time(char* p, int64_t secs, uint32_t usecs, uint32_t flags) {
    Detail::LogSecondText& second = g_log_state.second;
    const bool utc = (flags & VORN_LOG_TIME_UTC) != 0;
    const char* text = second.text;
    size_t len = second.len;
    char made[sizeof second.text];
    if (secs != second.secs || utc != second.utc) {
        time_t t = static_cast<time_t>(secs);
        struct tm tmv = {};
        bool by_hand = false;
        if (utc)
            sys_localtime::utc(t, &tmv, &by_hand);
        else
            sys_localtime::local(t, &tmv, &by_hand);
        int n = snprintf(made, sizeof made, "%02d/%02d %02d:%02d:%02d", tmv.tm_mon + 1, tmv.tm_mday,
                         tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
        len = n > 0 ? std::min(static_cast<size_t>(n), sizeof made - 1) : 0;
        text = made;
        // A time converted by hand (in a fork that missed the conversions'
        // leaf: UTC for local time, or an old offset) is this line's only:
        // the cache keeps the text and the second a conversion made.
        if (!by_hand) {
            memcpy(second.text, made, len);
            second.len = len;
            second.secs = secs;
            second.utc = utc;
        }
    }
    memcpy(p, text, len);
    p += len;
    if (flags & VORN_LOG_TIME_USECS) return put_fraction(p, usecs, 6);
    if (flags & VORN_LOG_TIME_MSECS) return put_fraction(p, usecs / 1000, 3);
    return p;
}

bool timestamps_on() { return (g_log_state.time_flags & VORN_LOG_TIME_ANY) != 0; }

}  // namespace

Detail::TimeText Detail::now_text(uint32_t flags) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    TimeText t;
    *put_time(t.text, tv.tv_sec, static_cast<uint32_t>(tv.tv_usec), flags) = '\0';
    return t;
}

// ---- the default file sink ------------------------------------------------

namespace {

// Appends the default line of one record (raw text for level 0).
void append_line(std::string& out, const Logger::Message& m) {
    if (m.m_level == VORN_LOG_RAW) {
        out += m.m_msg;
        return;
    }
    const char* file = m.m_file.c_str();
    const size_t file_len = g_log_state.line_numbers ? strlen(file) : 0;
    const size_t old = out.size();
    out.resize(old + 5 + kTimeTextMax + 3 + file_len + 14 + 22 + m.m_msg.size() + 1);
    char* const begin = &out[0];
    char* p = begin + old;
    const char* level = log_level_text(m.m_level);
    const size_t level_len = strlen(level);
    memcpy(p, level, level_len);
    p += level_len;
    if (m.m_level > VORN_LOG_INFO || timestamps_on()) {
        *p++ = '[';
        p = put_time(p, m.m_time, m.m_time_us, g_log_state.time_flags);
        *p++ = ']';
    }
    *p++ = ' ';
    if (g_log_state.line_numbers) {
        memcpy(p, file, file_len);
        p += file_len;
        *p++ = ':';
        p = std::to_chars(p, p + 12, m.m_line).ptr;
        *p++ = ' ';
    }
    if (g_log_state.thread_ids) {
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

    // Adds the line of `m`; when it cannot be allocated, std::bad_alloc
    // passes with the lines as they were.
    void add(const Logger::Message& m) {
        const size_t old = text.size();
        append_line(text, m);
        try {
            ends.push_back(text.size());
        } catch (...) {
            text.resize(old);
            throw;
        }
    }
    void clear() {
        text.clear();
        ends.clear();
    }
};

// Writes `len` bytes into the stream `f` and returns how many landed (errno
// tells why when not all). When all landed in a file that another process's
// roll had already removed, they are written again into the file under the
// log's name, which becomes the stream (`f`), checking again, at most three
// times: the copy in the removed file can never be read (to standard error
// while the file under the name is busy). Called with vorn_logger_lock held.
size_t write_named(FILE*& f, const char* data, size_t len) {
    size_t done = Detail::log_stream_write(f, data, len);
    for (int again = 0; again < 3 && done == len; ++again) {
        FILE* named = Detail::follow_if_unnamed(f);
        if (named == nullptr) break;
        f = named;
        // While the name names the file and the lock is held, no roll can
        // move it aside (nor then remove it), however long this write waits.
        const bool held = f != stderr && Detail::hold_named_file(f);
        done = Detail::log_stream_write(f, data, len);
        if (held) Detail::release_named_file(f);
    }
    return done;
}

// Writes the lines and empties `b`. Lines that do not land whole are counted
// as lost; when `reported` is not 0 the first line is the report of that many
// earlier losses, which they leave once it lands. `f` becomes the file under
// the log's name when the lines were written again there. Called with
// vorn_logger_lock held.
void write_lines(FILE*& f, BatchText& b, size_t reported) {
    const size_t done = write_named(f, b.text.data(), b.text.size());
    const int err = errno;
    if (done != 0) Detail::logger_note_landed(done);
    const size_t landed =
        static_cast<size_t>(std::upper_bound(b.ends.begin(), b.ends.end(), done) - b.ends.begin());
    if (reported != 0 && landed != 0) {
        g_log_state.write_loss.reported(reported);
        g_log_state.partial_line = false;
    }
    if (done == b.text.size()) {
        g_log_state.write_loss.working();
    } else {
        if (done != 0) g_log_state.partial_line = b.text[done - 1] != '\n';
        size_t lost = b.ends.size() - landed;
        if (reported != 0 && landed == 0) --lost;  // the report is no record; its count stays
        g_log_state.write_loss.lost(lost, err, now_text(g_log_state.time_flags).c_str());
    }
    b.clear();
}

// How many lines a record of a batch stands for: the writer's report of
// records its queue dropped stands for those, any other record for itself.
// The report is known by its place in the writer's batch, or by its content
// in a copy an application's sink hands on.
size_t lines_of(const Logger::Message& m) {
    const Logger::Message* r = Detail::t_drop_report.record;
    if (r == nullptr) return 1;
    const bool report =
        &m == r || (m.m_time == r->m_time && m.m_time_us == r->m_time_us && m.m_tid == r->m_tid &&
                    m.m_line == r->m_line && m.m_level == r->m_level && m.m_msg == r->m_msg);
    return report ? Detail::t_drop_report.stands_for : 1;
}

// Writes the lines of a batch, led by the report of earlier losses. A
// record whose line cannot be allocated is left out and counted in
// `unformatted`; only the batch buffer's first making passes std::bad_alloc.
// Called with vorn_logger_lock held.
void write_batch(const Logger::Message* records, size_t count, size_t& unformatted) {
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
    size_t reported = g_log_state.write_loss.count();
    if (reported != 0 && !Logger::pass_minimum_log_setting_p(VORN_LOG_ERROR)) {
        g_log_state.write_loss.reported(reported);
        reported = 0;
    }
    if (reported != 0) {
        try {
            if (g_log_state.partial_line) batch->text += '\n';
            batch->add(Detail::log_drop_report(reported));
        } catch (const std::bad_alloc&) {
            batch->clear();  // the losses stay counted for a later batch
            reported = 0;
        }
    }
    for (size_t i = 0; i < count; ++i) {
        try {
            batch->add(records[i]);
        } catch (const std::bad_alloc&) {
            unformatted += lines_of(records[i]);
            continue;
        }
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

}  // namespace

Detail::LogFileSink Detail::g_log_file_sink;
thread_local Detail::DropReportMark Detail::t_drop_report;

// A line that cannot be allocated is lost like one a failed write loses:
// counted, and reported ahead of the next lines that land. No failure passes
// on, so that the writer thread, or whichever thread delivers, goes on.
void Detail::LogFileSink::write(const Logger::Message* records, size_t count) {
    LoggerGuard guard(vorn_logger_lock);
    size_t unformatted = 0;
    try {
        write_batch(records, count, unformatted);
    } catch (const std::bad_alloc&) {
        unformatted = 0;
        for (size_t i = 0; i < count; ++i) unformatted += lines_of(records[i]);
    }
    if (unformatted != 0)
        g_log_state.write_loss.lost(unformatted, ENOMEM, now_text(g_log_state.time_flags).c_str());
}

void log_write_default(const Logger::Message* records, size_t count) {
    Detail::g_log_file_sink.write(records, count);
}

// ---- line settings --------------------------------------------------------

LogTimestampFlags Logger::timestamps(LogTimestampFlags flags) {
    return static_cast<LogTimestampFlags>(
        Detail::exchange_setting(g_log_state.time_flags, static_cast<uint32_t>(flags)));
}

bool Logger::log_timestamps(bool should_log_timestamps, bool milli_sec_prec) {
    LoggerGuard guard(vorn_logger_lock);
    bool prev = timestamps_on();
    uint32_t flags = g_log_state.time_flags & ~static_cast<uint32_t>(VORN_LOG_TIME_ANY);
    if (should_log_timestamps) flags |= milli_sec_prec ? VORN_LOG_TIME_MSECS : VORN_LOG_TIME_SECS;
    g_log_state.time_flags = flags;
    return prev;
}

bool Logger::log_utc_stamps(bool should_log_utc) {
    LoggerGuard guard(vorn_logger_lock);
    bool prev = (g_log_state.time_flags & VORN_LOG_TIME_UTC) != 0;
    if (should_log_utc)
        g_log_state.time_flags |= VORN_LOG_TIME_UTC;
    else
        g_log_state.time_flags &= ~static_cast<uint32_t>(VORN_LOG_TIME_UTC);
    return prev;
}

bool Logger::log_thread_id(bool should_log_thread_id) {
    return Detail::exchange_setting(g_log_state.thread_ids, should_log_thread_id);
}

bool Logger::log_lineno(bool should_log_line) {
    return Detail::exchange_setting(g_log_state.line_numbers, should_log_line);
}

std::string Logger::formatted_time() {
    LoggerGuard guard(vorn_logger_lock);
    return now_text(g_log_state.time_flags).c_str();
}

// ---- direct writers -------------------------------------------------------

namespace {

// Writes a direct writer's line into the stream, and again under the log's
// name when its file was rolled away meanwhile; a line that does not land
// whole is counted as lost. Called with vorn_logger_lock held.
void write_direct(const char* data, size_t len) {
    FILE* f = current_stream();
    if (write_named(f, data, len) == len) return;
    g_log_state.write_loss.lost(1, errno, now_text(g_log_state.time_flags).c_str());
}

// A direct writer's line that cannot be allocated is lost like one a failed
// write loses. Called with vorn_logger_lock held.
void lost_unformatted() {
    g_log_state.write_loss.lost(1, ENOMEM, now_text(g_log_state.time_flags).c_str());
}

// Appends the printf rendering of `fmt` with `ap`.
void append_vformat(std::string& out, const char* fmt, va_list ap) {
    va_list again;
    va_copy(again, ap);
    char small[256];
    const int n = vsnprintf(small, sizeof small, fmt, ap);
    if (n < 0) {
        va_end(again);
        return;
    }
    if (static_cast<size_t>(n) < sizeof small) {
        out.append(small, static_cast<size_t>(n));
    } else {
        const size_t old = out.size();
        out.resize(old + static_cast<size_t>(n) + 1);
        vsnprintf(&out[old], static_cast<size_t>(n) + 1, fmt, again);
        out.resize(old + static_cast<size_t>(n));
    }
    va_end(again);
}

}  // namespace

void Logger::log(LogLevel level, const char* fmt, ...) {
    LoggerGuard guard(vorn_logger_lock);
    current_stream();
    if (!pass_minimum_log_setting_p(level)) return;
    check_limit();
    try {
        std::string line = log_level_text(level);
        if (level > VORN_LOG_INFO || timestamps_on()) {
            line += '[';
            line += now_text(g_log_state.time_flags).c_str();
            line += ']';
        }
        line += ' ';
        va_list ap;
        va_start(ap, fmt);
        append_vformat(line, fmt, ap);
        va_end(ap);
        line += '\n';
        write_direct(line.data(), line.size());
    } catch (const std::bad_alloc&) {
        lost_unformatted();
    }
}

void Logger::log(const void* data, size_t size) {
    if (__atomic_load_n(&g_currloglevel, __ATOMIC_RELAXED) != VORN_LOG_ALL) return;
    LoggerGuard guard(vorn_logger_lock);
    check_limit();
    write_direct(static_cast<const char*>(data), size);
}

void Logger::log_activity_p(const void* data, size_t size) {
    LoggerGuard guard(vorn_logger_lock);
    check_limit();
    try {
        std::string line;
        if (timestamps_on()) {
            line += '[';
            line += now_text(g_log_state.time_flags).c_str();
            line += "] ";
        }
        if (g_log_state.thread_ids) {
            char tid[32];
            snprintf(tid, sizeof tid, "t:0x%lx ", static_cast<unsigned long>(pthread_self()));
            line += tid;
        }
        line.append(static_cast<const char*>(data), size);
        line += '\n';
        write_direct(line.data(), line.size());
    } catch (const std::bad_alloc&) {
        lost_unformatted();
    }
}

}  // namespace vorn
