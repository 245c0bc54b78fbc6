// vorn_TcpClientConnection and vorn_TcpServerConnection: how a
// first-generation connection gets its socket: by connecting out (client)
// or by adopting a socket an acceptor accepted (server). Both stay abstract
// (on_data). Threads and rules as vorn_TcpConnection.h.
#pragma once

#include <string>

#include "vorn/gen1/vorn_TcpConnection.h"

namespace vorn {

class TcpClientConnection : public TcpConnection {
public:
    // Runs on `select`, or on the default selector when it is null. Not
    // explicit: a subclass that inherits it is copy-initialised from a
    // selector.
    TcpClientConnection(Selector* select);

    // Starts connecting to an IPv4 address and port in host byte order: 0,
    // 22 when not dead, or the error of starting. The outcome arrives through
    // on_open or on_close(err).
    int connect(unsigned int ip, unsigned short port);
    // The same for "host:port" (a host name or dotted address, a port number
    // or service name); text without a port gives -1.
    int connect(const std::string& host_port);
};

class TcpServerConnection : public TcpConnection {
public:
    TcpServerConnection() {}

    // Adopts the accepted socket `sock` on `select`; the acceptor hears of
    // the close through closer(id, closure). 0, the error of registering
    // for reads (the connection keeps the socket), or 22 for a null
    // `select` (nothing stored, the socket closed). A flushing close still
    // under way ends first as a failed flush does (its bytes dropped, its
    // closer called); 22 (the socket closed) when that closer set up a new
    // connection.
    int server_setup(Selector* select, sys_socket_t sock, closefunc closer, unsigned int id,
                     void* closure);
};

}  // namespace vorn
