// vorn_TcpServer3Impl: the acceptor's steps that do not depend on the
// connection type: preparing the adopted listening socket and the acceptor's
// log lines. No state; runs on the acceptor's loop thread.
#include "vorn/server/vorn_TcpServer3Impl.h"

#include "vorn/log/vorn_Logger.h"
#include "vorn/sys/vorn_sys_tcp.h"

namespace vorn {
namespace detail {

int acceptor_prepare_socket(sys_socket_t sock, bool* multiple_accept, unsigned* local_address,
                            unsigned short* local_port) {
    int rc = sys_so_set_blocking(sock, false);
    if (rc != 0) {
        // A blocking socket may be accepted from only once per readiness.
        VORN_WARN("Unable to set accepting socket to non-blocking. e = " << rc);
        *multiple_accept = false;
    }
    rc = sys_getsockname(sock, local_address, local_port);
    if (rc != 0) {
        VORN_ERROR("Failed to get socket info. e = " << rc);
        sys_close_socket(sock);
    }
    return rc;
}

void acceptor_log_accept_failed(int rc) { VORN_ERROR("sys_tcp_accept() failed. error: " << rc); }

void acceptor_log_backoff(int rc, unsigned ms) {
    VORN_ERROR("sys_tcp_accept() failed. error: " << rc << "; not accepting for " << ms << " ms");
}

void acceptor_log_backoff_end(int rc, unsigned ms, std::size_t backoffs) {
    VORN_INFO("accepting again after " << backoffs << " rests of " << ms
                                       << " ms; sys_tcp_accept() error: " << rc);
}

void acceptor_log_watch_failed(int rc) {
    VORN_ERROR("Unable to watch accepting socket. e = " << rc);
}

void acceptor_log_timer_failed(int rc) {
    VORN_ERROR("Unable to start the acceptor's timer. e = " << rc);
}

void acceptor_log_erase_when_empty(unsigned id) {
    VORN_ERROR("Trying to erase a connection when there are none. id = " << id);
}

void acceptor_log_erase_invalid(unsigned id) {
    VORN_ERROR("Trying to erase a connection with invalid id. id = " << id);
}

void acceptor_log_invalid_id() { VORN_ERROR("Got invalid id: 0"); }

}  // namespace detail
}  // namespace vorn
