// TCP sockets of the system layer against loopback peers: connect (blocking,
// limited, asynchronous), listen, accept, the free-port probe, the loopback
// socket pair and the socket options.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include "qv_log_capture.h"
#include "qv_socket_test_util.h"
#include "vorn/sys/internal/vorn_sys_sockinet.h"
#include "vorn/sys/vorn_sys_net.h"

namespace {

using qv_test::Fd;
using qv_test::LoopbackListener;

// Asks the kernel for TCP_NODELAY, so the tests see what the socket really has. A getsockopt that
// fails, as on a bad descriptor, counts as not set.
bool has_nodelay(int fd) {
    int v = 0;
    socklen_t len = sizeof(v);
    return ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &len) == 0 && v != 0;
}

// On a bad descriptor fcntl returns -1, which has every bit set, so the answer is false and an
// EXPECT_TRUE on it fails.
bool is_blocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) == 0; }

// A port nobody listens on right now.
unsigned short closed_port() {
    // Nothing holds the port once the probe has returned. Callers connect to it soon afterwards,
    // and the refusal they expect rests on nobody else taking the port meanwhile.
    unsigned short port = 0;
    EXPECT_EQ(vorn::allocate_ephemeral_port(&port), 0);
    return port;
}

// Sends `text` on a and reads it back on b.
void expect_flow(int a, int b, const std::string& text) {
    int n = 0;
    // One thread plays both sides: the short texts used here fit into the socket buffers, so the
    // write ends before anyone reads. A failed ASSERT leaves only this helper; the calling test
    // goes on.
    ASSERT_EQ(
        vorn::sys_write_socket_complete(a, text.data(), static_cast<int>(text.size()), &n, 2000),
        0);
    // The buffer is exactly as long as the text, so missing bytes would show up as NULs in the
    // comparison.
    std::string got(text.size(), '\0');
    ASSERT_EQ(vorn::sys_read_complete(b, &got[0], static_cast<int>(got.size()), &n, 2000), 0);
    EXPECT_EQ(got, text);
}

// A listener of the library on 127.0.0.1 with a free port; returns the port.
unsigned short open_local_listener(Fd& l) {
    unsigned int ip = 0;
    unsigned short port = 0;
    // Port 0 lets the kernel choose, so the number must be read back with sys_getsockname before a
    // client can connect. EXPECT is used because ASSERT cannot stand in a function that returns a
    // value.
    EXPECT_EQ(vorn::sys_tcp_server_open(l.out(), 0, true, vorn::SYS_LOCALHOST, 0, 0), 0);
    EXPECT_EQ(vorn::sys_getsockname(l.get(), &ip, &port), 0);
    EXPECT_EQ(ip, vorn::SYS_LOCALHOST);
    return port;
}

