// vorn_HttpAsyncClientConnection: connect (or reuse the open connection to
// the same address and port), write the whole request, parse the response
// with HttpResponse2's own parser and report through the virtual callbacks.
// Runs on the loop's owner thread only; callbacks are guarded so that the
// object may be destroyed inside them.
#include "vorn/http/vorn_HttpAsyncClientConnection.h"

#include <string>

#include "vorn/log/vorn_Logger.h"
#include "vorn/sys/vorn_sys_addr.h"

namespace vorn {

HttpAsyncClientConnection::HttpAsyncClientConnection(Selector2* selector)
    : TcpClientConnection2(selector),
      m_err(0),
      m_cb_guard(nullptr),
      m_con_timeout(DEFAULT_CONNECT_TIMEOUT),
      m_max_inactive(0),
      m_bytes_needed(0),
      m_header_deserialized(false),
      m_clearing(false),
      m_handling_req(false),
      m_cur_ip(0),
      m_cur_port(0),
      m_requests_begun(0),
      m_delivering(false) {}

HttpAsyncClientConnection::~HttpAsyncClientConnection() {
    if (m_cb_guard != nullptr) *m_cb_guard = 1;
}

void HttpAsyncClientConnection::on_header(HttpRequest2& req, HttpResponse2& rsp) {
    (void)req;
    (void)rsp;
}

void HttpAsyncClientConnection::on_chunk(int err, HttpRequest2& req, const void* data,
                                         size_t size) {
    if (err != 0) {
        VORN_ERROR("Default on_chunk received error code: " << err);
        return;
    }
    if (size > 0)
        m_rsp.body().append(data, size, m_rsp.body().status());
    else
        on_response(0, req, m_rsp);
}

int HttpAsyncClientConnection::request(const HttpRequest2& req) {
    if (m_handling_req) {
        VORN_ERROR("Already handling a request, denying new request.");
        return -1;
    }
    ++m_requests_begun;
    m_delivering = false;
    // m_err is kept: only clear() resets it after a failure.
    m_req = req;
    m_rsp.clear();
    do_connect();
    return 0;
}

// Reports a failure found before the request is under way.
void HttpAsyncClientConnection::fail(int err, const char* reason) {
    m_rsp.status(HTTPSTATUS_UNDEFINED).reason(reason);
    m_err = err;
    on_response(m_err, m_req, m_rsp);
}

void HttpAsyncClientConnection::do_connect() {
    std::string target = m_req.url().host();
    if (target.empty() && !m_req.header().get_helper("host", target)) {
        fail(22, "Host header not specified");
        return;
    }
    unsigned ip = 0;
    unsigned short port = 0;
    const int rc = sys_parse_ip_port(target.c_str(), &ip, &port, 80);
    if (rc != 0) {
        VORN_ERROR("sys_parse_ip_port() err = " << rc << " Unable to resolve: " << target);
        fail(rc, "Could not resolve host");
        return;
    }
    if (ip == m_cur_ip && port == m_cur_port && !dead()) {
        m_handling_req = true;
        send_request();
        return;
    }
    close(0);
    TcpConnection2::max_inactivity(m_con_timeout);
    const int err = connect(ip, port);
    if (err != 0) {
        fail(err, "Connection error.");
        return;
    }
    m_handling_req = true;
    m_cur_ip = ip;
    m_cur_port = port;
}

void HttpAsyncClientConnection::send_request() {
    TcpConnection2::max_inactivity(m_max_inactive);
    m_header_deserialized = false;
    m_bytes_needed = 0;
    void* buf = reserve_write(m_req.approx_serialize_size());
    size_t length = 0;
    if (m_req.serialize(buf, &length, false) != 0) {
        m_rsp.status(HTTPSTATUS_UNDEFINED).reason("Could not serialize HttpRequest2.");
        m_err = 22;
        close(0);
        return;
    }
    commit_write(length);
    flush();
}

void HttpAsyncClientConnection::on_open() { send_request(); }

void HttpAsyncClientConnection::on_data(void* data, size_t len, size_t* bytes_parsed) {
    *bytes_parsed = 0;
    if (!m_handling_req) {
        // Bytes on a kept connection between requests answer nothing: the
        // connection goes, the response already delivered stays as it was.
        close(0);
        return;
    }
    if (len < m_bytes_needed) return;
    const unsigned begun = m_requests_begun;
    const char* src = static_cast<const char*>(data);
    if (!m_header_deserialized) {
        size_t n = 0;
        const int r = m_rsp.deserialize_header(src, len, &n);
        m_bytes_needed = r > 0 ? static_cast<size_t>(r) : 0;
        if (r < 0) {
            m_rsp.status(HTTPSTATUS_UNDEFINED).reason("Couldn't parse server's HTTP Response.");
            m_err = -1;
            close(0);
            return;
        }
        *bytes_parsed += n;
        if (r > 0) return;
        m_header_deserialized = true;
        if (!execute_on_header() || !still_current(begun)) return;
        const int status = m_rsp.status();
        if (status == 204 || status == 304 || status == 100 || status == 101 ||
            m_req.method() == HTTPMETHOD_HEAD) {
            m_delivering = true;
            if (execute_on_response()) end_request(begun, len > n);
            return;
        }
        src += n;
        len -= n;
    }
    parse_body(src, len, bytes_parsed, begun);
}

bool HttpAsyncClientConnection::still_current(unsigned begun) const {
    return m_handling_req && m_requests_begun == begun;
}

void HttpAsyncClientConnection::end_request(unsigned begun, bool leftovers) {
    // The callback began the next request (clear(), then request()): the
    // flag and the connection are that request's now.
    if (m_requests_begun != begun) return;
    m_handling_req = false;
    m_delivering = false;
    // Bytes behind the answer in this read answer nothing.
    if (leftovers) close(0);
}

void HttpAsyncClientConnection::parse_body(const char* src, size_t len, size_t* bytes_parsed,
                                           unsigned begun) {
    DynBuffer chunk(512);
    for (;;) {
        chunk.clear();
        size_t n = 0;
        const int r = m_rsp.deserialize_body(src, &chunk, len, &n);
        m_bytes_needed = r > 0 ? static_cast<size_t>(r) : 0;
        if (r < 0) {
            m_rsp.status(HTTPSTATUS_UNDEFINED).reason("Couldn't parse server's HTTP Response.");
            m_err = -1;
            close(0);
            return;
        }
        *bytes_parsed += n;
        src += n;
        len -= n;
        if (r > 0) return;
        if (m_rsp.is_chunked()) {
            const size_t size = chunk.size();
            m_delivering = size == 0;
            if (!execute_on_chunk(chunk.data(), size)) return;
            if (size == 0) {
                end_request(begun, len != 0);
                return;
            }
            // The callback may have ended this request or begun another.
            if (!still_current(begun)) return;
            continue;
        }
        m_delivering = true;
        if (execute_on_response()) end_request(begun, len != 0);
        return;
    }
}

void HttpAsyncClientConnection::on_close(int err) {
    const bool clearing = m_clearing;
    const bool was_handling = m_handling_req;
    m_handling_req = false;
    m_cur_ip = 0;
    m_cur_port = 0;
    // A close between requests (a peer's, or ours on stray bytes or an idle
    // time-out), or one made while the answer is being delivered, reports
    // nothing and leaves the delivered response alone.
    if (clearing || !was_handling || m_delivering) return;
    if (err != 0 && err != 32) {
        m_err = err;
        const std::string reason = err == 110 ? std::string("Time out on connect.")
                                              : "Socket Error, e=" + std::to_string(err);
        m_rsp.status(HTTPSTATUS_UNDEFINED).reason(reason);
    }
    const bool until_close =
        m_rsp.get_transfer_encoding() == HTTPTRANSFERENCODING_NO_CONTENT_LENGTH;
    if (m_err == 0 && !until_close) {
        // The connection ended before the response was complete: report it
        // rather than leave the caller waiting.
        m_err = 32;
        m_rsp.status(HTTPSTATUS_UNDEFINED).reason("Socket Error, e=32");
    }
    if (m_err != 0 || until_close) execute_on_response();
}

void HttpAsyncClientConnection::on_inactivity(sys_time_t now) {
    (void)now;
    if (dead()) return;
    if (!m_handling_req) {
        close(0);
        return;
    }
    m_err = 110;
    m_rsp.status(HTTPSTATUS_UNDEFINED).reason("Time out reading data.");
    close(0);
}

void HttpAsyncClientConnection::clear() {
    m_req.clear();
    m_rsp.clear();
    m_header_deserialized = false;
    m_bytes_needed = 0;
    m_err = 0;
    if (m_handling_req) {
        m_clearing = true;
        close(0);
        m_clearing = false;
    }
}

// A callback may be made from inside another (a close in on_header reports
// through on_response): a deletion seen by the inner one is passed on to the
// outer ones, so that none of them touches the object again.
template <class Callback>
bool HttpAsyncClientConnection::run_guarded(Callback&& callback) {
    int flag = 0;
    int* const outer = m_cb_guard;
    m_cb_guard = &flag;
    callback();
    if (flag != 0) {
        if (outer != nullptr) *outer = 1;
        return false;
    }
    m_cb_guard = outer;
    return true;
}

bool HttpAsyncClientConnection::execute_on_header() {
    return run_guarded([this] { on_header(m_req, m_rsp); });
}

bool HttpAsyncClientConnection::execute_on_chunk(const void* data, size_t size) {
    return run_guarded([&] { on_chunk(m_err, m_req, data, size); });
}

bool HttpAsyncClientConnection::execute_on_response() {
    return run_guarded([this] { on_response(m_err, m_req, m_rsp); });
}

}  // namespace vorn
