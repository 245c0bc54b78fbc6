// vorn_Zlib: zlib inflate/deflate streams writing into DynBuffers, the
// one-shot forms, the inflate of one piece of a caller's stream and the
// self-owning decompressor. Owns only the z_streams of
// its objects; used by whichever thread owns a stream; touches no shared state
// but the logger.
#include "vorn/text/vorn_Zlib.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <string>

#include "vorn/log/vorn_Logger.h"

namespace vorn {

namespace {

const int kWindowBits = 15;
const int kAutoHeader = kWindowBits + 32;  // zlib or gzip, detected
const int kRawDeflate = -kWindowBits;
const int kGzipWrapper = kWindowBits + 16;

// data_type bit zlib sets when inflate stopped between two blocks.
const int kBetweenBlocks = 128;

// Largest input piece whose inflate chunk (8 × size) still fits 32 bits.
const unsigned int kMaxInflatePiece = UINT_MAX / 8;

// Output reserved per zlib call: 8 × the input. Sizes whose chunk would wrap
// are outside the supported range; they still get a chunk that makes progress.
unsigned int inflate_chunk(unsigned int size) { return size > kMaxInflatePiece ? size : size * 8; }

unsigned int deflate_chunk(unsigned int size) { return size / 8 > 7 ? size / 8 : 7; }

// Whether the input lies in the output buffer, which the output grows (and
// so moves) while zlib still reads the input: such input is copied first.
bool held_in(const DynBuffer& out, const void* data, size_t size) {
    const std::less<const void*> lt;
    return size != 0 && !lt(data, out.data()) && lt(data, out.end());
}

// zlib's inflate, with a request for a preset dictionary (never supplied
// here) turned into the data error it is for this stream.
int inflate_step(z_stream& strm) {
    int rc = ::inflate(&strm, Z_SYNC_FLUSH);
    if (rc == Z_NEED_DICT) {
        strm.msg = const_cast<char*>(zError(Z_NEED_DICT));
        rc = Z_DATA_ERROR;
    }
    return rc;
}

void log_inflate_failure(const z_stream& strm, int rc) {
    VORN_ERROR("inflate failed; e: " << rc << ", desc: " << (strm.msg ? strm.msg : ""));
}

// Decompresses one block into `out`; a Z_BUF_ERROR (nothing left to do) ends
// the block successfully.
int inflate_helper(z_stream& strm, const void* data, unsigned int size, DynBuffer& out) {
    if (held_in(out, data, size)) {
        const std::string copy(static_cast<const char*>(data), size);
        return inflate_helper(strm, copy.data(), size, out);
    }
    strm.next_in = static_cast<Bytef*>(const_cast<void*>(data));
    strm.avail_in = size;
    const unsigned int chunk = inflate_chunk(size);
    for (;;) {
        // Between blocks without input there is nothing to produce; the call
        // is skipped so that data_type keeps telling the stream is between
        // blocks (inflate_position).
        if (strm.avail_in == 0 && (strm.data_type & kBetweenBlocks)) return 0;
        strm.next_out = out.reserve_write(chunk);
        strm.avail_out = chunk;
        int rc = inflate_step(strm);
        if (rc < 0) {
            if (rc == Z_BUF_ERROR) return 0;
            log_inflate_failure(strm, rc);
            return rc;
        }
        out.commit_write(chunk - strm.avail_out);
        if (rc == Z_STREAM_END || strm.avail_out != 0) return 0;
    }
}

int deflate_helper(z_stream& strm, const void* data, unsigned int size, DynBuffer& out) {
    if (held_in(out, data, size)) {
        const std::string copy(static_cast<const char*>(data), size);
        return deflate_helper(strm, copy.data(), size, out);
    }
    strm.next_in = static_cast<Bytef*>(const_cast<void*>(data));
    strm.avail_in = size;
    const unsigned int chunk = deflate_chunk(size);
    for (;;) {
        strm.next_out = out.reserve_write(chunk);
        strm.avail_out = chunk;
        int rc = ::deflate(&strm, Z_SYNC_FLUSH);
        if (rc < 0) {
            if (rc == Z_BUF_ERROR) return 0;
            VORN_ERROR("deflate failed; e: " << rc << ", desc: " << (strm.msg ? strm.msg : ""));
            return rc;
        }
        out.commit_write(chunk - strm.avail_out);
        if (strm.avail_out != 0) return 0;
    }
}

// Whether the stream stopped where a producer may have stopped: after the end
// of the compressed data, or between blocks (a sync-flushed stream). zlib
// flags the latter in data_type after each call; a probe call with no input
// and no output room then tells the end (Z_STREAM_END) and a stream that
// failed before (its error). The probe writes nothing but clears the flag, so
// it is read first and the stream is ended after.
enum StreamPosition { kComplete, kTruncated, kFailed };

StreamPosition inflate_position(z_stream& strm) {
    const bool between_blocks = (strm.data_type & kBetweenBlocks) != 0;
    unsigned char none = 0;
    strm.next_in = &none;
    strm.avail_in = 0;
    strm.next_out = &none;
    strm.avail_out = 0;
    int rc = ::inflate(&strm, Z_SYNC_FLUSH);
    if (rc == Z_STREAM_END) return kComplete;
    if (rc != Z_OK && rc != Z_BUF_ERROR) return kFailed;
    return between_blocks ? kComplete : kTruncated;
}

}  // namespace

// ---- ZlibStreamInflate -----------------------------------------------------

int ZlibStreamInflate::initialize(bool noheader) {
    if (initialized) {
        // A restart abandons the running stream; how far it got is no error.
        initialized = false;
        inflateEnd(&z_strm_inf);
    }
    std::memset(&z_strm_inf, 0, sizeof(z_strm_inf));
    int rc = inflateInit2(&z_strm_inf, noheader ? kRawDeflate : kAutoHeader);
    if (rc == Z_OK) initialized = true;
    return rc;
}

int ZlibStreamInflate::cleanup() {
    if (!initialized) return 0;
    initialized = false;
    return inflateEnd(&z_strm_inf);
}

int ZlibStreamInflate::inflate(const void* data, unsigned int size, DynBuffer& out) {
    return inflate_helper(z_strm_inf, data, size, out);
}

// ---- ZlibStreamDeflate -----------------------------------------------------

int ZlibStreamDeflate::initialize() {
    cleanup();
    std::memset(&z_strm_def, 0, sizeof(z_strm_def));
    int rc = deflateInit2(&z_strm_def, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWrapper, 8,
                          Z_DEFAULT_STRATEGY);
    if (rc == Z_OK) initialized = true;
    return rc;
}

int ZlibStreamDeflate::cleanup() {
    if (!initialized) return 0;
    initialized = false;
    // Finish into a scratch area so deflateEnd sees a finished stream; the
    // final block and trailer go nowhere.
    unsigned char scratch[64];
    z_strm_def.next_in = nullptr;
    z_strm_def.avail_in = 0;
    int rc;
    do {
        z_strm_def.next_out = scratch;
        z_strm_def.avail_out = sizeof(scratch);
        rc = ::deflate(&z_strm_def, Z_FINISH);
    } while (rc == Z_OK);
    return deflateEnd(&z_strm_def);
}

int ZlibStreamDeflate::deflate(const void* data, unsigned int size, DynBuffer& out) {
    return deflate_helper(z_strm_def, data, size, out);
}

// ---- one-shot forms --------------------------------------------------------

namespace {

// initialize, one block, cleanup; `fn` and `step` name the function and its
// middle step in the log texts.
template <typename Stream, typename Init, typename Process>
int one_shot(Stream& strm, Init initialize, Process process, const char* fn, const char* step,
             const void* data, unsigned int size, DynBuffer& out) {
    int rc = initialize(strm);
    if (rc != 0) {
        VORN_ERROR(fn << "'s initialize() failed; e: " << rc);
        return rc;
    }
    rc = process(strm, data, size, out);
    if (rc != 0) {
        VORN_ERROR(fn << "'s " << step << "() failed; e: " << rc);
        strm.cleanup();
        return rc;
    }
    rc = strm.cleanup();
    if (rc != 0) {
        VORN_ERROR(fn << "'s cleanup() failed; e: " << rc);
        return rc;
    }
    return 0;
}

// The one block of a one-shot inflate: the input must not stop inside the
// header or a block, since no later block can finish it. An empty input is
// no stream at all, and no error.
int inflate_whole(ZlibStreamInflate& s, const void* data, unsigned int size, DynBuffer& out) {
    const int rc = s.inflate(data, size, out);
    if (rc != 0 || size == 0 || inflate_position(s.z_strm_inf) != kTruncated) return rc;
    VORN_ERROR("inflate failed; e: " << Z_DATA_ERROR << ", desc: truncated compressed stream");
    return Z_DATA_ERROR;
}

int deflate_block(ZlibStreamDeflate& s, const void* data, unsigned int size, DynBuffer& out) {
    return s.deflate(data, size, out);
}

}  // namespace

int zlib_inflate(const void* data, unsigned int size, DynBuffer& out, bool noheader) {
    ZlibStreamInflate strm;
    return one_shot(
        strm, [noheader](ZlibStreamInflate& s) { return s.initialize(noheader); }, inflate_whole,
        "zlib_inflate", "inflate", data, size, out);
}

int zlib_deflate(const void* data, unsigned int size, DynBuffer& out) {
    ZlibStreamDeflate strm;
    return one_shot(
        strm, [](ZlibStreamDeflate& s) { return s.initialize(); }, deflate_block, "zlib_deflate",
        "deflate", data, size, out);
}

// ---- one piece of the caller's stream ------------------------------------------

int zlib_inflate(z_stream* strm, const void* data, unsigned int size, DynBuffer& out) {
    if (strm == nullptr) {
        VORN_ERROR("inflate failed; e: " << Z_STREAM_ERROR << ", desc: ");
        return Z_STREAM_ERROR;
    }
    if (held_in(out, data, size)) {
        const std::string copy(static_cast<const char*>(data), size);
        return zlib_inflate(strm, copy.data(), size, out);
    }
    // 8 × size needs more than 32 bits from 2^29 on; zlib counts room in 32.
    const size_t room = std::min<size_t>(size_t(size) * 8, UINT_MAX);
    const size_t before = out.size();
    strm->next_in = static_cast<Bytef*>(const_cast<void*>(data));
    strm->avail_in = size;
    try {
        for (;;) {
            strm->next_out = out.reserve_write(room);
            strm->avail_out = static_cast<uInt>(room);
            const int rc = ::inflate(strm, Z_SYNC_FLUSH);
            const size_t written = room - strm->avail_out;
            if (rc == Z_OK) {
                out.commit_write(written);
                if (strm->avail_out != 0) return 0;
                continue;
            }
            if (rc == Z_BUF_ERROR && strm->avail_in == 0 && written == 0) return 0;
            out.resize(before);
            log_inflate_failure(*strm, rc);
            return rc;
        }
    } catch (...) {
        out.resize(before);
        throw;
    }
}

// ---- ZlibDecompressor ------------------------------------------------------

ZlibDecompressor::ZlibDecompressor() : m_out(512) {
    std::memset(&m_zstrm, 0, sizeof(m_zstrm));
    int rc = inflateInit2(&m_zstrm, kAutoHeader);
    if (rc != Z_OK) VORN_ERROR("inflateinit error: " << rc);
}

ZlibDecompressor::~ZlibDecompressor() { inflateEnd(&m_zstrm); }

int ZlibDecompressor::decompress(const void* data, size_t size) {
    if (held_in(m_out, data, size)) {
        const std::string copy(static_cast<const char*>(data), size);
        return decompress(copy.data(), size);
    }
    const unsigned char* in = static_cast<const unsigned char*>(data);
    // zlib counts input in 32 bits: larger blocks go in pieces.
    while (size != 0) {
        const unsigned int piece =
            size > kMaxInflatePiece ? kMaxInflatePiece : static_cast<unsigned int>(size);
        const unsigned int chunk = inflate_chunk(piece);
        m_zstrm.next_in = const_cast<Bytef*>(in);
        m_zstrm.avail_in = piece;
        while (m_zstrm.avail_in != 0) {
            m_zstrm.next_out = m_out.reserve_write(chunk);
            m_zstrm.avail_out = chunk;
            int rc = inflate_step(m_zstrm);
            if (rc < 0) {
                log_inflate_failure(m_zstrm, rc);
                return rc;
            }
            m_out.commit_write(chunk - m_zstrm.avail_out);
            if (rc == Z_STREAM_END) return 0;
        }
        in += piece;
        size -= piece;
    }
    return 0;
}

}  // namespace vorn
