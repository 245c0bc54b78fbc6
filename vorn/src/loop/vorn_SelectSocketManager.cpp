// vorn_SelectSocketManager: registration lists, the select() wait and the
// dispatch of ready entries.
//
// Owns: the entry lists and pending positions (see the header).
// Threads: whoever its loop lets in; nothing here locks.
// Must not: run an entry that was removed after the wait found it ready.
#include "vorn/loop/vorn_SelectSocketManager.h"

#include <sys/select.h>

#include <algorithm>

#include "vorn/sys/vorn_sys_errno.h"

namespace vorn {

// Keeps read and write registrations in lists, waits for them with select() and calls back the
// ready ones. poll() queues iterators to ready entries, and dispatch() then empties those queues,
// so it has work only after a poll(). remove() may be called from a callback in between, and takes
// the entry out of both its list and its queue. The queued iterators rely on the lists keeping
// them valid while other entries come and go.
int SelectSocketManager::add(socket_list* list, sys_socket_t s, SocketManagerCB cb, void* closure) {
    if (list->size() >= MAX_SOCKET_COUNT) return SYS_ERROR_ELIMIT;
    // The cast turns a negative descriptor into a huge value, so one comparison rejects both ends
    // of the range.
    if (static_cast<unsigned>(s) >= static_cast<unsigned>(MAX_SOCKET)) return SYS_ERROR_EINVAL;
    list->push_back(SocketEntry{s, cb, closure});
    return 0;
}

SelectSocketManager::socket_list::const_iterator SelectSocketManager::find(const socket_list& list,
                                                                           sys_socket_t s) {
    return std::find_if(list.begin(), list.end(),
                        [s](const SocketEntry& e) { return e.sock == s; });
}

void SelectSocketManager::remove(socket_list* list, pending_list* pending, sys_socket_t s) {
    const socket_list::iterator it =
        std::find_if(list->begin(), list->end(), [s](const SocketEntry& e) { return e.sock == s; });
    if (it == list->end()) return;
    // Before the list erase, since that invalidates the iterator; a copy left in pending would
    // make dispatch() read a destroyed entry.
    pending->erase(std::remove(pending->begin(), pending->end(), it), pending->end());
    list->erase(it);
}

int SelectSocketManager::poll(int ms_to_wait) {
    fd_set rset, wset, eset;
    FD_ZERO(&rset);
    FD_ZERO(&wset);
    FD_ZERO(&eset);
    const bool use_read = !m_inputs.empty();
    const bool use_write = !m_outputs.empty();
    const bool use_except = use_write && m_copy_write_to_except_fds > 0;
    int nfds = 0;
    for (const SocketEntry& e : m_inputs) {
        FD_SET(e.sock, &rset);
        // select() wants the highest descriptor plus one: 3 and 7 give 8.
        nfds = std::max(nfds, e.sock + 1);
    }
    for (const SocketEntry& e : m_outputs) {
        FD_SET(e.sock, &wset);
        if (use_except) FD_SET(e.sock, &eset);
        nfds = std::max(nfds, e.sock + 1);
    }
    timeval tv{};
    timeval* timeout = nullptr;
    // A negative wait leaves the timeout null and blocks until something is ready; 0 returns at
    // once, and 1500 becomes 1 s and 500000 us.
    if (ms_to_wait >= 0) {
        tv.tv_sec = ms_to_wait / 1000;
        tv.tv_usec = (ms_to_wait % 1000) * 1000;
        timeout = &tv;
    }
    int ready = ::select(nfds, use_read ? &rset : nullptr, use_write ? &wset : nullptr,
                         use_except ? &eset : nullptr, timeout);
    if (ready < 0) {
        const int err = sys_get_errno(-1);
        // An interrupted wait counts as a pass with nothing ready; the sets are not looked at, as
        // their contents are unspecified after a failure.
        return err == SYS_ERROR_EINTR ? 0 : err;
    }
    for (socket_list::iterator it = m_inputs.begin(); ready > 0 && it != m_inputs.end(); ++it) {
        if (FD_ISSET(it->sock, &rset)) {
            m_socket_r_callbacks.push_back(it);
            --ready;
        }
    }
    if (use_write) {
        for (socket_list::iterator it = m_outputs.begin(); ready > 0 && it != m_outputs.end();
             ++it) {
            // A socket found in both sets is queued once, though select() counted it twice; ready
            // then stays above zero and the scan merely runs to the end of the list.
            if (FD_ISSET(it->sock, &wset) || (use_except && FD_ISSET(it->sock, &eset))) {
                m_socket_w_callbacks.push_back(it);
                --ready;
            }
        }
    }
    return 0;
}

void SelectSocketManager::dispatch(sys_time_t curr_time) {
    for (pending_list* pending : {&m_socket_w_callbacks, &m_socket_r_callbacks}) {
        while (!pending->empty()) {
            // Copied and popped before the call, because the callback may remove its own
            // registration and destroy the list entry. Taking from the back runs ready sockets in
            // reverse list order, writers before readers.
            const SocketEntry entry = *pending->back();
            pending->pop_back();
            entry.func_cb(entry.sock, curr_time, entry.closure);
        }
    }
}

std::ostream& SelectSocketManager::print_state(std::ostream& os) const {
    os << "Inputs: ";
    for (const SocketEntry& e : m_inputs) os << e.sock << "|";
    os << "\nOutputs: ";
    for (const SocketEntry& e : m_outputs) os << e.sock << "|";
    return os;
}

// Counts requests: after two enables, one disable leaves the mode on. A disable at zero is
// ignored.
void SelectSocketManager::use_write_notify_as_except(bool enable) {
    if (enable)
        ++m_copy_write_to_except_fds;
    else if (m_copy_write_to_except_fds > 0)
        --m_copy_write_to_except_fds;
}

}  // namespace vorn
