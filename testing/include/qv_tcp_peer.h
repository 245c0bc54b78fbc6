// A loopback TCP peer for client tests: listens on 127.0.0.1 (ephemeral
// port) and serves each accepted connection, in accept order, with the next
// handler given to on_connection(), on the peer's own thread; a connection
// beyond the handlers is closed at once. Helpers read up to a byte and send
// whole texts on a connection. The thread is joined by the destructor, which
// first shuts the listener down; handlers must end on their own (bounded
// reads, or the client closing).
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qv_socket_test_util.h"

namespace qv_test {

class TcpPeer {
public:
    typedef std::function<void(int fd)> Handler;

    TcpPeer() = default;
    ~TcpPeer() {
        m_stop = true;
        ::shutdown(m_listener.fd(), SHUT_RDWR);
        if (m_thread.joinable()) m_thread.join();
    }
    TcpPeer(const TcpPeer&) = delete;
    TcpPeer& operator=(const TcpPeer&) = delete;

    TcpPeer& on_connection(Handler h) {
        m_handlers.push_back(std::move(h));
        return *this;
    }
    void start() {
        m_thread = std::thread([this] { serve(); });
    }

    unsigned short port() const { return m_listener.port(); }
    std::string host_port() const { return "127.0.0.1:" + std::to_string(port()); }
    int accept_count() const { return m_accepts.load(); }
    // Every text read by read_until() so far, in order.
    std::vector<std::string> received() const {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_received;
    }

    // Reads byte by byte until `delim` (included) or the end of the stream
    // or `timeout_ms` without data; records and returns what arrived.
    std::string read_until(int fd, char delim = '}', int timeout_ms = 5000) {
        std::string out;
        char c;
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, timeout_ms) == 1 && ::recv(fd, &c, 1, 0) == 1) {
            out += c;
            if (c == delim) break;
        }
        std::lock_guard<std::mutex> g(m_mutex);
        m_received.push_back(out);
        return out;
    }
    static void send_all(int fd, const std::string& text) {
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }
    // Waits (bounded) until the client closes its end.
    static void wait_closed(int fd, int timeout_ms = 15000) {
        char buf[256];
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, timeout_ms) == 1 && ::recv(fd, buf, sizeof buf, 0) > 0) {
        }
    }

private:
    void serve() {
        for (size_t i = 0; !m_stop; ++i) {
            Fd conn = m_listener.accept();
            if (conn.get() < 0 || m_stop) return;
            ++m_accepts;
            if (i < m_handlers.size()) m_handlers[i](conn.get());
        }
    }

    LoopbackListener m_listener;
    std::vector<Handler> m_handlers;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_accepts{0};
    mutable std::mutex m_mutex;
    std::vector<std::string> m_received;
    std::thread m_thread;
};

}  // namespace qv_test
