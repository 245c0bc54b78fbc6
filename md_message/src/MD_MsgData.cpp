// MD_MsgData: storage management of the message byte buffer (growth rule,
// removal of a range). Runs on the thread of the message that owns the
// buffer; touches nothing but the buffer's own storage.
#include "MD/MD_MsgData.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>

namespace MD {

MsgData::~MsgData() { std::free(m_buffer); }

bool MsgData::grow(std::size_t needed) {
    // Rounding up must not wrap around to a small size.
    if (needed > std::numeric_limits<std::size_t>::max() - BLOCK_MASK) return false;
    const std::size_t capacity = (needed + BLOCK_MASK) & ~BLOCK_MASK;
    void* grown = std::realloc(m_buffer, capacity);
    if (grown == nullptr) return false;  // the old storage is still valid
    m_buffer = static_cast<uint8_t*>(grown);
    m_capacity = capacity;
    return true;
}

bool MsgData::append(const void* bytes, std::size_t len) {
    if (len == 0) return true;
    if (len > std::numeric_limits<std::size_t>::max() - m_size) return false;
    // The bytes may lie in this buffer, which a growth moves (realloc keeps
    // the whole old storage): find them again by their offset.
    const std::less_equal<const void*> le;
    const bool own =
        m_buffer != nullptr && le(m_buffer, bytes) && !le(m_buffer + m_capacity, bytes);
    const std::size_t offset =
        own ? static_cast<std::size_t>(static_cast<const uint8_t*>(bytes) - m_buffer) : 0;
    if (!reserve(m_size + len)) return false;
    std::memmove(m_buffer + m_size, own ? m_buffer + offset : bytes, len);
    m_size += len;
    return true;
}

bool MsgData::assign(const void* bytes, std::size_t len) {
    if (!reserve(len)) return false;
    if (len != 0) std::memmove(m_buffer, bytes, len);
    m_size = len;
    return true;
}

void MsgData::erase(std::size_t pos, std::size_t len) {
    if (pos >= m_size) return;
    const std::size_t tail = m_size - pos;
    if (len >= tail) {
        m_size = pos;
        return;
    }
    std::memmove(m_buffer + pos, m_buffer + pos + len, tail - len);
    m_size -= len;
}

}  // namespace MD
