// vorn_HttpClient3: the blocking own-socket HTTP client: request checks,
// connection choice and reuse with one retry, reading and parsing the
// response (interim 1xx answers skipped). Runs wholly on the
// caller's thread; no locks, no threads, no event loop. Must not report a
// body cut short by the server's close as a completed response.
#include "vorn/http/vorn_HttpClient3.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <limits>

#include "vorn/http/detail/vorn_HttpClientRequest.h"
#include "vorn/http/detail/vorn_HttpClientSocket.h"
#include "vorn/http/internal/vorn_HttpCensor.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/sys/vorn_sys_errno.h"
#include "vorn/text/vorn_DynBuffer.h"
#include "vorn/text/vorn_HexDump.h"

namespace vorn {

namespace {

// Keeps one socket across calls and runs one exchange at a time on it. send_request checks the
// request and counts the outcome; send_request_impl serializes the request once and picks either
// the fresh connection or the kept one. Both paths write through write_request and end in
// read_response, which alternates bounded waits, reads and parse attempts until the message is
// whole. Whether read_response leaves m_sock open decides which path the next request takes. The
// size limit and the deadline are plain settings, so they must be set before the send_request call
// they are meant for.
const char* const TRACE = "HTTP.TRACE";
// Upper bound of one socket read, not of a response: a longer answer arrives over several rounds
// of the loop in read_response.
constexpr int READ_CHUNK = 2048;

// The case-sensitive "close" test of a header value; a missing header fails.
bool says_close(const HttpHeader2& header) {
    // This is a substring search, so a list such as "keep-alive, close" passes as well.
    return header.get<std::string>("Connection").find("close") != std::string::npos;
}

// Touches the status line alone; headers and body parsed before the failure are not cleared here.
void fail(HttpResponse2& response, HttpStatus status, const char* reason) {
    response.status(status).reason(reason);
}

// Drops the interim answers (1xx other than 101) at the front of `buf`, so
// that the answer itself is parsed next; `response` is left clear. Only for
// a response whose head has not been parsed yet.
void skip_interim_answers(HttpResponse2& response, DynBuffer& buf) {
    // Each round is a trial parse of one head. With "100 Continue" followed by "200 OK" in the
    // buffer, round one erases the 100 head and round two sees 200 and returns with the buffer
    // starting at the 200 head.
    for (;;) {
        size_t head = 0;
        // Puts a zero byte just past the data for the parser. It is written but not committed, so
        // size() does not count it and it never becomes part of the response.
        buf.reserve_write(1)[0] = '\0';
        // The body is left out of this parse: an interim answer has none, so the length of its
        // head is all that has to be dropped.
        const int r = response.deserialize(reinterpret_cast<const char*>(buf.data()), buf.size(),
                                           &head, false);
        const int status = response.status();
        // The status is saved first, because the trial result must not stay in the response: the
        // real parse in read_response starts again from the same bytes.
        response.clear();
        // An incomplete or malformed head (r not 0) stays in the buffer, and the real parse
        // decides what to make of it. 101 stays too, since it is the final answer to an upgrade
        // request.
        if (r != 0 || status < 100 || status > 199 || status == HTTPSTATUS_SWITCHING_PROTOCOLS)
            return;
        buf.erase(head);
    }
}

// Seconds to milliseconds without overflow: a product that does not fit an
// int becomes the widest int of the same sign, reported with the value that
// then applies (a wrapped product could keep its sign and still be wrong).
int to_ms(int sec) {
    // The cast comes before the multiplication, so the product is formed in 64 bits. 2147483 s
    // gives 2147483000 and fits; 2147484 s gives 2147484000, which is above INT_MAX (2147483647)
    // and is cut to it. Negative input stays negative, which wait_ms relies on to recognise "no
    // limit".
    const int64_t ms = static_cast<int64_t>(sec) * 1000;
    if (ms >= INT_MIN && ms <= INT_MAX) return static_cast<int>(ms);
    const int applied = ms > INT_MAX ? INT_MAX : INT_MIN;
    VORN_ERROR("max_inactivity_sec:" << sec << ", max_inactivity_ms:" << applied
                                     << " verify failed {(max_inactivity_sec < 0 && "
                                        "max_inactivity_ms < 0) || (max_inactivity_sec >= 0 "
                                        "&& max_inactivity_ms >= 0)}");
    return applied;
}

}  // namespace

// Holds what outlives a single request: the socket, the counters and the two limits. m_deadline is
// the exception, as it is set anew for each request.
class HttpClient3Impl {
public:
    ~HttpClient3Impl() { m_stats.print(); }

