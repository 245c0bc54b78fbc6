// The nine-byte header frame of every feed server message, shared with the
// feed's servers: byte 0 holds the protocol version (high nibble) and the
// message type (low nibble), bytes 1 to 8 the server's timestamp in
// nanoseconds since the Unix epoch, big-endian. A plain value; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

class MsgHeader {
public:
    static constexpr std::size_t SIZE = 9;

    MsgHeader() = default;

    // Reads a header from `size` bytes. Returns the bytes consumed: 0 when
    // there are none, 1 when only byte 0 was there (timestamp 0), 9 for a
    // whole header. Bytes after the ninth are ignored.
    std::size_t deserialize(const void* data, std::size_t size) {
        if (data == nullptr || size == 0) return 0;
        const unsigned char* p = static_cast<const unsigned char*>(data);
        m_version = static_cast<uint8_t>(p[0] >> 4);
        m_message_type = static_cast<uint8_t>(p[0] & 15);
        m_time_stamp = 0;
        if (size < SIZE) return 1;
        uint64_t ts = 0;
        for (std::size_t i = 1; i < SIZE; ++i) ts = (ts << 8) | p[i];
        m_time_stamp = static_cast<int64_t>(ts);
        return SIZE;
    }

    uint8_t get_version() const { return m_version; }
    uint8_t get_message_type() const { return m_message_type; }
    int64_t get_time_stamp() const { return m_time_stamp; }
    void set_timestamp(int64_t ts) { m_time_stamp = ts; }

private:
    uint8_t m_version = 0;
    uint8_t m_message_type = 0;
    int64_t m_time_stamp = 0;
};
