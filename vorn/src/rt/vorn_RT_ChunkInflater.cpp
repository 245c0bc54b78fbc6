// vorn_RT_ChunkInflater: the inflate stream of one record-protocol connection,
// fed one compressed chunk payload at a time. Owns its z_stream; used by the
// connection's reading thread only; touches no shared state but the logger.
#include "vorn/rt/internal/vorn_RT_ChunkInflater.h"

#include <cstring>

#include "vorn/log/vorn_Logger.h"
#include "vorn/text/vorn_Zlib.h"

namespace vorn {

RT_ChunkInflater::RT_ChunkInflater() : m_strm(), m_ready(false), m_zlib_error(Z_OK) { reset(); }

RT_ChunkInflater::~RT_ChunkInflater() {
    // Nothing is left to act on a failure here: the stream goes either way.
    (void)end();
}

int RT_ChunkInflater::end() {
    if (!m_ready) return Z_OK;
    m_ready = false;
    return inflateEnd(&m_strm);
}

rt_errno RT_ChunkInflater::reset() {
    const int end_rc = end();
    if (end_rc != Z_OK) VORN_ERROR("inflateEnd failed; e: " << end_rc);
    std::memset(&m_strm, 0, sizeof(m_strm));
    m_zlib_error = Z_OK;
    const int rc = inflateInit(&m_strm);  // zlib header, default window
    if (rc != Z_OK) {
        VORN_ERROR("inflateInit failed; e: " << rc);
        return RT_E_RESOURCE;
    }
    m_ready = true;
    return RT_NO_ERROR;
}

rt_errno RT_ChunkInflater::inflate_piece(const void* piece, unsigned size, DynBuffer& out,
                                         size_t max_out) {
    const size_t before = out.size();
    // A stream that is not set up is refused by zlib itself (Z_STREAM_ERROR).
    const int rc = zlib_inflate(&m_strm, piece, size, out);  // logs "inflate failed"
    if (rc != Z_OK) {
        VORN_ERROR("zlib_inflate failed; e: " << rc);
        m_zlib_error = rc;
        return RT_E_PROTOCOL;
    }
    if (out.size() - before > max_out) {
        out.resize(before);
        VORN_ERROR("RT: Inflated piece too large, Closing connection. Limit: " << max_out);
        return RT_E_PROTOCOL;
    }
    return RT_NO_ERROR;
}

}  // namespace vorn
