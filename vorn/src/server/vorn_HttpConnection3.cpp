// vorn_HttpConnection3: the simple server connection on the second-generation
// loop: dispatch of buffered requests, the interim 100 answer, refusals,
// chunked responses and the close rule.
//
// Threads: the connection's loop thread only; send_chunk may wait for a body
// another thread fills. Must not: touch the connection once a close has been
// started (the dispatch stops there).
#include "vorn/server/vorn_HttpConnection3.h"

#include <string>

namespace vorn {

HttpConnection3::HttpConnection3() : SimpleRequestLimits(true) {}

HttpConnection3::~HttpConnection3() {}

void HttpConnection3::on_data(void* data, size_t len, size_t* consumed) {
    detail::dispatch_requests(
        *this, m_reader, data, len, consumed, [this](HttpRequest2& request) { on_header(request); },
        [this](HttpRequest2& request) { on_request(request); });
}

void HttpConnection3::on_header(HttpRequest2& request) {
    if (request.version() != HTTPVERSION_11 ||
        !request.header().has_value_lower("expect", "100-continue"))
        return;
    HttpResponse2 interim;
    interim.version(HTTPVERSION_11).status(HTTPSTATUS_CONTINUE).reason("Continue");
    send_response(interim);
}

void HttpConnection3::send_response(const HttpResponse2& response) {
    if (!detail::write_response(*this, response, false, false) ||
        detail::response_closes(response, m_reader.close_pending()))
        close(0);
}

void HttpConnection3::send_chunk(const HttpResponse2& chunk) {
    if (!detail::write_response(*this, chunk, true, m_first_chunk)) {
        close(0);
        return;
    }
    m_first_chunk = false;
    // The close waits for the empty last chunk, so that the response the
    // client reads is whole.
    if (chunk.content_size() == 0 && detail::response_closes(chunk, m_reader.close_pending()))
        close(0);
}

}  // namespace vorn
