// First-generation TCP connections on a vorn::Selector driven by the test's
// own thread, against real loopback peers: connecting (and failing to),
// adopting accepted sockets, reading with partial consumption, batched and
// partial sends, flushing closes, and the inactivity monitor with its
// per-selector registry.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "qv_hang_guard.h"
#include "qv_log_capture.h"
#include "qv_socket_test_util.h"
#include "vorn/gen1/vorn_InactivityMonitor.h"
#include "vorn/gen1/vorn_TcpClientConnection.h"
#include "vorn/loop/internal/vorn_InactivityMonitorTestHook.h"
#include "vorn/sys/vorn_Lockable.h"
#include "vorn/sys/vorn_sys_mutex.h"
#include "vorn/sys/vorn_sys_socket.h"

using vorn::InactivityMonitor;
using vorn::Selector;
using vorn::TcpConnection;

namespace {

// What a connection reports, shared by the client and server test classes.
struct Events {
    int opened = 0;
    std::vector<int> closes;
    std::vector<vorn::sys_time_t> idle;
    std::string data;       // everything on_data was offered, call by call
    std::string last_seen;  // the bytes of the last on_data call
    bool nul_terminated = true;
    size_t consume = SIZE_MAX;  // bytes consumed per call (all by default)
};

template <class Base>
class Recorder : public Base {
public:
    template <class... A>
    explicit Recorder(A... args) : Base(args...) {}
    ~Recorder() override {}

    Events ev;

protected:
    void on_open() override { ++ev.opened; }
    void on_close(int err) override { ev.closes.push_back(err); }
    void on_data(void* data, size_t size, size_t* consumed) override {
        const char* p = static_cast<const char*>(data);
        ev.last_seen.assign(p, size);
        ev.data += ev.last_seen;
        if (p[size] != '\0') ev.nul_terminated = false;
        *consumed = ev.consume < size ? ev.consume : size;
    }
    void on_inactivity(vorn::sys_time_t now) override { ev.idle.push_back(now); }
};

typedef Recorder<vorn::TcpClientConnection> Client;
typedef Recorder<vorn::TcpServerConnection> Server;

// Runs passes of `sel` until `done` holds; false after 10 s.
bool pump(Selector& sel, const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int code = 0;
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        sel.dispatch(20, &code);
    }
    return true;
}

std::string address(unsigned short port) { return "127.0.0.1:" + std::to_string(port); }

// Reads what the peer has now, without waiting.
std::string drain(int fd) {
    std::string got;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n <= 0) return got;
        got.append(buf, static_cast<size_t>(n));
    }
}

// Reads and drops what `fd` receives until its peer's end; false when the
// end has not come within 10 s.
bool reads_to_end(int fd) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char buf[65536];
    while (std::chrono::steady_clock::now() < limit) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) != 1) continue;
        const ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n == 0) return true;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    }
    return false;
}

struct Closer {
    static void on_closed(unsigned id, void* closure) {
        static_cast<std::vector<unsigned>*>(closure)->push_back(id);
    }
};

// A client connected to a loopback listener, with the accepted peer end.
struct ClientPair {
    explicit ClientPair(Selector& sel) : client(&sel) {
        EXPECT_EQ(0, client.connect(address(listener.port())));
        EXPECT_TRUE(pump(sel, [this] { return client.ev.opened == 1; }));
        peer = listener.accept();
    }
    qv_test::LoopbackListener listener;
    Client client;
    qv_test::Fd peer;
};

// A server connection over an accepted socket, with the client end.
struct ServerPair {
    ServerPair(Selector& sel, std::vector<unsigned>* closed = nullptr) {
        qv_test::TcpPair p = qv_test::make_tcp_pair();
        peer = std::move(p.client);
        EXPECT_EQ(0, server.server_setup(&sel, p.server.release(),
                                         closed ? &Closer::on_closed : nullptr, 7, closed));
    }
    Server server;
    qv_test::Fd peer;
};

}  // namespace

TEST(TcpConnection, NewConnectionDefaults) {
    Selector sel;
    Client c(&sel);
    EXPECT_TRUE(c.dead());
    EXPECT_FALSE(c.pending());
    EXPECT_EQ(-1, c.sock());
    EXPECT_EQ(2048u, c.read_size());
    EXPECT_EQ(0u, c.write_batch_size());
    EXPECT_EQ(0u, c.max_inactivity());
    c.read_size(100);
    EXPECT_EQ(100u, c.read_size());
    c.read_size(0);
    EXPECT_EQ(2048u, c.read_size());
    c.max_inactivity(4000000);
    EXPECT_EQ(2147483u, c.max_inactivity());
    // Set before the connection has a selector (before server_setup).
    Server unset;
    unset.max_inactivity(30);
    unset.max_inactivity(0);
    EXPECT_EQ(0u, unset.max_inactivity());
}

