// MD_MsgData: the byte buffer of one message, holding the encoded message
// header first. Owns its storage (C allocator); grows in steps of 1024 bytes
// and never shrinks, so a buffer recycled through its pool rarely reallocates.
// Used by one thread at a time (the owner of the message that holds it); it
// takes no lock and knows nothing of the dictionary or the encodings. Its
// layout is shared by both libraries and must not change.
#pragma once

#include <cstddef>
#include <cstdint>

namespace MD {

class MsgData {
public:
    static constexpr std::size_t BLOCK_SIZE = 1024;
    static constexpr std::size_t BLOCK_MASK = 1023;

    // Holds nothing: no storage, capacity 0, size 0.
    MsgData() : m_buffer(nullptr), m_capacity(0), m_size(0) {}
    ~MsgData();
    MsgData(const MsgData&) = delete;
    MsgData& operator=(const MsgData&) = delete;

    uint8_t* data() { return m_buffer; }
    const uint8_t* data() const { return m_buffer; }
    std::size_t size() const { return m_size; }
    std::size_t capacity() const { return m_capacity; }

    // Makes room for `needed` bytes in all: when they exceed the capacity, the
    // storage is reallocated to `needed` rounded up to a multiple of
    // BLOCK_SIZE, content kept. False when that allocation fails; the old
    // storage and content then stay untouched.
    // Inline: every add reserves; only a growth leaves the header.
    bool reserve(std::size_t needed) { return needed <= m_capacity || grow(needed); }
    // Sets the size, growing first when needed; false (size unchanged) when
    // the growth fails.
    bool resize(std::size_t size) {
        if (!reserve(size)) return false;
        m_size = size;
        return true;
    }
    // Grows the content by `len` bytes that the capacity already holds (the
    // caller checks: `len <= spare()`) and returns where they begin.
    std::size_t spare() const { return m_capacity - m_size; }
    uint8_t* extend_within(std::size_t len) {
        uint8_t* const at = m_buffer + m_size;
        m_size += len;
        return at;
    }
    // Appends `len` bytes; false (nothing changed) when the growth fails.
    bool append(const void* bytes, std::size_t len);
    // Replaces the content with `len` bytes; false (nothing changed) when the
    // growth fails.
    bool assign(const void* bytes, std::size_t len);
    // Removes `len` bytes from `pos` by moving the tail down; a range that
    // reaches beyond the content removes everything from `pos` on.
    void erase(std::size_t pos, std::size_t len);
    // Size 0; the storage is kept.
    void clear() { m_size = 0; }

private:
    // reserve() beyond the capacity.
    bool grow(std::size_t needed);

    uint8_t* m_buffer;
    std::size_t m_capacity;
    std::size_t m_size;
};

// Hook the pools call on an object drawn from a free list; a buffer comes
// back as it was given back.
inline void prepareDrawn(MsgData&) {}

}  // namespace MD
