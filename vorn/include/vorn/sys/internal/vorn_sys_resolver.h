// Private part of the address unit: a replaceable resolver, so the lookups'
// handling of every resolver answer can be exercised without a real query.
// Set it only while no lookup runs (tests); nullptr puts the system calls back.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <cstddef>

namespace vorn {

typedef int (*sys_gethostbyname_r_fn)(const char* name, struct hostent* ret, char* buf,
                                      size_t buflen, struct hostent** result, int* h_errnop);
typedef int (*sys_getnameinfo_fn)(const struct sockaddr* sa, socklen_t salen, char* host,
                                  socklen_t hostlen, char* serv, socklen_t servlen, int flags);

// Install a replacement (nullptr restores the system's); returns the previous
// replacement (nullptr when the system's was in use).
sys_gethostbyname_r_fn sys_set_gethostbyname_r(sys_gethostbyname_r_fn fn);
sys_getnameinfo_fn sys_set_getnameinfo(sys_getnameinfo_fn fn);

}  // namespace vorn
