// Notify queues and their shared flush-timer thread. push runs on producer
// threads, swap on consumer threads, flush completions on the notify-queue
// timer thread; each takes the queue's m_lock. s_lock guards only the queue
// count and the start and stop of the timer thread.
#include "private/delivery/NotifyQueue.h"

#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "vorn/log/vorn_Logger.h"
#include "vorn/sys/vorn_sys_io.h"
#include "vorn/sys/vorn_sys_tcp.h"

namespace Tervane {
namespace Quillora {

template <class T>
std::mutex NotifyQueue<T>::s_lock;
template <class T>
int NotifyQueue<T>::s_queue_count = 0;
template <class T>
std::atomic<size_t> NotifyQueue<T>::s_message_limit{100};
template <class T>
std::atomic<int> NotifyQueue<T>::s_time_limit_ms{10};

template <class T>
typename NotifyQueue<T>::Service& NotifyQueue<T>::service() {
    static Service* const s = new Service();
    return *s;
}

template <class T>
NotifyQueue<T>::NotifyQueue() : m_timer(service().context), m_alive(std::make_shared<Alive>()) {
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
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_timer.cancel();
        if (m_initialized) {
            vorn::sys_close_socket(m_notify_socket);
            vorn::sys_close_socket(m_drain_socket);
            m_notify_socket = m_drain_socket = -1;
        }
    }
    if (!m_initialized) return;
    std::lock_guard<std::mutex> guard(s_lock);
    if (--s_queue_count == 0) {
        Service& s = service();
        s.context.stop();
        if (s.thread.joinable()) s.thread.join();
        s.context.restart();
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
    const int err = vorn::sys_tcp_pipe_open(&m_notify_socket, &m_drain_socket, false);
    if (err != 0) {
        VORN_ERROR("Unable to open tcp pipe: error " << err);
        return false;
    }
    m_initialized = true;
    return true;
}

template <class T>
void NotifyQueue<T>::init_static() {
    std::lock_guard<std::mutex> guard(s_lock);
    if (s_queue_count == 0) {
        service().thread = std::thread([] {
            auto work = boost::asio::make_work_guard(service().context);
            service().context.run();
        });
    }
    ++s_queue_count;
}

template <class T>
int NotifyQueue<T>::queue_count() {
    std::lock_guard<std::mutex> guard(s_lock);
    return s_queue_count;
}

template <class T>
bool NotifyQueue<T>::push(T&& message) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_queue.empty()) reset_timer();
    m_queue.push(std::move(message));
    if (!m_notified && m_queue.size() >= s_message_limit.load()) return notify();
    return true;
}

template <class T>
void NotifyQueue<T>::reset_timer() {
    m_timer.cancel();
    // Asio saturates the expiry at the clock's limits.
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
bool NotifyQueue<T>::swap(Fifo& queue) {
    std::lock_guard<std::mutex> guard(m_lock);
    queue.swap(m_queue);
    Fifo().swap(m_queue);  // whatever the caller passed in goes
    char buffer[256];
    int read = 0;
    const int err = vorn::sys_read(m_drain_socket, buffer, sizeof(buffer), &read);
    if (err != 0) {
        VORN_ERROR("Unable to drain " << m_drain_socket << ": error " << err);
        return false;
    }
    m_notified = false;
    return true;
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
