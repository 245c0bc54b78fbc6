// Buffered TCP connections over loopback on one Selector2: connect (text
// addresses, refusal, time-out), reads with a kept and growing buffer,
// batched writes and flush, the sticky send error and a clean new setup,
// linger on close, detach, server setup and its ownership of the accepted
// socket, inactivity, and close or destroy from inside every kind of slot
// (nested deliveries included). Peers are plain sockets driven by the test.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qv_log_capture.h"
#include "qv_socket_test_util.h"
#include "vorn/loop/vorn_Selector2.h"
#include "vorn/loop/vorn_TcpConnection2.h"

namespace {

using namespace std::chrono_literals;
// Runs client and server connections against plain loopback sockets, all on the test's own thread.
// Slots run only while a test calls into the connection or lets the fixture's pump() dispatch the
// loop, so each step can be checked as soon as the call returns. The probe records what each slot
// received and then runs a hook, which is how tests act from inside a callback. The usual order is
// connect, pump until on_open has run, then accept the peer's end. A separate recorder tells the
// socket's final closing apart from on_close, which can come earlier.
const unsigned kLoopback = 0x7f000001;

// A connection whose slots record what happened and then run an optional
// hook. Hooks run last: one may close or delete the connection.
template <class Base>
class Probe : public Base {
public:
    // Forwards whatever the base takes, so one template serves the client, built with a loop, and
    // the server, built with no arguments.
    template <class... A>
    explicit Probe(A... a) : Base(a...) {}

    using TcpConnection2Type = vorn::TcpConnection2;
    using Base::disable_synchronous_callbacks;
    using Base::set_func;

    int opens = 0;
    // Close codes in the order they came. The tests also use its size to prove that on_close ran
    // exactly once, so nothing here clears it between connects.
    std::vector<int> closes;
    std::vector<std::string> deliveries;
    int buffered_writes = 0;
    int inactivity = 0;
    size_t consume = SIZE_MAX;  // bytes to consume per delivery (all by default)
    std::function<void()> open_hook;
    std::function<void(int)> close_hook;
    std::function<void()> data_hook;
    std::function<void()> write_hook;

    // Only the latest delivery, or an empty string before the first. When bytes were kept, a
    // delivery starts with them, so this can hold more than the last send.
    std::string received() const { return deliveries.empty() ? std::string() : deliveries.back(); }

protected:
    void on_open() override {
        ++opens;
        run(open_hook);
    }
    // Copies the hook before the call, as run() does, because the hook may delete this object and
    // the member with it. The code is recorded first for the same reason.
    void on_close(int err) override {
        closes.push_back(err);
        if (close_hook) {
            std::function<void(int)> h = close_hook;
            h(err);
        }
    }
    // Checks that a zero byte follows the data. `consume` is a member, so *nread must be set
    // before the hook, which may delete the object. With consume 1 and 4 bytes, *nread is 1 and 3
    // bytes stay buffered.
    void on_data(void* data, size_t len, size_t* nread) override {
        EXPECT_EQ(static_cast<char*>(data)[len], '\0');
        deliveries.emplace_back(static_cast<char*>(data), len);
        *nread = consume < len ? consume : len;
        run(data_hook);
    }
    void on_buffered_write() override {
        ++buffered_writes;
        run(write_hook);
    }
    void on_inactivity(vorn::sys_time_t) override { ++inactivity; }

private:
    // Static, and works on a local copy: a hook that deletes the probe would otherwise destroy the
    // very function object that is still executing.
    static void run(const std::function<void()>& hook) {
        if (!hook) return;
        std::function<void()> h = hook;  // the object may go inside
        h();
    }
};

typedef Probe<vorn::TcpClientConnection2> Client;
typedef Probe<vorn::TcpServerConnection2> Server;

// Stands in as the function given to set_func() or server_setup(). The closure is a raw pointer to
// this object, so it must still exist when the socket closes.
struct Closer {
    std::vector<unsigned> ids;
    static void fn(unsigned id, void* closure) { static_cast<Closer*>(closure)->ids.push_back(id); }
};

// Descriptor numbers are reused, so ask before anything else is opened; a later socket could get
// the same number and look like the old one.
bool fd_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Everything the peer can read now, without waiting.
std::string drain(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        // A return of 0 (peer closed), an error and "nothing there yet" all end the loop alike, so
        // a caller cannot tell them apart from the result.
        const ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n <= 0) return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

// The assertion leaves only this helper. After a short send the calling test goes on, and is
// likely to fail later at its pump().
void send_all(int fd, const std::string& s) {
    ASSERT_EQ(::send(fd, s.data(), s.size(), 0), static_cast<ssize_t>(s.size()));
}

class TcpConnection2Test : public ::testing::Test {
protected:
    // Tests the condition before dispatching, so one that already holds runs no callbacks. The
    // time limit is checked between dispatches only, and running out returns false, which the
    // caller has to assert on. Predicates may do work of their own, such as draining the peer, and
    // a hook may call this again from inside a dispatch.
    template <class Pred>
    bool pump(Pred done, std::chrono::seconds limit = 20s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        int code = 0;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            loop.dispatch(10, &code);
        }
        return true;
    }
    // A client connected to the listener, with the accepted peer in `peer`.
    std::unique_ptr<Client> open_client() {
        // Uses EXPECT because ASSERT cannot be used in a function that returns a value. `peer` is
        // overwritten, so a test that needs two connections must move the first one out before
        // calling again.
        std::unique_ptr<Client> c(new Client(&loop));
        EXPECT_EQ(c->connect(kLoopback, listener.port()), 0);
        EXPECT_TRUE(pump([&] { return c->opens == 1; }));
        peer = listener.accept();
        return c;
    }

