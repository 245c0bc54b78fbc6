// vorn_HttpClientConnection (receiving side): parsing the response head and
// body as bytes arrive, completing a request (keep or close the TCP
// connection), turning every failure into a response with a transport
// status, the one re-send after a server closed a kept connection, and the
// deferred delivery of errors found while starting a request. Runs on the
// loop's owner thread only.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <sstream>

#include "vorn/http/vorn_HttpClientConnection.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/text/vorn_HexDump.h"

// Uses `this`, so it works only inside member functions; the pointer printed first tells apart the
// trace lines of several connections.
#define HCC_TRACE(...)                                       \
    VORN_DEB_SUBJ(::vorn::DEB_TRACE, "HttpClientConnection", \
                  static_cast<const void*>(this) << __VA_ARGS__)
#define HCC_RAW(...) VORN_LOG(::vorn::VORN_LOG_ALL, __VA_ARGS__)

namespace vorn {

namespace {

// Limit on the bytes gathered while the blank line that ends a head is still missing;
// deserialize_header() gives up beyond it instead of waiting for more.
const size_t MAX_HEAD_BYTES = 1048576;
// A content length of INT32_MAX marks a body that ends with the connection.
const uint64_t LENGTH_UNTIL_CLOSE = 2147483647;

bool is_ws(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Narrows the range [b, e) from both ends. A string of whitespace alone ends with b == e and gives
// an empty string.
std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && is_ws(s[b])) ++b;
    while (e > b && is_ws(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// Only `a` is lowered, so `b` must be passed in lower case or nothing can match.
bool equal_nocase(const std::string& a, const char* b) {
    const size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
    return true;
}

}  // namespace

// Takes the unconsumed input from its first byte and reports through bytes_parsed how much was
// used up. Bytes not reported as parsed must be offered again at the front of the next call,
// because m_rsp_bytes_needed counts them too.
void HttpClientConnection::on_data(void* data, size_t len, size_t* bytes_parsed) {
    *bytes_parsed = 0;
    const char* src = static_cast<const char*>(data);
    VORN_DEB_SUBJ(DEB_TRACE, "HttpClientConnectionDump",
                  static_cast<const void*>(this)
                      << " on_data() len: " << len << " need: " << m_rsp_bytes_needed
                      << " hdr_rcvd: " << m_header_deserialized
                      << " dump: " << hex_dump(src, std::min<size_t>(len, 500)));
    // Skips a useless parse until enough has arrived. After 20 bytes of an unfinished head the
    // need is 21, so a repeat call with the same 20 bytes returns here with nothing parsed.
    if (len < m_rsp_bytes_needed) return;
    // Data is legitimate only while a response is awaited. A pending deferred error also counts as
    // no request, since m_rsp already holds the response that error will deliver.
    if (!m_request_outstanding || m_dpc_context != nullptr) {
        VORN_ERROR("server sent data without request host: " << m_host);
        HCC_RAW(hex_dump(src, std::min<size_t>(len, 500)));
        m_host.clear();
        close_noflush(22);
        return;
    }
    if (m_header_deserialized) {
        if (len > 0) parse_body(src, len, true, bytes_parsed);
        return;
    }
    size_t n = 0;
    const int r = deserialize_header(src, len, &n);
    if (r < 0) {
        HCC_RAW(hex_dump(src, std::min<size_t>(len, 500)));
        malformed_head();
        return;
    }
    *bytes_parsed += n;
    // The need is measured from the new start of the input: what is left over plus what the parser
    // still lacks. With 300 bytes and a head of 200 it becomes 100, exactly what the nested
    // on_data() call below passes for an interim response, so that call gets past the length
    // check.
    m_rsp_bytes_needed = (len - n) + static_cast<size_t>(r);
    if (r > 0) return;
    const int status = m_rsp.status();
    // A 1xx response is interim: it is not shown to the delegate, and m_header_deserialized stays
    // false so that the next head is parsed as a head.
    if (status >= 100 && status <= 199) {
        m_rsp.header().set_transfer_encoding(HTTPTRANSFERENCODING_UNDEFINED);
        // The request body was held back for this answer. The test for zero bytes written keeps a
        // second 100 response from sending the body twice.
        if (status == 100 && m_req.get_expect_continue() && m_req.body().size() > 0 &&
            m_req_content_written == 0) {
            HCC_TRACE(" expect_continue rcvd");
            const int rc =
                send_content(m_req.body().data(), m_req.body().size(), m_request_body_complete);
            if (rc != 0) {
                close_noflush(rc);
                process_close(rc, true);
                return;
            }
        }
        if (len > n) {
            size_t more = 0;
            on_data(const_cast<char*>(src + n), len - n, &more);
            *bytes_parsed += more;
        }
        return;
    }
    m_header_deserialized = true;
    const HttpHeader2& hdr = m_rsp.header();
    // These responses have no body whatever their headers say: a length of zero, status 204 or
    // 304, or the answer to a HEAD request. Waiting for body bytes here would leave the request
    // outstanding.
    if ((hdr.get_transfer_encoding() == HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH &&
         hdr.get_content_length() == 0) ||
        status == 204 || status == 304 || m_req.method() == HTTPMETHOD_HEAD) {
        // Runs before the callback, so the delegate finds the request finished and the connection
        // already kept or closed.
        complete_request();
        m_rsp.body().status(HTTPCONTENTSTATUS_COMPLETE);
        m_delegate->on_header(*this, m_rsp);
        return;
    }
    // The head arrived without body bytes. The delegate gets it now, and the body follows through
    // on_body().
    if (len == n) {
        m_rsp.body().status(HTTPCONTENTSTATUS_CONTINUE);
        m_delegate->on_header(*this, m_rsp);
        return;
    }
    parse_body(src + n, len - n, false, bytes_parsed);
}

// Hands out body pieces until the input is used up, more bytes are needed or the body ends. While
// head_delivered is false, the first piece travels inside m_rsp with on_header(); later pieces go
// through on_body(). Callbacks that end the response are the last act before returning, while
// those in mid-body go through the guarded calls because the loop goes on using members.
void HttpClientConnection::parse_body(const char* src, size_t len, bool head_delivered,
                                      size_t* bytes_parsed) {
    for (;;) {
        size_t n = 0;
        const char* piece = nullptr;
        size_t piece_len = 0;
        bool complete = false;
        const int r = m_rsp.header().deserialize_body(src, len, &n, &piece, &piece_len, &complete);
        if (r < 0) {
            malformed_chunk(r, src, len, head_delivered);
            return;
        }
        *bytes_parsed += n;
        m_rsp_bytes_needed = (len - n) + static_cast<size_t>(r);
        src += n;
        len -= n;
        // A positive result means that no piece can be given out yet. A head still held back is
        // delivered anyway, so the delegate need not wait for body data to see the status.
        if (r > 0) {
            if (head_delivered) return;
            if (complete) complete_request();
            m_rsp.body().status(complete ? HTTPCONTENTSTATUS_COMPLETE : HTTPCONTENTSTATUS_CONTINUE);
            m_delegate->on_header(*this, m_rsp);
            return;
        }
        const HttpContentStatus st =
            complete ? HTTPCONTENTSTATUS_COMPLETE : HTTPCONTENTSTATUS_CONTINUE;
        if (!head_delivered) {
            // An empty string stands in for the piece when its length is zero, so append() is not
            // handed a null pointer.
            m_rsp.body().append(piece_len > 0 ? piece : "", piece_len, st);
            if (complete) {
                complete_request();
                m_delegate->on_header(*this, m_rsp);
                return;
            }
            if (!guarded_header()) return;
            head_delivered = true;
        } else {
            m_rsp.body().status(st);
            if (complete) {
                complete_request();
                m_delegate->on_body(*this, piece, piece_len, st);
                return;
            }
            if (!guarded_body(piece, piece_len)) return;
        }
        if (len == 0) return;
    }
}

// Calls the delegate with m_cb_guard pointing at a local flag. If the flag is nonzero afterwards,
// the caller must return without touching a member, and so m_cb_guard itself is left alone.
// Otherwise it is reset, because the flag dies with this stack frame.
bool HttpClientConnection::guarded_header() {
    int flag = 0;
    m_cb_guard = &flag;
    m_delegate->on_header(*this, m_rsp);
    if (flag != 0) return false;
    m_cb_guard = nullptr;
    return true;
}

// Same contract as guarded_header(): false means that parse_body() must stop at once.
bool HttpClientConnection::guarded_body(const char* data, size_t len) {
    int flag = 0;
    m_cb_guard = &flag;
    m_delegate->on_body(*this, data, len, HTTPCONTENTSTATUS_CONTINUE);
    if (flag != 0) return false;
    m_cb_guard = nullptr;
    return true;
}

// Returns 0 for a parsed head, a positive count of bytes still needed, or a negative value for a
// malformed head. Consumed stays 0 unless the head parses; then it covers skipped whitespace,
// status line, its line break and headers: 2 + 15 + 2 + 50 gives 69.
int HttpClientConnection::deserialize_header(const char* src, size_t len, size_t* consumed) {
    *consumed = 0;
    size_t ws = 0;
    while (ws < len && is_ws(src[ws])) ++ws;
    // Whitespace alone is not an error; at least one more byte is needed before a head can begin.
    if (ws == len) return 1;
    const char* head = src + ws;
    const size_t avail = len - ws;
    // Nothing is parsed until the blank line is there, so an unfinished head leaves m_rsp
    // untouched.
    const void* end_mark = memmem(head, avail, "\r\n\r\n", 4);
    if (end_mark == nullptr) {
        if (avail > MAX_HEAD_BYTES) {
            VORN_ERROR("Cannot deserialize HTTP header - too long."
                       << hex_dump(head, std::min<size_t>(avail, 500)));
            return -1;
        }
        return 1;
    }
    const char* head_end = static_cast<const char*>(end_mark);
    m_rsp.clear();
    m_error_code = 0;
    // Cannot be null, since the blank line found above itself contains a line break.
    const char* line_end = static_cast<const char*>(memmem(head, avail, "\r\n", 2));
    const size_t line_len = static_cast<size_t>(line_end - head);

    size_t tok = 0;
    while (tok < line_len && !is_ws(head[tok])) ++tok;
    // Nine characters take in the terminating NUL of the eight-character version string, so a
    // token such as "HTTP/1.10" fails to match.
    const size_t cmp = std::min<size_t>(tok, 9);
    bool http10 = false;
    if (std::strncmp(head, "HTTP/1.1", cmp) != 0) {
        if (std::strncmp(head, "HTTP/1.0", cmp) != 0) {
            VORN_ERROR("Cannot deserialize HttpResponse2. Version not recognized."
                       << hex_dump(head, line_len));
            return -1;
        }
        http10 = true;
    }
    const char* p = head + tok;
    while (p < line_end && is_ws(*p)) ++p;
    const char* digits = p;
    long code = 0;
    while (p < line_end && *p >= '0' && *p <= '9' && code < 100000) code = code * 10 + (*p++ - '0');
    // The digit loop stops once the value reaches 100000, so a long run of digits cannot overflow;
    // "2000" is read whole and then rejected here.
    if (p == digits || code < 100 || code > 999) {
        VORN_ERROR("Cannot deserialize HttpResponse2. Bad Status code."
                   << hex_dump(head, line_len));
        return -1;
    }
    const char* reason = digits + 3;
    while (reason < line_end && is_ws(*reason)) ++reason;

    size_t hdr_used = 0;
    HttpHeader2& hdr = m_rsp.header();
    const int e = hdr.deserialize(line_end + 2, &hdr_used);
    if (e != 0) {
        // The blank line was found past a NUL where the header parser stops:
        // the head it did not finish is malformed, not awaited.
        VORN_ERROR("Cannot deserialize HttpResponse2. Bad Header err: "
                   << e << hex_dump(head, static_cast<size_t>(head_end - head) + 4));
        // A positive parser result must not get out, as on_data() would take it for a number of
        // bytes to wait for.
        return e < 0 ? e : -1;
    }

    // Decides whether the connection outlives this response. A plain close or keep-alive is
    // settled by the header's type; other values are split at commas. With "upgrade, close" the
    // connection is marked for closing and the headers named by both tokens are erased, because
    // they concern this connection only.
    const HttpConnectionType ct = hdr.get_connection_type();
    if (ct == HTTPCONNECTIONTYPE_CLOSE) {
        m_close_pending = true;
    } else if (ct != HTTPCONNECTIONTYPE_KEEP_ALIVE) {
        bool answered = false;
        std::string value;
        if (hdr.get_helper("connection", value)) {
            std::istringstream tokens(value);
            std::string token;
            while (std::getline(tokens, token, ',')) {
                token = trim(token);
                if (token.empty()) continue;
                if (equal_nocase(token, "close")) {
                    m_close_pending = true;
                    answered = true;
                } else if (equal_nocase(token, "keep-alive")) {
                    answered = true;
                }
                hdr.erase(token);
            }
        }
        // Without a usable token the defaults apply: HTTP/1.0 and statuses from 500 up close,
        // while an HTTP/1.1 response with status 200 keeps the connection.
        if (!answered && (code >= 500 || http10)) m_close_pending = true;
    }
    hdr.erase("connection");
    hdr.erase("keep-alive");
    hdr.erase("upgrade");
    hdr.set_connection_type(HTTPCONNECTIONTYPE_UNDEFINED);
    m_rsp.version(HTTPVERSION_UNDEFINED);
    m_rsp.status(static_cast<HttpStatus>(code));
    if (reason < line_end) m_rsp.reason(reason, line_end);
    *consumed = ws + line_len + 2 + hdr_used;
    return 0;
}

// Replaces whatever was parsed with an error response. The text is built first because it needs
// m_host, and all state is settled before the delegate is called last.
void HttpClientConnection::malformed_head() {
    const std::string text = "malformed http header from host " + m_host;
    VORN_ERROR(static_cast<const void*>(this) << " " << text);
    m_rsp.clear();
    m_rsp.status(HTTPSTATUS_PROTOCOL_ERROR).reason(text);
    m_rsp.header().set_content_length(0);
    m_rsp.body().status(HTTPCONTENTSTATUS_ERROR);
    m_error_code = 71;
    m_request_outstanding = false;
    m_host.clear();
    close_noflush(71);
    m_delegate->on_header(*this, m_rsp);
}

// Unlike malformed_head() this keeps the parsed headers, as the delegate may already have seen
// them. An r of -1 blames a chunk header, other values the trailer.
void HttpClientConnection::malformed_chunk(int r, const char* at, size_t remaining,
                                           bool head_delivered) {
    const std::string text = std::string("malformed ") + (r == -1 ? "header" : "trailer") +
                             " in chunk transfer encoding from host " + m_host;
    VORN_ERROR(text);
    HCC_RAW(hex_dump(at, std::min<size_t>(remaining, 96)));
    // Long input is shown by its first 96 and last 64 bytes; the two overlap below 160, so 100
    // bytes print 0 to 95 and then 36 to 99.
    if (remaining > 96) HCC_RAW("...\n" << hex_dump(at + remaining - 64, 64));
    m_rsp.status(HTTPSTATUS_PROTOCOL_ERROR).reason(text);
    m_rsp.body().status(HTTPCONTENTSTATUS_ERROR);
    m_error_code = 71;
    m_request_outstanding = false;
    m_host.clear();
    close_noflush(71);
    if (head_delivered)
        m_delegate->on_body(*this, nullptr, 0, HTTPCONTENTSTATUS_ERROR);
    else
        m_delegate->on_header(*this, m_rsp);
}

// Keeps the connection, with m_host intact, only if no close is pending and the request body was
// fully sent. Otherwise unsent body bytes could be mixed up with a following request. The delegate
// is not told here; callers do that afterwards.
void HttpClientConnection::complete_request() {
    if (!m_close_pending && m_request_body_complete) {
        m_request_outstanding = false;
        return;
    }
    if (!m_request_body_complete) VORN_WARN("Request completed before entire body was sent");
    close_noflush(0);
    m_host.clear();
    m_request_outstanding = false;
}

// Stores the error as a response in m_rsp and has the selector deliver it later, so the delegate
// is not called back from inside the call that failed.
void HttpClientConnection::defer_error(const char* msg, HttpStatus status, int err) {
    std::ostringstream reason;
    reason << msg << " host: " << m_host << " e: " << err;
    VORN_ERROR(reason.str() << " url: " << url());
    // One record at a time: the first error stays in m_rsp, and later ones are only logged until
    // it is delivered.
    if (m_dpc_context != nullptr) {
        VORN_WARN("ignoring dpc due to previously scheduled dpc");
        return;
    }
    m_rsp.clear();
    m_rsp.status(status).reason(reason.str());
    m_rsp.header().set_content_length(0);
    m_error_code = err;
    m_dpc_context = new DPC{this};
    get_selector()->add_deferred_call(&HttpClientConnection::deferred_cb, m_dpc_context);
}

void HttpClientConnection::deferred_cb(Selector2* selector, void* record) {
    (void)selector;
    DPC* dpc = static_cast<DPC*>(record);
    // A record whose m_object is null has nobody to report to and is just freed. The delete uses
    // the local pointer, so it does not depend on the connection after the callback.
    if (dpc->m_object != nullptr) dpc->m_object->execute_deferred_call();
    delete dpc;
}

void HttpClientConnection::execute_deferred_call() {
    m_request_outstanding = false;
    // Cleared before the callback, so that an error in a request started from there can be
    // deferred in turn.
    m_dpc_context = nullptr;
    if (dead()) m_host.clear();
    m_rsp.body().status(HTTPCONTENTSTATUS_ERROR);
    m_delegate->on_header(*this, m_rsp);
}

void HttpClientConnection::on_close(int err) { process_close(err, true); }

// Passes false to process_close(), which turns 110 into a read timeout; the same code arriving
// through on_close() becomes a connect timeout.
void HttpClientConnection::on_inactivity(sys_time_t now) {
    (void)now;
    if (dead()) return;
    close_noflush(110);
    process_close(110, false);
}

// Ends the current exchange after the connection is gone. An idle connection reports on_close();
// an outstanding request instead gets a completed body, a re-send or an error response.
void HttpClientConnection::process_close(int err, bool from_onclose) {
    HCC_TRACE(" Close rcvd h: " << m_host << " e: " << err << " last_url:" << url());
    const std::string host_saved = m_host;
    m_host.clear();
    if (!m_request_outstanding) {
        if (m_delegate != nullptr) m_delegate->on_close(*this, err);
        return;
    }
    m_request_outstanding = false;
    if (err == 32) {
        const HttpHeader2& hdr = m_rsp.header();
        // For a body with no stated length the server's close is the normal end, so it counts as
        // success.
        if (m_header_deserialized &&
            (hdr.get_transfer_encoding() == HTTPTRANSFERENCODING_NO_CONTENT_LENGTH ||
             (hdr.get_transfer_encoding() == HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH &&
              hdr.get_content_length() == LENGTH_UNTIL_CLOSE))) {
            m_rsp.body().status(HTTPCONTENTSTATUS_COMPLETE);
            m_delegate->on_body(*this, nullptr, 0, HTTPCONTENTSTATUS_COMPLETE);
            return;
        }
        // A re-send is possible only before a final response head has been parsed, as the delegate
        // may have acted on it already.
        if (!m_header_deserialized && m_req.retry_count() > 0) {
            if (host_saved.empty())
                VORN_ERROR("Assertion Failed: "
                           << "!host_saved.empty()");
            // The body can be repeated only if m_req still holds every byte sent: 100 written of a
            // 100-byte body qualifies, 300 written does not.
            if (m_req_content_written <= m_req.body().size()) {
                VORN_WARN("retry closed connection for url: " << url() << " host: " << host_saved
                                                              << " retry_count: "
                                                              << m_req.retry_count());
                // Lowered before sending, so repeated closes use up the count and end in the error
                // below. The saved host is passed because m_host was cleared above.
                m_req.retry_count(m_req.retry_count() - 1);
                send_header(host_saved, m_req,
                            m_request_body_complete ? HTTPCONTENTSTATUS_COMPLETE
                                                    : HTTPCONTENTSTATUS_CONTINUE);
                return;
            }
        }
        VORN_ERROR("unable to retry request for url: "
                   << url() << " content_written: " << m_req_content_written << " content_size: "
                   << m_req.body().size() << " complete: " << m_request_body_complete
                   << " retry_count: " << m_req.retry_count()
                   << " header_deserialized: " << m_header_deserialized);
    }
    if (!m_header_deserialized) m_rsp.clear();
    m_rsp.body().status(HTTPCONTENTSTATUS_ERROR);
    HttpStatus status = HTTPSTATUS_SOCKET_ERROR;
    const char* text = "socket error";
    if (err == 110) {
        status = from_onclose ? HTTPSTATUS_CONNECT_TIMEOUT : HTTPSTATUS_READ_TIMEOUT;
        text = from_onclose ? "connect timeout" : "read timeout";
    }
    std::ostringstream reason;
    reason << text << " host: " << host_saved << " e: " << err;
    m_error_code = err;
    if (verbose())
        VORN_ERROR(reason.str() << " url: " << url());
    else
        VORN_DEB_SUBJ(DEB_TRACE, "HttpClientConnection", reason.str() << " url: " << url());
    m_rsp.status(status).reason(reason.str());
    // Once the head was parsed the delegate has had on_header(), so the error comes as the end of
    // the body.
    if (m_header_deserialized)
        m_delegate->on_body(*this, nullptr, 0, HTTPCONTENTSTATUS_ERROR);
    else
        m_delegate->on_header(*this, m_rsp);
}

}  // namespace vorn
