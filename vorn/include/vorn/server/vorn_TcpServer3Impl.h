// vorn_TcpServer3Impl: the acceptor's state and the members of the
// TcpServer3 handle (vorn/server/vorn_TcpServer3.h, which includes this
// header at its end).
//
// Owns: the creator, the live connections (by id), the listening socket, the
// deletion timer and the back-off timer. Threads: the loop's owner thread
// only; every watcher change takes the loop's lock (a no-op unless the loop
// locks). Must not: destroy a connection inside one of its callbacks (the
// close callback only records the id; the zero-delay deletion timer of a
// later pass destroys it), or let close callbacks in once teardown started.
#pragma once

#include <cerrno>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <vector>

#include "vorn/log/vorn_Logger.h"
#include "vorn/loop/vorn_Selector2.h"
#include "vorn/server/vorn_AcceptorSockets.h"
#include "vorn/server/vorn_IDList.h"
#include "vorn/server/vorn_TcpServer3.h"
#include "vorn/sys/vorn_sys_errno.h"
#include "vorn/sys/vorn_sys_socket.h"
#include "vorn/sys/vorn_sys_tcp.h"

namespace vorn {
namespace detail {
// Makes `sock` non-blocking (else `*multiple_accept` goes off) and reads its
// local address; 0, or the error with the socket closed. Logs both failures.
int acceptor_prepare_socket(sys_socket_t sock, bool* multiple_accept, unsigned* local_address,
                            unsigned short* local_port);
// One ERROR line for each failure of the acceptor's own steps.
void acceptor_log_accept_failed(int rc);
void acceptor_log_backoff(int rc, unsigned ms);
// The end of a back-off episode that took `backoffs` rests (INFO).
void acceptor_log_backoff_end(int rc, unsigned ms, std::size_t backoffs);
void acceptor_log_watch_failed(int rc);
void acceptor_log_timer_failed(int rc);
void acceptor_log_erase_when_empty(unsigned id);
void acceptor_log_erase_invalid(unsigned id);
void acceptor_log_invalid_id();
}  // namespace detail

template <class Creator>
class TcpServer3Impl {
public:
    typedef typename Creator::connection_type Conn;
    typedef IDList<Conn*> ConnectionList;
    static constexpr unsigned DEFAULT_ACCEPT_BACKOFF_MS = 100;

    TcpServer3Impl(Creator* creator, Selector2* select, unsigned first_id)
        : m_creator(creator),
          m_connections(first_id),
          m_select(select != nullptr ? select : Selector2::get_default()),
          m_acceptor(this, SYS_INVALID_SOCKET, m_select),
          m_deleter(this, m_select),
          m_backoff(this, m_select) {
        // What a new connection refers to is made now, not at an accept
        // that may have taken the last descriptor.
        Conn::prepare_placeholder_loop();
    }

    // Teardown, in order: close callbacks are shut out; connections already
    // closed are destroyed and the deletion timer cancelled; live ones are
    // closed (flushing) and destroyed; the creator is deleted; the listening
    // socket is closed.
    ~TcpServer3Impl() {
        m_destructing = true;
        for (unsigned id : m_dead_connections) destroy_connection(id);
        m_dead_connections.clear();
        m_deleter.clear(nullptr);
        m_backoff.clear(nullptr);
        std::vector<Conn*> live(m_connections.begin(), m_connections.end());
        m_connections = ConnectionList();
        for (Conn* conn : live) {
            conn->close(0);
            m_creator->destroy(conn);
        }
        m_creator.reset();
        m_acceptor.close();
    }
    TcpServer3Impl(const TcpServer3Impl&) = delete;
    TcpServer3Impl& operator=(const TcpServer3Impl&) = delete;

    int open(sys_socket_t sock) {
        int rc = detail::acceptor_prepare_socket(sock, &m_multiple_accept, &m_local_address,
                                                 &m_local_port);
        if (rc != 0) return rc;
        m_backoff.clear(nullptr);
        m_acceptor.attach(sock);
        rc = update_watch();
        if (rc != 0) {
            // Nothing would accept: give the socket up rather than report success.
            detail::acceptor_log_watch_failed(rc);
            m_acceptor.close();
        }
        return rc;
    }

    void close() {
        m_local_address = 0;
        m_local_port = 0;
        m_backoff.clear(nullptr);
        m_acceptor.close();
    }

