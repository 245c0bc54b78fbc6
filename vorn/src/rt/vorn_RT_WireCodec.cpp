// vorn_RT_WireCodec: the record protocol's frame and chunk layers shared by
// every connection: frame refusals with their log lines, plain chunks cut
// for writing, and chunks taken apart (inflated where compressed) for
// reading under each caller's rules. No state of its own.
#include "vorn/rt/internal/vorn_RT_WireCodec.h"

#include <cstring>

#include "vorn/log/vorn_Logger.h"
#include "vorn/rt/internal/vorn_RT_ChunkInflater.h"

namespace vorn {
namespace rt_wire {

// A body of exactly cap bytes passes. The refusal only logs and returns the error, so closing the
// connection is left to the caller.
rt_errno check_frame_cap(const Frame& f, size_t cap) {
    if (f.body_len <= cap) return RT_NO_ERROR;
    VORN_ERROR("RT: Frame too large, Closing connection.  Msg type: "
               << char(f.type) << " Sz: " << f.body_len << " > " << cap);
    return RT_E_PROTOCOL;
}

rt_errno refuse_frame_type(unsigned char type) {
    VORN_ERROR("RT: Bad Protocol, Closing connection.  Msg type: " << char(type));
    return RT_E_PROTOCOL;
}

// Cuts the bytes without regard to frame boundaries, so a frame may span chunks. Empty input
// writes nothing, not even a header.
void append_chunks(DynBuffer& frames, DynBuffer& out) {
    const unsigned char* p = frames.data();
    size_t left = frames.size();
    while (left != 0) {
        // With RT_MAX_CHUNK_PAYLOAD + 5 bytes left, this gives one full chunk, then one of 5.
        const unsigned n = left < RT_MAX_CHUNK_PAYLOAD ? unsigned(left) : RT_MAX_CHUNK_PAYLOAD;
        unsigned char* chunk = out.reserve_write(RT_CHUNK_HEADER_SIZE + n);
        detail::store_be<2>(chunk, uint16_t(n));
        std::memcpy(chunk + RT_CHUNK_HEADER_SIZE, p, n);
        out.commit_write(RT_CHUNK_HEADER_SIZE + n);
        p += n;
        left -= n;
    }
    frames.clear();
}

// False means either that more input is needed (error stays RT_NO_ERROR) or that the chunk failed
// (error is set). In both cases walk->used stays put.
bool take_chunk(const unsigned char* in, size_t have, const ChunkRules& rules,
                RT_ChunkInflater* inflater, DynBuffer& frames, ChunkWalk* walk) {
    walk->error = RT_NO_ERROR;
    if (have < RT_CHUNK_HEADER_SIZE) return false;
    const unsigned header = detail::load_be<2>(in);
    const bool compressed = (header & RT_CHUNK_COMPRESSED) != 0;
    // Tested before the length, so a forbidden chunk is refused on its header alone, without
    // waiting for its payload. An inflate failure sets error but not refused.
    if ((header & rules.refused_bits) != 0 || (compressed && inflater == nullptr)) {
        walk->error = RT_E_PROTOCOL;
        walk->refused = true;
        walk->header = header;
        return false;
    }
    const unsigned len = header & RT_CHUNK_LEN_MASK;
    if (have < RT_CHUNK_HEADER_SIZE + len) return false;
    const unsigned char* payload = in + RT_CHUNK_HEADER_SIZE;
    if (compressed) {
        // The inflater logs "inflate failed" and "zlib_inflate failed".
        const rt_errno rc = inflater->inflate_piece(payload, len, frames, rules.max_piece_out);
        if (rc != RT_NO_ERROR) {
            walk->error = rc;
            walk->header = header;
            return false;
        }
    } else {
        frames.append(payload, len);
    }
    // Added to rather than set, because take_chunks uses the running total as its offset into the
    // input.
    walk->used += RT_CHUNK_HEADER_SIZE + len;
    return true;
}

ChunkWalk take_chunks(const unsigned char* in, size_t have, const ChunkRules& rules,
                      RT_ChunkInflater* inflater, DynBuffer& frames) {
    ChunkWalk walk;
    // Bytes already in frames count towards stop_at, and the test comes before each chunk, so the
    // last one may overshoot: with stop_at 1000 and 990 held, a plain 50-byte chunk leaves 1040.
    while (frames.size() < rules.stop_at &&
           take_chunk(in + walk.used, have - walk.used, rules, inflater, frames, &walk)) {
    }
    return walk;
}

}  // namespace rt_wire
}  // namespace vorn