    int send_request(HttpResponse2& response, const HttpRequest2& request, int max_inactivity_sec);
    void close_connection() { m_sock.close(); }
    void set_max_response_size(size_t bytes) { m_max_response_size = bytes; }
    void set_exchange_deadline(unsigned seconds) { m_deadline_sec = seconds; }

private:
    int send_request_impl(HttpResponse2& response, const HttpRequest2& request,
                          int max_inactivity_sec);
    int send_request_impl_persistent(const std::string& host, HttpResponse2& response,
                                     const HttpRequest2& request,
                                     const DynBuffer& serialized_request, int max_inactivity_ms);
    int send_request_impl_newconn(const std::string& host, HttpResponse2& response,
                                  const HttpRequest2& request, const DynBuffer& serialized_request,
                                  int max_inactivity_ms);
    // bytes_read counts raw bytes taken from the socket, skipped interim answers included. The
    // persistent path reads it to decide whether a second try is allowed.
    int read_response(const HttpRequest2& request, HttpResponse2& response, int& bytes_read,
                      int max_inactivity_ms);
    // The whole request, each wait bounded; with an exchange deadline also
    // the writing as a whole (110 once it has passed).
    int write_request(const DynBuffer& serialized_request, int max_inactivity_ms);
    // Whether the caller's exchange deadline has passed.
    bool deadline_passed() const {
        // The seconds are tested first because m_deadline is filled in even when no deadline is
        // wanted. The steady clock keeps a change of the system time from moving the end.
        return m_deadline_sec != 0 && std::chrono::steady_clock::now() >= m_deadline;
    }

    // The longest wait allowed now: the inactivity limit, cut to what is
    // left of the exchange deadline when the caller set one. A limit of 0
    // means no wait for a poll but no limit of the client's own for the
    // connect (`zero_is_unbounded`); a passed deadline still allows 1 ms, so
    // that it never reads as either.
    int wait_ms(int max_inactivity_ms, bool zero_is_unbounded) const;

    // Stays connected after a successful exchange unless one side asked for a close or the server
    // closed. Every error return of read_response leaves it closed.
    detail::HttpClientSocket m_sock;
    detail::RequestStats m_stats;
    // The default is the largest size_t, which in practice means no limit.
    size_t m_max_response_size = std::numeric_limits<size_t>::max();
    // 0 switches the deadline off: waits then follow the inactivity limit alone.
    unsigned m_deadline_sec = 0;
    // The end of the request in progress (when m_deadline_sec is set).
    std::chrono::steady_clock::time_point m_deadline;
};

int HttpClient3Impl::wait_ms(int max_inactivity_ms, bool zero_is_unbounded) const {
    // Without a deadline the caller's limit passes through unchanged, with 0 and negative values
    // keeping their meaning.
    if (m_deadline_sec == 0) return max_inactivity_ms;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        m_deadline - std::chrono::steady_clock::now());
    // The cast to milliseconds drops fractions, so 0.4 ms left would become 0 and read as "no
    // wait"; it is raised to 1 instead. The upper clamp keeps a very long deadline, say 3000000 s
    // or 3000000000 ms, from overflowing the int.
    const int left_ms =
        left.count() > 1 ? static_cast<int>(std::min<int64_t>(left.count(), INT_MAX)) : 1;
    // An unlimited wait is replaced by the rest of the deadline. Otherwise the smaller value wins:
    // with 3000 ms left, a limit of 5000 gives 3000 and a limit of 1000 gives 1000.
    if (max_inactivity_ms < 0 || (max_inactivity_ms == 0 && zero_is_unbounded)) return left_ms;
    return std::min(left_ms, max_inactivity_ms);
}

