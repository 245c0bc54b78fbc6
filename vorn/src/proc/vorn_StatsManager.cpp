// vorn_StatsManager: the registry of statistics modules and the report writer.
//
// Owns: the registry record behind impl_p (modules in subscription order, the
// id table with its free list, the output stream and the period start),
// created by the first operation and torn down when it holds no module and no
// file. Threads: any; every operation holds vorn_global_lock_r (recursive)
// for its whole run, so callbacks run under it and may call back in.
// Every running walk (a report or a clear, possibly nested inside a callback)
// registers its cursor; unsubscribe moves a cursor off the entry it removes,
// and teardown waits until no walk runs, so a callback can never leave a
// walk on freed memory.
// Must not: call a callback without the lock held, or free the record while a
// walk is running.
#include "vorn/proc/vorn_StatsManager.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <ext/stdio_filebuf.h>
#include <fstream>
#include <iostream>
#include <iterator>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "vorn/log/vorn_Logger.h"
#include "vorn/sys/internal/vorn_sys_open_regular.h"
#include "vorn/sys/vorn_Lockable.h"
#include "vorn/sys/vorn_sys_errno.h"
#include "vorn/sys/vorn_sys_mutex.h"
#include "vorn/text/vorn_PrintTime.h"

namespace vorn {

namespace {

struct SubEntry {
    unsigned int sid;
    std::string module;
    void* closure;
    bool enabled;
    StatsManager::OnPrintStatsCB print_cb;
    StatsManager::OnClearStatsCB clear_cb;
};

typedef std::list<SubEntry> SubList;

const char kRule[] = "----------------------------------------\n";
const char kJunkMarker[] = "   ----- Anything after this line is junk!! ----- ";

struct StatsManagerImpl {
    StatsManagerImpl() : pid(static_cast<unsigned int>(::getpid())), last_time(::time(nullptr)) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "?%iunknown%i?", static_cast<int>(pid),
                      static_cast<int>(last_time));
        app_name = buf;
    }
    ~StatsManagerImpl() {
        if (file_opened) delete stat_file;
    }

    std::string app_name;
    std::string file_name;
    unsigned int pid;
    std::ostream* stat_file = &std::cout;
    // The file's buffer while file_opened: the one `open` made, or the one
    // over the descriptor a later open of the name gave. A reopen replaces
    // it under the same stream.
    std::unique_ptr<std::filebuf> stat_buf;
    bool file_opened = false;
    bool in_print_stats = false;
    // A report to the file is being written (print_stats(now)).
    bool in_file_report = false;
    time_t last_time;
    SubList subs;
    std::vector<SubList::iterator> subs_by_id;  // a free slot holds subs.end()
    std::vector<int> free_ids;
    // The next-entry cursor of every walk now running, innermost last.
    std::vector<SubList::iterator*> walks;
    // A teardown asked for while a walk ran; done when the last walk ends.
    bool teardown_pending = false;
};

StatsManagerImpl* impl_p = nullptr;

// Called with vorn_global_lock_r held.
StatsManagerImpl* impl() {
    if (impl_p == nullptr) impl_p = new StatsManagerImpl();
    return impl_p;
}

// Frees the record when it holds no module and no file. While a walk runs
// the teardown is only noted; the outermost walk performs it when it ends.
void teardown_if_empty() {
    if (impl_p == nullptr || !impl_p->subs.empty() || impl_p->file_opened) return;
    if (!impl_p->walks.empty()) {
        impl_p->teardown_pending = true;
        return;
    }
    delete impl_p;
    impl_p = nullptr;
}

// Called by a walk's operation after its last use of the record.
void finish_walk(StatsManagerImpl* st) {
    if (!st->walks.empty() || !st->teardown_pending) return;
    st->teardown_pending = false;
    teardown_if_empty();
}

// Calls visit(entry) for every enabled module in order. The cursor is set to
// the following entry before the visit, so the visit may remove any module,
// itself included; it must not touch the entry after its callback ran.
// A callback that throws ends the walk; its cursor is taken out all the
// same, so that no later removal moves a cursor that is gone.
template <class Visit>
void walk_enabled(StatsManagerImpl* st, Visit visit) {
    SubList::iterator next;
    st->walks.push_back(&next);
    struct Unregister {
        StatsManagerImpl* st;
        ~Unregister() { st->walks.pop_back(); }
    } unregister{st};
    for (SubList::iterator it = st->subs.begin(); it != st->subs.end(); it = next) {
        next = std::next(it);
        if (it->enabled) visit(*it);
    }
}

// Ends a walk's operation, also when a callback throws: puts back the
// printing mark it found (a report's) and runs a teardown noted meanwhile.
struct WalkEnd {
    StatsManagerImpl* st;
    bool printing;
    ~WalkEnd() {
        st->in_print_stats = printing;
        finish_walk(st);
    }
};

