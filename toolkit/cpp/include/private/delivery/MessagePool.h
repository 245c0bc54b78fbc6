// MessagePool: the Message objects of one filling thread (a worker or the
// recovery channel), reused with their topic's capacity and their decoded
// payload so that a message costs no heap memory once the pool is warm.
//
// Threads: draw() on the filling thread only (one at a time). A message goes
// back from whichever thread lets go of it: into that thread's batch for its
// pool, handed over whole (one atomic exchange, no lock) at RETURN_BATCH
// messages, at flush_returns() (the end of each dispatch) and at the
// thread's exit. The filling thread takes the handed-back messages in one
// exchange when its own free list runs dry.
// Lifetime: the pool's shared part lives until its owner is gone and every
// message it made is back; a message handed back after its owner closed is
// deleted. Must not keep more than its capacity of free messages: the rest
// are deleted.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "private/delivery/Message.h"

namespace Tervane {
namespace Quillora {

// The part of a pool that the returning threads share; see MessagePool.
class MessagePoolCore {
public:
    explicit MessagePoolCore(size_t capacity);
    MessagePoolCore(const MessagePoolCore&) = delete;
    MessagePoolCore& operator=(const MessagePoolCore&) = delete;

    // Filling thread.
    Message* draw();
    void close();
    // Free messages held, ready and handed back.
    size_t free_count() const;

    // Any thread: the chain first..last (linked through link.next) of
    // `count` messages of this pool comes back.
    void give_back(Message* first, Message* last, size_t count);

private:
    ~MessagePoolCore();
    void release(int64_t count);
    static void delete_chain(Message* first);

    // Shared: the handed-back chain, the free messages counted in it and in
    // the ready list, whether the owner closed, and the references (the
    // owner's one plus one per message made and not back yet; the owner
    // takes them in advance, CREDIT at a time).
    std::atomic<Message*> m_returned{nullptr};
    std::atomic<size_t> m_free{0};
    std::atomic<bool> m_closed{false};
    std::atomic<int64_t> m_refs{1};
    const size_t m_capacity;

    // Filling thread only.
    Message* m_ready = nullptr;
    size_t m_taken_uncounted = 0;  // drawn from the free list, not yet off m_free
    int64_t m_credit = 0;
};

class MessagePool {
public:
    static constexpr size_t DEFAULT_CAPACITY = 4096;
    static constexpr size_t RETURN_BATCH = 64;

    explicit MessagePool(size_t capacity = DEFAULT_CAPACITY);
    // Closes the pool: its free messages go, later returns are deleted.
    ~MessagePool();
    MessagePool(const MessagePool&) = delete;
    MessagePool& operator=(const MessagePool&) = delete;

    // A message with an empty topic and zero times; `data` may hold the
    // payload of its last use, to be decoded into again. Filling thread.
    Message::ptr draw();

    // Free messages the pool holds (ready and handed back); filling thread.
    size_t free_count() const { return m_core->free_count(); }

    // Hands this thread's batches of returns to their pools now.
    static void flush_returns();

private:
    MessagePoolCore* m_core;
};

}  // namespace Quillora
}  // namespace Tervane
