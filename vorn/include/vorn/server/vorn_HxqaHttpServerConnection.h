// vorn_HxqaHttpServerConnection: the routed server connection of the HTTP
// service, one per accepted socket. It gives every request a request key
// (the caller's when well formed, else a new one from the service), refuses
// a request sent while the previous answer is pending (400), looks the path
// up in its port's route map, makes the request's context and calls the
// service's hooks and the route's handler; it answers 404 for paths without
// a route (as its own handler) and 500 when a handler neither answered nor
// kept the context. When an answer is complete it hands the request's log
// event to the log shipper, or returns its fields in "X-Hxqa-Log", and drops
// its reference to the context.
//
// Owns: one reference to the current request's context. Not owned: the
// service, the route map. Threads: the acceptor's loop thread only, no lock;
// a pool handler's writes reach it through the loop. An exception that
// escapes a handler called from here is caught here: ERROR, then 500 when
// nothing was sent, else the connection closes.
// Must not: be called from a worker thread; send a header with no response
// pending (a framework fault: PANIC and exit status 1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "vorn/server/vorn_HttpContext.h"
#include "vorn/server/vorn_HttpServerConnection.h"
#include "vorn/server/vorn_HttpUrlHandler.h"
#include "vorn/server/vorn_TcpConnectionCreator.h"
#include "vorn/server/vorn_TcpServer3.h"

namespace vorn {

class HttpService;

class HXQA_HttpServerConnection : public HttpServerConnection, public HttpUrlHandler {
public:
    HXQA_HttpServerConnection(HttpService* service, HttpUrlHandlerMap* handler_map, uint16_t port);
    // A context still attached is released (on_end_request, log hand-off).
    ~HXQA_HttpServerConnection() override;

    // Paths without a route: 404 "NOT FOUND".
    void handle_request_header(HttpContext& ctx) override;

    // The context state's writes. With no response pending: PANIC and exit
    // status 1. Results are the base connection's; any other than 0 and 22
    // marks the context cancelled.
    int send_header(const HttpResponse2& rsp, const void* data, std::size_t length,
                    HttpContentStatus status, void* opaque);
    int send_body(const void* data, std::size_t length, HttpContentStatus status);

    // Ends the connection's part in the current request: on_end_request, the
    // log hand-off, and the context no longer reaches this connection.
    void disassociate_context();

    const HttpContext* current_request() const { return m_context; }
    // The request being read or last read (the connection dump prints it
    // when no context is attached).
    const HttpRequest2& last_request() const { return m_req; }
    HttpService* service() const { return m_service; }
    uint16_t server_port() const { return m_server_port; }
    // The current request's key and a blank, or nothing.
    std::ostream& _vorn_log_context(std::ostream& os) const;

protected:
    void on_header(const HttpRequest2& req, HttpContentStatus status) override;
    void on_body(const char* data, std::size_t length, HttpContentStatus status) override;
    void on_cancel(int err) override;

private:
    // The request key for `req`: the caller's when well formed, else a new
    // one written into the request. Settles m_log_to_wux.
    std::string take_request_key(const HttpRequest2& req);
    // Answers `rsp` of ctx complete through the context's handler.
    void send_own_answer(HttpContext& ctx);
    // The response is complete: hooks, hand-off, release.
    void end_response();
    // Calls a handler; an exception escaping it goes to handler_failed.
    template <class Call>
    void call_handler(HttpContext& ctx, Call call);
    // Sends a 500 (nothing sent yet) or closes after an exception escaped a
    // handler.
    void handler_failed(HttpContext& ctx, const char* what);
    std::string _vorn_log_context_text() const;

    HttpService* m_service;
    HttpUrlHandlerMap* m_handler_map;
    uint16_t m_server_port;
    // The current request's handle, null between requests; it lives in
    // m_context_slot, so a request costs no allocation for the handle.
    HttpContext* m_context;
    std::optional<HttpContext> m_context_slot;
    bool m_send_header_called;
    bool m_log_to_wux;
};

// The acceptor's connection factory: one routed connection per accepted
// socket, on the port's route map.
class HttpServerConnCreator : public TcpConnectionCreator<HXQA_HttpServerConnection> {
public:
    HttpServerConnCreator(HttpService* service, HttpUrlHandlerMap* handler_map, uint16_t port,
                          EmptyCB empty_cb = EmptyCB());

protected:
    HXQA_HttpServerConnection* make_connection() override;

private:
    HttpService* m_service;
    HttpUrlHandlerMap* m_handler_map;
    uint16_t m_port;
};

typedef TcpServer3<HXQA_HttpServerConnection, HttpServerConnCreator> HttpServer;

}  // namespace vorn
