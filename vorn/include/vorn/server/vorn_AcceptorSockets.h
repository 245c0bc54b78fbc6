// vorn_AcceptorSockets: the sockets the acceptors (TcpServer, TcpServer3)
// make for themselves: the listening socket and each accepted one are
// close-on-exec from their creation, so a program the process starts never
// holds the port or a client's connection. Any thread; no state.
// Installed: the acceptor templates call them; public in namespace detail.
#pragma once

#include "vorn/sys/vorn_sys_socket.h"

namespace vorn {
namespace detail {

// sys_tcp_server_open with address reuse and default buffer sizes.
int acceptor_listen(sys_socket_t* sock, unsigned ip, unsigned short port);
// sys_tcp_accept; peer_ip and peer_port may be null.
int acceptor_accept(sys_socket_t listener, sys_socket_t* sock, unsigned* peer_ip,
                    unsigned short* peer_port);

}  // namespace detail
}  // namespace vorn
