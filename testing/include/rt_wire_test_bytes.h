// Bytes of the record protocol's wire for tests: the body a message or a
// request writes, and a frame or a chunk around given bytes. Stateless.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>

#include "qv_bytes.h"
#include "vorn/rt/vorn_RtErrno.h"

namespace rt_wire_test {

// What `item` (a message or a request) serialises to.
template <class T>
qv_test::Bytes body_of(const T& item) {
    qv_test::Bytes out(item.size());
    unsigned written = 0;
    EXPECT_EQ(vorn::RT_NO_ERROR, item.serialize(out.data(), &written));
    EXPECT_EQ(out.size(), written);
    return out;
}

// Built at full size, then filled: gcc 12 -O3 wrongly sees insert's reallocation read too far.

// A frame: the type byte, the 24-bit body length, the body.
inline qv_test::Bytes frame_of(char type, const qv_test::Bytes& body) {
    const std::size_t n = body.size();
    qv_test::Bytes f(4 + n);
    f[0] = uint8_t(type);
    f[1] = uint8_t(n >> 16);
    f[2] = uint8_t(n >> 8);
    f[3] = uint8_t(n);
    std::copy(body.begin(), body.end(), f.begin() + 4);
    return f;
}

// A chunk: the 2-byte header as given, the payload.
inline qv_test::Bytes chunk_of(unsigned header, const qv_test::Bytes& payload) {
    qv_test::Bytes c(2 + payload.size());
    c[0] = uint8_t(header >> 8);
    c[1] = uint8_t(header);
    std::copy(payload.begin(), payload.end(), c.begin() + 2);
    return c;
}

}  // namespace rt_wire_test
