// MD_ProcessState: every piece of process-wide state of the message library:
// the dictionary pointer and lock, the type table pointer and lock, the
// default allocators, the process-wide pools with their teardown flags, the
// validation walk's report counters and the factories' encoding preference.
// Compiled into libquorvet alone: the toolkit's compiled-in copy of the
// message code leaves these symbols undefined and the dynamic linker binds
// them to libquorvet, which the toolkit links, so the process has exactly one
// of each whatever the compiler does with vague linkage. Objects only; the
// code that uses them lives with its class and takes its locks.
#include <atomic>
#include <mutex>

#include <boost/thread/mutex.hpp>

#include "MD/MD_FieldMap.h"
#include "MD/MD_Message.h"
#include "MD/MD_ReusableContainer.h"
#include "MD/MD_TypeMap.h"
#include "MD/private/MD_ProcessState.h"

namespace MD {

std::atomic<MD_FieldMap*> MD_FieldMap::m_instance{nullptr};
boost::mutex MD_FieldMap::m_lock;

MD_TypeMap* MD_TypeMap::s_instance = nullptr;
boost::mutex MD_TypeMap::m_lock;

const MessageAllocator MessageAllocator::DEFAULT_ALLOCATOR{};
const MD_Message::Allocator MD_Message::DEFAULT_ALLOCATOR{};

std::atomic<unsigned> MD_Message::s_badFieldReports[3] = {{0}, {0}, {0}};

namespace process_state {
uint8_t rememberedPreference = PROTOCOLS::MSGT;
std::once_flag initialPreferenceOnce;
uint8_t initialPreference = PROTOCOLS::MSGT;
}  // namespace process_state

namespace {

// Holds one process-wide pool, created on first use, and remembers in
// storage that outlives static destruction that the pool is gone, so late
// callers (exit handlers that destroy messages) get null instead of a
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
