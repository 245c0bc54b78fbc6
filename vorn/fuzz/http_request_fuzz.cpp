// Feeds one input to the request parser as a server receives it: first in
// one piece, then split in two. Whatever it accepts must report sane counts,
// print, and write back within the size the writers report; a request it
// wrote itself must parse back to the same body.
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "vorn/http/vorn_HttpRequest2.h"
#include "vorn/log/vorn_Logger.h"

namespace {

void discard_sink(const vorn::Logger::Message*, size_t) {}

// Parses [p, p + n) as one received piece: the bytes followed by a NUL, in a
// buffer of exactly that size so that any read beyond is caught.
int feed(vorn::HttpRequest2& r, const char* p, size_t n, size_t* consumed) {
    std::vector<char> buf(p, p + n);
    buf.push_back('\0');
    const int rc = r.deserialize(buf.data(), n, consumed);
    if (*consumed > n) __builtin_trap();
    if (rc < 0 && (*consumed != 0 || r.header_deserialized())) __builtin_trap();
    if (rc != 0 && !r.header_deserialized() && *consumed != 0) __builtin_trap();
    return rc;
}

// Parses the whole input, giving it in two pieces split at `cut`, the way a
// server offers unconsumed bytes again together with new ones.
int parse_all(vorn::HttpRequest2& r, const std::string& in, size_t cut, size_t* used) {
    std::string pending = in.substr(0, cut);
    size_t next = cut;
    *used = 0;
    for (int steps = 0; steps < 4096; ++steps) {
        size_t consumed = 0;
        const int rc = feed(r, pending.data(), pending.size(), &consumed);
        *used += consumed;
        pending.erase(0, consumed);
        if (rc <= 0) return rc;
        if (next == in.size()) return rc;
        pending += in.substr(next);
        next = in.size();
    }
    return 1;
}

void check_writers(const vorn::HttpRequest2& parsed) {
    std::ostringstream os;
    os << vorn::HttpRequestPrinter(parsed);

    std::vector<char> out(parsed.approx_serialize_size());
    size_t n = 0;
    if (parsed.serialize(out.data(), &n, false) == 0 && n + 1 > out.size()) __builtin_trap();

    vorn::HttpRequest2 fast(parsed);
    std::vector<char> out2(fast.approx_serialize_size());
    uint64_t content = 0;
    if (fast.hxqa_serialize(out2.data(), &n, &content, true) != 0) return;
    if (n + 1 > out2.size()) __builtin_trap();

    vorn::HttpRequest2 back;
    size_t consumed = 0;
    const std::string wire(out2.data(), n);
    if (feed(back, wire.data(), wire.size(), &consumed) == 0) {
        if (consumed != n) __builtin_trap();
        if (back.content_size() != parsed.content_size() ||
            std::memcmp(back.content(), parsed.content(), parsed.content_size()) != 0)
            __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (vorn::Logger::set_log_sink(discard_sink), true);
    (void)quiet;
    const std::string in(reinterpret_cast<const char*>(data), size);

    vorn::HttpRequest2 whole;
    size_t used = 0;
    const int rc = parse_all(whole, in, in.size(), &used);
    if (rc == 0) check_writers(whole);

    // Split: the same request must come out, with the same bytes used.
    vorn::HttpRequest2 split;
    size_t used_split = 0;
    const int rc_split = parse_all(split, in, size / 2, &used_split);
    if (rc == 0 && rc_split == 0 &&
        (used != used_split || whole.content_size() != split.content_size() ||
         std::memcmp(whole.content(), split.content(), whole.content_size()) != 0))
        __builtin_trap();
    return 0;
}
