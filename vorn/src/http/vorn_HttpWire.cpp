// vorn_HttpWire: the byte checks shared by the HTTP codecs and the server
// side's request readers. Pure functions; any thread.
#include "vorn/http/internal/vorn_HttpWire.h"

#include <cstring>
#include <limits>

#include "vorn/http/vorn_HttpHeader2.h"

namespace vorn {
namespace http_detail {

namespace {

inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decimal digits at *p, stopping at the first other byte; *p moves past
// them. False beyond INT64_MAX; *digits tells whether there were any.
bool accumulate_decimal(const char** p, const char* end, uint64_t* value, bool* digits) {
    const char* s = *p;
    uint64_t v = 0;
    const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    while (s < end && *s >= '0' && *s <= '9') {
        const uint64_t d = static_cast<uint64_t>(*s - '0');
        if (v > (limit - d) / 10) return false;
        v = v * 10 + d;
        ++s;
    }
    *digits = s != *p;
    *p = s;
    *value = v;
    return true;
}

// Digits of one decimal number at [p, end) after blanks, with blanks after
// it; *p moves past them. False without digits or beyond INT64_MAX.
bool read_decimal(const char** p, const char* end, uint64_t* value) {
    const char* s = *p;
    while (s < end && is_blank(*s)) ++s;
    bool digits = false;
    if (!accumulate_decimal(&s, end, value, &digits) || !digits) return false;
    while (s < end && is_blank(*s)) ++s;
    *p = s;
    return true;
}

// Hex digits at *p, stopping at the first other byte; *p moves past them.
// False without digits or when the value does not fit below 2^63.
bool read_hex(const char** p, const char* end, uint64_t* value) {
    const char* s = *p;
    uint64_t v = 0;
    while (s < end && hex_value(*s) >= 0) {
        if (v >> 59 != 0) return false;  // one more digit would reach 2^63
        v = v * 16 + static_cast<uint64_t>(hex_value(*s));
        ++s;
    }
    if (s == *p) return false;
    *p = s;
    *value = v;
    return true;
}

inline bool is_c_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// White space and an optional sign, as the C conversions skip them; *p
// moves past them. True for a minus sign.
bool skip_space_and_sign(const char** p, const char* end) {
    const char* s = *p;
    while (s < end && is_c_space(*s)) ++s;
    bool negative = false;
    if (s < end && (*s == '+' || *s == '-')) negative = *s++ == '-';
    *p = s;
    return negative;
}

}  // namespace

HttpMethod method_from_name(const char* p, size_t n) {
    for (int m = HTTPMETHOD_GET; m <= HTTPMETHOD_TRACE; ++m) {
        if (method_names_len[m] == n && std::memcmp(method_names[m], p, n) == 0)
            return static_cast<HttpMethod>(m);
    }
    return HTTPMETHOD_UNDEFINED;
}

bool has_line_break(const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        // One compare lets nearly every byte of header text through.
        const unsigned char c = static_cast<unsigned char>(p[i]);
        if (c <= '\r' && (c == '\r' || c == '\n' || c == '\0')) return true;
    }
    return false;
}

bool parse_content_length(const char* p, size_t n, uint64_t* length) {
    const char* end = p + n;
    uint64_t first = 0;
    if (!read_decimal(&p, end, &first)) return false;
    while (p < end) {
        if (*p != ',') return false;
        ++p;
        uint64_t again = 0;
        if (!read_decimal(&p, end, &again) || again != first) return false;
    }
    *length = first;
    return true;
}

bool parse_chunk_size(const char* line, const char* end, uint64_t* size) {
    const char* s = line;
    uint64_t v = 0;
    if (!read_hex(&s, end, &v)) return false;
    while (s < end && is_blank(*s)) ++s;
    if (s < end && *s != ';') return false;
    // The line runs to its CR LF: a CR, LF or NUL in the extension is one
    // another reader may end the line at.
    if (has_line_break(s, static_cast<size_t>(end - s))) return false;
    *size = v;
    return true;
}

bool breaks_inside_lines(const char* p, const char* end) {
    while (p < end) {
        const char* const eol = find_crlf(p, end);
        if (eol == nullptr || has_line_break(p, static_cast<size_t>(eol - p))) return true;
        p = eol + 2;
    }
    return false;
}

uint64_t request_chunk_size(const char* p, const char* end) {
    const char* const eol = find_crlf(p, end);
    uint64_t size = 0;
    return eol != nullptr && parse_chunk_size(p, eol, &size) ? size : 0;
}

bool read_answer_chunk_size(const char* line, const char* end, uint64_t* size) {
    const char* s = line;
    const bool negative = skip_space_and_sign(&s, end);
    // "0x" counts as a prefix only when a digit follows, as in strtol.
    if (end - s >= 3 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && hex_value(s[2]) >= 0) s += 2;
    uint64_t v = 0;
    if (!read_hex(&s, end, &v) || (negative && v != 0)) return false;
    *size = v;
    return true;
}

bool read_answer_content_length(const char* p, size_t n, uint64_t* length) {
    const char* s = p;
    const bool negative = skip_space_and_sign(&s, p + n);
    uint64_t v = 0;
    bool digits = false;
    if (!accumulate_decimal(&s, p + n, &v, &digits) || (negative && v != 0)) return false;
    *length = v;
    return true;
}

const char* find_crlf(const char* p, const char* end) {
    while (end - p >= 2) {
        const void* cr = std::memchr(p, '\r', static_cast<size_t>(end - p - 1));
        if (cr == nullptr) return nullptr;
        const char* c = static_cast<const char*>(cr);
        if (c[1] == '\n') return c;
        p = c + 1;
    }
    return nullptr;
}

const char* find_blank_line(const char* p, const char* end) {
    while (const char* c = find_crlf(p, end)) {
        if (end - c >= 4 && c[2] == '\r' && c[3] == '\n') return c;
        p = c + 2;
    }
    return nullptr;
}

const char* check_request_lines(const char* head, const char* end) {
    for (const char* line = head; line < end;) {
        const char* lf =
            static_cast<const char*>(std::memchr(line, '\n', static_cast<size_t>(end - line)));
        if (lf == nullptr || lf == line || lf[-1] != '\r') return "CR, LF or NUL inside a line.";
        const char* eol = lf - 1;
        const size_t n = static_cast<size_t>(eol - line);
        if (std::memchr(line, '\r', n) != nullptr || std::memchr(line, '\0', n) != nullptr)
            return "CR, LF or NUL inside a line.";
        if (line != head) {
            if (is_blank(*line)) return "Obsolete line folding.";
            // A blank before the colon would make this reader and another
            // disagree about which header the line is.
            const char* colon = static_cast<const char*>(std::memchr(line, ':', n));
            if (colon != nullptr &&
                (colon == line ||
                 std::memchr(line, ' ', static_cast<size_t>(colon - line)) != nullptr ||
                 std::memchr(line, '\t', static_cast<size_t>(colon - line)) != nullptr))
                return "Bad Header.";
        }
        line = lf + 1;
    }
    return nullptr;
}

const char* check_request_framing(const HttpHeader2& header) {
    // A message framed both ways, or by a coding the readers cannot undo,
    // would be split differently by another reader.
    if (!header.exists("transfer-encoding")) return nullptr;
    if (header.exists("content-length")) return "Both Content-Length and Transfer-Encoding.";
    if (!header.is_chunked()) return "Unsupported Transfer-Encoding.";
    return nullptr;
}

}  // namespace http_detail
}  // namespace vorn
