// NotifyQueue: a mutex-guarded message queue paired with a loopback socket
// pair whose read end turns readable when the queue holds s_message_limit
// messages or s_time_limit_ms after the first message of a batch. Producers
// (a channel thread, the collector's poll thread) push; consumers (the
// collector's poll thread, the application's thread) swap the batch out.
// All notify queues share one flush-timer thread ("the notify-queue timer
// thread"), started by the first opened queue and joined by the last; its
// io_context and thread are never destroyed, so a queue still open at exit
// (a consumer left running) never meets a destroyed timer service and no
// joinable thread is destroyed. Lock rule: a queue's m_lock and s_lock are
// never held together.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>

#include "private/delivery/Message.h"
#include "vorn/sys/vorn_sys_socket.h"

namespace Tervane {
namespace Quillora {

template <class T>
class NotifyQueue {
public:
    typedef std::queue<T> Fifo;

    NotifyQueue();
    ~NotifyQueue();
    NotifyQueue(const NotifyQueue&) = delete;
    NotifyQueue& operator=(const NotifyQueue&) = delete;

    // Opens the descriptor pair and counts the queue; false when the pair
    // cannot be opened (logged).
    bool init();
    bool init_self();
    void init_static();

    // Appends; false only when a due signal could not be written.
    bool push(T&& message);
    // Hands every pending message to `queue` (passed empty) and consumes the
    // wake-up byte; false when no byte could be read (logged).
    bool swap(Fifo& queue);
    vorn::sys_socket_t get_fd() const;
    bool empty() const;
    size_t size() const;

    static void set_notify_queue_message_limit(size_t limit) { s_message_limit.store(limit); }
    static size_t get_notify_queue_message_limit() { return s_message_limit.load(); }
    static void set_notify_queue_time_limit_ms(int ms) { s_time_limit_ms.store(ms); }
    static int get_notify_queue_time_limit_ms() { return s_time_limit_ms.load(); }
    // Number of opened queues alive (for tests and diagnostics).
    static int queue_count();

private:
    // Lets a flush completion reach its queue only while the queue lives.
    struct Alive {
        std::mutex lock;
        NotifyQueue* queue;
    };

    bool notify();       // m_lock held
    void reset_timer();  // m_lock held
    void on_timer_expire(const boost::system::error_code& error);

    bool m_initialized = false;
    bool m_notified = false;
    boost::asio::steady_timer m_timer;
    vorn::sys_socket_t m_notify_socket = -1;
    vorn::sys_socket_t m_drain_socket = -1;
    mutable std::mutex m_lock;
    Fifo m_queue;
    std::shared_ptr<Alive> m_alive;

    // The shared timer service; built on first use, never destroyed.
    struct Service {
        boost::asio::io_context context;
        std::thread thread;
    };
    static Service& service();

    static std::mutex s_lock;
    static int s_queue_count;
    static std::atomic<size_t> s_message_limit;
    static std::atomic<int> s_time_limit_ms;
};

typedef NotifyQueue<Message::ptr> MsgNotifyQueue;
extern template class NotifyQueue<Message::ptr>;

}  // namespace Quillora
}  // namespace Tervane
