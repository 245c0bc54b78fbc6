// vorn_sys_unix: unix-domain stream listeners and descriptor passing. Owns
// nothing beyond each call; any thread. It may remove a stale socket file at a
// listener's own path, and must never remove any other kind of file.
#include "vorn/sys/vorn_sys_unix.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vorn/log/vorn_Logger.h"
#include "vorn/sys/vorn_sys_errno.h"
#include "vorn/sys/vorn_sys_io.h"

namespace vorn {

namespace {

// A file at `path` that is itself a socket (a symbolic link is not followed).
bool is_socket_file(const char* path) {
    struct stat st;
    return ::lstat(path, &st) == 0 && S_ISSOCK(st.st_mode);
}

// Closes every descriptor a refused SCM_RIGHTS message brought in, so that a
// peer cannot leave descriptors open in this process.
void close_passed_descriptors(msghdr* msg) {
    for (cmsghdr* c = CMSG_FIRSTHDR(msg); c != nullptr; c = CMSG_NXTHDR(msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len < CMSG_LEN(0))
            continue;
        size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        const unsigned char* data = CMSG_DATA(c);
        for (size_t i = 0; i < n; ++i) {
            int fd;
            std::memcpy(&fd, data + i * sizeof(int), sizeof fd);
            sys_close_socket(fd);
        }
    }
}

// One data byte of value 0 and room for one control message carrying one
// descriptor: 24 bytes, the message itself 20 (16-byte header and an int).
struct DescriptorMessage {
    char byte;
    iovec iov;
    msghdr msg;
    union {
        cmsghdr align;
        unsigned char buf[CMSG_SPACE(sizeof(int))];
    } control;

    DescriptorMessage() : byte(0) {
        static_assert(sizeof(control.buf) == 24, "control buffer holds one descriptor");
        iov.iov_base = &byte;
        iov.iov_len = 1;
        std::memset(&control, 0, sizeof control);
        std::memset(&msg, 0, sizeof msg);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control.buf;
        msg.msg_controllen = sizeof control.buf;
    }
    DescriptorMessage(const DescriptorMessage&) = delete;
    DescriptorMessage& operator=(const DescriptorMessage&) = delete;
};

}  // namespace

int sys_unix_server_open(sys_socket_t* sock, const char* port, bool reuse_flag) {
    *sock = SYS_INVALID_SOCKET;
    sys_socket_t s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (s < 0) {
        int raw = errno;
        VORN_ERROR("sys_tcp_server_open socket() errno:" << raw);
        return raw != 0 ? raw : -1;
    }
    if (reuse_flag) {
        int on = 1;
        if (::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
            int err = sys_get_socket_errno(-1);
            VORN_ERROR("sys_tcp_server_open() SO_REUSEADDR errno:" << err);
            sys_close_socket(s);
            return err;
        }
    }

    sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, port, sizeof addr.sun_path);
    addr.sun_path[sizeof addr.sun_path - 1] = 0;

    if (::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        int err = sys_get_socket_errno(-1);
        // Only a socket file left behind by an earlier listener is replaced;
        // a regular file, directory or link at the path is never removed.
        if (err == EADDRINUSE && is_socket_file(addr.sun_path)) {
            ::unlink(addr.sun_path);
            err = ::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0
                      ? 0
                      : sys_get_socket_errno(-1);
        }
        if (err != 0) {
            VORN_ERROR("sys_unix_server_open bind(" << addr.sun_path << ") errno:" << err);
            sys_close_socket(s);
            return err;
        }
    }
    if (::listen(s, SYS_LISTEN_BACKLOG) != 0) {
        int err = sys_get_socket_errno(-1);
        sys_close_socket(s);
        return err;
    }
    *sock = s;
    return 0;
}

int sys_unix_server_open(sys_socket_t* sock, std::string port, bool reuse_flag) {
    return sys_unix_server_open(sock, port.c_str(), reuse_flag);
}

int sys_unix_send_socket(sys_socket_t unix_sock, sys_socket_t s) {
    DescriptorMessage m;
    cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &s, sizeof s);

    // No broken-pipe signal: a vanished peer is an error result, not the
    // end of the process.
    errno = 0;
    ssize_t n = ::sendmsg(unix_sock, &m.msg, MSG_NOSIGNAL);
    if (n == 1) return 0;
    return sys_get_socket_errno(-1);
}

int sys_unix_recv_socket(sys_socket_t unix_sock, sys_socket_t* s) {
    DescriptorMessage m;
    msghdr& msg = m.msg;
    errno = 0;
    ssize_t n = ::recvmsg(unix_sock, &msg, 0);
    if (n != 1) return sys_get_socket_errno(-1);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    if (msg.msg_controllen >= sizeof(cmsghdr) && c != nullptr &&
        c->cmsg_len == CMSG_LEN(sizeof(int)) && c->cmsg_level == SOL_SOCKET &&
        c->cmsg_type == SCM_RIGHTS) {
        std::memcpy(s, CMSG_DATA(c), sizeof *s);
        return 0;
    }
    close_passed_descriptors(&msg);
    *s = SYS_INVALID_SOCKET;
    return SYS_ERROR_EINVAL;
}

}  // namespace vorn
