// The descriptor table behind a timed dispatch call, kept as one epoll set
// plus a handler table. Table changes take m_lock and update the set at
// once; dispatch holds the turn (one dispatching thread at a time), waits
// in epoll_wait without a lock, takes m_lock once to look up the reported
// handlers and calls them without either lock. A pass whose handler forked
// ends in the child.
#include "private/delivery/Dispatcher.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

#include "vorn/sys/vorn_sys_errno.h"

namespace Tervane {
namespace Quillora {

namespace {
// A readiness report carries the descriptor and the low half of its
// registration's sequence number.
uint64_t dispatcher_report_key(vorn::sys_socket_t fd, uint64_t seq) {
    return (seq << 32) | static_cast<uint32_t>(fd);
}

int dispatcher_create_epoll() { return ::epoll_create1(EPOLL_CLOEXEC); }
}  // namespace

Dispatcher::Dispatcher()
    : m_epoll_fd(dispatcher_create_epoll()), m_epoll_error(m_epoll_fd < 0 ? errno : 0) {}

Dispatcher::~Dispatcher() {
    if (m_epoll_fd >= 0) ::close(m_epoll_fd);
}

bool Dispatcher::add_fd(vorn::sys_socket_t fd, DispatchHandler handler) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_entries.count(fd)) return false;
    const uint64_t seq = ++m_next_seq;
    struct epoll_event event = {};
    event.events = EPOLLIN;
    event.data.u64 = dispatcher_report_key(fd, seq);
    // A descriptor epoll refuses stays in the table and is never reported,
    // as a poll would never find it readable.
    if (m_epoll_fd >= 0) ::epoll_ctl(m_epoll_fd, EPOLL_CTL_ADD, fd, &event);
    m_entries.emplace(fd, std::make_shared<Entry>(fd, seq, std::move(handler)));
    m_count.store(m_entries.size(), std::memory_order_relaxed);
    return true;
}

bool Dispatcher::remove_fd(vorn::sys_socket_t fd) {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_entries.find(fd);
    if (it == m_entries.end()) return false;
    // Fails harmlessly when the descriptor was already closed: closing it
    // took it out of the set.
    if (m_epoll_fd >= 0) ::epoll_ctl(m_epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    it->second->live.store(false, std::memory_order_release);
    m_entries.erase(it);
    m_count.store(m_entries.size(), std::memory_order_relaxed);
    return true;
}

size_t Dispatcher::size() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_entries.size();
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

void Dispatcher::collect_ready(int reported) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (int i = 0; i < reported; ++i) {
            const struct epoll_event& event = m_events[static_cast<size_t>(i)];
            // Readable or in error, as a poll reports it; a hang-up alone
            // is not readable.
            if ((event.events & (EPOLLIN | EPOLLERR)) == 0) continue;
            const uint64_t key = event.data.u64;
            auto it = m_entries.find(static_cast<vorn::sys_socket_t>(static_cast<uint32_t>(key)));
            if (it == m_entries.end()) continue;
            if (dispatcher_report_key(it->second->fd, it->second->seq) != key) continue;
            m_ready.push_back(it->second);
        }
    }
    std::sort(m_ready.begin(), m_ready.end(),
              [](const EntryPtr& a, const EntryPtr& b) { return a->seq < b->seq; });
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
        bool in_child = false;
        ~Turn() {
            d->m_ready.clear();  // drops the removed handlers' last copies
            // The turn's lock may be held for ever in a forked child.
            if (!in_child) d->end_turn();
        }
    } turn{this};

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
    if (m_epoll_fd < 0)
        return Error(Error::ZQ_E_INVAL, "Poll returned error " + std::to_string(m_epoll_error));
    // Room for every registered descriptor, and for some added during the
    // wait, so one call reports all that are ready.
    const size_t registered = m_count.load(std::memory_order_relaxed);
    if (m_events.size() <= registered) m_events.resize(registered + registered / 4 + 16);
    const int reported =
        ::epoll_wait(m_epoll_fd, m_events.data(),
                     static_cast<int>(std::min<size_t>(m_events.size(), INT_MAX)), wait_ms);
    if (reported < 0)
        return Error(Error::ZQ_E_INVAL,
                     "Poll returned error " + std::to_string(vorn::sys_get_socket_errno(-1)));
    if (reported == 0) return Error::NoError;
    collect_ready(reported);
    for (const EntryPtr& entry : m_ready) {
        // Removed since the wait, by a handler of this pass or another thread.
        if (!entry->live.load(std::memory_order_acquire)) continue;
        entry->handler(entry->fd);  // its error is not examined
        // A callback forked and this is the child: the descriptors are the
        // parent's too, and a handler would take the parent's data and
        // wake-up bytes. The pass ends here.
        if (vorn::sys_fork_generation() != m_generation) {
            turn.in_child = true;
            return Error::NoError;
        }
    }
    return Error::NoError;
}

}  // namespace Quillora
}  // namespace Tervane
