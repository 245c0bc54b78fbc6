// vorn_Atomic: the framework's atomic integer, a thin wrapper over
// std::atomic with the names the framework code uses. Any thread; every
// operation is sequentially consistent.
#pragma once

#include <atomic>

namespace vorn {

template <typename T>
class atomic {
public:
    constexpr atomic(T value = T()) noexcept : m_value(value) {}
    atomic(const atomic&) = delete;
    atomic& operator=(const atomic&) = delete;

    // Stores `desired` when the value is `expected`; returns the value found
    // (equal to `expected` exactly when the store happened).
    T compare_and_swap(T expected, T desired) noexcept {
        m_value.compare_exchange_strong(expected, desired);
        return expected;
    }
    // Stores `value` and returns the value it replaced.
    T get_and_set(T value) noexcept { return m_value.exchange(value); }
    // Reading loads the value.
    operator T() const noexcept { return m_value.load(); }

private:
    std::atomic<T> m_value;
};

}  // namespace vorn