// Returns 0 for a complete response, whatever its HTTP status; a 404 that arrived whole counts as
// a success. A nonzero value means that the exchange itself failed.
int HttpClient3Impl::send_request(HttpResponse2& response, const HttpRequest2& request,
                                  int max_inactivity_sec) {
    VORN_DEB_SUBJ(DEB_TRACE, TRACE,
                  "HttpClient3::send_request() called, max_inactivity_sec:"
                      << max_inactivity_sec << ", request:\n"
                      << HttpRequestPrinter(request));
    // The caller may hand in a response used before. read_response looks at its parsed-head state
    // and its body size, so leftovers would be taken for part of the new answer.
    response.clear();
    // An HTTP/1.0 request has to announce the close itself, in lower case as says_close tests it.
    if (request.version() == HTTPVERSION_10 && !says_close(request.header())) {
        fail(response, HTTPSTATUS_BAD_REQUEST,
             "Connection close header not set in HTTP 1.0 request");
        VORN_ERROR("Cannot send HttpRequest2. Connection close header not set in HTTP 1.0 request");
        // Refused before the socket is touched, so a kept connection stays usable and no counter
        // changes.
        return -1;
    }
    int e = send_request_impl(response, request, max_inactivity_sec);
    if (e == 0)
        m_stats.increment_success_count();
    else
        m_stats.increment_error_count();
    // Failed exchanges are counted by status as well, for example with the 503 that a failed
    // connect put into the response.
    m_stats.response_status(response.status());
    VORN_DEB_SUBJ(DEB_TRACE, TRACE,
                  "HttpClient3::send_request() returning, e:"
                      << e << ", response: " << response.status() << " " << response.reason());
    VORN_DEB_SUBJ(DEB_TRACE, "HTTP.RESPONSE.SUMMARY",
                  "HttpClient3 delivering response:\n  request uri     : "
                      << request.url().to_string() << "\n  response status : " << response.status()
                      << " " << response.reason()
                      << "\n  response size   : " << response.body().size() << " bytes");
    VORN_DEB_SUBJ(DEB_TRACE, "HTTP.RESPONSE.BODY",
                  "response body: " << hex_dump(response.body().data(), response.body().size(), 0,
                                                0xFFFFFFFFu, ""));
    return e;
}

int HttpClient3Impl::send_request_impl(HttpResponse2& response, const HttpRequest2& request,
                                       int max_inactivity_sec) {
    int max_inactivity_ms = to_ms(max_inactivity_sec);
    // The clock starts before resolving and connecting, so resolve, connect, write, read and a
    // possible second try all draw on one budget. A retry does not get fresh time.
    m_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(m_deadline_sec);
    std::string host;
    if (detail::get_host(&host, &response, request) != 0) return -1;
    DynBuffer buf(512);
    // Serialized once, ahead of the choice of connection: the persistent path can then send the
    // very same bytes again over a new connection.
    int err = detail::serialize_request(&buf, &response, request);
    if (err != 0) return err;
    if (m_sock.is_closed()) {
        VORN_DEB_SUBJ(DEB_TRACE, TRACE, "not connected to anyone");
        return send_request_impl_newconn(host, response, request, buf, max_inactivity_ms);
    }
    if (m_sock.peer_address().host() == host) {
        VORN_DEB_SUBJ(DEB_TRACE, TRACE,
                      "already connected to peer " << m_sock.peer_address()
                                                   << ", attempting to reuse connection");
        return send_request_impl_persistent(host, response, request, buf, max_inactivity_ms);
    }
    VORN_DEB_SUBJ(DEB_TRACE, TRACE, "connected to a different host " << m_sock.peer_address());
    // The one socket object is about to be connected elsewhere, so the old connection has to go
    // first.
    m_sock.close();
    return send_request_impl_newconn(host, response, request, buf, max_inactivity_ms);
}

