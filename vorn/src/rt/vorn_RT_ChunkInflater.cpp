// vorn_RT_ChunkInflater: the inflate stream of one record-protocol connection,
// fed one compressed chunk payload at a time. Owns its z_stream; used by the
// connection's reading thread only; touches no shared state but the logger.
#include "vorn/rt/internal/vorn_RT_ChunkInflater.h"

#include <cstring>

#include "vorn/log/vorn_Logger.h"

namespace vorn {

namespace {

// Output room per inflate call: a typical piece needs one call.
const unsigned kChunkInflateRatio = 8;

rt_errno chunk_inflate_failed(const z_stream& strm, int rc, int* zlib_error) {
    VORN_ERROR("inflate failed; e: " << rc << ", desc: " << (strm.msg ? strm.msg : ""));
    VORN_ERROR("zlib_inflate failed; e: " << rc);
    *zlib_error = rc;
    return RT_E_PROTOCOL;
}

}  // namespace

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
    if (!m_ready) return chunk_inflate_failed(m_strm, Z_STREAM_ERROR, &m_zlib_error);
    const size_t before = out.size();
    const unsigned step = size * kChunkInflateRatio;
    m_strm.next_in = static_cast<Bytef*>(const_cast<void*>(piece));
    m_strm.avail_in = size;
    for (;;) {
        m_strm.next_out = out.reserve_write(step);
        m_strm.avail_out = step;
        const int rc = inflate(&m_strm, Z_SYNC_FLUSH);
        const unsigned written = step - m_strm.avail_out;
        out.commit_write(written);
        if (out.size() - before > max_out) {
            out.resize(before);
            VORN_ERROR("RT: Inflated piece too large, Closing connection. Limit: " << max_out);
            return RT_E_PROTOCOL;
        }
        if (rc == Z_OK) {
            if (m_strm.avail_out != 0) return RT_NO_ERROR;  // the step left room
            continue;
        }
        // Nothing left to do: all input taken and no output owed.
        if (rc == Z_BUF_ERROR && m_strm.avail_in == 0 && written == 0) return RT_NO_ERROR;
        out.resize(before);
        return chunk_inflate_failed(m_strm, rc, &m_zlib_error);
    }
}

}  // namespace vorn
