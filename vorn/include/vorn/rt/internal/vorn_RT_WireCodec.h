// vorn_RT_WireCodec: the record protocol's two stream layers, written once
// for every connection: frames (a type byte, a 24-bit big-endian body length
// and the body) and chunks (a 2-byte big-endian header: 0x0800 compressed,
// 0x07FF payload length; the payloads joined, inflated where compressed, form
// the frame stream). Used by the framing engine, the consumer's connection
// and the first-generation publisher; each passes its own bounds.
//
// Threads: none inside; each buffer and inflater belongs to the caller's
// connection and its one thread at a time.
// Must not: take a chunk before it is whole, take a chunk once the frame
// buffer has reached the caller's mark, or write a compressed chunk.
#pragma once

#include <cstddef>

#include "ByteCoding.h"
#include "vorn/rt/vorn_RT_Protocol.h"
#include "vorn/rt/vorn_RtErrno.h"
#include "vorn/text/vorn_DynBuffer.h"

namespace vorn {

class RT_ChunkInflater;

namespace rt_wire {

// ---- frames ----------------------------------------------------------------

// The frame whose header is at the front of a buffer.
struct Frame {
    unsigned char type;
    unsigned body_len;
    const unsigned char* body;
    // The header and body bytes together.
    size_t size() const { return RT_FRAME_HEADER_SIZE + size_t(body_len); }
};

// Reads the frame header at the front of `have` bytes at `in`: false while
// fewer than 4 bytes are there.
inline bool frame_header(const unsigned char* in, size_t have, Frame* f) {
    if (have < RT_FRAME_HEADER_SIZE) return false;
    f->type = in[0];
    f->body_len = detail::load_be<4>(in) & 0xFFFFFFu;
    f->body = in + RT_FRAME_HEADER_SIZE;
    return true;
}

// Whether the frame's body is all in the `have` bytes its header starts.
inline bool frame_whole(const Frame& f, size_t have) { return have >= f.size(); }

// RT_E_PROTOCOL for a frame whose body passes `cap` (ERROR "RT: Frame too
// large, Closing connection.  Msg type: " type " Sz: " length " > " cap);
// RT_NO_ERROR otherwise.
rt_errno check_frame_cap(const Frame& f, size_t cap);

// RT_E_PROTOCOL, with ERROR "RT: Bad Protocol, Closing connection.  Msg
// type: " and the type byte: a frame type the reader does not take.
rt_errno refuse_frame_type(unsigned char type);

// Appends one frame of `type` to `out`: the body is serialised straight
// behind the header's room (Body has size() and serialize(dest, &written)).
// On a serialiser error nothing is appended and the error is returned.
template <class Body>
rt_errno append_frame(DynBuffer& out, RT_MSGS type, const Body& body) {
    unsigned char* frame = out.reserve_write(size_t(body.size()) + RT_FRAME_HEADER_SIZE);
    unsigned written = 0;
    const rt_errno rc = body.serialize(frame + RT_FRAME_HEADER_SIZE, &written);
    if (rc != RT_NO_ERROR) return rc;
    detail::store_be<4>(frame, written);
    frame[0] = type;
    out.commit_write(RT_FRAME_HEADER_SIZE + written);
    return RT_NO_ERROR;
}

// ---- chunks ----------------------------------------------------------------

// Cuts all of `frames` into plain chunks of 2047 payload bytes and a last
// shorter one (header = payload length, no other bit) appended to `out`,
// then empties `frames`.
void append_chunks(DynBuffer& frames, DynBuffer& out);

// What a reader accepts and how much it takes at once.
struct ChunkRules {
    // Header bits that refuse a chunk, seen as soon as its header is in
    // (0: none; the top four bits are otherwise ignored).
    unsigned refused_bits;
    // No chunk is taken once the frame buffer holds this many bytes.
    size_t stop_at;
    // The most one compressed piece may inflate to.
    size_t max_piece_out;
};

// How a walk over received chunk bytes ended.
struct ChunkWalk {
    size_t used = 0;               // bytes of the whole chunks taken
    rt_errno error = RT_NO_ERROR;  // RT_E_PROTOCOL: refused or not inflated
    bool refused = false;          // a header with a refused bit stopped it
    unsigned header = 0;           // the header of the chunk that stopped it
};

// Takes the one chunk at the front of `have` bytes at `in` when it is whole:
// its payload, inflated by `inflater` where compressed, is appended to
// `frames` and walk->used grows by its size. False when it is not whole or
// it failed: then walk->error says which (RT_NO_ERROR: not whole), and the
// chunk is not taken. A compressed chunk without an inflater is refused.
bool take_chunk(const unsigned char* in, size_t have, const ChunkRules& rules,
                RT_ChunkInflater* inflater, DynBuffer& frames, ChunkWalk* walk);

// Takes whole chunks in order while `frames` holds fewer than
// rules.stop_at bytes; stops at the first one not whole or failed.
ChunkWalk take_chunks(const unsigned char* in, size_t have, const ChunkRules& rules,
                      RT_ChunkInflater* inflater, DynBuffer& frames);

}  // namespace rt_wire
}  // namespace vorn