    // The close callback each connection gets: records a closed connection
    // for the deletion timer.
    static void prepare_erase(unsigned id, void* closure) {
        TcpServer3Impl* self = static_cast<TcpServer3Impl*>(closure);
        if (self->m_destructing) return;
        if (self->m_connections.empty()) {
            detail::acceptor_log_erase_when_empty(id);
            return;
        }
        if (!self->m_connections.contains(id)) {
            detail::acceptor_log_erase_invalid(id);
            return;
        }
        self->m_dead_connections.push_back(id);
        if (!self->m_deleter.is_set()) {
            const int rc = self->m_deleter.set(0, &TcpServer3Impl::on_delete_timer, nullptr);
            if (rc != 0) detail::acceptor_log_timer_failed(rc);
        }
    }

    void set_multiple_accept(bool on) { m_multiple_accept = on; }
    void set_accept_backoff_ms(unsigned ms) { m_backoff_ms = ms; }
    void set_connection_limit(std::size_t limit) {
        m_connection_limit = limit;
        if (m_acceptor.valid()) update_watch();
    }
    void set_socket_buffer_sizes(int recv_size, int send_size) {
        m_recv_size = recv_size;
        m_send_size = send_size;
    }

    ConnectionList& connections() { return m_connections; }
    const ConnectionList& connections() const { return m_connections; }
    Creator& creator() { return *m_creator; }
    unsigned local_address() const { return m_local_address; }
    unsigned short local_port() const { return m_local_port; }
    bool accepting() const { return m_acceptor.is_read_set(); }

private:
    bool at_limit() const {
        return m_connection_limit != 0 && m_connections.size() >= m_connection_limit;
    }

    // Watches the listening socket exactly when it may accept: it has one,
    // no back-off runs and the limit is not reached. 0 or the loop's error.
    int update_watch() {
        const bool want =
            m_acceptor.valid() && !m_destructing && !m_backoff.is_set() && !at_limit();
        if (want == m_acceptor.is_read_set()) return 0;
        if (!want) {
            m_acceptor.clear_read(nullptr);
            return 0;
        }
        return m_acceptor.set_read(&TcpServer3Impl::on_connect, nullptr);
    }

    void resume_watch() {
        const int rc = update_watch();
        if (rc != 0) detail::acceptor_log_watch_failed(rc);
    }

    void on_connect(sys_time_t, void*) {
        do {
            sys_socket_t sock = SYS_INVALID_SOCKET;
            const int rc = detail::acceptor_accept(m_acceptor, &sock, nullptr, nullptr);
            if (rc == SYS_ERROR_EINTR) return;
            if (rc == EMFILE || rc == ENFILE) {
                start_backoff(rc);
                return;
            }
            end_backoff_episode();  // accepted, or nothing is waiting
            if (rc == SYS_ERROR_EWOULDBLOCK) return;
            if (rc != 0) {
                detail::acceptor_log_accept_failed(rc);
                return;
            }
            if (!adopt(sock)) return;
            if (at_limit()) {
                update_watch();
                return;
            }
        } while (m_multiple_accept);
    }

    // A connection for the accepted socket, set up on the loop; false when
    // that failed (socket closed, connection destroyed).
    bool adopt(sys_socket_t sock) {
        Conn* conn = m_creator->create();
        if (conn == nullptr) {
            sys_close_socket(sock);
            m_creator->destroy(nullptr);
            return false;
        }
        const unsigned id = m_connections.insert(conn);
        if (id == 0) {
            sys_close_socket(sock);
            m_creator->destroy(conn);
            detail::acceptor_log_invalid_id();
            return false;
        }
        // On failure the connection holds the socket (registration error) or
        // has closed it: destroying the connection closes it exactly once.
        if (conn->server_setup(m_select, sock, &TcpServer3Impl::prepare_erase, id, this) != 0) {
            m_connections.erase(id);
            m_creator->destroy(conn);
            return false;
        }
        return true;
    }

    // Out of descriptors: the level-triggered socket would report the same
    // pending connection on every pass, so it is left alone for a while.
    void start_backoff(int rc) {
        m_acceptor.clear_read(nullptr);
        const int trc = m_backoff.set(static_cast<int>(m_backoff_ms),
                                      &TcpServer3Impl::on_backoff_timer, nullptr);
        if (trc != 0) {
            detail::acceptor_log_accept_failed(rc);
            detail::acceptor_log_timer_failed(trc);
            resume_watch();
            return;
        }
        // One line per episode: the rests that follow are only counted.
        if (m_backoffs++ == 0) {
            m_backoff_error = rc;
            detail::acceptor_log_backoff(rc, m_backoff_ms);
        }
    }

