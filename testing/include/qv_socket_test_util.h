// Loopback helpers for socket tests: a listener on 127.0.0.1 with an
// ephemeral port, a connected TCP pair made without the library's own pair
// function, a connected local stream pair that takes no port, an owning
// descriptor holder, a count of open descriptors and the sockets and pipes
// a program the process starts would inherit.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>

namespace qv_test {

// Closes its descriptor when it goes.
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : m_fd(o.release()) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    int get() const { return m_fd; }
    int* out() { return &m_fd; }
    int release() {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

inline sockaddr_in loopback_addr(unsigned short port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// A listening socket on 127.0.0.1 at an ephemeral port, whose number goes
// to *port; throws std::runtime_error naming `who` when that fails.
inline int open_loopback_listener(int backlog, unsigned short* port, const char* who) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback_addr(0);
    socklen_t len = sizeof(a);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error(std::string(who) + ": cannot listen on 127.0.0.1");
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// A plain listener on 127.0.0.1, ephemeral port, with the given backlog.
class LoopbackListener {
public:
    explicit LoopbackListener(int backlog = 16)
        : m_fd(open_loopback_listener(backlog, &m_port, "loopback listener")) {}
    int fd() const { return m_fd.get(); }
    unsigned short port() const { return m_port; }

    // A blocking client connection to this listener (not yet accepted).
    Fd connect() const {
        Fd c(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in a = loopback_addr(m_port);
        if (::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
            throw std::runtime_error("loopback connect");
        return c;
    }
    Fd accept() const { return Fd(::accept(m_fd.get(), nullptr, nullptr)); }

private:
    unsigned short m_port = 0;  // before m_fd: the listener's constructor fills it
    Fd m_fd;
};

// A connected TCP pair over 127.0.0.1: first the client, second the server end.
struct TcpPair {
    Fd client;
    Fd server;
};
inline TcpPair make_tcp_pair() {
    LoopbackListener l;
    TcpPair p{l.connect(), Fd()};
    p.server = l.accept();
    return p;
}

// A connected stream pair (AF_UNIX socketpair) in the same two roles: it
// takes no port and leaves no TIME_WAIT entry behind, so code that only
// reads and writes a stream socket can be run over it millions of times
// (fuzzing) without using up the host's ports. Throws std::runtime_error
// when the pair cannot be made.
inline TcpPair make_local_pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        throw std::runtime_error("socketpair");
    return TcpPair{Fd(fds[0]), Fd(fds[1])};
}

// Number of descriptors open in this process (among the first 4096), counted
// without opening one, so it works with the descriptor table full.
inline int open_fd_count() {
    int n = 0;
    for (int fd = 0; fd < 4096; ++fd)
        if (::fcntl(fd, F_GETFD) != -1) ++n;
    return n;
}

// This process's sockets and pipes above standard error that a program it
// starts inherits (not close-on-exec), as "fd=socket" and "fd=pipe"; with a
// `peer_port`, only the sockets connected to that port. The kind is read from
// the descriptor's link, not with fstat, which ThreadSanitizer counts as a
// use of a descriptor another thread of the test may own.
inline std::set<std::string> inheritable_sockets_and_pipes(unsigned short peer_port = 0) {
    std::set<std::string> out;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return out;
    while (const struct dirent* e = ::readdir(dir)) {
        const int fd = std::atoi(e->d_name);
        if (fd <= 2 || fd == ::dirfd(dir)) continue;
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags == -1 || (flags & FD_CLOEXEC) != 0) continue;
        char target[64] = {};
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        if (::readlink(link.c_str(), target, sizeof target - 1) < 0) continue;
        const bool socket = std::strncmp(target, "socket:", 7) == 0;
        const bool pipe = std::strncmp(target, "pipe:", 5) == 0;
        if (peer_port != 0) {
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            if (!socket || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
                peer.sin_family != AF_INET || ntohs(peer.sin_port) != peer_port)
                continue;
        }
        if (socket) out.insert(std::to_string(fd) + "=socket");
        if (pipe) out.insert(std::to_string(fd) + "=pipe");
    }
    ::closedir(dir);
    return out;
}

}  // namespace qv_test
