// vorn_Socks: TCP connections through a SOCKS proxy: the client side of the
// version 4 (4a for names this host cannot resolve) and version 5 handshakes,
// CONNECT only, version 5 with user-name and password authentication. Each
// call blocks its thread for the whole handshake and keeps no state, so calls
// on different sockets may run on several threads at once. Results follow
// vorn_sys_errno.h; on every failure after the proxy connection was made the
// socket is closed and *sock is -1.
#pragma once

#include <string>

#include "vorn/sys/vorn_sys_socket.h"

namespace vorn {

constexpr unsigned char SOCKS_PROTOCOL_4 = 4;
constexpr unsigned char SOCKS_PROTOCOL_5 = 5;

// `proxy_addr` and `dest_addr` are "host:port" texts. `max_inactivity_ms`
// bounds the connect to the proxy and each wait for a handshake message; 0 or
// less waits without a limit.
//
// `version` 4 runs sys_tcp_connect_socks4 (pass and bound_addr unused), any
// other value sys_tcp_connect_socks5.
int sys_tcp_connect_socks(sys_socket_t* sock, const char* proxy_addr, const char* dest_addr,
                          int version, const char* uname, const char* pass, int max_inactivity_ms,
                          std::string* bound_addr);
// `uname` (may be null) is sent as the user id.
int sys_tcp_connect_socks4(sys_socket_t* sock, const char* proxy_addr, const char* dest_addr,
                           const char* uname, int max_inactivity_ms);
// Credentials are used when `uname` and `pass` are both given and non-empty
// (at most 255 characters each). On success *bound_addr (may be null) holds
// the proxy's bound address as "host:port", or "unknown".
int sys_tcp_connect_socks5(sys_socket_t* sock, const char* proxy_addr, const char* dest_addr,
                           const char* uname, const char* pass, int max_inactivity_ms,
                           std::string* bound_addr);

}  // namespace vorn
