// vorn_RingBuffer: a byte queue of fixed capacity in one circular block:
// written at the tail, read at the head, both wrapping at the block's end.
// Transfers are all-or-nothing (a write that does not fit, a read or peek of
// more than is held, moves nothing and returns 0). Owns its block for its
// whole life and allocates nothing after construction. No lock: one thread at
// a time, or its users lock around it.
#pragma once

#include <cstddef>
#include <ostream>

namespace vorn {

class RingBuffer {
public:
    // Throws std::bad_alloc when the block cannot be allocated.
    RingBuffer(size_t size);
    ~RingBuffer();
    RingBuffer(const RingBuffer&) = delete;
    RingBuffer& operator=(const RingBuffer&) = delete;

    size_t write(const void* data, size_t size);
    size_t putc(unsigned char data);
    size_t read(void* dest_ptr, size_t size);
    size_t getc(unsigned char* dest);
    size_t peek(void* dest_ptr, size_t size) const;
    size_t peekc(unsigned char* dest) const;
    // Drops min(size, size()) bytes from the head; returns that count.
    size_t erase(size_t size);

    // The head and, in *size, how many held bytes follow it before the block
    // wraps (0 when empty). With contig_erase a consumer can hand the bytes to
    // a system call without copying.
    const void* get_contig_ptr(size_t* size) const;
    // Drops `size` bytes of that contiguous run from the head; a count beyond
    // the run is cut to it, a negative one drops nothing.
    void contig_erase(int size);

    bool validate() const { return true; }
    size_t capacity() const { return m_capacity; }
    size_t size() const { return m_size; }
    size_t available() const { return m_capacity - m_size; }

    friend std::ostream& operator<<(std::ostream& os, const RingBuffer& rb);

private:
    // Copies n bytes out from position p, wrapping; returns the position after.
    unsigned char* copy_out(const unsigned char* p, void* dest, size_t n) const;

    unsigned char* _read_ptr;
    unsigned char* _write_ptr;
    unsigned char* _end_ptr;
    unsigned char* _buffer;
    size_t m_size;
    size_t m_capacity;
};

// "cap:" capacity " size:" held count, then a hex dump of the held bytes
// (two when they wrap).
std::ostream& operator<<(std::ostream& os, const RingBuffer& rb);

}  // namespace vorn
