// vorn_ResponseParser: parses a first-generation HTTP response incrementally
// out of a receive buffer: status line, header lines and a body of the length
// that "Content-Length" announces. Keeps nothing between calls: the response,
// the buffer and the header flag belong to the caller. Any thread, one call
// per response at a time.
#pragma once

#include <cstddef>

#include "vorn/gen1/vorn_HttpResponse.h"
#include "vorn/text/vorn_DynBuffer.h"

namespace vorn {

struct ResponseParser {
    // Most bytes waited for while no complete header block has arrived.
    static constexpr size_t MAX_HEADER_SIZE = 4096;

    // `buffer` holds the bytes received so far, the response at its front.
    // Returns the bytes the complete response takes (header block and body),
    // 0 while more input is needed, or the whole buffer size with status 413
    // when no header block ends within MAX_HEADER_SIZE bytes; never more than
    // the buffer holds. `skip_header` is false for a new response and set
    // once the status line and headers are stored. Writes a NUL after the
    // buffer's data; adds headers and body to `response`, which the caller
    // clears between responses.
    size_t operator()(HttpResponse& response, const DynBuffer& buffer, bool& skip_header) const;
};

}  // namespace vorn