TEST(TcpConnection, ClientConnectsReadsAndWrites) {
    Selector sel;
    qv_test::LoopbackListener listener;
    Client c(&sel);
    EXPECT_EQ(0, c.connect(address(listener.port())));
    EXPECT_TRUE(c.pending());
    EXPECT_EQ(TcpConnection::PEND_OPEN, c.state());
    ASSERT_TRUE(pump(sel, [&] { return c.ev.opened == 1; }));
    EXPECT_EQ(TcpConnection::OPEN, c.state());
    EXPECT_EQ(address(listener.port()), c.peer_name());
    qv_test::Fd peer = listener.accept();

    EXPECT_EQ(0, c.write("hello", 5));
    EXPECT_NE(0, c.last_write());
    std::string got;
    ASSERT_TRUE(pump(sel, [&] { return (got += drain(peer.get())).size() == 5; }));
    EXPECT_EQ("hello", got);

    // Consuming one byte: the rest comes again, followed by the new bytes.
    c.ev.consume = 1;
    ASSERT_EQ(3, ::send(peer.get(), "abc", 3, 0));
    ASSERT_TRUE(pump(sel, [&] { return c.ev.last_seen == "abc"; }));
    EXPECT_NE(0, c.last_read());
    c.ev.consume = SIZE_MAX;
    ASSERT_EQ(1, ::send(peer.get(), "d", 1, 0));
    ASSERT_TRUE(pump(sel, [&] { return c.ev.last_seen == "bcd"; }));
    EXPECT_TRUE(c.ev.nul_terminated);

    peer.reset();
    ASSERT_TRUE(pump(sel, [&] { return !c.ev.closes.empty(); }));
    EXPECT_EQ(std::vector<int>{32}, c.ev.closes);
    EXPECT_TRUE(c.dead());
    EXPECT_EQ(-1, c.sock());
}

TEST(TcpConnection, ConnectRefusalsAndMisuse) {
    Selector sel;
    {
        qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
        Client bare(&sel);
        EXPECT_EQ(-1, bare.connect(std::string("localhost")));
        EXPECT_TRUE(bare.dead());
        EXPECT_EQ(std::vector<std::string>{"sys_parse_ip_port() err = -1 on localhost"},
                  log.lines());
    }
    ClientPair open(sel);
    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    EXPECT_EQ(22, open.client.connect(address(open.listener.port())));
    EXPECT_EQ(std::vector<std::string>{"Cannot make a connection when one is already established."},
              log.lines());
    EXPECT_EQ(TcpConnection::OPEN, open.client.state());
}

// A connect whose completion shows the urgent (or error) flag closes with
// the socket's pending error: 111 when refused, 0 when none is pending (the
// peer sent urgent data before the completion ran). Either way the
// connection never opened and can connect again.
TEST(TcpConnection, FailedConnectClosesWithThePendingError) {
    Selector sel;
    unsigned short port = 0;
    ::close(qv_test::open_loopback_listener(1, &port, "refused"));
    Client c(&sel);
    {
        qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
        ASSERT_EQ(0, c.connect(address(port)));
        ASSERT_TRUE(pump(sel, [&] { return !c.ev.closes.empty(); }));
        EXPECT_EQ(std::vector<int>{111}, c.ev.closes);
        EXPECT_EQ(0, c.ev.opened);
        EXPECT_TRUE(c.dead());
        EXPECT_EQ(std::vector<std::string>{"TCP Connection failed e:111"}, log.lines());
    }

    qv_test::LoopbackListener listener;
    Client urgent(&sel);
    ASSERT_EQ(0, urgent.connect(address(listener.port())));
    qv_test::Fd peer = listener.accept();
    ASSERT_EQ(1, ::send(peer.get(), "!", 1, MSG_OOB));
    pollfd pfd = {urgent.sock(), POLLPRI, 0};
    ASSERT_EQ(1, ::poll(&pfd, 1, 10000));
    {
        qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
        ASSERT_TRUE(pump(sel, [&] { return !urgent.ev.closes.empty(); }));
        EXPECT_EQ(std::vector<int>{0}, urgent.ev.closes);
        EXPECT_EQ(0, urgent.ev.opened);
        EXPECT_TRUE(urgent.dead());
        EXPECT_EQ(std::vector<std::string>{"TCP Connection failed e:0"}, log.lines());
    }

    EXPECT_EQ(0, c.connect(address(listener.port())));
    EXPECT_TRUE(pump(sel, [&] { return c.ev.opened == 1; }));
}

// An owner sets a bare connection up through its public operations: the
// selector, the closer, an adopted socket or an outgoing connect.
TEST(TcpConnection, OwnerSetsUpThroughThePublicOperations) {
    typedef Recorder<TcpConnection> Bare;
    Selector sel;
    std::vector<unsigned> closed;
    qv_test::TcpPair p = qv_test::make_tcp_pair();
    Bare adopted;
    TcpConnection& conn = adopted;
    conn.set_selector(&sel);
    conn.set_func(&Closer::on_closed, 9, &closed);
    conn.begin_setup(p.server.release());
    EXPECT_EQ(TcpConnection::PEND_OPEN, conn.state());
    EXPECT_EQ(0, conn.end_setup("owner-peer"));
    EXPECT_EQ(TcpConnection::OPEN, conn.state());
    EXPECT_EQ(1, adopted.ev.opened);
    EXPECT_EQ("owner-peer", conn.peer_name());
    ASSERT_EQ(2, ::send(p.client.get(), "hi", 2, 0));
    ASSERT_TRUE(pump(sel, [&] { return adopted.ev.data == "hi"; }));
    conn.close(false, 5);
    EXPECT_EQ(std::vector<unsigned>{9}, closed);
    EXPECT_EQ(std::vector<int>{5}, adopted.ev.closes);

    qv_test::LoopbackListener listener;
    Bare out;
    TcpConnection& client = out;
    client.set_selector(&sel);
    EXPECT_EQ(0, client.connect_async_helper(0x7F000001u, listener.port()));
    ASSERT_TRUE(pump(sel, [&] { return out.ev.opened == 1; }));
    EXPECT_EQ(address(listener.port()), client.peer_name());
}

TEST(TcpConnection, DefaultSelectorForNullClient) {
    Client c(nullptr);
    qv_test::LoopbackListener listener;
    EXPECT_EQ(0, c.connect(address(listener.port())));
    EXPECT_EQ(TcpConnection::PEND_OPEN, c.state());
    c.close();
    EXPECT_TRUE(Selector::get_default()->is_empty());
}

