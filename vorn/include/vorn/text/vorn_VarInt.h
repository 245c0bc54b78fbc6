// Variable-length integers: base-128 varints (7-bit groups, least significant
// first, with ZigZag mapping for signed values) read from and written to
// caller buffers of explicit size, and the big-endian folded integer.
// Stateless and reentrant; allocates nothing and never reads or writes past
// the size it is given.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn {

constexpr size_t MAX_VARINT_BYTES = 10;
constexpr size_t MAX_VARINT32_BYTES = 5;

class VarInt {
public:
    // Decode one varint from the first `size` bytes; return the bytes
    // consumed with `val` set, or 0 (incomplete or over-long).
    static int read_unsigned32(const char* buf, size_t size, uint32_t& val) {
        if (size > 0 && static_cast<unsigned char>(buf[0]) < 0x80) {
            val = static_cast<unsigned char>(buf[0]);
            return 1;
        }
        return read_unsigned32_fallback(buf, size, val);
    }
    static int read_unsigned64(const char* buf, size_t size, uint64_t& val) {
        if (size > 0 && static_cast<unsigned char>(buf[0]) < 0x80) {
            val = static_cast<unsigned char>(buf[0]);
            return 1;
        }
        return read_unsigned64_fallback(buf, size, val);
    }
    static int read_signed32(const char* buf, size_t size, int32_t& val) {
        uint32_t u = 0;
        int n = read_unsigned32(buf, size, u);
        if (n > 0) val = zig_zag_decode32(u);
        return n;
    }
    static int read_signed64(const char* buf, size_t size, int64_t& val) {
        uint64_t u = 0;
        int n = read_unsigned64(buf, size, u);
        if (n > 0) val = zig_zag_decode64(u);
        return n;
    }

    static int unsigned_size32(uint32_t value) {
        return value < 0x80 ? 1 : unsigned_size32_fallback(value);
    }
    static int unsigned_size64(uint64_t value) {
        int n = 1;
        while (value >= 0x80) {
            value >>= 7;
            ++n;
        }
        return n;
    }
    static int signed_size32(int32_t value) { return unsigned_size32(zig_zag_encode32(value)); }
    static int signed_size64(int64_t value) { return unsigned_size64(zig_zag_encode64(value)); }

    // Write the varint; return the bytes written, or 0 (buf untouched) when
    // `size` is too small.
    static int write_unsigned32(char* buf, size_t size, uint32_t value) {
        if (size >= MAX_VARINT32_BYTES) return encode(buf, value);
        char tmp[MAX_VARINT32_BYTES];
        return copy_if_fits(buf, size, tmp, encode(tmp, value));
    }
    static int write_unsigned64(char* buf, size_t size, uint64_t value) {
        if (size >= MAX_VARINT_BYTES) return encode(buf, value);
        char tmp[MAX_VARINT_BYTES];
        return copy_if_fits(buf, size, tmp, encode(tmp, value));
    }
    static int write_signed32(char* buf, size_t size, int32_t value) {
        return write_unsigned32(buf, size, zig_zag_encode32(value));
    }
    static int write_signed64(char* buf, size_t size, int64_t value) {
        return write_unsigned64(buf, size, zig_zag_encode64(value));
    }

private:
    static int read_unsigned32_fallback(const char* buf, size_t size, uint32_t& val);
    static int read_unsigned64_fallback(const char* buf, size_t size, uint64_t& val);
    static int unsigned_size32_fallback(uint32_t value);

    static uint32_t zig_zag_encode32(int32_t n) {
        return (static_cast<uint32_t>(n) << 1) ^ static_cast<uint32_t>(n >> 31);
    }
    static int32_t zig_zag_decode32(uint32_t n) {
        return static_cast<int32_t>((n >> 1) ^ (0u - (n & 1u)));
    }
    static uint64_t zig_zag_encode64(int64_t n) {
        return (static_cast<uint64_t>(n) << 1) ^ static_cast<uint64_t>(n >> 63);
    }
    static int64_t zig_zag_decode64(uint64_t n) {
        return static_cast<int64_t>((n >> 1) ^ (0ull - (n & 1ull)));
    }

    // Unbounded encoder: the caller provides room for the longest form.
    static int encode(char* out, uint64_t value) {
        int n = 0;
        while (value >= 0x80) {
            out[n++] = static_cast<char>((value & 0x7F) | 0x80);
            value >>= 7;
        }
        out[n++] = static_cast<char>(value);
        return n;
    }
    static int copy_if_fits(char* buf, size_t size, const char* tmp, int n);
};

}  // namespace vorn

// Decodes one folded integer (1 to 4 bytes, length in the first byte's top
// bits) at pp into *value and returns the position after it. The caller
// guarantees that the announced bytes are present.
const unsigned char* parse_folded_int(const unsigned char* pp, uint32_t* value);
