// Notify queues and their shared flush-timer thread. push runs on producer
// threads, swap on consumer threads, flush completions on the notify-queue
// timer thread; each takes the queue's m_lock. The service lock guards only
// the service of this process, its queue count and the start and stop of its
// thread. Dropped messages are destroyed and drop reports logged after
// m_lock is released.
#include "private/delivery/NotifyQueue.h"

#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <optional>
#include <vector>

#include "vorn/log/vorn_Logger.h"
#include "vorn/sys/internal/vorn_sys_cloexec.h"
#include "vorn/sys/vorn_sys_io.h"
#include "vorn/sys/vorn_sys_tcp.h"

namespace Tervane {
namespace Quillora {

namespace {
// Set on the notify-queue timer thread only.
thread_local bool t_on_notify_timer = false;
}  // namespace

template <class T>
std::atomic<size_t> NotifyQueue<T>::s_message_limit{100};
template <class T>
std::atomic<int> NotifyQueue<T>::s_time_limit_ms{10};
template <class T>
std::atomic<size_t> NotifyQueue<T>::s_capacity{DEFAULT_CAPACITY};
template <class T>
std::atomic<uint64_t> NotifyQueue<T>::s_dropped{0};

template <class T>
typename NotifyQueue<T>::Shared& NotifyQueue<T>::shared() {
    static Shared* const s = new Shared();
    return *s;
}

// Inside fork(), in the child: the parent's service is put aside, untouched
// (no allocation here); the child's first queue makes its own.
template <class T>
void NotifyQueue<T>::Shared::in_child(void* self) {
    Shared* s = static_cast<Shared*>(self);
    if (s->current == nullptr) return;
    s->current->forgotten_next = s->forgotten;
    s->forgotten = s->current;
    s->current = nullptr;
}

template <class T>
typename NotifyQueue<T>::Service* NotifyQueue<T>::current_service() {
    Shared& s = shared();
    {
        std::lock_guard<ForkMutex> guard(s.lock);
        if (s.current) return s.current;
    }
    // Made outside the lock, which a fork waits for.
    std::unique_ptr<Service> made = std::make_unique<Service>();
    std::lock_guard<ForkMutex> guard(s.lock);
    if (!s.current) s.current = made.release();
    return s.current;
}

template <class T>
NotifyQueue<T>::NotifyQueue()
    : m_service(current_service()),
      m_timer(m_service->context),
      m_alive(std::make_shared<Alive>()) {
    m_alive->queue = this;
}

template <class T>
NotifyQueue<T>::~NotifyQueue() {
    {
        // A flush completion already under way finishes before this returns;
        // later ones find no queue.
        std::lock_guard<std::mutex> guard(m_alive->lock);
        m_alive->queue = nullptr;
    }
    uint64_t unreported = 0;
    std::string label;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_timer.cancel();
        // A burst still under way is reported with the queue's end.
        unreported = m_burst_dropped;
        if (unreported != 0) label = drop_label();
        if (m_initialized) {
            vorn::sys_close_socket(m_notify_socket);
            vorn::sys_close_socket(m_drain_socket);
            m_notify_socket = m_drain_socket = -1;
        }
    }
    if (unreported != 0) report_drops(unreported, label, s_capacity.load());
    if (!m_initialized) return;
    std::lock_guard<ForkMutex> guard(shared().lock);
    // A service another process runs is never touched here.
    if (m_service != shared().current) return;
    if (--m_service->queues == 0) {
        m_service->context.stop();
        if (m_service->thread.joinable()) m_service->thread.join();
        m_service->context.restart();
    }
}

template <class T>
bool NotifyQueue<T>::init() {
    if (!init_self()) return false;
    init_static();
    return true;
}

template <class T>
bool NotifyQueue<T>::init_self() {
    std::lock_guard<std::mutex> guard(m_lock);
    const int err =
        vorn::sys_tcp_pipe_open(&m_notify_socket, &m_drain_socket, false, vorn::SYS_CLOSE_ON_EXEC);
    if (err != 0) {
        VORN_ERROR("Unable to open tcp pipe: error " << err);
        return false;
    }
    m_initialized = true;
    return true;
}

template <class T>
void NotifyQueue<T>::init_static() {
    std::lock_guard<ForkMutex> guard(shared().lock);
    Service* const service = m_service;
    if (service != shared().current) return;  // inherited from the parent (see the destructor)
    if (service->queues == 0) {
        service->thread = std::thread([service] {
            t_on_notify_timer = true;
            auto work = boost::asio::make_work_guard(service->context);
            service->context.run();
        });
    }
    ++service->queues;
}

template <class T>
bool NotifyQueue<T>::on_timer_thread() {
    return t_on_notify_timer;
}

template <class T>
int NotifyQueue<T>::queue_count() {
    std::lock_guard<ForkMutex> guard(shared().lock);
    return shared().current ? shared().current->queues : 0;
}

template <class T>
void NotifyQueue<T>::set_label(const std::string& label) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_label = label;
}

template <class T>
bool NotifyQueue<T>::push(T&& message) {
    std::vector<T> dropped;  // destroyed after the lock is released; no allocation when empty
    return push(std::move(message), dropped);
}

template <class T>
bool NotifyQueue<T>::push(T&& message, std::vector<T>& dropped) {
    uint64_t report = 0;
    std::string label;
    const size_t capacity = s_capacity.load();
    bool result = true;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        result = append(std::move(message), capacity, s_message_limit.load(), dropped, report);
        if (report != 0) label = drop_label();
    }
    if (report != 0) report_drops(report, label, capacity);
    return result;
}

