// vorn_sys_socket: the value types of the socket layer: the descriptor type,
// the IPv4 address with its port, the entry of a multi-descriptor wait and the
// constants every socket function shares. Header only; no state, any thread.
#pragma once

#include <poll.h>

#include <iosfwd>

namespace vorn {

// A socket or file descriptor; SYS_INVALID_SOCKET means none.
typedef int sys_socket_t;

constexpr sys_socket_t SYS_INVALID_SOCKET = -1;

// 127.0.0.1 in host byte order.
constexpr unsigned int SYS_LOCALHOST = 0x7F000001u;

// Size of a buffer for the character forms of the address printers
// ("255.255.255.255:65535" and its terminator need 22).
constexpr int SYS_MAX_IP_PORT_STRING = 24;

// Send and receive buffer size applied when a caller passes 0.
constexpr int SYS_MAX_SOCKET_BUFFER_SIZE = 131072;

// Backlog of every listening socket.
constexpr int SYS_LISTEN_BACKLOG = 128;

// An IPv4 address and port, both in host byte order (127.0.0.1 is 0x7F000001).
struct ip_address {
    unsigned int addr;
    unsigned short port;

    ip_address() : addr(0), port(0) {}
    ip_address(unsigned int a, unsigned short p) : addr(a), port(p) {}
};

inline bool operator==(const ip_address& a, const ip_address& b) {
    return a.addr == b.addr && a.port == b.port;
}
inline bool operator!=(const ip_address& a, const ip_address& b) { return !(a == b); }

// "a.b.c.d:port", or "a.b.c.d" when the port is 0.
std::ostream& operator<<(std::ostream& os, const ip_address& ip);

// One entry of sys_poll; laid out exactly as the system's poll entry so that
// an array goes to the system unchanged.
struct sys_poll_sock_t {
    sys_socket_t sock;
    short events;
    short events_ready;
};
static_assert(sizeof(sys_poll_sock_t) == sizeof(struct pollfd),
              "sys_poll_sock_t must match pollfd");

// The poll bits the framework names.
constexpr short SYS_POLL_READ = POLLIN;
constexpr short SYS_POLL_PRI = POLLPRI;
constexpr short SYS_POLL_WRITE = POLLOUT;
constexpr short SYS_POLL_ERR = POLLERR;

}  // namespace vorn