// Expects m_sock to be closed; every caller sees to that. Resolving, connecting and writing each
// end the exchange with a reason of their own, and after a failed connect or write the socket is
// closed so that the next request starts here again.
int HttpClient3Impl::send_request_impl_newconn(const std::string& host, HttpResponse2& response,
                                               const HttpRequest2& request,
                                               const DynBuffer& serialized_request,
                                               int max_inactivity_ms) {
    VORN_DEB_SUBJ(DEB_TRACE, TRACE, "send_request_impl_newconn");
    VORN_DEB_SUBJ(DEB_TRACE, TRACE, "Attempting to resolve host:" << host);
    detail::PeerAddress peer;
    // 80, the usual HTTP port, is for a host that names no port.
    int err = detail::sys_parse_ip_port(&peer, host, 80);
    if (err != 0) {
        VORN_ERROR("Cannot send HttpResquest2. Could not resolve host:" << host << ", e:" << err);
        fail(response, HTTPSTATUS_SERVICE_UNAVAILABLE, "gethostbyname failure");
        return err;
    }
    VORN_DEB_SUBJ(DEB_TRACE, TRACE, "Resolved host:" << host << "to " << peer);
    VORN_DEB_SUBJ(DEB_TRACE, TRACE, "Connecting to " << peer);
    // A limit of 0 here does not mean "give up at once": with 10 s of the deadline left, connect
    // gets about 10000 ms, where a poll with the same limit would get 0.
    err = m_sock.connect(peer, wait_ms(max_inactivity_ms, true));
    if (err != 0) {
        fail(response, HTTPSTATUS_SERVICE_UNAVAILABLE, "Host Unreachable");
        m_sock.close();
        return err;
    }
    VORN_DEB_SUBJ(DEB_TRACE, TRACE, "Writing request");
    err = write_request(serialized_request, max_inactivity_ms);
    if (err != 0) {
        VORN_ERROR("HttpClient write() e:" << err << ", peer:" << m_sock.peer_address());
        // A timeout is told apart from a broken connection: the first becomes 408, the rest 503.
        if (err == SYS_ERROR_ETIMEDOUT)
            fail(response, HTTPSTATUS_REQUEST_TIMEOUT, "Host Connection Timed Out on Write");
        else
            fail(response, HTTPSTATUS_SERVICE_UNAVAILABLE, "Host Connection Terminated on Write");
        m_sock.close();
        return err;
    }
    int bytes_read = 0;
    // The byte count is not used on this path: a fresh connection that the server closes early is
    // a final error, not a reason to try again.
    return read_response(request, response, bytes_read, max_inactivity_ms);
}

// A server may drop an idle connection between two requests, and the client learns of it only on
// using the socket. A close seen before any response byte therefore leads to a new connection.
// There is at most one such retry, because send_request_impl_newconn does not come back here.
int HttpClient3Impl::send_request_impl_persistent(const std::string& host, HttpResponse2& response,
                                                  const HttpRequest2& request,
                                                  const DynBuffer& serialized_request,
                                                  int max_inactivity_ms) {
    VORN_DEB_SUBJ(DEB_TRACE, TRACE, "send_request_impl_persistent");
    int err = write_request(serialized_request, max_inactivity_ms);
    if (err == SYS_ERROR_ECLOSED || err == SYS_ERROR_ECONNRESET) {
        VORN_DEB_SUBJ(DEB_TRACE, TRACE,
                      "Detected that server closed persistent connection after writing request, e:"
                          << err << ", peer:" << m_sock.peer_address()
                          << " Will reconnect and try again.");
        // Closing comes first, since the retry connects this same socket object.
        m_sock.close();
        return send_request_impl_newconn(host, response, request, serialized_request,
                                         max_inactivity_ms);
    }
    int bytes_read = 0;
    err = read_response(request, response, bytes_read, max_inactivity_ms);
    VORN_DEB_SUBJ(DEB_TRACE, TRACE,
                  "read_response in send_request_impl_persistent returned, e:"
                      << err << ", bytes_read:" << bytes_read);
    // Once a byte has come in, the server was already answering, and sending the request again
    // could make it act twice. So a close after 0 bytes is retried, while one after 17 bytes of a
    // head is reported as an error.
    if ((err == SYS_ERROR_ECLOSED || err == SYS_ERROR_ECONNRESET) && bytes_read == 0) {
        VORN_DEB_SUBJ(
            DEB_TRACE, TRACE,
            "Detected that server closed connection while trying to read response from persistent "
            "connection, e:"
                << err << ". Will reconnect and try again.");
        // read_response closes the socket on each of its error returns; this logs a breach of that
        // rule, on which the new connect depends.
        if (!m_sock.is_closed()) VORN_ERROR("Assertion Failed: m_sock.is_closed()");
        // The failed read has left an error status in the response, which must not mix with the
        // answer of the second try.
        response.clear();
        return send_request_impl_newconn(host, response, request, serialized_request,
                                         max_inactivity_ms);
    }
    return err;
}

