// vorn_HttpResponseParsing: reads a received response into an HttpResponse2:
// the status line and header block, then the body by its framing (length,
// chunked, until close), in place on the caller's receive buffer. The bytes
// come from a peer: every size is checked against the input before use.
// One thread at a time; logs refusals at ERROR through the framework logger.
#include <algorithm>
#include <cstring>

#include "vorn/http/internal/vorn_HttpWire.h"
#include "vorn/http/vorn_HttpResponse2.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/text/vorn_HexDump.h"

namespace vorn {

namespace {

// Longest piece of a refused chunk-size line put into the log.
constexpr size_t CHUNK_LINE_DUMP_MAX = 64;

inline bool response_is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

const char* skip_space(const char* p, const char* end) {
    while (p < end && response_is_space(*p)) ++p;
    return p;
}

// The refusal record: the text, then the offending bytes (at most `cap`).
void log_refusal(const char* text, const char* p, size_t n, size_t cap) {
    VORN_ERROR("Cannot deserialize HttpResponse2. " << text << hex_dump(p, n, 0, cap, ""));
}

// The version token [p, end): HTTP/1.1, or any shorter beginning of it, is
// 1.1; "HTTP/1.0" is 1.0. The terminating NUL of the texts is compared as a
// ninth byte, so longer tokens never match.
HttpVersion parse_version(const char* p, const char* end) {
    const size_t n = std::min(static_cast<size_t>(end - p), sizeof(http_detail::HTTP11_NAME));
    if (std::memcmp(p, http_detail::HTTP11_NAME, n) == 0) return HTTPVERSION_11;
    if (std::memcmp(p, http_detail::HTTP10_NAME, n) == 0) return HTTPVERSION_10;
    return HTTPVERSION_UNDEFINED;
}

// A decimal status after blanks within [p, end), with an optional sign; 0
// when there is no number or it cannot be a status.
int parse_status(const char* p, const char* end) {
    p = skip_space(p, end);
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    int v = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        if (v > 1000) return 0;
        v = v * 10 + (*p - '0');
    }
    return negative ? -v : v;
}

// One chunk at the front of [src, src + len): 0 with *taken (size line,
// data, the two bytes after it; for the last chunk through the empty line
// after the trailers) and *data; 1 or the missing count while incomplete;
// -1 for a size line that is not a size.
int parse_chunk(const char* src, size_t len, size_t* taken, const char** data, uint64_t* size) {
    const char* end = src + len;
    const char* eol = http_detail::find_crlf(src, end);
    if (eol == nullptr) return 1;
    if (!http_detail::read_answer_chunk_size(src, eol, size)) {
        log_refusal("Bad chunk size.", src, static_cast<size_t>(eol - src), CHUNK_LINE_DUMP_MAX);
        return -1;
    }
    if (*size == 0) {
        const char* last = http_detail::find_blank_line(src, end);
        if (last == nullptr) return 1;
        *taken = static_cast<size_t>(last - src) + 4;
        *data = nullptr;
        return 0;
    }
    const size_t line = static_cast<size_t>(eol - src) + 2;
    const uint64_t avail = len - line;
    if (*size + 2 > avail) return http_detail::clamp_needed(*size + 2 - avail);
    *data = src + line;
    *taken = line + static_cast<size_t>(*size) + 2;
    return 0;
}

}  // namespace

int HttpResponse2::parse_head(const char* src, size_t len, size_t* head_len) {
    const char* text = skip_space(src, src + len);
    const size_t rest = len - static_cast<size_t>(text - src);
    // The block end is searched for only where it may lie; a NUL before it
    // means the block has not (properly) arrived yet.
    const size_t window = std::min(rest, MAX_HEADER_LEN + 4);
    const char* block_end = http_detail::find_blank_line(text, text + window);
    if (block_end != nullptr &&
        std::memchr(text, '\0', static_cast<size_t>(block_end - text)) != nullptr)
        block_end = nullptr;
    if (block_end == nullptr) {
        if (rest <= MAX_HEADER_LEN) return 1;
        log_refusal("Header is too long.", text, MAX_HEADER_LEN, 0xFFFFFFFFu);
        return -1;
    }
    const size_t block_len = static_cast<size_t>(block_end - text);
    const char* line_end = http_detail::find_crlf(text, block_end + 2);
    const size_t line_len = static_cast<size_t>(line_end - text);

    const char* token_end = text;
    while (token_end < line_end && !response_is_space(*token_end)) ++token_end;
    const HttpVersion version = parse_version(text, token_end);
    if (version == HTTPVERSION_UNDEFINED) {
        log_refusal("Version not recognized.", text, line_len, 0xFFFFFFFFu);
        return -1;
    }
    const int status = parse_status(token_end, line_end);
    if (status < 100 || status > 999) {
        log_refusal("Bad Status code.", text, line_len, 0xFFFFFFFFu);
        return -1;
    }
    // The reason follows the three status digits.
    const char* reason = skip_space(token_end, line_end);
    reason = skip_space(reason + 3 < line_end ? reason + 3 : line_end, line_end);

    size_t header_len = 0;
    const int rc = m_header.deserialize(line_end + 2, &header_len);
    if (rc < 0) {
        log_refusal("Bad Header.", text, block_len, 0xFFFFFFFFu);
        return rc;
    }
    if (rc != 0) return rc;  // not reached: the empty line is there

    m_header_deserialized = true;
    m_version = version;
    m_status = static_cast<HttpStatus>(status);
    if (reason < line_end) m_reason.assign(reason, line_end);
    *head_len = static_cast<size_t>(text - src) + line_len + 2 + header_len;
    return 0;
}

