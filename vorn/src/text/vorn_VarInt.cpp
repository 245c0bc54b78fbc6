// Variable-length integers: the out-of-line varint readers and sizing, and
// the folded-integer reader. Stateless, any thread; reads never go beyond
// the size given. Over-long varints are logged at ERROR.
#include "vorn/text/vorn_VarInt.h"

#include <cstring>

#include "vorn/log/vorn_Logger.h"

namespace vorn {

namespace {

// Reads one varint of at most kMax bytes from the first `size`. Runs out of
// bytes: 0, silently. The last byte may not announce another one; its bits
// beyond the width of U are dropped.
template <typename U, size_t kMax>
int read_varint(const char* buf, size_t size, U& val, const char* name) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(buf);
    U result = 0;
    const size_t head = size < kMax ? size : kMax - 1;
    for (size_t i = 0; i < head; ++i) {
        result |= static_cast<U>(p[i] & 0x7F) << (7 * i);
        if ((p[i] & 0x80) == 0) {
            val = result;
            return static_cast<int>(i + 1);
        }
    }
    if (size < kMax) return 0;  // incomplete
    const unsigned char last = p[kMax - 1];
    if (last & 0x80) {
        VORN_ERROR(name << " exceeded " << kMax << " bytes");
        return 0;
    }
    result |= static_cast<U>(static_cast<U>(last) << (7 * (kMax - 1)));
    val = result;
    return static_cast<int>(kMax);
}

}  // namespace

int VarInt::read_unsigned32_fallback(const char* buf, size_t size, uint32_t& val) {
    return read_varint<uint32_t, MAX_VARINT32_BYTES>(buf, size, val, "Varint32");
}

int VarInt::read_unsigned64_fallback(const char* buf, size_t size, uint64_t& val) {
    return read_varint<uint64_t, MAX_VARINT_BYTES>(buf, size, val, "Varint64");
}

int VarInt::unsigned_size32_fallback(uint32_t value) {
    if (value < (1u << 7)) return 1;
    if (value < (1u << 14)) return 2;
    if (value < (1u << 21)) return 3;
    if (value < (1u << 28)) return 4;
    return 5;
}

int VarInt::copy_if_fits(char* buf, size_t size, const char* tmp, int n) {
    if (static_cast<size_t>(n) > size) return 0;
    std::memcpy(buf, tmp, static_cast<size_t>(n));
    return n;
}

}  // namespace vorn

namespace {
// Encoded length by the first byte's top three bits.
const unsigned char folded_int_lens[8] = {1, 1, 1, 1, 2, 2, 3, 4};
}  // namespace

const unsigned char* parse_folded_int(const unsigned char* pp, uint32_t* value) {
    const uint32_t b = pp[0];
    switch (folded_int_lens[b >> 5]) {
        case 1:
            *value = b;
            return pp + 1;
        case 2:
            *value = ((b << 8) | pp[1]) & 0x3FFF;
            return pp + 2;
        case 3:
            *value = ((b << 16) | (static_cast<uint32_t>(pp[1]) << 8) | pp[2]) & 0x1FFFFF;
            return pp + 3;
        default: {
            const uint32_t w = (b << 24) | (static_cast<uint32_t>(pp[1]) << 16) |
                               (static_cast<uint32_t>(pp[2]) << 8) | pp[3];
            *value = (w == 0xFFFFFFFFu) ? w : (w & 0x1FFFFFFF);
            return pp + 4;
        }
    }
}
