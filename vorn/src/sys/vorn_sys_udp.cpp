// vorn_sys_udp: UDP sockets, datagram transfer with sender and receive time,
// multicast membership and options. Owns nothing beyond each call; any
// thread. Must not keep a descriptor after returning a failure for it, and
// logs only the open and membership failures (through the logger's
// statement macros, which may run on the calling thread).
#include "vorn/sys/vorn_sys_udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vorn/log/vorn_Logger.h"
#include "vorn/sys/internal/vorn_sys_cloexec.h"
#include "vorn/sys/vorn_sys_addr.h"
#include "vorn/sys/vorn_sys_errno.h"
#include "vorn/sys/vorn_sys_io.h"

namespace vorn {

namespace {

sockaddr_in make_inet_address(unsigned int ip, unsigned short port) {
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(ip);
    a.sin_port = htons(port);
    return a;
}

// The log texts of the two openers differ; the steps do not.
struct UdpOpenTexts {
    const char* socket_failed;
    const char* reuse_failed;
    const char* bind_failed;
};

const UdpOpenTexts k_open_texts = {"socket() in sys_udp_open() errno:",
                                   "sys_udp_open() SO_REUSEADDR errno:", "sys_udp_open() bind("};
const UdpOpenTexts k_bind_texts = {
    "sys_udp_open socket() errno:", "sys_udp_open SO_REUSEADDR errno:", "sys_udp_open bind("};

int udp_open_bound(sys_socket_t* sock, unsigned int ip, unsigned short port, bool reuse_flag,
                   SysCloseOnExec cloexec, const UdpOpenTexts& texts) {
    sys_socket_t s = ::socket(AF_INET, SOCK_DGRAM | (cloexec ? SOCK_CLOEXEC : 0), 0);
    if (s < 0) {
        int err = sys_get_socket_errno(-1);
        VORN_ERROR(texts.socket_failed << err);
        return err;
    }
    *sock = s;
    if (reuse_flag) {
        int on = 1;
        if (::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
            int err = sys_get_socket_errno(-1);
            VORN_ERROR(texts.reuse_failed << err);
            sys_close_socket(s);
            *sock = SYS_INVALID_SOCKET;
            return err;
        }
    }
    sockaddr_in a = make_inet_address(ip, port);
    if (::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        int err = sys_get_socket_errno(-1);
        VORN_ERROR(texts.bind_failed << port << ") errno:" << err);
        sys_close_socket(s);
        *sock = SYS_INVALID_SOCKET;
        return err;
    }
    return 0;
}

void store_sender(const sockaddr_in& from, unsigned int* from_ip, unsigned short* from_port) {
    if (from_ip) *from_ip = ntohl(from.sin_addr.s_addr);
    if (from_port) *from_port = ntohs(from.sin_port);
}

int mcast_membership(sys_socket_t sock, unsigned int mcast_ip, unsigned int iface_ip, int option,
                     const char* failure_text) {
    ip_mreq m;
    m.imr_multiaddr.s_addr = htonl(mcast_ip);
    m.imr_interface.s_addr = htonl(iface_ip);
    if (::setsockopt(sock, IPPROTO_IP, option, &m, sizeof m) != 0) {
        int raw = errno;
        VORN_ERROR(failure_text << sys_ip_to_string(mcast_ip) << "-" << sys_ip_to_string(iface_ip)
                                << " fd=" << sock << "errno:" << raw);
        return raw != 0 ? raw : -1;
    }
    return 0;
}

}  // namespace

int sys_udp_open(sys_socket_t* sock, unsigned short port, bool reuse_flag) {
    return udp_open_bound(sock, INADDR_ANY, port, reuse_flag, SYS_INHERITABLE, k_open_texts);
}

int sys_udp_open(sys_socket_t* sock, unsigned short port, bool reuse_flag, SysCloseOnExec cloexec) {
    return udp_open_bound(sock, INADDR_ANY, port, reuse_flag, cloexec, k_open_texts);
}

int sys_udp_bind(sys_socket_t* sock, unsigned int ip, unsigned short port, bool reuse_flag) {
    return udp_open_bound(sock, ip, port, reuse_flag, SYS_INHERITABLE, k_bind_texts);
}

int sys_udp_bind(sys_socket_t* sock, unsigned int ip, unsigned short port, bool reuse_flag,
                 SysCloseOnExec cloexec) {
    return udp_open_bound(sock, ip, port, reuse_flag, cloexec, k_bind_texts);
}

int sys_sendto(sys_socket_t sock, const void* bytes, int nbytes, int* bytes_written,
               unsigned int to_ip, unsigned short to_port) {
    sockaddr_in to = make_inet_address(to_ip, to_port);
    ssize_t n = ::sendto(sock, bytes, static_cast<size_t>(nbytes), 0,
                         reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (n < 0) {
        *bytes_written = 0;
        return sys_get_socket_errno(-1);
    }
    *bytes_written = static_cast<int>(n);
    return 0;
}

int sys_recvfrom(sys_socket_t sock, void* bytes, int nbytes, int* bytes_read, unsigned int* from_ip,
                 unsigned short* from_port) {
    sockaddr_in from;
    std::memset(&from, 0, sizeof from);
    socklen_t from_len = sizeof from;
    ssize_t n = ::recvfrom(sock, bytes, static_cast<size_t>(nbytes), 0,
                           reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
        *bytes_read = 0;
        return sys_get_socket_errno(-1);
    }
    *bytes_read = static_cast<int>(n);
    store_sender(from, from_ip, from_port);
    return 0;
}

int sys_recvfrom(sys_socket_t sock, void* bytes, int nbytes, int* bytes_read, unsigned int* from_ip,
                 unsigned short* from_port, sys_time_t* sec, unsigned int* usecs) {
    sockaddr_in from;
    std::memset(&from, 0, sizeof from);
    iovec iov;
    iov.iov_base = bytes;
    iov.iov_len = static_cast<size_t>(nbytes);
    // Room for exactly one time-stamp message: 16-byte header, 16-byte timeval.
    union {
        cmsghdr align;
        unsigned char buf[32];
    } control;
    std::memset(&control, 0, sizeof control);
    msghdr msg;
    std::memset(&msg, 0, sizeof msg);
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.buf;
    msg.msg_controllen = sizeof control.buf;

    ssize_t n = ::recvmsg(sock, &msg, 0);
    if (n < 0) {
        *bytes_read = 0;
        return sys_get_socket_errno(-1);
    }
    *bytes_read = static_cast<int>(n);
    store_sender(from, from_ip, from_port);
    *sec = 0;
    *usecs = 0;

    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMP &&
            c->cmsg_len == CMSG_LEN(sizeof(timeval))) {
            timeval tv;
            std::memcpy(&tv, CMSG_DATA(c), sizeof tv);
            *sec = static_cast<sys_time_t>(tv.tv_sec);
            *usecs = static_cast<unsigned int>(tv.tv_usec);
            return 0;
        }
    }
    sys_gettimeofday(sec, usecs);
    return 0;
}

