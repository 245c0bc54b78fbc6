// vorn_HttpClientConnection (sending side): construction, starting a
// request, connecting, writing the head and the body pieces, cancel and
// reset. The receiving side, completion, errors and close are in
// vorn_HttpClientReceive.cpp. Runs on the loop's owner thread only.
#include "vorn/http/vorn_HttpClientConnection.h"

#include <algorithm>
#include <cstring>

#include "vorn/log/vorn_Logger.h"
#include "vorn/sys/vorn_sys_addr.h"

// Carries one request at a time over a connection that is kept for the next one. send_header
// copies the request into m_req and either sends the head over the live connection or starts a
// connect, after which on_open sends it. send_body writes pieces straight out once the head and
// the held body bytes are gone, and until then collects them in m_req. m_request_outstanding
// enforces the order: send_header sets it and refuses a second request, and send_body needs it.
// cancel drops a running request, while reset also closes an idle connection and forgets all
// request state.
#define HCC_TRACE(...)                                       \
    VORN_DEB_SUBJ(::vorn::DEB_TRACE, "HttpClientConnection", \
                  static_cast<const void*>(this) << __VA_ARGS__)

namespace vorn {

HttpClientConnection::HttpClientConnection(Delegate* delegate, Selector2* selector)
    : TcpClientConnection2(selector),
      m_delegate(delegate),
      m_cb_guard(nullptr),
      m_dpc_context(nullptr),
      m_req_content_written(0),
      m_rsp_bytes_needed(0),
      m_request_count(0),
      m_error_code(0),
      m_request_outstanding(false),
      m_request_body_complete(false),
      m_header_deserialized(false),
      m_close_pending(false) {
    disable_synchronous_callbacks();
    HCC_TRACE(" construct"
              << " req= " << static_cast<const void*>(&m_req) << " m_rsp = &m_rsp");
}

// cancel cuts the links from outside back to this object before its members go away.
HttpClientConnection::~HttpClientConnection() {
    cancel();
    HCC_TRACE(" destruct"
              << " req= " << static_cast<const void*>(&m_req) << " m_rsp = &m_rsp");
}

// A proxy, if set, takes the place of the URL's host as the peer to connect to.
int HttpClientConnection::send_header(const HttpRequest2& req, HttpContentStatus status) {
    return send_header(req.proxy().empty() ? req.url().host() : req.proxy(), req, status);
}

// A return of 0 means accepted, not sent: a failed resolve, connect or serialization is reported
// through defer_error while this still returns 0. Only a request already in progress is refused
// directly.
int HttpClientConnection::send_header(const std::string& host, const HttpRequest2& req,
                                      HttpContentStatus status) {
    HCC_TRACE(" host: " << host << " request: " << req.url().to_string());
    if (m_request_outstanding) {
        VORN_ERROR("HttpAsyncClient currently processing a request");
        return 22;
    }
    // Must come before the branches below, which work on m_req and no longer on the caller's
    // request.
    init_request(req, status == HTTPCONTENTSTATUS_COMPLETE);
    if (!host.empty()) {
        // Filled in only if neither the URL nor the caller names a host, so a Host header set by
        // the caller stays.
        if (m_req.url().host().empty() && !m_req.header().exists("host"))
            m_req.header().set("Host", host);
        // The connection is reused only for the same host text and while it is alive.
        if (host != m_host || dead())
            http_connect(host);
        else
            send_request();
    } else if (!m_host.empty()) {
        // With no host given, the request goes to the one used last. cancel and reset may clear
        // that name, and then the branch below reports an error.
        m_req.header().set("Host", m_host);
        if (dead())
            http_connect(m_host);
        else
            send_request();
    } else {
        defer_error("host header missing", HTTPSTATUS_INVALID_URL, 22);
    }
    return 0;
}

void HttpClientConnection::init_request(const HttpRequest2& req, bool complete) {
    if (m_rsp.header().get_transfer_encoding() == HTTPTRANSFERENCODING_NO_CONTENT_LENGTH)
        m_rsp.header().set_transfer_encoding(HTTPTRANSFERENCODING_UNDEFINED);
    m_header_deserialized = false;
    m_request_outstanding = true;
    m_request_body_complete = complete;
    m_req_content_written = 0;
    m_rsp_bytes_needed = 0;
    // The previous request as its serialisation left it (or the same request
    // on a re-send); the response head can only add to this.
    m_close_pending = m_req.header().get_connection_type() == HTTPCONNECTIONTYPE_CLOSE;
    HCC_TRACE("********** assign req = [" << static_cast<const void*>(&req) << "] "
                                          << HttpRequestPrinter(req) << " to m_req = ["
                                          << static_cast<const void*>(&m_req) << "]"
                                          << HttpRequestPrinter(m_req));
    // A re-send passes m_req itself, which needs no copy.
    if (&req != &m_req) m_req = req;
    ++m_request_count;
}

void HttpClientConnection::http_connect(const std::string& host_port) {
    if (!dead()) {
        HCC_TRACE(" close h: " << m_host);
        close_noflush(0);
    }
    // Stored before resolving, so it names the host even after a failure; a later request still
    // reconnects, because the connection is dead then.
    m_host = host_port;
    unsigned ip = 0;
    unsigned short port = 0;
    const int rc = sys_parse_ip_port(host_port.c_str(), &ip, &port, 80);
    if (rc != 0) {
        defer_error("unable to resolve", HTTPSTATUS_RESOLVE_ERROR, rc);
        return;
    }
    // While connecting, the inactivity limit is the connect timeout; send_request replaces it with
    // the request timeout once the head is written.
    max_inactivity(m_req.connect_timeout());
    const int err = connect(ip, port);
    // Only an immediate failure shows here. Otherwise the request waits in m_req until on_open
    // sends it.
    if (err != 0)
        defer_error("unable to connect", HTTPSTATUS_SOCKET_ERROR, err);
    else
        HCC_TRACE(" connect: " << host_port);
}

void HttpClientConnection::on_open() {
    HCC_TRACE(" on_open() h: " << m_host << " " << m_request_outstanding << " url: " << url());
    // Without a waiting request the open connection stays idle.
    if (m_request_outstanding) send_request();
}

void HttpClientConnection::send_request() {
    void* buf = reserve_write(m_req.approx_serialize_size() + 32);
    size_t length = 0;
    // Serializes right into the output buffer. The content counter is passed along because
    // send_body later uses it to tell whether pieces may be written directly.
    if (m_req.hxqa_serialize(buf, &length, &m_req_content_written, m_request_body_complete) != 0) {
        defer_error("request serialization", HTTPSTATUS_INVALID_REQUEST, 22);
        return;
    }
    const int rc = commit_write(length);
    if (rc != 0) VORN_ERROR("writing request " << url() << " err: " << rc);
    max_inactivity(m_req.request_timeout());
}

int HttpClientConnection::send_body(const void* body, size_t size, HttpContentStatus status) {
    if (!m_request_outstanding) {
        VORN_ERROR("send_request_body() called with no request outstanding");
        return 22;
    }
    if (m_request_body_complete) {
        VORN_ERROR("send_request_body() entity body already complete");
        return 22;
    }
    if (dead()) {
        if (status != HTTPCONTENTSTATUS_ERROR)
            VORN_WARN("ignoring send_request_body(), connection dead");
        return 32;
    }
    // The caller cannot finish the body, so the connection is closed: the announced body would
    // stay incomplete and the connection could not carry another request.
    if (status == HTTPCONTENTSTATUS_ERROR) {
        m_error_code = 32;
        m_host.clear();
        m_request_outstanding = false;
        close_noflush(32);
        return 32;
    }
    m_req.body().wait();
    // While held bytes have not gone out, a direct write would overtake them; such a piece is
    // added behind them instead.
    if (!pending() && (m_req_content_written > 0 || m_req.body().size() == 0)) {
        const int rc = send_content(body, size, status == HTTPCONTENTSTATUS_COMPLETE);
        if (rc != 0) VORN_ERROR("sending content for request " << url() << " err: " << rc);
        return rc;
    }
    return hold_body(body, size, status);
}

// Keeps a piece in the request's body until the head goes out (connect
// pending, or a 100 interim answer awaited).
int HttpClientConnection::hold_body(const void* body, size_t size, HttpContentStatus status) {
    HttpHeader2& hdr = m_req.header();
    HttpBody& held = m_req.body();
    if (hdr.get_transfer_encoding() != HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH) {
        held.append(body, size, status);
        // An empty piece ends the body just as a COMPLETE status does.
        m_request_body_complete = status == HTTPCONTENTSTATUS_COMPLETE || size == 0;
        return 0;
    }
    const uint64_t limit = hdr.get_content_length();
    const uint64_t have = held.size();
    // With a length of 100 and 80 bytes held, a piece of 30 is cut to 20.
    if (have + size > limit) {
        VORN_ERROR("request " << url() << " size: " << size << " + " << have
                              << " > Content-length: " << limit);
        // A request may already hold more than it announces: hold nothing then.
        size = have >= limit ? 0 : static_cast<size_t>(limit - have);
    }
    held.append(body, size, held.status());
    const bool last = status == HTTPCONTENTSTATUS_COMPLETE || size == 0;
    if (!last) {
        // Reaching the announced length completes the body even if the caller did not say so;
        // send_body refuses further pieces.
        m_request_body_complete = held.size() == limit;
        return 0;
    }
    if (held.size() != limit) {
        VORN_ERROR("request " << url() << " size: " << held.size()
                              << " != Content-length: " << limit << " status: " << status);
        // The head has not been sent yet, so its length can still be matched to the body: 70 bytes
        // held of 100 announced make it 70.
        hdr.set_content_length(held.size());
    }
    m_request_body_complete = true;
    return 0;
}

int HttpClientConnection::send_content(const void* body, size_t size, bool complete) {
    HCC_TRACE(" send body sz: " << size);
    HttpHeader2& hdr = m_req.header();
    if (hdr.get_transfer_encoding() == HTTPTRANSFERENCODING_CHUNK) {
        // Chunk framing takes room beyond the data itself, so more than size is reserved.
        void* buf = reserve_write(std::max(size + 64, HttpHeader2::max_chunk_size(size)));
        const size_t n = HttpHeader2::serialize_chunk(buf, body, size, complete);
        m_req_content_written += size;
        // A chunk of size 0 is the end mark of a chunked body, so an empty piece completes it.
        m_request_body_complete = complete || size == 0;
        return commit_write(n);
    }
    const uint64_t limit = hdr.get_content_length();
    // The head is already out and its length is fixed; surplus bytes would be read as the start of
    // another request. With 90 of 100 written, a piece of 25 is cut to 10.
    if (m_req_content_written + size > limit) {
        VORN_ERROR("send_content() exceeded content length: "
                   << limit << " written: " << m_req_content_written << " size: " << size);
        size =
            m_req_content_written >= limit ? 0 : static_cast<size_t>(limit - m_req_content_written);
    }
    void* buf = reserve_write(size + 1);
    // An empty piece may come with a null pointer, which memcpy must not be given.
    if (size > 0) std::memcpy(buf, body, size);
    m_req_content_written += size;
    // The count decides, not the caller's flag; a disagreement between the two is only logged.
    m_request_body_complete = m_req_content_written == limit;
    if (m_request_body_complete != complete)
        VORN_ERROR("send_request_body() incomplete/complete mismatch. length: "
                   << limit << " wrote: " << m_req_content_written << " size: " << size
                   << " complete: " << complete);
    return commit_write(size);
}

void HttpClientConnection::cancel() {
    HCC_TRACE(" cancel, m_request_outstanding = " << m_request_outstanding);
    if (m_dpc_context != nullptr) {
        // The context is a separate object that may still be queued; clearing its pointer keeps it
        // from leading back here.
        m_dpc_context->m_object = nullptr;
        m_dpc_context = nullptr;
        if (dead()) m_host.clear();
    }
    if (m_cb_guard != nullptr) {
        *m_cb_guard = 1;
        m_cb_guard = nullptr;
    }
    // With no request running, the connection is left open for reuse.
    if (m_request_outstanding) {
        m_request_outstanding = false;
        close_noflush(0);
        m_host.clear();
    }
}

void HttpClientConnection::reset() {
    cancel();
    // Also closes an idle connection, which cancel leaves alone.
    close_noflush(0);
    m_host.clear();
    m_req_content_written = 0;
    m_rsp_bytes_needed = 0;
    m_request_count = 0;
    m_error_code = 0;
    m_request_body_complete = false;
    m_header_deserialized = false;
    m_close_pending = false;
    m_rsp.clear();
    // An empty request replaces the old one, so none of its headers or held body reaches the next.
    m_req = HttpRequest2();
}

}  // namespace vorn
