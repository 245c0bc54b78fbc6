// vorn_HttpConnection2: a small abstract HTTP/1.x server connection on the
// first-generation loop (TcpServerConnection) for programs without the HTTP
// service. Reads requests into an HttpRequest2, hands every complete one to
// on_request (all complete ones a read brought, in order) and writes
// HttpResponse2 answers, closing after a response when it is HTTP/1.0, says
// "Connection: close", or an earlier request asked for "close". A malformed
// request gets 400 "Malformed Request", a body above max_body_size (64 MiB
// unless set) 413 "Request body too large"; both HTTP/1.0 with "Connection:
// close", then the connection closes.
//
// Threads: the loop thread that owns the connection; no locks. Must not: be
// destroyed inside on_request (close it; its owner destroys it later), or
// keep references to the request past on_request.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vorn/gen1/vorn_TcpClientConnection.h"
#include "vorn/http/vorn_HttpRequest2.h"
#include "vorn/http/vorn_HttpResponse2.h"
#include "vorn/server/detail/vorn_SimpleRequestReader.h"

namespace vorn {

class HttpConnection2 : public TcpServerConnection, public detail::SimpleRequestLimits {
public:
    HttpConnection2();
    ~HttpConnection2() override;

    // Writes one whole response, then closes when the close rule says so.
    void send_response(const HttpResponse2& response);

protected:
    // Called once per complete request, in order of arrival.
    virtual void on_request(HttpRequest2& request) = 0;
    void on_data(void* data, size_t len, size_t* consumed) override;
};

}  // namespace vorn