// Looks for `text` anywhere inside a line, so a caller may leave out parts it cannot know
// beforehand. No lines at all give false.
bool tcp_contains(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& l : lines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

TEST(vorn_sys_tcp, ConnectBlockingAndLimitedGiveBlockingNodelaySocket) {
    LoopbackListener listener;
    // The socket must come back blocking whichever wait is asked for. A connect that switches the
    // mode to keep its limit has to switch it back before it returns.
    for (int wait_ms : {-1, 0, 5000}) {
        SCOPED_TRACE(wait_ms);
        Fd c;
        ASSERT_EQ(
            vorn::sys_tcp_connect(c.out(), vorn::SYS_LOCALHOST, listener.port(), wait_ms, 0, 0), 0);
        EXPECT_TRUE(is_blocking(c.get()));
        EXPECT_TRUE(has_nodelay(c.get()));
        // The kernel finishes the handshake and queues the connection before accept is called,
        // which is why connect and accept can follow each other on one thread.
        Fd s = listener.accept();
        expect_flow(c.get(), s.get(), "ping");
        expect_flow(s.get(), c.get(), "pong");
    }
}

TEST(vorn_sys_tcp, ConnectToClosedPortIsRefusedAndClosesSocket) {
    // The port is picked before the descriptors are counted, so the count covers the refused
    // connects alone.
    unsigned short port = closed_port();
    int before = qv_test::open_fd_count();
    for (int wait_ms : {-1, 0, 1000}) {
        SCOPED_TRACE(wait_ms);
        // 77 is a marker: finding -1 afterwards proves that the failing call wrote it.
        vorn::sys_socket_t s = 77;
        EXPECT_EQ(vorn::sys_tcp_connect(&s, vorn::SYS_LOCALHOST, port, wait_ms, 0, 0),
                  vorn::SYS_ERROR_ECONNREFUSED);
        EXPECT_EQ(s, -1);
    }
    // Counted after all three rounds, so a socket leaked in any one of them shows as a difference.
    EXPECT_EQ(qv_test::open_fd_count(), before);
}

TEST(vorn_sys_tcp, ConnectLimitEndsWithTimeoutWhenAcceptQueueIsFull) {
    // A listener whose accept queue is full drops further connection requests,
    // so a connect to it never completes.
    LoopbackListener listener(0);
    // Keeps the filling sockets open while the limited connect runs.
    std::vector<Fd> fillers;
    // Fills the queue by trial, as the number of connections the kernel lets in is its own affair.
    // A filler that becomes ready within 200 ms found room; the first that does not shows that the
    // queue is full. Eight tries bound the loop.
    for (int i = 0; i < 8; ++i) {
        Fd f(::socket(AF_INET, SOCK_STREAM, 0));
        ::fcntl(f.get(), F_SETFL, O_NONBLOCK);
        sockaddr_in a = qv_test::loopback_addr(listener.port());
        ::connect(f.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a));
        pollfd p{f.get(), POLLOUT, 0};
        // poll returns 1 when the socket is ready and 0 when the 200 ms run out, so a connection
        // still pending leaves this false.
        bool connected = ::poll(&p, 1, 200) == 1;
        // Stored before the break, so that the filler still pending stays open too and is part of
        // the count taken next.
        fillers.push_back(std::move(f));
        if (!connected) break;
    }
    // Taken with all fillers open, so the comparison at the end concerns only the socket of the
    // timed-out connect.
    int before = qv_test::open_fd_count();
    vorn::sys_socket_t s = 77;
    // The steady clock is not moved by changes to the system time, which could otherwise falsify
    // the measured wait.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(vorn::sys_tcp_connect(&s, vorn::SYS_LOCALHOST, listener.port(), 300, 0, 0),
              vorn::SYS_ERROR_ETIMEDOUT);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(s, -1);
    // Allows 10 ms less than the 300 asked for, to absorb rounding. It rules out a timeout
    // reported without waiting; no upper bound is checked.
    EXPECT_GE(waited, std::chrono::milliseconds(290));
    EXPECT_EQ(qv_test::open_fd_count(), before);
}

TEST(vorn_sys_tcp, ConnectAsyncCompletesByWritabilityOrReportsRefusal) {
    LoopbackListener listener;
    Fd c;
    ASSERT_EQ(vorn::sys_tcp_connect_async(c.out(), vorn::SYS_LOCALHOST, listener.port(), 0, 0), 0);
    // Unlike sys_tcp_connect, this call hands the socket out non-blocking, since the handshake may
    // still be running when it returns 0.
    EXPECT_FALSE(is_blocking(c.get()));
    EXPECT_TRUE(has_nodelay(c.get()));
    int ready = 0;
    // Writability says only that the attempt has ended, not how. The poll must therefore come
    // first and the pending error be read after it.
    ASSERT_EQ(vorn::sys_poll1(c.get(), POLLOUT, &ready, 2000), 0);
    EXPECT_TRUE(ready & POLLOUT);
    // Starts at a value other than the expected 0, so the getter has to write it.
    int err = -5;
    ASSERT_EQ(vorn::sys_so_get_so_error(c.get(), &err), 0);
    EXPECT_EQ(err, 0);

    // Against a closed port the refusal comes either at once (socket closed)
    // or as the pending error once the socket is ready.
    Fd r;
    int rc = vorn::sys_tcp_connect_async(r.out(), vorn::SYS_LOCALHOST, closed_port(), 0, 0);
    if (rc != 0) {
        EXPECT_EQ(rc, vorn::SYS_ERROR_ECONNREFUSED);
        EXPECT_EQ(r.get(), -1);
    } else {
        ASSERT_EQ(vorn::sys_poll1(r.get(), POLLOUT, &ready, 2000), 0);
        // `err` still holds the 0 of the successful connect, so the refusal can come only from
        // this call.
        ASSERT_EQ(vorn::sys_so_get_so_error(r.get(), &err), 0);
        EXPECT_EQ(err, vorn::SYS_ERROR_ECONNREFUSED);
    }
}

