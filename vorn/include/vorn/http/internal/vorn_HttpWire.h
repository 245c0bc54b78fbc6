// vorn_HttpWire: the fixed texts that the HTTP writers put on the wire and
// the parsers recognise, and the small checks every codec shares (bytes that
// must never reach a line, digits-only lengths, chunk-size lines). For the
// message codecs only; constant data and pure functions, any thread.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>

#include "vorn/http/vorn_HttpUtils.h"

namespace vorn {

class HttpHeader2;

namespace http_detail {

inline constexpr char GET_NAME[] = "GET";
inline constexpr char POST_NAME[] = "POST";
inline constexpr char HEAD_NAME[] = "HEAD";
inline constexpr char CONNECT_NAME[] = "CONNECT";
inline constexpr char DELETE_NAME[] = "DELETE";
inline constexpr char OPTIONS_NAME[] = "OPTIONS";
inline constexpr char PUT_NAME[] = "PUT";
inline constexpr char TRACE_NAME[] = "TRACE";
inline constexpr char UNDEFINED_NAME[] = "";
inline constexpr char HTTP10_NAME[] = "HTTP/1.0";
inline constexpr char HTTP11_NAME[] = "HTTP/1.1";
inline constexpr size_t VERSION_NAME_LEN = 8;
inline constexpr char LINE_DELIM[] = "\r\n";
inline constexpr char HEADER_DELIM[] = "\r\n\r\n";
inline constexpr char FIELD_SEPARATOR[] = ": ";

// Indexed by HttpMethod (0..8).
inline constexpr const char* method_names[] = {UNDEFINED_NAME, GET_NAME,     POST_NAME,
                                               HEAD_NAME,      CONNECT_NAME, DELETE_NAME,
                                               OPTIONS_NAME,   PUT_NAME,     TRACE_NAME};
inline constexpr size_t method_names_len[] = {0, 3, 4, 4, 7, 6, 7, 3, 5};
// Indexed by HttpVersion: a version never set is written as HTTP/1.1.
inline constexpr const char* version_names[] = {HTTP11_NAME, HTTP10_NAME, HTTP11_NAME};

// The method whose name is exactly the n bytes at p (case matters);
// HTTPMETHOD_UNDEFINED for any other text.
HttpMethod method_from_name(const char* p, size_t n);

// Whether the method and version can be looked up in the tables above.
inline bool method_in_table(HttpMethod m) {
    return m >= HTTPMETHOD_UNDEFINED && m <= HTTPMETHOD_TRACE;
}
inline bool version_in_table(HttpVersion v) {
    return v >= HTTPVERSION_UNDEFINED && v <= HTTPVERSION_11;
}

// Most bytes a decimal 64-bit number and a hexadecimal 64-bit chunk size
// take, and the framing serialize_chunk adds around the data at most (size
// digits, two CR LF, the last chunk "0\r\n\r\n").
inline constexpr size_t MAX_DECIMAL_DIGITS = 20;
inline constexpr size_t MAX_HEX_DIGITS = 16;
inline constexpr size_t MAX_CHUNK_FRAMING = MAX_HEX_DIGITS + 4 + 5;

// True when the bytes hold a CR, an LF or a NUL: such text would end or
// split the line it is written on.
bool has_line_break(const char* p, size_t n);
inline bool has_line_break(const std::string& s) { return has_line_break(s.data(), s.size()); }

// A Content-Length value: decimal digits only, at most INT64_MAX; blanks or
// tabs around it and repeats of the same number joined by "," are allowed
// (that is how repeated identical lines arrive). False for anything else.
bool parse_content_length(const char* p, size_t n, uint64_t* length);

// A chunk-size line [line, end) without its CR LF: one or more hex digits
// whose value fits below 2^63, then optionally blanks and a ";" extension
// without CR, LF or NUL. A sign, a "0x" prefix, a line without digits or
// other trailing bytes make it false. Requests are read this way, so that every reader frames them
// alike.
bool parse_chunk_size(const char* line, const char* end, uint64_t* size);

// The data size of the request chunk whose size line starts at `p`: 0 while
// that line has no CR LF before `end`, for a line parse_chunk_size refuses,
// and for the last chunk.
uint64_t request_chunk_size(const char* p, const char* end);

// The same line of an answer, read as strtol base 16 reads it: white space,
// a sign and a "0x" prefix are skipped, whatever follows the digits (an
// extension) is ignored. False without digits, for a negative size, or a
// size that does not fit below 2^63.
bool read_answer_chunk_size(const char* line, const char* end, uint64_t* size);

// A Content-Length value of an answer, read as a number is read from a
// stream: white space and a sign skipped, decimal digits up to the first
// other byte; no digits read as 0. False for a negative value or one beyond
// INT64_MAX.
bool read_answer_content_length(const char* p, size_t n, uint64_t* length);

// Whether the lines of [p, end), each to end in CR LF, hold a CR, LF or NUL
// inside a line (or the last lacks its CR LF).
bool breaks_inside_lines(const char* p, const char* end);

// The first CR LF, and the first CR LF CR LF (an empty line after a line),
// within [p, end); null when absent. NUL bytes are searched over.
const char* find_crlf(const char* p, const char* end);
const char* find_blank_line(const char* p, const char* end);

// The checks a received request head passes before any reader frames it,
// shared by every server-side parser so that they refuse the same heads.
// check_request_lines looks at the lines of [head, end), each ending in
// CR LF, the first being the request line: a CR, LF or NUL inside a line,
// obsolete line folding, or a blank before a header's colon. It returns the
// reason for refusing them (a sentence ending in '.'), or null.
const char* check_request_lines(const char* head, const char* end);
// check_request_framing looks at a parsed header block: both Content-Length
// and Transfer-Encoding, or a coding other than chunked. The reason, or null.
const char* check_request_framing(const HttpHeader2& header);

// A count of bytes still needed as a parser's positive result: at most
// INT_MAX.
inline int clamp_needed(uint64_t n) {
    return n > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
}

}  // namespace http_detail
}  // namespace vorn
