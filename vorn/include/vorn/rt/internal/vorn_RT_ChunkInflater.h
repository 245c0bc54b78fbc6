// vorn_RT_ChunkInflater: the inflate side of one record-protocol connection:
// one zlib-format stream spanning the connection, fed one compressed chunk
// payload at a time and flushed at each. Shared by the protocol engine and
// the consumer's connection.
//
// Threads: none inside; the connection's reading thread owns it.
// Must not: leave output of a refused piece in the caller's buffer, nor
// keep more there than the bound the caller gives.
#pragma once

#include <zlib.h>

#include <cstddef>

#include "vorn/rt/vorn_RtErrno.h"
#include "vorn/text/vorn_DynBuffer.h"

namespace vorn {

class RT_ChunkInflater {
public:
    RT_ChunkInflater();
    ~RT_ChunkInflater();
    RT_ChunkInflater(const RT_ChunkInflater&) = delete;
    RT_ChunkInflater& operator=(const RT_ChunkInflater&) = delete;

    // (Re)starts the stream for a new connection: RT_NO_ERROR, or
    // RT_E_RESOURCE when zlib cannot set it up (logged). Ends the old stream
    // first; a failure of that is logged as "inflateEnd failed; e: " code.
    rt_errno reset();
    // Ends the stream: Z_OK (also when there is none), or the code with
    // which inflateEnd refused it. Until reset() no piece is inflated.
    int end();

    // Inflates one piece of `size` bytes onto the end of `out` with
    // vorn::zlib_inflate (a sync flush, steps of 8 × size bytes).
    // RT_E_PROTOCOL when zlib fails (ERROR "inflate failed; e: " code ",
    // desc: " text, then ERROR "zlib_inflate failed; e: " code) or when the
    // piece inflated to more than `max_out` bytes (ERROR "RT: Inflated piece
    // too large, Closing connection. Limit: " max_out; a piece of at most
    // 2047 bytes inflates to about 2 MiB at most before it is cut). After a
    // failure `out` is as before and the stream is unusable until reset().
    rt_errno inflate_piece(const void* piece, unsigned size, DynBuffer& out, size_t max_out);
    // zlib's own code of the last piece that zlib refused (for a reader that
    // reports it); Z_OK when none has been since reset().
    int zlib_error() const { return m_zlib_error; }

private:
    z_stream m_strm;
    bool m_ready;
    int m_zlib_error;
};

}  // namespace vorn
