// vorn_HttpConnectionPool: the pool's shared state: group bookkeeping,
// admission, queueing and dispatch, connection allocation, reuse, release
// and trimming, events on idle connections, the printed state and
// destruction. Loop thread only. Connections leave the lists at once and are
// deleted through the loop's deferred deletion, never while one of their
// callbacks may be on the stack.
#include <iterator>
#include <sstream>
#include <vector>

#include "vorn/http/internal/vorn_HttpPoolImpl.h"
#include "vorn/log/vorn_Logger.h"

// Keeps HTTP connections for reuse by host, limits how many are busy and holds waiting requests in
// one queue per group. A connection is in the busy list, in the free list with an entry in the
// per-host map, or released and waiting for deferred deletion; the counters move together with the
// lists. Releasing a busy connection parks or discards it and then dispatches queued requests,
// which take their connections through the same allocation path as reuse. A cursor kept between
// dispatches gives the queued groups their turns. Shutdown tells the clients first and then
// discards whatever is left.
#define POOL_TRACE(...) VORN_DEB_SUBJ(::vorn::DEB_TRACE, "HttpConnectionPool", __VA_ARGS__)

namespace vorn {

// ---- Group ----

void HttpConnectionPool::Group::push(Client* c) {
    // The list is made on the first push, so a group that never queued has a null m_queue and code
    // walking the groups must test for it, as close_all does.
    if (m_queue == nullptr) m_queue = new std::list<Client*>();
    m_queue->push_back(c);
    ++m_num_in_q;
}

// Needs a non-empty queue, since front() is undefined on an empty list. dispatch_queued_requests
// checks queue_size() before it gets here.
HttpConnectionPool::Client* HttpConnectionPool::Group::pop() {
    Client* c = m_queue->front();
    m_queue->pop_front();
    --m_num_in_q;
    return c;
}

// Searches from the front and returns right after the erase, which invalidates the iterator. A
// client that is not queued leaves the group unchanged.
void HttpConnectionPool::Group::erase(Client* c) {
    if (m_queue == nullptr) return;
    for (auto it = m_queue->begin(); it != m_queue->end(); ++it) {
        if (*it == c) {
            m_queue->erase(it);
            --m_num_in_q;
            return;
        }
    }
}

// ---- Connection ----

HttpConnectionPool::Connection::Connection(Impl* pool)
    : m_pool(pool), m_client(nullptr), m_connection(this, pool->selector()), m_place(BUSY) {}

void HttpConnectionPool::Connection::on_header(HttpClientConnection& conn,
                                               const HttpResponse2& rsp) {
    (void)conn;
    (void)rsp;
    // discard() sets RELEASED and makes the connection its own delegate before it cancels, so
    // events raised by that teardown stop here instead of taking the connection out of the lists
    // twice.
    if (m_place != IDLE) return;
    VORN_PANIC("spurious on_header event host: " << m_host);
    m_pool->close_free_connection(this);
}

void HttpConnectionPool::Connection::on_body(HttpClientConnection& conn, const char* data,
                                             size_t len, HttpContentStatus status) {
    (void)conn;
    (void)data;
    (void)len;
    (void)status;
    if (m_place != IDLE) return;
    VORN_PANIC("spurious on_body event host: " << m_host);
    m_pool->close_free_connection(this);
}

void HttpConnectionPool::Connection::on_close(HttpClientConnection& conn, int err) {
    (void)conn;
    if (m_place != IDLE) return;
    POOL_TRACE("free " << m_host << " e:" << err);
    // An idle connection that closes leaves both the list and the map at once, so
    // allocate_connection cannot hand it out afterwards.
    m_pool->close_free_connection(this);
}

// ---- Impl ----

HttpConnectionPool::Impl::Impl(Selector2* selector, const HttpConnectionPoolOptions& options)
    : m_selector(selector),
      m_free_connection_map(100),
      m_group_map(100),
      m_next_group(m_queued_groups.end()),
      m_options(options),
      m_num_free_connections(0),
      m_num_busy_connections(0),
      m_total_queued(0),
      m_ref_count(1),
      m_stopped(false) {}

HttpConnectionPool::Impl::~Impl() {
    POOL_TRACE("~HttpConnectionPool this: " << static_cast<const void*>(this));
    while (!m_free_connections.empty()) {
        Connection* c = m_free_connections.front();
        POOL_TRACE("free: " << c->m_host << "\n");
        m_free_connections.pop_front();
        // Set before the close: an on_close raised by it then finds a place other than IDLE and
        // does not go back to the lists being emptied here.
        c->m_place = Connection::RELEASED;
        c->m_connection.close_noflush(0);
        m_selector->deferred_delete(c, "HttpConnectionPool Connection", __FILE__, __LINE__);
    }
    // The map holds plain pointers made by allocate_group, so the groups are freed by hand.
    for (auto& g : m_group_map) delete g.second;
}

void HttpConnectionPool::Impl::decrement_reference() {
    // The count starts at 1 for the facade, whose destructor gives that reference back. After the
    // delete no member may be touched, so this has to stay the last statement.
    if (--m_ref_count == 0) delete this;
}

// Finds or creates the group and counts one more request in it; deallocate_group takes that count
// back. A group whose count falls to zero stays in the map for the next request of that name.
HttpConnectionPool::Group* HttpConnectionPool::Impl::allocate_group(const std::string& name) {
    auto it = m_group_map.find(name);
    if (it == m_group_map.end()) it = m_group_map.emplace(name, new Group(name)).first;
    ++it->second->m_total_req_count;
    return it->second;
}

void HttpConnectionPool::Impl::deallocate_group(Group* group) { --group->m_total_req_count; }

// A request waits if others of its group already do, which keeps the group's order, if the busy
// count has reached connections_max, or if it is above connections_mid while the group is over its
// own limit. With a middle mark of 50, a maximum of 100 and a group limit of 5, a group counting 6
// requests passes at 50 busy and queues at 51.
bool HttpConnectionPool::Impl::should_queue(const Group* group) const {
    return group->m_num_in_q != 0 || m_num_busy_connections >= m_options.connections_max() ||
           (m_num_busy_connections > m_options.connections_mid() &&
            group->m_total_req_count > m_options.group_connections_max());
}

void HttpConnectionPool::Impl::queue_request(Group* group, Client* client) {
    ++m_total_queued;
    m_queued_groups.insert(group->name());
    group->push(client);
}

void HttpConnectionPool::Impl::forget_queued_group(const std::string& name) {
    auto it = m_queued_groups.find(name);
    if (it == m_queued_groups.end()) return;
    // The cursor steps off the entry first, because the erase would leave it pointing at a removed
    // element.
    if (it == m_next_group) ++m_next_group;
    m_queued_groups.erase(it);
}

// Keeps the total, the group's list and the set of queued groups in step: the name leaves the set
// together with the group's last waiting client.
HttpConnectionPool::Client* HttpConnectionPool::Impl::dequeue_request(Group* group) {
    --m_total_queued;
    Client* c = group->pop();
    if (group->queue_size() == 0) forget_queued_group(group->name());
    return c;
}

// The total drops even if the group does not hold the client, so call this only for one that is
// queued. close_all takes a client without a connection but with a request as queued.
void HttpConnectionPool::Impl::erase_queued_request(Group* group, Client* client) {
    --m_total_queued;
    group->erase(client);
    if (group->queue_size() == 0) forget_queued_group(group->name());
}

// Goes round the groups, one request for each visit, starting where the last call stopped. It ends
// at the end of the set or when no busy slot is left, and the next call after the end starts from
// the front. With groups a, b and c waiting and one slot freed per call, the calls serve a, b, c
// and then a again.
void HttpConnectionPool::Impl::dispatch_queued_requests() {
    if (m_next_group == m_queued_groups.end()) m_next_group = m_queued_groups.begin();
    while (m_next_group != m_queued_groups.end() &&
           m_num_busy_connections < m_options.connections_max()) {
        // A copy, and the cursor moves on before anything is sent, because serving the group's
        // last request erases its name from the set.
        const std::string name = *m_next_group;
        ++m_next_group;
        auto it = m_group_map.find(name);
        if (it == m_group_map.end() || it->second->queue_size() == 0) {
            forget_queued_group(name);
            continue;
        }
        Group* g = it->second;
        // Total less queued gives the requests already running. With 7 in total and 4 queued, 3
        // are running: a limit of 3 passes the group over, a limit of 4 sends one more.
        if (g->total_request_count() - g->queue_size() >= m_options.group_connections_max())
            continue;
        send_queued_request(dequeue_request(g));
    }
}

void HttpConnectionPool::Impl::send_queued_request(Client* client) {
    HttpRequest2* req = client->m_request;
    // With a proxy the connection is pooled under the proxy's address, so requests for different
    // hosts through one proxy can share connections.
    const std::string dest = req->proxy().empty() ? client->m_host : req->proxy();
    Connection* c = allocate_connection(dest, client);
    // Must come before send_header, so that events of this request go to the client and not to the
    // connection's own idle handlers.
    c->m_connection.delegate(client);
    VORN_INFO("sending queued request: " << req->url().to_string());
    req->body().wait();
    const int rc = c->m_connection.send_header(dest, *req, req->body().status());
    if (rc != 0) VORN_ERROR("request " << req->url().to_string() << " err: " << rc);
    delete req;
    // Null marks the request as no longer waiting; close_all reads this field to tell queued
    // clients from the others.
    client->m_request = nullptr;
}

HttpConnectionPool::Connection* HttpConnectionPool::Impl::allocate_connection(
    const std::string& host, Client* requester) {
    Connection* c = nullptr;
    auto it = m_free_connection_map.find(host);
    if (it != m_free_connection_map.end()) {
        // The map stores positions in m_free_connections, so the connection is unlinked without a
        // search. The back entry is the one parked last.
        const ConnectionList::iterator pos = it->second.back();
        it->second.pop_back();
        // No empty list may stay in the map, since back() above relies on each entry having at
        // least one position.
        if (it->second.empty()) m_free_connection_map.erase(it);
        c = *pos;
        m_free_connections.erase(pos);
        --m_num_free_connections;
        POOL_TRACE("reuse " << host << " processed: " << c->m_connection.request_count());
    } else {
        c = new Connection(this);
        c->m_host = host;
        POOL_TRACE("allocate " << host);
    }
    // Counts this connection before m_num_busy_connections is raised: 9 busy, this one and 3 idle
    // make 13.
    const uint64_t total = m_num_busy_connections + 1 + m_num_free_connections;
    c->m_client = requester;
    c->m_place = Connection::BUSY;
    // The same field holds the position in either list, so each move between the lists must
    // rewrite it before anyone erases through it.
    c->m_list_iter = m_busy_connections.insert(m_busy_connections.end(), c);
    requester->m_connection = c;
    ++m_num_busy_connections;
    // Once the total is over the maximum, every idle connection goes, not just the excess: 13
    // against a maximum of 12 closes all 3 idle ones.
    if (m_num_free_connections > 0 && total > m_options.connections_max())
        while (close_free_connection()) {
        }
    return c;
}

// The caller must already have taken the connection out of its list and its counter. The place and
// the delegate are changed before cancel(), so the teardown's events reach the connection, which
// ignores them, and not the former client.
void HttpConnectionPool::Impl::discard(Connection* conn) {
    conn->m_place = Connection::RELEASED;
    conn->m_client = nullptr;
    conn->m_connection.delegate(conn);
    conn->m_connection.cancel();
    conn->m_connection.close_noflush(0);
    m_selector->deferred_delete(conn, "HttpConnectionPool Connection", __FILE__, __LINE__);
}

void HttpConnectionPool::Impl::deallocate_connection(Connection* conn) {
    m_busy_connections.erase(conn->m_list_iter);
    --m_num_busy_connections;
    // An unanswered request rules out reuse, because its late answer could be taken for the answer
    // to the next request.
    if (conn->m_connection.request_outstanding()) {
        VORN_ERROR("Pool released a connection with request outstanding host: " << conn->m_host);
        discard(conn);
    } else if (m_stopped || conn->m_connection.dead() || conn->m_connection.host().empty()) {
        POOL_TRACE("closed " << conn->m_host);
        discard(conn);
    } else {
        POOL_TRACE("deallocate " << conn->m_host);
        // Files the connection under the host it reports itself, which the branch above has
        // checked is not empty.
        conn->m_host = conn->m_connection.host();
        conn->m_client = nullptr;
        conn->m_place = Connection::IDLE;
        conn->m_connection.delegate(conn);
        // Parking at the end keeps the oldest idle connection at the front, where
        // close_free_connection() without an argument takes it.
        conn->m_list_iter = m_free_connections.insert(m_free_connections.end(), conn);
        m_free_connection_map[conn->m_host].push_back(conn->m_list_iter);
        ++m_num_free_connections;
    }
    // Comes last, when the lists and counts are settled, so a queued request can use the freed
    // slot and even the connection just parked.
    if (m_total_queued != 0 && !m_stopped) dispatch_queued_requests();
}

void HttpConnectionPool::Impl::close_free_connection(Connection* conn) {
    auto it = m_free_connection_map.find(conn->m_host);
    if (it != m_free_connection_map.end()) {
        // The map entry goes before the list element: erasing from m_free_connections first would
        // leave an invalid iterator to compare with.
        it->second.remove(conn->m_list_iter);
        if (it->second.empty()) m_free_connection_map.erase(it);
    }
    m_free_connections.erase(conn->m_list_iter);
    --m_num_free_connections;
    discard(conn);
}

// Returns false once nothing is idle, which ends the loops that call it as their condition.
bool HttpConnectionPool::Impl::close_free_connection() {
    if (m_free_connections.empty()) return false;
    close_free_connection(m_free_connections.front());
    return true;
}

void HttpConnectionPool::Impl::close_all(int err) {
    // Set before any callback runs: connections released from inside one are then discarded by
    // deallocate_connection, and no queued request is dispatched.
    m_stopped = true;
    // Every client to tell, queued ones first, each referenced until all are
    // told: a callback may cancel or drop its own or another told client.
    std::vector<Client*> told;
    for (auto& g : m_group_map) {
        if (g.second->m_queue == nullptr) continue;
        for (Client* c : *g.second->m_queue) told.push_back(c);
    }
    for (Connection* conn : m_busy_connections)
        if (conn->m_client != nullptr && conn->m_connection.request_outstanding())
            told.push_back(conn->m_client);
    for (Client* c : told) c->increment_reference();
    for (Client* c : told) {
        // Only this walk's reference left: its owner dropped it, no callback.
        if (c->m_ref_count == 1) continue;
        // Read afresh: an earlier callback may have ended this request.
        Connection* conn = c->m_connection;
        if (conn != nullptr && conn->m_client == c && conn->m_connection.request_outstanding()) {
            HttpClientConnection& hc = conn->m_connection;
            // A body still arriving means its head reached the client.
            const bool head_delivered =
                hc.response()->body().status() == HTTPCONTENTSTATUS_CONTINUE;
            hc.cancel();  // closes the socket; the request is over
            if (head_delivered) {
                hc.response()->body().status(HTTPCONTENTSTATUS_ERROR);
                c->on_body(hc, nullptr, 0, HTTPCONTENTSTATUS_ERROR);
            } else {
                HttpResponse2& rsp = *hc.response();
                rsp.clear();
                stop_response(rsp, conn->m_host, err);
                c->on_header(hc, rsp);
            }
        } else if (conn == nullptr && c->m_request != nullptr) {
            // The client leaves the queue and its request is freed before the callback, so code
            // run from there no longer finds it waiting.
            erase_queued_request(c->m_group, c);
            delete c->m_request;
            c->m_request = nullptr;
            c->finished();
            HttpResponse2 rsp;
            stop_response(rsp, c->m_host, err);
            // Points at a local response, so it is cleared again before that object goes out of
            // scope.
            c->m_stop_response = &rsp;
            c->m_delegate->on_header(*c, rsp);
            c->m_stop_response = nullptr;
        }
    }
    // A client dropped meanwhile goes here, its request cancelled.
    for (Client* c : told) c->decrement_reference();
    // What no callback released: bound connections without a request
    // outstanding, and the idle ones.
    while (!m_busy_connections.empty()) {
        Connection* conn = m_busy_connections.front();
        m_busy_connections.pop_front();
        --m_num_busy_connections;
        // discard() clears only the connection's side of the link, so the client's pointer is
        // cleared here before the connection is deleted.
        if (conn->m_client != nullptr) conn->m_client->m_connection = nullptr;
        discard(conn);
    }
    while (close_free_connection()) {
    }
}

// Fills in the answer for a request ended by the pool. Content length 0 goes with the error status
// of the body, as no content follows.
void HttpConnectionPool::Impl::stop_response(HttpResponse2& rsp, const std::string& host, int err) {
    std::ostringstream reason;
    reason << "socket error host: " << host << " e: " << err;
    rsp.status(HTTPSTATUS_SOCKET_ERROR).reason(reason.str());
    rsp.header().set_content_length(0);
    rsp.body().status(HTTPCONTENTSTATUS_ERROR);
}

// Prints busy connections first, then idle ones from the longest parked to the latest, then the
// totals.
std::ostream& operator<<(std::ostream& os, const HttpConnectionPool::Impl& pool) {
    for (const HttpConnectionPool::Connection* c : pool.m_busy_connections)
        os << "  " << c->m_host << (c->m_connection.dead() ? " [ERROR]" : " [BUSY]")
           << " host: " << c->m_connection.host()
           << " url: " << c->m_connection.request()->url().to_string() << "\n";
    for (const HttpConnectionPool::Connection* c : pool.m_free_connections)
        os << "  " << c->m_host << (c->m_connection.dead() ? " [DEAD]" : " [IDLE]")
           << " host: " << c->m_connection.host()
           << " last_url: " << c->m_connection.request()->url().to_string() << "\n";
    os << "Total Busy: " << pool.m_num_busy_connections << " free: " << pool.m_num_free_connections
       << " queued: " << pool.m_total_queued << "\n";
    os.flush();
    return os;
}

// ---- facade ----

HttpConnectionPool::HttpConnectionPool(Selector2* selector)
    : m_impl(new Impl(selector, HttpConnectionPoolOptions())) {}

HttpConnectionPool::HttpConnectionPool(Selector2* selector,
                                       const HttpConnectionPoolOptions& options)
    : m_impl(new Impl(selector, options)) {}

// Drops only the facade's reference; the shared state goes with the last one.
HttpConnectionPool::~HttpConnectionPool() { m_impl->decrement_reference(); }

void HttpConnectionPool::reset_options(const HttpConnectionPoolOptions& options) {
    m_impl->reset_options(options);
}

Selector2* HttpConnectionPool::selector() const { return m_impl->selector(); }

HttpConnectionPool::Client* HttpConnectionPool::create_client(Delegate* delegate) {
    return new Client(m_impl, delegate);
}

HttpConnectionPool::ClientReference HttpConnectionPool::allocate(Delegate* delegate) {
    return ClientReference(create_client(delegate));
}

std::ostream& operator<<(std::ostream& os, const HttpConnectionPool& pool) {
    return os << *pool.m_impl;
}

}  // namespace vorn