int HttpResponse2::deserialize_header(const char* src, size_t len, size_t* consumed) {
    *consumed = 0;
    size_t head = 0;
    const int rc = parse_head(src, len, &head);
    if (rc != 0) return rc;
    // The header block has read the framing: "chunked" in any case first,
    // then the Content-Length's leading number (a negative one was refused).
    if (m_header.is_chunked()) {
        m_transfer_encoding = HTTPTRANSFERENCODING_CHUNK;
    } else if (m_header.get_transfer_encoding() == HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH) {
        m_transfer_encoding = HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH;
        m_content_size = m_header.get_content_length();
    } else {
        m_transfer_encoding = HTTPTRANSFERENCODING_NO_CONTENT_LENGTH;
    }
    *consumed = head;
    return 0;
}

int HttpResponse2::take_length_framed(const char* src, size_t len, uint64_t length,
                                      size_t* consumed) {
    const uint64_t have = m_body.size();
    const uint64_t missing = have < length ? length - have : 0;
    const size_t m = missing < len ? static_cast<size_t>(missing) : len;
    if (m != 0) m_body.append(src, m);
    *consumed = m;
    return http_detail::clamp_needed(missing - m);
}

int HttpResponse2::deserialize(const char* src, size_t len, size_t* consumed, bool parse_body) {
    *consumed = 0;
    if (!m_header_deserialized) {
        size_t head = 0;
        const int rc = parse_head(src, len, &head);
        if (rc != 0) return rc;
        *consumed = head;
        if (!parse_body || m_status == HTTPSTATUS_CONTINUE ||
            m_status == HTTPSTATUS_SWITCHING_PROTOCOLS || m_status == HTTPSTATUS_NO_CONTENT ||
            m_status == HTTPSTATUS_NOT_MODIFIED)
            return 0;
        src += head;
        len -= head;
    }

    switch (m_header.get_transfer_encoding()) {
        case HTTPTRANSFERENCODING_CHUNK:
            for (;;) {
                size_t taken = 0;
                const char* data = nullptr;
                uint64_t size = 0;
                const int rc = parse_chunk(src, len, &taken, &data, &size);
                if (rc != 0) return rc;
                *consumed += taken;
                if (size == 0) return 0;
                m_body.append(data, static_cast<size_t>(size));
                src += taken;
                len -= taken;
                if (len == 0) return 1;
            }
        case HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH: {
            size_t taken = 0;
            const int rc = take_length_framed(src, len, m_header.get_content_length(), &taken);
            *consumed += taken;
            return rc;
        }
        default:
            m_body.append(src, len);
            *consumed += len;
            return 1;
    }
}

int HttpResponse2::deserialize_body(const char* src, DynBuffer* dest, size_t len,
                                    size_t* consumed) {
    *consumed = 0;
    switch (m_transfer_encoding) {
        case HTTPTRANSFERENCODING_CHUNK: {
            size_t taken = 0;
            const char* data = nullptr;
            uint64_t size = 0;
            const int rc = parse_chunk(src, len, &taken, &data, &size);
            if (rc != 0) return rc;
            if (size != 0) dest->append(data, static_cast<size_t>(size));
            m_cur_chunk_size = size;
            *consumed = taken;
            return 0;
        }
        case HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH:
            return take_length_framed(src, len, m_content_size, consumed);
        default:
            m_body.append(src, len);
            *consumed = len;
            return 1;
    }
}

}  // namespace vorn
