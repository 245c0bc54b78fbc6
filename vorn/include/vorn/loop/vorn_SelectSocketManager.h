// vorn_SelectSocketManager: a socket readiness manager over select(), with the
// same operations as the epoll manager; a loop uses it only when its manager
// alias names it.
//
// Owns: the read and write registrations in registration order (a descriptor
// may be registered twice), and the registrations found ready by the last
// wait and not yet run.
// Threads: none of its own and no lock; its loop serialises every call.
// Must not: take descriptors of 1024 or above, or more than 1024 entries per
// direction (select()'s fixed sets); it never closes a descriptor.
#pragma once

#include <cstddef>
#include <list>
#include <ostream>
#include <vector>

#include "vorn/loop/vorn_EpollSocketManager.h"

namespace vorn {

struct SocketEntry {
    sys_socket_t sock;
    SocketManagerCB func_cb;
    void* closure;
};

class SelectSocketManager {
public:
    static constexpr size_t MAX_SOCKET_COUNT = 1024;
    static constexpr int MAX_SOCKET = 1024;

    SelectSocketManager() = default;
    SelectSocketManager(const SelectSocketManager&) = delete;
    SelectSocketManager& operator=(const SelectSocketManager&) = delete;

    // 0 also for a time-out or an interrupted wait, else the errno.
    int poll(int ms_to_wait);
    // Every ready write callback (last found first), then every read callback.
    void dispatch(sys_time_t curr_time);

    // 0, 24 when the direction holds 1024 entries, 22 for a descriptor
    // outside 0..1023. Duplicates are accepted.
    int add_read_notify(sys_socket_t s, SocketManagerCB cb, void* closure) {
        return add(&m_inputs, s, cb, closure);
    }
    int add_write_notify(sys_socket_t s, SocketManagerCB cb, void* closure) {
        return add(&m_outputs, s, cb, closure);
    }
    // Removes the first entry of `s` and any pending run of it.
    void remove_read_notify(sys_socket_t s) { remove(&m_inputs, &m_socket_r_callbacks, s); }
    void remove_write_notify(sys_socket_t s) { remove(&m_outputs, &m_socket_w_callbacks, s); }
    void remove(sys_socket_t s) {
        remove_write_notify(s);
        remove_read_notify(s);
    }
    bool is_read_notify_set(sys_socket_t s) const { return find(m_inputs, s) != m_inputs.end(); }
    bool is_write_notify_set(sys_socket_t s) const { return find(m_outputs, s) != m_outputs.end(); }

    size_t input_size() const { return m_inputs.size(); }
    size_t output_size() const { return m_outputs.size(); }
    // "Inputs: " and each read descriptor with "|", then "\nOutputs: " and
    // each write descriptor with "|".
    std::ostream& print_state(std::ostream& os) const;
    // Nesting count: while above 0 exceptional conditions wake write callbacks.
    void use_write_notify_as_except(bool enable);

private:
    typedef std::list<SocketEntry> socket_list;
    typedef std::vector<socket_list::iterator> pending_list;

    static int add(socket_list* list, sys_socket_t s, SocketManagerCB cb, void* closure);
    static void remove(socket_list* list, pending_list* pending, sys_socket_t s);
    static socket_list::const_iterator find(const socket_list& list, sys_socket_t s);

    int m_copy_write_to_except_fds = 0;
    socket_list m_inputs;
    socket_list m_outputs;
    pending_list m_socket_w_callbacks;
    pending_list m_socket_r_callbacks;
};

}  // namespace vorn