// The client's constructor is not explicit: a subclass that inherits it is
// copy-initialised from a selector.
class InheritingClient : public vorn::TcpClientConnection {
public:
    using vorn::TcpClientConnection::TcpClientConnection;

protected:
    void on_data(void*, size_t size, size_t* consumed) override { *consumed = size; }
};
static_assert(std::is_convertible<Selector*, InheritingClient>::value,
              "TcpClientConnection(Selector*) converts");

TEST(TcpConnection, ClientCopyInitialisedFromASelector) {
    Selector sel;
    InheritingClient c = &sel;
    EXPECT_TRUE(c.dead());
    qv_test::LoopbackListener listener;
    EXPECT_EQ(0, c.connect(address(listener.port())));
    EXPECT_TRUE(c.pending());
}

TEST(TcpConnection, ServerSetupAdoptsAcceptedSocket) {
    Selector sel;
    std::vector<unsigned> closed;
    ServerPair s(sel, &closed);
    EXPECT_EQ(TcpConnection::OPEN, s.server.state());
    EXPECT_EQ(1, s.server.ev.opened);
    EXPECT_EQ(0u, s.server.peer_name().find("127.0.0.1:"));
    ASSERT_EQ(4, ::send(s.peer.get(), "ping", 4, 0));
    ASSERT_TRUE(pump(sel, [&] { return s.server.ev.data == "ping"; }));
    s.server.close();
    EXPECT_EQ(std::vector<unsigned>{7}, closed);
    EXPECT_EQ(std::vector<int>{0}, s.server.ev.closes);
}

TEST(TcpConnection, ServerSetupWithoutPeerAddress) {
    Selector sel;
    int fds[2];
    ASSERT_EQ(0, ::pipe(fds));
    qv_test::Fd write_end(fds[1]);
    Server s;
    qv_test::LogCapture log(vorn::VORN_LOG_WARN);
    EXPECT_EQ(0, s.server_setup(&sel, fds[0], nullptr, 0, nullptr));
    EXPECT_EQ("unknown peer", s.peer_name());
    ASSERT_EQ(1u, log.lines().size());
    EXPECT_EQ(0u, log.lines()[0].find("sys_getpeername() err = "));
}

// A null selector is refused with 22 before anything is stored; the
// connection still takes the descriptor (closed, as its destruction closes
// one it holds) and can be set up afterwards.
TEST(TcpConnection, ServerSetupRefusesANullSelector) {
    Selector sel;
    std::vector<unsigned> closed;
    qv_test::TcpPair p = qv_test::make_tcp_pair();
    Server s;
    EXPECT_EQ(22, s.server_setup(nullptr, p.server.release(), &Closer::on_closed, 7, &closed));
    EXPECT_TRUE(s.dead());
    EXPECT_EQ(-1, s.sock());
    EXPECT_EQ(0, s.ev.opened);
    char c = 0;
    EXPECT_EQ(0, ::recv(p.client.get(), &c, 1, 0));  // the peer sees the end
    qv_test::TcpPair q = qv_test::make_tcp_pair();
    EXPECT_EQ(0, s.server_setup(&sel, q.server.release(), nullptr, 8, nullptr));
    EXPECT_EQ(1, s.ev.opened);
    EXPECT_TRUE(closed.empty());
}

TEST(TcpConnection, BatchSizeHoldsSmallWrites) {
    Selector sel;
    ServerPair s(sel);
    EXPECT_EQ(0, s.server.write_batch_size(100));
    EXPECT_EQ(0, s.server.write(std::string(60, 'a').data(), 60));
    EXPECT_EQ(60u, s.server.write_buffer_size());
    EXPECT_EQ("", drain(s.peer.get()));
    EXPECT_EQ(0, s.server.write(std::string(40, 'b').data(), 40));
    EXPECT_EQ(0u, s.server.write_buffer_size());
    std::string got;
    ASSERT_TRUE(pump(sel, [&] { return (got += drain(s.peer.get())).size() == 100; }));
    EXPECT_EQ(std::string(60, 'a') + std::string(40, 'b'), got);

    EXPECT_EQ(0, s.server.write("xy", 2));
    EXPECT_EQ(2u, s.server.write_buffer_size());
    EXPECT_EQ(0, s.server.write_batch_size(2));
    EXPECT_EQ(0u, s.server.write_buffer_size());
}

TEST(TcpConnection, PartialSendsWaitForTheSocket) {
    Selector sel;
    ServerPair s(sel);
    const std::string big(8 << 20, 'z');
    EXPECT_EQ(0, s.server.write(big.data(), big.size()));
    EXPECT_GT(s.server.write_buffer_size(), 0u);
    std::string got;
    ASSERT_TRUE(pump(sel, [&] {
        got += drain(s.peer.get());
        return got.size() == big.size();
    }));
    EXPECT_EQ(0u, s.server.write_buffer_size());
    EXPECT_EQ(0, s.server.flush());
}

