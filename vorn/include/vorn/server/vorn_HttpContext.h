// vorn_HttpContext: the reference-counted context of one server request.
// The routed connection makes it when a request header is parsed; handlers
// keep copies; a worker thread may hold one while it builds the answer; the
// log shipper reads it when the request ends. It carries a copy of the
// request, the default response, the route's URL parameters, the request
// key and its chain, the client address as proxies report it, the arrival
// time and the request's log event, and it guards the rule every answer
// relies on: the response header goes out at most once.
//
// Owns: the shared state (Impl), deleted with its last handle on whichever
// thread drops it; the Impl owns its copies and its log event; the
// connection and the handler are not owned. Threads: the count is the only
// field changed from several threads (sequentially consistent); every other
// field, and the Impl's sends, belong to the connection's loop thread. A
// worker reads the request (its body guarded by the pool handler's lock) and
// writes only through its handler, which moves the write to the loop.
// Must not: send from a worker thread except through the handle (which goes
// through the handler).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "vorn/http/vorn_HttpRequest2.h"
#include "vorn/http/vorn_HttpResponse2.h"
#include "vorn/http/vorn_HttpUtils.h"
#include "vorn/server/vorn_UrlMap.h"
#include "vorn/sys/vorn_sys_time.h"
#include "vorn/text/vorn_StringUtils.h"

namespace vorn {

class HXQA_HttpServerConnection;
class HttpUrlHandler;
class HttpLogEvent;

// Annotations a handler keeps for its own logging; the framework never
// reads them.
typedef std::map<std::string, std::string> log_message;

class HttpContext {
public:
    typedef HttpRequest2 Request;
    typedef HttpResponse2 Response;

    // The shared state. Its fields are the connection's and the log
    // shipper's to use; handlers go through the handle.
    class Impl {
    public:
        // One reference; copies the request; the response carries the key;
        // chain id, arrival time, log event and client address as described
        // on the handle's constructor.
        Impl(HXQA_HttpServerConnection* conn, HttpUrlHandler* handler, const HttpRequest2& req,
             const std::string& request_key);
        // Takes the key's own buffer (a routed connection hands its key over).
        Impl(HXQA_HttpServerConnection* conn, HttpUrlHandler* handler, const HttpRequest2& req,
             std::string&& request_key);
        ~Impl();
        Impl(const Impl&) = delete;
        Impl& operator=(const Impl&) = delete;

        // One more reference; returns this.
        Impl* acquire();
        // One reference less; true when that was the last (the caller
        // deletes).
        bool release();
        // Loop thread only. At most once per context: a second call is a
        // PANIC line and 22; without a connection a WARN line and 32 (the
        // header still counts as sent); else the connection's send_header.
        int send_header(const HttpResponse2& rsp, const void* body, std::size_t len,
                        HttpContentStatus status);
        // Before any header: the default response with this body piece.
        // Without a connection a WARN line and 32; else the connection's
        // send_body.
        int send_body(const void* data, std::size_t len, HttpContentStatus status);
        // Null when absent.
        const std::string* find_url_param(const std::string& name) const;
        // A new empty event stamped with the arrival time (replaces none:
        // called only when there is no event).
        HttpLogEvent* create_log();
        long refcount() const { return m_ref_count.load(); }
        const void* impl_address() const { return this; }

        HXQA_HttpServerConnection* m_conn;
        HttpUrlHandler* m_handler;
        std::unique_ptr<HttpLogEvent> m_log_message;
        Request m_req;
        Response m_rsp;
        HttpUrlParamMap m_url_param_map;
        log_message m_log;
        std::string m_req_key;
        std::string m_chain_id;
        std::string m_client_ip;
        sys_time_t m_req_tstamp;
        std::atomic<long> m_ref_count;
        HttpVersion m_request_version;
        uint32_t m_req_tstamp_us;
        uint16_t m_server_port;
        bool m_header_sent;
        bool m_is_cancelled;
        bool m_is_complete;
    };

