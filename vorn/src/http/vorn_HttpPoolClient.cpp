// vorn_HttpPoolClient: the pool's per-request handle (HttpConnectionPool::
// Client) and ResponseDelegate: admission or queueing of a request, binding
// to a pooled connection, relaying its events to the user's delegate and
// handing the connection back when the request is over. Loop thread only;
// the reference count keeps a client alive while its callback runs. A
// client of a pool a forked child forgot (the parent's) touches nothing of
// that pool: its sends are refused and it is let go as it is.
#include <cerrno>

#include "vorn/http/internal/vorn_HttpPoolImpl.h"
#include "vorn/http/internal/vorn_NetThreadCheck.h"
#include "vorn/log/vorn_Logger.h"

namespace vorn {

HttpConnectionPool::Client::Client(Impl* pool, HttpConnectionPool::Delegate* delegate)
    : m_pool(pool),
      m_connection(nullptr),
      m_group(nullptr),
      m_delegate(delegate),
      m_request(nullptr),
      m_ref_count(1),
      m_stop_response(nullptr) {
    m_pool->increment_reference();
}

HttpConnectionPool::Client::~Client() {
    cancel();
    // A forgotten pool keeps this client's reference: the last one would
    // close its connections.
    if (!net_pool_forgotten(m_pool)) m_pool->decrement_reference();
}

void HttpConnectionPool::Client::decrement_reference() {
    if (--m_ref_count == 0) delete this;
}

int HttpConnectionPool::Client::send_header(const HttpRequest2& req, HttpContentStatus status) {
    return send_header(req.url().host(), req, status);
}

int HttpConnectionPool::Client::send_header(const std::string& group, const HttpRequest2& req,
                                            HttpContentStatus status) {
    // The group text may lie in this client (its host()): read it before
    // the host changes.
    const std::string given_group = group;
    const std::string& url_host = req.url().host();
    if (!url_host.empty()) {
        m_host = url_host;
    } else {
        std::string h;
        if (req.header().get_helper("host", h) && !h.empty()) m_host = h;
    }
    const std::string g =
        !given_group.empty() ? given_group : (!url_host.empty() ? url_host : m_host);
    const std::string dest = req.proxy().empty() ? m_host : req.proxy();
    return start(g, dest, req, status);
}

int HttpConnectionPool::Client::send_header(const std::string& host, const std::string& grouping,
                                            const HttpRequest2& req, HttpContentStatus status) {
    if (host.empty()) {
        VORN_ERROR("empty host");
        return 22;
    }
    if (grouping.empty()) {
        VORN_ERROR("empty grouping");
        return 22;
    }
    // The grouping may lie in this client (its host()): read it before the
    // host changes.
    const std::string given_grouping = grouping;
    m_host = host;
    return start(given_grouping, m_host, req, status);
}

int HttpConnectionPool::Client::start(const std::string& group, const std::string& destination,
                                      const HttpRequest2& req, HttpContentStatus status) {
    // A stopped pool's loop is going away, a forgotten one's is the
    // parent's: nothing may start on it.
    if (net_pool_forgotten(m_pool) || m_pool->stopped()) return ECANCELED;
    const std::string& url = req.url().to_string();
    if (m_group != nullptr) {
        VORN_WARN("currently assigned an url: "
                  << (m_request != nullptr ? m_request->url().to_string()
                      : m_connection != nullptr
                          ? m_connection->m_connection.request()->url().to_string()
                          : std::string())
                  << " new url: " << url);
        cancel();
    }
    m_group = m_pool->allocate_group(group);
    if (!m_pool->should_queue(m_group)) {
        if (m_connection != nullptr) {
            HttpClientConnection& hc = m_connection->m_connection;
            if (hc.request_outstanding()) {
                VORN_ERROR("currently assigned an url: " << hc.request()->url().to_string()
                                                         << " new url: " << url);
                hc.cancel();
                deallocate_connection();
            } else if (hc.host() == destination) {
                return hc.send_header(destination, req, status);
            } else {
                deallocate_connection();
            }
        }
        Connection* c = m_pool->allocate_connection(destination, this);
        c->m_connection.delegate(this);
        return c->m_connection.send_header(destination, req, status);
    }
    if (m_group->queue_size() >= m_pool->options().group_queue_size_max()) {
        VORN_ERROR("Grp: " << group << " exceeded queue limit req: " << url);
        m_pool->deallocate_group(m_group);
        m_group = nullptr;
        return 24;
    }
    VORN_WARN("Pool is at mid water mark, queueing group: " << group << " url: " << url);
    m_request = new HttpRequest2(req);
    m_request->body().wait();
    m_request->body().status(status);
    m_pool->queue_request(m_group, this);
    return 0;
}

int HttpConnectionPool::Client::send_body(const void* body, size_t size, HttpContentStatus status) {
    if (net_pool_forgotten(m_pool) || m_pool->stopped()) return ECANCELED;
    if (m_connection != nullptr) return m_connection->m_connection.send_body(body, size, status);
    if (m_request != nullptr) {
        m_request->body().append(body, size, status);
        return 0;
    }
    VORN_ERROR("send_body() called without a request outstanding");
    return 22;
}

// Any state to idle. A request chained from the final callback is queued
// while the finished one's connection is still bound: the queued copy leaves
// its group's queue first (its group still known), then the connection goes
// back, which may start another client's queued request.
void HttpConnectionPool::Client::cancel() {
    if (net_pool_forgotten(m_pool)) {
        // Its queue and connection stay as the fork left them (their
        // sockets and epoll instance are the parent's); the copy of a queued
        // request is this client's own.
        delete m_request;
        m_request = nullptr;
        m_group = nullptr;
        m_connection = nullptr;
        return;
    }
    if (m_request != nullptr) {
        m_pool->erase_queued_request(m_group, this);
        m_pool->selector()->deferred_delete(m_request, "HttpConnectionPool Request", __FILE__,
                                            __LINE__);
        m_request = nullptr;
    }
    if (m_group != nullptr) m_pool->deallocate_group(m_group);
    m_group = nullptr;
    if (m_connection != nullptr) {
        m_connection->m_connection.cancel();
        deallocate_connection();
    }
}

int HttpConnectionPool::Client::send_request(const HttpRequest2& req) {
    return send_header(req, HTTPCONTENTSTATUS_COMPLETE);
}

int HttpConnectionPool::Client::send_request(const std::string& group, const HttpRequest2& req) {
    return send_header(group, req, HTTPCONTENTSTATUS_COMPLETE);
}

void HttpConnectionPool::Client::reset() { cancel(); }

void HttpConnectionPool::Client::deallocate_connection() {
    if (m_connection == nullptr) return;
    if (net_pool_forgotten(m_pool)) {
        m_connection = nullptr;
        return;
    }
    Connection* c = m_connection;
    m_connection = nullptr;
    m_pool->deallocate_connection(c);
}

const HttpRequest2* HttpConnectionPool::Client::request() const {
    if (m_connection != nullptr) return m_connection->m_connection.request();
    return m_request;
}

HttpResponse2* HttpConnectionPool::Client::response() {
    if (m_connection == nullptr) return m_stop_response;
    return m_connection->m_connection.response();
}

DynBuffer* HttpConnectionPool::Client::response_content() {
    if (m_connection == nullptr)
        return m_stop_response != nullptr ? &m_stop_response->content_buffer() : nullptr;
    m_connection->m_connection.response()->body().wait();
    return &m_connection->m_connection.response_content();
}

const DynBuffer* HttpConnectionPool::Client::response_content() const {
    return const_cast<Client*>(this)->response_content();
}

HttpClientConnection* HttpConnectionPool::Client::connection() const {
    return m_connection != nullptr ? &m_connection->m_connection : nullptr;
}

int HttpConnectionPool::Client::get_error() const {
    return m_connection != nullptr ? m_connection->m_connection.get_error() : 0;
}

// Final event: the group count goes down before the delegate runs; the
// connection goes back to the pool after it returns.
void HttpConnectionPool::Client::finished() {
    if (m_group != nullptr) {
        m_pool->deallocate_group(m_group);
        m_group = nullptr;
    }
}

void HttpConnectionPool::Client::on_header(HttpClientConnection& conn, const HttpResponse2& rsp) {
    (void)conn;
    rsp.body().wait();
    if (rsp.body().status() != HTTPCONTENTSTATUS_CONTINUE) finished();
    increment_reference();
    m_delegate->on_header(*this, rsp);
    if (m_connection != nullptr && !m_connection->m_connection.request_outstanding())
        deallocate_connection();
    decrement_reference();
}

void HttpConnectionPool::Client::on_body(HttpClientConnection& conn, const char* data, size_t len,
                                         HttpContentStatus status) {
    (void)conn;
    if (status != HTTPCONTENTSTATUS_CONTINUE) finished();
    increment_reference();
    m_delegate->on_body(*this, data, len, status);
    if (m_connection != nullptr && !m_connection->m_connection.request_outstanding())
        deallocate_connection();
    decrement_reference();
}

void HttpConnectionPool::Client::on_close(HttpClientConnection& conn, int err) {
    (void)conn;
    (void)err;
}

void HttpConnectionPool::ResponseDelegate::on_header(Client& client, const HttpResponse2& rsp) {
    rsp.body().wait();
    if (rsp.body().status() != HTTPCONTENTSTATUS_CONTINUE) on_response(client);
}

void HttpConnectionPool::ResponseDelegate::on_body(Client& client, const char* data, size_t len,
                                                   HttpContentStatus status) {
    DynBuffer* content = client.response_content();
    if (content != nullptr && len > 0) content->append(data, len);
    if (status != HTTPCONTENTSTATUS_CONTINUE) on_response(client);
}

}  // namespace vorn
