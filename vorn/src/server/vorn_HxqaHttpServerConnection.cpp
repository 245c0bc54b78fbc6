// vorn_HxqaHttpServerConnection: the routed connection's request dispatch:
// request keys and log routing, the route lookup, the context and the
// service hooks around the handler, the 404 and 500 answers, the log fields
// of the response and the release of the context.
// Runs on the acceptor's loop thread only; no lock. Exceptions that escape a
// handler are caught where this class calls it.
#include "vorn/server/vorn_HxqaHttpServerConnection.h"

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <utility>

#include "vorn/http/internal/vorn_HttpCensor.h"
#include "vorn/json/vorn_JsonMemoryWriter.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/server/internal/vorn_HttpContextLink.h"
#include "vorn/server/vorn_HttpHandler.h"
#include "vorn/server/vorn_HttpService.h"
#include "vorn/server/vorn_LogEvent.h"
#include "vorn/server/vorn_WuxLogger.h"

namespace vorn {

namespace {

// Carries a connection's requests from the parsed header to the release of their context.
// on_header() settles the key, finds the handler, builds the context in m_context_slot and calls
// the handler; on_body() and on_cancel() bring later events to that same handler. Answers come
// back through send_header() and send_body(), and once the base has no request outstanding,
// end_response() completes the context and disassociate_context() drops it. m_context is null
// between requests, and code that may trigger the release first takes its own counted copy. The
// connection is itself a handler, used for paths without a route.
const char CONNECTION_SUBJECT[] = "HxqaHttpServerConnection";
const char SERVICE_CANT_RESPOND[] = "Service can't respond";
const char NO_RESPONSE_TEXT[] =
    "The handler did not respond to the request, and failed to store a reference to the "
    "context, so it will be impossible to respond later.  The framework sends an error "
    "response on behalf of the service to prevent the client from hanging.";

// A caller's key starts log lines and goes back out in a header: one that
// holds a control byte (a line break could forge log lines) is not used.
bool has_control_byte(const std::string& key) {
    // Read as unsigned char: where char is signed, a byte such as 0xC3 would be negative, fall
    // below 0x20 and get a UTF-8 key refused.
    for (unsigned char c : key)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// The event's fields as one JSON object.
std::string fields_as_json(const LogEvent& event) {
    JsonStringWriter writer;
    writer.object_begin();
    for (const auto& field : event.fields()) {
        writer.key(field.first.data(), field.first.size());
        writer << field.second;
    }
    writer.object_end();
    writer.close();
    return writer.json();
}

}  // namespace

// An exception escaping application code ends its request and leaves the
// service running.
template <class Call>
void HXQA_HttpServerConnection::call_handler(HttpContext& ctx, Call call) {
    // Callers pass their own counted copy of the context: the call may finish the response and
    // clear m_context before it throws, and handler_failed() still reads ctx.
    try {
        call();
    } catch (const std::exception& e) {
        handler_failed(ctx, e.what());
    } catch (...) {
        handler_failed(ctx, "unknown exception");
    }
}

// Service and route map may be null: then there are no hooks or logging, or every path gets the
// 404. m_send_header_called starts true, its state between requests, so a header sent before
// on_header() has run is caught.
HXQA_HttpServerConnection::HXQA_HttpServerConnection(HttpService* service,
                                                     HttpUrlHandlerMap* handler_map, uint16_t port)
    : HttpServerConnection(),
      HttpUrlHandler("HXQA_HttpServerConnection"),
      m_service(service),
      m_handler_map(handler_map),
      m_server_port(port),
      m_context(nullptr),
      m_send_header_called(true),
      m_log_to_wux(false) {
    // Requests carry credentials: the socket's input trace gives the byte
    // count only; the connection's own dump masks them.
    dump_raw_input(false);
    VORN_DEB_SUBJ(DEB_TRACE, CONNECTION_SUBJECT, "create: " << static_cast<const void*>(this));
}

HXQA_HttpServerConnection::~HXQA_HttpServerConnection() {
    VORN_DEB_SUBJ(DEB_TRACE, CONNECTION_SUBJECT,
                  _vorn_log_context_text() << "destroy: " << static_cast<const void*>(this));
    // Destroyed with its request unanswered (its acceptor goes away): the
    // handler hears of it as a cancellation, else it and the context keep
    // each other alive.
    if (m_context != nullptr && request_outstanding()) on_cancel(EPIPE);
    // Does nothing if on_cancel() has just dropped the context; otherwise it releases one whose
    // request is no longer outstanding.
    disassociate_context();
}

std::ostream& HXQA_HttpServerConnection::_vorn_log_context(std::ostream& os) const {
    if (m_context != nullptr) os << m_context->request_key() << ' ';
    return os;
}

std::string HXQA_HttpServerConnection::_vorn_log_context_text() const {
    return m_context != nullptr ? m_context->request_key() + ' ' : std::string();
}

// Also decides where the log fields go. Without the caller's header they go to this service's
// logger. With it they do so only under log_everything(); otherwise send_header() returns them to
// the caller in X-Hxqa-Log.
std::string HXQA_HttpServerConnection::take_request_key(const HttpRequest2& req) {
    std::string key;
    const bool has_logger = m_service != nullptr && m_service->logger() != nullptr;
    if (req.header().get_lower("x-hxqa-request-key", &key)) {
        // Any length, even empty; the routing is the caller's key's also when
        // the key is replaced.
        m_log_to_wux = has_logger && m_service->log_everything();
        if (!has_control_byte(key)) return key;
    } else {
        m_log_to_wux = has_logger;
    }
    key = m_service != nullptr ? m_service->allocate_request_id() : std::string();
    set_request_key(key);
    return key;
}

void HXQA_HttpServerConnection::on_header(const HttpRequest2& req, HttpContentStatus status) {
    std::string key = take_request_key(req);
    VORN_DEB_SUBJ(DEB_TRACE, CONNECTION_SUBJECT,
                  _vorn_log_context_text()
                      << key << " on_header() url: " << req.url().to_string() << " headers:\n"
                      << http_detail::CensoredHeader{req.header()});

    // No response is pending here: the base holds a pipelined request in its
    // buffer until the response before it is complete (end_response ran).
    m_send_header_called = false;
    if (m_context != nullptr) {
        VORN_ERROR(_vorn_log_context_text() << "Assertion Failed: m_context == NULL");
        // Filling the slot alone would skip the old context's on_end_request() hook and its
        // detachment from this connection.
        disassociate_context();
    }

    HttpUrlParamMap params(0);
    // The connection stands in until a route is found; its own handle_request_header() sends the
    // 404.
    HttpUrlHandler* handler = this;
    if (m_handler_map != nullptr) {
        HttpUrlHandlerMap::iterator it = m_handler_map->find(req.url().path(), params);
        if (it != m_handler_map->end()) handler = *it;
    }

    m_context = &m_context_slot.emplace(this, handler, req, std::move(key));
    m_context->set_server_port(m_server_port);
    m_context->swap_url_param_map(params);
    // Must be set before the handler runs: the default handle_request_header() reads this status
    // to decide whether the request can be handled now.
    m_context->request().body().status(status);
    if (m_service != nullptr) m_service->on_begin_request(*m_context);

    // A handler that answers at once makes end_response() empty the slot during the call; this
    // second reference keeps the context valid until on_header() returns.
    HttpContext keep_context_alive(*m_context);
    VORN_DEB_SUBJ(DEB_TRACE, CONNECTION_SUBJECT, _vorn_log_context_text() << "call handler");
    call_handler(keep_context_alive, [&] { handler->handle_request_header(keep_context_alive); });
    VORN_DEB_SUBJ(DEB_TRACE, CONNECTION_SUBJECT, _vorn_log_context_text() << "handler returned");

    // Cleared above and set again by end_response(), so true means the answer is finished and the
    // context already dropped.
    if (m_send_header_called) {
        if (m_context != nullptr)
            VORN_ERROR(_vorn_log_context_text() << "Assertion Failed: m_context == NULL");
        if (keep_context_alive.refcount() < 1)
            VORN_ERROR(_vorn_log_context_text()
                       << "Assertion Failed: keep_context_alive.refcount() >= 1");
        return;
    }
    if (m_context == nullptr) {
        VORN_ERROR(_vorn_log_context_text() << "Assertion Failed: m_context != NULL");
        return;
    }
    // More of the body is to come and on_body() will call the handler again, so an unanswered
    // request is normal here.
    if (status == HTTPCONTENTSTATUS_CONTINUE) return;
    // The slot and keep_context_alive account for 2. A handler that stored a copy to answer later
    // makes it 3 and is left alone; at exactly 2 nobody could ever answer.
    const long count = m_context->refcount();
    if (count == 2) {
        VORN_PANIC(_vorn_log_context_text()
                   << "User deferred but did not store reference to context. Returning error.");
        HttpResponse2& rsp = keep_context_alive.response();
        rsp.status(HTTPSTATUS_INTERNAL_SERVER_ERROR).reason(SERVICE_CANT_RESPOND);
        rsp.header().append_helper("Content-Type", "text/plain");
        rsp.header().append_helper("Expires", "0");
        // sizeof counts the closing NUL, which must not be sent. It works because the text is an
        // array; for a pointer it would give the pointer's size.
        rsp.body().assign(NO_RESPONSE_TEXT, sizeof(NO_RESPONSE_TEXT) - 1);
        send_own_answer(keep_context_alive);
    } else if (count < 2) {
        VORN_ERROR(_vorn_log_context_text() << "Assertion Failed: m_context->refcount() > 2");
    }
}

void HXQA_HttpServerConnection::on_body(const char* data, std::size_t length,
                                        HttpContentStatus status) {
    // Body pieces that arrive after the request was answered or cancelled are dropped.
    if (m_context == nullptr) return;
    HttpContext ctx(*m_context);
    // Set before append() stores the error status, so a reader that acts on that status already
    // finds the request cancelled.
    if (status == HTTPCONTENTSTATUS_ERROR) ctx.impl()->m_is_cancelled = true;
    HttpBody& body = ctx.request().body();
    // Asked before append(), because the new piece may let a waiting thread go on.
    const bool waited_on = body.streamed();
    body.append(data != nullptr ? data : "", length, status);
    // Whoever streams the body gets the piece from it. Calling the handler too could run the
    // default handle_request() a second time for one request.
    if (waited_on) return;
    HttpUrlHandler* handler = ctx.handler();
    if (handler != nullptr) call_handler(ctx, [&] { handler->handle_request_body(ctx); });
}

void HXQA_HttpServerConnection::on_cancel(int err) {
    (void)err;  // the base reports the close; the request just ends
    VORN_DEB_SUBJ(DEB_TRACE, CONNECTION_SUBJECT, _vorn_log_context_text() << "on_cancel()");
    if (m_context == nullptr) return;
    HttpContext ctx(*m_context);
    ctx.impl()->m_is_cancelled = true;
    HttpUrlHandler* handler = ctx.handler();
    if (handler != nullptr) call_handler(ctx, [&] { handler->handle_cancel(ctx); });
    // Comes after the handler, which still finds the context attached while it cancels. If the
    // handler's call already ended the request, this does nothing.
    disassociate_context();
}

// Answers as soon as the header is in, without the base version's wait for the body.
void HXQA_HttpServerConnection::handle_request_header(HttpContext& ctx) {
    VORN_WARN(ctx.request_key() << " on port: " << m_server_port << " no handler for path: "
                                << ctx.request().url().path() << " returning HTTP 404");
    HttpResponse2& rsp = ctx.response();
    rsp.status(HTTPSTATUS_NOT_FOUND).reason("NOT FOUND");
    rsp.header().append_helper("Content-Type", "text/plain");
    rsp.header().append_helper("Expires", "0");
    send_own_answer(ctx);
}

void HXQA_HttpServerConnection::send_own_answer(HttpContext& ctx) {
    // Going through the handler lets its own send_response_header() take part in answers that it
    // did not start.
    HttpUrlHandler* handler = ctx.handler();
    if (handler != nullptr)
        handler->send_response_header(ctx.response(), HTTPCONTENTSTATUS_COMPLETE, ctx);
    else
        ctx.impl()->send_header(ctx.response(), nullptr, 0, HTTPCONTENTSTATUS_COMPLETE);
}

void HXQA_HttpServerConnection::handler_failed(HttpContext& ctx, const char* what) {
    HttpUrlHandler* handler = ctx.handler();
    // A null handler casts to null, so a context without one ends up as "(none)" below.
    HttpAsyncHandler* async = dynamic_cast<HttpAsyncHandler*>(handler);
    const char* name = async != nullptr     ? async->name()
                       : handler != nullptr ? handler->name().c_str()
                                            : "(none)";
    VORN_ERROR(ctx.request_key() << " handler " << name << " threw: " << what);
    // An answer through a loop handler also schedules its deletion; a pool
    // handler's slots must not run on this thread, so it is bypassed.
    const bool through_handler = async != nullptr && async->is_async();
    // A 500 is possible only while no header is out. After that the status is fixed, so the body
    // is ended with an error instead; with no connection left, the exception is just logged.
    if (!ctx.header_sent()) {
        ctx.response().status(HTTPSTATUS_INTERNAL_SERVER_ERROR).reason(SERVICE_CANT_RESPOND);
        if (through_handler)
            ctx.send_response();
        else
            ctx.impl()->send_header(ctx.response(), nullptr, 0, HTTPCONTENTSTATUS_COMPLETE);
    } else if (ctx.impl()->m_conn != nullptr) {
        if (through_handler)
            ctx.send_body(nullptr, 0, HTTPCONTENTSTATUS_ERROR);
        else
            ctx.impl()->send_body(nullptr, 0, HTTPCONTENTSTATUS_ERROR);
    }
}

int HXQA_HttpServerConnection::send_header(const HttpResponse2& rsp, const void* data,
                                           std::size_t length, HttpContentStatus status,
                                           void* opaque) {
    (void)opaque;
    // True from end_response() until the next on_header(): a header sent in that time belongs to
    // no request, and the process exits.
    if (m_send_header_called) {
        VORN_PANIC(_vorn_log_context_text() << "Contract violated: you cannot call "
                                               "connection.send_header() twice on the same "
                                               "connection!");
        std::exit(1);
    }
    // Reached after a cancellation, which drops the context but leaves m_send_header_called false:
    // the caller gets an error code, not the exit above.
    if (m_context == nullptr) {
        VORN_ERROR("Assertion Failed: m_context");
        return 32;
    }
    // rsp is often the context's own response, and end_response() below empties the slot; this
    // copy keeps it valid until the return.
    HttpContext ctx(*m_context);
    // The response is the sender's; its log header is added on the way out.
    HttpResponse2& out = const_cast<HttpResponse2&>(rsp);
    if (m_log_to_wux) {
        LogEvent& event = *ctx.event_log();
        const int code = rsp.status();
        // A code outside 100 to 599 is logged as 599: 404 stays 404, while 0 and 700 both become
        // 599.
        event["rspCode"] = JsonValue(static_cast<int64_t>(code >= 100 && code <= 599 ? code : 599));
        event["rspReason"] = JsonValue(rsp.reason());
        // Counts only what leaves with the header: 200 bytes of data and a 50-byte body give 250.
        // Later send_body() pieces are not included.
        event["rspContentLength"] = JsonValue(static_cast<uint64_t>(length + rsp.body().size()));
        std::ostringstream version;
        version << (rsp.version() != HTTPVERSION_UNDEFINED ? rsp.version() : ctx.request_version());
        event["rspHttpVer"] = JsonValue(version.str());
    } else {
        // Ownership moves here, so the event is freed on return even when it has no fields and no
        // header is added.
        std::unique_ptr<HttpLogEvent> event(ctx.release_log());
        if (event && !event->fields().empty())
            out.header().set_helper("X-Hxqa-Log", fields_as_json(*event));
    }
    // Runs before the send, so the hook can still change the response; the fields logged above
    // show it as it was before the hook.
    if (m_service != nullptr) m_service->on_begin_response(ctx, out);
    const int rc = HttpServerConnection::send(rsp, data, length, status);
    // Any failure except 22 marks the request cancelled; the caller gets the code either way.
    if (rc != 0 && rc != 22) ctx.impl()->m_is_cancelled = true;
    // After a header with more body to come the request stays outstanding, and send_body() ends it
    // later.
    if (!request_outstanding()) end_response();
    return rc;
}

int HXQA_HttpServerConnection::send_body(const void* data, std::size_t length,
                                         HttpContentStatus status) {
    const int rc = HttpServerConnection::send_body(data, length, status);
    // Tested after the send, since the context may be released while the base sends.
    if (m_context == nullptr) {
        if (!request_outstanding()) VORN_ERROR("Assertion Failed: m_context");
        return rc;
    }
    if (rc != 0 && rc != 22) m_context->impl()->m_is_cancelled = true;
    if (!request_outstanding()) end_response();
    return rc;
}

void HXQA_HttpServerConnection::end_response() {
    if (m_context == nullptr) return;
    HttpContext ctx(*m_context);
    // Set before the hooks, so they see a completed request: on_end_response() first, then
    // on_end_request() and the log entry. A cancelled request skips this method and gets only the
    // last two.
    ctx.impl()->m_is_complete = true;
    if (m_service != nullptr) m_service->on_end_response(ctx);
    disassociate_context();
    m_send_header_called = true;
}

void HXQA_HttpServerConnection::disassociate_context() {
    // Makes a repeated call harmless, so the hook and the log entry run once per context.
    if (m_context == nullptr) return;
    if (m_service != nullptr) {
        m_service->on_end_request(*m_context);
        // Logged after the hook, so fields that it adds are included. The logger is looked up
        // again because the service's _cleanup() may have deleted it since the key was taken.
        if (m_log_to_wux && m_service->logger() != nullptr) m_service->logger()->log(*m_context);
    }
    // A handler's stored copy can outlive this connection, so the link is cut before the slot lets
    // go. m_context points into the slot and is cleared first.
    detail::detach_context_connection(*m_context->impl());
    m_context = nullptr;
    m_context_slot.reset();
}

// The service and route map are kept as plain pointers and handed to each new connection, so both
// must outlive the connections made here.
HttpServerConnCreator::HttpServerConnCreator(HttpService* service, HttpUrlHandlerMap* handler_map,
                                             uint16_t port, EmptyCB empty_cb)
    : TcpConnectionCreator<HXQA_HttpServerConnection>(std::move(empty_cb)),
      m_service(service),
      m_handler_map(handler_map),
      m_port(port) {}

HXQA_HttpServerConnection* HttpServerConnCreator::make_connection() {
    return new HXQA_HttpServerConnection(m_service, m_handler_map, m_port);
}

}  // namespace vorn