    // Declared first and so destroyed last among the members. Connections local to a test body are
    // gone before it.
    vorn::Selector2 loop;
    qv_test::LoopbackListener listener;
    qv_test::Fd peer;
};

TEST_F(TcpConnection2Test, ConnectReadWriteAndPeerClose) {
    Client c(&loop);
    EXPECT_TRUE(c.dead());
    EXPECT_EQ(c.get_selector(), &loop);
    ASSERT_EQ(c.connect(kLoopback, listener.port()), 0);
    EXPECT_EQ(c.state(), vorn::TcpConnection2::PEND_OPEN);
    EXPECT_TRUE(c.pending());
    ASSERT_TRUE(pump([&] { return c.opens == 1; }));
    peer = listener.accept();
    EXPECT_EQ(c.state(), vorn::TcpConnection2::OPEN);
    EXPECT_EQ(c.peer_name(), "127.0.0.1:" + std::to_string(listener.port()));
    EXPECT_EQ(c.peer_ip(), kLoopback);
    EXPECT_EQ(c.peer_port(), listener.port());
    EXPECT_TRUE(c.read_set());
    EXPECT_FALSE(c.write_set());

    // With no batch size set, the bytes go to the socket inside write(): the peer reads them
    // without the loop being pumped.
    EXPECT_EQ(c.write("hello", 5), 0);
    EXPECT_EQ(c.get_bytes_written(), 5u);
    EXPECT_EQ(drain(peer.get()), "hello");

    send_all(peer.get(), "abc");
    ASSERT_TRUE(pump([&] { return !c.deliveries.empty(); }));
    EXPECT_EQ(c.received(), "abc");
    EXPECT_EQ(c.read_buffer_size(), 0u);
    EXPECT_NE(c.last_read(), 0);

    // An orderly close by the peer is reported as code 32, not 0, and leaves nothing registered
    // with the loop.
    peer.reset();
    ASSERT_TRUE(pump([&] { return !c.closes.empty(); }));
    EXPECT_EQ(c.closes, std::vector<int>{32});
    EXPECT_TRUE(c.dead());
    EXPECT_EQ(c.sock(), -1);
    EXPECT_TRUE(loop.is_empty());
}

TEST_F(TcpConnection2Test, ConnectByTextAndConnectWhileConnected) {
    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    Client c(&loop);
    // Text without a port is turned down before any socket work, so the object stays dead and the
    // next connect with a full address succeeds.
    EXPECT_EQ(c.connect("127.0.0.1"), -1);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0], "sys_parse_ip_port() err = -1 on 127.0.0.1");
    EXPECT_TRUE(c.dead());

    const std::string text = "127.0.0.1:" + std::to_string(listener.port());
    ASSERT_EQ(c.connect(text.c_str()), 0);
    log.clear();
    EXPECT_EQ(c.connect(kLoopback, listener.port()), 22);  // pending
    ASSERT_TRUE(pump([&] { return c.opens == 1; }));
    EXPECT_EQ(c.connect(kLoopback, listener.port()), 22);  // open
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[1], "Cannot make a connection when one is already established.");

    // Once dead, the same object connects again.
    c.close(0);
    ASSERT_EQ(c.connect(kLoopback, listener.port()), 0);
    ASSERT_TRUE(pump([&] { return c.opens == 2; }));
}

