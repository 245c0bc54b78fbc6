// vorn_RingBuffer: the circular byte queue. Touches only its own block and
// the caller's memory; no lock, no logging.
#include "vorn/loop/vorn_RingBuffer.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "vorn/text/vorn_HexDump.h"

namespace vorn {

// Keeps a byte queue in one allocated block: write() stores at _write_ptr, while read(), peek()
// and erase() work from _read_ptr. A position that reaches _end_ptr goes back to _buffer, so equal
// positions can mean empty or full, and only m_size tells them apart. write(), read() and peek()
// handle the whole amount or return 0, whereas erase() takes what there is.
RingBuffer::RingBuffer(size_t size) : m_size(0), m_capacity(size) {
    // A zero-sized block still gets a distinct address, so the positions stay valid.
    _buffer = static_cast<unsigned char*>(std::malloc(size != 0 ? size : 1));
    if (_buffer == nullptr) throw std::bad_alloc();
    _read_ptr = _buffer;
    _write_ptr = _buffer;
    _end_ptr = _buffer + size;
}

RingBuffer::~RingBuffer() { std::free(_buffer); }

unsigned char* RingBuffer::copy_out(const unsigned char* p, void* dest, size_t n) const {
    unsigned char* d = static_cast<unsigned char*>(dest);
    const size_t to_end = static_cast<size_t>(_end_ptr - p);
    // With capacity 8, p at offset 6 and n = 5, two bytes come from the end, three from the start,
    // and offset 3 is returned. The caller must have checked n against m_size.
    if (n < to_end) {
        std::memcpy(d, p, n);
        return const_cast<unsigned char*>(p) + n;
    }
    std::memcpy(d, p, to_end);
    std::memcpy(d + to_end, _buffer, n - to_end);
    return _buffer + (n - to_end);
}

size_t RingBuffer::write(const void* data, size_t size) {
    // Comparing with the free space avoids the overflow that m_size + size could have; m_size
    // never exceeds m_capacity, so the subtraction cannot wrap.
    if (size == 0 || size > m_capacity - m_size) return 0;
    const unsigned char* s = static_cast<const unsigned char*>(data);
    const size_t to_end = static_cast<size_t>(_end_ptr - _write_ptr);
    if (size < to_end) {
        std::memcpy(_write_ptr, s, size);
        _write_ptr += size;
    } else {
        std::memcpy(_write_ptr, s, to_end);
        std::memcpy(_buffer, s + to_end, size - to_end);
        // An exact fit lands here too: 3 bytes at offset 5 of 8 leave the position at offset 0,
        // not at _end_ptr.
        _write_ptr = _buffer + (size - to_end);
    }
    m_size += size;
    return size;
}

size_t RingBuffer::putc(unsigned char data) { return write(&data, 1); }

size_t RingBuffer::read(void* dest_ptr, size_t size) {
    if (size == 0 || size > m_size) return 0;
    _read_ptr = copy_out(_read_ptr, dest_ptr, size);
    m_size -= size;
    return size;
}

size_t RingBuffer::getc(unsigned char* dest) { return read(dest, 1); }

size_t RingBuffer::peek(void* dest_ptr, size_t size) const {
    if (size > m_size || size == 0) return 0;
    // The returned position is dropped, so the same bytes can be read again.
    copy_out(_read_ptr, dest_ptr, size);
    return size;
}

size_t RingBuffer::peekc(unsigned char* dest) const { return peek(dest, 1); }

size_t RingBuffer::erase(size_t size) {
    if (size > m_size) size = m_size;
    const size_t to_end = static_cast<size_t>(_end_ptr - _read_ptr);
    _read_ptr = size < to_end ? _read_ptr + size : _buffer + (size - to_end);
    m_size -= size;
    return size;
}

const void* RingBuffer::get_contig_ptr(size_t* size) const {
    // Must come first: an empty queue has equal positions, which the last branch would take for a
    // full one.
    if (m_size == 0)
        *size = 0;
    else if (_write_ptr > _read_ptr)
        *size = static_cast<size_t>(_write_ptr - _read_ptr);
    else
        *size = static_cast<size_t>(_end_ptr - _read_ptr);
    return _read_ptr;
}

void RingBuffer::contig_erase(int size) {
    if (size <= 0) return;
    size_t run = 0;
    get_contig_ptr(&run);
    // Stops at the end of the run: a full queue of 8 read from offset 3 loses at most 5 bytes per
    // call.
    erase(static_cast<size_t>(size) < run ? static_cast<size_t>(size) : run);
}

std::ostream& operator<<(std::ostream& os, const RingBuffer& rb) {
    os << "cap:" << static_cast<uint32_t>(rb.m_capacity)
       << " size:" << static_cast<uint32_t>(rb.m_size);
    if (rb.m_size == 0) return os;
    const size_t to_end = static_cast<size_t>(rb._end_ptr - rb._read_ptr);
    if (to_end < rb.m_size) {
        os << hex_dump(rb._read_ptr, to_end, 0, 0xFFFFFFFFu, "")
           << hex_dump(rb._buffer, rb.m_size - to_end, to_end, 0xFFFFFFFFu, "");
        return os;
    }
    return os << hex_dump(rb._read_ptr, rb.m_size, 0, 0xFFFFFFFFu, "") << std::endl;
}

}  // namespace vorn
