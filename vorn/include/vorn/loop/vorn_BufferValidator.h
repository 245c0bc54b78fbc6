// vorn_BufferValidator: a payload in a self-checking frame: the magic "Qelv",
// the payload length (32-bit big-endian), the payload and a 32-bit checksum
// of it (big-endian). A sender builds the frame and ships serialize(); a
// receiver hands received bytes to deserialize, which adopts them only when
// they form a valid frame. Owns its frame. No lock: the random constructor
// seeds and draws from the C library's generator, shared by the process, so
// random validators are built on one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>

namespace vorn {

class BufferValidator {
public:
    static constexpr size_t HEADER_SIZE = 8;
    static constexpr size_t TRAILER_SIZE = 4;
    // The largest payload length the random constructor picks.
    static size_t MaxBufferSize;

    // Empty: no frame, valid, no payload.
    BufferValidator();
    // The frame of a copy of `size` payload bytes (less than 4 GiB).
    BufferValidator(const void* buff, size_t size);
    // The frame of `size` random bytes, or of 1 to MaxBufferSize random
    // bytes when `size` is 0.
    BufferValidator(size_t size);
    ~BufferValidator();
    BufferValidator(const BufferValidator&) = delete;
    BufferValidator& operator=(const BufferValidator&) = delete;

    // The payload and its length; null and 0 when no frame is held.
    const unsigned char* data() const;
    size_t size() const;
    // The whole frame, as a sender ships it, and its length.
    const unsigned char* serialize() const { return _buf_ptr; }
    size_t serialize_size() const { return _buffer_size; }
    size_t length() const { return _buffer_size; }

    // Adopts a copy of `size` received bytes when they form a valid frame;
    // otherwise logs the failed check and keeps the frame it held. No bytes
    // (size 0) are valid: the validator then holds no frame.
    bool deserialize(const void* from, size_t size);
    // True when _validate() gives 0; otherwise logs the code and the frame.
    bool is_valid() const;

    // Builds the frame of `size` payload bytes; does not free a held frame.
    void _init(const void* buff, size_t size);
    // 0 when valid (also when empty); 1 bad magic, 2 length mismatch, 3 bad
    // checksum.
    int _validate() const;

    // The checksum of a payload.
    static uint32_t checksum(const void* payload, size_t size);

    friend std::ostream& operator<<(std::ostream& os, const BufferValidator& bv);

private:
    const unsigned char* _buf_ptr;
    size_t _buffer_size;
};

// "BufferValidator:\n" and a hex dump of the whole frame.
std::ostream& operator<<(std::ostream& os, const BufferValidator& bv);

}  // namespace vorn