TEST_F(TcpConnection2Test, RefusedConnectReportsThePendingError) {
    // Opening a listener and closing it at once yields a port number on which nobody listens, so a
    // connect to it is refused.
    unsigned short port = 0;
    ::close(qv_test::open_loopback_listener(1, &port, "refused"));
    for (bool verbose : {true, false}) {
        qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
        Client c(&loop);
        c.set_verbose(verbose);
        Closer closer;
        c.set_func(&Closer::fn, 9, &closer);
        // The call itself succeeds; the refusal arrives through the loop as on_close(111) and the
        // closer call, with no on_open before it. Only the log line depends on the verbose
        // setting.
        ASSERT_EQ(c.connect(kLoopback, port), 0);
        ASSERT_TRUE(pump([&] { return !c.closes.empty(); }));
        EXPECT_EQ(c.closes, std::vector<int>{111});
        EXPECT_EQ(closer.ids, std::vector<unsigned>{9});
        EXPECT_EQ(c.opens, 0);
        if (verbose) {
            ASSERT_EQ(log.lines().size(), 1u);
            EXPECT_EQ(log.lines()[0], "TCP Connection failed e:111");
        } else {
            EXPECT_TRUE(log.lines().empty());
        }
        EXPECT_TRUE(loop.is_empty());
    }
}

// A listener whose accept queue is full drops new handshakes, so the
// connect never completes and the inactivity limit ends it.
TEST_F(TcpConnection2Test, ConnectTimesOutThroughTheInactivityLimit) {
    unsigned short port = 0;
    qv_test::Fd full(qv_test::open_loopback_listener(0, &port, "full"));
    std::vector<qv_test::Fd> fillers;
    // Four connects that nobody accepts fill the queue. Their results are ignored, since some stay
    // unfinished, and the sockets are kept in the vector so that they go on holding their places.
    for (int i = 0; i < 4; ++i) {
        qv_test::Fd f(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        sockaddr_in a = qv_test::loopback_addr(port);
        ::connect(f.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a));
        fillers.push_back(std::move(f));
    }
    std::this_thread::sleep_for(100ms);
    Client c(&loop);
    // Set before connect() so that the limit already covers the handshake.
    c.max_inactivity(1);
    ASSERT_EQ(c.connect(kLoopback, port), 0);
    ASSERT_TRUE(pump([&] { return !c.closes.empty(); }));
    // While connecting, the limit ends the attempt with 110. On an open connection it only calls
    // on_inactivity(), as InactivityLimitAndItsTimer shows.
    EXPECT_EQ(c.closes, std::vector<int>{110});
    EXPECT_EQ(c.opens, 0);
    EXPECT_TRUE(loop.is_empty());  // the inactivity timer went with the connection
}

TEST_F(TcpConnection2Test, UnconsumedBytesAreOfferedAgainWithNewOnes) {
    std::unique_ptr<Client> c = open_client();
    // Nothing is consumed, so "ab" stays buffered and is offered twice. Then consume becomes 1 and
    // "cd" arrives: the delivery is "abcd", one byte goes, and "bcd" remains.
    c->consume = 0;
    send_all(peer.get(), "ab");
    ASSERT_TRUE(pump([&] { return c->deliveries.size() == 1; }));
    EXPECT_EQ(c->read_buffer_size(), 2u);
    c->trigger_on_data();  // again, without a read
    EXPECT_EQ(c->deliveries.size(), 2u);
    EXPECT_EQ(c->received(), "ab");
    c->consume = 1;
    send_all(peer.get(), "cd");
    ASSERT_TRUE(pump([&] { return c->deliveries.size() == 3; }));
    EXPECT_EQ(c->received(), "abcd");
    EXPECT_EQ(std::string(static_cast<const char*>(c->read_buffer()), c->read_buffer_size()),
              "bcd");
}

