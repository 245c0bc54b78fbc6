// vorn_EpollSocketManager: the event loops' socket readiness manager over
// level-triggered epoll.
//
// Owns: the epoll descriptor, one registration record per watched descriptor
// (its read and write callbacks with their closures), the array of events of
// the last wait and the records removed since the last dispatch (kept alive
// until that dispatch ends, so a callback running for one of them can still
// read it). Events name a record by descriptor and generation, never by
// address: an event for a record no longer in the table (removed, or its
// descriptor closed first while a duplicate keeps the open file and its
// events alive) is ignored, so every removed record goes with the next pass.
// Threads: none of its own and no lock; its loop serialises every call (the
// owner thread, or the process-wide recursive lock of a locking loop, which
// is released only around poll()).
// Removal allocates nothing (removed records are linked through
// themselves), so a loop's destruction cannot fail.
// Must not: be copied, or run poll()/dispatch() from inside one of its own
// callbacks; it never closes a watched descriptor.
#pragma once

#include <sys/epoll.h>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <unordered_map>
#include <vector>

#include "vorn/sys/vorn_sys_socket.h"
#include "vorn/sys/vorn_sys_time.h"

namespace vorn {

// The readiness callback: descriptor, the loop's time in whole seconds, closure.
typedef void (*SocketManagerCB)(sys_socket_t sock, sys_time_t now, void* closure);

// The registration record of one descriptor.
class EpollData {
public:
    enum { OP_READ = 1, OP_WRITE = 2, OP_BOTH = 3 };

    EpollData(sys_socket_t fd) : m_fd(fd) {}
    EpollData(const EpollData&) = delete;
    EpollData& operator=(const EpollData&) = delete;

    // Adds one direction (OP_READ or OP_WRITE) to the epoll set: 0, 22 for a
    // bad descriptor or operation, 17 when that direction is already set, or
    // the epoll_ctl errno (nothing changes then).
    int watch(int epfd, int op, SocketManagerCB cb, void* arg);
    // Drops OP_READ, OP_WRITE or OP_BOTH; `affected` gets 1 for a dropped
    // read and 4 for a dropped write callback. An epoll_ctl failure is logged
    // and returned, leaving the record as it was.
    int unwatch(int epfd, int op, uint32_t* affected);
    // Forgets both directions without asking the kernel (whose set no longer
    // holds the descriptor); `affected` as for unwatch.
    void forget(uint32_t* affected);
    // Runs the callbacks for the reported events: write first, then read
    // (re-read after the write callback). Any flag beyond EPOLLIN/EPOLLOUT
    // counts as both. Stops after the write callback when `*alive` turned
    // false (the callback destroyed the manager and this record with it).
    void invoke(sys_time_t curr_time, uint32_t which_events, const bool* alive = nullptr) const;
    bool is_being_watched(int op) const;

    sys_socket_t fd() const { return m_fd; }
    // The epoll data word of this record's events: the descriptor in the
    // high half, the generation its manager gave the record in the low half.
    uint64_t tag() const {
        return static_cast<uint64_t>(static_cast<uint32_t>(m_fd)) << 32 | m_generation;
    }

private:
    friend class EpollSocketManager;

    sys_socket_t m_fd;
    uint32_t m_generation = 0;
    // The next removed record waiting for the end of a dispatch.
    EpollData* m_next_removed = nullptr;
    SocketManagerCB m_read_callback = nullptr;
    void* m_read_closure = nullptr;
    SocketManagerCB m_write_callback = nullptr;
    void* m_write_closure = nullptr;
};

class EpollSocketManager {
public:
    // Creates the epoll descriptor; when that fails the process ends with
    // status 1 after a PANIC line.
    EpollSocketManager();
    // Frees every record; registrations left are reported at WARN, never
    // called, and their descriptors stay open.
    ~EpollSocketManager();
    EpollSocketManager(const EpollSocketManager&) = delete;
    EpollSocketManager& operator=(const EpollSocketManager&) = delete;

    // Waits at most `ms_to_wait` ms (negative: no limit) for at most 64
    // events; 0 also for a time-out or an interrupted wait, else the errno.
    int poll(int ms_to_wait);
    // Runs the callbacks of the events collected by poll(), in kernel order.
    void dispatch(sys_time_t curr_time);

    int add_read_notify(sys_socket_t s, SocketManagerCB cb, void* closure) {
        return add_notify(s, EpollData::OP_READ, cb, closure);
    }
    int add_write_notify(sys_socket_t s, SocketManagerCB cb, void* closure) {
        return add_notify(s, EpollData::OP_WRITE, cb, closure);
    }
    void remove_read_notify(sys_socket_t s) { remove_notify(s, EpollData::OP_READ); }
    void remove_write_notify(sys_socket_t s) { remove_notify(s, EpollData::OP_WRITE); }
    void remove(sys_socket_t s) { remove_notify(s, EpollData::OP_BOTH); }
    bool is_read_notify_set(sys_socket_t s) const { return is_notify_set(s, EpollData::OP_READ); }
    bool is_write_notify_set(sys_socket_t s) const { return is_notify_set(s, EpollData::OP_WRITE); }

    size_t input_size() const { return m_reader_count; }
    size_t output_size() const { return m_writer_count; }
    // Writes nothing: the epoll manager has no state worth printing.
    std::ostream& print_state(std::ostream& os) const { return os; }
    // No effect: epoll reports exceptional conditions to both callbacks.
    void use_write_notify_as_except(bool) {}

private:
    typedef std::unordered_map<int, EpollData*> watch_list_t;
    typedef std::vector<struct epoll_event> ready_list_t;

    // 0 or the registration's error; an allocation failure passes on, the
    // manager left as it was.
    int add_notify(sys_socket_t s, int which, SocketManagerCB cb, void* closure);
    void remove_notify(sys_socket_t s, int which);
    bool is_notify_set(sys_socket_t s, int which) const;
    void erase_delete_list();

    bool* m_still_valid = nullptr;
    int m_epfd = -1;
    size_t m_reader_count = 0;
    size_t m_writer_count = 0;
    watch_list_t m_watch_list;
    ready_list_t m_ready_list;
    // The records removed since the last dispatch, most recent first.
    EpollData* m_delete_list = nullptr;
    // The generation of the next record made: a record that replaces a
    // removed one of the same descriptor never answers the old one's events.
    uint32_t m_next_generation = 1;
};

}  // namespace vorn
