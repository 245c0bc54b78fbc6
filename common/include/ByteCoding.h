// ByteCoding: little- and big-endian loads and stores of 1, 2, 4 and 8 bytes
// at any alignment, and a bounded little-endian read that treats bytes past
// the end of the content as zero. Header-only and stateless: any thread.
// Shared by the message library and the framework (neither installs it):
// wire formats use it to read and write their fixed byte orders independent
// of the host's. Must not include anything of either library.
//
// Each access is one memcpy, plus a byte swap when the order differs from
// the host's, so it compiles to a single load or store: keep these inline,
// the message encodings call them for every field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vorn {
namespace detail {

// The unsigned integer of N bytes.
template <std::size_t N>
struct UintOf;
template <>
struct UintOf<1> {
    typedef uint8_t type;
};
template <>
struct UintOf<2> {
    typedef uint16_t type;
};
template <>
struct UintOf<4> {
    typedef uint32_t type;
};
template <>
struct UintOf<8> {
    typedef uint64_t type;
};

inline uint8_t byte_swap(uint8_t v) { return v; }
inline uint16_t byte_swap(uint16_t v) { return __builtin_bswap16(v); }
inline uint32_t byte_swap(uint32_t v) { return __builtin_bswap32(v); }
inline uint64_t byte_swap(uint64_t v) { return __builtin_bswap64(v); }

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr bool kHostIsLittleEndian = false;
#else
constexpr bool kHostIsLittleEndian = true;
#endif

template <class T>
inline T from_little(T v) {
    return kHostIsLittleEndian ? v : byte_swap(v);
}
template <class T>
inline T from_big(T v) {
    return kHostIsLittleEndian ? byte_swap(v) : v;
}

// N bytes at p, least significant first.
template <std::size_t N>
inline typename UintOf<N>::type load_le(const void* p) {
    typename UintOf<N>::type v;
    std::memcpy(&v, p, N);
    return from_little(v);
}

// N bytes at p, most significant first.
template <std::size_t N>
inline typename UintOf<N>::type load_be(const void* p) {
    typename UintOf<N>::type v;
    std::memcpy(&v, p, N);
    return from_big(v);
}

template <std::size_t N>
inline void store_le(void* p, typename UintOf<N>::type v) {
    v = from_little(v);  // the swap is its own inverse
    std::memcpy(p, &v, N);
}

template <std::size_t N>
inline void store_be(void* p, typename UintOf<N>::type v) {
    v = from_big(v);
    std::memcpy(p, &v, N);
}

// N little-endian bytes at `offset` from p, of which only the first `avail`
// bytes from p on are content: the bytes at or beyond p + avail are not read
// and count as zero. Content that holds all N bytes is one load.
template <std::size_t N>
inline uint64_t load_le_bounded(const void* p, std::size_t avail, std::size_t offset) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    if (offset <= avail && N <= avail - offset) return load_le<N>(b + offset);
    uint64_t v = 0;
    for (std::size_t i = 0; i < N && offset + i < avail; ++i)
        v |= uint64_t{b[offset + i]} << (8 * i);
    return v;
}

}  // namespace detail
}  // namespace vorn