// The open of the statistics file failed with e: the ERROR line, and the
// error number (EACCES when there is none).
int open_failed(int e, const std::string& name) {
    VORN_ERROR("StatsManager open failed for " << name);
    return e != 0 ? e : SYS_ERROR_EACCESS;
}

// Opens `name` for writing, truncating it, into *buf: 0, or the error
// number after the ERROR line.
int open_stat_file(const std::string& name, std::unique_ptr<std::filebuf>* buf) {
    std::unique_ptr<std::filebuf> f(new std::filebuf);
    errno = 0;
    if (f->open(name, std::ios::out | std::ios::trunc) == nullptr) return open_failed(errno, name);
    *buf = std::move(f);
    return 0;
}

// Opens `name` again after a failed report, emptied, into *buf, with
// vorn_global_lock_r held: only a regular file, and without waiting (a FIFO
// whose reader left would hold the lock for ever). Another kind gives ENXIO
// (EISDIR for a directory), a file whose lease is being broken EAGAIN; 0,
// or the error number after the ERROR line. Reports go to this descriptor,
// which, as the first open's, is left open across exec.
int reopen_stat_file(const std::string& name, std::unique_ptr<std::filebuf>* buf) {
    typedef __gnu_cxx::stdio_filebuf<char> FdBuf;
    // Made before the descriptor: a failed allocation leaves none open.
    std::unique_ptr<FdBuf> f(new FdBuf);
    const int fd = sys_open_regular(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) return open_failed(errno == EWOULDBLOCK ? EAGAIN : errno, name);
    errno = 0;
    *f = FdBuf(fd, std::ios::out);  // owns fd once open
    if (!f->is_open()) {
        const int e = errno;
        ::close(fd);
        return open_failed(e, name);
    }
    *buf = std::move(f);
    return 0;
}

int set_enabled(const std::string& name, bool enabled) {
    ScopedLock<pthread_mutex_t> guard(vorn_global_lock_r);
    int rc = -1;
    const bool all = name == "ALL";
    for (SubEntry& e : impl()->subs) {
        if (all || e.module == name) {
            e.enabled = enabled;
            rc = 0;
        }
    }
    return rc;
}

}  // namespace

int StatsManager::subscribe(const std::string& module, OnPrintStatsCB print_cb,
                            OnClearStatsCB clear_cb, void* closure, unsigned int* sub_id,
                            bool enabled) {
    ScopedLock<pthread_mutex_t> guard(vorn_global_lock_r);
    StatsManagerImpl* st = impl();
    SubList::iterator pos =
        st->subs.insert(st->subs.end(), SubEntry{0, module, closure, enabled, print_cb, clear_cb});
    unsigned int id;
    if (st->free_ids.empty()) {
        id = static_cast<unsigned int>(st->subs_by_id.size());
        st->subs_by_id.push_back(pos);
    } else {
        id = static_cast<unsigned int>(st->free_ids.back());
        st->free_ids.pop_back();
        st->subs_by_id[id] = pos;
    }
    pos->sid = id;
    *sub_id = id;
    return 0;
}

int StatsManager::unsubscribe(unsigned int sid) {
    ScopedLock<pthread_mutex_t> guard(vorn_global_lock_r);
    StatsManagerImpl* st = impl();
    if (sid >= st->subs_by_id.size() || st->subs_by_id[sid] == st->subs.end())
        return SYS_ERROR_EINVAL;
    SubList::iterator it = st->subs_by_id[sid];
    for (SubList::iterator* cursor : st->walks)
        if (*cursor == it) ++*cursor;
    st->subs.erase(it);
    st->subs_by_id[sid] = st->subs.end();
    st->free_ids.push_back(static_cast<int>(sid));
    teardown_if_empty();
    return 0;
}

int StatsManager::enable(const std::string& name) { return set_enabled(name, true); }

int StatsManager::disable(const std::string& name) { return set_enabled(name, false); }

int StatsManager::print_stats(long now, std::ostream& out) {
    ScopedLock<pthread_mutex_t> guard(vorn_global_lock_r);
    StatsManagerImpl* st = impl();
    const WalkEnd end{st, st->in_print_stats};
    st->in_print_stats = true;
    const int delta =
        static_cast<int>(static_cast<uint32_t>(now) - static_cast<uint32_t>(st->last_time));
    bool any = false;
    walk_enabled(st, [&](const SubEntry& e) {
        if (!any) {
            // Decimal whatever base a caller or a callback left the stream in.
            out << st->app_name << ":" << std::to_string(st->pid) << " Statistics - "
                << print_time(static_cast<sys_time_t>(now)) << "[Delta:" << std::to_string(delta)
                << "]\n"
                << kRule;
            any = true;
        }
        out << "Module: " << e.module << "\n";
        e.print_cb(e.sid, out, now, delta, e.closure);
        out << kRule;
    });
    if (any) out << kJunkMarker << std::endl;
    st->last_time = static_cast<time_t>(now);
    return 0;
}

