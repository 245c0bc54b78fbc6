// vorn_HttpServerConnection: reads HTTP/1.x requests from an accepted
// connection and writes their responses. The read side parses the head in
// place in the connection's read buffer, refuses what another reader could
// frame differently (the head checks are shared with the request parser),
// caps the body and times out stalled or idle connections; the write side
// frames the response and decides whether the connection survives it.
// Runs on its loop's owner thread only; never deletes itself and never
// touches the read buffer after a close.
#include "vorn/server/vorn_HttpServerConnection.h"

#include <cstring>
#include <sstream>

#include "vorn/http/internal/vorn_HttpCensor.h"
#include "vorn/http/internal/vorn_HttpWire.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/text/vorn_HexDump.h"
#include "vorn/text/vorn_StringUtils.h"

namespace vorn {

namespace {

// Turns buffered bytes into requests one at a time and starts the next only when the current body
// and answer are both done. on_data() runs parse(), which goes from deserialize_header() to
// read_body() and hands the request over through on_header() and on_body(). The subclass answers
// with send() and then send_body(); complete_response() ends the answer and resets the state or
// closes. m_header_deserialized, m_request_body_complete and m_request_outstanding hold the
// position in that cycle. update_timeout() derives the inactivity limit, the deadline and the
// pausing of reads from them, so it has to follow their changes.
const char SERVER_SUBJECT[] = "HttpServerConnection";
const char SERVER_DUMP_SUBJECT[] = "HttpServerConnectionDump";
const char REQUEST_KEY_HEADER[] = "X-Hxqa-Request-Key";
// The answer to every head the header checks refuse.
const char BAD_HEADER_REASON[] = "Bad Content-Length";
const char BODY_TOO_LARGE_REASON[] = "Body too large";
// Stored as the response length when none is announced; the length is compared only under a
// content-length encoding.
const uint64_t NO_LENGTH = ~static_cast<uint64_t>(0);
const uint64_t LARGEST_INT32_LENGTH = 2147483647;
// Returned for a call made in the wrong state, with nothing written. GONE_CODE stands for an ended
// connection.
const int MISUSE_CODE = 22;
const int GONE_CODE = 32;

// isspace of the C locale.
inline bool server_is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A version token matches when it is a leading part of the name (the empty
// token included); a token longer than the name never does.
bool version_token_is(const char* p, size_t n, const char* name) {
    // The length test comes first because memcmp reads n bytes of name.
    return n <= http_detail::VERSION_NAME_LEN && std::memcmp(p, name, n) == 0;
}

bool equal_ci_text(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// Logs a head refused by the header checks, credentials masked.
void refuse_head(const char* reason, const char* head, size_t n) {
    VORN_ERROR("Cannot deserialize HttpRequest2. "
               << reason
               << hex_dump(http_detail::masked_head(head, n).data(), n, 0, 0xFFFFFFFFu, ""));
}

void raw_dump(const char* bytes, size_t n) {
    VORN_LOG(VORN_LOG_ALL, hex_dump(http_detail::masked_head(bytes, n).data(), n));
}

// Bytes a dump of buffered requests shows: each pipelined request would
// otherwise dump everything behind it again.
const size_t BUFFER_DUMP_BYTES = 500;

size_t dump_size(size_t n) { return n < BUFFER_DUMP_BYTES ? n : BUFFER_DUMP_BYTES; }

}  // namespace

HttpServerConnection::HttpServerConnection()
    : m_rsp_transfer_encoding(HTTPTRANSFERENCODING_UNDEFINED),
      m_req_connection_type(HTTPCONNECTIONTYPE_UNDEFINED),
      m_req_version(HTTPVERSION_UNDEFINED),
      m_req_bytes_needed(0),
      m_rsp_content_length(0),
      m_rsp_content_written(0),
      m_req_body_bytes(0),
      m_max_body_bytes(DEFAULT_MAX_BODY_BYTES),
      m_period_rx_bytes(0),
      m_max_output_bytes(DEFAULT_MAX_OUTPUT_BYTES),
      m_read_timeout(DEFAULT_READ_TIMEOUT_SECS),
      m_idle_timeout(DEFAULT_IDLE_TIMEOUT_SECS),
      m_min_body_rate(DEFAULT_MIN_BODY_RATE),
      m_deadline_kind(NO_DEADLINE),
      m_error_code(0),
      m_header_deserialized(false),
      m_header_delivered(false),
      m_close_pending(false),
      m_request_outstanding(false),
      m_request_body_complete(false),
      m_shutdown(false),
      m_compress_rsp(false),
      m_in_on_data(false) {
    disable_synchronous_callbacks();
}

HttpServerConnection::~HttpServerConnection() { m_deflator.cleanup(); }

void HttpServerConnection::set_request_key(const std::string& key) {
    static const std::string name(REQUEST_KEY_HEADER);  // made once, not per request
    m_req.header().set_helper(name, key);
}

// Takes effect on the present wait, as update_timeout() picks the limit again from the current
// state. With 0, update_deadline() asks for no deadline either.
void HttpServerConnection::read_timeout(unsigned secs) {
    m_read_timeout = secs;
    update_timeout(read_buffer_size());
}

void HttpServerConnection::idle_timeout(unsigned secs) {
    m_idle_timeout = secs;
    update_timeout(read_buffer_size());
}

void HttpServerConnection::max_output_bytes(size_t n) {
    m_max_output_bytes = n;
    update_timeout(read_buffer_size());
}

// ---- hooks ----

void HttpServerConnection::on_header(const HttpRequest2& req, HttpContentStatus status) {
    // A request with more body to come reaches on_request() through on_body() at its last piece
    // instead, so these defaults call it once per request.
    if (status == HTTPCONTENTSTATUS_COMPLETE) on_request(req);
}

void HttpServerConnection::on_body(const char* data, size_t n, HttpContentStatus status) {
    // data is null when the body ends in an error, hence the empty text. An override that does not
    // call this has to collect the later pieces itself.
    m_req.body().append(data != nullptr ? data : "", n, status);
    if (status == HTTPCONTENTSTATUS_COMPLETE) on_request(m_req);
}

void HttpServerConnection::deliver_header(HttpContentStatus status) {
    // Set before the hook, which may answer at once and so reset the request state; set
    // afterwards, it would undo that reset.
    m_header_delivered = true;
    m_req.body().status(status);
    on_header(m_req, status);
}

// ---- reading ----

void HttpServerConnection::on_open() { update_timeout(0); }

void HttpServerConnection::on_data(void* data, size_t len, size_t* nread) {
    char* buf = static_cast<char*>(data);
    VORN_DEB_SUBJ(DEB_TRACE, SERVER_DUMP_SUBJECT,
                  "on_data() len: " << len << " need: " << m_req_bytes_needed
                                    << " hdr/body rcvd: " << m_header_deserialized << " / "
                                    << m_request_body_complete << " dump: "
                                    << hex_dump(http_detail::masked_head(buf, len).data(), len));
    // Nothing is parsed until the buffer holds what the last pass asked for; otherwise a large
    // chunk arriving in small reads would be examined again at each read.
    if (len < m_req_bytes_needed) return;
    m_req_bytes_needed = 0;
    // A hook may answer at once, so complete_response() can run inside parse(). The flag makes it
    // leave the time-outs and the next request to this call, which knows how much of the buffer is
    // used.
    m_in_on_data = true;
    const size_t used = parse(buf, len);
    m_in_on_data = false;
    *nread = used;
    update_timeout(len - used);
}

size_t HttpServerConnection::parse(char* buf, size_t len) {
    size_t used = 0;
    // Goes on to another head only when the request before it was answered and its body read
    // within this call. Hooks may close the connection, so dead() is tested on each pass.
    while (!dead()) {
        if (!m_header_deserialized) {
            // A client that does not read its answers gets no new one.
            if (used == len || output_full()) break;
            size_t n = 0;
            // Zero means a whole head, a positive value that bytes are missing, and a negative one
            // a refusal already dealt with, after which the whole buffer counts as used.
            const int rc = deserialize_header(buf + used, len - used, &n);
            if (rc < 0) return len;
            used += n;
            if (rc > 0) {
                // Unused bytes are presented again with the next read, so they count towards the
                // need: 100 bytes of an unfinished head and an rc of 1 ask for 101.
                m_req_bytes_needed = (len - used) + static_cast<size_t>(rc);
                break;
            }
            m_header_deserialized = true;
            m_request_outstanding = true;
            m_header_delivered = false;
            m_req_body_bytes = 0;
            if (m_deadline_kind == HEAD_DEADLINE) {
                // The next head, when one follows, gets its own deadline.
                m_deadline->clear(nullptr);
                m_deadline_kind = NO_DEADLINE;
            }
            VORN_DEB_SUBJ(DEB_TRACE, SERVER_SUBJECT,
                          "request header: " << HttpRequestPrinter(m_req).body(false));
            const HttpHeader2& h = m_req.header();
            // No body will come, so the request is delivered as complete. If the hook answers at
            // once, the state is reset and the loop reads the next head; if not, the next pass
            // stops at the waiting branch at the end.
            if (h.get_transfer_encoding() == HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH &&
                h.get_content_length() == 0) {
                m_request_body_complete = true;
                deliver_header(HTTPCONTENTSTATUS_COMPLETE);
                continue;
            }
            // Sent before the body is awaited, as the client may hold the body back until it sees
            // this answer.
            if (m_req.get_expect_continue()) {
                send_100_continue();
                if (dead()) break;
            }
            // No body byte is here yet, so the head is delivered alone; otherwise read_body()
            // delivers it, where possible together with the first piece.
            if (used == len) {
                deliver_header(HTTPCONTENTSTATUS_CONTINUE);
                break;
            }
        }
        if (!m_request_body_complete) {
            if (!read_body(buf, len, &used)) return len;
            // Still inside the body, or at its end with the response already
            // complete (the state is reset then).
            if (m_header_deserialized && !m_request_body_complete) break;
            // The body ended here and its response is pending: read_body
            // has already reported the bytes behind it (WARN).
            if (m_request_body_complete) break;
            continue;
        }
        // The body is complete and its response is not: the next request
        // waits in the buffer until that response completes.
        while (used < len && server_is_space(buf[used])) ++used;
        if (used < len) {
            VORN_PANIC("Client " << peer_name() << " using req pipelining!");
            raw_dump(buf + used, dump_size(len - used));
        }
        break;
    }
    return used;
}

// Takes pieces until the body ends or the next one is incomplete, moving *used past each. False
// means the connection has ended and the buffer must not be touched; true does not mean the body
// is complete, which m_request_body_complete tells.
bool HttpServerConnection::read_body(const char* buf, size_t len, size_t* used) {
    while (*used < len) {
        size_t n = 0, piece_len = 0;
        const char* piece = nullptr;
        bool complete = false;
        const int rc = m_req.header().deserialize_body(buf + *used, len - *used, &n, &piece,
                                                       &piece_len, &complete);
        int bad = rc;
        if (rc > 0 && m_req.header().get_transfer_encoding() == HTTPTRANSFERENCODING_CHUNK) {
            // A chunk is judged by its size line, before its data is kept;
            // a size line or trailer never ends past the header cap.
            const char* const start = buf + *used;
            const char* const end = buf + len;
            const char* const eol = http_detail::find_crlf(start, end);
            uint64_t size = 0;
            if (eol != nullptr && http_detail::parse_chunk_size(start, eol, &size) && size != 0) {
                // The first test keeps the subtraction in the second from wrapping. With a cap of
                // 100 and 90 bytes taken, a chunk of 20 is refused as 90 > 80, while one of 10
                // passes.
                if (size > m_max_body_bytes || m_req_body_bytes > m_max_body_bytes - size) {
                    body_too_large(start, len - *used);
                    return false;
                }
            } else if (len - *used > MAX_HEADER_BYTES) {
                // With no end of line the size line itself is too long; otherwise it is what
                // follows that line, such as the trailer. The two codes select the reason reported
                // below.
                bad = eol == nullptr ? -1 : -2;
            }
        }
        if (bad > 0) {
            // Set before the hook, since an answer given there may reset the request and this need
            // with it. The head is delivered although no piece is whole, so the subclass can
            // answer before the body arrives.
            m_req_bytes_needed = (len - *used) + static_cast<size_t>(rc);
            if (!m_header_delivered) deliver_header(HTTPCONTENTSTATUS_CONTINUE);
            return true;
        }
        if (bad < 0) {
            const char* reason = bad == -1 ? "malformed chunk header" : "malformed chunk trailer";
            // The subclass has not seen this request and no answer has begun, so the client can
            // still be told with a 400.
            if (!m_header_delivered) {
                handle_bad_request(buf + *used, len - *used, HTTPSTATUS_BAD_REQUEST, reason);
                return false;
            }
            // The subclass has the request: it hears of the end, the client
            // sees the close.
            log_bad_request(buf + *used, len - *used, reason);
            close_noflush(REFUSED_CODE);
            // An open request has its end reported through on_close(). One already answered has
            // nothing to report, and complete_response() only resets its state.
            if (m_request_outstanding)
                on_close(REFUSED_CODE);
            else
                complete_response(REFUSED_CODE);
            return false;
        }
        *used += n;
        // Set before the hooks run, because an answer sent from one of them makes
        // complete_response() look at it to decide whether the request is over.
        m_request_body_complete = complete;
        m_req_body_bytes += piece_len;
        // The size-line test above sees unfinished chunks only; a chunk that arrived whole is
        // counted here, before the subclass gets it.
        if (m_req_body_bytes > m_max_body_bytes) {
            body_too_large(buf + *used - n, n);
            return false;
        }
        const HttpContentStatus status =
            complete ? HTTPCONTENTSTATUS_COMPLETE : HTTPCONTENTSTATUS_CONTINUE;
        // The first piece goes into the body before the head is delivered, so on_header() can
        // already read it. If it is also the last, the status is COMPLETE and on_body() is not
        // called.
        if (!m_header_delivered) {
            m_req.body().append(piece != nullptr ? piece : "", piece_len, status);
            deliver_header(status);
        } else if (m_request_outstanding) {
            on_body(piece, piece_len, status);
        } else if (complete) {
            // The response went out before the body ended: the rest of the
            // body is dropped, and now the next request may come.
            complete_response(0);
        }
        // A hook may have closed the connection, and the buffer must not be read after that.
        if (dead()) return false;
        if (complete) {
            while (*used < len && server_is_space(buf[*used])) ++*used;
            if (*used < len) {
                const size_t n_dump = dump_size(len - *used);
                VORN_WARN("extra data in buffer " << hex_dump(
                              http_detail::masked_head(buf + *used, n_dump).data(), n_dump));
            }
            break;
        }
    }
    return true;
}

void HttpServerConnection::body_too_large(const char* bytes, size_t n) {
    // Taken first, because handle_bad_request() overwrites these flags. The subclass hears of the
    // error only if it has the head and its answer is still open.
    const bool tell = m_header_delivered && m_request_outstanding;
    handle_bad_request(bytes, n, HTTPSTATUS_REQUEST_ENTITY_TOO_LARGE, BODY_TOO_LARGE_REASON);
    if (tell) on_body(nullptr, 0, HTTPCONTENTSTATUS_ERROR);
}

// Parses only when the whole head is in the buffer. Returns 0 with m_req filled, 1 when at least
// one more byte is needed, and a negative value after a refusal. Leading white space counts in
// *used even when 1 is returned, so stray line ends between requests are dropped.
int HttpServerConnection::deserialize_header(const char* buf, size_t len, size_t* used) {
    const char* const end = buf + len;
    const char* head = buf;
    while (head < end && server_is_space(*head)) ++head;
    *used = static_cast<size_t>(head - buf);
    const size_t avail = static_cast<size_t>(end - head);
    const char* const blank =
        static_cast<const char*>(memmem(head, avail, http_detail::HEADER_DELIM, 4));
    // Without a blank line this is the end of the buffer, so the NUL and size tests also cover an
    // unfinished head, and one that never ends is refused once it passes MAX_HEADER_BYTES.
    const char* const stop = blank != nullptr ? blank + 4 : end;
    const size_t head_len = static_cast<size_t>(stop - head);
    // A NUL would hide the end of the head from a reader of text.
    if (std::memchr(head, '\0', head_len) != nullptr) {
        refuse_head("NUL inside the header.", head, head_len);
        handle_bad_request(head, head_len, HTTPSTATUS_BAD_REQUEST, BAD_HEADER_REASON);
        return -1;
    }
    if (head_len > MAX_HEADER_BYTES) {
        handle_bad_request(head, head_len, HTTPSTATUS_BAD_REQUEST, "Header too large");
        return -1;
    }
    if (blank == nullptr) return 1;

    // Cleared only now that a whole head is here; until then m_req holds the last request, whose
    // URL the log lines name.
    m_req.clear();
    const char* p = head;
    while (p < stop && !server_is_space(*p)) ++p;
    const HttpMethod method = http_detail::method_from_name(head, static_cast<size_t>(p - head));
    if (method == HTTPMETHOD_UNDEFINED) {
        handle_bad_request(head, head_len, HTTPSTATUS_METHOD_NOT_ALLOWED, "Bad Method");
        return -1;
    }
    // The search range takes in the first half of the blank line, so an end of line is found even
    // when the head has no header lines.
    const char* const line_end = http_detail::find_crlf(head, blank + 2);
    while (p < line_end && server_is_space(*p)) ++p;
    const char* const target = p;
    // The version is what follows the last blank of the line; the target
    // lies between, trimmed.
    const char* version = line_end;
    while (version > target && !server_is_space(version[-1])) --version;
    // In GET /a b HTTP/1.1 the version begins after the last blank, and the target is trimmed back
    // to /a b with its inner blank kept.
    const char* target_end = version;
    while (target_end > target && server_is_space(target_end[-1])) --target_end;
    // With one word after the method, as in GET /x, the backward search ends at the target itself,
    // so nothing is left to serve as the version.
    if (version == target || target_end == target) {
        handle_bad_request(head, head_len, HTTPSTATUS_BAD_REQUEST, "No URL");
        return -1;
    }
    const size_t version_len = static_cast<size_t>(line_end - version);
    HttpVersion req_version = HTTPVERSION_UNDEFINED;
    // HTTP/1.1 is tested first, so a token that leads both names counts as 1.1, and so does the
    // empty token left by a blank at the end of the line.
    if (version_token_is(version, version_len, http_detail::HTTP11_NAME))
        req_version = HTTPVERSION_11;
    else if (version_token_is(version, version_len, http_detail::HTTP10_NAME))
        req_version = HTTPVERSION_10;
    if (req_version == HTTPVERSION_UNDEFINED) {
        handle_bad_request(head, head_len, HTTPSTATUS_BAD_REQUEST, "Bad Version");
        return -1;
    }

    // Works on the raw lines and so runs before deserialize(); check_request_framing() needs the
    // parsed fields and comes after it.
    if (const char* reason = http_detail::check_request_lines(head, blank + 2)) {
        refuse_head(reason, head, head_len);
        handle_bad_request(head, head_len, HTTPSTATUS_BAD_REQUEST, BAD_HEADER_REASON);
        return -1;
    }
    HttpHeader2& h = m_req.header();
    size_t header_bytes = 0;
    const int hrc = h.deserialize(line_end + 2, &header_bytes);
    const char* reason = hrc != 0 ? "Bad Header." : http_detail::check_request_framing(h);
    if (reason != nullptr) {
        refuse_head(reason, head, head_len);
        handle_bad_request(head, head_len, HTTPSTATUS_BAD_REQUEST, BAD_HEADER_REASON);
        // A positive error becomes -1, because parse() would take a positive result for missing
        // bytes and wait.
        return hrc < 0 ? hrc : -1;
    }
    // A POST has to announce its body and gets 411 otherwise; with other methods the length is set
    // to 0.
    if (h.get_transfer_encoding() == HTTPTRANSFERENCODING_NO_CONTENT_LENGTH) {
        if (method == HTTPMETHOD_POST) {
            handle_bad_request(head, head_len, HTTPSTATUS_LENGTH_REQUIRED,
                               "Missing Content-Length");
            return -1;
        }
        h.set_content_length(0);
    }
    // Refused on the announced length alone, before parse() sends a 100 Continue or reads any
    // body. Chunked bodies announce no total and are counted in read_body().
    if (h.get_transfer_encoding() == HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH &&
        h.get_content_length() > m_max_body_bytes) {
        handle_bad_request(head, head_len, HTTPSTATUS_REQUEST_ENTITY_TOO_LARGE,
                           BODY_TOO_LARGE_REASON);
        return -1;
    }

    m_req.method(method);
    m_req.version(HTTPVERSION_UNDEFINED);  // the version lives in m_req_version
    m_req_version = req_version;
    // HTTP/1.0 has no interim answers, so the expectation counts for 1.1 only.
    m_req.set_expect_continue(req_version == HTTPVERSION_11 &&
                              h.has_value_lower("expect", "100-continue"));
    m_req.url().reset(std::string(target, target_end));
    // Must run before the erasures, as it reads the connection header to find the type and the
    // fields listed there.
    settle_connection_type();
    h.erase_lower("connection");
    h.erase_lower("keep-alive");
    h.erase_lower("upgrade");
    // Responses are never compressed: Accept-Encoding is not looked at.
    m_compress_rsp = false;
    *used = static_cast<size_t>(stop - buf);
    return 0;
}

// Settles whether the client wants the connection kept and removes the fields its connection
// header lists, which concern this connection alone and not the subclass.
void HttpServerConnection::settle_connection_type() {
    HttpHeader2& h = m_req.header();
    m_req_connection_type = h.get_connection_type();
    h.set_connection_type(HTTPCONNECTIONTYPE_UNDEFINED);
    if (m_req_connection_type == HTTPCONNECTIONTYPE_UNDEFINED) {
        std::string listed;
        if (h.get_lower("connection", &listed)) {
            std::istringstream pieces(listed);
            std::string piece;
            // For the list close, X-A, keep-alive the type ends as keep-alive, but m_close_pending
            // stays true and the connection still closes after the answer. A field named X-A is
            // erased.
            while (std::getline(pieces, piece, ',')) {
                const size_t b = piece.find_first_not_of(" \t");
                if (b == std::string::npos) continue;
                piece = piece.substr(b, piece.find_last_not_of(" \t") - b + 1);
                if (equal_ci_text(piece, "keep-alive")) {
                    m_req_connection_type = HTTPCONNECTIONTYPE_KEEP_ALIVE;
                } else if (equal_ci_text(piece, "close")) {
                    // Stays set when "keep-alive" follows in the list.
                    m_req_connection_type = HTTPCONNECTIONTYPE_CLOSE;
                    m_close_pending = true;
                }
                h.erase(piece);
            }
        }
        // Nothing in the header decided it, so the default of the protocol version applies.
        if (m_req_connection_type == HTTPCONNECTIONTYPE_UNDEFINED)
            m_req_connection_type = m_req_version == HTTPVERSION_10 ? HTTPCONNECTIONTYPE_CLOSE
                                                                    : HTTPCONNECTIONTYPE_KEEP_ALIVE;
    }
    if (m_req_connection_type == HTTPCONNECTIONTYPE_CLOSE) m_close_pending = true;
}

// ---- refusals ----

void HttpServerConnection::log_bad_request(const char* bytes, size_t n, const char* reason) {
    VORN_ERROR(reason << " from " << peer_name());
    // Before its head is parsed, m_req does not describe the refused request, so just the bytes
    // are shown.
    if (!m_header_deserialized) {
        raw_dump(bytes, n < 500 ? n : 500);
        return;
    }
    // The body is left out: it may be large, and the dumps show its start.
    VORN_ERROR("req: " << HttpRequestPrinter(m_req).body(false));
    // For 200 bytes this shows 0 to 95 and then 136 to 199; from 97 to 159 bytes the two parts
    // overlap.
    raw_dump(bytes, n < 96 ? n : 96);
    if (n > 96) {
        VORN_LOG(VORN_LOG_ALL, "...\n");
        raw_dump(bytes + n - 64, 64);
    }
}

void HttpServerConnection::handle_bad_request(const char* bytes, size_t n, HttpStatus status,
                                              const char* reason) {
    log_bad_request(bytes, n, reason);
    // An answer whose header is already out cannot be replaced by a refusal, so in that case the
    // connection is just closed.
    const bool header_sent = m_rsp_transfer_encoding != HTTPTRANSFERENCODING_UNDEFINED;
    // These flags pose as a fully read, unanswered request. Otherwise send() could refuse the
    // answer for want of a request, and complete_response() would wait for the rest of the body
    // instead of closing.
    m_request_outstanding = true;
    m_header_deserialized = true;
    m_request_body_complete = true;
    m_close_pending = true;
    if (!header_sent) {
        HttpResponse2 rsp;
        rsp.version(HTTPVERSION_10).status(status).reason(reason);
        rsp.header().set_connection_close();
        send(rsp, nullptr, 0, HTTPCONTENTSTATUS_COMPLETE);  // closes with flush
    }
    close(REFUSED_CODE);
}

// ---- time-outs, deadlines, back-pressure and resuming ----

void HttpServerConnection::update_timeout(size_t buffered) {
    if (dead()) return;
    unsigned secs = 0;  // the subclass is answering: no time-out
    // The read limit applies once any part of a request is here, the idle limit between requests.
    // After an early answer m_request_outstanding is false, so a body still arriving stays under
    // the read limit.
    if (!(m_request_outstanding && m_request_body_complete))
        secs = m_header_deserialized || buffered != 0 ? m_read_timeout : m_idle_timeout;
    if (secs != max_inactivity()) max_inactivity(secs);
    update_deadline(buffered);
    update_reading(buffered);
}

void HttpServerConnection::update_reading(size_t buffered) {
    if (dead()) return;
    // Past MAX_HEADER_BYTES reading pauses only if the bytes asked for are all there. A chunk
    // larger than that could otherwise never be finished, as the reads it waits for would be off.
    const bool pending = m_request_outstanding && m_request_body_complete;
    // While a request waits for its answer, reading goes on until bytes
    // beyond it arrive, so that a client going away is still seen.
    if ((pending && buffered != 0) || output_full() ||
        (buffered > MAX_HEADER_BYTES && buffered >= m_req_bytes_needed))
        pause_reading();
    else
        resume_reading();
}

// Adds to the inactivity limit a bound that steady small reads do not extend: a fixed time for a
// whole head, or a least number of bytes per period for a body.
void HttpServerConnection::update_deadline(size_t buffered) {
    DeadlineKind kind = NO_DEADLINE;
    if (!dead() && m_read_timeout != 0) {
        if (!m_header_deserialized) {
            // A head waiting behind unsent answers is not being read yet.
            if (buffered != 0 && !output_full()) kind = HEAD_DEADLINE;
        } else if (!m_request_body_complete && m_min_body_rate != 0) {
            kind = BODY_PERIOD;
        }
    }
    // An unchanged kind leaves the timer alone; setting it again after each read would push the
    // head's deadline back with every few bytes.
    if (kind == m_deadline_kind) return;
    m_deadline_kind = kind;
    if (!m_deadline)
        m_deadline.reset(new Selector2::Timer<HttpServerConnection>(this, get_selector()));
    if (kind == NO_DEADLINE) {
        m_deadline->clear(nullptr);
        return;
    }
    // The mark from which on_deadline() counts the bytes of the first body period.
    m_period_rx_bytes = get_bytes_read();
    const int rc = m_deadline->set(static_cast<int>(m_read_timeout * 1000u),
                                   &HttpServerConnection::on_deadline, nullptr);
    if (rc != 0) VORN_ERROR("cannot set the request deadline of " << peer_name() << " err: " << rc);
}

void HttpServerConnection::on_deadline(sys_time_t now, int msecs, void* closure) {
    (void)now;
    (void)msecs;
    (void)closure;
    if (dead() || m_deadline_kind == NO_DEADLINE) {
        m_deadline->clear(nullptr);
        m_deadline_kind = NO_DEADLINE;
        return;
    }
    uint64_t got = 0;
    if (m_deadline_kind == BODY_PERIOD) {
        // At 100 bytes/s and a time-out of 30 s, a period has to bring 3000 bytes. The cast makes
        // the product 64 bits wide. The mark then moves up to now, so a surplus in one period does
        // not count for the next.
        const uint64_t need = static_cast<uint64_t>(m_min_body_rate) * m_read_timeout;
        got = get_bytes_read() - m_period_rx_bytes;
        m_period_rx_bytes = get_bytes_read();
        if (got >= need) return;  // the timer runs on for the next period
    }
    // got is 0 for a head deadline and for a body that sent nothing, and both are logged as a
    // plain time-out.
    if (m_deadline_kind == BODY_PERIOD && got != 0) {
        VORN_WARN("Request body slower than " << m_min_body_rate << " bytes/s (" << got
                                              << " bytes in " << m_read_timeout
                                              << " s), closing connection from " << peer_name());
    } else {
        VORN_WARN("Read time-out (" << m_read_timeout << " s), closing connection from "
                                    << peer_name());
    }
    m_deadline->clear(nullptr);
    m_deadline_kind = NO_DEADLINE;
    time_out();
}

void HttpServerConnection::on_inactivity(sys_time_t cur_time) {
    (void)cur_time;
    // While the subclass owes the answer, silence from the client is expected and must not end the
    // connection.
    if (dead() || (m_request_outstanding && m_request_body_complete)) return;
    if (m_header_deserialized || read_buffer_size() != 0) {
        VORN_WARN("Read time-out (" << m_read_timeout << " s), closing connection from "
                                    << peer_name());
    } else {
        VORN_INFO("Idle time-out (" << m_idle_timeout << " s), closing connection from "
                                    << peer_name());
    }
    time_out();
}

void HttpServerConnection::time_out() {
    close_noflush(TIMEOUT_CODE);
    // The subclass is told right away; if on_close() is called again for the same close,
    // m_error_code stops a second report.
    if (m_request_outstanding) on_close(TIMEOUT_CODE);
}

void HttpServerConnection::on_buffered_write() {
    // Acts only when reading was paused and the output has drained below its limit, so ordinary
    // writes cost nothing here.
    if (dead() || output_full() || !reading_paused()) return;
    // The client took enough of its answers: read and parse again.
    if (!m_header_deserialized && read_buffer_size() != 0) arm_resume();
    update_timeout(read_buffer_size());
}

void HttpServerConnection::arm_resume() {
    if (!m_resume) m_resume.reset(new Selector2::Timer<HttpServerConnection>(this, get_selector()));
    // A time of 0 has the loop start the parsing later, outside the answer or write now in
    // progress, so requests answered at once do not nest ever deeper. The is_set() test folds
    // repeated calls into one.
    if (!m_resume->is_set()) m_resume->set(0, &HttpServerConnection::on_resume, nullptr);
}

void HttpServerConnection::on_resume(sys_time_t now, int msecs, void* closure) {
    (void)now;
    (void)msecs;
    (void)closure;
    // The timer would run again if not cleared. The state is tested anew because the connection
    // may have died, or a head been parsed, since it was armed.
    m_resume->clear(nullptr);
    if (!dead() && !m_header_deserialized && read_buffer_size() != 0) trigger_on_data();
}

// ---- writing ----

int HttpServerConnection::send(const HttpResponse2& rsp, const void* extra, size_t n,
                               HttpContentStatus status) {
    const HttpHeader2& rh = rsp.header();
    VORN_DEB_SUBJ(DEB_TRACE, SERVER_SUBJECT,
                  "send header to "
                      << peer_name() << " content_status: " << status
                      << " url: " << m_req.url().to_string() << " ver: " << rsp.version()
                      << " status: " << rsp.status() << " enc: " << rh.get_transfer_encoding()
                      << " len: " << rh.get_content_length() << " size: " << rsp.content_size()
                      << " bsize: " << n << " headers:\n"
                      << http_detail::CensoredHeader{rh});
    if (!m_request_outstanding) {
        VORN_ERROR("send_header() without a request. last_url: " << m_req.url().to_string());
        return MISUSE_CODE;
    }
    if (m_rsp_transfer_encoding != HTTPTRANSFERENCODING_UNDEFINED) {
        VORN_ERROR("send_header() called twice for url: " << m_req.url().to_string());
        return MISUSE_CODE;
    }
    const HttpStatus code = rsp.status();
    // These answers have no body in HTTP, so extra bytes are left out and the answer ends here. A
    // send_body() that follows finds no open request and gets MISUSE_CODE.
    const bool forbidden = m_req.method() == HTTPMETHOD_HEAD || code == 204 || code == 304;
    // A response without body is complete once its header is out.
    if (forbidden) status = HTTPCONTENTSTATUS_COMPLETE;
    const bool complete = status == HTTPCONTENTSTATUS_COMPLETE;
    const bool rsp_close = rh.get_connection_type() == HTTPCONNECTIONTYPE_CLOSE;

    // An HTTP/1.0 answer makes the rest of the exchange 1.0: chunks are ruled out below, and
    // without a connection type of its own it also closes the connection.
    if (rsp.version() == HTTPVERSION_10) {
        m_req_version = HTTPVERSION_10;
        if (rh.get_connection_type() == HTTPCONNECTIONTYPE_UNDEFINED) m_close_pending = true;
    }
    // The reasons to close are gathered before hxqa_serialize(), which is passed the result; one
    // found later could not influence the header.
    HttpTransferEncoding te = rh.get_transfer_encoding();
    if (m_shutdown || rsp_close || te == HTTPTRANSFERENCODING_NO_CONTENT_LENGTH)
        m_close_pending = true;
    if (m_req_version == HTTPVERSION_10) {
        // No chunks in HTTP/1.0: a body of unknown length ends with the
        // connection.
        if (te == HTTPTRANSFERENCODING_CHUNK ||
            (te == HTTPTRANSFERENCODING_UNDEFINED && !complete)) {
            te = HTTPTRANSFERENCODING_NO_CONTENT_LENGTH;
            m_close_pending = true;
        }
    }
    m_rsp_transfer_encoding = te;
    m_rsp_content_length =
        te == HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH ? rh.get_content_length() : NO_LENGTH;
    const uint64_t body_size = rsp.content_size();
    size_t extra_n = forbidden ? 0 : n;
    // Room is reserved for the largest form, as the exact size is known only after writing;
    // commit_write() then takes the w bytes really used.
    char* dest = static_cast<char*>(
        reserve_write(rsp.approx_serialize_size() + HttpHeader2::max_chunk_size(n) + 80));
    size_t w = rsp.hxqa_serialize(dest, body_size + n, forbidden, m_close_pending, complete,
                                  m_rsp_transfer_encoding, m_rsp_content_length, m_req_version);
    if (extra_n != 0) {
        if (m_rsp_transfer_encoding == HTTPTRANSFERENCODING_CHUNK) {
            w += HttpHeader2::serialize_chunk(dest + w, extra, extra_n, complete);
        } else {
            if (m_rsp_transfer_encoding == HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH) {
                // With a length of 100 and 80 bytes in rsp, room is 20, so of 30 extra bytes the
                // last 10 are dropped and the excess is logged.
                const uint64_t room =
                    m_rsp_content_length > body_size ? m_rsp_content_length - body_size : 0;
                if (extra_n > room) {
                    VORN_ERROR("send_content() exceeded content length: "
                               << m_rsp_content_length << " written: " << body_size
                               << " size: " << extra_n);
                    extra_n = static_cast<size_t>(room);
                }
            }
            std::memcpy(dest + w, extra, extra_n);
            w += extra_n;
        }
    }
    m_rsp_content_written = body_size + extra_n;
    const int rc = commit_write(w);
    if (rc != 0) VORN_WARN("send_header() network error - " << rc);
    if (complete || m_rsp_transfer_encoding == HTTPTRANSFERENCODING_UNDEFINED ||
        (m_rsp_transfer_encoding == HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH &&
         m_rsp_content_written >= m_rsp_content_length))
        return complete_response(rc);
    // A response broken off here has no proper end, so the connection must close. The request body
    // is declared complete so that complete_response() closes now instead of waiting for it.
    if (status == HTTPCONTENTSTATUS_ERROR) {
        m_request_body_complete = true;
        m_close_pending = true;
        return complete_response(GONE_CODE);
    }
    return rc;
}

int HttpServerConnection::send_body(const void* data, size_t n, HttpContentStatus status) {
    if (!m_request_outstanding) {
        VORN_ERROR("send_body() without a request. last_url: " << m_req.url().to_string());
        return MISUSE_CODE;
    }
    if (m_rsp_transfer_encoding == HTTPTRANSFERENCODING_UNDEFINED) {
        VORN_ERROR("send_body() without response header. last_url: " << m_req.url().to_string());
        return MISUSE_CODE;
    }
    // Only logged: the call goes on, so that the response can still reach its end and the request
    // be closed off.
    if (dead()) VORN_WARN("send_body(), connection dead");
    if (status == HTTPCONTENTSTATUS_ERROR) {
        m_request_body_complete = true;
        m_close_pending = true;
        return complete_response(GONE_CODE);
    }
    return send_content(data, n, status != HTTPCONTENTSTATUS_CONTINUE);
}

int HttpServerConnection::send_content(const void* data, size_t n, bool complete) {
    int rc = 0;
    bool done = false;
    switch (m_rsp_transfer_encoding) {
        case HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH: {
            const uint64_t room = m_rsp_content_length > m_rsp_content_written
                                      ? m_rsp_content_length - m_rsp_content_written
                                      : 0;
            // With 100 bytes announced, 90 written and 20 given, w becomes 10.
            size_t w = n;
            if (n > room) {
                // Only the announced bytes go out: more would reach the
                // client as the start of a next response.
                VORN_ERROR("send_content() exceeded content length: "
                           << m_rsp_content_length << " written: " << m_rsp_content_written
                           << " size: " << n);
                w = static_cast<size_t>(room);
            }
            m_rsp_content_written += w;
            if (w != 0) rc = write(data, w);
            done = m_rsp_content_written == m_rsp_content_length;
            // The count decides, not the flag. With 100 announced, 60 written and 20 more marked
            // complete, done stays false: the mismatch is logged and the request stays open for
            // the missing 20.
            if (done != complete) {
                // For this one length the complete flag may end the response early; closing the
                // connection then shows the client where it ends.
                if (m_rsp_content_length == LARGEST_INT32_LENGTH && complete) {
                    m_close_pending = true;
                    done = true;
                } else {
                    VORN_ERROR("send_response_body() improper complete flag. len: "
                               << m_rsp_content_length << " wrote: " << m_rsp_content_written
                               << " encoding: " << m_rsp_transfer_encoding
                               << " complete: " << complete);
                }
            }
            break;
        }
        case HTTPTRANSFERENCODING_CHUNK: {
            char* dest = static_cast<char*>(reserve_write(HttpHeader2::max_chunk_size(n)));
            rc = commit_write(HttpHeader2::serialize_chunk(dest, data, n, complete));
            m_rsp_content_written += n;
            // An empty piece ends the response even without the complete flag, as a chunk of size
            // zero marks the end of a chunked body.
            done = complete || n == 0;
            break;
        }
        case HTTPTRANSFERENCODING_NO_CONTENT_LENGTH:
            if (n != 0) rc = write(data, n);
            m_rsp_content_written += n;
            // The client sees the end of such a body by the close, for which send() sets
            // m_close_pending when it picks this encoding.
            done = complete || n == 0;
            break;
        default:
            VORN_PANIC("invariant violation encoding: " << m_rsp_transfer_encoding);
            return MISUSE_CODE;
    }
    VORN_DEB_SUBJ(DEB_TRACE, SERVER_SUBJECT,
                  "send_content() nbytes: " << n << " complete: " << done << " err: " << rc);
    return done ? complete_response(rc) : rc;
}

int HttpServerConnection::send_100_continue() {
    const char* refusal = nullptr;
    if (!m_request_outstanding)
        refusal = "100 continue without outstanding request";
    else if (m_request_body_complete)
        refusal = "100 continue not allowed if request body is complete";
    else if (m_rsp_transfer_encoding != HTTPTRANSFERENCODING_UNDEFINED)
        refusal = "100 continue not allowed after send response";
    else if (!m_req.get_expect_continue())
        refusal = "spurious 100 continue not allowed for request";
    if (refusal != nullptr) {
        VORN_ERROR(refusal);
        return MISUSE_CODE;
    }
    HttpResponse2 rsp;
    rsp.status(HTTPSTATUS_CONTINUE).reason("Continue");
    // Local variables stand in for the response state, so m_rsp_transfer_encoding stays undefined
    // and the final answer can still be sent.
    HttpTransferEncoding te = HTTPTRANSFERENCODING_UNDEFINED;
    uint64_t length = 0;
    char* dest = static_cast<char*>(reserve_write(rsp.approx_serialize_size()));
    const size_t w = rsp.hxqa_serialize(dest, 0, true, false, true, te, length, HTTPVERSION_11);
    const int rc = commit_write(w);
    if (rc != 0) VORN_ERROR("Writing 100 continue - error: " << rc);
    return rc;
}

// Ends the answer, but the request is over only when its body has been read too. Until then the
// state is kept, a pending close waits, and read_body() calls this again at the end of the body.
// On a dead connection no more body comes, so the reset is done at once.
int HttpServerConnection::complete_response(int err) {
    VORN_DEB_SUBJ(DEB_TRACE, SERVER_SUBJECT,
                  "complete_response() err: " << err
                                              << " req_outstanding: " << m_request_outstanding
                                              << " req_body_complete: " << m_request_body_complete);
    // Cleared first, so an on_close() that follows the close below finds no open request and calls
    // no hook.
    m_request_outstanding = false;
    m_deflator.cleanup();
    if (!m_request_body_complete && !dead()) {
        // The reader drops the rest of the body and completes then.
        if (!m_in_on_data) update_timeout(read_buffer_size());
        return err;
    }
    reset_request();
    give_back_idle_body();
    // A shut-down that came after the header went out still closes here.
    if (m_close_pending || m_shutdown) {
        close(err);
        return err;
    }
    if (!m_in_on_data) {
        // Requests the client sent meanwhile are parsed now, not at its
        // next write.
        if (read_buffer_size() != 0) arm_resume();
        update_timeout(read_buffer_size());
    }
    return err;
}

void HttpServerConnection::give_back_idle_body() {
    // Between requests the connection keeps no empty body buffer; a request
    // with a body takes one again. The last request itself is unchanged.
    HttpBody& body = m_req.body();
    // A body that still holds bytes is left as it is, and without capacity there is nothing to
    // give back. After the swap, none frees the old memory on return.
    if (!body.empty() || body.buffer().capacity() == 0) return;
    DynBuffer none(0);
    body.swap(none);
}

// Clears what belongs to one request. m_close_pending is left out, as a decision to close holds
// for the connection, and m_req stays until the next whole head replaces it.
void HttpServerConnection::reset_request() {
    m_header_deserialized = false;
    m_header_delivered = false;
    m_request_body_complete = false;
    m_rsp_transfer_encoding = HTTPTRANSFERENCODING_UNDEFINED;
    m_req_connection_type = HTTPCONNECTIONTYPE_UNDEFINED;
    m_req_bytes_needed = 0;
    m_req_body_bytes = 0;
    m_rsp_content_written = 0;
}

void HttpServerConnection::on_close(int err) {
    VORN_DEB_SUBJ(DEB_TRACE, SERVER_SUBJECT,
                  "Close from " << peer_name() << " e: " << err
                                << " last_url:" << m_req.url().to_string()
                                << " req_outstanding: " << m_request_outstanding
                                << " body_complete: " << m_request_body_complete);
    if (m_error_code != 0) return;  // the subclass hears of the end once
    // Zero means not closed yet, so a close without an error is stored as GONE_CODE. It is set
    // before the hooks, so a nested call returns at the test above.
    m_error_code = err != 0 ? err : GONE_CODE;
    if (!m_request_outstanding) return;
    // A subclass that has the whole request is told to cancel its answer; one still receiving the
    // body learns of the end as an error piece.
    if (m_request_body_complete)
        on_cancel(m_error_code);
    else
        on_body(nullptr, 0, HTTPCONTENTSTATUS_ERROR);
}

}  // namespace vorn
