// vorn_AcceptorSockets: the acceptors' listening and accepted sockets,
// close-on-exec from their creation. No state; any thread.
#include "vorn/server/vorn_AcceptorSockets.h"

#include "vorn/sys/internal/vorn_sys_cloexec.h"

namespace vorn {
namespace detail {

int acceptor_listen(sys_socket_t* sock, unsigned ip, unsigned short port) {
    return sys_tcp_server_open(sock, port, true, ip, 0, 0, SYS_CLOSE_ON_EXEC);
}

int acceptor_accept(sys_socket_t listener, sys_socket_t* sock, unsigned* peer_ip,
                    unsigned short* peer_port) {
    return sys_tcp_accept(listener, sock, peer_ip, peer_port, SYS_CLOSE_ON_EXEC);
}

}  // namespace detail
}  // namespace vorn
