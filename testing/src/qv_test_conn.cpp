// Connection I/O of the loopback test servers: POSIX sockets and OpenSSL.
#include "qv_test_conn.h"

#include <openssl/ssl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace qv_test {

// Takes ownership of fd, but not of the stop flag, which must outlive the connection if given. A
// null flag means that only the idle limit ends a wait.
TestConn::TestConn(int fd, const std::atomic<bool>* stop, int idle_limit_ms)
    : m_fd(fd), m_stop(stop), m_idle_limit_ms(idle_limit_ms) {}

// SSL_free does not close a descriptor attached with SSL_set_fd, so the socket is closed
// separately, after the TLS object that uses it.
TestConn::~TestConn() {
    if (m_ssl != nullptr) SSL_free(m_ssl);
    if (m_fd >= 0) ::close(m_fd);
}

// The 100 ms receive timeout makes a blocked handshake return with WANT_READ, so the loop can
// check the stop flag and the deadline. The timeout stays on the socket for later reads.
bool TestConn::accept_tls(SSL_CTX* ctx) {
    m_ssl = SSL_new(ctx);
    if (m_ssl == nullptr || SSL_set_fd(m_ssl, m_fd) != 1) return false;
    timeval tv{0, 100000};  // lets the handshake notice the stop flag
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_idle_limit_ms);
    int r;
    while ((r = SSL_accept(m_ssl)) != 1 && SSL_get_error(m_ssl, r) == SSL_ERROR_WANT_READ &&
           (m_stop == nullptr || !m_stop->load()) && std::chrono::steady_clock::now() < deadline) {
    }
    return r == 1;
}

// Waits for input and appends one read's worth to m_input. False means end of stream, an error, a
// stop request or the idle limit; the limit starts afresh with each call.
bool TestConn::read_more() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_idle_limit_ms);
    char buf[4096];
    while ((m_stop == nullptr || !m_stop->load()) && std::chrono::steady_clock::now() < deadline) {
        // Bytes already decrypted inside OpenSSL are invisible to poll, so waiting on the socket
        // for them could stall until the limit.
        if (m_ssl == nullptr || SSL_pending(m_ssl) == 0) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) == 0) continue;
        }
        long n;
        if (m_ssl != nullptr) {
            n = SSL_read(m_ssl, buf, sizeof buf);
            // An incomplete TLS record or the receive timeout is no failure; go back and wait for
            // more.
            if (n <= 0 && SSL_get_error(m_ssl, static_cast<int>(n)) == SSL_ERROR_WANT_READ)
                continue;
        } else {
            n = ::recv(m_fd, buf, sizeof buf, 0);
        }
        if (n <= 0) return false;
        m_input.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    return false;
}

// Loops because a single write may take only part of the data. False means that the peer can no
// longer be written to.
bool TestConn::write_all(const char* p, std::size_t n) {
    while (n > 0) {
        long w = m_ssl != nullptr ? SSL_write(m_ssl, p, static_cast<int>(n))
                                  : ::send(m_fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// The TLS close notice has to go out before the FIN, after which nothing can be sent.
void TestConn::shutdown_write() {
    if (m_ssl != nullptr) SSL_shutdown(m_ssl);
    ::shutdown(m_fd, SHUT_WR);
}

// A linger time of zero makes close() discard unsent data and send a RST instead of a FIN.
void TestConn::set_reset_on_close() {
    linger l{1, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// Returns the length of the first complete request in m_input, or 0 if more input is needed. A
// 40-byte head with Content-Length 5 gives 0 at 44 bytes and 45 from then on.
std::size_t TestConn::whole_request() const {
    std::size_t head = m_input.find("\r\n\r\n");
    if (head == std::string::npos) return 0;
    head += 4;
    std::size_t body = 0;
    bool chunked = false;
    // Starts after the request line and stops at the blank line, so a request without headers
    // skips the loop.
    for (std::size_t pos = m_input.find("\r\n") + 2; pos < head - 2;) {
        std::size_t eol = m_input.find("\r\n", pos);
        std::string line = m_input.substr(pos, eol - pos);
        if (strncasecmp(line.c_str(), "content-length:", 15) == 0)
            body = std::strtoul(line.c_str() + 15, nullptr, 10);
        if (strncasecmp(line.c_str(), "transfer-encoding:", 18) == 0 &&
            line.find("chunked") != std::string::npos)
            chunked = true;
        pos = eol + 2;
    }
    if (chunked) {
        // The search starts right at the body, so an empty chunked body is found too; 5 is the
        // length of the end marker.
        std::size_t end = m_input.find("0\r\n\r\n", head);
        return end == std::string::npos ? 0 : end + 5;
    }
    return m_input.size() >= head + body ? head + body : 0;
}

}  // namespace qv_test
