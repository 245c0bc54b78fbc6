// vorn_HttpConnection3: the HttpConnection2 family's connection on the
// second-generation loop (TcpServerConnection2): the same requests, answers,
// refusals and close rule, plus the interim HTTP/1.1 100 "Continue" for a
// request that expects it (after the body cap has passed) and chunked
// responses (send_chunk, reset).
//
// Threads: the loop thread that owns the connection; no locks; send_chunk
// waits for a body another thread still fills. Must not: be destroyed
// inside on_request (close it; the acceptor destroys it later), or keep
// references to the request past on_request.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vorn/http/vorn_HttpRequest2.h"
#include "vorn/http/vorn_HttpResponse2.h"
#include "vorn/loop/vorn_TcpConnection2.h"
#include "vorn/server/detail/vorn_SimpleRequestReader.h"

namespace vorn {

class HttpConnection3 : public TcpServerConnection2, public detail::SimpleRequestLimits {
public:
    HttpConnection3();
    ~HttpConnection3() override;

    void send_response(const HttpResponse2& response);
    // One piece of a chunked response: the status line and headers go
    // before the first piece (until reset()); an empty body is the last
    // piece, after which "Connection: close" closes.
    void send_chunk(const HttpResponse2& chunk);
    // The next send_chunk begins a new response.
    void reset() { m_first_chunk = true; }

protected:
    virtual void on_request(HttpRequest2& request) = 0;
    void on_data(void* data, size_t len, size_t* consumed) override;
    // Sends the interim HTTP/1.1 100 "Continue" to an HTTP/1.1 request that
    // expects it; nothing otherwise.
    void on_header(HttpRequest2& request);

private:
    bool m_first_chunk = true;
};

}  // namespace vorn
