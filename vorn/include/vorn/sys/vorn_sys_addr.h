// vorn_sys_addr: printing IPv4 addresses, name, service and host:port
// conversion, the host's own name and the peer's host name. Every function is
// safe on any thread at once (reentrant resolver calls, no state kept) and
// follows the sys_* result convention (vorn_sys_errno.h). IPv4 only.
#pragma once

#include <string>

#include "vorn/sys/vorn_sys_socket.h"

namespace vorn {

// "%i.%i.%i.%i" of `ip` (host order) into `dest` (SYS_MAX_IP_PORT_STRING
// bytes); returns the number of characters written.
int sys_ip_to_string(unsigned int ip, char* dest);
// "%i.%i.%i.%i:%i" into `dest`; returns the number of characters written.
int sys_ip_port_to_string(unsigned int ip, unsigned short port, char* dest);
std::string sys_ip_to_string(unsigned int ip);
std::string sys_ip_port_to_string(unsigned int ip, unsigned short port);

// A dotted address (any form inet_addr takes) or a host name to an address in
// host order. 0, or a lookup error; `ip_address` is untouched on failure.
int sys_name_to_ip(const char* host_string, unsigned int* ip_address);
unsigned int sys_name_to_ip_w_default(const char* host_string, unsigned int default_ip);

// A decimal port (trailing text ignored), a service name (tcp, then udp) or
// "service/protocol" to a port in host order.
int sys_name_to_port(const char* port_string, unsigned short* port);
unsigned short sys_name_to_port_w_default(const char* port_string, unsigned short default_port);

// "host:port" (or "host" with `def_port` non-zero) to address and port.
// Returns 0, the address error, else the port error; -1 for a bare host
// with `def_port` 0.
int sys_parse_ip_port(const char* input_string, unsigned int* ip, unsigned short* port,
                      unsigned short def_port);

// The host's name; on failure "localhost" and the error number.
int sys_gethostname(char* name, int namelen);
std::string sys_gethostname();

// The peer's host name (numeric text when it has none) and port.
int sys_getpeername(sys_socket_t sock, std::string& peer_hostname, unsigned short* peer_port);
// "host:port" of the peer, or "" on failure.
std::string sys_get_peer_hostname_port(sys_socket_t sock);

}  // namespace vorn
