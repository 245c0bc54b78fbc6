// vorn_sys_net: the public networking header of the system layer: value
// types, address and name conversion, TCP sockets and options, descriptor
// I/O, polling and pipes in one include.
#pragma once

#include "vorn/sys/vorn_sys_addr.h"
#include "vorn/sys/vorn_sys_errno.h"
#include "vorn/sys/vorn_sys_io.h"
#include "vorn/sys/vorn_sys_socket.h"
#include "vorn/sys/vorn_sys_tcp.h"
