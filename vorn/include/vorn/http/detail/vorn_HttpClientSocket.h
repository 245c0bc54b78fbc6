// vorn_HttpClientSocket: the one TCP connection of the blocking own-socket
// HTTP client (HttpClient3): connect with a time-out, complete writes with an
// inactivity time-out and without the broken-pipe signal, waits for input,
// single reads, close; plus the peer value and the success/failure counter
// it reports. Used by the thread of its owning client only; no locks. Never
// closes on a failed write, poll or read: that is the caller's decision.
// Installed: the blocking client's building blocks, public in namespace
// detail.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "vorn/sys/vorn_sys_socket.h"

namespace vorn {
namespace detail {

// A peer: the host text used to connect (unchanged, optionally with ":port")
// and its resolved address and port.
class PeerAddress {
public:
    const std::string& host() const { return m_host; }
    const ip_address& ip() const { return m_ip; }
    void clear() {
        m_host.clear();
        m_ip = ip_address();
    }
    friend int sys_parse_ip_port(PeerAddress* peer, const std::string& host,
                                 unsigned short default_port);

private:
    std::string m_host;
    ip_address m_ip;
};

// Resolves `host` (name or dotted address, optionally ":" and a port or
// service) into `peer`; 0, or the lookup's code with the peer untouched.
int sys_parse_ip_port(PeerAddress* peer, const std::string& host, unsigned short default_port);

// "{hostname:<host>, ip address:<a.b.c.d[:port]>}"
std::ostream& operator<<(std::ostream& os, const PeerAddress& peer);

class SuccessFailureCounter {
public:
    SuccessFailureCounter(const std::string& name) : m_name(name) {}
    const std::string& get_name() const { return m_name; }
    void increment_success_count() { ++m_success; }
    void increment_failure_count() { ++m_failure; }
    int64_t get_success_count() const { return m_success; }
    int64_t get_failure_count() const { return m_failure; }
    int64_t get_total_count() const { return m_success + m_failure; }

private:
    std::string m_name;
    int64_t m_success = 0;
    int64_t m_failure = 0;
};

// The name, then "success:", "failed:" and "total:" lines, colons aligned.
std::ostream& operator<<(std::ostream& os, const SuccessFailureCounter& counter);

class HttpClientSocket {
public:
    HttpClientSocket();
    ~HttpClientSocket();
    HttpClientSocket(const HttpClientSocket&) = delete;
    HttpClientSocket& operator=(const HttpClientSocket&) = delete;

    // Closes any connection, connects (bounded when max_inactivity_ms > 0)
    // and makes the socket non-blocking; counts the outcome.
    int connect(const PeerAddress& peer, int max_inactivity_ms);
    // The same without counting: 0 or the connect's code.
    int connect_impl(const PeerAddress& peer, int max_inactivity_ms);
    void close();
    bool is_closed() const { return m_sock == SYS_INVALID_SOCKET; }
    const PeerAddress& peer_address() const { return m_peer_address; }
    const SuccessFailureCounter& connect_counter() const { return m_connect_counter; }

    // All `size` bytes, each wait for writability bounded; 110 on time-out,
    // 32 or 104 when the peer has gone.
    int write_complete(const void* buf, int size, int max_inactivity_ms);
    // One wait for writability, bounded, then one write of what fits: 0 with
    // *nwritten bytes (possibly 0 when the send would block), 110 on
    // time-out, 32 or 104 when the peer has gone.
    int write_some(const void* buf, int size, int max_inactivity_ms, int* nwritten);
    // 0 when readable, 110 on time-out, else the poll's code.
    int poll_for_read(int max_inactivity_ms);
    // One read: 0 with bytes, 32 at end of stream, else the errno.
    int read(void* buf, int size, int* nread);
    int get_so_error(int* so_error);

private:
    sys_socket_t m_sock;
    PeerAddress m_peer_address;
    SuccessFailureCounter m_connect_counter;
};

}  // namespace detail
}  // namespace vorn