TEST(TcpConnection, FlushingCloseCallsCloserWhenBytesAreGone) {
    Selector sel;
    std::vector<unsigned> closed;
    ServerPair s(sel, &closed);
    const std::string big(8 << 20, 'q');
    ASSERT_EQ(0, s.server.write(big.data(), big.size()));
    ASSERT_GT(s.server.write_buffer_size(), 0u);
    s.server.close();
    EXPECT_EQ(std::vector<int>{0}, s.server.ev.closes);
    EXPECT_EQ(TcpConnection::PEND_CLOSE, s.server.state());
    EXPECT_TRUE(closed.empty());
    {
        qv_test::LogCapture log(vorn::VORN_LOG_WARN);
        EXPECT_EQ(32, s.server.write("x", 1));
        EXPECT_EQ(std::vector<std::string>{"Called write() when there is no connection"},
                  log.lines());
        qv_test::LogCapture errors(vorn::VORN_LOG_ERROR);
        EXPECT_EQ(32, s.server.commit_write(0));
        EXPECT_EQ(std::vector<std::string>{"Called commit_write() when there is no connection"},
                  errors.lines());
    }
    std::string got;
    ASSERT_TRUE(pump(sel, [&] {
        got += drain(s.peer.get());
        return !closed.empty();
    }));
    got += drain(s.peer.get());
    EXPECT_EQ(big.size(), got.size());
    EXPECT_EQ(std::vector<int>{0}, s.server.ev.closes);
    EXPECT_EQ(TcpConnection::PEND_CLOSE, s.server.state());
    EXPECT_EQ(-1, s.server.sock());
}

// After a connect to `next` has started: waits for its open, sends "new"
// and returns the first bytes the new peer receives (only "new" when
// nothing of the earlier connection goes with them).
std::string bytes_after_reconnect(Selector& sel, Client& c, qv_test::LoopbackListener& next) {
    const int opened = c.ev.opened + 1;
    if (!pump(sel, [&] { return c.ev.opened == opened; })) return "(not opened)";
    qv_test::Fd peer = next.accept();
    if (c.write("new", 3) != 0) return "(write failed)";
    std::string got;
    if (!pump(sel, [&] {
            got += drain(peer.get());
            return got.size() >= 3;
        }))
        return "(nothing received)";
    if (got.size() <= 8) return got;
    return got.substr(0, 8) + "... (" + std::to_string(got.size()) + " bytes)";
}

// Connecting again while a flushing close still sends: the old flush ends
// as a failed one (its bytes dropped, the closer called once, the old peer
// sees the end), and none of the old bytes reach the new peer. A closer
// that connects elsewhere itself leaves the connection established: the
// outer connect is refused (22, as on an open connection) and never tried.
TEST(TcpConnection, ConnectingAgainEndsTheFlushOfTheClosedConnection) {
    for (const bool closer_reconnects : {false, true}) {
        SCOPED_TRACE(closer_reconnects ? "the closer connects" : "the caller connects");
        Selector sel;
        qv_test::LoopbackListener second;
        qv_test::LoopbackListener third;  // the closer's own peer
        // Before the client: its destruction calls the closer.
        struct Ctx {
            Client* client;
            unsigned short port;
            bool reconnect;
            std::vector<int> results;
        } ctx{nullptr, third.port(), closer_reconnects, {}};
        ClientPair first(sel);
        ctx.client = &first.client;
        first.client.set_func(
            [](unsigned, void* cl) {
                Ctx* c = static_cast<Ctx*>(cl);
                if (c->reconnect) c->results.push_back(c->client->connect(address(c->port)));
                c->results.push_back(-100);  // the closer's own mark
            },
            7, &ctx);
        const std::string big(8 << 20, 'q');
        ASSERT_EQ(0, first.client.write(big.data(), big.size()));
        ASSERT_GT(first.client.write_buffer_size(), 0u);
        first.client.close();
        ASSERT_EQ(TcpConnection::PEND_CLOSE, first.client.state());

        {
            qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
            EXPECT_EQ(closer_reconnects ? 22 : 0, first.client.connect(address(second.port())));
            EXPECT_EQ(closer_reconnects ? std::vector<std::string>{"Cannot make a connection when "
                                                                   "one is already established."}
                                        : std::vector<std::string>{},
                      log.lines());
        }
        EXPECT_EQ(0u, first.client.write_buffer_size());
        EXPECT_EQ(closer_reconnects ? std::vector<int>({0, -100}) : std::vector<int>({-100}),
                  ctx.results);
        EXPECT_EQ("new",
                  bytes_after_reconnect(sel, first.client, closer_reconnects ? third : second));
        // The refused address was never tried.
        if (closer_reconnects) {
            pollfd pf{second.fd(), POLLIN, 0};
            EXPECT_EQ(0, ::poll(&pf, 1, 100));
        }
        // The old peer reads what was sent before the cut, then the end.
        std::string old;
        char buf[65536];
        for (;;) {
            const ssize_t n = ::recv(first.peer.get(), buf, sizeof(buf), 0);
            if (n <= 0) break;
            old.append(buf, static_cast<size_t>(n));
        }
        EXPECT_LT(old.size(), big.size());
        EXPECT_EQ(std::vector<int>{0}, first.client.ev.closes);
        ctx.reconnect = false;  // the destruction's closer call connects nothing
    }
}

TEST(TcpConnection, HandshakeThenData) {
    class Handshaking : public Server {
    protected:
        bool on_handshake_data(void* data, size_t size, size_t* consumed) override {
            const std::string seen(static_cast<const char*>(data), size);
            ++calls;
            if (seen.size() < 3) return false;
            handshake = seen.substr(0, 3);
            *consumed = 3;
            return true;
        }

    public:
        std::string handshake;
        int calls = 0;
    };
    Selector sel;
    qv_test::TcpPair p = qv_test::make_tcp_pair();
    Handshaking h;
    ASSERT_EQ(0, h.server_setup(&sel, p.server.release(), nullptr, 0, nullptr));
    ASSERT_EQ(2, ::send(p.client.get(), "HS", 2, 0));
    ASSERT_TRUE(pump(sel, [&] { return h.calls == 1; }));
    EXPECT_TRUE(h.ev.data.empty());
    ASSERT_EQ(5, ::send(p.client.get(), "Xdata", 5, 0));
    ASSERT_TRUE(pump(sel, [&] { return h.ev.data == "data"; }));
    EXPECT_EQ("HSX", h.handshake);
}

