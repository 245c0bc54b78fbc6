// vorn_HttpServiceHandlers: the route entry that the HTTP service stores for
// every registered route (FactoryHandler: establishes the caller as the
// registration demands, then makes the request's own handler with the
// registration's factory and starts it on the loop or queues it on the
// worker pool), the ready-made factory hxqa_handler_factory<T>, and the
// service's own per-request handler for "/checkstatus" and "/_/:command"
// (FrameworkHandler: health check, connection count, connection dump and
// remote shut-down, in plain text).
//
// Owns: a FactoryHandler its registration copy; it lives as long as its
// route: it deletes itself in cleanup() when the service clears its route
// trees, and unregister_handler deletes it through the base's virtual
// destructor. A FrameworkHandler lives for one GET. Threads: the loop's
// owner thread only. Must not: serve "/_/shutdown" or
// "/_/connections" to a peer off the loopback interface unless the service
// names an authentication kind for them.
#pragma once

#include <string>

#include "vorn/server/vorn_HttpHandler.h"
#include "vorn/server/vorn_HttpService.h"
#include "vorn/server/vorn_HttpUrlHandler.h"

namespace vorn {

class FactoryHandler : public HttpUrlHandler {
public:
    // Takes a copy of `reg`; `factory` serves when `reg` carries none.
    FactoryHandler(HttpService* service, const HttpHandlerRegistration& reg,
                   HttpHandlerFactory factory);
    ~FactoryHandler() override;

    void handle_request_header(HttpContext& ctx) override;
    // Deletes the entry: the service's way of dropping a route.
    void cleanup() override;

    const HttpHandlerRegistration& registration() const { return m_reg; }

private:
    HttpService* m_service;
    HttpHandlerRegistration m_reg;
};

// A factory that makes a T from the request's context; the route is unused.
template <class T>
HttpAsyncHandler* hxqa_handler_factory(const HttpContext& ctx, const std::string& route) {
    (void)route;
    return new T(ctx);
}

class FrameworkHandler : public HttpAsyncHandler {
public:
    FrameworkHandler(const HttpContext& ctx);

    void on_get() override;

    void on_status();
    void on_connections();
    void on_stats();
    void on_shutdown();

private:
    // The shut-down and connection-dump routes: true when the caller may
    // use them, else the request has been answered (403 or 401).
    bool admin_allowed();
};

}  // namespace vorn