// Idle connections lend their buffers to the thread's other connections:
// bytes one connection keeps, or reads in a delivery nested in another's,
// never mix with another connection's, and both directions stay intact.
TEST_F(TcpConnection2Test, ConnectionsOnOneThreadShareBuffersWithoutMixingBytes) {
    std::unique_ptr<Client> a = open_client();
    qv_test::Fd peer_a(std::move(peer));
    std::unique_ptr<Client> b = open_client();
    qv_test::Fd peer_b(std::move(peer));

    a->consume = 0;  // `a` keeps what it reads
    send_all(peer_a.get(), "ab");
    ASSERT_TRUE(pump([&] { return a->deliveries.size() == 1; }));
    send_all(peer_b.get(), "xy");
    ASSERT_TRUE(pump([&] { return b->deliveries.size() == 1; }));
    EXPECT_EQ(b->received(), "xy");

    // `b` reads inside a delivery of `a`, while `a` holds its buffer.
    bool nested = false;
    // Pumps the loop while the delivery to `a` is still on the stack. The flag is set before
    // pumping, so a further delivery to `a` cannot start the nesting again.
    a->data_hook = [&] {
        if (nested) return;
        nested = true;
        send_all(peer_b.get(), "12345");
        EXPECT_TRUE(pump([&] { return b->deliveries.size() == 2; }));
    };
    send_all(peer_a.get(), "cd");
    ASSERT_TRUE(pump([&] { return nested; }));
    EXPECT_EQ(a->received(), "abcd");
    EXPECT_EQ(b->received(), "12345");
    a->data_hook = nullptr;
    // The next delivery is the four kept bytes plus "e"; all five are consumed, which leaves the
    // buffer empty.
    a->consume = SIZE_MAX;
    send_all(peer_a.get(), "e");
    ASSERT_TRUE(pump([&] { return a->received() == "abcde"; }));
    EXPECT_EQ(a->read_buffer_size(), 0u);

    for (int round = 0; round < 3; ++round) {
        const std::string wa = "from a " + std::to_string(round);
        const std::string wb = "from b " + std::to_string(round);
        ASSERT_EQ(a->write(wa.data(), wa.size()), 0);
        ASSERT_EQ(b->write(wb.data(), wb.size()), 0);
        EXPECT_EQ(drain(peer_a.get()), wa);
        EXPECT_EQ(drain(peer_b.get()), wb);
    }
}

TEST_F(TcpConnection2Test, ReadSizeDoublesOnFullReadsUpToTheLimit) {
    std::unique_ptr<Client> c = open_client();
    c->read_size(0);
    EXPECT_EQ(c->read_size(), 65536u);
    c->read_size(16);
    // The five full reads take 16 + 32 + 64 + 128 + 256 = 496 bytes. The remaining 504 do not fill
    // a read of 512, so the size stops there. The total is summed afresh at every check because
    // the number of deliveries grows.
    send_all(peer.get(), std::string(1000, 'x'));
    size_t total = 0;
    ASSERT_TRUE(pump([&] {
        total = 0;
        for (const std::string& d : c->deliveries) total += d.size();
        return total == 1000;
    }));
    EXPECT_EQ(c->read_size(), 512u);  // 16, 32, ... 256 full; 504 left for 512

    c->read_size(1600000);  // not below the limit: stays
    send_all(peer.get(), "y");
    ASSERT_TRUE(pump([&] { return c->received() == "y"; }));
    EXPECT_EQ(c->read_size(), 1600000u);
}

TEST_F(TcpConnection2Test, BatchedWritesAndFlush) {
    std::unique_ptr<Client> c = open_client();
    // Bytes are held until the buffered total reaches the batch size: nine writes leave 90, and
    // the tenth makes exactly 100, which sends them all.
    EXPECT_EQ(c->write_batch_size(100), 0);
    EXPECT_EQ(c->write_batch_size(), 100u);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(c->write("0123456789", 10), 0);
    EXPECT_EQ(c->write_buffer_size(), 90u);
    EXPECT_EQ(drain(peer.get()), "");
    EXPECT_EQ(c->write("0123456789", 10), 0);
    EXPECT_EQ(c->write_buffer_size(), 0u);
    EXPECT_EQ(drain(peer.get()).size(), 100u);

    EXPECT_EQ(c->write("abc", 3), 0);
    // Fills the write buffer in place, behind the "abc" already there. Reserved room counts only
    // once commit_write() says how much was used: 3 + 2 = 5 bytes.
    std::memcpy(c->reserve_write(2), "de", 2);
    EXPECT_EQ(c->commit_write(2), 0);
    EXPECT_EQ(c->write_buffer_size(), 5u);
    EXPECT_EQ(c->flush(), 0);
    EXPECT_EQ(drain(peer.get()), "abcde");

    // Lowering the batch size sends what already reaches it.
    EXPECT_EQ(c->write("xyz", 3), 0);
    EXPECT_EQ(c->write_batch_size(0), 0);
    EXPECT_EQ(drain(peer.get()), "xyz");
}

