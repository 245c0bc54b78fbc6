// TmpBuffer: a work buffer with N bytes of inline storage (plus a terminator
// byte) that moves to the heap when it outgrows them, and never moves back.
// Lives only on the stack or inside another object; not copyable, not
// thread-safe. A growing operation that cannot allocate throws std::bad_alloc
// and leaves the buffer as it was.
#pragma once

#include <cstddef>
#include <cstring>
#include <limits>
#include <new>

namespace vorn {

template <int INITIAL_CAPACITY>
class TmpBuffer {
    static_assert(INITIAL_CAPACITY >= 0, "TmpBuffer needs a non-negative capacity");

public:
    TmpBuffer() : _data(_tmp_buff), _capacity(INITIAL_CAPACITY), _size(0) {}
    ~TmpBuffer() {
        if (_data != _tmp_buff && _data != nullptr) delete[] _data;
    }

    // Grows to at least twice the capacity when `x` bytes do not fit.
    void reserve(size_t x) {
        if (_capacity >= x) return;
        move_to_heap(x, _data, _size);
    }

    void clear() { _size = 0; }
    size_t size() const { return _size; }
    size_t capacity() const { return _capacity; }
    bool empty() const { return _size == 0; }

    void resize(size_t sz) {
        reserve(sz);
        _size = sz;
    }

    // `data` may point into this buffer: on growth the old storage goes only
    // after both copies.
    size_t append(const void* data, size_t len) {
        const size_t needed = checked_sum(_size, len);
        if (needed > _capacity) {
            move_to_heap(needed, _data, _size, data, len);
        } else if (len != 0) {
            std::memmove(_data + _size, data, len);
        }
        _size += len;
        return len;
    }
    void append(unsigned char byte) {
        reserve(checked_sum(_size, 1));
        _data[_size] = byte;
        _size += 1;
    }

    // Replaces the content; `s` may point into this buffer.
    void assign(const void* s, size_t len) {
        if (len > _capacity) {
            move_to_heap(len, s, len);
        } else if (len != 0) {
            std::memmove(_data, s, len);
        }
        _size = len;
    }
    void assign(const void* begin, const void* end) {
        assign(begin, static_cast<size_t>(static_cast<const unsigned char*>(end) -
                                          static_cast<const unsigned char*>(begin)));
    }

    // Removes `len` bytes from the front, moving the rest down.
    void erase(size_t len) {
        if (len >= _size) {
            _size = 0;
            return;
        }
        std::memmove(_data, _data + len, _size - len);
        _size -= len;
    }

    unsigned char* reserve_write(size_t size_needed) {
        reserve(checked_sum(_size, size_needed));
        return _data + _size;
    }
    unsigned char* get_data_for_writing(size_t size_needed) { return reserve_write(size_needed); }
    void commit_write(size_t data_written) { _size += data_written; }

    const char* c_str() const {
        _data[_size] = 0;
        return reinterpret_cast<const char*>(_data);
    }
    char* c_str_nc() {
        _data[_size] = 0;
        return reinterpret_cast<char*>(_data);
    }

    unsigned char* data() { return _data; }
    const unsigned char* data() const { return _data; }
    unsigned char* begin() { return _data; }
    const unsigned char* begin() const { return _data; }
    unsigned char* end() { return _data + _size; }
    const unsigned char* end() const { return _data + _size; }
    unsigned char& operator[](size_t i) { return _data[i]; }
    const unsigned char& operator[](size_t i) const { return _data[i]; }

    unsigned char* _data;
    unsigned char _tmp_buff[INITIAL_CAPACITY + 1];
    size_t _capacity;
    size_t _size;

private:
    static size_t checked_sum(size_t a, size_t b) {
        if (b > std::numeric_limits<size_t>::max() - a) throw std::bad_alloc();
        return a + b;
    }
    // New heap storage for at least `x` bytes (twice the capacity or more),
    // holding `n` bytes copied from `src`, then `n2` from `src2`; the old
    // storage goes only after the copies, so either source may lie in it.
    void move_to_heap(size_t x, const void* src, size_t n, const void* src2 = nullptr,
                      size_t n2 = 0) {
        size_t twice = _capacity > std::numeric_limits<size_t>::max() / 2
                           ? std::numeric_limits<size_t>::max()
                           : _capacity * 2;
        size_t new_cap = x > twice ? x : twice;
        if (new_cap >= std::numeric_limits<size_t>::max()) throw std::bad_alloc();
        unsigned char* nb = new unsigned char[new_cap + 1];
        if (n != 0) std::memcpy(nb, src, n);
        if (n2 != 0) std::memcpy(nb + n, src2, n2);
        if (_data != _tmp_buff) delete[] _data;
        _data = nb;
        _capacity = new_cap;
    }

    TmpBuffer(const TmpBuffer&);
    TmpBuffer& operator=(const TmpBuffer&);
    static void* operator new(size_t);
    static void* operator new[](size_t);
    static void operator delete(void*);
    static void operator delete[](void*);
};

}  // namespace vorn