int StatsManager::print_stats(long now) {
    ScopedLock<pthread_mutex_t> guard(vorn_global_lock_r);
    StatsManagerImpl* st = impl();
    if (!st->file_opened) return print_stats(now, std::cout);
    // The same stream stays the output across a reopen, which gives it a
    // new buffer; a report running further out (this one may come from a
    // print callback) never sees a reopen, refused below while it runs.
    std::ostream& file = *st->stat_file;
    // From a print callback of a report to the file: the stream holds that
    // report's bytes. When the file refused some, clearing or reopening here
    // would let it end as written; this one is refused with it instead, and
    // the next report starts the file again.
    const bool nested = st->in_file_report;
    if (nested && file.fail()) return sys_get_errno(EIO);
    // A failed write of an earlier report (a full disk, a size limit) left
    // the stream in error, which would swallow every later report.
    file.clear();
    file.seekp(0);
    if (nested && file.fail()) return sys_get_errno(EIO);
    if (file.fail()) {
        // The refused bytes are still in the stream's buffer and every seek
        // tries to write them first: closing drops them. The file starts
        // again empty (the refused report left it partial). While it does
        // not open, nothing is written; the next report tries again (the
        // closed buffer's seek fails).
        st->stat_buf->close();
        file.clear();
        std::unique_ptr<std::filebuf> buf;
        const int e = reopen_stat_file(st->file_name, &buf);
        if (e != 0) return e;
        file.rdbuf(buf.get());
        st->stat_buf = std::move(buf);
    }
    struct FileReport {
        bool& running;
        const bool was;
        ~FileReport() { running = was; }
    } report{st->in_file_report, nested};
    st->in_file_report = true;
    errno = 0;
    print_stats(now, file);
    return file.fail() ? sys_get_errno(EIO) : 0;
}

int StatsManager::clear_stats() {
    ScopedLock<pthread_mutex_t> guard(vorn_global_lock_r);
    StatsManagerImpl* st = impl();
    st->last_time = ::time(nullptr);
    const long now = static_cast<long>(st->last_time);
    const WalkEnd end{st, st->in_print_stats};
    walk_enabled(st, [now](const SubEntry& e) { e.clear_cb(e.sid, now, e.closure); });
    return 0;
}

int StatsManager::open(const std::string& name) {
    ScopedLock<pthread_mutex_t> guard(vorn_global_lock_r);
    StatsManagerImpl* st = impl();
    if (st->file_opened) {
        VORN_ERROR("StatsManager stats file already opened");
        return SYS_ERROR_EINVAL;
    }
    if (name == "stdout") return 0;
    st->file_name = name.empty() ? "stat/" + st->app_name + ".stat" : name;
    std::unique_ptr<std::filebuf> buf;
    const int e = open_stat_file(st->file_name, &buf);
    if (e != 0) return e;
    VORN_INFO("Stat File opened: " << st->file_name);
    st->stat_file = new std::ostream(buf.get());
    st->stat_buf = std::move(buf);
    st->file_opened = true;
    return 0;
}

int StatsManager::close() {
    ScopedLock<pthread_mutex_t> guard(vorn_global_lock_r);
    StatsManagerImpl* st = impl();
    if (st->file_opened) {
        if (st->in_print_stats) {
            VORN_ERROR("StatsManager::close() currently printing stats");
            return SYS_ERROR_EINVAL;
        }
        delete st->stat_file;
        st->stat_file = &std::cout;
        st->stat_buf.reset();
        st->file_opened = false;
    }
    teardown_if_empty();
    return 0;
}

int StatsManager::set_application_name(const std::string& name) {
    ScopedLock<pthread_mutex_t> guard(vorn_global_lock_r);
    impl()->app_name = name;
    return 0;
}

std::string StatsManager::get_filename() {
    ScopedLock<pthread_mutex_t> guard(vorn_global_lock_r);
    StatsManagerImpl* st = impl();
    return st->file_opened ? st->file_name : std::string("stdout");
}

void StatsManager::print_modules_to_log() {
    ScopedLock<pthread_mutex_t> guard(vorn_global_lock_r);
    for (const SubEntry& e : impl()->subs)
        VORN_INFO("Stats Module:" << e.module << " Enabled: " << (e.enabled ? 1 : 0));
}

int StatsManager::lock() { return pthread_mutex_lock(&vorn_global_lock_r); }

int StatsManager::unlock() { return pthread_mutex_unlock(&vorn_global_lock_r); }

}  // namespace vorn
