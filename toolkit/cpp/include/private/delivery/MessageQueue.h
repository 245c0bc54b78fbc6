// MessageQueue: a bounded ring of data messages with the bookkeeping of one
// pending snapshot (records counted, last feed time per symbol key). Owned
// and used by one worker thread; no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "private/delivery/Message.h"

namespace Tervane {
namespace Quillora {

class MessageQueue {
public:
    // A capacity of 0 becomes 1.
    explicit MessageQueue(uint32_t max_queue_size);

    // Stores the message; `message` receives the one displaced from its slot
    // (the oldest, when the ring was full; otherwise empty).
    void enqueue(Message::ptr& message);
    // Moves the oldest message into `message`; false when empty.
    bool dequeue(Message::ptr& message);
    bool empty() const { return m_queue_size == 0; }
    void increment_index(size_t& index) const;

    void received_snapshot() { ++m_snapshot_count; }
    int snapshots_received() const { return m_snapshot_count; }
    void set_last_timestamp(const std::string& symbol_key, int64_t time);
    // -1 when the key has none.
    int64_t get_last_timestamp(const std::string& symbol_key) const;

private:
    std::vector<Message::ptr> m_msg_queue;
    uint32_t m_max_queue_size;
    size_t m_queue_size = 0;
    size_t m_queue_begin = 0;
    size_t m_queue_end = 0;
    std::map<std::string, int64_t> m_timestamp_map;
    int m_snapshot_count = 0;
};

}  // namespace Quillora
}  // namespace Tervane