TEST(InactivityMonitor, PeriodIsAQuarterOfTheSmallestLimit) {
    Selector sel;
    ServerPair a(sel), b(sel);
    a.server.max_inactivity(60);
    InactivityMonitor* m = InactivityMonitor::find_monitor(&sel);
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(15000, m->period_ms());
    EXPECT_TRUE(m->is_armed());
    b.server.max_inactivity(20);
    EXPECT_EQ(5000, m->period_ms());
    b.server.max_inactivity(0);
    EXPECT_EQ(5000, m->period_ms());
    EXPECT_EQ(1u, m->size());
    a.server.close();
    EXPECT_EQ(2147483647, m->period_ms());
    EXPECT_FALSE(m->is_armed());
    EXPECT_EQ(0u, m->size());
}

TEST(InactivityMonitor, IdleConnectionsAreReported) {
    Selector sel;
    ServerPair s(sel);
    const vorn::sys_time_t before = ::time(nullptr);
    s.server.max_inactivity(10);
    const vorn::sys_time_t after = ::time(nullptr);
    EXPECT_FALSE(s.server.inactive(before + 9));
    EXPECT_TRUE(s.server.inactive(after + 10));

    InactivityMonitor* m = InactivityMonitor::find_monitor(&sel);
    m->check_inactivity(before + 9, 0, nullptr);
    EXPECT_TRUE(s.server.ev.idle.empty());
    m->check_inactivity(after + 10, 0, nullptr);
    EXPECT_EQ(std::vector<vorn::sys_time_t>{after + 10}, s.server.ev.idle);
    EXPECT_EQ(TcpConnection::OPEN, s.server.state());
    EXPECT_FALSE(s.server.inactive(after + 10));  // stamps moved to the check time
}

TEST(InactivityMonitor, PendingConnectionIsClosedWith110ThenReported) {
    Selector sel;
    qv_test::LoopbackListener listener;
    Client c(&sel);
    c.max_inactivity(1);
    ASSERT_EQ(0, c.connect(address(listener.port())));
    InactivityMonitor* m = InactivityMonitor::find_monitor(&sel);
    ASSERT_NE(nullptr, m);
    const vorn::sys_time_t later = ::time(nullptr) + 5;
    m->check_inactivity(later, 0, nullptr);
    EXPECT_EQ(std::vector<int>{110}, c.ev.closes);
    EXPECT_EQ(std::vector<vorn::sys_time_t>{later}, c.ev.idle);
    EXPECT_TRUE(c.dead());
    EXPECT_TRUE(sel.is_empty());
}

// A connection whose inactivity callback or closer runs a hook.
class Hooked : public Client {
public:
    using Client::Client;
    std::function<void()> idle_hook;
    std::function<void()> closer_hook;
    void close_through_hook() { set_func(&Hooked::run_closer, 0, this); }

protected:
    void on_inactivity(vorn::sys_time_t now) override {
        Client::on_inactivity(now);
        if (idle_hook) idle_hook();
    }

private:
    static void run_closer(unsigned, void* closure) {
        Hooked* self = static_cast<Hooked*>(closure);
        if (self->closer_hook) self->closer_hook();
    }
};

// Two idle connections still connecting: the first one checked deletes the
// other from its on_inactivity, or from the closer of its close with 110.
// The check skips the deleted one (it left the monitor during the check).
TEST(InactivityMonitor, CallbackDeletingAnotherIdleConnection) {
    for (const bool by_closer : {false, true}) {
        SCOPED_TRACE(by_closer ? "the closer deletes" : "on_inactivity deletes");
        Selector sel;
        qv_test::LoopbackListener listener;
        Hooked* conns[2] = {new Hooked(&sel), new Hooked(&sel)};
        for (int i = 0; i < 2; ++i) {
            std::function<void()> kill = [&conns, i] {
                Hooked*& other = conns[1 - i];
                if (other == nullptr) return;
                other->set_func(nullptr, 0, nullptr);  // its own close calls nothing back
                delete other;
                other = nullptr;
            };
            if (by_closer) {
                conns[i]->close_through_hook();
                conns[i]->closer_hook = kill;
            } else {
                conns[i]->idle_hook = kill;
            }
            conns[i]->max_inactivity(1);
            ASSERT_EQ(0, conns[i]->connect(address(listener.port())));
        }
        InactivityMonitor* m = InactivityMonitor::find_monitor(&sel);
        ASSERT_NE(nullptr, m);
        const vorn::sys_time_t later = ::time(nullptr) + 5;
        m->check_inactivity(later, 0, nullptr);
        ASSERT_TRUE((conns[0] == nullptr) != (conns[1] == nullptr));
        Hooked* survivor = conns[0] != nullptr ? conns[0] : conns[1];
        EXPECT_EQ(std::vector<int>{110}, survivor->ev.closes);
        EXPECT_EQ(std::vector<vorn::sys_time_t>{later}, survivor->ev.idle);
        EXPECT_EQ(0u, m->size());
        delete survivor;
    }
}

