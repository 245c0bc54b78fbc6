// vorn_Zlib: thin wrappers of zlib that compress into and decompress into
// DynBuffers: a persistent inflate stream (zlib, gzip or raw input) and a
// persistent gzip deflate stream fed block by block, one-shot functions built
// on them, the inflate of one piece of a stream the caller owns, and a
// decompressor that owns its output buffer.
//
// Every block is processed with a sync flush, so each call returns all the
// output its input can produce. The deflate stream is never finished: its
// output is a gzip header and sync-flushed blocks, without a final block and
// trailer, which the inflate side here decodes.
//
// Threads: no locking; each stream or decompressor belongs to one thread at a
// time. Must not: write into a caller buffer outside what it reserved there,
// or let the one-shot inflate report input that stops inside a block as a
// complete stream.
#pragma once

#include <zlib.h>

#include <cstddef>

#include "vorn/text/vorn_DynBuffer.h"

namespace vorn {

// Persistent inflate stream. No destructor: the owner calls cleanup().
class ZlibStreamInflate {
public:
    ZlibStreamInflate() : z_strm_inf(), initialized(false) {}

    // (Re)starts the stream: raw deflate data when `noheader`, else a zlib or
    // gzip header is detected. Returns zlib's result.
    int initialize(bool noheader);
    // Ends the stream: 0 when not initialized, else inflateEnd's result
    // (also when the input stopped inside the stream).
    int cleanup();
    // Decompresses one block into `out`. Input that ends inside the stream
    // is kept pending for the next block. 0 or a negative zlib code.
    int inflate(const void* data, unsigned int size, DynBuffer& out);

    z_stream z_strm_inf;
    bool initialized;
};

// Persistent gzip deflate stream. No destructor: the owner calls cleanup().
class ZlibStreamDeflate {
public:
    ZlibStreamDeflate() : z_strm_def(), initialized(false) {}

    // (Re)starts the stream with the gzip wrapper. Returns zlib's result.
    int initialize();
    // Ends the stream; the finishing output is discarded. 0 when not
    // initialized, else deflateEnd's result.
    int cleanup();
    // Compresses one block into `out`, sync-flushed. 0 or a negative code.
    int deflate(const void* data, unsigned int size, DynBuffer& out);

    z_stream z_strm_def;
    bool initialized;
};

// One-shot forms: initialize, one block, cleanup. The first non-zero result
// is logged and returned; 0 when all three succeed. For zlib_inflate an
// input that stops inside the header or a block is a data error
// (Z_DATA_ERROR) of the inflate step; an empty input gives 0.
int zlib_inflate(const void* data, unsigned int size, DynBuffer& out, bool noheader);
int zlib_deflate(const void* data, unsigned int size, DynBuffer& out);

// One piece of a stream that the caller set up (inflateInit) and ends: the
// piece is inflated with a sync flush onto the end of `out`, in steps of 8 ×
// `size` bytes of room (zlib is handed at most UINT_MAX at a time) while a
// step fills its room. 0 when the piece is done, also when zlib has nothing
// to do (all input taken, nothing produced); otherwise zlib's code, the end
// of the stream (Z_STREAM_END) included, logged at ERROR as "inflate failed;
// e: " code ", desc: " and zlib's message, with `out` left as it was.
int zlib_inflate(z_stream* strm, const void* data, unsigned int size, DynBuffer& out);

// Inflate stream (zlib or gzip, detected) that owns its output buffer. Bytes
// after the end of the compressed data are ignored.
class ZlibDecompressor {
public:
    ZlibDecompressor();
    ~ZlibDecompressor();

    // Appends the decompressed form of the block to data(). 0 or a negative
    // zlib code; after a failure the object stays unusable.
    int decompress(const void* data, size_t size);
    // The output; the owner consumes from it (erase).
    DynBuffer& data() { return m_out; }

private:
    ZlibDecompressor(const ZlibDecompressor&);
    ZlibDecompressor& operator=(const ZlibDecompressor&);

    z_stream m_zstrm;
    DynBuffer m_out;
};

}  // namespace vorn
