// Feeds one input to the response parser as a client would: whole, in
// pieces with the consumed bytes removed between calls, and as header then
// body pieces. Whatever is accepted is written back by every writer into
// exactly the size the response reports; no parser may consume more than
// it was given.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "vorn/http/vorn_HttpResponse2.h"
#include "vorn/log/vorn_Logger.h"

namespace {

void discard_sink(const vorn::Logger::Message*, size_t) {}

// The parsers read one byte past the input: an exact copy with a NUL after.
struct Input {
    Input(const char* p, size_t n) : bytes(p, p + n) { bytes.push_back('\0'); }
    const char* data() const { return bytes.data(); }
    std::vector<char> bytes;
};

void write_back(const vorn::HttpResponse2& r, uint8_t flags) {
    const size_t reserved = r.approx_serialize_size();
    std::vector<char> out(reserved);  // exact size: writes past it are caught
    size_t n = 0;
    if (r.serialize(out.data(), &n) == 0 && n >= reserved) __builtin_trap();
    if (r.serialize_chunk(out.data(), &n, (flags & 1) != 0) == 0 && n >= reserved) __builtin_trap();
    vorn::HttpTransferEncoding te = static_cast<vorn::HttpTransferEncoding>((flags >> 1) & 3);
    uint64_t length = 0;
    const uint64_t sizes[] = {0, r.content_size(), r.content_size() + 1, UINT64_MAX};
    n = r.hxqa_serialize(out.data(), sizes[(flags >> 3) & 3], (flags & 0x20) != 0,
                         (flags & 0x40) != 0, (flags & 0x80) != 0, te, length, r.version());
    if (n >= reserved) __builtin_trap();
}

// Feeds [p, p + n) in pieces of `step` bytes; the client's buffer keeps
// what was not consumed.
void feed_in_pieces(const char* p, size_t n, size_t step) {
    vorn::HttpResponse2 r;
    std::string buffer;
    for (size_t off = 0; off < n; off += step) {
        buffer.append(p + off, std::min(step, n - off));
        size_t consumed = 0;
        const int rc = r.deserialize(buffer.c_str(), buffer.size(), &consumed, true);
        if (consumed > buffer.size()) __builtin_trap();
        buffer.erase(0, consumed);
        if (rc <= 0) return;
    }
}

void header_then_body(const char* p, size_t n) {
    vorn::HttpResponse2 r;
    size_t consumed = 0;
    {
        const Input in(p, n);
        if (r.deserialize_header(in.data(), n, &consumed) != 0) return;
    }
    if (consumed > n) __builtin_trap();
    p += consumed;
    n -= consumed;
    vorn::DynBuffer chunk(64);
    for (int steps = 0; steps < 64; ++steps) {
        const Input in(p, n);
        chunk.clear();
        const int rc = r.deserialize_body(in.data(), &chunk, n, &consumed);
        if (consumed > n) __builtin_trap();
        if (rc != 0 || consumed == 0 || (r.is_chunked() && r.current_chunk_size() == 0)) return;
        p += consumed;
        n -= consumed;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (vorn::Logger::set_log_sink(discard_sink), true);
    (void)quiet;
    if (size == 0) return 0;
    const uint8_t flags = data[0];
    const char* p = reinterpret_cast<const char*>(data + 1);
    const size_t n = size - 1;

    vorn::HttpResponse2 r;
    size_t consumed = 0;
    const Input in(p, n);
    const int rc = r.deserialize(in.data(), n, &consumed, (flags & 1) != 0);
    if (consumed > n) __builtin_trap();
    if (rc >= 0 && consumed > 0) write_back(r, flags);

    feed_in_pieces(p, n, 1 + flags % 7);
    header_then_body(p, n);
    return 0;
}