template <class T>
bool NotifyQueue<T>::push_all(std::vector<T>& messages) {
    std::vector<T> dropped;
    uint64_t report = 0;
    std::string label;
    const size_t capacity = s_capacity.load();
    const size_t limit = s_message_limit.load();
    bool result = true;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (T& message : messages) {
            uint64_t due = 0;
            if (!append(std::move(message), capacity, limit, dropped, due)) result = false;
            report += due;
        }
        if (report != 0) label = drop_label();
    }
    messages.clear();
    if (report != 0) report_drops(report, label, capacity);
    return result;
}

template <class T>
bool NotifyQueue<T>::append(T&& message, size_t capacity, size_t limit, std::vector<T>& dropped,
                            uint64_t& report) {
    // A message that reaches the limit at once is announced now: arming the
    // flush timer for it would only wake the timer thread for nothing (a
    // flush left pending from before finds the queue announced).
    const bool announce_now = !m_notified && m_queue.size() + 1 >= limit;
    if (m_queue.empty() && !announce_now) reset_timer();
    // Keeps the newest: the oldest go, also several after the capacity
    // was lowered.
    const size_t before = dropped.size();
    while (capacity != 0 && m_queue.size() >= capacity) {
        dropped.push_back(std::move(m_queue.front()));
        m_queue.pop();
    }
    if (dropped.size() != before) report = count_drops(dropped.size() - before);
    m_queue.push(std::move(message));
    if (m_notified || m_queue.size() < limit) return true;
    return notify();
}

template <class T>
uint64_t NotifyQueue<T>::count_drops(size_t n) {
    s_dropped.fetch_add(n);
    const auto now = std::chrono::steady_clock::now();
    if (m_burst_dropped == 0) m_burst_report_due = now + DROP_REPORT_INTERVAL;
    m_burst_dropped += n;
    // A burst is reported when it ends (swap); one that goes on, at intervals.
    if (now < m_burst_report_due) return 0;
    const uint64_t count = m_burst_dropped;
    m_burst_dropped = 0;
    return count;
}

template <class T>
std::string NotifyQueue<T>::drop_label() const {
    return m_label.empty() ? "notify queue " + std::to_string(m_drain_socket) : m_label;
}

template <class T>
void NotifyQueue<T>::report_drops(uint64_t count, const std::string& label, size_t capacity) {
    VORN_ERROR("Messages have been dropped at the capacity of " << label << " (" << capacity
                                                                << " messages). count=" << count);
}

template <class T>
void NotifyQueue<T>::reset_timer() {
    // Asio saturates the expiry at the clock's limits; a new expiry cancels
    // the pending wait.
    m_timer.expires_after(std::chrono::milliseconds(s_time_limit_ms.load()));
    std::shared_ptr<Alive> alive = m_alive;
    m_timer.async_wait([alive](const boost::system::error_code& error) {
        std::lock_guard<std::mutex> guard(alive->lock);
        if (alive->queue) alive->queue->on_timer_expire(error);
    });
}

template <class T>
void NotifyQueue<T>::on_timer_expire(const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted) return;
    if (error) {
        VORN_ERROR("Timer error: " << error.message());
        return;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_notified && !m_queue.empty()) notify();
}

template <class T>
bool NotifyQueue<T>::notify() {
    const char byte = 0;
    int written = 0;
    const int err = vorn::sys_write(m_notify_socket, &byte, 1, &written);
    if (err == 0) {
        m_notified = true;
        return true;
    }
    if (err != 11) VORN_ERROR("Unable to notify " << m_drain_socket << ": error " << err);
    return false;
}

template <class T>
bool NotifyQueue<T>::swap(Fifo& queue, size_t max_messages) {
    // Whatever the caller passed in goes, after the lock (an empty queue
    // allocates nothing here).
    std::optional<Fifo> discarded;
    uint64_t report = 0;
    std::string label;
    const size_t capacity = s_capacity.load();
    bool result = true;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!queue.empty()) {
            discarded.emplace();
            discarded->swap(queue);
        }
        if (max_messages == 0 || m_queue.size() <= max_messages) {
            queue.swap(m_queue);
            char buffer[256];
            int read = 0;
            const int err = vorn::sys_read(m_drain_socket, buffer, sizeof(buffer), &read);
            if (err == 0) {
                m_notified = false;
            } else if (err != 11) {
                // 11: no byte waiting, the batch was not yet announced.
                VORN_ERROR("Unable to drain " << m_drain_socket << ": error " << err);
                result = false;
            }
        } else {
            for (size_t i = 0; i < max_messages; ++i) {
                queue.push(std::move(m_queue.front()));
                m_queue.pop();
            }
            // The rest stays announced: the next poll finds it at once.
            if (!m_notified) notify();
        }
        // The burst ends once the queue has room again.
        if (m_burst_dropped != 0 && (capacity == 0 || m_queue.size() <= capacity / 2)) {
            report = m_burst_dropped;
            m_burst_dropped = 0;
            label = drop_label();
        }
    }
    if (report != 0) report_drops(report, label, capacity);
    return result;
}

template <class T>
vorn::sys_socket_t NotifyQueue<T>::get_fd() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_drain_socket;
}

template <class T>
bool NotifyQueue<T>::empty() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_queue.empty();
}

template <class T>
size_t NotifyQueue<T>::size() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_queue.size();
}

template class NotifyQueue<Message::ptr>;

}  // namespace Quillora
}  // namespace Tervane
