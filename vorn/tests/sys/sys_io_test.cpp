// Descriptor reads and writes, complete transfers with and without an
// inactivity limit, readiness waits, closing and pipes, against loopback TCP
// peers and operating-system pipes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qv_socket_test_util.h"
#include "vorn/sys/vorn_sys_net.h"

namespace {

using qv_test::Fd;
using qv_test::TcpPair;
using Clock = std::chrono::steady_clock;

// Drives the sys_* descriptor calls over loopback TCP pairs and pipes, checking the result code
// together with the count or the ready events. Helper threads write, drain or send signals while
// the test thread sits in the call under test, and they are joined before the test ends. Counts
// are often preset to -1, so that an expected 0 proves the call stored it. Descriptors are held in
// Fd wrappers; a test that closes one by number releases it from its wrapper first.
struct Pipe {
    Fd r, w;
};
Pipe make_pipe(bool block) {
    Pipe p;
    EXPECT_EQ(vorn::sys_pipe_open(p.r.out(), p.w.out(), false, block), 0);
    return p;
}

void close_with_reset(Fd& fd) {
    // Lingering on with a time of 0 makes close send a reset instead of an orderly end of stream,
    // so the peer gets a connection error.
    linger lg{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    fd.reset();
}

// SIGUSR1 interrupts system calls (no SA_RESTART) and does nothing else.
void on_usr1(int) {}
void install_interrupting_handler() {
    struct sigaction sa {};
    // An empty handler is needed: an ignored signal would not interrupt a call, and the default
    // action would end the process. It is set for the whole process and stays after the test.
    sa.sa_handler = on_usr1;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ::sigaction(SIGUSR1, &sa, nullptr);
}

// Signals `target` after each of the given delays (from the start).
std::thread signal_later(pthread_t target, std::vector<int> delays_ms) {
    // The delays are copied because the thread outlives this call. Sleeping until a time counted
    // from one start keeps them from adding up: {120, 240} signals at 120 and 240 ms, not 120 and
    // 360. The caller must join while the target thread still runs.
    return std::thread([target, delays_ms] {
        auto start = Clock::now();
        for (int d : delays_ms) {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(d));
            ::pthread_kill(target, SIGUSR1);
        }
    });
}

TEST(vorn_sys_io, SingleTransfersFollowTheZeroByteRule) {
    TcpPair p = qv_test::make_tcp_pair();
    int n = -1;
    char buf[16];
    EXPECT_EQ(vorn::sys_write(p.client.get(), "abc", 3, &n), 0);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(vorn::sys_read(p.server.get(), buf, sizeof(buf), &n), 0);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(vorn::sys_write_socket(p.server.get(), "de", 2, &n), 0);
    EXPECT_EQ(n, 2);

    // Also drains the client. Closing a TCP socket with unread data can send a reset, and the
    // server's later read would then not see a plain end of stream.
    EXPECT_EQ(vorn::sys_read(p.client.get(), buf, sizeof(buf), &n), 0);
    EXPECT_EQ(n, 2);

    // Zero bytes asked for is a success with count 0; zero bytes received for a request of 16,
    // after the close below, is a closed peer.
    n = -1;
    EXPECT_EQ(vorn::sys_read(p.server.get(), buf, 0, &n), 0);
    EXPECT_EQ(n, 0);

    p.client.reset();
    n = -1;
    EXPECT_EQ(vorn::sys_read(p.server.get(), buf, sizeof(buf), &n), vorn::SYS_ERROR_ECLOSED);
    EXPECT_EQ(n, 0);

    n = -1;
    EXPECT_EQ(vorn::sys_read(-1, buf, sizeof(buf), &n), vorn::SYS_ERROR_EBADF);
    EXPECT_EQ(n, 0);
}

TEST(vorn_sys_io, SendToResetPeerFailsWithoutSignal) {
    // The default action of SIGPIPE would end this test process.
    ASSERT_EQ(::signal(SIGPIPE, SIG_DFL), SIG_DFL);
    TcpPair p = qv_test::make_tcp_pair();
    close_with_reset(p.server);
    pollfd pf{p.client.get(), POLLIN, 0};
    // Waits until the reset has reached the client, so that the writes below meet a dead
    // connection. A pending error makes the socket readable too.
    ASSERT_EQ(::poll(&pf, 1, 2000), 1);
    std::string data(1000, 'x');
    int rc = 0;
    int n = -1;
    // Stops at the first failure, so `n` is the count of the failing write. The first error may be
    // the reset itself and later ones a broken pipe, hence two accepted codes.
    for (int i = 0; i < 10 && rc == 0; ++i)
        rc = vorn::sys_write_socket(p.client.get(), data.data(), 1000, &n);
    EXPECT_TRUE(rc == vorn::SYS_ERROR_ECLOSED || rc == vorn::SYS_ERROR_ECONNRESET) << rc;
    EXPECT_EQ(n, 0);
    rc = vorn::sys_write_socket_complete(p.client.get(), data.data(), 1000, &n, 1000);
    EXPECT_TRUE(rc == vorn::SYS_ERROR_ECLOSED || rc == vorn::SYS_ERROR_ECONNRESET) << rc;
    EXPECT_EQ(n, 0);
}

TEST(vorn_sys_io, BlockingCompleteTransfers) {
    TcpPair p = qv_test::make_tcp_pair();
    // The peer sends 8 bytes in pieces.
    std::thread writer([&] {
        // The pauses make it likely that the pieces arrive apart, so the read has to collect 2 + 3
        // + 3 = 8 bytes over several calls.
        for (const char* piece : {"ab", "cde", "fgh"}) {
            ::send(p.client.get(), piece, std::strlen(piece), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    char buf[8];
    int n = -1;
    EXPECT_EQ(vorn::sys_read_complete(p.server.get(), buf, 8, &n), 0);
    writer.join();
    EXPECT_EQ(n, 8);
    EXPECT_EQ(std::string(buf, 8), "abcdefgh");

    // 5 of 8 bytes, then the peer closes.
    int w = 0;
    ASSERT_EQ(vorn::sys_write_complete(p.client.get(), "12345", 5, &w), 0);
    EXPECT_EQ(w, 5);
    p.client.reset();
    EXPECT_EQ(vorn::sys_read_complete(p.server.get(), buf, 8, &n), vorn::SYS_ERROR_ECLOSED);
    // The count is kept on failure too: it tells how much of the buffer is valid.
    EXPECT_EQ(n, 5);
    EXPECT_EQ(std::string(buf, 5), "12345");
}

TEST(vorn_sys_io, BlockingReadCompleteAbsorbsInterruptions) {
    install_interrupting_handler();
    TcpPair p = qv_test::make_tcp_pair();
    // The signals at 50 and 100 ms come before the data at 200 ms, so both should hit the read
    // while it is blocked and empty.
    std::thread sig = signal_later(::pthread_self(), {50, 100});
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::send(p.client.get(), "xyzw", 4, 0);
    });
    char buf[4];
    int n = -1;
    EXPECT_EQ(vorn::sys_read_complete(p.server.get(), buf, 4, &n), 0);
    sig.join();
    writer.join();
    EXPECT_EQ(n, 4);
}

TEST(vorn_sys_io, ReadCompleteWithLimit) {
    TcpPair p = qv_test::make_tcp_pair();
    char buf[8];
    int n = -1;
    auto start = Clock::now();
    EXPECT_EQ(vorn::sys_read_complete(p.server.get(), buf, 8, &n, 100), vorn::SYS_ERROR_ETIMEDOUT);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(95));
    EXPECT_EQ(n, 0);

    n = -1;
    // Nothing is readable here, yet a request for 0 bytes returns without using its limit of 100
    // seconds.
    EXPECT_EQ(vorn::sys_read_complete(p.server.get(), buf, 0, &n, 100000), 0);
    EXPECT_EQ(n, 0);

    // Part of the data, then silence: the count tells what arrived.
    ::send(p.client.get(), "abc", 3, 0);
    EXPECT_EQ(vorn::sys_read_complete(p.server.get(), buf, 8, &n, 100), vorn::SYS_ERROR_ETIMEDOUT);
    EXPECT_EQ(n, 3);

    // A non-blocking socket whose data trickles in is read to the end.
    ASSERT_EQ(vorn::sys_so_set_blocking(p.server.get(), false), 0);
    std::thread writer([&] {
        for (char c : std::string("12345678")) {
            ::send(p.client.get(), &c, 1, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The writer thread closes the client, so the test thread must leave p.client alone until
        // the join, which also ensures the close came before the end-of-stream check.
        p.client.reset();
    });
    EXPECT_EQ(vorn::sys_read_complete(p.server.get(), buf, 8, &n, 2000), 0);
    EXPECT_EQ(n, 8);
    EXPECT_EQ(std::string(buf, 8), "12345678");
    writer.join();

    // End of stream is 32, not a time-out.
    EXPECT_EQ(vorn::sys_read_complete(p.server.get(), buf, 8, &n, 2000), vorn::SYS_ERROR_ECLOSED);
    EXPECT_EQ(n, 0);
}

// A pipe whose writer has gone polls as a hang-up without readable data:
// that is a closed peer (32), not a time-out, and it is reported at once.
TEST(vorn_sys_io, ReadCompleteWithLimitOnWidowedPipeIsClosedNotTimeout) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[1]);
    char buf[4];
    int n = -1;
    auto start = Clock::now();
    EXPECT_EQ(vorn::sys_read_complete(fds[0], buf, 4, &n, 5000), vorn::SYS_ERROR_ECLOSED);
    // Well under the limit of 5000 ms, so a wait that ran out could not pass.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2000));
    EXPECT_EQ(n, 0);
    ::close(fds[0]);
}

TEST(vorn_sys_io, WriteCompleteWithLimitRetriesFullBuffer) {
    TcpPair p = qv_test::make_tcp_pair();
    ASSERT_EQ(vorn::sys_so_set_blocking(p.client.get(), false), 0);
    // Must exceed what the send and receive buffers hold together, or the write with no reader
    // would finish instead of timing out.
    const int total = 8 * 1024 * 1024;
    std::vector<char> data(total);
    // As 7 is odd, the pattern repeats only every 256 bytes, so most lost or shifted pieces show
    // up in the comparison. The largest product is about 58.7 million, which fits an int.
    for (int i = 0; i < total; ++i) data[i] = static_cast<char>(i * 7);

    // A slow reader drains everything.
    std::vector<char> got;
    std::thread reader([&] {
        std::vector<char> buf(65536);
        // Ends by count because the client stays open and no end of stream comes; an error leaves
        // the loop as well.
        while (static_cast<int>(got.size()) < total) {
            ssize_t r = ::recv(p.server.get(), buf.data(), buf.size(), 0);
            if (r <= 0) break;
            got.insert(got.end(), buf.data(), buf.data() + r);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    int n = -1;
    EXPECT_EQ(vorn::sys_write_socket_complete(p.client.get(), data.data(), total, &n, 2000), 0);
    EXPECT_EQ(n, total);
    // `got` has no lock, so it may be read only after the reader has ended.
    reader.join();
    EXPECT_TRUE(got == data);

    // Nobody reads: the buffers fill and a wait passes the limit.
    EXPECT_EQ(vorn::sys_write_complete(p.client.get(), data.data(), total, &n, 100),
              vorn::SYS_ERROR_ETIMEDOUT);
    EXPECT_GT(n, 0);
    EXPECT_LT(n, total);

    // The same through an operating-system pipe with sys_write.
    Pipe pp = make_pipe(false);
    // The read end stays open in `pp` though nobody reads it; without a reader the write would
    // fail as a broken pipe rather than fill up.
    EXPECT_EQ(vorn::sys_write_complete(pp.w.get(), data.data(), total, &n, 100),
              vorn::SYS_ERROR_ETIMEDOUT);
    EXPECT_GT(n, 0);
    EXPECT_LT(n, total);
}

TEST(vorn_sys_io, PollOneReportsReadinessTimeoutAndErrorCondition) {
    Pipe pp = make_pipe(true);
    int ready = -1;
    // With a limit of 0 an empty pipe gives success and no ready events: a time-out is not an
    // error for this call.
    EXPECT_EQ(vorn::sys_poll1(pp.r.get(), POLLIN, &ready, 0), 0);
    EXPECT_EQ(ready, 0);
    ASSERT_EQ(::write(pp.w.get(), "x", 1), 1);
    EXPECT_EQ(vorn::sys_poll1(pp.r.get(), POLLIN, &ready, -1), 0);
    EXPECT_EQ(ready, POLLIN);

    // A refused connect leaves an error condition: the events of interest are
    // reported with it, so the caller's next call sees the socket's error.
    unsigned short port = 0;
    ASSERT_EQ(vorn::allocate_ephemeral_port(&port), 0);
    Fd s(::socket(AF_INET, SOCK_STREAM, 0));
    ::fcntl(s.get(), F_SETFL, O_NONBLOCK);
    sockaddr_in a = qv_test::loopback_addr(port);
    int rc = ::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a));
    // If the connect fails at once, no error is left pending on the socket and there is nothing to
    // poll for, so the checks are skipped.
    if (rc != 0 && errno == EINPROGRESS) {
        EXPECT_EQ(vorn::sys_poll1(s.get(), POLLPRI, &ready, 2000), 0);
        // Poll reports POLLERR unasked but would not add POLLPRI for it; the wrapper does. The
        // mask ignores other bits, such as a hang-up, that may come along.
        EXPECT_EQ(ready & (POLLPRI | POLLERR), POLLPRI | POLLERR);
        EXPECT_EQ(vorn::sys_poll1(s.get(), POLLIN, &ready, 2000), 0);
        EXPECT_EQ(ready & (POLLIN | POLLERR), POLLIN | POLLERR);
    }
}

TEST(vorn_sys_io, PollManyCountsReadyAndWidensErrors) {
    Pipe quiet = make_pipe(true);
    Pipe busy = make_pipe(true);
    ASSERT_EQ(::write(busy.w.get(), "x", 1), 1);
    TcpPair reset = qv_test::make_tcp_pair();
    close_with_reset(reset.server);
    pollfd pf{reset.client.get(), POLLERR, 0};
    ASSERT_EQ(::poll(&pf, 1, 2000), 1);

    vorn::sys_poll_sock_t socks[3] = {
        {quiet.r.get(), POLLIN, 0}, {busy.r.get(), POLLIN, 0}, {reset.client.get(), POLLPRI, 0}};
    int n = -1;
    ASSERT_EQ(vorn::sys_poll(socks, 3, &n, 1000), 0);
    // The pipe with a byte and the reset socket count; the quiet pipe does not.
    EXPECT_EQ(n, 2);
    EXPECT_EQ(socks[0].events_ready, 0);
    EXPECT_EQ(socks[1].events_ready, POLLIN);
    EXPECT_EQ(socks[2].events_ready & (POLLPRI | POLLERR), POLLPRI | POLLERR);

    // A failing wait (more entries than the descriptor limit) gives its error
    // and 0 ready.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit lim = old;
    // Lowers the soft limit alone, so the old value can be put back without privileges.
    // Descriptors already open are not affected.
    lim.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
    // The number of entries is what counts, not distinct descriptors: 100 copies of one exceed the
    // limit of 64 and the wait is refused.
    std::vector<vorn::sys_poll_sock_t> many(100, vorn::sys_poll_sock_t{quiet.r.get(), POLLIN, 0});
    n = -1;
    int rc = vorn::sys_poll(many.data(), static_cast<int>(many.size()), &n, 0);
    ::setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_EQ(rc, vorn::SYS_ERROR_EINVAL);
    EXPECT_EQ(n, 0);
}

TEST(vorn_sys_io, PollOneCompleteKeepsTheLimitOverInterruptions) {
    install_interrupting_handler();
    Pipe pp = make_pipe(true);
    int ready = -1;

    // The single wait surfaces the interruption ...
    std::thread sig1 = signal_later(::pthread_self(), {50});
    EXPECT_EQ(vorn::sys_poll1(pp.r.get(), POLLIN, &ready, 2000), vorn::SYS_ERROR_EINTR);
    sig1.join();

    // ... the complete one waits out the whole limit, not more.
    std::thread sig2 = signal_later(::pthread_self(), {120, 240});
    auto start = Clock::now();
    ready = -1;
    EXPECT_EQ(vorn::sys_poll1_complete(pp.r.get(), POLLIN, &ready, 400), 0);
    auto waited = Clock::now() - start;
    sig2.join();
    EXPECT_EQ(ready, 0);
    // Returning at the first signal would take about 120 ms, and at the second about 240, so both
    // would fail this check.
    EXPECT_GE(waited, std::chrono::milliseconds(390));

    // A limit of 0 polls once; readiness comes back at once.
    ASSERT_EQ(::write(pp.w.get(), "x", 1), 1);
    EXPECT_EQ(vorn::sys_poll1_complete(pp.r.get(), POLLIN, &ready, 0), 0);
    EXPECT_EQ(ready, POLLIN);
}

TEST(vorn_sys_io, PipesOpenInAskedModeAndCloseWithCombinedResult) {
    {
        Pipe p = make_pipe(false);
        EXPECT_NE(::fcntl(p.r.get(), F_GETFL) & O_NONBLOCK, 0);
        EXPECT_NE(::fcntl(p.w.get(), F_GETFL) & O_NONBLOCK, 0);
        char c;
        int n = -1;
        // The write end is still open, so an empty pipe means try again, not a closed peer.
        EXPECT_EQ(vorn::sys_read(p.r.get(), &c, 1, &n), vorn::SYS_ERROR_EWOULDBLOCK);
        EXPECT_EQ(n, 0);
        int w = 0;
        ASSERT_EQ(vorn::sys_write_complete(p.w.get(), "hello", 5, &w), 0);
        char buf[5];
        ASSERT_EQ(vorn::sys_read_complete(p.r.get(), buf, 5, &n), 0);
        EXPECT_EQ(std::string(buf, 5), "hello");
        // release() gives up ownership, so the wrappers do not close the same numbers again once
        // the call has closed them.
        EXPECT_EQ(vorn::sys_pipe_close(p.r.release(), p.w.release(), false), 0);
    }
    {
        Pipe p = make_pipe(true);
        EXPECT_EQ(::fcntl(p.r.get(), F_GETFL) & O_NONBLOCK, 0);
        EXPECT_EQ(::fcntl(p.w.get(), F_GETFL) & O_NONBLOCK, 0);
        // A closed read end (9) and a good write end.
        int r = p.r.release();
        ::close(r);
        // The read end's error goes in the upper 16 bits and the write end's in the lower: 9 *
        // 65536 + 0 = 589824.
        EXPECT_EQ(vorn::sys_pipe_close(r, p.w.release(), false), 589824);
    }
    {
        Pipe p = make_pipe(true);
        int w = p.w.release();
        ::close(w);
        // The mirror case: the read end closes well and the write end's 9 stays in the low part, 0
        // * 65536 + 9 = 9.
        EXPECT_EQ(vorn::sys_pipe_close(p.r.release(), w, false), vorn::SYS_ERROR_EBADF);
    }
    // -1 counts as no descriptor when closing and gives 0, whereas sys_read on -1 gives
    // SYS_ERROR_EBADF.
    EXPECT_EQ(vorn::sys_pipe_close(-1, -1, false), 0);
    EXPECT_EQ(vorn::sys_close_socket(-1), 0);
}

}  // namespace
