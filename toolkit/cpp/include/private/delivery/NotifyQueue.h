// NotifyQueue: a mutex-guarded message queue paired with a loopback socket
// pair whose read end turns readable when the queue holds s_message_limit
// messages or s_time_limit_ms after the first message of a batch. Producers
// (a channel thread, the collector's poll thread) push; consumers (the
// collector's poll thread, the application's thread) swap the batch out.
// A queue holds at most s_capacity messages: a push into a full queue drops
// the oldest, counts it and reports the burst's count in one ERROR line.
// All notify queues share one flush-timer thread ("the notify-queue timer
// thread"), started by the first opened queue and joined by the last; its
// io_context and thread are never destroyed, so a queue still open at exit
// (a consumer left running) never meets a destroyed timer service and no
// joinable thread is destroyed. A forked child forgets the service it
// inherited (kept, never run, stopped or joined: its thread is the parent's
// and its descriptors are shared with the parent) and its first queue makes
// a service of its own; a queue inherited from the parent belongs to a
// consumer the child forgets, and is never destroyed there. Lock rule: a
// queue's m_lock and the service lock are never held together.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "private/delivery/Message.h"
#include "private/timers/ForkMutex.h"
#include "vorn/sys/vorn_sys_socket.h"

namespace Tervane {
namespace Quillora {

template <class T>
class NotifyQueue {
public:
    typedef std::queue<T> Fifo;
    // Messages a queue holds by default: above any burst that a busy feed
    // or a snapshot completion brings at once (a snapshot releases at most
    // its buffer, 100,000 messages by default; 250,000 is 12 seconds of a
    // feed at 20,000 updates per second), and about 360 MB of decoded
    // messages at most, where a stalled callback used to take all memory.
    static constexpr size_t DEFAULT_CAPACITY = 250000;
    // While a burst of drops lasts, its count is reported at this interval.
    static constexpr std::chrono::seconds DROP_REPORT_INTERVAL{10};

    NotifyQueue();
    ~NotifyQueue();
    NotifyQueue(const NotifyQueue&) = delete;
    NotifyQueue& operator=(const NotifyQueue&) = delete;

    // Opens the descriptor pair and counts the queue; false when the pair
    // cannot be opened (logged).
    bool init();
    bool init_self();
    void init_static();

    // Names the queue in its drop reports ("notify queue <descriptor>" until
    // then).
    void set_label(const std::string& label);

    // Appends; a full queue first drops its oldest message (counted). False
    // only when a due signal could not be written.
    bool push(T&& message);
    // The same, but the dropped messages are appended to `dropped`, handed
    // to the caller after the lock instead of destroyed.
    bool push(T&& message, std::vector<T>& dropped);
    // Appends every message in order under one lock, as that many pushes
    // would; `messages` is left empty. False when a due signal failed.
    bool push_all(std::vector<T>& messages);
    // Hands the pending messages to `queue` (passed empty), at most
    // `max_messages` of them (0: all). Taking all consumes the wake-up byte
    // (none waiting just means the queue was not yet announced); taking part
    // leaves the descriptor readable for the rest. False only when the
    // drain failed for another reason (logged).
    bool swap(Fifo& queue, size_t max_messages = 0);
    vorn::sys_socket_t get_fd() const;
    bool empty() const;
    size_t size() const;

    static void set_notify_queue_message_limit(size_t limit) { s_message_limit.store(limit); }
    static size_t get_notify_queue_message_limit() { return s_message_limit.load(); }
    static void set_notify_queue_time_limit_ms(int ms) { s_time_limit_ms.store(ms); }
    static int get_notify_queue_time_limit_ms() { return s_time_limit_ms.load(); }
    // Messages a queue holds at most; 0 sets no limit.
    static void set_notify_queue_capacity(size_t capacity) { s_capacity.store(capacity); }
    static size_t get_notify_queue_capacity() { return s_capacity.load(); }
    // Messages dropped at the capacity by every queue of the process so far.
    static uint64_t get_notify_queue_dropped_count() { return s_dropped.load(); }
    // Number of opened queues alive in this process (for tests and
    // diagnostics).
    static int queue_count();
    // True on the process's notify-queue timer thread.
    static bool on_timer_thread();

private:
    // Lets a flush completion reach its queue only while the queue lives.
    struct Alive {
        std::mutex lock;
        NotifyQueue* queue;
    };

    bool notify();  // m_lock held
    // One push under m_lock held: drops at the capacity into `dropped`,
    // sets `report` to the drops to report now, announces at the limit.
    bool append(T&& message, size_t capacity, size_t limit, std::vector<T>& dropped,
                uint64_t& report);
    void reset_timer();  // m_lock held
    void on_timer_expire(const boost::system::error_code& error);
    // Counts `n` drops; returns the count to report now (0: none yet).
    uint64_t count_drops(size_t n);  // m_lock held
    std::string drop_label() const;  // m_lock held
    // The ERROR line of a burst's `count` drops; called without m_lock.
    static void report_drops(uint64_t count, const std::string& label, size_t capacity);

    // The shared timer service; one per process, built on first use, never
    // destroyed.
    struct Service {
        boost::asio::io_context context;
        std::thread thread;
        int queues = 0;  // opened queues alive on it
        // In a forked child, the services inherited before it.
        Service* forgotten_next = nullptr;
    };
    // The service lock (ForkMutex) guards `current`, each service's count and
    // the start and stop of its thread; the last queue's destruction joins
    // the thread under it (a fork takes it last).
    struct Shared {
        Shared() : lock(&Shared::in_child, this, true) {}
        static void in_child(void* self);
        ForkMutex lock;
        Service* current = nullptr;  // this process's
        Service* forgotten = nullptr;
    };
    static Shared& shared();
    // This process's service, made on first use.
    static Service* current_service();

    bool m_initialized = false;
    bool m_notified = false;
    // The service the queue's timer is bound to.
    Service* const m_service;
    boost::asio::steady_timer m_timer;
    vorn::sys_socket_t m_notify_socket = -1;
    vorn::sys_socket_t m_drain_socket = -1;
    mutable std::mutex m_lock;
    Fifo m_queue;
    std::shared_ptr<Alive> m_alive;
    std::string m_label;
    // Drops of the running burst not yet reported, and when the burst is
    // next reported if it goes on.
    uint64_t m_burst_dropped = 0;
    std::chrono::steady_clock::time_point m_burst_report_due;

    static std::atomic<size_t> s_message_limit;
    static std::atomic<int> s_time_limit_ms;
    static std::atomic<size_t> s_capacity;
    static std::atomic<uint64_t> s_dropped;
};

typedef NotifyQueue<Message::ptr> MsgNotifyQueue;
extern template class NotifyQueue<Message::ptr>;

}  // namespace Quillora
}  // namespace Tervane
