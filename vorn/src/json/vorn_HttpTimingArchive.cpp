// vorn_HttpTimingArchive: the HTTP archive (HAR 1.2) of the request timing
// recorder (http/vorn_HttpTiming.h): the archive file, one JSON entry per
// reported request and the archive's completion at exit. The recorder
// itself lives in the http area; the JSON writing sits here, on the json
// side, which is above http.
//
// Owns: the archive's process-wide state (g_http_timing_lock, its JSON
// writer over the file) and its closing at exit; once closed, the archive
// stays closed for the rest of the process (later entries dropped). Each
// entry reaches the file in one write call (a forked child shares the file),
// and never in part: a write that fails part-way is cut back off the file
// in a process that never forked; in one that forked, or is a forked child
// (it may share the file), or when bytes of another writer may follow it,
// the archive stops there.
// Threads: entries from any thread, under g_http_timing_lock (a leaf), held
// through a scoped guard: an allocation failure passes to the reporting
// thread with the lock released, and with nothing of its entry written. A
// fork marks the process as sharing the file, takes the lock within its
// bound, and the child makes it anew; a child whose fork did not get it
// treats the archive as closed.
// Must not: take another lock or log while g_http_timing_lock is held (a
// fork holding the library's other locks waits for it).
// Nor let a credential header value reach the archive (values are
// censored first), or create the file other than owner-only (0600); an
// existing file keeps its mode.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <new>
#include <sstream>
#include <streambuf>
#include <string>

#include "vorn/http/internal/vorn_HttpCensor.h"
#include "vorn/http/vorn_HttpTiming.h"
#include "vorn/json/vorn_JsonMemoryWriter.h"
#include "vorn/json/vorn_JsonWriter.h"
#include "vorn/log/internal/vorn_LoadOrder.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/loop/internal/vorn_ForkRegistry.h"
#include "vorn/sys/internal/vorn_sys_localtime.h"
#include "vorn/sys/vorn_Lockable.h"
#include "vorn/sys/vorn_sys_mutex.h"

namespace vorn {

namespace {

pthread_mutex_t g_http_timing_lock = PTHREAD_MUTEX_INITIALIZER;

// The archive's writer. Its window is made large enough, before each entry,
// for the entry, the comma before it and (at the first) the archive's
// opening, and each flush hands the window to the file in one write call
// (looping only over a short write) and empties it: an entry reaches the
// file whole in one call, whatever its size, and nothing stays buffered
// between entries; a window grown for a large entry is given back right
// after its write. A forked child writes into the same open file (sharing
// its offset), and the two processes' entries never cut into each other.
// A write that fails drops what the window held. Deleting the writer writes
// nothing: it closes the file.
class HarWriter : public JsonWriter {
public:
    // The grammar state between entries, to go back to when an entry is
    // dropped. kStart: before the archive's opening.
    struct Mark {
        size_t depth;
        uint32_t top;
    };
    static constexpr Mark kStart = {1, json_token_begin};

    HarWriter() = default;
    ~HarWriter() override {
        if (m_fd >= 0) ::close(m_fd);
    }
    // The file, or (when it cannot be opened) standard error's buffer.
    void attach(int fd) { m_fd = fd; }
    void attach(std::streambuf* other) { m_other = other; }
    int fd() const { return m_fd; }

    Mark mark() const { return {m_allowed_tokens.size(), m_allowed_tokens.back()}; }
    bool at_start() const {
        return m_allowed_tokens.size() == kStart.depth && m_allowed_tokens.back() == kStart.top;
    }
    // Back to `m` (taken before what was written since), the window
    // emptied. Allocates nothing.
    void rewind(const Mark& m) {
        m_allowed_tokens.resize(m.depth);
        m_allowed_tokens.back() = m.top;
        m_dest = m_begin;
    }

    // The archive's opening, in a window with room for it and a first
    // entry of n bytes. Throws std::bad_alloc with nothing written.
    void begin_archive(size_t n) {
        rewind(kStart);
        reserve(kOpeningRoom + 1 + n);
        object_begin();
        key("version").value("1.2");
        key("creator").object_begin();
        key("name").value("vorn");
        key("version").value("1.1");
        object_end();
        key("entries").array_begin();
    }

