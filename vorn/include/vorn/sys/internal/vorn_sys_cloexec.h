// Private forms of the system layer's openers for the descriptors the
// library makes for its own objects (listening, accepted and client sockets,
// wake pipes, notify pairs, the control bus): they take the close-on-exec
// flag, which the creating call sets itself (SOCK_CLOEXEC, accept4, pipe2),
// so no program another thread starts can inherit one, not even between the
// creation and a later fcntl. The public functions are these with the flag
// clear: what they hand an application keeps the flags it always had. Any
// thread; no state.
#pragma once

#include "vorn/sys/vorn_sys_socket.h"

namespace vorn {

// Whether a descriptor a system-layer opener makes is closed on exec.
enum SysCloseOnExec : bool { SYS_INHERITABLE = false, SYS_CLOSE_ON_EXEC = true };

int sys_tcp_connect(sys_socket_t* sock, unsigned int ip_address, unsigned short port,
                    int max_wait_ms, int send_size, int recv_size, SysCloseOnExec cloexec);
int sys_tcp_connect_async(sys_socket_t* sock, unsigned int ip_address, unsigned short port,
                          int send_size, int recv_size, SysCloseOnExec cloexec);
int sys_tcp_server_open(sys_socket_t* sock, unsigned short port, bool reuse_flag, unsigned int ip,
                        int send_size, int recv_size, SysCloseOnExec cloexec);
// Both ends take the flag; the pair's own listener is always close-on-exec.
int sys_tcp_pipe_open(sys_socket_t* sock1, sys_socket_t* sock2, bool should_block,
                      SysCloseOnExec cloexec);
int sys_tcp_accept(sys_socket_t sock, sys_socket_t* new_sock, unsigned int* peer_ip,
                   unsigned short* peer_port, SysCloseOnExec cloexec);
int sys_udp_open(sys_socket_t* sock, unsigned short port, bool reuse_flag, SysCloseOnExec cloexec);
int sys_udp_bind(sys_socket_t* sock, unsigned int ip, unsigned short port, bool reuse_flag,
                 SysCloseOnExec cloexec);
int sys_pipe_open(sys_socket_t* r, sys_socket_t* w, bool selectable, bool should_block,
                  SysCloseOnExec cloexec);

}  // namespace vorn
