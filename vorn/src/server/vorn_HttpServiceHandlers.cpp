// vorn_HttpServiceHandlers: the route entry that authenticates a request as
// its registration demands and makes the request's handler with the
// registration's factory, and the service's own routes ("/checkstatus",
// "/_/:command": status, connection count, connection dump, shut-down).
// Loop thread only; reads the acceptors and their connections without a
// lock. Must not: print a request other than through HttpRequestPrinter
// (credentials stay censored), or serve the shut-down and connection dump to
// a peer off the loopback interface unless the service names an
// authentication kind for them.
#include "vorn/server/vorn_HttpServiceHandlers.h"

#include <sstream>

#include "vorn/log/vorn_Logger.h"
#include "vorn/server/vorn_HttpContext.h"
#include "vorn/server/vorn_HxqaHttpServerConnection.h"
#include "vorn/server/vorn_TcpServer3Impl.h"
#include "vorn/sys/vorn_sys_addr.h"
#include "vorn/text/vorn_PrintTime.h"

namespace vorn {

namespace {

// Sent with sizeof minus one, so the terminating NUL stays off the wire: the array holds 4 bytes
// and the body is 3.
const char kFwStatusBody[] = "OK\n";

// The result of get is ignored: flag starts as false, and that is what the caller sees when get
// stores nothing.
bool fw_query_flag(const HttpContext& ctx, const char* name) {
    bool flag = false;
    ctx.request().query_map().get<bool>(name, &flag);
    return flag;
}

// One line of the connection dump for `conn` of `server`.
void fw_print_connection(std::ostream& os, std::size_t line, const HttpService::HttpServer& server,
                         const HXQA_HttpServerConnection& conn, bool detail, bool header,
                         bool body) {
    os << "req #" << line << " id:" << conn.get_id() << " peer_name:" << conn.peer_name()
       << " request_outstanding:" << (conn.request_outstanding() ? 1 : 0);
    if (detail) {
        os << " server_local_addr_port:" << server.local_address() << ":" << server.local_port()
           << " last_read:" << conn.last_read() << " last_write: " << conn.last_write()
           << " last_read_activity:" << conn.last_read_activity()
           << " last_write_activity:" << conn.last_write_activity()
           << " dead:" << (conn.dead() ? 1 : 0) << " pending:" << (conn.pending() ? 1 : 0)
           << " read_set:" << (conn.read_set() ? 1 : 0)
           << " write_set:" << (conn.write_set() ? 1 : 0);
    }
    // A connection may have no current request. The line then falls back to last_request, so the
    // pointer must be tested before any of the context's fields are printed.
    const HttpContext* ctx = conn.current_request();
    if (ctx != nullptr) {
        // The microsecond part is divided by 1000 to give print_time milliseconds: 250000 becomes
        // 250.
        os << " timestamp:"
           << print_time(ctx->request_tstamp(), static_cast<int>(ctx->request_tstamp_us() / 1000))
           << " reqkey:" << ctx->request_key() << " clientip:" << ctx->client_ip()
           << " serverport:" << ctx->server_port() << " cancelled:" << (ctx->is_cancelled() ? 1 : 0)
           << " " << HttpRequestPrinter(ctx->request()).header(header).body(body);
    } else {
        os << " NULL CONTEXT, last request: "
           << HttpRequestPrinter(conn.last_request()).header(header).body(body);
    }
    os << "\n";
}

}  // namespace

// ---------------------------------------------------------------------------
// FactoryHandler

FactoryHandler::FactoryHandler(HttpService* service, const HttpHandlerRegistration& reg,
                               HttpHandlerFactory factory)
    : HttpUrlHandler("FactoryUrlHandler"), m_service(service), m_reg(reg) {
    // The registration's own factory wins; the argument only fills a gap. m_reg is this object's
    // copy, so the caller's registration is not changed.
    if (m_reg.m_factory == nullptr) m_reg.m_factory = factory;
}

FactoryHandler::~FactoryHandler() {}

// The object frees itself, so it must have been made with new and must not be touched after this
// call.
void FactoryHandler::cleanup() { delete this; }

// Runs in a fixed order: settle the identity, make the handler, attach it to the context, then
// start it. Each early return leaves the later steps undone, so no handler is made for a caller
// who was refused.
void FactoryHandler::handle_request_header(HttpContext& ctx) {
    if (m_reg.m_auth != HTTPAUTHTYPE_UNDEFINED &&
        ctx.request().principal().auth_type() == HTTPAUTHTYPE_UNDEFINED) {
        // When set_principal returns false it has already sent the 401, so nothing more may be
        // sent here.
        if (m_service == nullptr || !m_service->set_principal(m_reg, ctx)) return;
    }
    HttpAsyncHandler* handler =
        m_reg.m_factory != nullptr ? m_reg.m_factory(ctx, m_reg.m_route) : nullptr;
    if (handler == nullptr) {
        VORN_ERROR("no handler made for route " << m_reg.m_route);
        // The factory may have answered the request itself before returning null; a second header
        // must not follow the first.
        if (!ctx.header_sent())
            ctx.send_error(HTTPSTATUS_INTERNAL_SERVER_ERROR, "Service can't respond");
        return;
    }
    // Answered (or abandoned) while the handler was being made.
    if (ctx.impl()->m_conn == nullptr) {
        // The handler has not been attached to the context yet, so this is the last place that
        // holds it and it must be freed here.
        delete handler;
        return;
    }
    ctx.handler(handler);
    if (ctx.request().body().streamed()) {
        // A handler on a route with a streamed body must also derive from apc: the reference cast
        // throws std::bad_cast otherwise. It is scheduled instead of being called directly as
        // below.
        dynamic_cast<apc&>(*handler).schedule();
        return;
    }
    handler->handle_request_header(handler->context());
}

// ---------------------------------------------------------------------------
// FrameworkHandler

FrameworkHandler::FrameworkHandler(const HttpContext& ctx) : HttpAsyncHandler(ctx) {}

void FrameworkHandler::on_get() {
    HttpContext& ctx = context();
    // Set before the dispatch, because the branches below send the response.
    ctx.response().header().append("Content-Type", "text/plain").append("Expires", "0");
    std::string command;
    // The command is matched case-sensitively, while the path compared when there is no command
    // ignores case: "/CheckStatus" is served, but the command "Status" gets a 400.
    if (ctx.get_url_param("command", &command)) {
        if (command == "checkstatus" || command == "status")
            on_status();
        else if (command == "connections")
            on_connections();
        else if (command == "shutdown")
            on_shutdown();
        else if (command == "stats")
            on_stats();
        else
            ctx.send_error(HTTPSTATUS_BAD_REQUEST, "uknown command");
        return;
    }
    if (strcasecmp(ctx.request().url().path().c_str(), "/checkstatus") == 0)
        on_status();
    else
        ctx.send_error(HTTPSTATUS_BAD_REQUEST, "missing command");
}

void FrameworkHandler::on_status() {
    HttpContext& ctx = context();
    // Must come before send_body, which completes the response.
    if (fw_query_flag(ctx, "close")) ctx.response().header().set_connection_close();
    ctx.send_body(kFwStatusBody, sizeof(kFwStatusBody) - 1, HTTPCONTENTSTATUS_COMPLETE);
}

void FrameworkHandler::on_stats() {
    std::size_t count = 0;
    // Sums over all servers, so two holding 3 and 4 connections report 7. Without a service the
    // count stays 0.
    if (HttpService* svc = service())
        for (const HttpService::HttpServer* server : svc->servers()) count += server->size();
    const std::string body = "connection count : " + std::to_string(count) + "\n";
    context().send_body(body.data(), body.size(), HTTPCONTENTSTATUS_COMPLETE);
}

void FrameworkHandler::on_connections() {
    if (!admin_allowed()) return;
    HttpContext& ctx = context();
    const bool detail = fw_query_flag(ctx, "detail");
    const bool header = fw_query_flag(ctx, "header");
    const bool body = fw_query_flag(ctx, "body");
    std::ostringstream os;
    std::size_t line = 0;
    // service() needs no null test here, since admin_allowed refuses when there is none. The line
    // number runs on across servers: if the first has 2 connections, the second starts at #3.
    for (HttpService::HttpServer* server : service()->servers())
        for (HXQA_HttpServerConnection* conn : *server)
            fw_print_connection(os, ++line, *server, *conn, detail, header, body);
    const std::string text = os.str();
    ctx.send_body(text.data(), text.size(), HTTPCONTENTSTATUS_COMPLETE);
}

void FrameworkHandler::on_shutdown() {
    if (!admin_allowed()) return;
    HttpContext& ctx = context();
    VORN_INFO(ctx.request_key() << " recvd a shutdown command from the framework handler\n");
    // Tested first so that the URL and the request are not turned into text when this level is
    // off. The body is left out.
    if (Logger::pass_minimum_log_setting_p(VORN_LOG_ALL))
        VORN_LOG(VORN_LOG_ALL, ctx.request_key()
                                   << " " << ctx.request().url().to_string() << "\n"
                                   << HttpRequestPrinter(ctx.request()).body(false) << "\n");
    // The reply is sent after on_terminate returns, so the context must still be usable at that
    // point.
    service()->on_terminate("", "TERMINATE.HANDLER", "");
    ctx.send_response();
}

// True means the caller may go on and send its answer. False means a refusal, 401 or 403, has
// already been sent, so the caller must only return.
bool FrameworkHandler::admin_allowed() {
    HttpContext& ctx = context();
    HttpService* svc = service();
    if (svc != nullptr && svc->admin_auth() != HTTPAUTHTYPE_UNDEFINED) {
        if (ctx.request().principal().auth_type() != HTTPAUTHTYPE_UNDEFINED) return true;
        // A temporary registration carries the service's admin kinds into set_principal, which
        // then checks the request as it would for a route and sends the 401 itself on failure.
        HttpHandlerRegistration reg(ctx.request().url().path());
        reg.auth(svc->admin_auth());
        return svc->set_principal(reg, ctx);
    }
    const unsigned ip = svc != nullptr ? svc->framework_peer_ip(ctx) : 0;
    if ((ip >> 24) == 127) return true;
    VORN_WARN("refused " << ctx.request().url().path() << " to peer " << sys_ip_to_string(ip)
                         << ": served to loopback peers only");
    ctx.send_error(HTTPSTATUS_FORBIDDEN, "FORBIDDEN");
    return false;
}

}  // namespace vorn
