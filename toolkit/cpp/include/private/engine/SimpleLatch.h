// SimpleLatch: a count-down latch (count, condition variable, mutex). Any
// thread may count down or wait; counting down below zero does nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace Tervane {
namespace Quillora {

class SimpleLatch {
public:
    explicit SimpleLatch(unsigned count) : m_count(count) {}

    void count_down() {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_count == 0) return;
        if (--m_count == 0) m_cv.notify_all();
    }
    unsigned count() const {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_count;
    }
    void wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [this] { return m_count == 0; });
    }
    // False when the time passed before the count reached zero.
    template <class Rep, class Period>
    bool wait_for(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, timeout, [this] { return m_count == 0; });
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    unsigned m_count;
};

}  // namespace Quillora
}  // namespace Tervane
