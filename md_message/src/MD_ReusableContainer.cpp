// MD_ReusableContainer: the process-wide pools of message buffers and field
// indexes. The pools are defined here only, with
// default visibility, so that when both libraries are loaded the dynamic
// linker binds every caller to one pool per type. Any thread may use them;
// they are created on first use and destroyed at process exit.
#include "MD/MD_ReusableContainer.h"

#include <atomic>

namespace MD {

namespace {

// Holds one process-wide pool and remembers, in storage that outlives static
// destruction, that the pool is gone, so late callers get null instead of a
// destroyed pool.
template <class T>
class ProcessWidePool {
public:
    static ReusableContainer<T>* instance() {
        if (s_destroyed.load(std::memory_order_acquire)) return nullptr;
        static ProcessWidePool holder;
        return &holder.m_pool;
    }

private:
    ProcessWidePool() : m_pool(1) {}
    ~ProcessWidePool() { s_destroyed.store(true, std::memory_order_release); }

    ReusableContainer<T> m_pool;
    static std::atomic<bool> s_destroyed;
};

template <class T>
std::atomic<bool> ProcessWidePool<T>::s_destroyed{false};

}  // namespace

template <>
ReusableContainer<MsgData>* ReusableContainer<MsgData>::processWide() {
    return ProcessWidePool<MsgData>::instance();
}

template <>
ReusableContainer<Optimizer>* ReusableContainer<Optimizer>::processWide() {
    return ProcessWidePool<Optimizer>::instance();
}

}  // namespace MD
