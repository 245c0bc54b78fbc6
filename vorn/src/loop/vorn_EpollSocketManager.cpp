// vorn_EpollSocketManager: registration records, the epoll wait and the
// dispatch of ready descriptors for the event loops.
//
// Owns: the epoll descriptor and the records (see the header).
// Threads: whoever its loop lets in; nothing here locks.
// Must not: free a removed record before the end of the next dispatch, run
// an event whose tag names no record in the table, touch the manager after a
// callback destroyed it, or allocate while removing.
#include "vorn/loop/vorn_EpollSocketManager.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "vorn/log/vorn_Logger.h"
#include "vorn/sys/vorn_sys_errno.h"

namespace vorn {

namespace {

constexpr int kMaxEventsPerWait = 64;
// Bits reported through unwatch's `affected`.
constexpr uint32_t kAffectedRead = 1;
constexpr uint32_t kAffectedWrite = 4;

const char* unwatch_text(int op) {
    switch (op) {
        case EpollData::OP_READ:
            return "EpollData::unwatch - OP_READ epoll_ctl failed err:";
        case EpollData::OP_WRITE:
            return "EpollData::unwatch - OP_WRITE epoll_ctl failed err:";
        default:
            return "EpollData::unwatch - OP_BOTH epoll_ctl failed err:";
    }
}

}  // namespace

int EpollData::watch(int epfd, int op, SocketManagerCB cb, void* arg) {
    if (epfd < 0 || (op != OP_READ && op != OP_WRITE)) return SYS_ERROR_EINVAL;
    const bool reading = op == OP_READ;
    if ((reading ? m_read_callback : m_write_callback) != nullptr) return SYS_ERROR_EEXIST;
    const bool other_set = (reading ? m_write_callback : m_read_callback) != nullptr;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT;
    if (!other_set) ev.events = reading ? EPOLLIN : EPOLLOUT;
    ev.data.u64 = tag();
    if (::epoll_ctl(epfd, other_set ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, m_fd, &ev) != 0)
        return sys_get_errno(-1);
    if (reading) {
        m_read_callback = cb;
        m_read_closure = arg;
    } else {
        m_write_callback = cb;
        m_write_closure = arg;
    }
    return 0;
}

int EpollData::unwatch(int epfd, int op, uint32_t* affected) {
    *affected = 0;
    if (epfd < 0) return SYS_ERROR_EINVAL;
    if (op != OP_READ && op != OP_WRITE && op != OP_BOTH) return 0;
    epoll_event ev{};
    ev.data.u64 = tag();
    int rc;
    if (op == OP_READ && m_write_callback != nullptr) {
        ev.events = EPOLLOUT;
        rc = ::epoll_ctl(epfd, EPOLL_CTL_MOD, m_fd, &ev);
    } else if (op == OP_WRITE && m_read_callback != nullptr) {
        ev.events = EPOLLIN;
        rc = ::epoll_ctl(epfd, EPOLL_CTL_MOD, m_fd, &ev);
    } else {
        rc = ::epoll_ctl(epfd, EPOLL_CTL_DEL, m_fd, &ev);
    }
    if (rc != 0) {
        const int err = sys_get_errno(-1);
        VORN_ERROR(unwatch_text(op) << err);
        return err;
    }
    if (op != OP_WRITE) {
        if (m_read_callback != nullptr) *affected |= kAffectedRead;
        m_read_callback = nullptr;
        m_read_closure = nullptr;
    }
    if (op != OP_READ) {
        if (m_write_callback != nullptr) *affected |= kAffectedWrite;
        m_write_callback = nullptr;
        m_write_closure = nullptr;
    }
    return 0;
}

void EpollData::forget(uint32_t* affected) {
    *affected = (m_read_callback != nullptr ? kAffectedRead : 0) |
                (m_write_callback != nullptr ? kAffectedWrite : 0);
    m_read_callback = m_write_callback = nullptr;
    m_read_closure = m_write_closure = nullptr;
}

void EpollData::invoke(sys_time_t curr_time, uint32_t which_events, const bool* alive) const {
    bool readable = (which_events & EPOLLIN) != 0;
    bool writable = (which_events & EPOLLOUT) != 0;
    if ((which_events & ~static_cast<uint32_t>(EPOLLIN | EPOLLOUT)) != 0)
        readable = writable = true;
    if (writable && m_write_callback != nullptr) {
        m_write_callback(m_fd, curr_time, m_write_closure);
        if (alive != nullptr && !*alive) return;
    }
    if (readable) {
        const SocketManagerCB cb = m_read_callback;
        if (cb != nullptr) cb(m_fd, curr_time, m_read_closure);
    }
}

bool EpollData::is_being_watched(int op) const {
    switch (op) {
        case OP_READ:
            return m_read_callback != nullptr;
        case OP_WRITE:
            return m_write_callback != nullptr;
        case OP_BOTH:
            return m_read_callback != nullptr || m_write_callback != nullptr;
        default:
            return false;
    }
}

EpollSocketManager::EpollSocketManager() {
    m_epfd = ::epoll_create(1);
    if (m_epfd < 0) {
        VORN_PANIC("Failed to create epoll fd, error: " << sys_get_errno(-1));
        std::exit(1);
    }
}

EpollSocketManager::~EpollSocketManager() {
    erase_delete_list();
    if (m_reader_count != 0 || m_writer_count != 0)
        VORN_WARN("Selector destroyed with subscriptions, program may crash!!");
    ::close(m_epfd);
    m_epfd = -1;
    if (m_still_valid != nullptr) *m_still_valid = false;
    for (auto& entry : m_watch_list) delete entry.second;
}

int EpollSocketManager::add_notify(sys_socket_t s, int which, SocketManagerCB cb, void* closure) {
    watch_list_t::iterator it = m_watch_list.find(s);
    if (it == m_watch_list.end()) {
        // The table's entry is made before the kernel hears of the record:
        // an allocation that fails leaves neither a record nor a descriptor
        // in the epoll set behind.
        std::unique_ptr<EpollData> record(new EpollData(s));
        record->m_generation = m_next_generation++;
        it = m_watch_list.emplace(s, record.get()).first;
        const int rc = record->watch(m_epfd, which, cb, closure);
        if (rc != 0) {
            m_watch_list.erase(it);
            return rc;
        }
        record.release();
    } else {
        const int rc = it->second->watch(m_epfd, which, cb, closure);
        if (rc != 0) return rc;
    }
    if (which == EpollData::OP_READ) ++m_reader_count;
    if (which == EpollData::OP_WRITE) ++m_writer_count;
    return 0;
}

void EpollSocketManager::remove_notify(sys_socket_t s, int which) {
    const watch_list_t::iterator it = m_watch_list.find(s);
    if (it == m_watch_list.end()) return;
    EpollData* record = it->second;
    uint32_t affected = 0;
    const int rc = record->unwatch(m_epfd, which, &affected);
    const bool closed_first = rc == SYS_ERROR_EBADF || rc == ENOENT;
    if (closed_first) {
        // The descriptor was closed (and its number maybe reused) before this
        // removal: the table forgets it, or a new socket with that number
        // could never register. The open file may live on through a duplicate
        // or a child's copy, and then the kernel keeps reporting its events
        // with this record's tag, which names no record from now on.
        record->forget(&affected);
    } else if (rc != 0) {
        return;
    }
    if (affected & kAffectedRead) --m_reader_count;
    if (affected & kAffectedWrite) --m_writer_count;
    if (closed_first || !record->is_being_watched(EpollData::OP_BOTH)) {
        record->m_next_removed = m_delete_list;
        m_delete_list = record;
        m_watch_list.erase(it);
    }
}

bool EpollSocketManager::is_notify_set(sys_socket_t s, int which) const {
    const watch_list_t::const_iterator it = m_watch_list.find(s);
    return it != m_watch_list.end() && it->second->is_being_watched(which);
}

int EpollSocketManager::poll(int ms_to_wait) {
    const size_t n = m_ready_list.size();
    m_ready_list.resize(n + kMaxEventsPerWait);
    for (size_t i = n; i < m_ready_list.size(); ++i) m_ready_list[i] = epoll_event{};
    const int count = ::epoll_wait(m_epfd, &m_ready_list[n], kMaxEventsPerWait, ms_to_wait);
    const int err = count < 0 ? sys_get_errno(-1) : 0;
    m_ready_list.resize(n + (count > 0 ? static_cast<size_t>(count) : 0));
    return err == SYS_ERROR_EINTR ? 0 : err;
}

void EpollSocketManager::dispatch(sys_time_t curr_time) {
    for (size_t i = 0; i < m_ready_list.size(); ++i) {
        // The record the event was reported for, when it is still the one
        // registered for its descriptor; else the event is stale (its record
        // was removed, maybe replaced) and runs nothing.
        const uint64_t tag = m_ready_list[i].data.u64;
        const watch_list_t::const_iterator it =
            m_watch_list.find(static_cast<int>(static_cast<uint32_t>(tag >> 32)));
        if (it == m_watch_list.end() || it->second->tag() != tag) continue;
        const EpollData* record = it->second;
        bool alive = true;
        m_still_valid = &alive;
        try {
            record->invoke(curr_time, m_ready_list[i].events, &alive);
        } catch (...) {
            // A throwing callback ends the pass; the events not yet run are
            // level-triggered and come again with the next wait.
            if (alive) {
                m_still_valid = nullptr;
                m_ready_list.clear();
                erase_delete_list();
            }
            throw;
        }
        if (!alive) return;
        m_still_valid = nullptr;
    }
    m_ready_list.clear();
    erase_delete_list();
}

void EpollSocketManager::erase_delete_list() {
    while (m_delete_list != nullptr) {
        EpollData* record = m_delete_list;
        m_delete_list = record->m_next_removed;
        delete record;
    }
}

}  // namespace vorn
