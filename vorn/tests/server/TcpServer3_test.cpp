// The acceptor over real loopback sockets on a loop of its own: ids and their
// reuse, deletion on a later pass (also when a connection closes inside its
// own data callback), one or many accepts per readiness, the empty callback,
// teardown order, open's failures, the back-off when descriptors run out, the
// connection limit and the close callback's error lines. The test connection
// and creator record what happens to them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qv_log_capture.h"
#include "qv_socket_test_util.h"
#include "vorn/loop/vorn_Selector2.h"
#include "vorn/loop/vorn_TcpConnection2.h"
#include "vorn/server/vorn_TcpConnectionCreator.h"
#include "vorn/server/vorn_TcpServer3.h"
#include "vorn/server/vorn_TcpServer3Impl.h"

namespace {

using qv_test::Fd;

// What the acceptor's connections and creator went through.
struct AcceptorRecord {
    std::vector<unsigned> destroyed;  // ids, in destruction order
    int empty_calls = 0;
    bool close_on_data = false;
    bool intact_after_own_close = false;
    int listen_fd = -1;
    bool creator_deleted = false;
    bool listener_open_at_creator_delete = false;
    std::size_t destroyed_at_creator_delete = 0;
};

class AcceptorTestConnection : public vorn::TcpServerConnection2 {
public:
    explicit AcceptorTestConnection(AcceptorRecord* rec) : m_rec(rec) {}
    ~AcceptorTestConnection() override { m_rec->destroyed.push_back(get_id()); }

protected:
    void on_data(void*, size_t len, size_t* nread) override {
        *nread = len;
        if (!m_rec->close_on_data) return;
        const std::size_t before = m_rec->destroyed.size();
        close(0);
        m_marker = 1;  // the object must still be here
        m_rec->intact_after_own_close = m_rec->destroyed.size() == before && dead();
    }

private:
    AcceptorRecord* m_rec;
    int m_marker = 0;
};

class AcceptorTestCreator : public vorn::TcpConnectionCreator<AcceptorTestConnection> {
public:
    explicit AcceptorTestCreator(AcceptorRecord* rec)
        : TcpConnectionCreator([rec](TcpConnectionCreator&) { ++rec->empty_calls; }), m_rec(rec) {}
    ~AcceptorTestCreator() override {
        m_rec->creator_deleted = true;
        m_rec->listener_open_at_creator_delete = ::fcntl(m_rec->listen_fd, F_GETFD) != -1;
        m_rec->destroyed_at_creator_delete = m_rec->destroyed.size();
    }

protected:
    AcceptorTestConnection* make_connection() override { return new AcceptorTestConnection(m_rec); }

private:
    AcceptorRecord* m_rec;
};

typedef vorn::TcpServer3<AcceptorTestConnection, AcceptorTestCreator> TestAcceptor;

class AcceptorTest : public ::testing::Test {
protected:
    void start(bool multiple_accept = true, unsigned first_id = 1) {
        m_rec.listen_fd = qv_test::open_loopback_listener(16, &m_port, "acceptor test");
        m_server.reset(new TestAcceptor(new AcceptorTestCreator(&m_rec), &m_loop, first_id));
        m_server->set_multiple_accept(multiple_accept);
        ASSERT_EQ(m_server->open(m_rec.listen_fd), 0);
    }

