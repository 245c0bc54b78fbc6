// vorn_sys_tcp: TCP socket creation, connect (blocking, limited, asynchronous),
// listen, accept, the free-port probe, the loopback socket pair, socket names
// and the option setters and getters. Any thread; keeps no state. Every
// failure after a socket was created closes it and writes -1 to the caller's
// variable; set-up failures are logged here before they are returned.
#include "vorn/sys/vorn_sys_tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vorn/log/vorn_Logger.h"
#include "vorn/sys/internal/vorn_sys_cloexec.h"
#include "vorn/sys/internal/vorn_sys_sockinet.h"
#include "vorn/sys/vorn_sys_addr.h"
#include "vorn/sys/vorn_sys_errno.h"
#include "vorn/sys/vorn_sys_io.h"

namespace vorn {

namespace {

// Upper bound that sys_so_set_send_size puts on a request; the receive side has no such cap in
// this code.
constexpr int kMaxSendSize = 262142;
// Smallest non-zero segment size passed on by sys_so_set_tcp_maxseg; zero goes through unchanged.
constexpr int kMinTcpMaxseg = 32;

// The error is fetched straight after the failing call, before another library call can overwrite
// errno. Returns 0 on success, so callers can pass the result on as their own.
int set_int_option(sys_socket_t sock, int level, int name, int value) {
    if (::setsockopt(sock, level, name, &value, sizeof(value)) != 0)
        return sys_get_socket_errno(-1);
    return 0;
}

// Reads into a local first, so the caller's `*value` keeps its old content when the query fails.
int get_int_option(sys_socket_t sock, int level, int name, int* value) {
    int v = 0;
    socklen_t len = sizeof(v);
    if (::getsockopt(sock, level, name, &v, &len) != 0) return sys_get_socket_errno(-1);
    *value = v;
    return 0;
}

// Reads a descriptor's flags (status or descriptor flags, by the fcntl
// commands given) and writes them back with `bit` set or cleared.
int set_fd_flag(sys_socket_t sock, int get_cmd, int set_cmd, int bit, bool on) {
    int flags = ::fcntl(sock, get_cmd, 0);
    if (flags < 0) return sys_get_socket_errno(-1);
    // Only `bit` changes; the other flags read a moment ago are written back as they were. A plain
    // set without the read would drop them.
    flags = on ? (flags | bit) : (flags & ~bit);
    if (::fcntl(sock, set_cmd, flags) != 0) return sys_get_socket_errno(-1);
    return 0;
}

// `*on` is written only after the flags were read, so on failure the caller's variable is left
// alone.
int get_fd_flag(sys_socket_t sock, int get_cmd, int bit, bool* on) {
    int flags = ::fcntl(sock, get_cmd, 0);
    if (flags < 0) return sys_get_socket_errno(-1);
    *on = (flags & bit) != 0;
    return 0;
}

// Closes `*sock`, marks it none and hands back `err`.
int close_failed(sys_socket_t* sock, int err) {
    // The caller captured `err` before this close, so nothing the close does to errno can replace
    // the reason that is returned.
    sys_close_socket(*sock);
    *sock = SYS_INVALID_SOCKET;
    return err;
}

// Send and receive buffers right after creation; failures only logged.
void apply_buffer_sizes(sys_socket_t sock, int send_size, int recv_size) {
    // Zero asks for SYS_MAX_SOCKET_BUFFER_SIZE; other values go to the setters, which do their own
    // clamping. The sizes are set before connect or listen because TCP settles its window scaling
    // during the handshake, and accepted sockets take their sizes from the listener.
    int size = send_size == 0 ? SYS_MAX_SOCKET_BUFFER_SIZE : send_size;
    int rc = sys_so_set_send_size(sock, size);
    if (rc != 0) VORN_DEB(DEB_APP, "set_send_sockopt() failed size: " << size << " e:" << rc);
    size = recv_size == 0 ? SYS_MAX_SOCKET_BUFFER_SIZE : recv_size;
    rc = sys_so_set_recv_size(sock, size);
    if (rc != 0) VORN_DEB(DEB_APP, "set_recv_sockopt() failed size: " << size << " e:" << rc);
}

// A failure is only a warning: the socket still works, but small writes may be held back by
// Nagle's algorithm. `what` only completes the log text.
void set_nodelay(sys_socket_t sock, const char* what) {
    int err = set_int_option(sock, IPPROTO_TCP, TCP_NODELAY, 1);
    if (err != 0) {
        VORN_WARN("Error setting TCP_NODELAY for " << what << " tcp socket " << sock
                                                   << " errno:" << err);
    }
}

// The common start of both connects: a stream socket in *sock with its
// buffer sizes, non-blocking when asked, with TCP_NODELAY. Logs failures
// with the caller's texts.
int open_client_socket(sys_socket_t* sock, bool nonblocking, int send_size, int recv_size,
                       SysCloseOnExec cloexec, const char* socket_err_text,
                       const char* blocking_err_text) {
    // A local receives the descriptor, so `*sock` is untouched if creation itself fails. Once it
    // is stored in `*sock`, close_failed can both close it and reset the caller's variable.
    sys_socket_t s = SYS_INVALID_SOCKET;
    int rc = sys_socket(&s, true, cloexec);
    if (rc != 0) {
        VORN_ERROR(socket_err_text << rc);
        return rc;
    }
    *sock = s;
    apply_buffer_sizes(s, send_size, recv_size);
    if (nonblocking) {
        // This has to come before connect: only a non-blocking socket makes connect return at once
        // with EINPROGRESS, which both callers rely on.
        rc = sys_so_set_blocking(s, false);
        if (rc != 0) {
            VORN_ERROR(blocking_err_text << rc);
            return close_failed(sock, rc);
        }
    }
    set_nodelay(s, "connected");
    return 0;
}

// `query` is getsockname or getpeername, which share a signature. The address is read as IPv4 and
// converted to host order, and the two outputs are written only on success.
int get_name(int (*query)(int, struct sockaddr*, socklen_t*), sys_socket_t sock,
             unsigned int* address, unsigned short* port) {
    sock_address_t addr;
    std::memset(&addr, 0, sizeof(addr));
    socklen_t len = sizeof(addr.sin);
    if (query(sock, &addr.sa, &len) != 0) return sys_get_socket_errno(-1);
    *address = ntohl(addr.sin.sin_addr.s_addr);
    *port = ntohs(addr.sin.sin_port);
    return 0;
}

}  // namespace

// Takes the address and port in host order and stores them in network order. For example, ip
// 0x7F000001 and port 80 become the bytes 127, 0, 0, 1 and 0, 80. The memset also clears the
// padding of the structure.
sock_address_t sys_make_sock_address(unsigned int ip, unsigned short port) {
    sock_address_t addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sin.sin_family = AF_INET;
    addr.sin.sin_addr.s_addr = htonl(ip);
    addr.sin.sin_port = htons(port);
    return addr;
}

// Close-on-exec is requested in the socket call itself, so another thread that forks and execs
// cannot inherit the descriptor in between, as it could with a later fcntl. `*sock` is written
// only on success.
int sys_socket(sys_socket_t* sock, bool is_stream_type, SysCloseOnExec cloexec) {
    const int flag = cloexec ? SOCK_CLOEXEC : 0;
    int s = is_stream_type ? ::socket(AF_INET, SOCK_STREAM | flag, IPPROTO_TCP)
                           : ::socket(AF_INET, SOCK_DGRAM | flag, 0);
    if (s < 0) return sys_get_socket_errno(-1);
    *sock = s;
    return 0;
}

int sys_tcp_connect(sys_socket_t* sock, unsigned int ip_address, unsigned short port,
                    int max_wait_ms, int send_size, int recv_size) {
    return sys_tcp_connect(sock, ip_address, port, max_wait_ms, send_size, recv_size,
                           SYS_INHERITABLE);
}

// A positive `max_wait_ms` connects without blocking and then waits at most that long; zero or
// less uses a plain blocking connect, with no limit set here. The socket's mode is therefore
// chosen at creation, and the limited path switches it back to blocking once connected.
int sys_tcp_connect(sys_socket_t* sock, unsigned int ip_address, unsigned short port,
                    int max_wait_ms, int send_size, int recv_size, SysCloseOnExec cloexec) {
    int rc = open_client_socket(
        sock, max_wait_ms > 0, send_size, recv_size, cloexec,
        "socket() in sys_tcp_connect errno: ", "sys_so_set_blocking() in sys_tcp_connect errno:");
    if (rc != 0) return rc;
    sys_socket_t s = *sock;

    sock_address_t addr = sys_make_sock_address(ip_address, port);
    // Cleared so that a failed connect that leaves no error code can be told apart below; it is
    // then reported as -1 instead of 0, which would read as success.
    errno = 0;
    if (::connect(s, &addr.sa, sizeof(addr.sin)) == 0) {
        // With a wait limit, even an immediate connection goes on to the poll, because the path
        // after it is what restores blocking mode.
        if (max_wait_ms <= 0) return 0;
    } else {
        int err = errno;
        if (err == 0) return close_failed(sock, -1);
        // Only EINPROGRESS on the limited path means the connection is still being made; every
        // other error is final, and so is any error of a blocking connect.
        if (max_wait_ms <= 0 || err != SYS_ERROR_EINPROGRESS) return close_failed(sock, err);
    }

    int ready = 0;
    rc = sys_poll1_complete(s, POLLOUT | POLLPRI, &ready, max_wait_ms);
    if (rc != 0) {
        VORN_ERROR("sys_poll1_complete() in sys_tcp_connect errno: " << rc);
        return close_failed(sock, rc);
    }
    // Tested before POLLOUT because an error condition sets both bits; the other order would send
    // a refused connection down the success path.
    if (ready & POLLPRI) {
        // The wait reports an error condition with the requested events added.
        int pending = 0;
        // Reading SO_ERROR also clears it, so it is fetched once and kept. A refused connection,
        // for instance, gives rc 0 and `pending` ECONNREFUSED, and that becomes the result.
        rc = sys_so_get_so_error(s, &pending);
        if (rc != 0) {
            VORN_ERROR("sys_so_get_so_error() in sys_tcp_connect errno: " << rc);
        } else if (pending == 0) {
            VORN_ERROR("OS reported no error on socket, set to -1");
            rc = -1;
        } else {
            rc = pending;
        }
        return close_failed(sock, rc);
    }
    if (ready & POLLOUT) {
        int sent = 0;
        rc = sys_write_socket(s, "", 0, &sent);  // confirms the connection
        if (rc != 0) return close_failed(sock, rc);
        // Callers expect a blocking socket. If the switch fails the connection is kept and 0 is
        // still returned, with only a warning in the log.
        rc = sys_so_set_blocking(s, true);
        if (rc != 0)
            VORN_WARN("sys_so_set_blocking() in sys_tcp_connect errno: "
                      << rc << " Could not set socket to blocking after connect.");
        return 0;
    }
    // The wait ended without an error of its own and with neither event set, so the time limit has
    // passed.
    return close_failed(sock, SYS_ERROR_ETIMEDOUT);
}

int sys_tcp_connect_async(sys_socket_t* sock, unsigned int ip_address, unsigned short port,
                          int send_size, int recv_size) {
    return sys_tcp_connect_async(sock, ip_address, port, send_size, recv_size, SYS_INHERITABLE);
}

// Returns 0 both for a finished connection and for one still in progress, so 0 does not prove that
// the peer answered. The socket stays non-blocking; the caller waits until it is writable and then
// reads sys_so_get_so_error for the outcome.
int sys_tcp_connect_async(sys_socket_t* sock, unsigned int ip_address, unsigned short port,
                          int send_size, int recv_size, SysCloseOnExec cloexec) {
    int rc = open_client_socket(sock, true, send_size, recv_size, cloexec,
                                "sys_tcp_connect_async socket() errno:",
                                "sys_so_set_blocking() in sys_tcp_connect_async errno:");
    if (rc != 0) return rc;
    sys_socket_t s = *sock;
    sock_address_t addr = sys_make_sock_address(ip_address, port);
    errno = 0;
    if (::connect(s, &addr.sa, sizeof(addr.sin)) == 0) return 0;
    int err = sys_get_socket_errno(-1);
    if (err == SYS_ERROR_EINPROGRESS) return 0;
    return close_failed(sock, err);
}

int sys_tcp_server_open(sys_socket_t* sock, unsigned short port, bool reuse_flag, unsigned int ip,
                        int send_size, int recv_size) {
    return sys_tcp_server_open(sock, port, reuse_flag, ip, send_size, recv_size, SYS_INHERITABLE);
}

// `ip` and `port` are in host order. An `ip` of 0 listens on all local IPv4 addresses, and a
// `port` of 0 lets the system pick one, which sys_getsockname then tells.
int sys_tcp_server_open(sys_socket_t* sock, unsigned short port, bool reuse_flag, unsigned int ip,
                        int send_size, int recv_size, SysCloseOnExec cloexec) {
    sys_socket_t s = SYS_INVALID_SOCKET;
    int rc = sys_socket(&s, true, cloexec);
    if (rc != 0) {
        VORN_ERROR("sys_tcp_server_open socket() errno:" << rc);
        return rc;
    }
    *sock = s;
    apply_buffer_sizes(s, send_size, recv_size);
    if (reuse_flag) {
        // Must precede bind, which is where the option is consulted; it lets a restarted server
        // bind while old connections on the port linger in TIME_WAIT.
        rc = set_int_option(s, SOL_SOCKET, SO_REUSEADDR, 1);
        if (rc != 0) {
            VORN_ERROR("sys_tcp_server_open() SO_REUSEADDR errno:" << rc);
            return close_failed(sock, rc);
        }
    }
    sock_address_t addr = sys_make_sock_address(ip, port);
    errno = 0;
    if (::bind(s, &addr.sa, sizeof(addr.sin)) != 0) {
        // Fetched before the log statement, which could change errno.
        rc = sys_get_socket_errno(-1);
        VORN_ERROR("sys_tcp_server_open bind(" << ip_address(ip, port) << ") errno:" << rc);
        return close_failed(sock, rc);
    }
    errno = 0;
    if (::listen(s, SYS_LISTEN_BACKLOG) != 0) return close_failed(sock, sys_get_socket_errno(-1));
    return 0;
}

// Lets the system choose a port by listening on port 0, reads the number back and closes the
// listener. The port is not reserved afterwards: another socket may take it before the caller
// binds, so callers should be ready for that bind to fail.
int allocate_ephemeral_port(unsigned short* port_out) {
    sys_socket_t listener = SYS_INVALID_SOCKET;
    int rc = sys_tcp_server_open(&listener, 0, true, 0, 0, 0, SYS_CLOSE_ON_EXEC);
    if (rc != 0) {
        VORN_ERROR("sys_tcp_server_open() in allocate_ephemeral errno:" << rc);
        return rc;
    }
    unsigned int ip = 0;
    unsigned short port = 0;
    rc = sys_getsockname(listener, &ip, &port);
    // Closed before `rc` is looked at, so that success and failure both release the listener.
    sys_close_socket(listener);
    if (rc != 0) {
        VORN_ERROR("sys_getsockname() in allocatate_ephemeral errno:" << rc);
        return rc;
    }
    *port_out = port;
    return 0;
}

int sys_tcp_pipe_open(sys_socket_t* sock1, sys_socket_t* sock2, bool should_block) {
    return sys_tcp_pipe_open(sock1, sock2, should_block, SYS_INHERITABLE);
}

// Builds a connected pair within one thread: listen on loopback, connect to it, then accept that
// connection. The outputs receive descriptors only after every step has succeeded; until then they
// stay SYS_INVALID_SOCKET.
int sys_tcp_pipe_open(sys_socket_t* sock1, sys_socket_t* sock2, bool should_block,
                      SysCloseOnExec cloexec) {
    *sock1 = SYS_INVALID_SOCKET;
    *sock2 = SYS_INVALID_SOCKET;

    // The listener is reachable from this host only, and only the connection
    // made by our own connecting socket is taken (see the accept loop).
    sys_socket_t listener = SYS_INVALID_SOCKET;
    int rc = sys_tcp_server_open(&listener, 0, true, SYS_LOCALHOST, 0, 0, SYS_CLOSE_ON_EXEC);
    if (rc != 0) {
        VORN_ERROR("sys_tcp_server_open() in sys_tcp_pipe_open errno:" << rc);
        return rc;
    }
    sys_socket_t connector = SYS_INVALID_SOCKET;
    sys_socket_t accepted = SYS_INVALID_SOCKET;
    unsigned int ip = 0;
    unsigned short listen_port = 0;
    unsigned short own_port = 0;
    const char* failed = nullptr;
    // Each step runs only if those before it succeeded; the first failure leaves its code in `rc`
    // and its text in `failed`. The listener is made non-blocking so that the accept cannot hang,
    // and the blocking connect can finish before any accept because the kernel completes it in the
    // listen backlog. The second sys_getsockname overwrites `ip` with the connector's own address,
    // which the accept step then matches.
    if ((rc = sys_getsockname(listener, &ip, &listen_port)) != 0) {
        failed = "sys_getsockname() in sys_tcp_pipe_open errno:";
    } else if ((rc = sys_so_set_blocking(listener, false)) != 0) {
        failed = "sys_so_set_blocking() in sys_tcp_pipe_open errno:";
    } else if ((rc = sys_tcp_connect(&connector, SYS_LOCALHOST, listen_port, -1, 0, 0, cloexec)) !=
               0) {
        failed = "sys_tcp_connect() in sys_tcp_pipe_open errno:";
    } else if ((rc = sys_getsockname(connector, &ip, &own_port)) != 0) {
        failed = "sys_getsockname() in sys_tcp_pipe_open errno:";
    } else if ((rc = sys_tcp_accept_peer(listener, &accepted, ip, own_port, cloexec)) != 0) {
        failed = "sys_tcp_accept() in sys_tcp_pipe_open errno:";
    }
    sys_close_socket(listener);
    if (failed != nullptr) {
        VORN_ERROR(failed << rc);
        // `accepted` needs no close here: accepting is the last step, and it leaves
        // SYS_INVALID_SOCKET when it fails.
        sys_close_socket(connector);  // -1 when never opened
        return rc;
    }
    sys_so_set_blocking(connector, should_block);
    sys_so_set_blocking(accepted, should_block);
    *sock1 = connector;
    *sock2 = accepted;
    return 0;
}

// Accepts until the connection from `peer_ip` and `peer_port` turns up, closing others on the way.
// The listener must be non-blocking: the accept then fails when nothing has arrived within the
// wait, and that failure ends the loop.
int sys_tcp_accept_peer(sys_socket_t listener, sys_socket_t* new_sock, unsigned int peer_ip,
                        unsigned short peer_port, SysCloseOnExec cloexec) {
    for (;;) {
        int ready = 0;
        sys_poll1(listener, POLLIN, &ready, 1000);  // outcome ignored: the accept tells
        unsigned int ip = 0;
        unsigned short port = 0;
        int rc = sys_tcp_accept(listener, new_sock, &ip, &port, cloexec);
        if (rc != 0) return rc;
        // Both parts must match. If our connector has port 40001, a connection from port 40002 is
        // closed and the loop goes round again, while ours stays queued.
        if (ip == peer_ip && port == peer_port) return 0;
        VORN_WARN("sys_tcp_pipe_open closed a foreign connection from " << ip_address(ip, port));
        sys_close_socket(*new_sock);
        *new_sock = SYS_INVALID_SOCKET;
    }
}

int sys_tcp_accept(sys_socket_t sock, sys_socket_t* new_sock, unsigned int* peer_ip,
                   unsigned short* peer_port) {
    return sys_tcp_accept(sock, new_sock, peer_ip, peer_port, SYS_INHERITABLE);
}

// `peer_ip` and `peer_port` may each be null when not wanted; they are filled in host order, and
// only on success. Close-on-exec is set by accept4 itself, since an accepted socket does not take
// that flag from its listener.
int sys_tcp_accept(sys_socket_t sock, sys_socket_t* new_sock, unsigned int* peer_ip,
                   unsigned short* peer_port, SysCloseOnExec cloexec) {
    sock_address_t addr;
    std::memset(&addr, 0, sizeof(addr));
    socklen_t len = sizeof(addr.sin);
    errno = 0;
    sys_socket_t s = ::accept4(sock, &addr.sa, &len, cloexec ? SOCK_CLOEXEC : 0);
    *new_sock = s;
    if (s < 0) {
        *new_sock = SYS_INVALID_SOCKET;
        return sys_get_socket_errno(-1);
    }
    set_nodelay(s, "accepted");
    if (peer_ip != nullptr) *peer_ip = ntohl(addr.sin.sin_addr.s_addr);
    if (peer_port != nullptr) *peer_port = ntohs(addr.sin.sin_port);
    return 0;
}

// Also the way to learn which port the system chose after binding to port 0.
int sys_getsockname(sys_socket_t sock, unsigned int* local_address, unsigned short* local_port) {
    return get_name(::getsockname, sock, local_address, local_port);
}

// Fails on a socket that is not connected, leaving both outputs as they were.
int sys_getpeername(sys_socket_t sock, unsigned int* peer_address, unsigned short* peer_port) {
    return get_name(::getpeername, sock, peer_address, peer_port);
}

// Clamps to 1..262142 instead of refusing: 0 and -5 become 1, and 300000 becomes 262142.
int sys_so_set_send_size(sys_socket_t sock, int size) {
    if (size <= 0) size = 1;
    if (size > kMaxSendSize) size = kMaxSendSize;
    return set_int_option(sock, SOL_SOCKET, SO_SNDBUF, size);
}

// Gives the kernel's own figure, which on Linux is double the size that was set, so it need not
// equal the value passed to the setter.
int sys_so_get_send_size(sys_socket_t sock, int* size) {
    return get_int_option(sock, SOL_SOCKET, SO_SNDBUF, size);
}

// Raises zero and negative sizes to 1 but sets no ceiling; the kernel applies its own limit.
int sys_so_set_recv_size(sys_socket_t sock, int size) {
    if (size <= 0) size = 1;
    return set_int_option(sock, SOL_SOCKET, SO_RCVBUF, size);
}

int sys_so_get_recv_size(sys_socket_t sock, int* size) {
    return get_int_option(sock, SOL_SOCKET, SO_RCVBUF, size);
}

// The sense is inverted: O_NONBLOCK is set when `should_block` is false. It is a status flag of
// the open file, so duplicates of the descriptor change mode too.
int sys_so_set_blocking(sys_socket_t sock, bool should_block) {
    return set_fd_flag(sock, F_GETFL, F_SETFL, O_NONBLOCK, !should_block);
}

int sys_so_get_blocking(sys_socket_t sock, bool* block_mode) {
    bool nonblocking = false;
    int rc = get_fd_flag(sock, F_GETFL, O_NONBLOCK, &nonblocking);
    if (rc == 0) *block_mode = !nonblocking;
    return rc;
}

// Unlike O_NONBLOCK, this flag belongs to the one descriptor, hence the F_GETFD and F_SETFD
// commands. For new sockets the `cloexec` arguments leave no gap in which a fork and exec could
// inherit them.
int sys_so_set_close_on_exec(sys_socket_t sock, bool should_close) {
    return set_fd_flag(sock, F_GETFD, F_SETFD, FD_CLOEXEC, should_close);
}

int sys_so_get_close_on_exec(sys_socket_t sock, bool* close_mode) {
    return get_fd_flag(sock, F_GETFD, FD_CLOEXEC, close_mode);
}

int sys_so_set_keepalive(sys_socket_t sock, bool send_keepalives) {
    return set_int_option(sock, SOL_SOCKET, SO_KEEPALIVE, send_keepalives ? 1 : 0);
}

int sys_so_get_keepalive(sys_socket_t sock, bool* send_keepalives) {
    int v = 0;
    int rc = get_int_option(sock, SOL_SOCKET, SO_KEEPALIVE, &v);
    if (rc == 0) *send_keepalives = v != 0;
    return rc;
}

// Raises any non-zero value below 32, negatives included: 10 becomes 32, 1400 stays as it is, and
// 0 is passed through.
int sys_so_set_tcp_maxseg(sys_socket_t sock, int mss) {
    if (mss != 0 && mss < kMinTcpMaxseg) mss = kMinTcpMaxseg;
    return set_int_option(sock, IPPROTO_TCP, TCP_MAXSEG, mss);
}

int sys_so_get_tcp_maxseg(sys_socket_t sock, int* mss) {
    return get_int_option(sock, IPPROTO_TCP, TCP_MAXSEG, mss);
}

// Reading the pending error clears it, so a second call returns 0 in `*error` unless a new error
// has occurred. The return value tells only whether the query itself worked.
int sys_so_get_so_error(sys_socket_t sock, int* error) {
    return get_int_option(sock, SOL_SOCKET, SO_ERROR, error);
}

}  // namespace vorn