TEST(vorn_sys_tcp, ServerOpenOnAnyAddressAndFreePort) {
    Fd l;
    ASSERT_EQ(vorn::sys_tcp_server_open(l.out(), 0, true, 0, 0, 0), 0);
    // Both variables start with values the checks below reject, so they pass only if
    // sys_getsockname filled in both.
    unsigned int ip = 1;
    unsigned short port = 0;
    ASSERT_EQ(vorn::sys_getsockname(l.get(), &ip, &port), 0);
    // Address 0 is the wildcard: the listener takes connections on all local IPv4 addresses.
    EXPECT_EQ(ip, 0u);
    EXPECT_NE(port, 0);
    EXPECT_TRUE(is_blocking(l.get()));
    int reuse = 0;
    socklen_t len = sizeof(reuse);
    ::getsockopt(l.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, &len);
    EXPECT_NE(reuse, 0);

    // Linux reports a doubled and possibly capped buffer size, so the listener's value cannot be
    // compared with the requested number itself. A second socket given the maximum explicitly
    // shows what this host reports for it.
    int size = 0;
    ASSERT_EQ(vorn::sys_so_get_recv_size(l.get(), &size), 0);
    Fd probe(::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(vorn::sys_so_set_recv_size(probe.get(), vorn::SYS_MAX_SOCKET_BUFFER_SIZE), 0);
    int expected = 0;
    ASSERT_EQ(vorn::sys_so_get_recv_size(probe.get(), &expected), 0);
    EXPECT_EQ(size, expected) << "buffer size 0 must mean 131072";
}

TEST(vorn_sys_tcp, ServerOpenOnPortInUseLogsBindAndCloses) {
    LoopbackListener taken;
    // Must exist before the failing call, so that its bind line is collected.
    qv_test::LogCapture log;
    int before = qv_test::open_fd_count();
    vorn::sys_socket_t s = 77;
    // 98 is EADDRINUSE on Linux: `taken` holds this address and port until the test ends.
    EXPECT_EQ(vorn::sys_tcp_server_open(&s, taken.port(), false, vorn::SYS_LOCALHOST, 0, 0), 98);
    EXPECT_EQ(s, -1);
    EXPECT_EQ(qv_test::open_fd_count(), before);
    EXPECT_TRUE(tcp_contains(log.lines(), "sys_tcp_server_open bind(127.0.0.1:" +
                                              std::to_string(taken.port()) + ") errno:98"));
}

TEST(vorn_sys_tcp, AcceptReportsPeerAndSetsNodelay) {
    Fd l;
    unsigned short lport = open_local_listener(l);

    Fd c;
    ASSERT_EQ(vorn::sys_tcp_connect(c.out(), vorn::SYS_LOCALHOST, lport, -1, 0, 0), 0);
    unsigned int cip = 0;
    unsigned short cport = 0;
    // The kernel chose the client's port, so it is read here to serve as the reference for what
    // the accept reports.
    ASSERT_EQ(vorn::sys_getsockname(c.get(), &cip, &cport), 0);

    Fd a;
    unsigned int pip = 0;
    unsigned short pport = 0;
    ASSERT_EQ(vorn::sys_tcp_accept(l.get(), a.out(), &pip, &pport), 0);
    EXPECT_EQ(pip, vorn::SYS_LOCALHOST);
    EXPECT_EQ(pport, cport);
    EXPECT_TRUE(has_nodelay(a.get()));
    // The same connection seen from the client. `pport` still holds the client's port from the
    // accept, so a call that wrote nothing would fail the comparison with `lport`.
    ASSERT_EQ(vorn::sys_getpeername(c.get(), &pip, &pport), 0);
    EXPECT_EQ(pip, vorn::SYS_LOCALHOST);
    EXPECT_EQ(pport, lport);

    // Null peer out-parameters still accept.
    Fd c2;
    ASSERT_EQ(vorn::sys_tcp_connect(c2.out(), vorn::SYS_LOCALHOST, lport, -1, 0, 0), 0);
    Fd a2;
    ASSERT_EQ(vorn::sys_tcp_accept(l.get(), a2.out(), nullptr, nullptr), 0);
    EXPECT_GE(a2.get(), 0);

    // Nothing pending on a non-blocking listener: failure leaves -1.
    ASSERT_EQ(vorn::sys_so_set_blocking(l.get(), false), 0);
    vorn::sys_socket_t none = 77;
    EXPECT_EQ(vorn::sys_tcp_accept(l.get(), &none, nullptr, nullptr), vorn::SYS_ERROR_EWOULDBLOCK);
    EXPECT_EQ(none, -1);
}

TEST(vorn_sys_tcp, AllocateEphemeralPortLeavesNothingOpen) {
    int before = qv_test::open_fd_count();
    unsigned short port = 0;
    ASSERT_EQ(vorn::allocate_ephemeral_port(&port), 0);
    EXPECT_NE(port, 0);
    EXPECT_EQ(qv_test::open_fd_count(), before);
    Fd l;
    // Opens a listener on the very number the probe returned, which would fail if the probe were
    // still listening on it.
    EXPECT_EQ(vorn::sys_tcp_server_open(l.out(), port, true, vorn::SYS_LOCALHOST, 0, 0), 0);
}

TEST(vorn_sys_tcp, PipeOpenGivesConnectedPairInAskedMode) {
    for (bool block : {false, true}) {
        SCOPED_TRACE(block);
        Fd a, b;
        ASSERT_EQ(vorn::sys_tcp_pipe_open(a.out(), b.out(), block), 0);
        EXPECT_EQ(is_blocking(a.get()), block);
        EXPECT_EQ(is_blocking(b.get()), block);
        EXPECT_TRUE(has_nodelay(a.get()));
        EXPECT_TRUE(has_nodelay(b.get()));
        expect_flow(a.get(), b.get(), "from a");
        expect_flow(b.get(), a.get(), "from b");

        // Both ends are on the loopback address and belong to each other.
        unsigned int ip = 0, pip = 0;
        unsigned short port = 0, pport = 0;
        // The local address of one end is compared with the peer address of the other. Equal ports
        // tie the two descriptors to one connection.
        ASSERT_EQ(vorn::sys_getsockname(a.get(), &ip, &port), 0);
        ASSERT_EQ(vorn::sys_getpeername(b.get(), &pip, &pport), 0);
        EXPECT_EQ(ip, vorn::SYS_LOCALHOST);
        EXPECT_EQ(pip, ip);
        EXPECT_EQ(pport, port);
    }
}

TEST(vorn_sys_tcp, PipeFailureLeavesBothMinusOneAndNothingOpen) {
    // With all descriptors taken but `spare`, the pair fails at the listener,
    // the connecting socket or the accept.
    qv_test::LogCapture log;
    {
        // The sanitizers' first check of a log statement's stream opens files;
        // make it happen while descriptors are still free.
        LoopbackListener taken;
        Fd s;
        ASSERT_NE(
            vorn::sys_tcp_server_open(s.out(), taken.port(), false, vorn::SYS_LOCALHOST, 0, 0), 0);
    }
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
    // soft one again at the end.
    rlimit lim = old;
    lim.rlim_cur = 256;
    // From here to the restoring call only EXPECT is used: an ASSERT would leave the test early
    // and the tests after it with the low limit.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
    for (int spare : {0, 1, 2}) {
        SCOPED_TRACE(spare);
        std::vector<Fd> fillers;
        // Duplicates descriptor 0 until the limit is reached, however many were open before.
        // Descriptor 0 must be open, or the first dup fails and nothing is filled.
        for (;;) {
            int fd = ::dup(0);
            if (fd < 0) break;
            fillers.emplace_back(fd);
        }
        // Each pop closes one descriptor. With 0 free the listener cannot be opened; with 1 the
        // listener takes it and the connecting socket fails; with 2 both are opened and the accept
        // finds none left.
        for (int i = 0; i < spare; ++i) fillers.pop_back();
        int before = qv_test::open_fd_count();
        vorn::sys_socket_t a = 77, b = 78;
        EXPECT_EQ(vorn::sys_tcp_pipe_open(&a, &b, false), vorn::SYS_ERROR_ELIMIT);
        EXPECT_EQ(a, -1);
        EXPECT_EQ(b, -1);
        EXPECT_EQ(qv_test::open_fd_count(), before);
    }
    ::setrlimit(RLIMIT_NOFILE, &old);
    // Each value of `spare` stops the pair at a different step, so the three lines together show
    // that every step was reached. 24 is EMFILE, the value of SYS_ERROR_ELIMIT.
    EXPECT_TRUE(tcp_contains(log.lines(), "sys_tcp_server_open() in sys_tcp_pipe_open errno:24"));
    EXPECT_TRUE(tcp_contains(log.lines(), "sys_tcp_connect() in sys_tcp_pipe_open errno:24"));
    EXPECT_TRUE(tcp_contains(log.lines(), "sys_tcp_accept() in sys_tcp_pipe_open errno:24"));
}

TEST(vorn_sys_tcp, PairAcceptTakesOnlyItsOwnConnector) {
    // A stranger that connects to the pair's listener before its own
    // connecting socket is closed, not handed out as the pair's end.
    Fd l;
    unsigned short lport = open_local_listener(l);
    Fd stranger, own;
    // The order matters: the stranger connects first and so stands ahead of `own` in the accept
    // queue.
    ASSERT_EQ(vorn::sys_tcp_connect(stranger.out(), vorn::SYS_LOCALHOST, lport, -1, 0, 0), 0);
    ASSERT_EQ(vorn::sys_tcp_connect(own.out(), vorn::SYS_LOCALHOST, lport, -1, 0, 0), 0);
    unsigned int own_ip = 0;
    unsigned short own_port = 0;
    // The connector's own address and port are what the accept compares each peer with, so they
    // must be known before it is called.
    ASSERT_EQ(vorn::sys_getsockname(own.get(), &own_ip, &own_port), 0);

    qv_test::LogCapture log;
    Fd accepted;
    ASSERT_EQ(
        vorn::sys_tcp_accept_peer(l.get(), accepted.out(), own_ip, own_port, vorn::SYS_INHERITABLE),
        0);
    unsigned int pip = 0;
    unsigned short pport = 0;
    ASSERT_EQ(vorn::sys_getpeername(accepted.get(), &pip, &pport), 0);
    EXPECT_EQ(pport, own_port);
    expect_flow(own.get(), accepted.get(), "mine");

    char c = 0;
    int n = -1;
    // The library has closed its end of the stranger's connection, so the read reports the closed
    // peer with a count of 0. `n` starts at -1 to show that the count is written.
    EXPECT_EQ(vorn::sys_read_complete(stranger.get(), &c, 1, &n, 2000), vorn::SYS_ERROR_ECLOSED);
    EXPECT_EQ(n, 0);
    // The stranger's port is not read in this test, so the search text stops at the colon.
    EXPECT_TRUE(
        tcp_contains(log.lines(), "sys_tcp_pipe_open closed a foreign connection from 127.0.0.1:"));

    // When only strangers come, the accept fails instead of taking one.
    ASSERT_EQ(vorn::sys_so_set_blocking(l.get(), false), 0);
    Fd stranger2;
    ASSERT_EQ(vorn::sys_tcp_connect(stranger2.out(), vorn::SYS_LOCALHOST, lport, -1, 0, 0), 0);
    vorn::sys_socket_t none = 77;
    // `own_port` belongs to the connection accepted above, so nothing in the queue can match. The
    // stranger is passed over, and the queue, now empty, gives the error.
    EXPECT_EQ(vorn::sys_tcp_accept_peer(l.get(), &none, own_ip, own_port, vorn::SYS_INHERITABLE),
              vorn::SYS_ERROR_EWOULDBLOCK);
    EXPECT_EQ(none, -1);
}

TEST(vorn_sys_tcp, BufferSizeOptionsClampAsAsked) {
    Fd s(::socket(AF_INET, SOCK_STREAM, 0));
    Fd ref(::socket(AF_INET, SOCK_STREAM, 0));
    // Sets a value directly on the reference socket and returns what the kernel reports for it.
    // Linux doubles the value and applies limits of its own, so expected sizes cannot be written
    // as plain numbers; comparing two sockets treated alike removes that difference.
    auto raw = [&](int opt, int v) {
        ::setsockopt(ref.get(), SOL_SOCKET, opt, &v, sizeof(v));
        int got = 0;
        socklen_t len = sizeof(got);
        ::getsockopt(ref.get(), SOL_SOCKET, opt, &got, &len);
        return got;
    };
    // `asked` goes to the library, and `passed` is what the library is expected to hand on to the
    // system.
    struct Case {
        int asked;
        int passed;
    };
    // The send size is held between 1 and 262142: 262143 comes down by one, -5 and 0 go up to 1,
    // and 50000 passes unchanged.
    for (Case c : {Case{1000000, 262142}, Case{262143, 262142}, Case{0, 1}, Case{-5, 1},
                   Case{50000, 50000}}) {
        SCOPED_TRACE(c.asked);
        int got = 0;
        ASSERT_EQ(vorn::sys_so_set_send_size(s.get(), c.asked), 0);
        ASSERT_EQ(vorn::sys_so_get_send_size(s.get(), &got), 0);
        EXPECT_EQ(got, raw(SO_SNDBUF, c.passed));
    }
    // The receive size has the lower bound only: 1000000 is handed on as it is, and any cap on it
    // is the kernel's.
    for (Case c : {Case{-5, 1}, Case{0, 1}, Case{1000000, 1000000}}) {
        SCOPED_TRACE(c.asked);
        int got = 0;
        ASSERT_EQ(vorn::sys_so_set_recv_size(s.get(), c.asked), 0);
        ASSERT_EQ(vorn::sys_so_get_recv_size(s.get(), &got), 0);
        EXPECT_EQ(got, raw(SO_RCVBUF, c.passed));
    }
}

TEST(vorn_sys_tcp, FlagOptionsRoundTripAndGettersKeepOutOnFailure) {
    Fd s(::socket(AF_INET, SOCK_STREAM, 0));
    for (bool on : {false, true}) {
        // Starts as the opposite of the value set, so a getter that writes nothing is caught in
        // both rounds.
        bool got = !on;
        ASSERT_EQ(vorn::sys_so_set_blocking(s.get(), on), 0);
        ASSERT_EQ(vorn::sys_so_get_blocking(s.get(), &got), 0);
        EXPECT_EQ(got, on);
        got = !on;
        ASSERT_EQ(vorn::sys_so_set_close_on_exec(s.get(), on), 0);
        ASSERT_EQ(vorn::sys_so_get_close_on_exec(s.get(), &got), 0);
        EXPECT_EQ(got, on);
        got = !on;
        ASSERT_EQ(vorn::sys_so_set_keepalive(s.get(), on), 0);
        ASSERT_EQ(vorn::sys_so_get_keepalive(s.get(), &got), 0);
        EXPECT_EQ(got, on);
    }
    int mss = 0;
    ASSERT_EQ(vorn::sys_so_set_tcp_maxseg(s.get(), 1000), 0);
    ASSERT_EQ(vorn::sys_so_get_tcp_maxseg(s.get(), &mss), 0);
    EXPECT_EQ(mss, 1000);
    // Small values are raised to 32 before they reach the system.
    int v = 32;
    // Whether 32 is accepted is up to the kernel, so it is asked directly. The library must give
    // the same result, 0 or the error, for 10 and for -3.
    int raw32 = ::setsockopt(s.get(), IPPROTO_TCP, TCP_MAXSEG, &v, sizeof(v)) == 0 ? 0 : errno;
    EXPECT_EQ(vorn::sys_so_set_tcp_maxseg(s.get(), 10), raw32);
    EXPECT_EQ(vorn::sys_so_set_tcp_maxseg(s.get(), -3), raw32);

    // A refused option is reported by its own call and leaves no pending socket error, so 0 is
    // expected whatever happened above.
    int err = 5;
    ASSERT_EQ(vorn::sys_so_get_so_error(s.get(), &err), 0);
    EXPECT_EQ(err, 0);

    // The blocking switch works on any descriptor.
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    Fd r(p[0]), w(p[1]);
    EXPECT_EQ(vorn::sys_so_set_blocking(r.get(), false), 0);
    EXPECT_FALSE(is_blocking(r.get()));

    // On a bad descriptor these getters return the error and leave the out-parameter alone, unlike
    // the connect and accept calls, which write -1 on failure.
    int i = 42;
    bool b = true;
    EXPECT_EQ(vorn::sys_so_get_send_size(-1, &i), vorn::SYS_ERROR_EBADF);
    EXPECT_EQ(vorn::sys_so_get_keepalive(-1, &b), vorn::SYS_ERROR_EBADF);
    EXPECT_EQ(vorn::sys_so_get_blocking(-1, &b), vorn::SYS_ERROR_EBADF);
    EXPECT_EQ(vorn::sys_so_set_blocking(-1, true), vorn::SYS_ERROR_EBADF);
    EXPECT_EQ(i, 42);
    EXPECT_TRUE(b);
}

}  // namespace