// Two idle connections; the first one checked closes both and deletes their
// selector, which destroys the monitor: the check ends after that
// connection's on_inactivity (no write into the freed monitor, the other one
// unvisited). Open ones delete it from on_inactivity; ones still connecting
// from the closer of the close with 110, which on_inactivity still follows.
TEST(InactivityMonitor, CallbackDeletingTheSelectorEndsTheCheck) {
    for (const bool pending : {false, true}) {
        SCOPED_TRACE(pending ? "connecting, the closer deletes" : "open, on_inactivity deletes");
        Selector* sel = new Selector();
        qv_test::LoopbackListener listener;
        Hooked a(sel), b(sel);
        const std::function<void()> kill = [&] {
            if (sel == nullptr) return;  // the other's close
            a.close(false, 0);
            b.close(false, 0);
            delete sel;
            sel = nullptr;
        };
        for (Hooked* c : {&a, &b}) {
            if (pending) {
                c->close_through_hook();
                c->closer_hook = kill;
            } else {
                c->idle_hook = kill;
            }
            c->max_inactivity(1);
            ASSERT_EQ(0, c->connect(address(listener.port())));
        }
        if (!pending) {
            ASSERT_TRUE(pump(*sel, [&] { return a.ev.opened == 1 && b.ev.opened == 1; }));
        }
        InactivityMonitor* m = InactivityMonitor::find_monitor(sel);
        ASSERT_NE(nullptr, m);
        const vorn::sys_time_t later = ::time(nullptr) + 5;
        m->check_inactivity(later, 0, nullptr);
        ASSERT_EQ(nullptr, sel);
        Hooked& first = a.ev.idle.empty() ? b : a;
        Hooked& second = &first == &a ? b : a;
        EXPECT_EQ(std::vector<vorn::sys_time_t>{later}, first.ev.idle);
        EXPECT_TRUE(second.ev.idle.empty());
        EXPECT_EQ(std::vector<int>{pending ? 110 : 0}, first.ev.closes);
        EXPECT_EQ(std::vector<int>{0}, second.ev.closes);
    }
}

// A connection still connecting whose on_close(110) (the check closing it)
// hands it to its selector for deletion and deletes the selector: the
// selector's destruction runs that deletion, so on_inactivity goes to no one.
TEST(InactivityMonitor, ConnectionDeletedWithItsSelectorInTheCloseIsNotReported) {
    struct Logged : Client {
        Logged(Selector** sel, std::vector<std::string>* log)
            : Client(*sel), m_sel(sel), m_log(log) {}
        ~Logged() override { m_log->push_back("deleted"); }
        void on_inactivity(vorn::sys_time_t) override { m_log->push_back("idle"); }
        void on_close(int err) override {
            m_log->push_back("close " + std::to_string(err));
            std::vector<std::string>* log = m_log;
            Selector*& sel = *m_sel;
            sel->add_deferred_call([](Selector*, void* c) { delete static_cast<Logged*>(c); },
                                   this);
            delete sel;  // this connection with it
            sel = nullptr;
            log->push_back("selector deleted");
        }
        Selector** m_sel;
        std::vector<std::string>* m_log;
    };
    std::vector<std::string> log;
    Selector* sel = new Selector();
    qv_test::LoopbackListener listener;
    Logged* con = new Logged(&sel, &log);
    con->max_inactivity(1);
    ASSERT_EQ(0, con->connect(address(listener.port())));
    InactivityMonitor* m = InactivityMonitor::find_monitor(sel);
    ASSERT_NE(nullptr, m);
    m->check_inactivity(::time(nullptr) + 5, 0, nullptr);
    EXPECT_EQ(nullptr, sel);
    EXPECT_EQ((std::vector<std::string>{"close 110", "deleted", "selector deleted"}), log);
}

// A destroyed selector takes its monitor with it: the clean-up at exit
// never reaches the timer of a loop that is gone.
TEST(InactivityMonitor, DestroyedSelectorIsForgotten) {
    std::unique_ptr<Selector> sel(new Selector());
    Selector* const gone = sel.get();
    {
        ServerPair s(*sel);
        s.server.max_inactivity(30);
        ASSERT_NE(nullptr, InactivityMonitor::find_monitor(gone));
    }
    sel.reset();
    EXPECT_EQ(nullptr, InactivityMonitor::find_monitor(gone));
    InactivityMonitor::cleanup_monitors();

    Selector other;
    ServerPair s(other);
    s.server.max_inactivity(8);
    EXPECT_EQ(2000, InactivityMonitor::find_monitor(&other)->period_ms());
}

// A closed connection is in no monitor: changing its limit after its
// selector (and the monitor with it) is gone touches neither.
TEST(InactivityMonitor, ClosedConnectionOutlivesItsSelector) {
    Selector* sel = new Selector();
    ServerPair s(*sel);
    s.server.max_inactivity(5);
    s.server.close();
    ASSERT_TRUE(s.server.dead());
    delete sel;
    s.server.max_inactivity(0);
    EXPECT_EQ(0u, s.server.max_inactivity());
    s.server.max_inactivity(5);
    EXPECT_EQ(5u, s.server.max_inactivity());
}

// A loop that runs on a thread of its own, with a connection it watches for
// idleness: the process exits normally from another thread, and the
// clean-up at exit leaves that loop's monitor alone (its timer may only be
// touched by its owner).
int exit_beside_a_loop_thread() {
    Selector* sel = new Selector();  // runs on until the process ends
    ServerPair* s = new ServerPair(*sel);
    s->server.max_inactivity(30);
    std::thread([sel] {
        int code = 0;
        for (;;) sel->dispatch(50, &code);
    }).detach();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (sel->get_thread_owner() == 0 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return sel->get_thread_owner() != 0 ? 0 : 3;
}

TEST(InactivityMonitor, ExitLeavesTheMonitorOfALoopAnotherThreadOwns) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(exit_beside_a_loop_thread()), ::testing::ExitedWithCode(0), "");
}

