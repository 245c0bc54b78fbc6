// The descriptor table behind a timed dispatch call. Table changes take
// m_lock; dispatch holds the turn (one dispatching thread at a time) and
// polls and calls handlers without either lock.
#include "private/delivery/Dispatcher.h"

#include <algorithm>
#include <chrono>
#include <climits>

#include "vorn/sys/vorn_sys_io.h"

namespace Tervane {
namespace Quillora {

Dispatcher::IteratorPair Dispatcher::find_fd(vorn::sys_socket_t fd) {
    auto fd_it = m_fds_mutable.begin();
    auto handler_it = m_handlers_mutable.begin();
    for (; fd_it != m_fds_mutable.end(); ++fd_it, ++handler_it)
        if (fd_it->sock == fd) break;
    return IteratorPair(fd_it, handler_it);
}

bool Dispatcher::add_fd(vorn::sys_socket_t fd, DispatchHandler handler) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (find_fd(fd).first != m_fds_mutable.end()) return false;
    m_fds_mutable.push_back(vorn::sys_poll_sock_t{fd, vorn::SYS_POLL_READ, 0});
    m_handlers_mutable.push_back(std::move(handler));
    m_fds_updated = true;
    return true;
}

bool Dispatcher::remove_fd(vorn::sys_socket_t fd) {
    std::lock_guard<std::mutex> guard(m_lock);
    IteratorPair at = find_fd(fd);
    if (at.first == m_fds_mutable.end()) return false;
    m_fds_mutable.erase(at.first);
    m_handlers_mutable.erase(at.second);
    m_fds_updated = true;
    return true;
}

size_t Dispatcher::size() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_fds_mutable.size();
}

void Dispatcher::update_fds_pollable() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_fds_updated) return;
    m_fds_for_poll = m_fds_mutable;
    m_handlers_for_poll = m_handlers_mutable;
    m_fds_updated = false;
}

bool Dispatcher::take_turn(int64_t timeout_ms) {
    std::unique_lock<std::mutex> guard(m_turn_lock);
    auto free = [this] { return !m_turn_taken; };
    if (timeout_ms < 0)
        m_turn_free.wait(guard, free);
    else if (!m_turn_free.wait_for(
                 guard, std::chrono::milliseconds(std::min<int64_t>(timeout_ms, INT_MAX)), free))
        return false;
    m_turn_taken = true;
    m_turn_owner = std::this_thread::get_id();
    return true;
}

void Dispatcher::end_turn() {
    {
        std::lock_guard<std::mutex> guard(m_turn_lock);
        m_turn_taken = false;
        m_turn_owner = std::thread::id();
    }
    m_turn_free.notify_one();
}

Error Dispatcher::dispatch(int64_t timeout_ms) {
    {
        // Waiting for its own turn would never end.
        std::lock_guard<std::mutex> guard(m_turn_lock);
        if (m_turn_taken && m_turn_owner == std::this_thread::get_id())
            return Error(Error::ZQ_E_INVAL, "Dispatch called from within a dispatch callback");
    }
    const auto start = std::chrono::steady_clock::now();
    if (!take_turn(timeout_ms)) return Error::NoError;  // another thread took the whole wait
    struct Turn {
        Dispatcher* d;
        ~Turn() { d->end_turn(); }
    } turn{this};

    update_fds_pollable();
    // What the turn took of the wait is deducted; waits beyond the 32-bit
    // range are clamped to the longest finite wait.
    int64_t left_ms = timeout_ms;
    if (timeout_ms > 0) {
        const int64_t waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - start)
                                   .count();
        left_ms = waited >= timeout_ms ? 0 : timeout_ms - waited;
    }
    const int wait_ms = left_ms < 0 ? -1 : left_ms > INT_MAX ? INT_MAX : static_cast<int>(left_ms);
    int ready = 0;
    const int err = vorn::sys_poll(m_fds_for_poll.data(), static_cast<int>(m_fds_for_poll.size()),
                                   &ready, wait_ms);
    if (err != 0) return Error(Error::ZQ_E_INVAL, "Poll returned error " + std::to_string(err));
    for (size_t i = 0; i < m_fds_for_poll.size(); ++i) {
        vorn::sys_poll_sock_t& entry = m_fds_for_poll[i];
        if ((entry.events_ready & vorn::SYS_POLL_READ) == 0) continue;
        entry.events_ready = 0;
        m_handlers_for_poll[i](entry.sock);  // its error is not examined
    }
    return Error::NoError;
}

}  // namespace Quillora
}  // namespace Tervane
