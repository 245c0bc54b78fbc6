// vorn_TcpServer3: the acceptor handle. It adopts a listening socket, makes
// one connection per accepted socket through its creator (a
// TcpConnectionCreator<T>), keeps the live connections by small ids and
// destroys closed ones from a zero-delay timer on a later loop pass, never
// inside their own callbacks. Out of descriptors (EMFILE, ENFILE) it stops
// accepting for a back-off time; with a connection limit it stops accepting
// while that many connections are live.
//
// The members are defined with the state, in vorn_TcpServer3Impl.h, which
// this header includes at its end: a program that makes an acceptor needs
// only this header.
// Owns: its state, which owns the creator, the connections and the listening
// socket. Threads: the loop's owner thread only. Must not: be copied, or
// outlive its loop.
#pragma once

#include <cstddef>
#include <memory>

#include "vorn/loop/vorn_Selector2.h"
#include "vorn/server/vorn_IDList.h"
#include "vorn/sys/vorn_sys_socket.h"

namespace vorn {

template <class Creator>
class TcpServer3Impl;

template <class T, class Creator>
class TcpServer3 {
public:
    typedef TcpServer3Impl<Creator> Impl;
    typedef typename IDList<T*>::iterator iterator;

    // Takes `creator`; a null loop is the process's default loop. Ids start
    // at `first_id`; accepting is one connection per readiness until
    // set_multiple_accept(true).
    explicit TcpServer3(Creator* creator, Selector2* select = nullptr, unsigned first_id = 1);
    // Destroys every connection, then the creator, then closes the
    // listening socket.
    ~TcpServer3();
    TcpServer3(const TcpServer3&) = delete;
    TcpServer3& operator=(const TcpServer3&) = delete;

    // Adopts a listening socket (closing one adopted before) and watches it.
    // 0, or an error code, with the socket closed.
    int open(sys_socket_t sock);
    // Stops accepting for good: the listening socket is unwatched and
    // closed, the local address and port read 0. Live connections stay.
    void close();

    void set_multiple_accept(bool on);
    // Accepting pauses for this long after EMFILE or ENFILE (100 by default).
    void set_accept_backoff_ms(unsigned ms);
    // At most this many live connections (0, the default: no limit).
    void set_connection_limit(std::size_t limit);
    // Stored only; accepted connections keep the system's sizes.
    void set_socket_buffer_sizes(int recv_size, int send_size);

    iterator begin();
    iterator end();
    std::size_t size() const;
    unsigned local_address() const;
    unsigned short local_port() const;
    Creator& creator();
    Impl& impl() { return *m_impl; }

private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace vorn

// The members' definitions (a template's, so they go with the header).
#include "vorn/server/vorn_TcpServer3Impl.h"
