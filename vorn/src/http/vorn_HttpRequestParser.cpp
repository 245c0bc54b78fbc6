// vorn_HttpRequestParser: fills a request from the bytes a server connection
// received: the head in one call, the body (by Content-Length or chunked
// coding) over as many calls as it takes. The head is checked line by line
// before it is parsed, so that a request another HTTP reader could frame
// differently (line folding, stray CR or LF, both length and chunked coding)
// is refused instead of guessed at, and so is chunk framing past 1 KiB. One
// thread at a time; logs refusals at ERROR, with credential header values
// masked in the dumps.
#include <climits>
#include <cstring>

#include "vorn/http/internal/vorn_HttpCensor.h"
#include "vorn/http/internal/vorn_HttpWire.h"
#include "vorn/http/vorn_HttpRequest2.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/text/vorn_HexDump.h"

namespace vorn {

namespace {

// isspace of the C locale, without a call per byte.
inline bool request_is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// "0\r\n\r\n", the least a chunked body sends after its data.
constexpr uint64_t LAST_CHUNK_BYTES = 5;

// The most bytes of chunk framing a request may send at once: a size line
// (without its CR LF), or the last chunk with its trailer. Framing is not
// body, so no body cap bounds it; this does.
constexpr size_t MAX_CHUNK_FRAMING_BYTES = 1024;

// Whether the chunk framing at the front of the n bytes at `p` (the size
// line checked by the header block already) passes the bound, or must pass
// it once the bytes still missing come.
bool chunk_framing_too_long(const char* p, size_t n) {
    const char* const end = p + n;
    const char* const eol = http_detail::find_crlf(p, end);
    if (eol == nullptr) {
        // The line so far; a CR at the end may be the start of its CR LF.
        const size_t line = n != 0 && p[n - 1] == '\r' ? n - 1 : n;
        return line > MAX_CHUNK_FRAMING_BYTES;
    }
    if (static_cast<size_t>(eol - p) > MAX_CHUNK_FRAMING_BYTES) return true;
    if (http_detail::request_chunk_size(p, end) != 0) return false;  // its data is body
    // The last chunk runs to its blank line; while that is missing, at
    // least one byte more than held.
    const char* const blank = http_detail::find_blank_line(p, end);
    const size_t last = blank != nullptr ? static_cast<size_t>(blank - p) + 4 : n + 1;
    return last > MAX_CHUNK_FRAMING_BYTES;
}

// Logs a refusal with a dump of the offending head bytes.
void refuse(const char* reason, const char* bytes, size_t n) {
    VORN_ERROR("Cannot deserialize HttpRequest2. "
               << reason
               << hex_dump(http_detail::masked_head(bytes, n).data(), n, 0, 0xFFFFFFFFu, ""));
}

}  // namespace

int HttpRequest2::deserialize(const char* src, size_t len, size_t* consumed) {
    *consumed = 0;
    const int rc =
        m_header_deserialized ? take_body(src, len, consumed) : parse_head(src, len, consumed);
    if (rc < 0) {
        *consumed = 0;
        m_header_deserialized = false;
    }
    return rc;
}

int HttpRequest2::parse_head(const char* src, size_t len, size_t* consumed) {
    const char* const end = src + len;
    const char* head = src;
    while (head < end && request_is_space(*head)) ++head;
    const size_t avail = static_cast<size_t>(end - head);
    const void* found = memmem(head, avail, http_detail::HEADER_DELIM, 4);
    if (found == nullptr) {
        if (avail > m_max_header_len) {
            refuse("Header is too large.", head, m_max_header_len);
            return -1;
        }
        return 1;
    }
    const char* delim = static_cast<const char*>(found);
    const size_t head_len = static_cast<size_t>(delim - head);
    if (head_len > m_max_header_len) {
        refuse("Header is too long.", head, m_max_header_len);
        return -1;
    }
    const char* const lines_end = delim + 2;  // after the last header line
    const char* const body = delim + 4;
    if (const char* reason = http_detail::check_request_lines(head, lines_end)) {
        refuse(reason, head, head_len);
        return -1;
    }

    // Request line: method, target and version separated by blanks.
    const char* const line_end =
        static_cast<const char*>(memmem(head, head_len + 2, http_detail::LINE_DELIM, 2));
    const size_t line_len = static_cast<size_t>(line_end - head);
    const char* p = head;
    while (p < line_end && !request_is_space(*p)) ++p;
    const HttpMethod method = http_detail::method_from_name(head, static_cast<size_t>(p - head));
    if (method == HTTPMETHOD_UNDEFINED) {
        refuse("Method not recognized.", head, line_len);
        return -1;
    }
    while (p < line_end && request_is_space(*p)) ++p;
    const char* const target = p;
    while (p < line_end && !request_is_space(*p)) ++p;
    const char* const target_end = p;
    if (target == target_end) {
        refuse("No URL found.", head, line_len);
        return -1;
    }
    while (p < line_end && request_is_space(*p)) ++p;
    // "HTTP/1.0", or any non-empty leading part of it, is 1.0; only the
    // whole "HTTP/1.1" is 1.1. Anything longer never matches.
    HttpVersion version = HTTPVERSION_UNDEFINED;
    const size_t version_len = static_cast<size_t>(line_end - p);
    if (version_len > 0 && version_len <= http_detail::VERSION_NAME_LEN) {
        if (std::memcmp(p, http_detail::HTTP10_NAME, version_len) == 0) {
            version = HTTPVERSION_10;
        } else if (version_len == http_detail::VERSION_NAME_LEN &&
                   std::memcmp(p, http_detail::HTTP11_NAME, version_len) == 0) {
            version = HTTPVERSION_11;
        }
    }
    if (version == HTTPVERSION_UNDEFINED) {
        refuse("Version not recognized.", head, line_len);
        return -1;
    }

    // Header block. Its own parse refuses a malformed line and a
    // Content-Length that is not one number of digits within range; the
    // latter is the only failure after the whole block was read.
    size_t header_bytes = 0;
    const int hrc = m_header.deserialize(line_end + 2, &header_bytes);
    const size_t block_len = static_cast<size_t>(body - (line_end + 2));
    if (hrc != 0) {
        if (hrc < 0 && header_bytes == block_len) {
            refuse("Bad Content-Length.", head, head_len);
            m_header.clear();
        } else {
            refuse("Bad Header.", head, head_len);
        }
        return hrc < 0 ? hrc : -1;
    }
    // The length is a 32-bit signed number: from 2^31 on it reads negative.
    // A length of 0 counts only from exactly "0".
    const bool by_length =
        m_header.get_transfer_encoding() == HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH;
    if (by_length && (m_header.get_content_length() > static_cast<uint64_t>(INT_MAX) ||
                      (m_header.get_content_length() == 0 &&
                       m_header.get<std::string>("content-length") != "0"))) {
        refuse("Bad Content-Length.", head, head_len);
        m_header.clear();
        return -1;
    }
    if (const char* reason = http_detail::check_request_framing(m_header)) {
        refuse(reason, head, head_len);
        if (m_header.exists("content-length")) m_header.clear();
        return -1;
    }

    m_url.reset(std::string(target, target_end));
    if (!m_url.wire_safe()) {
        refuse("CR, LF or NUL in the URL.", head, line_len);
        m_url.clear();
        return -1;
    }
    m_header_deserialized = true;
    m_method = method;
    m_version = version;
    m_chunks_complete = false;

    const size_t head_bytes = static_cast<size_t>(body - src);
    size_t body_taken = 0;
    const int rc = take_body(body, static_cast<size_t>(end - body), &body_taken);
    *consumed = head_bytes + body_taken;
    return rc;
}

int HttpRequest2::take_body(const char* src, size_t len, size_t* consumed) {
    switch (m_header.get_transfer_encoding()) {
        case HTTPTRANSFERENCODING_CHUNK:
            return take_chunks(src, len, consumed);
        case HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH: {
            const uint64_t announced = m_header.get_content_length();
            const uint64_t held = m_body.size();
            const uint64_t missing = announced > held ? announced - held : 0;
            const size_t n = missing < len ? static_cast<size_t>(missing) : len;
            if (n != 0) m_body.append(src, n);
            *consumed = n;
            return http_detail::clamp_needed(missing - n);
        }
        default:
            // A request without Content-Length and chunked coding has no body.
            *consumed = 0;
            return 0;
    }
}

int HttpRequest2::take_chunks(const char* src, size_t len, size_t* taken) {
    *taken = 0;
    size_t off = 0;
    while (!m_chunks_complete) {
        size_t used = 0, data_len = 0;
        const char* data = nullptr;
        bool complete = false;
        const int rc =
            m_header.deserialize_body(src + off, len - off, &used, &data, &data_len, &complete);
        if (rc < 0) {
            VORN_ERROR("Cannot deserialize HttpRequest2. Bad chunked body.");
            return -1;
        }
        if (chunk_framing_too_long(src + off, len - off)) {
            VORN_ERROR("Cannot deserialize HttpRequest2. Chunk size line or trailer too long.");
            return -1;
        }
        if (rc > 0 || used == 0) {
            // The unfinished chunk stays in the caller's input; the answer is
            // the bytes still missing: those of a data chunk under way and the
            // last chunk ("0\r\n\r\n") behind it, else at least one.
            *taken = off;
            uint64_t missing = rc > 0 ? static_cast<uint64_t>(rc) : 1;
            if (http_detail::request_chunk_size(src + off, src + len) != 0)
                missing += LAST_CHUNK_BYTES;
            return http_detail::clamp_needed(missing);
        }
        if (data_len != 0) m_body.append(data, data_len);
        off += used;
        m_chunks_complete = complete;
    }
    *taken = off;
    return 0;
}

}  // namespace vorn
