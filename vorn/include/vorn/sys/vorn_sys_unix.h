// vorn_sys_unix: unix-domain stream listeners and the passing of one
// descriptor over a connected unix-domain socket. Any thread; no state kept.
// Results follow vorn_sys_errno.h. Sockets and received descriptors belong to
// the caller; a listener's socket file stays on disk after it is closed, and
// the next listener at that path replaces it.
#pragma once

#include <string>

#include "vorn/sys/vorn_sys_socket.h"

namespace vorn {

// A listening unix-domain stream socket at the path `port` (cut to 107
// characters), backlog SYS_LISTEN_BACKLOG. A socket file left at the path by
// an earlier listener is removed; any other kind of file there is left alone
// and the bind error returned. *sock stays -1 until the listener is ready.
int sys_unix_server_open(sys_socket_t* sock, const char* port, bool reuse_flag);
// The same with the path as a string.
int sys_unix_server_open(sys_socket_t* sock, std::string port, bool reuse_flag);

// Sends descriptor `s` (with one data byte) over `unix_sock`.
int sys_unix_send_socket(sys_socket_t unix_sock, sys_socket_t s);
// Receives one descriptor into *s; 22 and *s = -1 when the message carried
// none. On a failed read *s is not written.
int sys_unix_recv_socket(sys_socket_t unix_sock, sys_socket_t* s);

}  // namespace vorn