    // A connected client (the server side waits in the backlog).
    Fd connect_client() {
        Fd c(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in a = qv_test::loopback_addr(m_port);
        EXPECT_EQ(::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        return c;
    }

    void pass(int wait_ms = 0) {
        int code = 0;
        m_loop.dispatch(wait_ms, &code);
    }
    // Runs loop passes until `done` holds; false after 2 s.
    bool pass_until(const std::function<bool()>& done) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!done()) {
            if (std::chrono::steady_clock::now() > limit) return false;
            pass(10);
        }
        return true;
    }
    void pass_for(int ms) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < limit) pass(5);
    }

    // Listening with a back-off of `backoff_ms`; one client in the backlog,
    // `log` emptied.
    Fd start_pending(unsigned backoff_ms, qv_test::LogCapture* log) {
        start();
        m_server->set_accept_backoff_ms(backoff_ms);
        VORN_ERROR("first record");  // the sanitizers open files on the first one
        log->clear();
        return connect_client();
    }
    // Runs loop passes for `ms` with no descriptor to spare.
    void pass_without_descriptors(int ms) {
        rlimit old{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
        rlimit lim = old;
        lim.rlim_cur = 256;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
        std::vector<Fd> fillers;
        for (int fd; (fd = ::dup(0)) >= 0;) fillers.emplace_back(fd);
        pass_for(ms);
        fillers.clear();
        ::setrlimit(RLIMIT_NOFILE, &old);
    }

    std::vector<unsigned> live_ids() {
        std::vector<unsigned> ids;
        for (AcceptorTestConnection* c : *m_server) ids.push_back(c->get_id());
        return ids;
    }
    AcceptorTestConnection* by_id(unsigned id) {
        for (AcceptorTestConnection* c : *m_server)
            if (c->get_id() == id) return c;
        return nullptr;
    }
    // Accepts `n` more clients one after the other.
    void accept_clients(std::size_t n, std::vector<Fd>* clients) {
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t want = m_server->size() + 1;
            clients->push_back(connect_client());
            ASSERT_TRUE(pass_until([&] { return m_server->size() == want; }));
        }
    }

    vorn::Selector2 m_loop;
    AcceptorRecord m_rec;
    unsigned short m_port = 0;
    std::unique_ptr<TestAcceptor> m_server;  // before the loop goes
};

bool peer_closed(const Fd& client) {
    char c;
    return ::recv(client.get(), &c, 1, 0) == 0;
}

TEST_F(AcceptorTest, ClosedConnectionsGoTogetherAndTheirIdsComeBackInClosingOrder) {
    start();
    EXPECT_EQ(m_server->local_port(), m_port);
    EXPECT_EQ(m_server->local_address(), 0x7f000001u);
    std::vector<Fd> clients;
    accept_clients(3, &clients);
    EXPECT_EQ(live_ids(), (std::vector<unsigned>{1, 2, 3}));
    for (unsigned id : {2u, 1u, 3u}) by_id(id)->close(0);
    // Closed, not yet destroyed: the objects wait for the timer.
    EXPECT_TRUE(m_rec.destroyed.empty());
    EXPECT_EQ(m_server->size(), 3u);
    ASSERT_TRUE(pass_until([&] { return !m_rec.destroyed.empty(); }));
    EXPECT_EQ(m_rec.destroyed, (std::vector<unsigned>{2, 1, 3}));  // one timer run
    EXPECT_EQ(m_server->size(), 0u);
    EXPECT_EQ(m_server->creator().outstanding(), 0);
    for (const Fd& c : clients) EXPECT_TRUE(peer_closed(c));
    accept_clients(3, &clients);
    EXPECT_EQ(live_ids(), (std::vector<unsigned>{2, 1, 3}));
    accept_clients(1, &clients);
    EXPECT_EQ(live_ids().back(), 4u);
}

TEST_F(AcceptorTest, ConnectionClosingInItsDataCallbackIsDestroyedOnALaterPass) {
    start();
    m_rec.close_on_data = true;
    std::vector<Fd> clients;
    accept_clients(1, &clients);
    ASSERT_EQ(::send(clients[0].get(), "x", 1, 0), 1);
    ASSERT_TRUE(pass_until([&] { return m_rec.intact_after_own_close; }));
    EXPECT_TRUE(m_rec.destroyed.empty());
    ASSERT_TRUE(pass_until([&] { return !m_rec.destroyed.empty(); }));
    EXPECT_EQ(m_rec.destroyed, std::vector<unsigned>{1});
    EXPECT_TRUE(peer_closed(clients[0]));
}

TEST_F(AcceptorTest, OneReadinessAcceptsTheWholeBacklogOrOneConnection) {
    for (bool multiple : {true, false}) {
        SCOPED_TRACE(multiple);
        m_server.reset();
        start(multiple);
        std::vector<Fd> clients;
        for (int i = 0; i < 5; ++i) clients.push_back(connect_client());
        pass(500);
        EXPECT_EQ(m_server->size(), multiple ? 5u : 1u);
        ASSERT_TRUE(pass_until([&] { return m_server->size() == 5; }));
    }
}