    // The connection's constructor of a context (conn may be null): a new
    // state with one reference. The response header "X-Hxqa-Request-Key" is
    // the key (and the request copy's when the request lacked it); the chain
    // id is the request's "X-Hxq-Chain-Id" with the key appended; the client
    // address is "x-forwarded-for", else "orig-client-addr", else
    // "x-orig-client-addr", else the connection's peer name. In a process
    // whose service logs remotely the context makes its log event.
    HttpContext(HXQA_HttpServerConnection* conn, HttpUrlHandler* handler, const HttpRequest2& req,
                const std::string& request_key);
    // Takes the key's own buffer: no copy of it is made.
    HttpContext(HXQA_HttpServerConnection* conn, HttpUrlHandler* handler, const HttpRequest2& req,
                std::string&& request_key);
    HttpContext(const HttpContext& other);
    HttpContext& operator=(const HttpContext& other);
    // One reference less; the state goes with the last one.
    ~HttpContext();

    bool operator==(const HttpContext& other) const { return m_impl == other.m_impl; }
    bool operator!=(const HttpContext& other) const { return m_impl != other.m_impl; }

    Request& request() { return m_impl->m_req; }
    const Request& request() const { return m_impl->m_req; }
    Response& response() { return m_impl->m_rsp; }
    const Response& response() const { return m_impl->m_rsp; }
    HttpVersion request_version() const { return m_impl->m_request_version; }
    const std::string& client_ip() const { return m_impl->m_client_ip; }
    const std::string& request_key() const { return m_impl->m_req_key; }
    const std::string& chain_id() const { return m_impl->m_chain_id; }
    uint16_t server_port() const { return m_impl->m_server_port; }
    sys_time_t request_tstamp() const { return m_impl->m_req_tstamp; }
    uint32_t request_tstamp_us() const { return m_impl->m_req_tstamp_us; }
    bool is_cancelled() const { return m_impl->m_is_cancelled; }
    bool is_complete() const { return m_impl->m_is_complete; }
    bool header_sent() const { return m_impl->m_header_sent; }
    HttpUrlHandler* handler() const { return m_impl->m_handler; }
    long refcount() const { return m_impl->refcount(); }
    log_message& log() { return m_impl->m_log; }
    const void* impl_address() const { return m_impl; }
    Impl* impl() const { return m_impl; }

    // The request's log event, made first when there is none.
    HttpLogEvent* event_log();
    // The event, now the caller's; the context keeps none (null when none).
    HttpLogEvent* release_log();

    // Converts the parameter's text into *value; false (value untouched)
    // when the route gave no such parameter.
    template <class T>
    bool get_url_param(const std::string& name, T* value) const {
        const std::string* text = m_impl->find_url_param(name);
        if (text == nullptr) return false;
        *value = from_string<T>(*text);
        return true;
    }
    // The connection's peer name while the connection holds the request.
    bool get_peer_addr(std::string* out) const;

    // Through the current handler's send_response_header / _body (which may
    // move the write to the loop), else the state's own.
    int send_header(const Response& rsp, HttpContentStatus status);
    int send_body(const void* data, std::size_t len, HttpContentStatus status);
    int send_response(const Response& rsp) { return send_header(rsp, HTTPCONTENTSTATUS_COMPLETE); }
    int send_response() { return send_header(m_impl->m_rsp, HTTPCONTENTSTATUS_COMPLETE); }
    // The default response with this status and reason, complete, no body.
    void send_error(HttpStatus status, const char* reason);
    void send_error(HttpStatus status, const std::string& reason);

    void set_client_ip(const std::string& ip) { m_impl->m_client_ip = ip; }
    void set_server_port(uint16_t port) { m_impl->m_server_port = port; }
    void handler(HttpUrlHandler* h) { m_impl->m_handler = h; }
    void swap_url_param_map(HttpUrlParamMap& params) { m_impl->m_url_param_map.swap(params); }

    // The count's add and release, for code that keeps the state alive
    // without a handle. A release that drops the last reference deletes the
    // state and leaves this handle empty (only destruction may follow).
    void increment_reference();
    void decrement_reference();

    // Context states alive in the process (any thread; a snapshot).
    static long live_count();

private:
    Impl* m_impl;
};

}  // namespace vorn
