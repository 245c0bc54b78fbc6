// One accepted connection of a loopback test server, plain TCP or TLS (server
// side), with its unread input: bounded reads that give up on a stop flag or
// after an idle limit, whole writes, and the length of a complete HTTP request.
// Owns its descriptor and TLS state; used by one server thread at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace qv_test {

class TestConn {
public:
    // Takes `fd` over; `stop` (may be null) ends waits early when it is set.
    TestConn(int fd, const std::atomic<bool>* stop, int idle_limit_ms = 10000);
    ~TestConn();
    TestConn(const TestConn&) = delete;
    TestConn& operator=(const TestConn&) = delete;

    // Server side of a TLS handshake with `ctx`; false when the client
    // refused the certificate, went away or the stop flag was set.
    bool accept_tls(SSL_CTX* ctx);

    // Appends what arrives to input(); false at end of stream, error, stop
    // or idle limit.
    bool read_more();
    bool write_all(const char* p, std::size_t n);
    bool write_all(const std::string& s) { return write_all(s.data(), s.size()); }
    // TLS close-notify (when TLS), then FIN.
    void shutdown_write();
    // Close with a RST instead of a FIN.
    void set_reset_on_close();

    // Length of the first whole HTTP request in input() (head plus its
    // Content-Length or chunked body), 0 while incomplete.
    std::size_t whole_request() const;

    std::string& input() { return m_input; }
    int fd() const { return m_fd; }

private:
    int m_fd;
    SSL* m_ssl = nullptr;
    const std::atomic<bool>* m_stop;
    int m_idle_limit_ms;
    std::string m_input;
};

}  // namespace qv_test