// A flushing close that has ended, its bytes all sent or its sending failed
// (the peer resets the connection), and a connect after it: that close is
// over (the closer called once, no second time), bytes it could not send
// are abandoned with it, and the new peer gets only its own bytes.
TEST(TcpConnection, ConnectingAfterAFlushThatEnded) {
    for (const bool peer_resets : {false, true}) {
        SCOPED_TRACE(peer_resets ? "sending failed" : "all sent");
        Selector sel;
        qv_test::LoopbackListener second;
        std::vector<unsigned> closed;
        ClientPair first(sel);
        first.client.set_func(&Closer::on_closed, 7, &closed);
        const std::string big(8 << 20, 'q');
        ASSERT_EQ(0, first.client.write(big.data(), big.size()));
        ASSERT_GT(first.client.write_buffer_size(), 0u);
        first.client.close();
        ASSERT_EQ(TcpConnection::PEND_CLOSE, first.client.state());
        if (peer_resets) {
            const linger reset_on_close{1, 0};
            ASSERT_EQ(0, ::setsockopt(first.peer.get(), SOL_SOCKET, SO_LINGER, &reset_on_close,
                                      sizeof(reset_on_close)));
            first.peer.reset();
        }
        ASSERT_TRUE(pump(sel, [&] {
            if (!peer_resets) drain(first.peer.get());
            return !closed.empty();
        }));
        EXPECT_EQ(0u, first.client.write_buffer_size());
        EXPECT_EQ(-1, first.client.sock());
        ASSERT_EQ(0, first.client.connect(address(second.port())));
        EXPECT_EQ(std::vector<unsigned>{7}, closed);
        EXPECT_EQ("new", bytes_after_reconnect(sel, first.client, second));
        first.client.set_func(nullptr, 0, nullptr);
    }
}

// Setting up an accepted socket while a flushing close still sends: the old
// flush ends as a failed one (its closer called once, its bytes dropped), and
// the new peer gets only its own bytes.
TEST(TcpConnection, ServerSetupEndsTheFlushOfTheClosedConnection) {
    Selector sel;
    std::vector<unsigned> closed;
    ServerPair first(sel, &closed);
    const std::string big(8 << 20, 'q');
    ASSERT_EQ(0, first.server.write(big.data(), big.size()));
    first.server.close();
    ASSERT_EQ(TcpConnection::PEND_CLOSE, first.server.state());
    qv_test::TcpPair q = qv_test::make_tcp_pair();
    ASSERT_EQ(0,
              first.server.server_setup(&sel, q.server.release(), &Closer::on_closed, 8, &closed));
    EXPECT_EQ(std::vector<unsigned>{7}, closed);
    ASSERT_EQ(0, first.server.write("new", 3));
    std::string got;
    ASSERT_TRUE(pump(sel, [&] {
        got += drain(q.client.get());
        return got.size() >= 3;
    }));
    EXPECT_EQ("new", got.substr(0, 8)) << got.size() << " bytes";
    // The old socket is closed: what the kernel had already taken may still
    // arrive, then the old peer sees the end.
    EXPECT_TRUE(reads_to_end(first.peer.get()));
    first.server.set_func(nullptr, 0, nullptr);
}

// The old closer, run by server_setup, sets up a new connection on the same
// object and closes it with bytes still to send: that connection's flush is
// under way, so the socket given to the outer server_setup is refused (22,
// closed) and gets none of the inner connection's bytes.
TEST(TcpConnection, ServerSetupAfterACloserWhoseNewConnectionFlushes) {
    Selector sel;
    struct Nested {
        Server* server = nullptr;
        Selector* sel = nullptr;
        qv_test::TcpPair inner = qv_test::make_tcp_pair();
        std::string big = std::string(8 << 20, 'i');
        std::vector<unsigned> closed;
        static void on_closed(unsigned id, void* closure) {
            Nested* n = static_cast<Nested*>(closure);
            n->closed.push_back(id);
            if (id != 7) return;
            EXPECT_EQ(0, n->server->server_setup(n->sel, n->inner.server.release(),
                                                 &Nested::on_closed, 9, n));
            EXPECT_EQ(0, n->server->write(n->big.data(), n->big.size()));
            n->server->close();
        }
    } nested;
    qv_test::TcpPair p = qv_test::make_tcp_pair();
    Server server;
    ASSERT_EQ(0, server.server_setup(&sel, p.server.release(), &Nested::on_closed, 7, &nested));
    nested.server = &server;
    nested.sel = &sel;
    const std::string old_bytes(8 << 20, 'o');
    ASSERT_EQ(0, server.write(old_bytes.data(), old_bytes.size()));
    server.close();
    ASSERT_EQ(TcpConnection::PEND_CLOSE, server.state());
    qv_test::TcpPair outer = qv_test::make_tcp_pair();
    EXPECT_EQ(22, server.server_setup(&sel, outer.server.release(), &Closer::on_closed, 8,
                                      &nested.closed));
    EXPECT_EQ(std::vector<unsigned>{7}, nested.closed);
    // The inner flush goes on to its own peer and ends with its closer.
    std::string inner_got;
    ASSERT_TRUE(pump(sel, [&] {
        inner_got += drain(nested.inner.client.get());
        return nested.closed.size() == 2;
    }));
    inner_got += drain(nested.inner.client.get());
    EXPECT_EQ(nested.big.size(), inner_got.size());
    EXPECT_EQ((std::vector<unsigned>{7, 9}), nested.closed);
    // The outer socket was closed unused.
    EXPECT_EQ("", drain(outer.client.get()));
    char c = 0;
    EXPECT_EQ(0, ::recv(outer.client.get(), &c, 1, 0));
    server.set_func(nullptr, 0, nullptr);
}

