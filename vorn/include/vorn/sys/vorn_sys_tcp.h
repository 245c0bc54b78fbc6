// vorn_sys_tcp: opening TCP sockets (blocking and asynchronous connect,
// listening, accepting, a free-port probe, the loopback socket pair), naming
// sockets, and the socket option setters and getters all socket code shares.
// Any thread; no state kept; a descriptor is used by one caller at a time.
// Every failure after a socket was created closes it and leaves -1 in the
// caller's variable. Results follow vorn_sys_errno.h.
#pragma once

#include "vorn/sys/vorn_sys_socket.h"

namespace vorn {

// Connects a new TCP socket (TCP_NODELAY, buffer sizes with 0 meaning
// SYS_MAX_SOCKET_BUFFER_SIZE). Blocking when max_wait_ms <= 0, otherwise
// limited to max_wait_ms (110 when it passes); blocking again on success.
int sys_tcp_connect(sys_socket_t* sock, unsigned int ip_address, unsigned short port,
                    int max_wait_ms, int send_size, int recv_size);
// Creates a non-blocking TCP socket and starts connecting; 0 also while the
// connect is in progress (the caller waits for writability, reads SO_ERROR).
int sys_tcp_connect_async(sys_socket_t* sock, unsigned int ip_address, unsigned short port,
                          int send_size, int recv_size);
// A listening TCP socket on ip:port (0 and 0: any address, a free port),
// backlog SYS_LISTEN_BACKLOG.
int sys_tcp_server_open(sys_socket_t* sock, unsigned short port, bool reuse_flag, unsigned int ip,
                        int send_size, int recv_size);
// A port that is free at this moment (nothing holds it afterwards).
int allocate_ephemeral_port(unsigned short* port_out);
// A connected pair of TCP sockets over 127.0.0.1: *sock1 the connecting end,
// *sock2 the accepted one; both -1 after any failure.
int sys_tcp_pipe_open(sys_socket_t* sock1, sys_socket_t* sock2, bool should_block);
// Accepts one connection and sets TCP_NODELAY on it; *new_sock is -1 on
// failure. peer_ip and peer_port may be null.
int sys_tcp_accept(sys_socket_t sock, sys_socket_t* new_sock, unsigned int* peer_ip,
                   unsigned short* peer_port);

int sys_getsockname(sys_socket_t sock, unsigned int* local_address, unsigned short* local_port);
int sys_getpeername(sys_socket_t sock, unsigned int* peer_address, unsigned short* peer_port);

// Options; each one system call, getters write only on success.
int sys_so_set_send_size(sys_socket_t sock, int size);  // clamped to 1..262142
int sys_so_get_send_size(sys_socket_t sock, int* size);
int sys_so_set_recv_size(sys_socket_t sock, int size);  // at least 1
int sys_so_get_recv_size(sys_socket_t sock, int* size);
int sys_so_set_blocking(sys_socket_t sock, bool should_block);  // any descriptor
int sys_so_get_blocking(sys_socket_t sock, bool* block_mode);
int sys_so_set_close_on_exec(sys_socket_t sock, bool should_close);
int sys_so_get_close_on_exec(sys_socket_t sock, bool* close_mode);
int sys_so_set_keepalive(sys_socket_t sock, bool send_keepalives);
int sys_so_get_keepalive(sys_socket_t sock, bool* send_keepalives);
int sys_so_set_tcp_maxseg(sys_socket_t sock, int mss);  // 1..31 and negative become 32
int sys_so_get_tcp_maxseg(sys_socket_t sock, int* mss);
int sys_so_get_so_error(sys_socket_t sock, int* error);

}  // namespace vorn
