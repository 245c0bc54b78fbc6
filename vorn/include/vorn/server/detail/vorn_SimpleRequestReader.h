// vorn_SimpleRequestReader: the request side both simple server connections
// share (HttpConnection2, HttpConnection3): cuts one request at a time out of
// received bytes into an HttpRequest2, refuses a malformed request and a body
// above the size cap, and notes a request's wish to close; plus the writer of
// a whole response into a connection's output buffer and the close rule.
//
// Threads: the owning connection's loop thread only; no locks.
// Must not: keep pointers into the received bytes past one parse call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "vorn/http/vorn_HttpRequest2.h"
#include "vorn/http/vorn_HttpResponse2.h"

namespace vorn {
namespace detail {

class SimpleRequestReader {
public:
    static constexpr uint64_t DEFAULT_MAX_BODY_SIZE = 64u * 1024u * 1024u;

    enum Outcome {
        WAIT,       // more bytes are needed
        COMPLETE,   // request() holds a whole request
        MALFORMED,  // the parser refused the request (cleared)
        TOO_LARGE,  // the body passes the cap (cleared)
    };

    // `keep_alive_shortcut`: a "Connection" value of exactly "keep-alive" is
    // taken without cutting it into pieces.
    explicit SimpleRequestReader(bool keep_alive_shortcut);

    // Parses from `data` (`len` bytes followed by a NUL) and adds the bytes
    // taken to *consumed. *header_now is set when this call completed the
    // header of the current request (once per request).
    Outcome parse(const char* data, size_t len, size_t* consumed, bool* header_now);
    // The request after COMPLETE.
    HttpRequest2& request() { return m_request; }
    // Forgets the current request, keeping the header limit.
    void reset();

    bool close_pending() const { return m_close_pending; }
    // The body size a request may announce or send; above it TOO_LARGE. A
    // chunked body counts its data bytes only, the chunk under way as soon
    // as its size line is in.
    void max_body_size(uint64_t n) { m_max_body = n; }
    uint64_t max_body_size() const { return m_max_body; }
    void max_header_len(size_t n);
    size_t max_header_len() const { return m_request.max_header_len(); }
    // The size of the refused body (TOO_LARGE), for the log: the announced
    // length, or the chunked data held plus the chunk under way.
    uint64_t refused_size() const { return m_refused_size; }

private:
    // `pending`: the input the parse left, where a chunk may be under way.
    bool body_too_large(const char* pending, size_t pending_len);
    void note_connection_header();

    HttpRequest2 m_request;
    uint64_t m_bytes_needed = 0;
    uint64_t m_max_body = DEFAULT_MAX_BODY_SIZE;
    uint64_t m_refused_size = 0;
    size_t m_max_header_len;
    bool m_header_seen = false;
    bool m_close_pending = false;
    bool m_keep_alive_shortcut;
};

// The request limits both simple connections expose, over their reader.
class SimpleRequestLimits {
public:
    explicit SimpleRequestLimits(bool keep_alive_shortcut) : m_reader(keep_alive_shortcut) {}

    // The header size limit of every request (8192 unless set).
    void max_header_len(size_t n) { m_reader.max_header_len(n); }
    size_t max_header_len() const { return m_reader.max_header_len(); }
    // The largest body a request may announce or send (64 MiB unless set).
    void max_body_size(uint64_t n) { m_reader.max_body_size(n); }
    uint64_t max_body_size() const { return m_reader.max_body_size(); }

protected:
    SimpleRequestReader m_reader;
};

// The answer to a refused request (MALFORMED: 400 "Malformed Request",
// TOO_LARGE: 413 "Request body too large"; HTTP/1.0, "Connection: close", no
// body). TOO_LARGE is logged first, one ERROR line naming `peer` and the
// sizes; a malformed request only by the parser.
void make_refusal(SimpleRequestReader::Outcome outcome, const SimpleRequestReader& reader,
                  const std::string& peer, HttpResponse2& response);

// One read of a simple connection `conn` (HttpConnection2, HttpConnection3):
// hands every complete request held in `data` (`len` bytes followed by a
// NUL) to on_request, in order, while the connection is not dead();
// on_header sees each request once its header is complete. A refused
// request is answered with make_refusal through conn.send_response, which
// ends the dispatch. Nothing is dispatched after a request that asked for
// close: its answer, sent now or later, ends the connection, so the bytes
// behind it are taken and dropped. *consumed gets the bytes taken.
template <class Conn, class OnHeader, class OnRequest>
void dispatch_requests(Conn& conn, SimpleRequestReader& reader, const void* data, size_t len,
                       size_t* consumed, OnHeader on_header, OnRequest on_request) {
    const char* const bytes = static_cast<const char*>(data);
    while (!conn.dead()) {
        if (reader.close_pending()) {
            *consumed = len;
            return;
        }
        bool header_now = false;
        const SimpleRequestReader::Outcome outcome =
            reader.parse(bytes + *consumed, len - *consumed, consumed, &header_now);
        if (outcome == SimpleRequestReader::MALFORMED ||
            outcome == SimpleRequestReader::TOO_LARGE) {
            HttpResponse2 response;
            make_refusal(outcome, reader, conn.peer_name(), response);
            conn.send_response(response);
            return;
        }
        if (header_now) {
            on_header(reader.request());
            if (conn.dead()) return;
        }
        if (outcome == SimpleRequestReader::WAIT) return;
        on_request(reader.request());
        reader.reset();
        if (*consumed >= len) return;
    }
}

// True when the connection is to close after `response`: version HTTP/1.0,
// a "Connection" value of exactly "close", or `close_pending`.
bool response_closes(const HttpResponse2& response, bool close_pending);

// Serialises `response` (whole, or as one chunk when `as_chunk`, the header
// first when `first_chunk`) into the output buffer of `conn`, commits and
// flushes it. False, with the ERROR line "HttpResponse was not sent", when it
// cannot be serialised (nothing is committed then).
bool log_unsent();
template <class Conn>
bool write_response(Conn& conn, const HttpResponse2& response, bool as_chunk, bool first_chunk) {
    void* dest = conn.reserve_write(response.approx_serialize_size());
    size_t n = 0;
    const int rc =
        as_chunk ? response.serialize_chunk(dest, &n, first_chunk) : response.serialize(dest, &n);
    if (rc != 0) return log_unsent();
    conn.commit_write(n);
    conn.flush();
    return true;
}

}  // namespace detail
}  // namespace vorn