    // The state the archive's opening and a first entry leave, the window
    // empty, with room for an entry of n bytes and its comma: a forked
    // child's, whose parent wrote both after the fork.
    void after_first_entry(size_t n) {
        begin_archive(n);
        write_value_helper("{}", 2);
        m_dest = m_begin;
    }

    // Hands the window to the file in one write call (looping over a short
    // write) and empties it: 0, or the error number of the write that
    // failed, with the bytes written before it in *written.
    int deliver(size_t* written) {
        *written = 0;
        const char* p = m_begin;
        const char* const end = m_dest;
        m_dest = m_begin;
        if (p == end) return 0;
        if (m_fd < 0) {
            if (m_other != nullptr) {
                m_other->sputn(p, end - p);
                m_other->pubsync();
            }
            return 0;
        }
        while (p < end) {
            const ssize_t n = ::write(m_fd, p, static_cast<size_t>(end - p));
            if (n < 0 && errno == EINTR) continue;
            // A file never takes none of a write without an error.
            if (n <= 0) return n < 0 ? errno : EIO;
            p += n;
            *written += static_cast<size_t>(n);
        }
        return 0;
    }

    // Makes room for n more bytes in the window, keeping what it holds: it
    // only grows, so an entry that fits in the room held allocates nothing.
    // Throws std::bad_alloc with the writer unchanged.
    void reserve(size_t n) {
        const size_t used = m_room ? static_cast<size_t>(m_dest - m_begin) : 0;
        const size_t need = used + n;
        if (need <= m_size) return;
        const size_t size = need > kKeptRoom ? need : kKeptRoom;
        std::unique_ptr<char[]> room(new char[size]);
        if (used != 0) std::memcpy(room.get(), m_begin, used);
        m_room.swap(room);
        m_size = size;
        set_buffer(m_room.get(), m_room.get() + size);
        m_dest += used;
    }

    // After an entry's write, with the window empty: a room grown larger
    // than kKeptRoom for a large entry is given back at once. When the
    // smaller room cannot be allocated the large one is kept (nothing is
    // lost, the next entry fits in it).
    void give_back_room() {
        if (m_size <= kKeptRoom || m_dest != m_begin) return;
        char* const room = new (std::nothrow) char[kKeptRoom];
        if (room == nullptr) return;
        m_room.reset(room);
        m_size = kKeptRoom;
        set_buffer(room, room + kKeptRoom);
    }

protected:
    // Not reached while each entry reserves its room first.
    void overflow() override {
        size_t written;
        if (m_room)
            deliver(&written);
        else
            reserve(kKeptRoom);
    }
    // The closing: nothing is left to do when its write fails.
    void do_flush() override {
        size_t written;
        deliver(&written);
    }

private:
    static constexpr size_t kKeptRoom = 65536;
    // Room for the archive's opening, which comes before the first entry.
    static constexpr size_t kOpeningRoom = 128;

