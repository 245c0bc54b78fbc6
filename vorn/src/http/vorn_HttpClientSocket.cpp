// vorn_HttpClientSocket: the own-socket HTTP client's TCP connection, its peer
// value and counters. Runs on the owning client's thread only. Writes go out
// with MSG_NOSIGNAL, so a vanished server gives 32 instead of the broken-pipe
// signal; debug dumps mask credential header values.
#include "vorn/http/detail/vorn_HttpClientSocket.h"

#include <poll.h>

#include "vorn/http/internal/vorn_HttpCensor.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/sys/internal/vorn_sys_cloexec.h"
#include "vorn/sys/vorn_sys_addr.h"
#include "vorn/sys/vorn_sys_errno.h"
#include "vorn/sys/vorn_sys_io.h"
#include "vorn/sys/vorn_sys_tcp.h"
#include "vorn/text/vorn_HexDump.h"

namespace vorn {
namespace detail {

namespace {

// Dump of wire bytes for the socket's debug lines, credentials masked.
struct WireDump {
    // Borrowed, not copied: the bytes must stay valid until the dump is printed.
    const void* data;
    int size;
};
std::ostream& operator<<(std::ostream& os, const WireDump& d) {
    // A negative size counts as zero, so a failed transfer prints an empty dump. Masking works on
    // a separate string and leaves the caller's buffer unchanged; hex_dump() then reads n bytes of
    // that string, which relies on masking to keep the length.
    size_t n = d.size > 0 ? static_cast<size_t>(d.size) : 0;
    std::string masked = http_detail::masked_head(static_cast<const char*>(d.data), n);
    return os << hex_dump(masked.data(), n, 0, 0xFFFFFFFFu, "");
}

// Only logs a failed condition and carries on; code after it cannot assume that the condition
// held. The do/while form makes it a single statement, usable in an if without braces.
#define VORN_SOCK_ASSERT(cond)                                  \
    do {                                                        \
        if (!(cond)) VORN_ERROR("Assertion Failed: " << #cond); \
    } while (0)

}  // namespace

// Fills the peer only after the text was parsed, so on an error it keeps its former value. The
// host is stored exactly as given, including a port if the text has one. The call inside is
// qualified to reach the function of the same name in the outer namespace rather than this one.
int sys_parse_ip_port(PeerAddress* peer, const std::string& host, unsigned short default_port) {
    unsigned int ip = 0;
    unsigned short port = 0;
    int err = vorn::sys_parse_ip_port(host.c_str(), &ip, &port, default_port);
    if (err != 0) {
        VORN_ERROR("sys_parse_ip_port() error, e:" << err);
        return err;
    }
    peer->m_host = host;
    peer->m_ip = ip_address(ip, port);
    return 0;
}

std::ostream& operator<<(std::ostream& os, const PeerAddress& peer) {
    return os << "{hostname:" << peer.host() << ", ip address:" << peer.ip() << "}";
}

std::ostream& operator<<(std::ostream& os, const SuccessFailureCounter& c) {
    return os << c.get_name() << "\n     success: " << c.get_success_count()
              << "\n      failed: " << c.get_failure_count()
              << "\n       total: " << c.get_total_count();
}

HttpClientSocket::HttpClientSocket()
    : m_sock(SYS_INVALID_SOCKET), m_connect_counter("connect calls") {}

// The counters are logged before close(), which also releases a connection that is still open.
HttpClientSocket::~HttpClientSocket() {
    VORN_DEB_SUBJ(DEB_TRACE, "HTTP.STATS.CLIENT.SOCKET",
                  "\nHTTP client socket statistics\n-----------------------------\n"
                      << m_connect_counter << "\n");
    close();
}

// May be called repeatedly: without an open socket it only checks that the peer is blank. That is
// the rule kept here, that a closed socket has no peer address, and connect_impl() relies on it
// when it fails.
void HttpClientSocket::close() {
    if (m_sock != SYS_INVALID_SOCKET) {
        // Logged before the peer is cleared, since afterwards the line could not say which
        // connection was closed.
        VORN_DEB_SUBJ(
            DEB_SOCKET_OUT, m_peer_address.host(),
            "(" << m_peer_address.host() << ") closing connection to peer:" << m_peer_address);
        sys_close_socket(m_sock);
        m_sock = SYS_INVALID_SOCKET;
        m_peer_address.clear();
    }
    VORN_SOCK_ASSERT(m_peer_address.host().empty());
    VORN_SOCK_ASSERT(m_peer_address.ip().addr == 0);
    VORN_SOCK_ASSERT(m_peer_address.ip().port == 0);
}

// Counts each call once, as a success or a failure, whichever way connect_impl() returned.
int HttpClientSocket::connect(const PeerAddress& peer, int max_inactivity_ms) {
    int err = connect_impl(peer, max_inactivity_ms);
    if (err == 0)
        m_connect_counter.increment_success_count();
    else
        m_connect_counter.increment_failure_count();
    return err;
}

int HttpClientSocket::connect_impl(const PeerAddress& given, int max_inactivity_ms) {
    // A copy: `given` may be this socket's own peer, which close() clears.
    const PeerAddress peer = given;
    // An existing connection is dropped even if it leads to the same peer, so a failed connect
    // leaves the socket closed rather than on the old connection.
    close();
    VORN_SOCK_ASSERT(is_closed());
    VORN_DEB_SUBJ(DEB_SOCKET_OUT, m_peer_address.host(),
                  "(" << peer.host() << ") HttpClient sys_tcp_connect() to peer:" << peer);
    int err = sys_tcp_connect(&m_sock, peer.ip().addr, peer.ip().port, max_inactivity_ms, 0, 0,
                              SYS_CLOSE_ON_EXEC);
    if (err != 0) {
        VORN_ERROR("HttpClient sys_tcp_connect() failed e:" << err << ", peer:" << peer);
        // Whatever the failed call left in m_sock is discarded, so the close() below has no
        // descriptor to release and only checks that the peer is blank.
        m_sock = SYS_INVALID_SOCKET;
        close();
        return err;
    }
    // Set only once connected, so a non-empty peer always belongs to an open socket.
    m_peer_address = peer;
    VORN_DEB_SUBJ(
        DEB_SOCKET_OUT, m_peer_address.host(),
        "(" << m_peer_address.host() << ") HttpClient connected to peer " << m_peer_address);
    // Failure to switch is only a warning: the connection is usable, and connect() still returns 0
    // and counts a success.
    err = sys_so_set_blocking(m_sock, false);
    if (err != 0) {
        VORN_WARN("sys_so_set_blocking() in HttpClient connect e:" << err
                                                                   << ", peer:" << m_peer_address);
    } else {
        VORN_DEB_SUBJ(DEB_SOCKET_OUT, m_peer_address.host(),
                      "(" << m_peer_address.host() << ") set socket to non-blocking");
    }
    return 0;
}

// Sends the whole buffer or returns an error. A size of zero or less returns 0 without touching
// the socket. On an error part of the data may have gone out, and that count appears only in the
// debug line, so the caller cannot resume from it.
int HttpClientSocket::write_complete(const void* buf, int size, int max_inactivity_ms) {
    const std::string& host = m_peer_address.host();
    VORN_DEB_SUBJ(DEB_SOCKET_OUT, host,
                  "(" << host << "): Attempting write of " << size << " bytes, max_inactivity_ms:"
                      << max_inactivity_ms << ", peer:" << m_peer_address);
    int nwritten = 0;
    int err =
        size > 0 ? sys_write_socket_complete(m_sock, buf, size, &nwritten, max_inactivity_ms) : 0;
    VORN_SOCK_ASSERT(err != 0 || nwritten == size || size <= 0);
    VORN_DEB_SUBJ(DEB_SOCKET_OUT, host,
                  "(" << host << "): Wrote the following " << nwritten << " bytes to peer:"
                      << m_peer_address << " with e:" << err << " -" << WireDump{buf, nwritten});
    return err;
}

// Waits until the socket can take data, then makes a single write attempt. Success may cover only
// part of the buffer, so the caller must go on from *nwritten: with 1000 bytes offered and 400
// taken, 600 are left to send.
int HttpClientSocket::write_some(const void* buf, int size, int max_inactivity_ms, int* nwritten) {
    *nwritten = 0;
    int ready = 0;
    int err = sys_poll1_complete(m_sock, SYS_POLL_WRITE, &ready, max_inactivity_ms);
    // Only a failed poll leaves here; a wait that ran out is recognised below by the absence of
    // ready flags.
    if (err != 0) return err;
    // A hang-up or error lets the write report the real outcome.
    if ((ready & (SYS_POLL_WRITE | POLLHUP | SYS_POLL_ERR)) == 0) return SYS_ERROR_ETIMEDOUT;
    err = sys_write_socket(m_sock, buf, size, nwritten);
    // An interrupted write or a full send buffer is no failure of the connection. Returning 0 with
    // the count as it stands lets the caller simply try again.
    if (err == SYS_ERROR_EINTR || err == SYS_ERROR_EWOULDBLOCK) err = 0;
    const std::string& host = m_peer_address.host();
    VORN_DEB_SUBJ(DEB_SOCKET_OUT, host,
                  "(" << host << "): Wrote the following " << *nwritten << " bytes to peer:"
                      << m_peer_address << " with e:" << err << " -" << WireDump{buf, *nwritten});
    return err;
}

// Returns 0 once there is something to read, the poll's own error, or 110 if the wait ended
// without the read flag. It takes no data; read() does that.
int HttpClientSocket::poll_for_read(int max_inactivity_ms) {
    const std::string& host = m_peer_address.host();
    VORN_DEB_SUBJ(DEB_SOCKET_OUT, host,
                  "(" << host << "): Attemping poll for read, peer:" << m_peer_address
                      << ", max_inactivity_ms:" << max_inactivity_ms);
    int ready = 0;
    int err = sys_poll1_complete(m_sock, SYS_POLL_READ, &ready, max_inactivity_ms);
    VORN_DEB_SUBJ(
        DEB_SOCKET_OUT, host,
        "(" << host << "): Poll for read returned e:" << err << ", peer:" << m_peer_address);
    if (err != 0) {
        VORN_ERROR("HttpClient sys_poll() for read e:" << err << ", peer:" << m_peer_address);
        return err;
    }
    if ((ready & SYS_POLL_READ) == 0) {
        VORN_ERROR("HttpClient: timeout on poll for read, peer=" << m_peer_address);
        return 110;
    }
    return 0;
}

// Makes one attempt without waiting on a non-blocking socket, so poll_for_read() belongs before
// it. Unlike write_some(), it passes the error on unchanged, including one that only means no data
// is there yet.
int HttpClientSocket::read(void* buf, int size, int* nread) {
    const std::string& host = m_peer_address.host();
    VORN_DEB_SUBJ(
        DEB_SOCKET_IN, host,
        "(" << host << "): Attempting read of " << size << " bytes from peer:" << m_peer_address);
    int err = sys_read(m_sock, buf, size, nread);
    VORN_DEB_SUBJ(DEB_SOCKET_IN, host,
                  "(" << host << "): Read the following " << *nread << " bytes from peer:"
                      << m_peer_address << " with e:" << err << " -" << WireDump{buf, *nread});
    return err;
}

// Gives two separate results: the return value says whether the query worked, and *so_error holds
// the error recorded on the socket. A return of 0 alone therefore does not mean that the
// connection is healthy.
int HttpClientSocket::get_so_error(int* so_error) {
    int err = sys_so_get_so_error(m_sock, so_error);
    VORN_DEB_SUBJ(DEB_TRACE, "HTTP.TRACE",
                  "sys_so_get_so_error() e:" << err << ", so_error:" << *so_error);
    if (err != 0) VORN_ERROR("sys_so_get_so_error() error e:" << err);
    return err;
}

}  // namespace detail
}  // namespace vorn
