// vorn_HttpUrlHandler: the base of everything a route map can hold and a
// routed server connection can hand a request to: route entries, the
// per-request handlers and the routed connection itself (its own handler for
// paths without a route). It fixes how a request reaches a handler (header,
// more body, cancellation), the method dispatch with its default answers
// (405, and 411 for a POST over HTTP/1.0 without a usable Content-Length),
// and the two operations through which an answer leaves (header, body).
//
// Owns: its name only; everything about a request lives in the HttpContext
// passed to each call. Threads: the base takes no lock; the connection calls
// it on its loop thread, and sending from another thread is the business of
// the derived handler classes. Must not: keep per-request state.
#pragma once

#include <cstddef>
#include <string>

#include "vorn/http/vorn_HttpResponse2.h"
#include "vorn/http/vorn_HttpUtils.h"
#include "vorn/server/vorn_UrlMap.h"

namespace vorn {

class HttpContext;

class HttpUrlHandler {
public:
    HttpUrlHandler(const char* name);
    virtual ~HttpUrlHandler();
    HttpUrlHandler(const HttpUrlHandler&) = delete;
    HttpUrlHandler& operator=(const HttpUrlHandler&) = delete;

    const std::string& name() const { return m_name; }

    // A POST over HTTP/1.0 needs a Content-Length that is not negative;
    // false after answering 411. Every other request is valid.
    virtual bool validate_request(HttpContext& ctx);
    // Validates, then calls the operation of the request's method; 405 for
    // any other method.
    virtual void handle_request(HttpContext& ctx);
    // Each answers 405 "METHOD NOT ALLOWED".
    virtual void handle_get(HttpContext& ctx);
    virtual void handle_post(HttpContext& ctx);
    virtual void handle_put(HttpContext& ctx);
    virtual void handle_delete(HttpContext& ctx);
    virtual void handle_head(HttpContext& ctx);
    virtual void handle_options(HttpContext& ctx);
    virtual void handle_trace(HttpContext& ctx);
    // The request was abandoned. Nothing by default.
    virtual void handle_cancel(HttpContext& ctx);
    // Header arrived / more body arrived: waits for a body another thread
    // fills, then handle_request once the body is complete.
    virtual void handle_request_header(HttpContext& ctx);
    virtual void handle_request_body(HttpContext& ctx);
    // The service clears its route trees. Nothing by default; an entry the
    // route map owns deletes itself here.
    virtual void cleanup();
    // The context state's send_header (no body data) and send_body; the
    // framework's error numbers (0 success).
    virtual int send_response_header(const HttpResponse2& rsp, HttpContentStatus status,
                                     HttpContext& ctx);
    virtual int send_response_body(const void* data, std::size_t n, HttpContentStatus status,
                                   HttpContext& ctx);

protected:
    // The context's response gets `status` and `reason` and goes out
    // complete without body: through the context's current handler when it
    // has one, else through the context state.
    static void send_default_answer(HttpContext& ctx, HttpStatus status, const char* reason);

private:
    const std::string m_name;
};

// One route map of handlers per listening port.
typedef UrlMap<HttpUrlHandler*> HttpUrlHandlerMap;

}  // namespace vorn
