// Message pools and the per-thread batches that hand messages back to them.
// draw() and close() run on a pool's filling thread; give_back() and the
// batches on any thread, without a lock. Must not block or take a lock per
// message.
#include "private/delivery/MessagePool.h"

namespace Tervane {
namespace Quillora {

namespace {

// References the filling thread takes at a time for the messages it makes.
constexpr int64_t POOL_CREDIT = 64;

// One thread's messages waiting to go back to one pool.
struct PoolReturnBatch {
    MessagePoolCore* pool;
    Message* first;
    Message* last;
    size_t count;
};

constexpr size_t POOL_RETURN_SLOTS = 8;

// Plain data, so that it can be read after the thread's exit handlers ran
// (a message let go of by a later handler goes back on its own).
struct ThreadPoolReturns {
    PoolReturnBatch slots[POOL_RETURN_SLOTS];
    size_t used;
    bool armed;
    bool gone;
};

thread_local ThreadPoolReturns t_pool_returns;

void hand_back_slot(ThreadPoolReturns& returns, size_t index) {
    const PoolReturnBatch batch = returns.slots[index];
    returns.slots[index] = returns.slots[--returns.used];
    batch.pool->give_back(batch.first, batch.last, batch.count);
}

void hand_back_all(ThreadPoolReturns& returns) {
    while (returns.used > 0) hand_back_slot(returns, returns.used - 1);
}

// Hands the batches back when the thread ends.
struct ThreadPoolReturnsExit {
    bool armed = false;
    ~ThreadPoolReturnsExit() {
        t_pool_returns.gone = true;
        hand_back_all(t_pool_returns);
    }
};

thread_local ThreadPoolReturnsExit t_pool_returns_exit;

}  // namespace

void MessageReturn::operator()(Message* msg) const noexcept {
    if (msg == nullptr) return;
    MessagePoolCore* const pool = msg->link.pool;
    if (pool == nullptr) {
        delete msg;
        return;
    }
    ThreadPoolReturns& returns = t_pool_returns;
    if (returns.gone) {
        msg->link.next = nullptr;
        pool->give_back(msg, msg, 1);
        return;
    }
    if (!returns.armed) {
        t_pool_returns_exit.armed = true;  // registers the exit handler
        returns.armed = true;
    }
    size_t index = 0;
    while (index < returns.used && returns.slots[index].pool != pool) ++index;
    if (index == returns.used) {
        if (returns.used == POOL_RETURN_SLOTS) hand_back_slot(returns, 0);
        index = returns.used++;
        returns.slots[index] = PoolReturnBatch{pool, nullptr, msg, 0};
    }
    PoolReturnBatch& batch = returns.slots[index];
    msg->link.next = batch.first;
    batch.first = msg;
    if (++batch.count >= MessagePool::RETURN_BATCH) hand_back_slot(returns, index);
}

MessagePoolCore::MessagePoolCore(size_t capacity) : m_capacity(capacity) {}

MessagePoolCore::~MessagePoolCore() {
    // Returns that came in after the owner emptied the pool.
    delete_chain(m_returned.load(std::memory_order_acquire));
}

void MessagePoolCore::delete_chain(Message* first) {
    while (first != nullptr) {
        Message* const next = first->link.next;
        delete first;
        first = next;
    }
}

Message* MessagePoolCore::draw() {
    if (m_credit == 0) {
        m_refs.fetch_add(POOL_CREDIT, std::memory_order_relaxed);
        m_credit = POOL_CREDIT;
    }
    --m_credit;
    if (m_ready == nullptr) {
        if (m_taken_uncounted != 0) {
            m_free.fetch_sub(m_taken_uncounted, std::memory_order_relaxed);
            m_taken_uncounted = 0;
        }
        m_ready = m_returned.exchange(nullptr, std::memory_order_acquire);
    }
    Message* msg = m_ready;
    if (msg == nullptr) {
        msg = new Message;
        msg->link.pool = this;
        return msg;
    }
    m_ready = msg->link.next;
    msg->link.next = nullptr;
    if (++m_taken_uncounted == POOL_CREDIT) {
        m_free.fetch_sub(m_taken_uncounted, std::memory_order_relaxed);
        m_taken_uncounted = 0;
    }
    msg->topic.clear();
    msg->msg_genesis = 0;
    msg->toolkit_genesis = 0;
    msg->recovery = 0;
    return msg;
}

size_t MessagePoolCore::free_count() const {
    return m_free.load(std::memory_order_relaxed) - m_taken_uncounted;
}

void MessagePoolCore::give_back(Message* first, Message* last, size_t count) {
    bool kept = false;
    if (!m_closed.load(std::memory_order_acquire)) {
        const size_t before = m_free.fetch_add(count, std::memory_order_relaxed);
        if (before + count <= m_capacity) {
            Message* head = m_returned.load(std::memory_order_relaxed);
            do {
                last->link.next = head;
            } while (!m_returned.compare_exchange_weak(head, first, std::memory_order_release,
                                                       std::memory_order_relaxed));
            kept = true;
        } else {
            m_free.fetch_sub(count, std::memory_order_relaxed);
        }
    }
    if (!kept) {
        last->link.next = nullptr;
        delete_chain(first);
    }
    release(static_cast<int64_t>(count));
}

void MessagePoolCore::close() {
    m_closed.store(true, std::memory_order_release);
    delete_chain(m_ready);
    m_ready = nullptr;
    delete_chain(m_returned.exchange(nullptr, std::memory_order_acquire));
    release(m_credit + 1);
}

void MessagePoolCore::release(int64_t count) {
    if (m_refs.fetch_sub(count, std::memory_order_acq_rel) == count) delete this;
}

MessagePool::MessagePool(size_t capacity) : m_core(new MessagePoolCore(capacity)) {}

MessagePool::~MessagePool() { m_core->close(); }

Message::ptr MessagePool::draw() { return Message::ptr(m_core->draw()); }

void MessagePool::flush_returns() {
    ThreadPoolReturns& returns = t_pool_returns;
    hand_back_all(returns);
}

}  // namespace Quillora
}  // namespace Tervane
