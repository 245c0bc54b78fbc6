// vorn_sys_udp: UDP sockets of the system layer: opening and binding, sending
// and receiving datagrams (with the sender and, when asked, the kernel's
// receive time), multicast membership and the outgoing interface and
// time-to-live options. Any thread; no state kept; a descriptor is used by one
// caller at a time. A failure after a socket was created closes it and leaves
// -1 in the caller's variable. Results follow vorn_sys_errno.h; only the open
// and membership failures are logged.
#pragma once

#include "vorn/sys/vorn_sys_socket.h"
#include "vorn/sys/vorn_sys_time.h"

namespace vorn {

// A UDP socket bound to any address (open) or to `ip` (bind) and `port`
// (0 for a free one); SO_REUSEADDR when `reuse_flag`.
int sys_udp_open(sys_socket_t* sock, unsigned short port, bool reuse_flag);
int sys_udp_bind(sys_socket_t* sock, unsigned int ip, unsigned short port, bool reuse_flag);

// One datagram to to_ip:to_port; *bytes_written is 0 on failure.
int sys_sendto(sys_socket_t sock, const void* bytes, int nbytes, int* bytes_written,
               unsigned int to_ip, unsigned short to_port);
// One datagram (0 bytes is a valid length) and its sender; from_ip and
// from_port may be null. *bytes_read is 0 on failure.
int sys_recvfrom(sys_socket_t sock, void* bytes, int nbytes, int* bytes_read, unsigned int* from_ip,
                 unsigned short* from_port);
// The same with the receive time: the kernel's time stamp when the socket has
// sys_so_set_timestamp, otherwise the time of day when the datagram was taken.
int sys_recvfrom(sys_socket_t sock, void* bytes, int nbytes, int* bytes_read, unsigned int* from_ip,
                 unsigned short* from_port, sys_time_t* sec, unsigned int* usecs);
// SO_TIMESTAMP on: received datagrams carry the kernel's receive time.
int sys_so_set_timestamp(sys_socket_t sock);

// Group membership on the interface `iface_ip` (both host order).
int sys_mcast_join(sys_socket_t sock, unsigned int mcast_ip, unsigned int iface_ip);
int sys_mcast_unjoin(sys_socket_t sock, unsigned int mcast_ip, unsigned int iface_ip);
// Outgoing multicast interface (host order).
int sys_so_set_mcast_if(sys_socket_t sock, unsigned int iface_ip);
int sys_so_get_mcast_if(sys_socket_t sock, unsigned int* iface_ip);
// Multicast time-to-live: one byte, the low 8 bits of `ttl` (0 stays on the host).
int sys_so_set_ttl(sys_socket_t sock, int ttl);
int sys_so_get_ttl(sys_socket_t sock, int* ttl);

}  // namespace vorn
