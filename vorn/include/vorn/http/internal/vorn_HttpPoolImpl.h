// vorn_HttpPoolImpl: the shared state of an HttpConnectionPool (busy and
// idle connections, idle connections per destination, request groups and
// their queues, the dispatch position), the pooled connection record and the
// group record. Used by the pool's sources and by tests; loop thread only.
#pragma once

#include <cstdint>
#include <list>
#include <set>
#include <string>
#include <unordered_map>

#include "vorn/http/vorn_HttpConnectionPool.h"

namespace vorn {

class HttpConnectionPool::Group {
public:
    explicit Group(const std::string& name)
        : m_name(name), m_queue(nullptr), m_total_req_count(0), m_num_in_q(0) {}
    ~Group() { delete m_queue; }

    void push(Client* c);
    Client* pop();
    void erase(Client* c);
    uint64_t queue_size() const { return m_num_in_q; }
    uint64_t total_request_count() const { return m_total_req_count; }
    const std::string& name() const { return m_name; }

private:
    friend class Impl;
    Group(const Group&);
    Group& operator=(const Group&);

    const std::string m_name;
    std::list<Client*>* m_queue;
    uint64_t m_total_req_count;
    uint64_t m_num_in_q;
};

class HttpConnectionPool::Connection : public HttpClientConnection::Delegate {
public:
    enum Place { BUSY, IDLE, RELEASED };

    explicit Connection(Impl* pool);

    void on_header(HttpClientConnection& conn, const HttpResponse2& rsp) override;
    void on_body(HttpClientConnection& conn, const char* data, size_t len,
                 HttpContentStatus status) override;
    void on_close(HttpClientConnection& conn, int err) override;

    std::string m_host;
    Impl* m_pool;
    Client* m_client;
    std::list<Connection*>::iterator m_list_iter;
    HttpClientConnection m_connection;
    Place m_place;
};

class HttpConnectionPool::Impl {
public:
    typedef std::list<Connection*> ConnectionList;
    typedef std::unordered_map<std::string, std::list<ConnectionList::iterator> > ConnectionMap;
    typedef std::unordered_map<std::string, Group*> GroupMap;
    typedef std::set<std::string> QueuedGroups;

    Impl(Selector2* selector, const HttpConnectionPoolOptions& options);
    ~Impl();

    Group* allocate_group(const std::string& name);
    void deallocate_group(Group* group);
    bool should_queue(const Group* group) const;
    void queue_request(Group* group, Client* client);
    Client* dequeue_request(Group* group);
    void erase_queued_request(Group* group, Client* client);
    Connection* allocate_connection(const std::string& host, Client* requester);
    void deallocate_connection(Connection* conn);
    void close_free_connection(Connection* conn);
    bool close_free_connection();
    void dispatch_queued_requests();
    void send_queued_request(Client* client);
    // The loop is going away (the network thread stops): the pool is marked
    // stopped first (from then on no request starts or queues, and no body
    // piece is taken), then every client with a request queued or under way
    // is told with a transport error (status 12, "socket error host: <host>
    // e: <err>", body status ERROR; a body already arriving ends with body
    // status ERROR), while its connection and response are still bound; a
    // queued client sees that response as response() and an empty
    // response_content() during the callback. The callbacks may cancel,
    // restart (refused) or drop their own or another client. Every
    // connection is closed and freed at the end, so that no caller waits for
    // an answer that cannot come and no client touches the loop afterwards.
    // Loop thread only.
    void close_all(int err);
    bool stopped() const { return m_stopped; }

    void increment_reference() { ++m_ref_count; }
    // Destroys the pool when the last reference goes.
    void decrement_reference();
    uint64_t reference_count() const { return m_ref_count; }
    Selector2* selector() const { return m_selector; }
    void reset_options(const HttpConnectionPoolOptions& o) { m_options = o; }
    const HttpConnectionPoolOptions& options() const { return m_options; }

    uint64_t num_busy() const { return m_num_busy_connections; }
    uint64_t num_free() const { return m_num_free_connections; }
    uint64_t total_queued() const { return m_total_queued; }

private:
    friend std::ostream& operator<<(std::ostream& os, const Impl& pool);
    Impl(const Impl&);
    Impl& operator=(const Impl&);

    // Out of every list; closed and deleted after the current loop pass.
    void discard(Connection* conn);
    void forget_queued_group(const std::string& name);
    // The transport error a client is told of the stop with.
    static void stop_response(HttpResponse2& rsp, const std::string& host, int err);

    Selector2* m_selector;
    ConnectionList m_busy_connections;
    ConnectionList m_free_connections;
    ConnectionMap m_free_connection_map;
    GroupMap m_group_map;
    QueuedGroups m_queued_groups;
    QueuedGroups::iterator m_next_group;
    HttpConnectionPoolOptions m_options;
    uint64_t m_num_free_connections;
    uint64_t m_num_busy_connections;
    uint64_t m_total_queued;
    uint64_t m_ref_count;
    bool m_stopped;
};

}  // namespace vorn
