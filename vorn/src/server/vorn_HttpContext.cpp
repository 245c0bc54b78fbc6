// vorn_HttpContext: the request context's shared state and its handle:
// construction from a parsed request (key, chain, client address, arrival
// time, log event), the once-only response header, the refusal of sends
// after the connection let go, and the reference count.
// The count is changed on any thread; everything else on the connection's
// loop thread. The last handle deletes the state on the thread that drops it.
#include "vorn/server/vorn_HttpContext.h"

#include <mutex>
#include <utility>

#include "vorn/log/vorn_Logger.h"
#include "vorn/server/internal/vorn_HttpContextLink.h"
#include "vorn/server/vorn_HttpService.h"
#include "vorn/server/vorn_HttpUrlHandler.h"
#include "vorn/server/vorn_HxqaHttpServerConnection.h"
#include "vorn/server/vorn_LogEvent.h"
#include "vorn/server/vorn_WuxLogger.h"
#include "vorn/service/internal/vorn_Service2Rep.h"

namespace vorn {

namespace {

// Keeps one request's state alive for as long as a handle refers to it and routes its answer to
// the connection. Handles share one Impl through a count: copying calls acquire(), and the handle
// that gets true from release() deletes it. A public send goes to the handler when one is set,
// otherwise straight to Impl, which writes through m_conn. detach_context_connection() clears
// m_conn under conn_link_lock(); sends that reach Impl then fail with 32, while the key, request
// and log event stay readable. Service lookups then fall back to the process's default service.
const char CONTEXT_SUBJECT[] = "HttpContext";
// Made once: a name passed as a literal would be a new text per request.
const std::string& context_key_header() {
    static const std::string name("X-Hxqa-Request-Key");
    return name;
}
const std::string& context_chain_header() {
    static const std::string name("X-Hxq-Chain-Id");
    return name;
}

// Changed in the constructor and destructor of Impl, so copies of a handle do not add to it.
// Relaxed order is enough, as the number guards no other data.
std::atomic<long> g_live_contexts(0);

// Guards m_conn against its cut while another thread copies the peer name.
std::mutex& conn_link_lock() {
    static std::mutex* lock = new std::mutex();  // never destroyed: used at exit
    return *lock;
}

// First of the forwarding headers present (even empty), else the peer.
std::string client_address(const HttpRequest2& req, const HXQA_HttpServerConnection* conn) {
    // Tried in this order, and the text is returned without splitting a list. With no such header
    // and no connection the address is empty.
    static const char* const forwarding[] = {"x-forwarded-for", "orig-client-addr",
                                             "x-orig-client-addr"};
    std::string value;
    for (const char* name : forwarding)
        if (req.header().get_lower(name, &value)) return value;
    return conn != nullptr ? conn->peer_name() : std::string();
}

}  // namespace

// Copies the key and delegates, so the initialisation is written once, in the constructor that
// moves.
HttpContext::Impl::Impl(HXQA_HttpServerConnection* conn, HttpUrlHandler* handler,
                        const HttpRequest2& req, const std::string& request_key)
    : Impl(conn, handler, req, std::string(request_key)) {}

// The count starts at 1, which belongs to the handle that calls new, so that handle must not
// acquire() as well. conn may be null: the version then stays undefined and the client address can
// come from a header alone.
HttpContext::Impl::Impl(HXQA_HttpServerConnection* conn, HttpUrlHandler* handler,
                        const HttpRequest2& req, std::string&& request_key)
    : m_conn(conn),
      m_handler(handler),
      m_req(req),
      m_url_param_map(0),
      m_req_key(std::move(request_key)),
      m_req_tstamp(0),
      m_ref_count(1),
      m_request_version(HTTPVERSION_UNDEFINED),
      m_req_tstamp_us(0),
      m_server_port(0),
      m_header_sent(false),
      m_is_cancelled(false),
      m_is_complete(false) {
    m_rsp.version(HTTPVERSION_11).status(HTTPSTATUS_OK).reason("OK");
    // Reads m_req_key because request_key has been moved from. The response gets this key in any
    // case, while m_req keeps a key header it arrived with, so the two can differ.
    m_rsp.header().set_helper(context_key_header(), m_req_key);
    if (!req.header().exists(context_key_header()))
        m_req.header().set_helper(context_key_header(), m_req_key);

    req.header().get_lower("x-hxq-chain-id", &m_chain_id);
    if (append_to_list(&m_chain_id, m_req_key, AppendToListConfig()) != 0)
        m_req.header().set_helper(context_chain_header(), m_chain_id);

    unsigned int usecs = 0;
    // Must come before create_log(), which copies both parts of the arrival time into the event.
    sys_gettimeofday(&m_req_tstamp, &usecs);
    m_req_tstamp_us = usecs;
    if (conn != nullptr) m_request_version = conn->request_version();

    // Not Service2::get_default(): this runs on the loop thread, which must
    // not wait for vorn_global_lock_r (see vorn_HttpContextLink.h).
    HttpService* service = conn != nullptr ? conn->service() : detail::process_http_service();
    if (service != nullptr && service->logger() != nullptr) {
        // Without a logger no event is made here; event_log() makes one on demand, with the same
        // arrival time but without the source fields.
        HttpLogEvent* event = create_log();
        event->source(service->hostname());
        // Always the default port, whether or not it is listened on yet.
        event->source_host(service->hostname() + ":" + std::to_string(service->default_port()));
    }

    m_client_ip = client_address(req, conn);
    g_live_contexts.fetch_add(1, std::memory_order_relaxed);
    VORN_DEB_SUBJ(DEB_TRACE, CONTEXT_SUBJECT, "++++ creating context " << m_req_key);
}

HttpContext::Impl::~Impl() {
    g_live_contexts.fetch_sub(1, std::memory_order_relaxed);
    VORN_DEB_SUBJ(DEB_TRACE, CONTEXT_SUBJECT, "++++ destroying context " << m_req_key);
}

// The caller must already hold a reference, since a count that has reached 0 has its deletion
// under way.
HttpContext::Impl* HttpContext::Impl::acquire() {
    const long before = m_ref_count.fetch_add(1);
    VORN_DEB_SUBJ(DEB_TRACE, CONTEXT_SUBJECT,
                  m_req_key << " aquire oref: " << before << " ref: " << before + 1);
    return this;
}

bool HttpContext::Impl::release() {
    VORN_DEB_SUBJ(DEB_TRACE, "HTTP.CONTEXT", "++++ HttpContext destructor");
    // fetch_sub gives the count before the change: with two handles the calls see 2 and 1, and the
    // one that sees 1 must delete.
    const long before = m_ref_count.fetch_sub(1);
    VORN_DEB_SUBJ(DEB_TRACE, CONTEXT_SUBJECT,
                  m_req_key << " release oref: " << before << " ref: " << before - 1);
    return before == 1;
}

int HttpContext::Impl::send_header(const HttpResponse2& rsp, const void* body, std::size_t len,
                                   HttpContentStatus status) {
    VORN_DEB_SUBJ(DEB_TRACE, CONTEXT_SUBJECT, m_req_key << " send_header");
    if (m_header_sent) {
        VORN_PANIC(m_req_key << " invariant violated: send_header() "
                             << " called twice, dropping response");
        return 22;
    }
    // Set before the connection is looked at, so an attempt that fails with 32 also uses up the
    // one header, and a later send_header() returns 22.
    m_header_sent = true;
    if (m_conn == nullptr) {
        VORN_WARN(m_req_key << " send_header() after connection was closed.");
        return 32;
    }
    return m_conn->send_header(rsp, body, len, status, this);
}

int HttpContext::Impl::send_body(const void* data, std::size_t len, HttpContentStatus status) {
    // With no header out yet, the stored m_rsp goes out with this data and status in one call, as
    // 200 unless it was changed.
    if (!m_header_sent) return send_header(m_rsp, data, len, status);
    if (m_conn == nullptr) {
        VORN_WARN(m_req_key << " send_body() after connection was closed.");
        return 32;
    }
    return m_conn->send_body(data, len, status);
}

// The pointer refers to the text inside the map and must not outlive the entry. Null means the
// name is absent, which differs from an empty value.
const std::string* HttpContext::Impl::find_url_param(const std::string& name) const {
    auto it = m_url_param_map.find(name);
    return it != m_url_param_map.end() ? &it->second : nullptr;
}

// Replaces and deletes an event made earlier, so pointers to that one become invalid.
HttpLogEvent* HttpContext::Impl::create_log() {
    m_log_message.reset(new HttpLogEvent());
    m_log_message->tstamp(m_req_tstamp, m_req_tstamp_us);
    return m_log_message.get();
}

HttpContext::HttpContext(HXQA_HttpServerConnection* conn, HttpUrlHandler* handler,
                         const HttpRequest2& req, const std::string& request_key)
    : m_impl(new Impl(conn, handler, req, request_key)) {}

HttpContext::HttpContext(HXQA_HttpServerConnection* conn, HttpUrlHandler* handler,
                         const HttpRequest2& req, std::string&& request_key)
    : m_impl(new Impl(conn, handler, req, std::move(request_key))) {}

HttpContext::HttpContext(const HttpContext& other) : m_impl(other.m_impl->acquire()) {}

HttpContext& HttpContext::operator=(const HttpContext& other) {
    if (m_impl == other.m_impl) return *this;
    Impl* old = m_impl;
    // The new reference is taken before the old one is given up, and m_impl already points to the
    // new state when the old one is deleted.
    m_impl = other.m_impl->acquire();
    if (old != nullptr && old->release()) delete old;
    return *this;
}

HttpContext::~HttpContext() {
    if (m_impl != nullptr && m_impl->release()) delete m_impl;
}

HttpLogEvent* HttpContext::event_log() {
    if (!m_impl->m_log_message) m_impl->create_log();
    return m_impl->m_log_message.get();
}

// The caller owns the event from here on; a later event_log() makes a fresh one.
HttpLogEvent* HttpContext::release_log() { return m_impl->m_log_message.release(); }

bool HttpContext::get_peer_addr(std::string* out) const {
    // Any thread: the loop may cut the link and destroy the connection.
    std::lock_guard<std::mutex> guard(conn_link_lock());
    if (m_impl->m_conn == nullptr) return false;
    *out = m_impl->m_conn->peer_name();
    return true;
}

void detail::detach_context_connection(HttpContext::Impl& impl) {
    // Once this lock has been held, no thread is still using the old pointer in get_peer_addr() or
    // context_service().
    std::lock_guard<std::mutex> guard(conn_link_lock());
    impl.m_conn = nullptr;
}

HttpService* detail::process_http_service() {
    // Null when no default service is set or when it is not an HttpService, so callers have to
    // test the result.
    return dynamic_cast<HttpService*>(Service2Rep::default_service.load(std::memory_order_acquire));
}

HttpService* detail::context_service(const HttpContext::Impl& impl) {
    {
        std::lock_guard<std::mutex> guard(conn_link_lock());
        if (impl.m_conn != nullptr) return impl.m_conn->service();
    }
    return process_http_service();
}

Selector2* detail::context_loop(const HttpContext::Impl& impl) {
    HttpService* service = context_service(impl);
    Selector2* loop = service != nullptr ? service->get_selector() : nullptr;
    return loop != nullptr ? loop : Selector2::get_default();
}

int HttpContext::send_header(const Response& rsp, HttpContentStatus status) {
    HttpUrlHandler* h = m_impl->m_handler;
    // The handler decides which thread writes: an HttpHandler posts the write to the loop and
    // waits, whereas Impl writes on the calling thread.
    if (h != nullptr) return h->send_response_header(rsp, status, *this);
    return m_impl->send_header(rsp, nullptr, 0, status);
}

int HttpContext::send_body(const void* data, std::size_t len, HttpContentStatus status) {
    HttpUrlHandler* h = m_impl->m_handler;
    if (h != nullptr) return h->send_response_body(data, len, status, *this);
    return m_impl->send_body(data, len, status);
}

void HttpContext::send_error(HttpStatus status, const char* reason) {
    m_impl->m_rsp.status(status).reason(reason);
    send_response();
}

void HttpContext::send_error(HttpStatus status, const std::string& reason) {
    send_error(status, reason.c_str());
}

long HttpContext::live_count() { return g_live_contexts.load(std::memory_order_relaxed); }

void HttpContext::increment_reference() { m_impl->acquire(); }

void HttpContext::decrement_reference() {
    if (m_impl != nullptr && m_impl->release()) {
        delete m_impl;
        // Cleared so that the handle's destructor does not release the deleted state again.
        m_impl = nullptr;
    }
}

}  // namespace vorn