TEST_F(TcpConnection2Test, WritesWhileConnectingGoOutAfterOnOpen) {
    Client c(&loop);
    ASSERT_EQ(c.connect(kLoopback, listener.port()), 0);
    EXPECT_EQ(c.write("early", 5), 0);
    EXPECT_EQ(c.flush(), 0);  // pending: nothing happens
    EXPECT_EQ(c.write_buffer_size(), 5u);
    // The early bytes are still queued inside on_open and leave after it returns. pump() looks at
    // its condition only after the dispatch is over, so the buffer is already empty by then.
    c.open_hook = [&] { EXPECT_EQ(c.write_buffer_size(), 5u); };
    ASSERT_TRUE(pump([&] { return c.opens == 1; }));
    EXPECT_EQ(c.write_buffer_size(), 0u);
    peer = listener.accept();
    EXPECT_EQ(drain(peer.get()), "early");
}

TEST_F(TcpConnection2Test, SendErrorIsStickyUntilTheNextSetup) {
    std::unique_ptr<Client> c = open_client();
    // Linger on with a time of zero makes close() send a reset instead of an orderly end.
    linger lg{1, 0};
    ::setsockopt(peer.get(), SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    peer.reset();  // reset by the peer
    // Gives the reset time to arrive. The loop is not pumped, so the client first learns of it
    // from its own write().
    std::this_thread::sleep_for(50ms);
    const int e = c->write("x", 1);
    ASSERT_TRUE(e == 104 || e == 32) << e;
    // on_close ran inside write(), so a caller must expect the connection to be dead when a write
    // returns an error. From here each sending call returns the same stored code.
    EXPECT_EQ(c->closes, std::vector<int>{e});  // the failing call closed it
    EXPECT_EQ(c->write("x", 1), e);
    EXPECT_EQ(c->commit_write(0), e);
    EXPECT_EQ(c->flush(), e);
    EXPECT_EQ(c->write_batch_size(0), e);
    c->close(5);  // dead: no second on_close
    EXPECT_EQ(c->closes.size(), 1u);

    // A new connect starts without the old error.
    ASSERT_EQ(c->connect(kLoopback, listener.port()), 0);
    // Returns 0 while the connect is still pending, which shows that connect() itself cleared the
    // error, not the later on_open.
    EXPECT_EQ(c->write("new", 3), 0);
    ASSERT_TRUE(pump([&] { return c->opens == 2; }));
    peer = listener.accept();
    EXPECT_EQ(drain(peer.get()), "new");
}

TEST_F(TcpConnection2Test, CloseLingersUntilQueuedBytesAreSent) {
    std::unique_ptr<Client> c(new Client(&loop));
    // A small send buffer, set before connecting, cannot take the 4194304 bytes written below, so
    // part of them must queue in the connection.
    c->set_so_send_size(4096);
    Closer closer;
    c->set_func(&Closer::fn, 3, &closer);
    ASSERT_EQ(c->connect(kLoopback, listener.port()), 0);
    ASSERT_TRUE(pump([&] { return c->opens == 1; }));
    peer = listener.accept();
    const std::string big(4 << 20, 'z');
    ASSERT_EQ(c->write(big.data(), big.size()), 0);
    ASSERT_GT(c->write_buffer_size(), 0u);
    EXPECT_TRUE(c->write_set());

    // Closing with bytes queued splits in two: on_close(7) runs within the call, while the socket
    // stays open in PEND_CLOSE until the bytes are out. The second close() changes nothing and its
    // code is dropped.
    c->close(7);
    EXPECT_EQ(c->state(), vorn::TcpConnection2::PEND_CLOSE);
    EXPECT_EQ(c->closes, std::vector<int>{7});  // at once
    EXPECT_TRUE(closer.ids.empty());            // only when the socket closes
    c->close(8);
    EXPECT_EQ(c->closes.size(), 1u);

    std::string got;
    // The peer must read for the client to send more, so the condition drains on every check.
    // Bytes can still come in after its last drain, hence the extra one below.
    ASSERT_TRUE(pump([&] {
        got += drain(peer.get());
        return !closer.ids.empty();
    }));
    got += drain(peer.get());
    EXPECT_EQ(got.size(), big.size());
    EXPECT_EQ(closer.ids, std::vector<unsigned>{3});
    EXPECT_EQ(c->sock(), -1);
    EXPECT_EQ(c->closes.size(), 1u);
    EXPECT_TRUE(loop.is_empty());
}

TEST_F(TcpConnection2Test, CloseNoflushDropsQueuedBytesAndDestroyWhileLingering) {
    std::unique_ptr<Client> c(new Client(&loop));
    c->set_so_send_size(4096);
    Closer closer;
    c->set_func(&Closer::fn, 4, &closer);
    ASSERT_EQ(c->connect(kLoopback, listener.port()), 0);
    ASSERT_TRUE(pump([&] { return c->opens == 1; }));
    peer = listener.accept();
    const std::string big(4 << 20, 'z');
    ASSERT_EQ(c->write(big.data(), big.size()), 0);
    c->close(0);
    ASSERT_EQ(c->state(), vorn::TcpConnection2::PEND_CLOSE);
    // Saved now, because the connection cannot be asked once it is destroyed.
    const int fd = c->sock();
    c.reset();  // the lingering bytes go with the socket, no closer call
    EXPECT_TRUE(closer.ids.empty());
    EXPECT_FALSE(fd_open(fd));
    EXPECT_TRUE(loop.is_empty());

    std::unique_ptr<Client> d = open_client();
    d->set_func(&Closer::fn, 5, &closer);
    d->set_so_send_size(4096);
    // A batch size far above 6 bytes keeps "queued" in the buffer, so close_noflush() has
    // something to drop. It goes straight to dead, with no PEND_CLOSE and the closer called at
    // once.
    ASSERT_EQ(d->write_batch_size(1 << 30), 0);
    ASSERT_EQ(d->write("queued", 6), 0);
    d->close_noflush(2);
    EXPECT_EQ(d->closes, std::vector<int>{2});
    EXPECT_EQ(closer.ids, std::vector<unsigned>{5});
    EXPECT_EQ(d->write_buffer_size(), 0u);
    EXPECT_TRUE(d->dead());
}

TEST_F(TcpConnection2Test, DetachHandsOverTheOpenSocket) {
    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    std::unique_ptr<Client> c = open_client();
    // This setting does not silence detach(): on_close(0) still runs, unlike after close() in the
    // next test.
    c->disable_synchronous_callbacks();
    Closer closer;
    c->set_func(&Closer::fn, 6, &closer);
    const int fd = c->detach();
    ASSERT_GE(fd, 0);
    // The descriptor belongs to the caller after detach(), so it is wrapped at once and closed
    // even if a later assertion leaves the test.
    qv_test::Fd own(fd);
    EXPECT_EQ(c->closes, std::vector<int>{0});
    EXPECT_EQ(closer.ids, std::vector<unsigned>{6});
    EXPECT_TRUE(c->dead());
    EXPECT_EQ(c->sock(), -1);
    EXPECT_TRUE(loop.is_empty());
    ASSERT_EQ(::send(fd, "still", 5, 0), 5);
    EXPECT_EQ(drain(peer.get()), "still");

    EXPECT_EQ(c->detach(), -1);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0], "Attempt to call detach() on a dead connection.");
    c.reset();
    EXPECT_TRUE(fd_open(fd));  // not the connection's any more
}