int HttpClient3Impl::write_request(const DynBuffer& serialized_request, int max_inactivity_ms) {
    const unsigned char* data = serialized_request.data();
    const int size = static_cast<int>(serialized_request.size());
    // Without a deadline a limit per wait is enough, so one complete write does the job.
    if (m_deadline_sec == 0) return m_sock.write_complete(data, size, max_inactivity_ms);
    // A peer that takes a little at a time would keep one complete write
    // going past the deadline: each piece gets only what is left.
    int done = 0;
    while (done < size) {
        // Needed in each round because wait_ms still grants 1 ms after the deadline; without this
        // test a slow peer could keep the loop going 1 ms at a time.
        if (deadline_passed()) return SYS_ERROR_ETIMEDOUT;
        int n = 0;
        const int err =
            m_sock.write_some(data + done, size - done, wait_ms(max_inactivity_ms, false), &n);
        if (err != 0) return err;
        // A piece may be shorter than asked for: if 2000 of 5000 bytes went out, the next round
        // starts at offset 2000 with 3000 left.
        done += n;
    }
    return 0;
}

// On success the response is whole and the socket is either closed or ready for reuse. On failure
// the response carries a status and a reason and the socket is closed.
int HttpClient3Impl::read_response(const HttpRequest2& request, HttpResponse2& response,
                                   int& bytes_read, int max_inactivity_ms) {
    VORN_DEB_SUBJ(DEB_TRACE, TRACE, "reading response");
    bytes_read = 0;
    DynBuffer buf(512);
    // The least buffer fill at which parsing is worth trying. It stays above the bytes held
    // between rounds, so a round that reads nothing goes back to waiting instead of parsing the
    // same bytes again.
    size_t bytes_needed = 1;
    // An answer to HEAD may announce a length but carries no body; parsing for one would wait for
    // bytes that do not come.
    const bool parse_body = request.method() != HTTPMETHOD_HEAD;
    for (;;) {
        // A server that keeps the socket readable never lets a poll time out.
        int err = deadline_passed() ? SYS_ERROR_ETIMEDOUT
                                    : m_sock.poll_for_read(wait_ms(max_inactivity_ms, false));
        if (err == SYS_ERROR_ETIMEDOUT) {
            VORN_ERROR("HttpClient timeout on read() e:" << err
                                                         << ", peer:" << m_sock.peer_address());
            fail(response, HTTPSTATUS_REQUEST_TIMEOUT, "Timeout on Read");
            m_sock.close();
            return err;
        }
        if (err != 0) {
            VORN_ERROR("HttpClient error on read() e:" << err
                                                       << ", peer:" << m_sock.peer_address());
            fail(response, HTTPSTATUS_REQUEST_TIMEOUT,
                 "Host Connection Terminated on poll for read");
            m_sock.close();
            return err;
        }
        unsigned char* room = buf.reserve_write(READ_CHUNK);
        // Starts at 0 because the errors let through below still reach commit_write, which must
        // then add nothing.
        int nread = 0;
        err = m_sock.read(room, READ_CHUNK, &nread);
        // An interrupted or would-block read is no failure, the loop just waits again. The
        // server's close is let through too, since it may be the regular end of the body.
        if (err != 0 && err != SYS_ERROR_EINTR && err != SYS_ERROR_EWOULDBLOCK &&
            err != SYS_ERROR_ECLOSED) {
            fail(response, HTTPSTATUS_REQUEST_TIMEOUT, "Host Connection Terminated on Read");
            VORN_ERROR("HttpClient read() e:" << err << ", peer:" << m_sock.peer_address());
            m_sock.close();
            return err;
        }
        buf.commit_write(static_cast<size_t>(nread));
        bytes_read += nread;
        // What is held (body so far and unparsed bytes) stays within the
        // limit, also while a long body is still being read.
        if (response.body().size() + buf.size() > m_max_response_size) {
            // With a limit of 1000, a body of 900 bytes so far plus 150 unparsed bytes makes 1050
            // and is refused. Header bytes count as long as they sit unparsed in the buffer.
            VORN_ERROR("HTTP response body exceeds the limit of "
                       << m_max_response_size << " bytes, peer:" << m_sock.peer_address());
            fail(response, HTTPSTATUS_INTERNAL_SERVER_ERROR, "Response Too Large");
            m_sock.close();
            return SYS_ERROR_E2BIG;
        }
        const bool eos = err == SYS_ERROR_ECLOSED;
        // After the close no more bytes can come, so whatever is there goes to the parser even if
        // it is less than was asked for.
        if (buf.size() < bytes_needed && !eos) continue;
        if (!response.header_deserialized()) {
            // Done only until the head is parsed; later the buffer holds body bytes, which might
            // happen to look like an interim answer.
            skip_interim_answers(response, buf);
            if (buf.empty() && !eos) {
                // The interim answers used up the buffer. The old target was worked out from their
                // bytes, so any first byte of the real answer counts again.
                bytes_needed = 1;
                continue;
            }
        }

        VORN_DEB_SUBJ(DEB_TRACE, TRACE,
                      "calling response.deserialize() with " << buf.size() << " bytes");
        buf.reserve_write(1)[0] = '\0';
        size_t consumed = 0;
        // A negative result is a protocol error, 0 a complete message, and a positive one the
        // number of further bytes wanted.
        int result = response.deserialize(reinterpret_cast<const char*>(buf.data()), buf.size(),
                                          &consumed, parse_body);
        VORN_DEB_SUBJ(DEB_TRACE, TRACE,
                      "response.deserialize() returned, consumed:"
                          << consumed << ", result:" << result << ", headers:\n"
                          << http_detail::CensoredHeader{response.header()});
        if (result < 0) {
            fail(response, HTTPSTATUS_INTERNAL_SERVER_ERROR, "HTTP Protocol Error");
            VORN_ERROR("HttpClient deserialization rtn: " << result << " e:" << err
                                                          << ", peer:" << m_sock.peer_address());
            m_sock.close();
            return result;
        }
        // Parsed bytes go even when more are needed: the next parse continues behind them, and the
        // size check does not count them twice.
        buf.erase(consumed);
        if (eos) {
            // Complete, or a body that by its framing runs until the close
            // of an HTTP/1.0 answer or one that says close. A body cut short
            // of its length or last chunk is not delivered as complete.
            const HttpTransferEncoding te = response.header().get_transfer_encoding();
            const bool ends_with_close =
                response.version() == HTTPVERSION_10 || says_close(response.header());
            // An HTTP/1.0 answer with neither length nor chunks is complete at the close. An
            // answer with Content-Length 500 that stops after 300 bytes is not, and neither is a
            // chunked one without its last chunk.
            const bool complete =
                result == 0 || (response.header_deserialized() && ends_with_close &&
                                te != HTTPTRANSFERENCODING_CHUNK &&
                                te != HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH);
            if (complete) {
                VORN_DEB_SUBJ(DEB_TRACE, TRACE,
                              "server-side closed the connection, so we need to close our socket");
                m_sock.close();
                return 0;
            }
            fail(response, HTTPSTATUS_REQUEST_TIMEOUT, "Server Terminated Connection on Read");
            m_sock.close();
            return SYS_ERROR_ECLOSED;
        }
        if (result > 0) {
            // If 20 bytes are left unparsed and the parser wants 100 more, the next attempt waits
            // for 120 in the buffer.
            bytes_needed = buf.size() + static_cast<size_t>(result);
            continue;
        }
        // The message is whole but the server has not closed yet. It said it will, so keeping the
        // socket would hand the next request a connection about to end.
        if (says_close(response.header())) {
            VORN_DEB(
                DEB_TRACE,
                "Forcefully closing server connection because response contained the Connection: "
                "close header and we did not detect a close during normal processing, probably "
                "because the server set the Content-Length header. peer:"
                    << m_sock.peer_address());
            m_sock.close();
        } else if (says_close(request.header())) {
            VORN_DEB(
                DEB_TRACE,
                "Forcefully closing server connection because request contained the Connection: "
                "close header and we did not detect a close during normal processing, probably "
                "because the server set the Content-Length header. peer:"
                    << m_sock.peer_address());
            m_sock.close();
        } else {
            // The open socket is what makes the next request to the same host take the persistent
            // path.
            VORN_DEB_SUBJ(DEB_TRACE, TRACE,
                          "Connection to " << m_sock.peer_address() << " left intact");
        }
        return 0;
    }
}

HttpClient3::HttpClient3() : pimpl(new HttpClient3Impl) {}

HttpClient3::~HttpClient3() = default;

int HttpClient3::send_request(Response& response, const Request& request, int max_inactivity_sec) {
    return pimpl->send_request(response, request, max_inactivity_sec);
}

// May be called between requests: the next one finds the socket closed and connects anew.
void HttpClient3::close_connection() { pimpl->close_connection(); }

// The limit covers body and unparsed bytes together and holds for later requests until it is
// changed.
void HttpClient3::set_max_response_size(size_t bytes) { pimpl->set_max_response_size(bytes); }

// Counted from the start of each request, not from this call; 0 removes the deadline.
void HttpClient3::set_exchange_deadline(unsigned seconds) { pimpl->set_exchange_deadline(seconds); }

}  // namespace vorn
