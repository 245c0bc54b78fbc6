// vorn_HttpConnection: the first-generation simple HTTP server connection
// on the default vorn::Selector, working on HttpRequest and HttpResponse.
// Reads bytes, cuts them into requests (request line, header lines, a body
// of "Content-Length" bytes, at most max_body_size: 64 MiB unless set),
// hands each to handle_request and writes the answers; every request a read
// brought is handled in that read. Refused requests are answered through
// handle_error with "Connection: close"; a response with "Connection:
// close" ends the connection once written. Created, owned and destroyed by
// its TcpServer<HttpConnection> (vorn_TcpServer.h).
//
// Threads: the default loop's thread; the loop's lock only around changes of
// a registration. Must not: be deleted by anyone but its acceptor, or be
// used after a callback that removed it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "vorn/gen1/vorn_HttpRequest.h"
#include "vorn/gen1/vorn_HttpResponse.h"
#include "vorn/gen1/vorn_Selector.h"
#include "vorn/server/vorn_TcpServer.h"
#include "vorn/sys/vorn_sys_socket.h"
#include "vorn/sys/vorn_sys_time.h"
#include "vorn/text/vorn_DynBuffer.h"

namespace vorn {

class HttpConnection {
public:
    static constexpr uint64_t DEFAULT_MAX_BODY_SIZE = 64u * 1024u * 1024u;
    // Bytes read per call.
    static constexpr size_t READ_STEP = 2048;
    // Buffered bytes without the header's end that are still waited on;
    // more are refused with 413 "Header too large".
    static constexpr size_t MAX_HEADER_SIZE = 4096;

    HttpConnection(TcpServer<HttpConnection>* server, sys_socket_t sock,
                   const std::string& description);
    virtual ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    // Watches the socket for reads: 0, or the loop's refusal (22 without a
    // socket).
    int setup();
    void on_read(sys_time_t now, void* closure);
    void on_write(sys_time_t now, void* closure);
    const std::string& description() const { return m_description; }

    // The application's handler: true when `response` is to be sent. The
    // default sends nothing.
    virtual bool handle_request(HttpRequest& request, HttpResponse& response);
    // Builds the body of an error answer ("HTTP <code> <NAME> - <reason>"
    // and a line feed, text/plain); true when it is to be sent.
    virtual bool handle_error(HttpRequest& request, HttpResponse& response);

    // Cuts one request out of the read buffer: the bytes it took, 0 when
    // more input is needed, -1 for a refused request (status and reason set
    // in `response`).
    int parse_request(HttpRequest& request, HttpResponse& response);

    void max_body_size(uint64_t n) { m_max_body = n; }
    uint64_t max_body_size() const { return m_max_body; }

protected:
    // Serialises and queues `response` (its "Content-Length" is the content's
    // size), then writes.
    void send_response(HttpResponse& response);

private:
    // Parses the body part of the current request from `body` on.
    int parse_body(HttpRequest& request, HttpResponse& response, const char* body);

    TcpServer<HttpConnection>* m_server;
    Selector::Socket<HttpConnection> m_socket;
    const std::string m_description;
    bool m_skip_header = false;
    bool m_expire_after_write = false;
    // A request was refused: further input is dropped until the end.
    bool m_refused = false;
    DynBuffer m_read_buffer;
    DynBuffer m_write_buffer;
    HttpRequest m_request;
    HttpResponse m_response;
    uint64_t m_max_body = DEFAULT_MAX_BODY_SIZE;
    // Set by the destructor when a callback on the stack must stop.
    bool* m_gone = nullptr;
};

}  // namespace vorn