TEST_F(TcpConnection2Test, CloseWithoutSynchronousCallbacksSkipsOnClose) {
    std::unique_ptr<Client> c = open_client();
    c->disable_synchronous_callbacks();
    c->close(1);
    EXPECT_TRUE(c->closes.empty());
    EXPECT_TRUE(c->dead());
    // No send ever failed here, so there is no earlier error to repeat: writing to a closed
    // connection gives 32.
    EXPECT_EQ(c->write("x", 1), 32);
}

// Closing or destroying inside a slot: the delivery returns at once and
// touches nothing (AddressSanitizer checks the destroyed cases).
TEST_F(TcpConnection2Test, CloseOrDestroyInsideOnData) {
    // Modes 0 and 1 close or delete in a plain delivery; 2 and 3 do it one level deeper, so both
    // the inner and the outer delivery must notice. A raw pointer is used because the hook may
    // delete the object.
    for (int mode = 0; mode < 4; ++mode) {
        Client* c = open_client().release();
        bool destroyed = false;
        // Keeping the bytes leaves trigger_on_data() something to deliver again, and makes the
        // empty read buffer after the close a real check.
        c->consume = 0;
        if (mode == 0) c->data_hook = [c] { c->close(4); };
        if (mode == 1) c->data_hook = [c, &destroyed] { delete c, destroyed = true; };
        // Nested: the inner delivery (trigger_on_data) ends the connection.
        if (mode == 2)
            c->data_hook = [c] {
                // The delivery is recorded before the hook runs, so a size of 1 means the outer
                // call and 2 the nested one.
                if (c->deliveries.size() == 1)
                    c->trigger_on_data();
                else
                    c->close_noflush(6);
            };
        if (mode == 3)
            c->data_hook = [c, &destroyed] {
                if (c->deliveries.size() == 1)
                    c->trigger_on_data();
                else
                    delete c, destroyed = true;
            };
        send_all(peer.get(), "payload");
        // `destroyed` has to be tested first; asking a deleted connection whether it is dead would
        // read freed memory.
        ASSERT_TRUE(pump([&] { return destroyed || c->dead(); })) << mode;
        if (!destroyed) {
            EXPECT_EQ(c->closes.size(), 1u) << mode;
            EXPECT_EQ(c->read_buffer_size(), 0u) << mode;
            delete c;
        }
        EXPECT_TRUE(loop.is_empty()) << mode;
        peer.reset();
    }
}

