// vorn_HttpClientRequest: host choice, serialisation and request statistics
// of the blocking own-socket HTTP client. Runs on the caller's thread; no
// locks.
#include "vorn/http/detail/vorn_HttpClientRequest.h"

#include "vorn/log/vorn_Logger.h"

namespace vorn {
namespace detail {

namespace {

void set_failure(HttpResponse2* response, const char* reason) {
    response->status(HTTPSTATUS_BAD_REQUEST).reason(reason);
}

}  // namespace

int get_host(std::string* host_out, HttpResponse2* response, const HttpRequest2& request) {
    if (!request.url().host().empty()) {
        *host_out = request.url().host();
        return 0;
    }
    // An empty Host header is a host all the same: its lookup fails.
    if (request.header().get_helper("Host", *host_out)) return 0;
    set_failure(response, "No host header or URL");
    VORN_ERROR("Cannot send HttpResponse2. No host info provided.");
    return -1;
}

int serialize_request(DynBuffer* buf, HttpResponse2* response, const HttpRequest2& request) {
    VORN_DEB_SUBJ(DEB_TRACE, "HTTP.TRACE", "serializing request");
    unsigned char* dest = buf->reserve_write(request.approx_serialize_size());
    size_t written = 0;
    const int err = request.serialize(dest, &written, false);
    if (err != 0) {
        set_failure(response, "failed to seralize request");
        VORN_ERROR("HttpRequest::serialize() err = " << err);
        return err;
    }
    buf->commit_write(written);
    return 0;
}

void RequestStats::print() const {
    VORN_DEB_SUBJ(DEB_TRACE, "HTTP.STATS.CLIENT.REQUESTS",
                  "\nHTTP Request Statistics\n-----------------------\n"
                      << m_requests << "\nresponse counts: " << status_map() << "\n");
}

std::string RequestStats::status_map() const {
    std::string out = "[ ";
    bool first = true;
    for (const auto& e : m_status_counts) {
        out += first ? "{(" : ", {(";
        out += std::to_string(static_cast<int>(e.first)) + "|" + std::to_string(e.second) + ")}";
        first = false;
    }
    return out + " ]";
}

}  // namespace detail
}  // namespace vorn
