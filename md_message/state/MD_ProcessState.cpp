// MD_ProcessState: every piece of process-wide state of the message library:
// the dictionary pointer and lock, the type table pointer and lock, the
// default allocators, the process-wide pools with their teardown flags, the
// validation walk's report counters and the factories' encoding preference.
// Compiled into libquorvet alone: the toolkit's compiled-in copy of the
// message code leaves these symbols undefined and the dynamic linker binds
// them to libquorvet, which the toolkit links, so the process has exactly one
// of each whatever the compiler does with vague linkage. Objects only; the
// code that uses them lives with its class and takes its locks.
#include "MD/private/MD_ProcessState.h"

#include <atomic>
#include <boost/thread/mutex.hpp>
#include <mutex>

#include "MD/MD_FieldMap.h"
#include "MD/MD_Message.h"
#include "MD/MD_ReusableContainer.h"
#include "MD/MD_TypeMap.h"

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
std::atomic<uint64_t> dictionaryGeneration{0};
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
        if (destroyed()) return nullptr;
        static ProcessWidePool holder;
        return &holder.m_pool;
    }
    static bool destroyed() { return s_destroyed.load(std::memory_order_acquire); }

private:
    ProcessWidePool() : m_pool(1, typename ReusableContainer<T>::ProcessWideTag()) {}
    ~ProcessWidePool() { s_destroyed.store(true, std::memory_order_release); }

    ReusableContainer<T> m_pool;
    static std::atomic<bool> s_destroyed;
};

template <class T>
std::atomic<bool> ProcessWidePool<T>::s_destroyed{false};

// One thread's cache of process-wide pool objects: a draw and a give-back on
// the same thread take no lock. Plain thread-local data (one TLS access, no
// guard); the first object kept registers the clean-up at thread end, which
// gives the objects back to the pool (for the main thread: at exit, before
// the pools are destroyed), or frees them once the pool is gone. A message
// released on that thread later uses the pool directly.
template <class T>
struct ThreadCache {
    static constexpr std::size_t kCapacity = 8;  // messages in flight per thread
    T* objs[kCapacity];
    std::size_t count;
    enum State : unsigned char { kUnused, kActive, kGone } state;

    T* take() { return count != 0 ? objs[--count] : nullptr; }
    bool keep(T* obj);
    void release() {
        state = kGone;  // the give-backs below go to the pool itself
        ReusableContainer<T>* pool = ProcessWidePool<T>::instance();
        // Oldest first, so that the pool hands out the last kept first.
        for (std::size_t i = 0; i < count; ++i) {
            if (pool != nullptr)
                pool->giveBack(objs[i]);
            else
                delete objs[i];
        }
        count = 0;
    }
    // Initial-exec: reached at a fixed offset from the thread pointer, with
    // no call. The caches are a few hundred bytes, well within the static TLS
    // room glibc keeps for libraries loaded later with dlopen.
    [[gnu::tls_model("initial-exec")]] static thread_local ThreadCache t_mine;
};

template <class T>
[[gnu::tls_model("initial-exec")]] thread_local ThreadCache<T> ThreadCache<T>::t_mine = {
    {}, 0, ThreadCache<T>::kUnused};

// Runs the clean-up of both caches when the thread ends.
struct ThreadCacheRelease {
    ~ThreadCacheRelease() {
        if (ThreadCache<MsgData>::t_mine.state == ThreadCache<MsgData>::kActive)
            ThreadCache<MsgData>::t_mine.release();
        if (ThreadCache<Optimizer>::t_mine.state == ThreadCache<Optimizer>::kActive)
            ThreadCache<Optimizer>::t_mine.release();
    }
};

// Registers the clean-up of the calling thread's caches (once per thread).
void releaseAtThreadEnd() {
    static thread_local ThreadCacheRelease release;
    (void)release;
}

template <class T>
bool ThreadCache<T>::keep(T* obj) {
    if (state != kActive) {
        if (state == kGone) return false;
        releaseAtThreadEnd();  // first use on this thread
        state = kActive;
    }
    if (count == kCapacity) return false;
    objs[count++] = obj;
    return true;
}

// The handles' draw: the thread's cache (nothing to lock, no pool to look
// up), else the pool itself; a new object once the pool is gone.
template <class T>
T* drawFromShared() {
    if (!ProcessWidePool<T>::destroyed()) {
        if (T* obj = ThreadCache<T>::t_mine.take()) {
            prepareDrawn(*obj);
            return obj;
        }
    }
    ReusableContainer<T>* pool = ProcessWidePool<T>::instance();
    return pool != nullptr ? pool->get() : new T();
}

// The handles' give-back: the thread's cache, else the pool; deleted once
// the pool is gone.
template <class T>
void giveBackToShared(T* obj) {
    if (!ProcessWidePool<T>::destroyed() && ThreadCache<T>::t_mine.keep(obj)) return;
    ReusableContainer<T>* pool = ProcessWidePool<T>::instance();
    if (pool != nullptr)
        pool->giveBack(obj);
    else
        delete obj;
}

}  // namespace

template <>
MsgData* ReusableContainer<MsgData>::drawShared() {
    return drawFromShared<MsgData>();
}

template <>
Optimizer* ReusableContainer<Optimizer>::drawShared() {
    return drawFromShared<Optimizer>();
}

template <>
void ReusableContainer<MsgData>::giveBackShared(MsgData* obj) {
    giveBackToShared(obj);
}

template <>
void ReusableContainer<Optimizer>::giveBackShared(Optimizer* obj) {
    giveBackToShared(obj);
}

template <>
ReusableContainer<MsgData>* ReusableContainer<MsgData>::processWide() {
    return ProcessWidePool<MsgData>::instance();
}

template <>
ReusableContainer<Optimizer>* ReusableContainer<Optimizer>::processWide() {
    return ProcessWidePool<Optimizer>::instance();
}

template <>
MsgData* ReusableContainer<MsgData>::takeFromThread() {
    return ThreadCache<MsgData>::t_mine.take();
}

template <>
Optimizer* ReusableContainer<Optimizer>::takeFromThread() {
    return ThreadCache<Optimizer>::t_mine.take();
}

template <>
bool ReusableContainer<MsgData>::keepInThread(MsgData* obj) {
    return ThreadCache<MsgData>::t_mine.keep(obj);
}

template <>
bool ReusableContainer<Optimizer>::keepInThread(Optimizer* obj) {
    return ThreadCache<Optimizer>::t_mine.keep(obj);
}

}  // namespace MD