TEST_F(TcpConnection2Test, DestroyInsideOnOpenOnCloseAndOnBufferedWrite) {
    {
        // open_client() cannot be used here, since it reads the probe's counter after on_open,
        // when the hook has already deleted it.
        Client* c = new Client(&loop);
        bool gone = false;
        c->open_hook = [c, &gone] { delete c, gone = true; };
        ASSERT_EQ(c->connect(kLoopback, listener.port()), 0);
        ASSERT_TRUE(pump([&] { return gone; }));
        // Takes this connection off the listener's queue, so that the next block accepts its own
        // peer.
        qv_test::Fd p = listener.accept();
    }
    {
        Client* c = open_client().release();
        bool gone = false;
        c->close_hook = [c, &gone](int) { delete c, gone = true; };
        peer.reset();
        ASSERT_TRUE(pump([&] { return gone; }));
    }
    {
        Client* c = new Client(&loop);
        c->set_so_send_size(4096);
        ASSERT_EQ(c->connect(kLoopback, listener.port()), 0);
        ASSERT_TRUE(pump([&] { return c->opens == 1; }));
        peer = listener.accept();
        bool gone = false;
        // Set before the write that queues bytes. The slot then runs as the peer's draining lets
        // the queued bytes go out.
        c->write_hook = [c, &gone] { delete c, gone = true; };
        const std::string big(4 << 20, 'q');
        ASSERT_EQ(c->write(big.data(), big.size()), 0);
        ASSERT_TRUE(pump([&] {
            drain(peer.get());
            return gone;
        }));
    }
    EXPECT_TRUE(loop.is_empty());
}

TEST_F(TcpConnection2Test, InactivityLimitAndItsTimer) {
    Client idle(&loop);
    // Cut to 2147483, the largest whole number that still fits a signed 32-bit integer when
    // multiplied by 1000 (2147483000).
    idle.max_inactivity(3000000);
    EXPECT_EQ(idle.max_inactivity(), 2147483u);  // dead: only stored
    EXPECT_TRUE(loop.is_empty());
    idle.max_inactivity(0);

    std::unique_ptr<Client> c = open_client();
    c->max_inactivity(1);
    EXPECT_FALSE(loop.is_empty());
    ASSERT_TRUE(pump([&] { return c->inactivity >= 2; }));  // at every check while silent
    EXPECT_TRUE(c->closes.empty());                         // an open connection stays
    c->max_inactivity(0);
    // An empty loop afterwards shows that neither the socket nor an inactivity timer is left
    // registered.
    c->close(0);
    EXPECT_TRUE(loop.is_empty());
}