int sys_so_set_timestamp(sys_socket_t sock) {
    int on = 1;
    if (::setsockopt(sock, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on) != 0)
        return sys_get_socket_errno(-1);
    return 0;
}

int sys_mcast_join(sys_socket_t sock, unsigned int mcast_ip, unsigned int iface_ip) {
    return mcast_membership(sock, mcast_ip, iface_ip, IP_ADD_MEMBERSHIP, "sys_mcast_join() join ");
}

int sys_mcast_unjoin(sys_socket_t sock, unsigned int mcast_ip, unsigned int iface_ip) {
    return mcast_membership(sock, mcast_ip, iface_ip, IP_DROP_MEMBERSHIP,
                            "sys_mcast_unjoin() unjoin ");
}

int sys_so_set_mcast_if(sys_socket_t sock, unsigned int iface_ip) {
    in_addr a;
    a.s_addr = htonl(iface_ip);
    if (::setsockopt(sock, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a) != 0)
        return sys_get_socket_errno(-1);
    return 0;
}

int sys_so_get_mcast_if(sys_socket_t sock, unsigned int* iface_ip) {
    in_addr a;
    socklen_t len = sizeof a;
    if (::getsockopt(sock, IPPROTO_IP, IP_MULTICAST_IF, &a, &len) != 0)
        return sys_get_socket_errno(-1);
    *iface_ip = ntohl(a.s_addr);
    return 0;
}

int sys_so_set_ttl(sys_socket_t sock, int ttl) {
    unsigned char t = static_cast<unsigned char>(ttl & 0xFF);
    if (::setsockopt(sock, IPPROTO_IP, IP_MULTICAST_TTL, &t, sizeof t) != 0)
        return sys_get_socket_errno(-1);
    return 0;
}

int sys_so_get_ttl(sys_socket_t sock, int* ttl) {
    unsigned char t = 0;
    socklen_t len = sizeof t;
    if (::getsockopt(sock, IPPROTO_IP, IP_MULTICAST_TTL, &t, &len) != 0)
        return sys_get_socket_errno(-1);
    *ttl = t;
    return 0;
}

}  // namespace vorn
