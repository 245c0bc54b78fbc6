// vorn_HttpConnectionPool: many HTTP requests over a bounded set of
// event-driven client connections on one Selector2 loop. Idle connections
// are kept per destination and reused (the most recently released first);
// capacity is shared between request groups (by default the destination);
// what cannot start at once waits in its group's queue (at most
// group_queue_size_max requests: beyond it send_header returns 24) and is
// started as connections are released.
//
// Requests enter through a Client (reference counted) whose Delegate gets
// the response events; ResponseDelegate collects the body and calls one
// completion hook.
//
// Threads: every operation and callback runs on the loop's owner thread
// (other threads post tasks to it); no locks. A connection is never deleted
// while one of its callbacks is on the stack: it leaves the lists at once and
// goes through the loop's deferred deletion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <ostream>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "vorn/http/vorn_HttpClientConnection.h"

namespace vorn {

class HttpConnectionPoolOptions {
public:
    HttpConnectionPoolOptions()
        : m_connections_max(700),
          m_connections_mid(400),
          m_group_connections_max(50),
          m_group_queue_size_max(100) {}
    HttpConnectionPoolOptions& connections_max(uint64_t n) {
        m_connections_max = n;
        return *this;
    }
    HttpConnectionPoolOptions& connections_mid(uint64_t n) {
        m_connections_mid = n;
        return *this;
    }
    HttpConnectionPoolOptions& group_connections_max(uint64_t n) {
        m_group_connections_max = n;
        return *this;
    }
    HttpConnectionPoolOptions& group_queue_size_max(uint64_t n) {
        m_group_queue_size_max = n;
        return *this;
    }
    uint64_t connections_max() const { return m_connections_max; }
    uint64_t connections_mid() const { return m_connections_mid; }
    uint64_t group_connections_max() const { return m_group_connections_max; }
    uint64_t group_queue_size_max() const { return m_group_queue_size_max; }

private:
    uint64_t m_connections_max;
    uint64_t m_connections_mid;
    uint64_t m_group_connections_max;
    uint64_t m_group_queue_size_max;
};

class HttpConnectionPool {
public:
    class Impl;
    class Client;
    class Connection;
    class Group;

    class Delegate {
    public:
        virtual ~Delegate() {}
        virtual void on_header(Client& client, const HttpResponse2& rsp) = 0;
        virtual void on_body(Client& client, const char* data, size_t len,
                             HttpContentStatus status) = 0;
    };

    // Collects the body into the client's response_content() and calls
    // on_response once the response is final.
    class ResponseDelegate : public Delegate {
    public:
        void on_header(Client& client, const HttpResponse2& rsp) override;
        void on_body(Client& client, const char* data, size_t len,
                     HttpContentStatus status) override;
        virtual void on_response(Client& client) = 0;
    };

    // A counted reference to one Client: copies share the client, which goes
    // (its request cancelled) with the last reference to it.
    class ClientReference {
    public:
        ClientReference() : m_client(nullptr) {}
        ClientReference(const ClientReference& other) : m_client(other.m_client) {
            if (m_client != nullptr) m_client->increment_reference();
        }
        ClientReference& operator=(const ClientReference& other) {
            ClientReference copy(other);
            std::swap(m_client, copy.m_client);
            return *this;
        }
        ~ClientReference() {
            if (m_client != nullptr) m_client->decrement_reference();
        }
        explicit operator bool() const { return m_client != nullptr; }
        Client& operator*() const { return *m_client; }
        Client* operator->() const { return m_client; }

    private:
        friend class HttpConnectionPool;
        // Takes over the reference the caller holds.
        explicit ClientReference(Client* adopted) : m_client(adopted) {}
        Client* m_client;
    };

    class Client : public HttpClientConnection::Delegate {
    public:
        Client(Impl* pool, HttpConnectionPool::Delegate* delegate);
        ~Client() override;

        void increment_reference() { ++m_ref_count; }
        // Deletes the client when the last reference goes.
        void decrement_reference();

        // Every send form refuses at once with 125 (ECANCELED) once the pool
        // is stopped (its loop going away): nothing is queued or connected.
        // So does every send form of a client of the network thread's pool
        // that a forked child inherited (the parent's pool, its loop and
        // sockets): in the child cancel(), deallocate_connection() and the
        // destructor let such a client go without touching that pool.
        // Group: the request URL's host and port.
        int send_header(const HttpRequest2& req, HttpContentStatus status);
        // An empty group means the URL's host and port, else the client's host.
        int send_header(const std::string& group, const HttpRequest2& req,
                        HttpContentStatus status);
        // Explicit destination and group (both required: 22 when empty).
        int send_header(const std::string& host, const std::string& grouping,
                        const HttpRequest2& req, HttpContentStatus status);
        int send_body(const void* body, size_t size, HttpContentStatus status);
        // Abandons the request; no callback follows.
        void cancel();
        // The whole request (its held body complete): send_header with
        // HTTPCONTENTSTATUS_COMPLETE, grouped as that form groups.
        int send_request(const HttpRequest2& req);
        int send_request(const std::string& group, const HttpRequest2& req);
        // Back to idle: cancel().
        void reset();
        void deallocate_connection();

        const std::string& host() const { return m_host; }
        const HttpRequest2* request() const;
        // The bound connection's response, else null; while a queued client
        // is told of the pool's stop, that status-12 response (and an empty
        // response_content()).
        HttpResponse2* response();
        DynBuffer* response_content();
        const DynBuffer* response_content() const;
        HttpClientConnection* connection() const;
        int get_error() const;

        void on_header(HttpClientConnection& conn, const HttpResponse2& rsp) override;
        void on_body(HttpClientConnection& conn, const char* data, size_t len,
                     HttpContentStatus status) override;
        void on_close(HttpClientConnection& conn, int err) override;

    private:
        friend class Impl;
        // Reads m_pool (internal: a pool a forked child forgot).
        friend bool net_pool_client_forgotten(const Client& client);
        Client(const Client&);
        Client& operator=(const Client&);

        int start(const std::string& group, const std::string& destination, const HttpRequest2& req,
                  HttpContentStatus status);
        void finished();

        std::string m_host;
        Impl* m_pool;
        Connection* m_connection;
        Group* m_group;
        HttpConnectionPool::Delegate* m_delegate;
        HttpRequest2* m_request;
        uint64_t m_ref_count;
        // The stop's response, while a queued client is told of the stop.
        HttpResponse2* m_stop_response;
    };

    HttpConnectionPool(Selector2* selector);
    HttpConnectionPool(Selector2* selector, const HttpConnectionPoolOptions& options);
    ~HttpConnectionPool();

    void reset_options(const HttpConnectionPoolOptions& options);
    Selector2* selector() const;
    Client* create_client(Delegate* delegate);
    // A new client, held by the reference returned.
    ClientReference allocate(Delegate* delegate);
    Impl& impl() { return *m_impl; }

private:
    HttpConnectionPool(const HttpConnectionPool&);
    HttpConnectionPool& operator=(const HttpConnectionPool&);
    friend std::ostream& operator<<(std::ostream& os, const HttpConnectionPool& pool);

    Impl* m_impl;
};

std::ostream& operator<<(std::ostream& os, const HttpConnectionPool& pool);
std::ostream& operator<<(std::ostream& os, const HttpConnectionPool::Impl& pool);

}  // namespace vorn
