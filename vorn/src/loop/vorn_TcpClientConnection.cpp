// vorn_TcpClientConnection: the outgoing and the accepted flavour of the
// first-generation connection. Touch only the connection they set up; run
// on its selector's owner thread.
#include "vorn/gen1/vorn_TcpClientConnection.h"

#include "vorn/log/vorn_Logger.h"
#include "vorn/sys/vorn_sys_addr.h"
#include "vorn/sys/vorn_sys_errno.h"
#include "vorn/sys/vorn_sys_io.h"
#include "vorn/sys/vorn_sys_tcp.h"

namespace vorn {

TcpClientConnection::TcpClientConnection(Selector* select) {
    set_selector(select != nullptr ? select : Selector::get_default());
}

int TcpClientConnection::connect(unsigned int ip, unsigned short port) {
    return connect_async_helper(ip, port);
}

int TcpClientConnection::connect(const std::string& host_port) {
    unsigned int ip = 0;
    unsigned short port = 0;
    const int err = sys_parse_ip_port(host_port.c_str(), &ip, &port, 0);
    if (err != 0) {
        VORN_ERROR("sys_parse_ip_port() err = " << err << " on " << host_port);
        return err;
    }
    return connect(ip, port);
}

int TcpServerConnection::server_setup(Selector* select, sys_socket_t sock, closefunc closer,
                                      unsigned int id, void* closure) {
    // No selector to run on: refused before anything is stored. The
    // descriptor is the connection's either way, so it is closed here.
    if (select == nullptr) {
        if (sock != SYS_INVALID_SOCKET) sys_close_socket(sock);
        return SYS_ERROR_EINVAL;
    }
    // A flushing close still under way ends first, under its own closer;
    // none of its bytes go to the new peer. A closer that set up a new
    // connection leaves this one refused (not dead), the socket closed.
    if (!end_pending_flush()) {
        if (sock != SYS_INVALID_SOCKET) sys_close_socket(sock);
        return SYS_ERROR_EINVAL;
    }
    std::string peer = "unknown peer";
    unsigned int address = 0;
    unsigned short port = 0;
    const int err = sys_getpeername(sock, &address, &port);
    if (err != 0)
        VORN_WARN("sys_getpeername() err = " << err);
    else
        peer = sys_ip_port_to_string(address, port);
    set_selector(select);
    set_func(closer, id, closure);
    begin_setup(sock);
    return end_setup(peer);
}

}  // namespace vorn
