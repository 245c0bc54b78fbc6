// vorn_HexDumpLines: how `hexdump_file` steps through its buffer, 16 bytes
// to a line, apart from the writing, so that the steps near the top of the
// int range can be checked without a buffer that large. Stateless.
#pragma once

#include <algorithm>
#include <cstdint>

namespace vorn {
namespace detail {

// Calls line(at, n) for each line of a dump of `size` bytes that starts at
// `from` or later (`from` is 0 or a multiple of 16): `at` is the line's
// first byte, `n` its byte count (16, or fewer on the last line). A size of
// 0 or less gives no line. The position is 64-bit: the step past the last
// line of a size near INT_MAX does not fit an int.
template <class Line>
void for_each_dump_line(int size, std::int64_t from, Line line) {
    for (std::int64_t at = from; at < size; at += 16)
        line(at, static_cast<int>(std::min<std::int64_t>(16, size - at)));
}

}  // namespace detail
}  // namespace vorn
