// BlockingQueue: an unbounded FIFO guarded by its own mutex and condition
// variable; many producers, one or more consumers. The consumer's command
// and event queues.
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
    enum WaitResult { no_timeout, timeout };

    void enqueue(const T& item) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_items.push_back(item);
        }
        m_cv.notify_one();
    }

    // Waits while empty, each wait up to `timeout_ms`; `timeout` (out
    // unchanged) when a wait runs out, else moves the first item into out.
    WaitResult dequeue(long timeout_ms, T& out) {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (m_items.empty()) {
            if (m_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms)) ==
                    std::cv_status::timeout &&
                m_items.empty())
                return timeout;
        }
        out = std::move(m_items.front());
        m_items.pop_front();
        return no_timeout;
    }

    size_t size() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_items.size();
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<T> m_items;
};

}  // namespace Quillora
}  // namespace Tervane
