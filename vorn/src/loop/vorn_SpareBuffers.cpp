// vorn_SpareBuffers: the threads' spare buffer slots. Every slot is linked
// into one process-wide list when it is made and never freed: a thread
// claims a free slot (or links a new one) at its first use and gives it
// back, its buffers freed, when it ends, through a key's destructor (not a
// thread_local object's, whose record the C library allocates and keeps in
// the thread's own storage). So a forked child, which lacks the parent's
// other threads and their storage, still finds their slots and buffers
// reachable; they stay taken there, never used. The list grows only to the
// most threads holding a slot at once. Lock-free: a fork finds no lock held.
// Each slot's buffers are used by its holder's thread only.
#include "vorn/loop/internal/vorn_SpareBuffers.h"

#include <pthread.h>

#include <atomic>
#include <memory>

#include "vorn/loop/vorn_TcpConnection2.h"

namespace vorn {
namespace spare_buffers {

namespace {

const size_t MAX_SPARE_CAPACITY = 2 * TcpConnection2::MAX_READ_SIZE;

// Capacity 0: the spare is empty.
struct SpareBuffers {
    DynBuffer read{0};
    DynBuffer write{0};
};

struct Slot {
    // Set while a thread holds the slot.
    std::atomic<bool> taken{true};
    // Fixed once the slot is linked.
    Slot* next = nullptr;
    // The holder's buffers; null while the slot is free.
    SpareBuffers* buffers = nullptr;
};

// Newest first; only ever grows.
std::atomic<Slot*> s_slots{nullptr};

// Plain thread-locals (nothing registered for them): the thread's slot, and
// whether the thread's end gave it back already (a connection closed after
// that frees its buffers itself rather than claiming a slot again).
thread_local Slot* t_slot = nullptr;
thread_local bool t_slot_gone = false;

// Frees the buffers (allocates nothing), then frees the slot for another.
void release_slot(Slot* s) {
    delete s->buffers;
    s->buffers = nullptr;
    s->taken.store(false, std::memory_order_release);
}

void give_back_slot(void* p) {
    t_slot = nullptr;
    t_slot_gone = true;
    release_slot(static_cast<Slot*>(p));
}

// Made once (pthread_once: a child forked while another thread made it makes
// it again); without it (no key left) no thread keeps a slot.
pthread_once_t s_key_once = PTHREAD_ONCE_INIT;
pthread_key_t s_key;
bool s_key_made = false;

void make_key() { s_key_made = pthread_key_create(&s_key, &give_back_slot) == 0; }

Slot* claim_slot() {
    for (Slot* s = s_slots.load(std::memory_order_acquire); s != nullptr; s = s->next) {
        bool taken = false;
        if (!s->taken.load(std::memory_order_relaxed) &&
            s->taken.compare_exchange_strong(taken, true, std::memory_order_acquire))
            return s;
    }
    Slot* s = new Slot;
    Slot* head = s_slots.load(std::memory_order_relaxed);
    do {
        s->next = head;
    } while (!s_slots.compare_exchange_weak(head, s, std::memory_order_release,
                                            std::memory_order_relaxed));
    return s;
}

// The calling thread's buffers, its slot claimed on first use; null once
// given back or when the thread cannot keep a slot. An allocation that fails
// passes to the caller with nothing claimed.
SpareBuffers* thread_spares() {
    if (t_slot != nullptr || t_slot_gone) return t_slot != nullptr ? t_slot->buffers : nullptr;
    pthread_once(&s_key_once, &make_key);
    if (!s_key_made) return nullptr;
    std::unique_ptr<SpareBuffers> buffers(new SpareBuffers);
    Slot* s = claim_slot();
    s->buffers = buffers.release();
    if (pthread_setspecific(s_key, s) != 0) {
        // Nothing would give it back at the thread's end.
        release_slot(s);
        t_slot_gone = true;
        return nullptr;
    }
    t_slot = s;
    return s->buffers;
}

}  // namespace

DynBuffer* read_spare() {
    SpareBuffers* s = thread_spares();
    return s != nullptr ? &s->read : nullptr;
}

DynBuffer* write_spare() {
    SpareBuffers* s = thread_spares();
    return s != nullptr ? &s->write : nullptr;
}

void take_spare(DynBuffer& own, DynBuffer* spare, size_t need) {
    if (!own.empty() || own.capacity() >= need || spare == nullptr) return;
    if (spare->capacity() > own.capacity()) own.swap(*spare);
}

void give_back_spare(DynBuffer& own, DynBuffer* spare) {
    if (!own.empty() || own.capacity() == 0) return;
    // An empty slot trades its bare buffer for this one: nothing allocated.
    if (spare != nullptr && spare->capacity() == 0 && own.capacity() <= MAX_SPARE_CAPACITY) {
        own.swap(*spare);
        return;
    }
    DynBuffer none(0);
    own.swap(none);
    // `none` frees what the slot does not keep.
    if (spare != nullptr && none.capacity() > spare->capacity() &&
        none.capacity() <= MAX_SPARE_CAPACITY)
        none.swap(*spare);
}

}  // namespace spare_buffers
}  // namespace vorn
