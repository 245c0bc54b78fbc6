// BlockingQueue: an unbounded FIFO guarded by its own mutex and condition
// variable; many producers, one or more consumers. The consumer's command
// and event queues. close() is the stop: it wakes every waiting taker at
// once, and a close that comes before a taker waits is seen by it too.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace Tervane {
namespace Quillora {

template <class T>
class BlockingQueue {
public:
    enum WaitResult { no_timeout, timeout, closed };

    // False (the item dropped) once the queue is closed.
    bool enqueue(const T& item) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_closed) return false;
            m_items.push_back(item);
        }
        m_cv.notify_one();
        return true;
    }

    // Waits while empty, each wait up to `timeout_ms`; `timeout` (out
    // unchanged) when a wait runs out, `closed` (out unchanged) at once when
    // the queue is or becomes closed, whatever it still holds; else moves
    // the first item into out.
    WaitResult dequeue(long timeout_ms, T& out) {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_closed && m_items.empty()) {
            if (m_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms)) ==
                    std::cv_status::timeout &&
                !m_closed && m_items.empty())
                return timeout;
        }
        if (m_closed) return closed;
        out = std::move(m_items.front());
        m_items.pop_front();
        return no_timeout;
    }

    // Refuses further items and wakes every taker; what is queued is never
    // handed out and goes with the queue. Idempotent.
    void close() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_closed = true;
        }
        m_cv.notify_all();
    }

    size_t size() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_items.size();
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<T> m_items;
    bool m_closed = false;
};

}  // namespace Quillora
}  // namespace Tervane
