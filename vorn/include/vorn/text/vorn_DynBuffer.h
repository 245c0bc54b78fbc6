// vorn_DynBuffer: a growable byte buffer consumed from the front. Owns one heap
// allocation (capacity plus a terminator byte) for its whole life; never
// shrinks. Not thread-safe: one thread at a time, or under its owner's lock.
//
// Writers call reserve_write(n), write at most n bytes there, then
// commit_write(written); readers consume with erase(n). Any pointer from
// data(), c_str() or reserve_write() is invalidated by a later reservation,
// assignment or append. A growing operation that cannot allocate throws
// std::bad_alloc and leaves the buffer as it was.
#pragma once

#include <cstddef>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>

namespace vorn {

class DynBuffer {
public:
    DynBuffer(size_t initial_capacity)
        : m_avail(initial_capacity),
          m_size(0),
          m_buff(allocate(initial_capacity)),
          m_data(m_buff) {}

    DynBuffer(const DynBuffer& other)
        : m_avail(other.capacity()),
          m_size(other.m_size),
          m_buff(allocate(other.capacity())),
          m_data(m_buff) {
        if (m_size != 0) std::memcpy(m_buff, other.m_data, m_size);
    }

    ~DynBuffer() { delete[] m_buff; }

    DynBuffer& operator=(const DynBuffer& other) {
        assign(other.data(), other.size());
        return *this;
    }

    void swap(DynBuffer& other) {
        std::swap(m_avail, other.m_avail);
        std::swap(m_size, other.m_size);
        std::swap(m_buff, other.m_buff);
        std::swap(m_data, other.m_data);
    }

    // Makes room for `size_needed` bytes from data(): compacts when the front
    // gap makes them fit, else grows to at least twice the capacity.
    void reserve(size_t size_needed) {
        if (size_needed <= m_avail) return;
        size_t cap = capacity();
        if (size_needed <= cap) {
            if (m_size != 0) std::memmove(m_buff, m_data, m_size);
            m_data = m_buff;
            m_avail = cap;
            return;
        }
        size_t new_cap = grown_capacity(cap, size_needed);
        unsigned char* nb = allocate(new_cap);
        if (m_size != 0) std::memcpy(nb, m_data, m_size);
        delete[] m_buff;
        m_buff = nb;
        m_data = nb;
        m_avail = new_cap;
    }

    size_t capacity() const { return m_avail + static_cast<size_t>(m_data - m_buff); }

    void resize(size_t sz) {
        reserve(sz);
        m_size = sz;
    }

    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }

    void clear() {
        m_avail = capacity();
        m_size = 0;
        m_data = m_buff;
    }

    // Replaces the content; `s` may point into this buffer.
    void assign(const void* s, size_t len) {
        size_t cap = capacity();
        if (len > cap) {
            cap = grown_capacity(cap, len);
            unsigned char* nb = allocate(cap);
            std::memcpy(nb, s, len);
            delete[] m_buff;
            m_buff = nb;
        } else if (len != 0) {
            std::memmove(m_buff, s, len);
        }
        m_avail = cap;
        m_data = m_buff;
        m_size = len;
    }
    void assign(const void* begin, const void* end) {
        assign(begin, static_cast<size_t>(static_cast<const unsigned char*>(end) -
                                          static_cast<const unsigned char*>(begin)));
    }
    void assign(const std::string& s) { assign(s.data(), s.size()); }

    // Appends `len` bytes (no terminator); returns `len`. `data` may point
    // into this buffer: when making room would move or free the storage, the
    // bytes are copied aside first.
    size_t append(const void* data, size_t len) {
        const size_t needed = checked_sum(m_size, len);
        if (needed > m_avail && len != 0 && inside(data)) {
            std::unique_ptr<unsigned char[]> copy(new unsigned char[len]);
            std::memcpy(copy.get(), data, len);
            reserve(needed);
            std::memcpy(m_data + m_size, copy.get(), len);
        } else {
            reserve(needed);
            if (len != 0) std::memmove(m_data + m_size, data, len);
        }
        m_size += len;
        return len;
    }
    size_t append(const std::string& s) { return append(s.data(), s.size()); }

    // Consumes `size` bytes from the front; all of them empties the buffer.
    void erase(size_t size) {
        if (size >= m_size) {
            clear();
            return;
        }
        m_size -= size;
        m_avail -= size;
        m_data += size;
    }

    unsigned char& operator[](size_t i) { return m_data[i]; }
    const unsigned char& operator[](size_t i) const { return m_data[i]; }

    unsigned char* begin() { return m_data; }
    const unsigned char* begin() const { return m_data; }
    unsigned char* data() { return m_data; }
    const unsigned char* data() const { return m_data; }
    unsigned char* end() { return m_data + m_size; }
    const unsigned char* end() const { return m_data + m_size; }

    // Writes a 0 byte after the data (the spare byte always exists).
    const char* c_str() const {
        m_data[m_size] = 0;
        return reinterpret_cast<const char*>(m_data);
    }
    char* c_str_nc() {
        m_data[m_size] = 0;
        return reinterpret_cast<char*>(m_data);
    }

    // Room for `size_needed` more bytes after the data; returns where to write.
    unsigned char* reserve_write(size_t size_needed) {
        reserve(checked_sum(m_size, size_needed));
        return m_data + m_size;
    }
    unsigned char* get_data_for_writing(size_t size_needed) { return reserve_write(size_needed); }

    // Makes `data_written` bytes written after reserve_write part of the data;
    // returns the new size.
    size_t commit_write(size_t data_written) {
        m_size += data_written;
        return m_size;
    }

private:
    // Capacity plus the terminator byte; a size whose allocation cannot be
    // expressed is refused like any other failed allocation.
    static unsigned char* allocate(size_t cap) {
        if (cap >= std::numeric_limits<size_t>::max()) throw std::bad_alloc();
        return new unsigned char[cap + 1];
    }
    static size_t grown_capacity(size_t cap, size_t needed) {
        size_t twice = cap > std::numeric_limits<size_t>::max() / 2
                           ? std::numeric_limits<size_t>::max()
                           : cap * 2;
        return needed > twice ? needed : twice;
    }
    static size_t checked_sum(size_t a, size_t b) {
        if (b > std::numeric_limits<size_t>::max() - a) throw std::bad_alloc();
        return a + b;
    }
    // Whether `p` lies in this buffer's allocation (terminator byte included).
    bool inside(const void* p) const {
        const std::less_equal<const void*> le;
        return le(m_buff, p) && !le(m_buff + capacity() + 1, p);
    }

    size_t m_avail;
    size_t m_size;
    unsigned char* m_buff;
    unsigned char* m_data;
};

}  // namespace vorn
