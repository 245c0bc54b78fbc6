// MD_ReusableContainer: pools of message buffers and field indexes, the
// owning handle through which a message holds one pooled object, and the
// allocator naming the pools a message draws from. A pool may be used from
// any thread; its mutex is a leaf, held only to push or pop its free list.
// The process-wide pools are one per type and process, shared by both
// libraries; each thread keeps a few of their objects in a cache of its own
// (no lock), given back to the pool when the thread ends. Layouts are shared
// by both libraries.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "MD/MD_MsgData.h"
#include "MD/MD_Optimizer.h"

namespace MD {

template <class T>
class ReusableContainer {
public:
    ReusableContainer(std::size_t capacity) : m_perThread(false) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_vFreeList.reserve(capacity);
    }
    // The process-wide pool of T: draws and give-backs go through the calling
    // thread's cache first.
    struct ProcessWideTag {};
    ReusableContainer(std::size_t capacity, ProcessWideTag) : ReusableContainer(capacity) {
        m_perThread = true;
    }
    ~ReusableContainer() {
        std::lock_guard<std::mutex> guard(m_lock);
        for (T* obj : m_vFreeList) delete obj;
        m_vFreeList.clear();
    }
    ReusableContainer(const ReusableContainer&) = delete;
    ReusableContainer& operator=(const ReusableContainer&) = delete;

    // The object given back last, or a new one when none is pooled.
    T* get() {
        T* obj = m_perThread ? takeFromThread() : nullptr;
        if (obj == nullptr) {
            std::lock_guard<std::mutex> guard(m_lock);
            if (!m_vFreeList.empty()) {
                obj = m_vFreeList.back();
                m_vFreeList.pop_back();
            }
        }
        if (obj == nullptr) return new T();
        // Outside the lock: an index may consult the dictionary here.
        prepareDrawn(*obj);
        return obj;
    }

    void giveBack(T* obj) {
        if (m_perThread && keepInThread(obj)) return;
        std::lock_guard<std::mutex> guard(m_lock);
        m_vFreeList.push_back(obj);
    }

    // The process-wide pool of T, created on first use; null once it has
    // been destroyed at process exit.
    static ReusableContainer* processWide();

    // A draw from and a give-back to the process-wide pool as a handle that
    // names no pool makes them: the calling thread's cache first, in one
    // call; once the pool is destroyed, a new T and a delete.
    static T* drawShared();
    static void giveBackShared(T* obj);

private:
    // The calling thread's cache of the process-wide pool's objects: the
    // object kept last (null when it holds none, or once the thread's cache
    // is gone), and keeping one (false when it is full or gone).
    static T* takeFromThread();
    static bool keepInThread(T* obj);

    std::mutex m_lock;
    std::vector<T*> m_vFreeList;
    bool m_perThread;
};

// Defined in libquorvet alone (MD_ProcessState.cpp), which the toolkit's
// copy of this code calls: one pool per type in the process.
template <>
ReusableContainer<MsgData>* ReusableContainer<MsgData>::processWide();
template <>
ReusableContainer<Optimizer>* ReusableContainer<Optimizer>::processWide();
template <>
MsgData* ReusableContainer<MsgData>::takeFromThread();
template <>
Optimizer* ReusableContainer<Optimizer>::takeFromThread();
template <>
bool ReusableContainer<MsgData>::keepInThread(MsgData* obj);
template <>
bool ReusableContainer<Optimizer>::keepInThread(Optimizer* obj);
template <>
MsgData* ReusableContainer<MsgData>::drawShared();
template <>
Optimizer* ReusableContainer<Optimizer>::drawShared();
template <>
void ReusableContainer<MsgData>::giveBackShared(MsgData* obj);
template <>
void ReusableContainer<Optimizer>::giveBackShared(Optimizer* obj);

// Owning handle of one pooled object: exactly the object pointer followed by
// the pool reference (null = the process-wide pool of T), since the consumer
// exchanges handles between the two libraries member by member.
template <class T>
class ReusableContainerWrapper {
public:
    typedef ReusableContainer<T> Container;

    ReusableContainerWrapper(bool bInitialize = true,
                             const std::shared_ptr<Container>& container = nullptr)
        : m_pT(nullptr), m_container(container) {
        // After exit teardown there is no process-wide pool left to draw
        // from: drawShared() then makes a new object.
        if (bInitialize) m_pT = m_container ? m_container->get() : Container::drawShared();
    }
    ~ReusableContainerWrapper() {
        if (m_pT != nullptr) {
            // A handle destroyed after the process-wide pool (by a later exit
            // handler) frees its object instead of touching the dead pool.
            if (m_container)
                m_container->giveBack(m_pT);
            else
                Container::giveBackShared(m_pT);
            m_pT = nullptr;
        }
    }
    ReusableContainerWrapper(const ReusableContainerWrapper&) = delete;
    ReusableContainerWrapper& operator=(const ReusableContainerWrapper&) = delete;

    // The pool the object goes back to; std::logic_error when that is the
    // process-wide pool and it was already destroyed at exit.
    Container& rcInstance() const {
        Container* pool = pool_or_null();
        if (pool == nullptr) throw std::logic_error("process-wide pool already destroyed");
        return *pool;
    }

    void swap(ReusableContainerWrapper& other) {
        std::swap(m_pT, other.m_pT);
        m_container.swap(other.m_container);
    }

    T* get() const { return m_pT; }
    T& operator*() const { return *m_pT; }
    T* operator->() const { return m_pT; }
    bool operator!() const { return m_pT == nullptr; }

private:
    Container* pool_or_null() const {
        return m_container ? m_container.get() : Container::processWide();
    }

    T* m_pT;
    std::shared_ptr<Container> m_container;
};

// The pools a message draws its buffer and index from; a null member means
// the process-wide pool. Messages take it as their `Allocator`.
struct MessageAllocator {
    std::shared_ptr<ReusableContainer<MsgData>> data_container;
    std::shared_ptr<ReusableContainer<Optimizer>> offsets_container;

    MessageAllocator() = default;
    MessageAllocator(std::shared_ptr<ReusableContainer<MsgData>> data,
                     std::shared_ptr<ReusableContainer<Optimizer>> offsets)
        : data_container(std::move(data)), offsets_container(std::move(offsets)) {}

    // Names no pool: the process-wide pools. Defined in libquorvet alone.
    static const MessageAllocator DEFAULT_ALLOCATOR;
};

}  // namespace MD