TEST_F(AcceptorTest, EmptyCallbackRunsOnceWhenTheLastConnectionIsDestroyed) {
    start();
    std::vector<Fd> clients;
    accept_clients(2, &clients);
    clients[0].reset();  // the peer goes: the connection closes itself
    ASSERT_TRUE(pass_until([&] { return m_rec.destroyed.size() == 1; }));
    EXPECT_EQ(m_rec.empty_calls, 0);
    clients[1].reset();
    ASSERT_TRUE(pass_until([&] { return m_rec.destroyed.size() == 2; }));
    EXPECT_EQ(m_rec.empty_calls, 1);
    pass(20);
    EXPECT_EQ(m_rec.empty_calls, 1);
}

TEST_F(AcceptorTest, TeardownDestroysEveryConnectionOnceThenTheCreatorThenTheSocket) {
    start();
    std::vector<Fd> clients;
    accept_clients(3, &clients);
    by_id(2)->close(0);  // waits for the deletion timer
    qv_test::LogCapture log(vorn::VORN_LOG_WARN);
    m_server.reset();
    std::vector<unsigned> destroyed = m_rec.destroyed;
    std::sort(destroyed.begin(), destroyed.end());
    EXPECT_EQ(destroyed, (std::vector<unsigned>{1, 2, 3}));
    EXPECT_EQ(m_rec.destroyed.front(), 2u);  // the closed one first
    EXPECT_EQ(m_rec.empty_calls, 1);
    EXPECT_TRUE(m_rec.creator_deleted);
    EXPECT_EQ(m_rec.destroyed_at_creator_delete, 3u);
    EXPECT_TRUE(m_rec.listener_open_at_creator_delete);
    EXPECT_EQ(::fcntl(m_rec.listen_fd, F_GETFD), -1);
    EXPECT_TRUE(log.lines().empty());  // the close callbacks were shut out
    for (const Fd& c : clients) EXPECT_TRUE(peer_closed(c));
    pass(20);  // no timer left behind
}

TEST_F(AcceptorTest, OpenFailuresCloseTheSocketAndReturnTheError) {
    m_server.reset(new TestAcceptor(new AcceptorTestCreator(&m_rec), &m_loop));
    qv_test::LogCapture log(vorn::VORN_LOG_WARN);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    Fd keep_write_end(pipe_fds[1]);
    EXPECT_EQ(m_server->open(pipe_fds[0]), ENOTSOCK);
    EXPECT_EQ(::fcntl(pipe_fds[0], F_GETFD), -1);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Failed to get socket info. e = 88"});
    log.clear();

    // The loop refuses a second read registration of one descriptor.
    const int fd = qv_test::open_loopback_listener(4, &m_port, "acceptor test");
    auto ignore = [](vorn::sys_socket_t, vorn::sys_time_t, void*) {};
    ASSERT_EQ(m_loop.add_read_notify(fd, ignore, nullptr), 0);
    EXPECT_EQ(m_server->open(fd), EEXIST);
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    ASSERT_FALSE(log.lines().empty());
    EXPECT_EQ(log.lines()[0], "Unable to watch accepting socket. e = 17");
    EXPECT_FALSE(m_server->impl().accepting());
    m_loop.remove_read_notify(fd);
}

TEST_F(AcceptorTest, ReopenClosesThePreviousListener) {
    start();
    const int first = m_rec.listen_fd;
    const unsigned short first_port = m_port;
    m_rec.listen_fd = qv_test::open_loopback_listener(16, &m_port, "acceptor test");
    ASSERT_EQ(m_server->open(m_rec.listen_fd), 0);
    EXPECT_EQ(::fcntl(first, F_GETFD), -1);
    EXPECT_EQ(m_server->local_port(), m_port);
    EXPECT_NE(m_port, first_port);
    std::vector<Fd> clients;
    accept_clients(1, &clients);
}

TEST_F(AcceptorTest, OutOfDescriptorsStopsAcceptingForTheBackOff) {
    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    Fd client = start_pending(300, &log);
    const auto refused_at = std::chrono::steady_clock::now();
    // The pending connection stays readable all the while.
    ASSERT_NO_FATAL_FAILURE(pass_without_descriptors(150));
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "sys_tcp_accept() failed. error: 24; not accepting for 300 ms"});
    EXPECT_EQ(m_server->size(), 0u);
    EXPECT_FALSE(m_server->impl().accepting());
    ASSERT_TRUE(pass_until([&] { return m_server->size() == 1; }));
    EXPECT_GE(std::chrono::steady_clock::now() - refused_at, std::chrono::milliseconds(290));
    EXPECT_EQ(log.lines().size(), 1u);
}

