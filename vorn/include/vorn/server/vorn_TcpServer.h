// vorn_TcpServer: the first-generation acceptor of HttpConnection-like
// connections: accepts sockets from its listening socket on a vorn::Selector,
// creates one connection per socket (create_connection), owns the set of
// live ones and destroys them in remove_client. With a client limit it
// stops accepting while the limit is reached and starts again when a
// connection goes; when the process or system runs out of descriptors
// (EMFILE, ENFILE) it stops accepting for a back-off (100 ms unless set),
// with one ERROR per back-off, instead of spinning on the ready socket.
// Accepted sockets are made non-blocking before their connection sees them.
//
// T: constructed as T(TcpServer<T>*, sys_socket_t, const std::string&
// description), with int setup() (0, or the loop's refusal: the connection
// is then removed with an ERROR) and description().
// Threads: the listening loop's owner thread; registrations change under
// the loop's lock. Must not: be destroyed inside one of its callbacks.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "vorn/gen1/vorn_Selector.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/server/vorn_AcceptorSockets.h"
#include "vorn/sys/vorn_sys_addr.h"
#include "vorn/sys/vorn_sys_errno.h"
#include "vorn/sys/vorn_sys_tcp.h"

namespace vorn {

template <class T>
class TcpServer {
public:
    static constexpr unsigned DEFAULT_ACCEPT_BACKOFF_MS = 100;

    // Listens on `sel` (the default loop when null); 0 clients means no limit.
    explicit TcpServer(Selector* sel = nullptr, size_t max_clients = 0)
        : m_socket(this, SYS_INVALID_SOCKET, sel),
          m_backoff(this, sel),
          m_max_clients(max_clients) {}
    // Stops listening, then destroys every connection.
    virtual ~TcpServer() {
        m_backoff.clear(nullptr);
        m_socket.close();
        for (T* c : std::vector<T*>(m_clients.begin(), m_clients.end())) delete c;
        m_clients.clear();
    }
    TcpServer(const TcpServer&) = delete;
    TcpServer& operator=(const TcpServer&) = delete;

    // Listens on ip:port (host byte order; port 0 picks a free one) and
    // starts accepting: 0, the socket's error, or the loop's refusal.
    int open(unsigned ip, unsigned short port) {
        sys_socket_t s = SYS_INVALID_SOCKET;
        int rc = detail::acceptor_listen(&s, ip, port);
        if (rc != 0) return rc;
        // Accepting must not block when another process took the client.
        sys_so_set_blocking(s, false);
        m_socket.attach(s);
        rc = m_socket.set_read(&TcpServer::on_connect, nullptr);
        if (rc != 0) m_socket.close();
        return rc;
    }
    // The listening port (host byte order), 0 when not listening.
    unsigned short port() const {
        unsigned ip = 0;
        unsigned short p = 0;
        if (m_socket.valid()) sys_getsockname(m_socket, &ip, &p);
        return p;
    }
    bool accepting() const { return m_socket.is_read_set(); }

    size_t max_clients() const { return m_max_clients; }
    void max_clients(size_t n) { m_max_clients = n; }
    unsigned accept_backoff_ms() const { return m_backoff_ms; }
    void accept_backoff_ms(unsigned ms) { m_backoff_ms = ms; }

    // Creates the connection for an accepted socket and adds it. A program
    // that serves a class derived from T overrides it with
    // add_connection(new Derived(...)).
    virtual void create_connection(sys_socket_t sock, const std::string& description) {
        add_connection(new T(this, sock, description));
    }
    virtual size_t client_count() const { return m_clients.size(); }

    void on_connect(sys_time_t, void*) {
        VORN_INFO("Client connected");
        sys_socket_t sock = SYS_INVALID_SOCKET;
        unsigned ip = 0;
        unsigned short peer_port = 0;
        const int rc = detail::acceptor_accept(m_socket, &sock, &ip, &peer_port);
        if (rc == SYS_ERROR_EINTR || rc == SYS_ERROR_EWOULDBLOCK) return;
        if (rc == EMFILE || rc == ENFILE) {
            VORN_ERROR("TCP accept failed: " << rc << "; not accepting for " << m_backoff_ms
                                             << " ms");
            m_socket.clear_read(nullptr);
            m_backoff.set(static_cast<int>(m_backoff_ms), &TcpServer::on_backoff_end, nullptr);
            return;
        }
        if (rc != 0) {
            VORN_ERROR("TCP accept failed: " << rc);
            return;
        }
        // A client that does not read must not stall the loop in a write:
        // the connection waits for writability instead.
        sys_so_set_blocking(sock, false);
        const std::string description = sys_ip_port_to_string(ip, peer_port);
        VORN_INFO("Connection accepted from " << description << " on FD " << sock);
        if (m_max_clients != 0 && client_count() + 1 >= m_max_clients) {
            VORN_WARN("Reached client capacity. Queueing connections...");
            VORN_INFO("Disabling on_connect");
            m_socket.clear_read(nullptr);
        }
        create_connection(sock, description);
    }

    // Forgets and destroys `client` (when it is one of this acceptor's) and
    // resumes accepting when paused by the limit.
    void remove_client(T* client) {
        VORN_INFO("Removing client: " << client->description());
        typename std::set<T*>::iterator it = m_clients.find(client);
        if (it != m_clients.end()) {
            m_clients.erase(it);
            delete client;
        }
        if (!m_socket.is_read_set() && !m_backoff.is_set()) resume();
    }

protected:
    // Owns `client` from now on and sets it up; one the loop refuses to
    // watch is removed again with an ERROR.
    void add_connection(T* client) {
        m_clients.insert(client);
        const int rc = client->setup();
        if (rc != 0) {
            VORN_ERROR("Cannot watch the connection from " << client->description() << ": " << rc);
            remove_client(client);
        }
    }

    std::set<T*> m_clients;

private:
    void resume() {
        VORN_INFO("Enabling on_connect");
        if (m_socket.valid()) m_socket.set_read(&TcpServer::on_connect, nullptr);
    }
    void on_backoff_end(sys_time_t, int, void*) {
        m_backoff.clear(nullptr);
        if (m_max_clients == 0 || client_count() < m_max_clients) resume();
    }

    Selector::Socket<TcpServer> m_socket;
    Selector::Timer<TcpServer> m_backoff;
    size_t m_max_clients;
    unsigned m_backoff_ms = DEFAULT_ACCEPT_BACKOFF_MS;
};

}  // namespace vorn