    int m_fd = -1;
    std::streambuf* m_other = nullptr;
    std::unique_ptr<char[]> m_room;
    size_t m_size = 0;
};

HarWriter* g_har_writer = nullptr;
// Set by the first close: a later entry would reopen and truncate the file,
// losing every entry written before, so it is dropped instead.
bool g_har_closed = false;
// Set by a dropped entry, cleared by a written one: only the first drop of a
// run of failures is logged (a log sink that reports timed requests of its
// own would otherwise log a drop for each drop, without end).
bool g_har_failing = false;
// The process that opened the archive: only it writes the closing (a forked
// child's exit would close the shared file under its parent's entries).
pid_t g_har_opener = 0;

// Creates the file owner-only, or truncates an existing one that opens for
// writing and leaves its mode as it is (a file shared on purpose stays
// shared): its descriptor, or -1 when it cannot be opened.
int open_archive_file(const std::string& name) {
    return ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

// Everything the archive's opening allocates (the writer, its token stack,
// its window with room for the first entry, the opening in that window) is
// made before the file is opened or truncated: an allocation that fails
// leaves the file untouched, and the next entry tries again. The opening
// reaches the file with the first entry, in the same write.
void open_archive(size_t first_entry_size) {
    const char* env = std::getenv("HTTP_TIMING_ARCHIVE_FILENAME");
    const std::string name = env != nullptr ? env : "http_outgoing.har";
    std::unique_ptr<HarWriter> w(new HarWriter());
    w->begin_archive(first_entry_size);
    const int fd = open_archive_file(name);
    if (fd >= 0) {
        w->attach(fd);
    } else {
        std::cerr << "HTTP_TIMING: Error opening " << name << std::endl;
        w->attach(std::cerr.rdbuf());
    }
    g_har_writer = w.release();
    g_har_opener = ::getpid();
}

// A fork takes g_http_timing_lock, so that a child gets the archive whole,
// through the loops' fork registry: its prepare handler runs after the
// logger's and takes this lock last, within the registry's bound. While it
// waits here the forking thread holds, in this order, vorn_global_lock_r and
// vorn_logger_lock (those the logger's handler got within its bound), the
// registry's mutex and the listed loops' and monitors' mutexes it got, and
// any lock its own caller holds (vorn_global_lock_r above all). The holder
// of g_http_timing_lock needs none of them: under it an entry or the close
// only allocates, opens the file and writes it (or standard error's buffer;
// an entry's part-written bytes are cut back off with ftruncate and lseek),
// and takes no lock of the library's (no log line, which would take
// vorn_logger_lock). One stuck in a write is waited for until the bound.
// Set by the fork under way (its prepare runs under the registry's mutex).
bool s_fork_took_lock = false;
// Set by every fork, before its try for the lock and whatever its outcome,
// and so in parent and child alike: the process may share the archive's
// open file with another, which can write between a check of the file and
// the cut it guards, so it never cuts (a part-written entry stops the
// archive). Set at every fork, the archive open or not: the fork cannot
// read the archive's state without the lock it may not get, and a child
// forked before the archive was opened opens the same file by name.
std::atomic<bool> s_shares_file{false};

bool fork_take(void*, const timespec& until) {
    s_shares_file.store(true);
    s_fork_took_lock = pthread_mutex_timedlock(&g_http_timing_lock, &until) == 0;
    return s_fork_took_lock;
}

void fork_give_back(void*) { pthread_mutex_unlock(&g_http_timing_lock); }

// In the child. When the fork did not get the lock, a thread the child does
// not have was opening, writing or closing the archive: the child treats it
// as closed, so its entries are dropped, what the writer held is never
// written, and the file is never reopened (which would truncate the
// parent's archive). The child's run of drops starts anew: its first drop
// is logged, in the child.
void fork_renew(void*) {
    if (!s_fork_took_lock) g_har_closed = true;
    g_har_failing = false;
    sys_mutex_init(&g_http_timing_lock, 0);
}

fork_registry::Entry s_fork_entry;

struct HttpTimingCleanup {
    HttpTimingCleanup() {
        s_fork_entry.take = &fork_take;
        s_fork_entry.give_back = &fork_give_back;
        s_fork_entry.renew = &fork_renew;
        s_fork_entry.last = true;
        fork_registry::add(&s_fork_entry);
    }
    ~HttpTimingCleanup() { HttpTiming::close_archive(); }
};

HttpTimingCleanup g_http_timing_cleanup VORN_LOAD_STEP(load_order::HTTP_ARCHIVE);

// The header block as the archive may show it.
void write_headers(JsonWriter& w, const HttpHeader2& hdr) {
    w.array_begin();
    for (const auto& h : hdr) {
        const std::string v = http_detail::censored_value(h.first, h.second);
        w.object_begin().key("name").value(h.first.c_str(), h.first.size());
        w.key("value").value(v.c_str(), v.size()).object_end();
    }
    w.array_end();
}

std::string censored_response_text(const HttpResponse2& rsp) {
    HttpResponse2 copy(rsp);
    for (const auto& h : rsp.header())
        if (http_detail::is_credential_header(h.first))
            copy.header().set_helper(h.first, http_detail::censored_value(h.first, h.second));
    std::ostringstream os;
    // A failed allocation throws instead of leaving a cut text.
    os.exceptions(std::ios::badbit);
    os << copy;
    return os.str();
}

// One entry, made apart from the archive: an allocation that fails while it
// is made leaves the archive as it was, never half an entry in it.
std::string har_entry_text(const HttpTimingData& t) {
    JsonStringWriter w;
    w << t;
    return w.json();
}

// What became of an entry: written; dropped without a line (a closed
// archive, a drop in a run of failures already logged); dropped after its
// write failed; dropped in a forked child before its parent wrote the
// archive's opening; or its part kept and the archive stopped.
enum class EntryEnd { WRITTEN, CLOSED, DROPPED, UNOPENED, STOPPED };

// After an entry's write that stopped part-way, in a process that never
// forked (no other process shares its open file): cuts the file back to
// where the entry began (its offset and the file's size both just past the
// entry, so nothing written through another open of the file before the
// check is cut), and sets the offset back there (a cut alone would leave a
// hole of NUL bytes under the next write). False when the file
// cannot be cut so, or another writer wrote between the cut and the seek.
bool cut_back(int fd, off_t start, pid_t began, size_t written) {
    if (start < 0 || ::getpid() != began) return false;
    const off_t end = start + static_cast<off_t>(written);
    struct stat st;
    if (::lseek(fd, 0, SEEK_CUR) != end || ::fstat(fd, &st) != 0 || st.st_size != end ||
        ::ftruncate(fd, start) != 0 || ::lseek(fd, start, SEEK_SET) != start)
        return false;
    // Another writer between the cut and the seek: its bytes stay, and the
    // shared offset goes past them (its next write must not land on them).
    if (::fstat(fd, &st) != 0 || st.st_size != start) {
        ::lseek(fd, 0, SEEK_END);
        return false;
    }
    return true;
}

// Under g_http_timing_lock. The archive never keeps part of an entry: an
// entry whose write fails is dropped, the writer's state going back to
// what it was before it (a dropped first entry takes the opening with it,
// which the next entry of the opening process writes again); when its write
// stopped part-way and the part may not be cut off (the process forked, or
// is a forked child) or cannot be, the archive stops: no further entries,
// no closing, the file left as it is. *err: the write's error number.
EntryEnd write_entry(const std::string& entry, int* err) {
    if (g_har_closed) return EntryEnd::CLOSED;
    HarWriter::Mark before = HarWriter::kStart;
    if (g_har_writer != nullptr && g_har_writer->at_start() && ::getpid() != g_har_opener) {
        // A forked child's writer, its parent's first entry dropped before
        // the fork. Only the parent writes the opening (a child's would be a
        // second one), with its next entry in one write: once the shared
        // offset is past 0 both are in the file (or their part is, and the
        // parent, which forked and so never cuts it, stops the archive), and
        // the child's entries follow them. Until then the child's
        // entries are dropped.
        const int fd = g_har_writer->fd();
        if (fd < 0 || ::lseek(fd, 0, SEEK_CUR) <= 0) {
            if (g_har_failing) return EntryEnd::CLOSED;
            g_har_failing = true;
            return EntryEnd::UNOPENED;
        }
        g_har_writer->after_first_entry(entry.size());
    }
    if (g_har_writer == nullptr) {
        open_archive(entry.size());
    } else if (g_har_writer->at_start()) {
        g_har_writer->begin_archive(entry.size());
    } else {
        before = g_har_writer->mark();
        g_har_writer->reserve(1 + entry.size());
    }
    HarWriter& w = *g_har_writer;
    w.write_value_helper(entry.data(), entry.size());
    // Where the entry (with the opening, at the first) begins, and in which
    // process: unknown (-1) where the descriptor cannot seek.
    const off_t start = w.fd() >= 0 ? ::lseek(w.fd(), 0, SEEK_CUR) : -1;
    const pid_t began = ::getpid();
    size_t written = 0;
    *err = w.deliver(&written);
    if (*err == 0) {
        g_har_failing = false;
        w.give_back_room();
        return EntryEnd::WRITTEN;
    }
    // The mark is read under the lock: a fork on another thread from here on
    // waits for the lock, or its child treats the archive as closed, so no
    // process forked after this read writes into the file before the cut.
    if (written != 0 && (s_shares_file.load() || !cut_back(w.fd(), start, began, written))) {
        g_har_closed = true;
        delete g_har_writer;
        g_har_writer = nullptr;
        return EntryEnd::STOPPED;
    }
    w.rewind(before);
    w.give_back_room();
    if (g_har_failing) return EntryEnd::CLOSED;  // dropped, the run already logged
    g_har_failing = true;
    return EntryEnd::DROPPED;
}

}  // namespace

void HttpTimingData::print_har_entry() {
    const std::string entry = har_entry_text(*this);
    int err = 0;
    EntryEnd end = EntryEnd::CLOSED;
    {
        ScopedLock<pthread_mutex_t> guard(g_http_timing_lock);
        end = write_entry(entry, &err);
    }
    // Logged without the archive's lock, which a fork takes after the
    // logger's.
    if (end == EntryEnd::DROPPED)
        VORN_ERROR("HTTP_TIMING: archive entry dropped, write failed E:" << err);
    else if (end == EntryEnd::UNOPENED)
        VORN_ERROR("HTTP_TIMING: archive entry dropped, archive not yet opened");
    else if (end == EntryEnd::STOPPED)
        VORN_ERROR("HTTP_TIMING: archive stopped, an entry's write failed part-way E:" << err);
}

JsonWriter& operator<<(JsonWriter& w, const HttpTimingData& t) {
    char date[64] = "";
    char zone[16] = "";
    struct tm tmv;
    const time_t created = t.m_req_time;
    if (sys_localtime::local(created, &tmv)) {
        std::strftime(date, sizeof(date), "%FT%T", &tmv);
        std::strftime(zone, sizeof(zone), "%z", &tmv);
    }
    char started[96];
    std::snprintf(started, sizeof(started), "%s.%.3d%s", date,
                  static_cast<int>(t.m_req_time_us / 1000), zone);
    w.object_begin();
    w.key("startedDateTime").value(started);
    w.key("time").value(static_cast<int64_t>(t.duration()));
    w.key("request").object_begin();
    w.key("method").value(t.m_method.c_str(), t.m_method.size());
    w.key("url").value(t.m_url.c_str(), t.m_url.size());
    if (t.m_req != nullptr) {
        std::ostringstream v;
        v << t.m_req->version();
        const std::string version = v.str();
        w.key("httpVersion").value(version.c_str(), version.size());
        w.key("headers");
        write_headers(w, t.m_req->header());
        w.key("bodySize").value(static_cast<uint64_t>(t.m_req->body().size()));
    }
    w.object_end();
    w.key("response");
    if (t.m_rsp != nullptr) {
        const std::string text = censored_response_text(*t.m_rsp);
        w.value(text.c_str(), text.size());
    } else {
        w.object_begin();
        w.key("status").value(static_cast<uint32_t>(t.m_status));
        w.key("statusText").value(t.m_reason.c_str(), t.m_reason.size());
        w.object_end();
    }
    w.key("timings").object_begin();
    w.key("connect").value(static_cast<int64_t>(t.connect_duration()));
    w.key("send").value(static_cast<int64_t>(t.request_sent_duration()));
    w.key("wait").value(static_cast<int64_t>(t.response_recvd_duration()));
    w.key("receive").value(static_cast<int64_t>(t.body_duration()));
    w.object_end();
    if (t.m_connection_error != 0) {
        const std::string c = "connection err: " + std::to_string(t.m_connection_error);
        w.key("comment").value(c.c_str(), c.size());
    }
    w.object_end();
    return w;
}

void HttpTiming::close_archive() {
    ScopedLock<pthread_mutex_t> guard(g_http_timing_lock);
    g_har_closed = true;
    if (g_har_writer != nullptr && g_har_opener == ::getpid()) {
        // Every entry dropped: the opening again (in the room the first entry
        // had), so that the file is whole.
        if (g_har_writer->at_start()) g_har_writer->begin_archive(0);
        g_har_writer->array_end();
        g_har_writer->object_end();
        g_har_writer->flush();
        delete g_har_writer;
        g_har_writer = nullptr;
    }
}

}  // namespace vorn
