// Private part of the socket layer shared by its units (TCP, UDP, multicast,
// unix-domain): the IPv4 address union and socket creation. Not for callers
// outside the system layer. Any thread; no state.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include "vorn/sys/internal/vorn_sys_cloexec.h"
#include "vorn/sys/vorn_sys_socket.h"

namespace vorn {

// The generic and the IPv4 socket address (16 bytes), used for every bind,
// connect, accept and name query.
union sock_address_t {
    struct sockaddr sa;
    struct sockaddr_in sin;
};

// An AF_INET address of ip:port (host order in, network order stored).
sock_address_t sys_make_sock_address(unsigned int ip, unsigned short port);

// Creates an AF_INET socket: SOCK_STREAM with protocol TCP, or SOCK_DGRAM with
// protocol 0, close-on-exec as asked. Writes *sock only on success; returns 0
// or errno/-1.
int sys_socket(sys_socket_t* sock, bool is_stream_type, SysCloseOnExec cloexec);

// Accepts from `listener` until the connection from peer_ip:peer_port
// arrives, closing (with a WARN line) every other connector on the way;
// waits up to 1000 ms for readiness before each accept. 0 with that
// connection in *new_sock, or the accept error with -1 there.
int sys_tcp_accept_peer(sys_socket_t listener, sys_socket_t* new_sock, unsigned int peer_ip,
                        unsigned short peer_port, SysCloseOnExec cloexec);

}  // namespace vorn
