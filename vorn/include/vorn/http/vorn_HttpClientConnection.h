// vorn_HttpClientConnection: one HTTP/1.x client connection on a Selector2
// event loop, carrying one request at a time. It resolves and connects to
// the request's host (or proxy), writes the head and body (by length or
// chunked, optionally after a 100 interim answer), parses the response as
// bytes arrive and reports it to its Delegate. A kept connection is reused
// for the next request to the same target text; a request whose kept
// connection was closed by the server before any answer is sent again on a
// new connection (as often as its retry count allows). Every failure reaches
// the delegate as a response with a transport status (11 to 23), never from
// inside the call that started the request.
//
// Threads: the loop's owner thread only; no lock of its own. Closes made by
// this class never call back into on_close (synchronous callbacks are off).
// Must not: be destroyed from inside one of its own delegate callbacks (the
// owner hands it to Selector2::deferred_delete instead).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "vorn/http/vorn_HttpRequest2.h"
#include "vorn/http/vorn_HttpResponse2.h"
#include "vorn/loop/vorn_TcpConnection2.h"

namespace vorn {

class HttpClientConnection : public TcpClientConnection2 {
public:
    class Delegate {
    public:
        virtual ~Delegate() {}
        virtual void on_header(HttpClientConnection& conn, const HttpResponse2& rsp) = 0;
        // `data` points into the input buffer and is valid during the call.
        virtual void on_body(HttpClientConnection& conn, const char* data, size_t len,
                             HttpContentStatus status) = 0;
        // A close (or an idle time-out) while no request is outstanding.
        virtual void on_close(HttpClientConnection& conn, int err) {
            (void)conn;
            (void)err;
        }
    };

    // The record of one deferred error; m_object is cleared when the
    // connection withdraws it.
    struct DPC {
        HttpClientConnection* m_object;
    };

    // A null selector means Selector2::get_default().
    HttpClientConnection(Delegate* delegate, Selector2* selector);
    ~HttpClientConnection() override;

    // 0 when started (a failure found now is delivered later), 22 while a
    // request is outstanding.
    int send_header(const std::string& host, const HttpRequest2& req, HttpContentStatus status);
    // Target: the request's proxy, else its URL's host and port.
    int send_header(const HttpRequest2& req, HttpContentStatus status);
    int send_request(const HttpRequest2& req) {
        return send_header(req, HTTPCONTENTSTATUS_COMPLETE);
    }
    // A piece of request body: 0, 22 (misuse) or 32 (connection dead or
    // aborted with HTTPCONTENTSTATUS_ERROR).
    int send_body(const void* body, size_t size, HttpContentStatus status);
    // Abandons the outstanding request; no callback follows.
    void cancel();
    // cancel(), close, and every request field back to its initial value.
    void reset();

    HttpResponse2* response() { return &m_rsp; }
    HttpRequest2* request() { return &m_req; }
    const HttpRequest2* request() const { return &m_req; }
    DynBuffer& response_content() { return m_rsp.content_buffer(); }
    const DynBuffer& response_content() const { return m_rsp.content_buffer(); }
    int get_error() const { return m_error_code; }
    unsigned request_count() const { return m_request_count; }
    bool request_outstanding() const { return m_request_outstanding; }
    const std::string& host() const { return m_host; }
    Delegate* delegate() const { return m_delegate; }
    void delegate(Delegate* d) { m_delegate = d; }

    using TcpConnection2::dead;

protected:
    void on_open() override;
    void on_close(int err) override;
    void on_data(void* data, size_t len, size_t* bytes_parsed) override;
    void on_inactivity(sys_time_t now) override;

private:
    HttpClientConnection(const HttpClientConnection&);
    HttpClientConnection& operator=(const HttpClientConnection&);

    // Sending side.
    void init_request(const HttpRequest2& req, bool complete);
    void http_connect(const std::string& host_port);
    void send_request();
    int send_content(const void* body, size_t size, bool complete);
    int hold_body(const void* body, size_t size, HttpContentStatus status);

    // Receiving side.
    int deserialize_header(const char* src, size_t len, size_t* consumed);
    void parse_body(const char* src, size_t len, bool head_delivered, size_t* bytes_parsed);
    void malformed_head();
    void malformed_chunk(int r, const char* at, size_t remaining, bool head_delivered);
    void complete_request();
    void process_close(int err, bool from_onclose);
    void defer_error(const char* msg, HttpStatus status, int err);
    void execute_deferred_call();
    static void deferred_cb(Selector2* selector, void* record);
    // Delegate calls after which parsing may go on: false when the callback
    // cancelled the request (then nothing may be touched).
    bool guarded_header();
    bool guarded_body(const char* data, size_t len);
    const std::string& url() const { return m_req.url().to_string(); }

    Delegate* m_delegate;
    std::string m_host;
    HttpRequest2 m_req;
    HttpResponse2 m_rsp;
    int* m_cb_guard;
    DPC* m_dpc_context;
    uint64_t m_req_content_written;
    size_t m_rsp_bytes_needed;
    unsigned m_request_count;
    int m_error_code;
    bool m_request_outstanding;
    bool m_request_body_complete;
    bool m_header_deserialized;
    bool m_close_pending;
};

}  // namespace vorn
