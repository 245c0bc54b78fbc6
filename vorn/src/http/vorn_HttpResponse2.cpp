// vorn_HttpResponse2: the response model and its writers: the whole
// response (serialize), chunk by chunk (serialize_chunk), and the server's
// writer that agrees the transfer headers with the connection's framing
// (hxqa_serialize). Writers are read-only and write no byte beyond what
// approx_serialize_size() reserves. One thread at a time; logs through the
// framework logger; touches nothing outside the response and the
// destination.
#include "vorn/http/vorn_HttpResponse2.h"

#include <cstring>
#include <iterator>
#include <limits>
#include <vector>

#include "vorn/http/internal/vorn_HttpWire.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/text/vorn_HexDump.h"
#include "vorn/text/vorn_StringUtils.h"

namespace vorn {

namespace {

using http_detail::MAX_CHUNK_FRAMING;
using http_detail::MAX_DECIMAL_DIGITS;
using http_detail::MAX_HEX_DIGITS;
using http_detail::VERSION_NAME_LEN;

// Builds responses in a caller's buffer as status line, stored headers, blank line and body. No
// writer is told the buffer's size, so the caller must first reserve what approx_serialize_size()
// returns. serialize() and serialize_chunk() share one check and one head writer, and refuse a
// response they cannot write. hxqa_serialize() does not refuse: it substitutes a bad status or
// reason and has the headers verified against the requested framing. If they disagree, a corrected
// copy is written over the attempt. The encoding and length passed by reference report the framing
// chosen, and the encoding then decides how the body is written.
constexpr char CONTENT_LENGTH_PREFIX[] = "Content-Length: ";
constexpr size_t CONTENT_LENGTH_PREFIX_LEN = sizeof(CONTENT_LENGTH_PREFIX) - 1;
constexpr char CHUNKED_LINE[] = "Transfer-Encoding: chunked\r\n";
constexpr char KEEP_ALIVE_LINE[] = "Connection: keep-alive\r\n";
constexpr char CLOSE_LINE[] = "Connection: close\r\n";
constexpr char UNKNOWN_REASON[] = "UNKNOWN";
// Reported as the content length when the head announces none: for chunked coding and for a body
// that ends with the connection.
constexpr uint64_t NO_LENGTH = std::numeric_limits<uint64_t>::max();

// The most any writer adds to the reason, the stored header lines (whose
// serialised size, NUL included, the block keeps) and the body: the status
// line without its reason (a signed 32-bit code at most), "UNKNOWN" for an
// empty reason, a length line of 20 digits and a connection line (a repair
// never adds more: the chunked line replaces the length line), the empty
// line, chunk framing with 16 hex digits and the last chunk, the final NUL.
constexpr size_t STATUS_LINE_MAX = VERSION_NAME_LEN + 1 + 11 + 1 + 2;
constexpr size_t ADDED_LINES_MAX =
    CONTENT_LENGTH_PREFIX_LEN + MAX_DECIMAL_DIGITS + 2 + sizeof(KEEP_ALIVE_LINE) - 1;
constexpr size_t WRITER_OVERHEAD =
    STATUS_LINE_MAX + sizeof(UNKNOWN_REASON) - 1 + ADDED_LINES_MAX + 2 + MAX_CHUNK_FRAMING + 1;
constexpr size_t RESERVE_EXTRA = 512;
// Adding or lengthening a line in the sum above stops the build here once 512 bytes no longer
// cover it, instead of letting a writer run past the buffer.
static_assert(WRITER_OVERHEAD <= RESERVE_EXTRA, "the reserve must cover every line a writer adds");

// A version outside the table is written as HTTP/1.1, which also keeps the table index in range.
const char* version_text(HttpVersion v) {
    return http_detail::version_in_table(v) ? http_detail::version_names[v]
                                            : http_detail::HTTP11_NAME;
}

// Returns the position after the last byte copied, so calls chain. Nothing is terminated here;
// each public writer adds the final NUL itself.
char* response_put(char* p, const char* s, size_t n) {
    std::memcpy(p, s, n);
    return p + n;
}

// For string constants only: N counts the closing NUL, which N - 1 drops. A partly filled char
// array would be copied whole, so buffers go through the overload with a length.
template <size_t N>
char* response_put(char* p, const char (&s)[N]) {
    return response_put(p, s, N - 1);
}

char* response_put_decimal(char* p, uint64_t n) {
    char digits[MAX_DECIMAL_DIGITS + 1];
    return response_put(p, digits, itoa(digits, n));
}

char* put_length_line(char* p, uint64_t n) {
    p = response_put(p, CONTENT_LENGTH_PREFIX);
    p = response_put_decimal(p, n);
    return response_put(p, "\r\n");
}

// Size in upper-case hex, CR LF, the data, CR LF.
char* put_upper_chunk(char* p, const void* data, size_t n) {
    // 26 bytes become "1A", CR LF, the data, CR LF. With n = 0 the result is "0\r\n\r\n", which is
    // exactly the last chunk of a chunked body.
    char digits[MAX_HEX_DIGITS + 1];
    p = response_put(p, digits, itoa_base16(digits, n));
    p = response_put(p, "\r\n");
    if (n != 0) p = response_put(p, static_cast<const char*>(data), n);
    return response_put(p, "\r\n");
}

// Copies the reason as it stands, so a caller must have ruled out line breaks before. The status
// comes as text because the writers convert it differently.
char* put_status_line(char* p, HttpVersion v, const char* status, size_t status_len,
                      const std::string& reason) {
    p = response_put(p, version_text(v), VERSION_NAME_LEN);
    *p++ = ' ';
    p = response_put(p, status, status_len);
    *p++ = ' ';
    p = response_put(p, reason.data(), reason.size());
    return response_put(p, "\r\n");
}

// The signed decimal of a status; returns the length.
size_t signed_status(char* dest, HttpStatus s) {
    // Widened to 64 bits before the sign is turned: -2147483648 has no positive counterpart in 32
    // bits. Its 11 characters are the longest result.
    const int64_t v = s;
    if (v >= 0) return itoa(dest, static_cast<uint64_t>(v));
    dest[0] = '-';
    return 1 + itoa(dest + 1, static_cast<uint64_t>(-v));
}

}  // namespace

HttpResponse2::HttpResponse2()
    : m_version(HTTPVERSION_11),
      m_status(HTTPSTATUS_OK),
      m_reason("OK"),
      m_header_deserialized(false),
      m_transfer_encoding(HTTPTRANSFERENCODING_UNDEFINED),
      m_content_size(0),
      m_cur_chunk_size(0) {
    // Length, connection, request key and chain id: a served response's
    // lines without regrowing.
    m_header.reserve_lines(4);
}

// Must match the constructor's initial values, or a reused response would differ from a new one.
// Status 200 with reason "OK" passes serialize_error_check() without further setup.
void HttpResponse2::clear() {
    m_version = HTTPVERSION_11;
    m_status = HTTPSTATUS_OK;
    m_reason = "OK";
    m_transfer_encoding = HTTPTRANSFERENCODING_UNDEFINED;
    m_header_deserialized = false;
    m_content_size = 0;
    m_cur_chunk_size = 0;
    m_header.clear();
    m_body.clear();
}

// Holds only until the reason, headers or body change, so ask again after the last change. With
// reason "OK", a header size of 60 and a body of 100 bytes it gives 2 + 60 + 100 + 512 = 674.
size_t HttpResponse2::approx_serialize_size() const {
    return m_reason.size() + m_header.serialize_size() + m_body.size() + RESERVE_EXTRA;
}

// Runs before a writer touches the destination, so a refusal leaves the buffer unchanged and the
// reported size at 0. Only status 0 counts as unset; a negative one passes.
int HttpResponse2::serialize_error_check() const {
    if (m_status == 0) {
        VORN_ERROR("Cannot serialize HttpResponse2. Status has not been set.");
        return -1;
    }
    if (m_reason.empty()) {
        VORN_ERROR("Cannot serialize HttpResponse2. Reason has not been set.");
        return -1;
    }
    // A line break in the reason would let it add lines of its own.
    if (http_detail::has_line_break(m_reason)) {
        VORN_ERROR("Cannot serialize HttpResponse2. Reason holds CR, LF or NUL.");
        return -1;
    }
    return 0;
}

// `extra` holds complete lines, each with its own CR LF, placed between the stored headers and the
// blank line. It may be null when extra_len is 0.
char* HttpResponse2::write_head(char* p, const char* status_text, size_t status_len,
                                const char* extra, size_t extra_len) const {
    p = put_status_line(p, m_version, status_text, status_len, m_reason);
    p += m_header.hxqa_serialize(p);
    if (extra_len != 0) p = response_put(p, extra, extra_len);
    return response_put(p, "\r\n");
}

int HttpResponse2::serialize(void* dest, size_t* nwritten) const {
    *nwritten = 0;
    if (serialize_error_check() != 0) return -1;
    const size_t n = m_body.size();

    // Fits the longest length line exactly, 38 bytes without a NUL, which is why its length is
    // kept separately.
    char length_line[CONTENT_LENGTH_PREFIX_LEN + MAX_DECIMAL_DIGITS + 2];
    size_t length_line_len = 0;
    unsigned long stored = 0;
    // A stored length already goes out with the header block, so it is only compared with the
    // body: 10 announced for 12 bytes held is refused.
    if (m_header.get("Content-Length", &stored)) {
        if (stored != n) {
            VORN_ERROR(
                "Cannot serialize HttpResponse2. Content-Length does not equal given content size. "
                "Content-Length = "
                << stored << ", given content size = " << n);
            return -1;
        }
    } else if (m_header.get<std::string>("Connection") != "close" &&
               m_status != HTTPSTATUS_CONTINUE) {
        // Without a length the receiver needs the connection's end to find the end of the body, so
        // only a response marked "close" goes without, besides CONTINUE, which has no body. The
        // comparison is case-sensitive: "Close" still gets the line.
        length_line_len = static_cast<size_t>(put_length_line(length_line, n) - length_line);
    }

    char status[12];
    const size_t status_len = signed_status(status, m_status);
    char* p =
        write_head(static_cast<char*>(dest), status, status_len, length_line, length_line_len);
    // The NUL written after the body is not counted in *nwritten but needs its byte in the buffer.
    if (n != 0) p = response_put(p, reinterpret_cast<const char*>(m_body.data()), n);
    *p = '\0';
    *nwritten = static_cast<size_t>(p - static_cast<char*>(dest));
    return 0;
}

// Sends the body held now as one chunk. Pass first_chunk on the first call only, with
// Transfer-Encoding already among the headers, since no framing line is added here. A call with an
// empty body writes the last chunk and so ends the message.
int HttpResponse2::serialize_chunk(void* dest, size_t* nwritten, bool first_chunk) const {
    *nwritten = 0;
    if (serialize_error_check() != 0) return -1;
    char* p = static_cast<char*>(dest);
    if (first_chunk) {
        char status[MAX_DECIMAL_DIGITS + 1];
        const size_t status_len = itoa(status, static_cast<uint32_t>(m_status));
        p = write_head(p, status, status_len, nullptr, 0);
    }
    p = put_upper_chunk(p, m_body.data(), m_body.size());
    *p = '\0';
    *nwritten = static_cast<size_t>(p - static_cast<char*>(dest));
    return 0;
}

size_t HttpResponse2::hxqa_serialize(void* dest, uint64_t content_size, bool entity_body_forbidden,
                                     bool set_connection_close, bool complete,
                                     HttpTransferEncoding& transfer_encoding,
                                     uint64_t& content_length, HttpVersion version) const {
    char* const begin = static_cast<char*>(dest);
    HttpStatus status = m_status;
    // Only the local copy is replaced; the response keeps the status it was given.
    if (!is_serializable_status()) {
        VORN_ERROR("serializing response, bad status: " << m_status << " coverting to "
                                                        << "599");
        status = HTTPSTATUS_BAD_STATUS;
    }
    char status_text[MAX_DECIMAL_DIGITS + 1];
    const size_t status_len = itoa(status_text, static_cast<uint32_t>(status));
    static const std::string unknown(UNKNOWN_REASON);
    const std::string* reason = &m_reason;
    // Where serialize() refuses an empty or broken reason, this writer sends "UNKNOWN" so that the
    // client still gets an answer.
    if (m_reason.empty()) {
        reason = &unknown;
    } else if (http_detail::has_line_break(m_reason)) {
        VORN_ERROR("serializing response, reason holds CR, LF or NUL; writing " << UNKNOWN_REASON);
        reason = &unknown;
    }
    char* p = put_status_line(begin, version, status_text, status_len, *reason);
    // Must come before the body: the call may settle an undefined encoding, and the body is framed
    // by the result.
    p = verify_and_serialize_headers(p, content_size, entity_body_forbidden, set_connection_close,
                                     complete, transfer_encoding, content_length);

    const size_t n = m_body.size();
    // The body is finished only if the held bytes reach content_size. With complete set, a size of
    // 100 and 40 bytes held, a chunked body goes out without its last chunk, so more can follow.
    const bool body_complete = complete && content_size <= n;
    // An empty but complete body still enters, because chunked coding must send its last chunk
    // even without data.
    if (!entity_body_forbidden && (body_complete || n != 0)) {
        if (transfer_encoding == HTTPTRANSFERENCODING_CHUNK) {
            p += HttpHeader2::serialize_chunk(p, m_body.data(), n, body_complete);
        } else if (n != 0) {
            p = response_put(p, reinterpret_cast<const char*>(m_body.data()), n);
        }
    }
    *p = '\0';
    return static_cast<size_t>(p - begin);
}

namespace {

// The stored value of `name` read as a length; false when absent or not a
// length of digits.
bool stored_length(const HttpHeader2& h, const char* name, uint64_t* v) {
    std::string text;
    return h.get_lower(name, &text) &&
           http_detail::parse_content_length(text.data(), text.size(), v);
}

}  // namespace

// Writes the lines the stored headers lack while checking those they have. Nothing is final until
// every check passes: on a conflict the repair starts again at `write` and overwrites the lines
// added so far.
char* HttpResponse2::verify_and_serialize_headers(char* write, uint64_t content_size,
                                                  bool entity_body_forbidden, bool conn_close,
                                                  bool complete,
                                                  HttpTransferEncoding& transfer_encoding,
                                                  uint64_t& content_length) const {
    // A close demanded by the caller wins, then the type held by the header, then the version's
    // default: close for 1.0, otherwise keep-alive.
    HttpConnectionType wanted = HTTPCONNECTIONTYPE_CLOSE;
    if (!conn_close) {
        wanted = m_header.get_connection_type();
        if (wanted == HTTPCONNECTIONTYPE_UNDEFINED)
            wanted = m_version == HTTPVERSION_10 ? HTTPCONNECTIONTYPE_CLOSE
                                                 : HTTPCONNECTIONTYPE_KEEP_ALIVE;
    }
    // The header holds its length twice, as this number and as a text line. Both are read because
    // they can differ, and the text is what goes out.
    const uint64_t announced = m_header.get_content_length();
    const bool has_te = m_header.exists_lower("transfer-encoding");
    const bool has_cl = m_header.exists_lower("content-length");
    uint64_t stored = 0;
    const bool cl_readable = has_cl && stored_length(m_header, "content-length", &stored);
    char* p = write;

    // Stays 0 while headers and framing agree. Any other value only tells the repair's log entry
    // which check failed, so keep the values distinct.
    int failed = 0;
    if (entity_body_forbidden) {
        // A response that must not have a body may still say "Content-Length: 0", but no other
        // length and no transfer coding.
        if (has_te || (has_cl && !m_header.has_value_lower("content-length", "0"))) failed = 250;
    } else if (transfer_encoding == HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH) {
        // A complete body must match the announced length, an unfinished one may only be shorter.
        // With 100 announced, 40 bytes pass while more are to come and fail once complete.
        if (has_te)
            failed = 290;
        else if (complete && content_size != announced)
            failed = 297;
        else if (!complete && content_size > announced)
            failed = 303;
        else if (has_cl && (!cl_readable || stored != announced))
            failed = 312;
        else {
            if (!has_cl) p = put_length_line(p, announced);
            content_length = announced;
        }
    } else if (transfer_encoding == HTTPTRANSFERENCODING_CHUNK) {
        // A length next to chunked coding would give the receiver two ways to find the end of the
        // body.
        if (has_cl)
            failed = 262;
        else if (has_te && m_header.get<std::string>("transfer-encoding") != "chunked")
            failed = 272;
        else {
            if (!has_te) p = response_put(p, CHUNKED_LINE);
            content_length = NO_LENGTH;
        }
    } else if (transfer_encoding == HTTPTRANSFERENCODING_NO_CONTENT_LENGTH) {
        if (has_cl || has_te)
            failed = 336;
        else {
            content_length = NO_LENGTH;
            // Closing is the only end mark this body has, so it overrides any keep-alive chosen
            // above.
            wanted = HTTPCONNECTIONTYPE_CLOSE;
        }
    } else {
        // No encoding was requested, so the headers choose it: a usable stored length is adopted;
        // without one, a complete body gets its size as length and an unfinished one is chunked.
        if (has_te)
            failed = 351;
        else if (has_cl &&
                 (!cl_readable || (complete ? content_size != stored : content_size > stored)))
            failed = 360;
        else if (has_cl) {
            transfer_encoding = HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH;
            content_length = stored;
        } else if (complete) {
            p = put_length_line(p, content_size);
            transfer_encoding = HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH;
            content_length = content_size;
        } else {
            p = response_put(p, CHUNKED_LINE);
            transfer_encoding = HTTPTRANSFERENCODING_CHUNK;
            content_length = NO_LENGTH;
        }
    }

    if (failed == 0) {
        std::string value;
        // Compared without regard to case, but as a whole: "Keep-Alive" passes, while "keep-alive,
        // X-Trace" goes to the repair.
        const bool has_conn = m_header.get_lower("connection", &value);
        if (wanted == HTTPCONNECTIONTYPE_KEEP_ALIVE) {
            if (!has_conn)
                p = response_put(p, KEEP_ALIVE_LINE);
            else if (strcasecmp(value.c_str(), "keep-alive") != 0)
                failed = 398;
        } else {
            if (!has_conn)
                p = response_put(p, CLOSE_LINE);
            else if (strcasecmp(value.c_str(), "close") != 0)
                failed = 412;
        }
    }
    if (failed != 0)
        return fix_and_serialize_headers(write, content_size, entity_body_forbidden, conn_close,
                                         complete, transfer_encoding, content_length, failed);
    p += m_header.hxqa_serialize(p);
    return response_put(p, "\r\n");
}

char* HttpResponse2::fix_and_serialize_headers(char* write, uint64_t content_size,
                                               bool entity_body_forbidden, bool conn_close,
                                               bool complete,
                                               HttpTransferEncoding& transfer_encoding,
                                               uint64_t& content_length, int where) const {
    const uint64_t announced = m_header.get_content_length();
    // Logs the encoding and length as the verification left them, before the branches below change
    // them.
    VORN_WARN("PERFORMANCE - fixing header serialization. line: "
              << where << " hdr_encoding: " << m_header.get_transfer_encoding()
              << " hdr_length: " << announced << " encoding: " << transfer_encoding
              << " len: " << content_length << " size: " << content_size << " headers:");
    VORN_LOG(VORN_LOG_RAW, m_header);

    // The repair works on a copy, so the response's own headers stay as they were and the next
    // write of the same response pays for the repair again.
    HttpHeader2 copy(m_header);
    if (conn_close) copy.set_connection_type(HTTPCONNECTIONTYPE_CLOSE);
    if (entity_body_forbidden) {
        copy.erase_lower("content-length");
        copy.erase_lower("transfer-encoding");
    } else if (transfer_encoding == HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH) {
        // With 100 announced and 40 bytes, a complete body gives 40 and an unfinished one keeps
        // 100; 120 unfinished bytes raise it to 120.
        content_length = complete || content_size > announced ? content_size : announced;
        copy.erase_lower("transfer-encoding");
        copy.set("Content-Length", content_length);
    } else if (transfer_encoding == HTTPTRANSFERENCODING_CHUNK) {
        copy.erase_lower("content-length");
        copy.set("Transfer-Encoding", "chunked");
        content_length = NO_LENGTH;
    } else if (transfer_encoding == HTTPTRANSFERENCODING_NO_CONTENT_LENGTH) {
        copy.erase_lower("transfer-encoding");
        // Once the whole body is known, a length replaces the end by closing, so the connection
        // need not close for framing's sake.
        if (complete) {
            content_length = content_size;
            transfer_encoding = HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH;
            copy.set("Content-Length", content_size);
        } else {
            content_length = NO_LENGTH;
            copy.erase_lower("content-length");
            copy.set_connection_type(HTTPCONNECTIONTYPE_CLOSE);
        }
    } else if (complete) {
        // Unlike the verification, this does not consult a stored length: the framing follows from
        // content_size and completeness alone.
        content_length = content_size;
        transfer_encoding = HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH;
        copy.erase_lower("transfer-encoding");
        copy.set("Content-Length", content_size);
    } else {
        content_length = NO_LENGTH;
        transfer_encoding = HTTPTRANSFERENCODING_CHUNK;
        copy.erase_lower("content-length");
        copy.set("Transfer-Encoding", "chunked");
    }

    // Headers the connection line names are hop-by-hop: they go with it.
    std::string listed;
    if (copy.get_lower("connection", &listed)) {
        // The names are gathered in their own strings first, so erasing headers cannot disturb the
        // list being walked. "keep-alive,X-Trace" removes the headers of both names.
        std::vector<std::string> names;
        split(std::back_inserter(names), listed.c_str(), ',', true, true);
        for (const std::string& name : names) copy.erase(name);
    }
    HttpConnectionType type = copy.get_connection_type();
    if (type == HTTPCONNECTIONTYPE_UNDEFINED)
        type =
            m_version == HTTPVERSION_10 ? HTTPCONNECTIONTYPE_CLOSE : HTTPCONNECTIONTYPE_KEEP_ALIVE;
    copy.set_connection_type(type);
    // Set after the erasures and from the same type as the line above, so the held type and the
    // text sent agree.
    copy.set("Connection", type == HTTPCONNECTIONTYPE_KEEP_ALIVE ? "keep-alive" : "close");

    char* p = write + copy.hxqa_serialize(write);
    return response_put(p, "\r\n");
}

std::ostream& operator<<(std::ostream& os, const HttpResponse2& response) {
    // The cast makes the status print as a plain number.
    os << response.version() << " " << static_cast<int32_t>(response.status()) << " "
       << response.reason() << "\n"
       << response.header();
    const HttpBody& body = response.body();
    // The size is taken before the data pointer because size() waits for a streamed body.
    const size_t n = body.size();
    return os << hex_dump(body.data(), n, 0, 0xFFFFFFFFu, "");
}

}  // namespace vorn