    void end_backoff_episode() {
        if (m_backoffs > 1)
            detail::acceptor_log_backoff_end(m_backoff_error, m_backoff_ms, m_backoffs);
        m_backoffs = 0;
    }

    void on_backoff_timer(sys_time_t, int, void*) {
        m_backoff.clear(nullptr);
        resume_watch();
    }

    // Destroys the connections that closed since the last run, in closing
    // order; ids closed meanwhile (by a destructor, say) arm the timer anew.
    void on_delete_timer(sys_time_t, int, void*) {
        std::vector<unsigned> dead;
        dead.swap(m_dead_connections);
        m_deleter.clear(nullptr);
        for (unsigned id : dead) destroy_connection(id);
        resume_watch();  // below the limit again
    }

    void destroy_connection(unsigned id) {
        Conn** found = m_connections.find(id);
        if (found == nullptr) return;
        Conn* conn = *found;
        m_connections.erase(id);
        m_creator->destroy(conn);
    }

    std::unique_ptr<Creator> m_creator;
    ConnectionList m_connections;
    Selector2* m_select;
    Selector2::Socket<TcpServer3Impl> m_acceptor;  // the listening socket
    Selector2::Timer<TcpServer3Impl> m_deleter;    // zero-delay, armed while ids wait
    std::vector<unsigned> m_dead_connections;      // closed, in closing order
    unsigned m_local_address = 0;
    unsigned short m_local_port = 0;
    int m_recv_size = 0;
    int m_send_size = 0;
    bool m_destructing = false;
    bool m_multiple_accept = false;
    Selector2::Timer<TcpServer3Impl> m_backoff;  // armed while accepting rests
    unsigned m_backoff_ms = DEFAULT_ACCEPT_BACKOFF_MS;
    std::size_t m_backoffs = 0;  // rests in the current episode
    int m_backoff_error = 0;     // the error that began it
    std::size_t m_connection_limit = 0;
};

template <class T, class Creator>
TcpServer3<T, Creator>::TcpServer3(Creator* creator, Selector2* select, unsigned first_id)
    : m_impl(new Impl(creator, select, first_id)) {
    static_assert(std::is_same<typename Creator::connection_type, T>::value,
                  "the creator makes the acceptor's connection type");
}
template <class T, class Creator>
TcpServer3<T, Creator>::~TcpServer3() {}
template <class T, class Creator>
int TcpServer3<T, Creator>::open(sys_socket_t sock) {
    return m_impl->open(sock);
}
template <class T, class Creator>
void TcpServer3<T, Creator>::close() {
    m_impl->close();
}
template <class T, class Creator>
void TcpServer3<T, Creator>::set_multiple_accept(bool on) {
    m_impl->set_multiple_accept(on);
}
template <class T, class Creator>
void TcpServer3<T, Creator>::set_accept_backoff_ms(unsigned ms) {
    m_impl->set_accept_backoff_ms(ms);
}
template <class T, class Creator>
void TcpServer3<T, Creator>::set_connection_limit(std::size_t limit) {
    m_impl->set_connection_limit(limit);
}
template <class T, class Creator>
void TcpServer3<T, Creator>::set_socket_buffer_sizes(int recv_size, int send_size) {
    m_impl->set_socket_buffer_sizes(recv_size, send_size);
}
template <class T, class Creator>
typename TcpServer3<T, Creator>::iterator TcpServer3<T, Creator>::begin() {
    return m_impl->connections().begin();
}
template <class T, class Creator>
typename TcpServer3<T, Creator>::iterator TcpServer3<T, Creator>::end() {
    return m_impl->connections().end();
}
template <class T, class Creator>
std::size_t TcpServer3<T, Creator>::size() const {
    return m_impl->connections().size();
}
template <class T, class Creator>
unsigned TcpServer3<T, Creator>::local_address() const {
    return m_impl->local_address();
}
template <class T, class Creator>
unsigned short TcpServer3<T, Creator>::local_port() const {
    return m_impl->local_port();
}
template <class T, class Creator>
Creator& TcpServer3<T, Creator>::creator() {
    return m_impl->creator();
}

}  // namespace vorn
