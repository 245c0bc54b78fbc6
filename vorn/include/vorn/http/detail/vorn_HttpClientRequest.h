// vorn_HttpClientRequest: the request side of the blocking own-socket HTTP
// client (HttpClient3): the host text a request goes to, its serialisation,
// and the client's request statistics. A failure is set on the response as
// the client reports it. No locks; a statistics object serves one thread at
// a time. Installed: the blocking client's building blocks, public in
// namespace detail.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "vorn/http/detail/vorn_HttpClientSocket.h"
#include "vorn/http/vorn_HttpRequest2.h"
#include "vorn/http/vorn_HttpResponse2.h"
#include "vorn/http/vorn_HttpUtils.h"
#include "vorn/text/vorn_DynBuffer.h"

namespace vorn {
namespace detail {

// The URL's host-and-port part, else the "Host" header's value: 0, or -1
// with 400 "No host header or URL" set on the response.
int get_host(std::string* host_out, HttpResponse2* response, const HttpRequest2& request);

// Appends the request (head and body, not in proxy form) to `buf`: 0, or the
// serializer's code with 400 "failed to seralize request" set on the response.
int serialize_request(DynBuffer* buf, HttpResponse2* response, const HttpRequest2& request);

// Requests that succeeded or failed, and the count of each final status.
class RequestStats {
public:
    typedef std::map<HttpStatus, int64_t> status_count_map_t;

    RequestStats() : m_requests("request counts") {}
    void increment_success_count() { m_requests.increment_success_count(); }
    void increment_error_count() { m_requests.increment_failure_count(); }
    void response_status(HttpStatus status) { ++m_status_counts[status]; }
    // One debug line (subject "HTTP.STATS.CLIENT.REQUESTS"): the counter and
    // the status counts.
    void print() const;

private:
    // "[ {(200|2)}, {(503|1)} ]"; "[  ]" when empty.
    std::string status_map() const;

    SuccessFailureCounter m_requests;
    status_count_map_t m_status_counts;
};

}  // namespace detail
}  // namespace vorn
