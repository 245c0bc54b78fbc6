// Log records and statements: the record, the level texts, the minimum
// level, the log-context hook, and the scratch each thread formats its
// statements in.
//
// Owns: the minimum-level word and the context-hook slot (both atomic, read
// without a lock by every statement); each thread's logging state (its
// statement scratch and its reference to the writer), made on first use and
// freed when the thread ends.
// Threads: every logging thread, each on its own scratch.
// Must not: format anything before the level test passes, take a lock, or
// touch the output state: records leave this unit only through log_now_p and
// log_async_p (src/logwrite/vorn_Logger.cpp). This unit sits below the
// system layer, which logs through it: it includes vorn_Logger.h and
// log/internal/vorn_LogRecord.h and nothing else of the framework.
//
// Hot path: a statement formats into its thread's scratch (no stream or
// string is built per statement) and stamps the scratch record in place.
#include "vorn/log/internal/vorn_LogRecord.h"

#include <pthread.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <climits>
#include <cstring>
#include <locale>
#include <streambuf>
#include <string>

#include "vorn/log/vorn_Logger.h"

namespace vorn {

LogLevel g_currloglevel = VORN_LOG_ALL;  // constant-initialised: ready before any load-time code

// ---- records and levels -------------------------------------------------

std::ostream& operator<<(std::ostream& os, LogLevel level) {
    if (static_cast<uint32_t>(level) <= 5) os << Detail::log_level_text(level);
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

// ---- statements -----------------------------------------------------------

namespace {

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
// One facet serves every thread; no locale frees it (a reference count of 1
// held by nobody), so a locale that cannot be made leaves nothing to free.
class StatementNumPut : public std::num_put<char> {
public:
    StatementNumPut() : std::num_put<char>(1) {}

    // Made by the first statement that needs it, without a lock.
    static StatementNumPut* shared() {
        static std::atomic<StatementNumPut*> s_facet{nullptr};
        StatementNumPut* facet = s_facet.load(std::memory_order_acquire);
        if (facet != nullptr) return facet;
        StatementNumPut* made = new StatementNumPut;
        if (s_facet.compare_exchange_strong(facet, made, std::memory_order_acq_rel)) return made;
        delete made;  // another thread's came first
        return facet;
    }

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
    iter_type do_put(iter_type out, std::ios_base& io, char fill,
                     unsigned long long v) const override {
        return plain(io) ? put_int(out, v) : std::num_put<char>::do_put(out, io, fill, v);
    }
    iter_type do_put(iter_type out, std::ios_base& io, char fill, double v) const override {
        const std::streamsize prec = io.precision();
        if (!plain(io) || prec <= 0 || prec > 17)
            return std::num_put<char>::do_put(out, io, fill, v);
        char buf[64];
        std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general,
                                               static_cast<int>(prec));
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
            // Kept only once made: an allocation that fails here leaves the
            // setting up to the next statement.
            const std::locale made = global == std::locale::classic()
                                         ? std::locale(global, StatementNumPut::shared())
                                         : global;
            os.imbue(made);
            current = made;
            base = global;
            have_base = true;
        } else if (!stream_has(current)) {  // an operand imbued the stream
            os.imbue(current);
        }
    }
    // Whether the stream's locale is `loc`; libstdc++ lends its locale by
    // reference, sparing the copy (a reference count up and down) per statement.
    bool stream_has(const std::locale& loc) const {
#ifdef __GLIBCXX__
        return os._M_getloc() == loc;
#else
        return os.getloc() == loc;
#endif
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
    const char* file = nullptr;  // the source path msg.m_file was taken from
    TextBuf buf;
    std::ostream os;
    bool have_base = false;
    std::locale base;     // the global locale `current` is made from
    std::locale current;  // the stream's locale
};

namespace {

// Per-thread logging state: the statement scratch and the thread's reference
// to the writer.
struct ThreadLog {
    Detail::LogStatement::Scratch scratch;
    bool scratch_busy = false;
    Detail::LogWriterRef writer;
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

// Gives a statement's scratch back: the thread's own is made ready again,
// one made for a nested statement is freed.
void release_scratch(Detail::LogStatement::Scratch* s) {
    ThreadLog* t = t_log;
    if (t != nullptr && s == &t->scratch) {
        s->end();
        t->scratch_busy = false;
    } else {
        delete s;
    }
}

}  // namespace

Detail::LogWriterRef* Detail::thread_writer_ref() {
    ThreadLog* t = thread_log();
    return t != nullptr ? &t->writer : nullptr;
}

Detail::LogStatement::LogStatement() {
    ThreadLog* t = thread_log();
    if (t != nullptr && !t->scratch_busy) {
        t->scratch_busy = true;
        m_scratch = &t->scratch;
    } else {
        m_scratch = new Scratch;
    }
    // A constructor that throws (an allocation failure) runs no destructor:
    // the scratch goes back here, or the thread's own would stay busy and
    // every later statement of the thread would make one of its own.
    try {
        m_scratch->begin();
    } catch (...) {
        release_scratch(m_scratch);
        throw;
    }
    m_os = &m_scratch->os;
}

Detail::LogStatement::~LogStatement() { release_scratch(m_scratch); }

const std::string& Detail::LogStatement::text() {
    Scratch& s = *m_scratch;
    s.buf.finish();
    return s.msg.m_msg;
}

void Detail::LogStatement::commit(LogLevel level, const char* file, int line) {
    Logger::Message& m = m_scratch->msg;
    text();
    // `file` is the statement's __FILE__, a constant text: its base name is
    // taken again only when the thread logs from another source file.
    if (file != m_scratch->file) {
        m.m_file.assign(get_basename(file));
        m_scratch->file = file;
    }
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

}  // namespace vorn