// A long shortage is one episode: its first rest is logged, the others are
// counted in one line once a connection is accepted again.
TEST_F(AcceptorTest, BackOffEpisodeLogsOnceThenItsCount) {
    qv_test::LogCapture log(vorn::VORN_LOG_INFO);
    Fd client = start_pending(20, &log);
    ASSERT_NO_FATAL_FAILURE(pass_without_descriptors(200));  // about ten rests
    ASSERT_TRUE(pass_until([&] { return m_server->size() == 1; }));
    const std::vector<std::string> lines = log.snapshot();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "sys_tcp_accept() failed. error: 24; not accepting for 20 ms");
    const std::string end = "accepting again after ";
    ASSERT_EQ(lines[1].compare(0, end.size(), end), 0) << lines[1];
    const std::size_t rests = std::stoul(lines[1].substr(end.size()));
    EXPECT_GE(rests, 3u);
    EXPECT_EQ(lines[1],
              end + std::to_string(rests) + " rests of 20 ms; sys_tcp_accept() error: 24");
}

TEST_F(AcceptorTest, ConnectionLimitPausesAcceptingUntilAConnectionGoes) {
    start();
    m_server->set_connection_limit(2);
    std::vector<Fd> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(connect_client());
    ASSERT_TRUE(pass_until([&] { return m_server->size() == 2; }));
    pass_for(50);
    EXPECT_EQ(m_server->size(), 2u);
    EXPECT_FALSE(m_server->impl().accepting());
    by_id(1)->close(0);
    ASSERT_TRUE(pass_until([&] { return m_rec.destroyed.size() == 1 && m_server->size() == 2; }));
    EXPECT_EQ(live_ids(), (std::vector<unsigned>{2, 1}));
    // Lifting the limit accepts again.
    m_server->set_connection_limit(0);
    accept_clients(1, &clients);
}

TEST_F(AcceptorTest, CloseCallbackErrorsAndTheRefusedIdZero) {
    start(true, UINT_MAX);
    qv_test::LogCapture log(vorn::VORN_LOG_WARN);
    TestAcceptor::Impl::prepare_erase(7, &m_server->impl());
    std::vector<Fd> clients;
    accept_clients(1, &clients);
    EXPECT_EQ(live_ids(), std::vector<unsigned>{UINT_MAX});
    TestAcceptor::Impl::prepare_erase(9, &m_server->impl());
    // Every id is taken now: the next connection is refused and closed.
    clients.push_back(connect_client());
    ASSERT_TRUE(pass_until([&] { return m_rec.destroyed.size() == 1; }));
    EXPECT_TRUE(peer_closed(clients.back()));
    EXPECT_EQ(m_server->size(), 1u);
    EXPECT_EQ(m_server->creator().outstanding(), 1);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"Trying to erase a connection when there are none. id = 7",
                                        "Trying to erase a connection with invalid id. id = 9",
                                        "Got invalid id: 0"}));
}

// A connection whose socket the loop refuses to watch still holds it: the
// acceptor forgets the connection and destroys it, which closes the socket
// once. The loop refuses because a descriptor of the same number, closed
// since, is still in its table.
TEST_F(AcceptorTest, RefusedRegistrationClosesTheAcceptedSocketOnce) {
    start();
    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    Fd client = connect_client();
    const int next = ::socket(AF_INET, SOCK_STREAM, 0);  // the number the accept will take
    ASSERT_GE(next, 0);
    auto noop = [](vorn::sys_socket_t, vorn::sys_time_t, void*) {};
    ASSERT_EQ(m_loop.add_read_notify(next, noop, nullptr), 0);
    ::close(next);
    ASSERT_TRUE(pass_until([&] { return m_rec.destroyed.size() == 1; }));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Selector::add_read_notify() err:17 s:" +
                                                    std::to_string(next)});
    EXPECT_TRUE(peer_closed(client));
    EXPECT_EQ(m_server->size(), 0u);
    EXPECT_EQ(m_server->creator().outstanding(), 0);
    m_loop.remove_read_notify(next);
    // The next connection is served as usual.
    std::vector<Fd> clients;
    accept_clients(1, &clients);
}

}  // namespace
