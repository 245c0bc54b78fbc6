// The snapshot buffer ring of one pending topic; one worker thread only.
#include "private/delivery/MessageQueue.h"

namespace Tervane {
namespace Quillora {

// A size of 0 becomes 1, as increment_index takes the remainder by it.
MessageQueue::MessageQueue(uint32_t max_queue_size)
    : m_max_queue_size(max_queue_size == 0 ? 1 : max_queue_size) {}

void MessageQueue::increment_index(size_t& index) const { index = (index + 1) % m_max_queue_size; }

// On a full ring the new message replaces the oldest, which the swap leaves in the caller's
// pointer. With 3 slots full and both indexes at 1, it lands in slot 1, both indexes move to 2 and
// the count stays 3.
void MessageQueue::enqueue(Message::ptr& message) {
    // Equal indexes mean either empty or full; the count tells which.
    const bool full = m_queue_size != 0 && m_queue_begin == m_queue_end;
    if (m_msg_queue.size() <= m_queue_end) m_msg_queue.emplace_back();  // slots grow on demand
    m_msg_queue[m_queue_end].swap(message);
    increment_index(m_queue_end);
    if (full)
        increment_index(m_queue_begin);
    else
        ++m_queue_size;
}

bool MessageQueue::dequeue(Message::ptr& message) {
    if (m_queue_size == 0) return false;
    // The slot keeps what the caller passed in until an enqueue swaps it out.
    m_msg_queue[m_queue_begin].swap(message);
    increment_index(m_queue_begin);
    --m_queue_size;
    return true;
}

void MessageQueue::set_last_timestamp(const std::string& symbol_key, int64_t time) {
    m_timestamp_map[symbol_key] = time;
}

// Returns -1 for a key with no time set.
int64_t MessageQueue::get_last_timestamp(const std::string& symbol_key) const {
    auto it = m_timestamp_map.find(symbol_key);
    return it == m_timestamp_map.end() ? -1 : it->second;
}

}  // namespace Quillora
}  // namespace Tervane
