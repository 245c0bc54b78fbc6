// vorn_DynBufferDump: the log form of a byte buffer's state, "DynBuff cap:"
// capacity " sz:" size, a hex dump of the held bytes and a line feed, as the
// first-generation HTTP parser and the child command write it. Stateless.
#pragma once

#include <ostream>

#include "vorn/text/vorn_DynBuffer.h"
#include "vorn/text/vorn_HexDump.h"

namespace vorn {
namespace detail {

struct dyn_buffer_dump {
    explicit dyn_buffer_dump(const DynBuffer& b) : buffer(b) {}
    const DynBuffer& buffer;
};

inline std::ostream& operator<<(std::ostream& os, const dyn_buffer_dump& d) {
    return os << "DynBuff cap:" << d.buffer.capacity() << " sz:" << d.buffer.size()
              << hex_dump(d.buffer.data(), d.buffer.size(), 0, 0xFFFFFFFFu, "") << '\n';
}

}  // namespace detail
}  // namespace vorn
