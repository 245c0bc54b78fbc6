// vorn_HttpClient3: blocking HTTP/1.x client on a plain TCP socket of its own.
// Sends one request at a time on the caller's thread and returns when the
// whole response has been read or the request has failed. Keeps at most one
// connection between calls and reuses it for the same host text; a kept
// connection found closed by the server is retried once on a fresh one.
// Interim answers (1xx other than 101) before the answer are skipped.
//
// Failures come back twice: as a non-zero result and as a status and reason
// on the response (400, 408, 500 or 503 with fixed texts). Every wait is
// bounded by max_inactivity_sec (negative: unbounded; 0: the connect waits
// without a limit of the client's own, every other wait returns at once).
// The request's own time-outs, retry count and proxy are not consulted. The
// whole exchange (set_exchange_deadline) and the response body's size
// (set_max_response_size) are bounded only when the caller sets a bound.
//
// No thread, no lock: one thread at a time per client.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "vorn/http/vorn_HttpRequest2.h"
#include "vorn/http/vorn_HttpResponse2.h"

namespace vorn {

class HttpClient3Impl;

class HttpClient3 {
public:
    typedef HttpRequest2 Request;
    typedef HttpResponse2 Response;

    HttpClient3();
    // Writes the request statistics (debug), closes the connection.
    ~HttpClient3();
    HttpClient3(const HttpClient3&) = delete;
    HttpClient3& operator=(const HttpClient3&) = delete;

    // 0 when a response was read to its end, whatever its status; otherwise
    // a non-zero code with the failure set on `response`. A body without
    // length ends with the server's close only in an HTTP/1.0 answer or one
    // that says close; otherwise that close fails with 32 (408 "Server
    // Terminated Connection on Read"), as does one that cuts a body short.
    int send_request(Response& response, const Request& request, int max_inactivity_sec);
    void close_connection();
    // Largest response body accepted (bytes) by the following requests; a
    // longer one fails the request with E2BIG (7) and "Response Too Large".
    // No limit until set.
    void set_max_response_size(size_t bytes);
    // Bounds the whole exchange of each following request (connect, write
    // and reads together) to `seconds`, however the server paces its bytes,
    // also one that never stops sending or keeps taking a long request
    // slowly; running out fails the request as a timed-out wait (110) with
    // the connection closed. 0, the default: no bound beyond
    // max_inactivity_sec.
    void set_exchange_deadline(unsigned seconds);

    // GET of `url` over HTTP/1.0 with "Connection: close".
    int get(const std::string& url, Response* response, int max_inactivity_sec) {
        Request request;
        request.url().reset(url);
        request.version(HTTPVERSION_10);
        request.header().set_connection_close();
        request.header().set_helper("Connection", "close");
        return send_request(*response, request, max_inactivity_sec);
    }

private:
    std::unique_ptr<HttpClient3Impl> pimpl;
};

}  // namespace vorn