// A connection closed on the thread of a loop that does not lock looked its
// inactivity monitor up under vorn_global_lock_r: with the lock held by a
// thread waiting for a call on that loop, neither went on. Here the peer's
// end comes while the loop is held busy, then the lock is taken: the loop
// closes the connection and runs the call while the lock is held.
TEST(InactivityMonitor, LookedUpWithoutWaitingForTheGlobalLock) {
    static std::atomic<int> s_stage{0};  // 1: the loop is held busy, 2: the lock is held
    static std::atomic<int> s_calls{0};
    static int s_peer = -1;
    s_stage = 0;  // fresh for each repeat of the case
    s_calls = 0;
    const auto until = [](const std::function<bool()>& cond) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!cond())
            if (std::chrono::steady_clock::now() > limit) return false;
        return true;
    };
    Selector sel;
    ServerPair s(sel);
    s.server.max_inactivity(60);
    s_peer = s.peer.release();
    sel.add_deferred_call(
        [](Selector*, void*) {
            ::close(s_peer);
            s_stage = 1;
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (s_stage.load() != 2 && std::chrono::steady_clock::now() < limit)
                std::this_thread::yield();
        },
        nullptr);
    bool ran_while_held = false;
    std::thread holder([&] {
        if (!until([] { return s_stage.load() == 1; })) return;
        vorn::ScopedLock<pthread_mutex_t> guard(vorn::vorn_global_lock_r);
        s_stage = 2;
        sel.add_deferred_call([](Selector*, void*) { ++s_calls; }, nullptr);
        ran_while_held = until([] { return s_calls.load() == 1; });
    });
    EXPECT_TRUE(pump(sel, [&] { return s_calls.load() == 1 && !s.server.ev.closes.empty(); }));
    holder.join();
    EXPECT_TRUE(ran_while_held);
    EXPECT_EQ(TcpConnection::DEAD, s.server.state());
}

// The monitors' registry mutex across a fork: a child forked while another
// thread looks monitors up finds the registry usable.
TEST(InactivityMonitor, ChildForkedDuringLookupsUsesTheRegistry) {
    Selector sel;
    ServerPair s(sel);
    s.server.max_inactivity(60);
    std::atomic<bool> stop{false};
    std::thread looker([&] {
        while (!stop) InactivityMonitor::find_monitor(&sel);
    });
    int bad = 0;
    for (int i = 0; i < 20; ++i)
        if (qv_test::forked_child_exit_code(
                [&] {
                    Selector mine;
                    return InactivityMonitor::find_monitor(&sel) != nullptr &&
                                   InactivityMonitor::get_monitor(&mine) != nullptr
                               ? 0
                               : 1;
                },
                5000) != 0)
            ++bad;
    stop = true;
    looker.join();
    EXPECT_EQ(0, bad);
}

// The exit clean-up of the monitors against a connection that another thread
// adds to or removes from its monitor without holding vorn_global_lock_r: on
// the default (locking) selector, or on a loop that does not lock and has no
// owner (not run yet, or left). The hook holds that thread between its lookup
// and the change until the clean-up has deleted the monitor (300 ms at most):
// the change must not reach the deleted monitor.
namespace {

enum class ExitRaceStep { LIMIT_0, LIMIT_30, CLOSE };

std::atomic<int> s_exit_race_stage{0};  // 1: looked up, 2: the clean-up begins
Selector* s_exit_race_selector = nullptr;

void hold_after_lookup() {
    int expected = 0;
    if (!s_exit_race_stage.compare_exchange_strong(expected, 1)) return;
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (s_exit_race_stage.load() != 2 && std::chrono::steady_clock::now() < limit)
        std::this_thread::yield();
    limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (InactivityMonitor::find_monitor(s_exit_race_selector) != nullptr &&
           std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

int clean_up_monitors_during_a_change(ExitRaceStep step, bool caller_locks, bool own_loop) {
    Selector own;
    Selector* const sel = own_loop ? &own : Selector::get_default();
    s_exit_race_selector = sel;
    ServerPair s(*sel);
    s.server.max_inactivity(30);
    if (step == ExitRaceStep::LIMIT_30) s.server.max_inactivity(0);  // the monitor stays
    vorn::inactivity_monitor::g_between_lookup_and_change = &hold_after_lookup;
    std::thread changer([&] {
        vorn::ScopedLock<pthread_mutex_t> guard(vorn::vorn_global_lock_r);
        if (!caller_locks) guard.unlock();
        switch (step) {
            case ExitRaceStep::LIMIT_0:
                s.server.max_inactivity(0);
                break;
            case ExitRaceStep::LIMIT_30:
                s.server.max_inactivity(30);
                break;
            case ExitRaceStep::CLOSE:
                s.server.close();
                break;
        }
    });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (s_exit_race_stage.load() != 1 && std::chrono::steady_clock::now() < limit)
        std::this_thread::yield();
    const int looked_up = s_exit_race_stage.exchange(2);
    InactivityMonitor::cleanup_monitors();  // the process exit's step
    changer.join();
    vorn::inactivity_monitor::g_between_lookup_and_change = nullptr;
    return looked_up == 1 ? 0 : 4;
}

}  // namespace

TEST(InactivityMonitor, ExitCleanUpDuringAnAddOrRemove) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* name;
        ExitRaceStep step;
        bool caller_locks;
        bool own_loop;
    } cases[] = {
        {"max_inactivity(0)", ExitRaceStep::LIMIT_0, false, false},
        {"max_inactivity(30)", ExitRaceStep::LIMIT_30, false, false},
        {"close()", ExitRaceStep::CLOSE, false, false},
        {"max_inactivity(0) under vorn_global_lock_r", ExitRaceStep::LIMIT_0, true, false},
        {"a loop without owner: max_inactivity(0)", ExitRaceStep::LIMIT_0, false, true},
        {"a loop without owner: max_inactivity(30)", ExitRaceStep::LIMIT_30, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            std::exit(clean_up_monitors_during_a_change(c.step, c.caller_locks, c.own_loop)),
            ::testing::ExitedWithCode(0), "");
    }
}
