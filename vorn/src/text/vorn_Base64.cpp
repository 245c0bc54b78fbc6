// vorn_Base64: base64 encoding and decoding over caller buffers. Owns only
// constant tables; any thread may call it; touches nothing but the caller's
// buffers and, for a failed decode, the logger.
#include "vorn/text/vorn_Base64.h"

#include <array>
#include <cstdint>

#include "vorn/log/vorn_Logger.h"

namespace vorn {

namespace {

constexpr char b64charset[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Reverse table values beyond the 6-bit range.
const unsigned char kPad = 100;        // '='
const unsigned char kExhausted = 101;  // returned by the reader only
const unsigned char kSkip = 102;       // not part of the alphabet

constexpr std::array<unsigned char, 256> make_revcharset() {
    std::array<unsigned char, 256> t{};
    for (auto& v : t) v = kSkip;
    for (unsigned char i = 0; i < 64; ++i) t[static_cast<unsigned char>(b64charset[i])] = i;
    t['='] = kPad;
    return t;
}

constexpr std::array<unsigned char, 256> b64revcharset = make_revcharset();

// For the fast path: the 6-bit value of each byte shifted to its place in a
// quartet's 24 bits, or kNotAlphabet for '=' and every skipped byte, so that
// one OR of four lookups gives a quartet's bytes and whether it is plain.
const uint32_t kNotAlphabet = 0x80000000u;

constexpr std::array<uint32_t, 256> make_shifted(int shift) {
    std::array<uint32_t, 256> t{};
    for (size_t i = 0; i < 256; ++i)
        t[i] =
            b64revcharset[i] < 64 ? static_cast<uint32_t>(b64revcharset[i]) << shift : kNotAlphabet;
    return t;
}

constexpr std::array<uint32_t, 256> kShift18 = make_shifted(18);
constexpr std::array<uint32_t, 256> kShift12 = make_shifted(12);
constexpr std::array<uint32_t, 256> kShift6 = make_shifted(6);
constexpr std::array<uint32_t, 256> kShift0 = make_shifted(0);

// Characters per line when line breaks are inserted.
const size_t kLineChars = 76;

// Yields the table value of the next alphabet or '=' character, skipping
// everything else, and kExhausted at the end of the text.
class Reader {
public:
    Reader(const unsigned char* p, const unsigned char* e) : m_p(p), m_e(e) {}
    unsigned char next() {
        while (m_p < m_e) {
            unsigned char v = b64revcharset[*m_p++];
            if (v != kSkip) return v;
        }
        return kExhausted;
    }
    bool more() const { return m_p < m_e; }
    const unsigned char* pos() const { return m_p; }

private:
    const unsigned char* m_p;
    const unsigned char* m_e;
};

size_t decode_failure(const char* why) {
    VORN_WARN(why);
    return 0;
}

}  // namespace

size_t base64_encode_size(size_t src_len, bool insertNewLines) {
    if (src_len == 0) return 0;
    size_t n = 4 * ((src_len + 2) / 3);
    if (insertNewLines) n += 2 * ((n - 1) / kLineChars);
    return n;
}

size_t base64_encode(void* dest, const void* src, size_t size, bool insertNewLines) {
    const unsigned char* in = static_cast<const unsigned char*>(src);
    const unsigned char* const end = in + size;
    char* out = static_cast<char*>(dest);
    size_t line = 0;  // characters on the current line
    while (end - in >= 3) {
        const unsigned int v = (unsigned int)in[0] << 16 | (unsigned int)in[1] << 8 | in[2];
        in += 3;
        *out++ = b64charset[(v >> 18) & 63];
        *out++ = b64charset[(v >> 12) & 63];
        *out++ = b64charset[(v >> 6) & 63];
        *out++ = b64charset[v & 63];
        line += 4;
        if (insertNewLines && line == kLineChars && in != end) {
            *out++ = '\r';
            *out++ = '\n';
            line = 0;
        }
    }
    if (end - in == 1) {
        const unsigned int v = (unsigned int)in[0] << 16;
        *out++ = b64charset[(v >> 18) & 63];
        *out++ = b64charset[(v >> 12) & 63];
        *out++ = '=';
        *out++ = '=';
    } else if (end - in == 2) {
        const unsigned int v = (unsigned int)in[0] << 16 | (unsigned int)in[1] << 8;
        *out++ = b64charset[(v >> 18) & 63];
        *out++ = b64charset[(v >> 12) & 63];
        *out++ = b64charset[(v >> 6) & 63];
        *out++ = '=';
    }
    return static_cast<size_t>(out - static_cast<char*>(dest));
}

namespace {

// Decodes quartets of four alphabet characters from `p` on into `out` at
// `o`, stopping before the first group of four that holds anything else or
// at fewer than four bytes left. Such a quartet is exactly what the general
// reader below would decode from it, so the result is the same.
size_t decode_plain(const unsigned char*& p, const unsigned char* e, unsigned char* out, size_t o) {
    const unsigned char* q = p;
    while (e - q >= 4) {
        const uint32_t v = kShift18[q[0]] | kShift12[q[1]] | kShift6[q[2]] | kShift0[q[3]];
        if (v & kNotAlphabet) break;
        out[o] = static_cast<unsigned char>(v >> 16);
        out[o + 1] = static_cast<unsigned char>(v >> 8);
        out[o + 2] = static_cast<unsigned char>(v);
        o += 3;
        q += 4;
    }
    p = q;
    return o;
}

}  // namespace

size_t base64_decode(void* dest, const void* src, size_t size) {
    const unsigned char* p = static_cast<const unsigned char*>(src);
    const unsigned char* const e = p + size;
    unsigned char* out = static_cast<unsigned char*>(dest);
    size_t o = 0;
    for (;;) {
        o = decode_plain(p, e, out, o);
        if (p == e) return o;
        // One quartet through the general reader: skipped bytes, '=' and the
        // end of the text.
        Reader rd(p, e);
        const unsigned int c1 = rd.next();
        if (c1 == kPad) return decode_failure("failing early on '='");
        if (c1 == kExhausted || !rd.more()) return decode_failure("failing early on length");

        const unsigned int c2 = rd.next();
        if (c2 == kPad) return decode_failure("failing early on '='");
        if (c2 == kExhausted || !rd.more()) return decode_failure("failing early on length");
        out[o] = static_cast<unsigned char>(c1 << 2 | c2 >> 4);

        const unsigned int c3 = rd.next();
        if (c3 == kPad) {
            if (!rd.more()) return decode_failure("failing early on length");
            if (rd.next() != kPad) VORN_WARN("there should be two '=' at end, not one");
            return o + 1;
        }
        if (c3 == kExhausted || !rd.more()) return decode_failure("failing early on length");
        out[o + 1] = static_cast<unsigned char>(c2 << 4 | c3 >> 2);

        const unsigned int c4 = rd.next();
        if (c4 == kPad) return o + 2;
        if (c4 == kExhausted) return decode_failure("failing early on length");
        out[o + 2] = static_cast<unsigned char>(c3 << 6 | c4);
        o += 3;
        p = rd.pos();
    }
}

}  // namespace vorn
