// vorn_HttpUrlHandler: the handler base's defaults: the Content-Length rule
// of POST over HTTP/1.0, the method dispatch and the 405 and 411 answers.
// Runs on whichever thread calls it (the connection's loop thread); takes
// no lock; waits only for a request body that another thread fills.
#include "vorn/server/vorn_HttpUrlHandler.h"

#include "vorn/server/internal/vorn_HttpReasons.h"
#include "vorn/server/vorn_HttpContext.h"
#include "vorn/text/vorn_StringUtils.h"

namespace vorn {

// Gives handler classes their default behaviour, so that a subclass overrides only what it serves.
// handle_request_header() waits for the body and passes a complete request to handle_request(),
// which validates it and calls the method for its verb; left alone, that method answers 405.
// Answers leave through send_response_header() and send_response_body(), which hand them to the
// connection behind the context. Nothing about a request is stored in the handler here: it all
// travels in the context.
HttpUrlHandler::HttpUrlHandler(const char* name) : m_name(name != nullptr ? name : "") {}

HttpUrlHandler::~HttpUrlHandler() {}

// The answer goes through the context's handler, which need not be this object, so an override of
// send_response_header() there also sees the default answers.
void HttpUrlHandler::send_default_answer(HttpContext& ctx, HttpStatus status, const char* reason) {
    HttpResponse2& rsp = ctx.response();
    rsp.status(status).reason(reason);
    HttpUrlHandler* current = ctx.handler();
    if (current != nullptr)
        current->send_response_header(rsp, HTTPCONTENTSTATUS_COMPLETE, ctx);
    else
        ctx.impl()->send_header(rsp, nullptr, 0, HTTPCONTENTSTATUS_COMPLETE);
}

// On false the 411 has already been sent, so the caller must return without answering.
bool HttpUrlHandler::validate_request(HttpContext& ctx) {
    const HttpRequest2& req = ctx.request();
    // A connection keeps the received version beside the request; a context
    // made without one carries it on the request.
    const HttpVersion version =
        ctx.request_version() != HTTPVERSION_UNDEFINED ? ctx.request_version() : req.version();
    // HTTP/1.0 has no chunked coding, so the length header is what tells where a POST body ends;
    // other requests pass unchecked.
    if (req.method() != HTTPMETHOD_POST || version != HTTPVERSION_10) return true;
    std::string length;
    if (!req.header().get_lower("content-length", &length)) {
        send_default_answer(ctx, HTTPSTATUS_LENGTH_REQUIRED, "Content-Length header required");
        return false;
    }
    // Only a negative value is refused: "0" passes and "-5" gets the 411.
    if (from_string<int>(length) < 0) {
        send_default_answer(ctx, HTTPSTATUS_LENGTH_REQUIRED,
                            "Valid Content-Length header value required");
        return false;
    }
    return true;
}

void HttpUrlHandler::handle_request(HttpContext& ctx) {
    if (!validate_request(ctx)) return;
    switch (ctx.request().method()) {
        case HTTPMETHOD_GET:
            handle_get(ctx);
            break;
        case HTTPMETHOD_POST:
            handle_post(ctx);
            break;
        // HEAD does not fall back to handle_get(): a handler that overrides only that one answers
        // HEAD with 405.
        case HTTPMETHOD_HEAD:
            handle_head(ctx);
            break;
        case HTTPMETHOD_DELETE:
            handle_delete(ctx);
            break;
        case HTTPMETHOD_OPTIONS:
            handle_options(ctx);
            break;
        case HTTPMETHOD_PUT:
            handle_put(ctx);
            break;
        case HTTPMETHOD_TRACE:
            handle_trace(ctx);
            break;
        default:
            send_default_answer(ctx, HTTPSTATUS_METHOD_NOT_ALLOWED, METHOD_NOT_ALLOWED_REASON);
            break;
    }
}

void HttpUrlHandler::handle_get(HttpContext& ctx) {
    send_default_answer(ctx, HTTPSTATUS_METHOD_NOT_ALLOWED, METHOD_NOT_ALLOWED_REASON);
}
void HttpUrlHandler::handle_post(HttpContext& ctx) {
    send_default_answer(ctx, HTTPSTATUS_METHOD_NOT_ALLOWED, METHOD_NOT_ALLOWED_REASON);
}
void HttpUrlHandler::handle_put(HttpContext& ctx) {
    send_default_answer(ctx, HTTPSTATUS_METHOD_NOT_ALLOWED, METHOD_NOT_ALLOWED_REASON);
}
void HttpUrlHandler::handle_delete(HttpContext& ctx) {
    send_default_answer(ctx, HTTPSTATUS_METHOD_NOT_ALLOWED, METHOD_NOT_ALLOWED_REASON);
}
void HttpUrlHandler::handle_head(HttpContext& ctx) {
    send_default_answer(ctx, HTTPSTATUS_METHOD_NOT_ALLOWED, METHOD_NOT_ALLOWED_REASON);
}
void HttpUrlHandler::handle_options(HttpContext& ctx) {
    send_default_answer(ctx, HTTPSTATUS_METHOD_NOT_ALLOWED, METHOD_NOT_ALLOWED_REASON);
}
void HttpUrlHandler::handle_trace(HttpContext& ctx) {
    send_default_answer(ctx, HTTPSTATUS_METHOD_NOT_ALLOWED, METHOD_NOT_ALLOWED_REASON);
}

void HttpUrlHandler::handle_cancel(HttpContext& ctx) { (void)ctx; }

void HttpUrlHandler::handle_request_header(HttpContext& ctx) {
    const HttpBody& body = ctx.request().body();
    body.wait();
    // A body that is incomplete or failed after the wait runs nothing and sends nothing here.
    if (body.status() == HTTPCONTENTSTATUS_COMPLETE) handle_request(ctx);
}

// The qualified call runs the base version even when a subclass overrides handle_request_header(),
// so the override is not repeated for later body pieces.
void HttpUrlHandler::handle_request_body(HttpContext& ctx) {
    HttpUrlHandler::handle_request_header(ctx);
}

// Called for the entries of a route tree when the service stops, just before the tree is cleared.
void HttpUrlHandler::cleanup() {}

int HttpUrlHandler::send_response_header(const HttpResponse2& rsp, HttpContentStatus status,
                                         HttpContext& ctx) {
    return ctx.impl()->send_header(rsp, nullptr, 0, status);
}

int HttpUrlHandler::send_response_body(const void* data, std::size_t n, HttpContentStatus status,
                                       HttpContext& ctx) {
    return ctx.impl()->send_body(data, n, status);
}

}  // namespace vorn