TEST_F(TcpConnection2Test, ServerSetupOpensTheAcceptedSocket) {
    qv_test::Fd client = listener.connect();
    const int fd = listener.accept().release();
    Server s;
    Closer closer;
    // Unlike connect(), this runs on_open before it returns, so the state can be checked without
    // pumping. The descriptor passes to the connection, which is why the accepted socket is
    // released first.
    ASSERT_EQ(s.server_setup(&loop, fd, &Closer::fn, 11, &closer), 0);
    EXPECT_EQ(s.opens, 1);
    EXPECT_EQ(s.state(), vorn::TcpConnection2::OPEN);
    // The client's own local address is what the server sees as its peer, so it gives the expected
    // name; the port is in network byte order.
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    ::getsockname(client.get(), reinterpret_cast<sockaddr*>(&a), &len);
    EXPECT_EQ(s.peer_name(), "127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
    EXPECT_EQ(s.get_id(), 11u);
    send_all(client.get(), "req");
    ASSERT_TRUE(pump([&] { return s.received() == "req"; }));
    EXPECT_EQ(s.write("resp", 4), 0);
    EXPECT_EQ(drain(client.get()), "resp");
    client.reset();
    ASSERT_TRUE(pump([&] { return !s.closes.empty(); }));
    EXPECT_EQ(s.closes, std::vector<int>{32});
    EXPECT_EQ(closer.ids, std::vector<unsigned>{11});
    EXPECT_FALSE(fd_open(fd));
}

TEST_F(TcpConnection2Test, ServerSetupFailuresCloseTheSocketOnce) {
    Closer closer;
    // on_open closes: -1, no closer, the socket closed by the connection.
    {
        qv_test::Fd client = listener.connect();
        const int fd = listener.accept().release();
        Server s;
        // The socket is closed during setup, so the caller gets -1 and must not close the
        // descriptor again.
        s.open_hook = [&s] { s.close(0); };
        EXPECT_EQ(s.server_setup(&loop, fd, &Closer::fn, 1, &closer), -1);
        EXPECT_FALSE(fd_open(fd));
    }
    // The descriptor is already registered with the loop: the registration
    // error is returned and the connection stays PEND_OPEN holding the
    // socket, not yet open; destroying it closes the socket.
    {
        qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
        qv_test::Fd client = listener.connect();
        const int fd = listener.accept().release();
        // Occupies the descriptor's read registration, so that the connection's own attempt fails
        // with 17.
        auto noop = [](vorn::sys_socket_t, vorn::sys_time_t, void*) {};
        ASSERT_EQ(loop.add_read_notify(fd, noop, nullptr), 0);
        {
            Server s;
            EXPECT_EQ(s.server_setup(&loop, fd, &Closer::fn, 2, &closer), 17);
            EXPECT_EQ(s.opens, 0);
            EXPECT_TRUE(s.closes.empty());
            EXPECT_EQ(s.state(), vorn::TcpConnection2::PEND_OPEN);
            EXPECT_TRUE(fd_open(fd));
            ASSERT_FALSE(log.lines().empty());
            EXPECT_EQ(log.lines()[0], "Selector::add_read_notify() err:17 s:" + std::to_string(fd));
            // The test's own registration has to go before the server is destroyed and closes the
            // descriptor, and the loop must be empty at the end.
            loop.remove_read_notify(fd);
        }
        EXPECT_FALSE(fd_open(fd));
    }
    // A null loop is refused with 22 before anything is stored; the
    // connection still takes the socket and closes it.
    {
        qv_test::Fd client = listener.connect();
        const int fd = listener.accept().release();
        Server s;
        // Even this early refusal uses up the descriptor. The object stays dead but usable: the
        // setup below, with a real loop and no closer function, succeeds.
        EXPECT_EQ(s.server_setup(nullptr, fd, &Closer::fn, 3, &closer), 22);
        EXPECT_EQ(s.opens, 0);
        EXPECT_TRUE(s.dead());
        EXPECT_FALSE(fd_open(fd));
        qv_test::Fd again = listener.connect();
        EXPECT_EQ(s.server_setup(&loop, listener.accept().release(), nullptr, 4, nullptr), 0);
        EXPECT_EQ(s.opens, 1);
    }
    // Covers the three failures above, with ids 1, 2 and 3: a setup that fails never calls the
    // closer.
    EXPECT_TRUE(closer.ids.empty());
    EXPECT_TRUE(loop.is_empty());

    // A socket whose peer cannot be read still opens, as "unknown peer".
    qv_test::LogCapture log(vorn::VORN_LOG_WARN);
    Server s;
    // The socket was never connected, so it has no peer to look up. That costs only a warning:
    // setup returns 0, and the address and port read as zero.
    ASSERT_EQ(s.server_setup(&loop, ::socket(AF_INET, SOCK_STREAM, 0), nullptr, 0, nullptr), 0);
    EXPECT_EQ(s.peer_name(), "unknown peer");
    EXPECT_EQ(s.peer_ip(), 0u);
    EXPECT_EQ(s.peer_port(), 0);
    ASSERT_FALSE(log.lines().empty());
    EXPECT_EQ(log.lines()[0], "sys_getpeername() err = 107");
}

}  // namespace
