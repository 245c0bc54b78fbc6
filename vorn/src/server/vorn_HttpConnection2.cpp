// vorn_HttpConnection2: the simple server connection on the first-generation
// loop: dispatch of buffered requests, refusals and the close rule.
//
// Threads: the connection's loop thread only. Must not: touch the connection
// once a close has been started (the dispatch stops there).
#include "vorn/server/vorn_HttpConnection2.h"

namespace vorn {

HttpConnection2::HttpConnection2() : SimpleRequestLimits(false) {}

HttpConnection2::~HttpConnection2() {}

void HttpConnection2::on_data(void* data, size_t len, size_t* consumed) {
    detail::dispatch_requests(
        *this, m_reader, data, len, consumed, [](HttpRequest2&) {},
        [this](HttpRequest2& request) { on_request(request); });
}

void HttpConnection2::send_response(const HttpResponse2& response) {
    if (!detail::write_response(*this, response, false, false) ||
        detail::response_closes(response, m_reader.close_pending()))
        close();
}

}  // namespace vorn
