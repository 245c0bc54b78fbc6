// Feeds one input to the record protocol's chunk and frame reader. The first
// byte picks the mode: bit 0 set, the rest is a frame stream that is sent in
// chunks the harness makes (compressed with zlib and plain, alternating);
// clear, the rest is the chunk stream itself. Bit 1 makes the frame cap
// small; the upper bits set the size of the pieces handed to the reader.
// Whatever the bytes, the reader must not fault, must hand out only whole
// frames, must read on past a body that does not decode, and must answer
// every call once the framing is lost with a refusal (behind a refused chunk,
// once the whole frames before it are out). For a stream the
// harness chunked, the frames must be exactly those a direct cut of the
// stream gives, without the bad bodies, up to the first frame of an unknown
// type or past the cap.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vorn/log/vorn_Logger.h"
#include "vorn/rt/vorn_RT_Message.h"
#include "vorn/rt/vorn_RT_Protocol.h"
#include "vorn/rt/vorn_RT_Request.h"

namespace {

typedef std::vector<uint8_t> FuzzBytes;

void discard_sink(const vorn::Logger::Message*, size_t) {}

struct FuzzFrame {
    uint8_t type;
    FuzzBytes body;  // as written back by the decoded message or request
    bool operator==(const FuzzFrame& o) const { return type == o.type && body == o.body; }
};

template <class T>
FuzzBytes written_back(const T& item) {
    FuzzBytes out(item.size());
    unsigned n = 0;
    item.serialize(out.data(), &n);
    return out;
}

// Decodes one body as the reader does; false when it is refused.
bool decode_body(uint8_t type, const uint8_t* body, size_t len, FuzzFrame* out) {
    out->type = type;
    if (type == vorn::RT_REQ_MSG) {
        vorn::RT_Request req;
        if (req.deserialize(body, unsigned(len)) != vorn::RT_NO_ERROR) return false;
        out->body = written_back(req);
        return true;
    }
    vorn::RT_Message msg;
    if (msg.deserialize(body, unsigned(len)) != vorn::RT_NO_ERROR) return false;
    out->body = written_back(msg);
    return true;
}

// The frames a direct cut of the stream gives, bad bodies left out; *refused
// when it stops at a frame of an unknown type or past the cap.
std::vector<FuzzFrame> cut_frames(const FuzzBytes& s, size_t cap, bool* refused) {
    std::vector<FuzzFrame> frames;
    *refused = false;
    size_t at = 0;
    while (s.size() - at >= 4) {
        const uint8_t type = s[at];
        const size_t len = size_t(s[at + 1]) << 16 | size_t(s[at + 2]) << 8 | s[at + 3];
        if ((type != 'Q' && type != 'R' && type != 'C') || len > cap) {
            *refused = true;
            break;
        }
        if (s.size() - at - 4 < len) break;
        FuzzFrame f;
        if (decode_body(type, s.data() + at + 4, len, &f)) frames.push_back(f);
        at += 4 + len;
    }
    return frames;
}

// Compressed and plain chunks in turn, each piece at most `slice` bytes of
// the stream, one deflate stream for the compressed ones.
FuzzBytes chunk_stream(const FuzzBytes& s, size_t slice) {
    FuzzBytes out;
    z_stream z{};
    deflateInit(&z, Z_DEFAULT_COMPRESSION);
    bool compress = true;
    for (size_t at = 0; at < s.size(); at += slice, compress = !compress) {
        const size_t n = s.size() - at < slice ? s.size() - at : slice;
        FuzzBytes piece(s.begin() + long(at), s.begin() + long(at + n));
        if (compress) {
            FuzzBytes packed(n + 64);
            z.next_in = piece.data();
            z.avail_in = unsigned(n);
            z.next_out = packed.data();
            z.avail_out = unsigned(packed.size());
            deflate(&z, Z_SYNC_FLUSH);
            packed.resize(packed.size() - z.avail_out);
            piece.swap(packed);
        }
        for (size_t c = 0; c < piece.size(); c += 2047) {
            const size_t len = piece.size() - c < 2047 ? piece.size() - c : 2047;
            const unsigned header = unsigned(len) | (compress ? 0x0800u : 0u);
            out.push_back(uint8_t(header >> 8));
            out.push_back(uint8_t(header));
            out.insert(out.end(), piece.begin() + long(c), piece.begin() + long(c + len));
        }
    }
    deflateEnd(&z);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (vorn::Logger::set_log_sink(discard_sink), true);
    (void)quiet;
    if (size == 0) return 0;
    const bool harness_chunks = (data[0] & 1) != 0;
    const size_t cap = (data[0] & 2) != 0 ? 64 : vorn::RT_MAX_FRAME_BODY;
    const size_t feed = 1 + (data[0] >> 2) * 13u;
    const FuzzBytes rest(data + 1, data + size);
    const FuzzBytes in = harness_chunks ? chunk_stream(rest, cap < 512 ? cap : 512) : rest;

    vorn::RT_Protocol engine(false);  // no responder: a KILL frame is data here
    if (engine.set_max_frame_size(cap) != vorn::RT_NO_ERROR) __builtin_trap();
    std::vector<FuzzFrame> got;
    bool refused = false;
    bool chunk_refused = false;
    for (size_t at = 0; at < in.size() && !refused; at += feed) {
        const size_t n = in.size() - at < feed ? in.size() - at : feed;
        if (engine.recved_data(reinterpret_cast<const char*>(in.data() + at), n) != 0)
            chunk_refused = true;
        while (!refused) {
            vorn::RT_Message msg;
            vorn::RT_Request req;
            vorn::RT_MSGS type = vorn::RT_MSGS(0);
            bool read = false;
            const vorn::rt_errno rc = engine.read_next_message(&msg, &req, &type, &read);
            if (rc != vorn::RT_NO_ERROR) {
                if (rc != vorn::RT_E_PROTOCOL) __builtin_trap();
                // A bad body is one frame gone: the next call reads on.
                if (!engine.framing_lost()) {
                    if (!read) __builtin_trap();
                    continue;
                }
                refused = true;
                break;
            }
            if (!read) break;
            got.push_back(FuzzFrame{
                uint8_t(type), type == vorn::RT_REQ_MSG ? written_back(req) : written_back(msg)});
        }
        // Behind a refused chunk, the whole frames before it come out and
        // then the framing is lost.
        if (chunk_refused && !refused) __builtin_trap();
    }
    if (refused) {
        vorn::RT_Message msg;
        vorn::RT_Request req;
        vorn::RT_MSGS type;
        bool read = false;
        if (engine.read_next_message(&msg, &req, &type, &read) != vorn::RT_E_PROTOCOL ||
            !engine.framing_lost() || engine.recved_data("\0\0", 2) != vorn::RT_E_PROTOCOL)
            __builtin_trap();
    }
    if (harness_chunks) {
        bool want_refused = false;
        const std::vector<FuzzFrame> want = cut_frames(rest, cap, &want_refused);
        if (got != want || refused != want_refused) __builtin_trap();
    }
    return 0;
}
