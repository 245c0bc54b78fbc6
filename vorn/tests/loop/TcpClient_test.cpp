// The reconnecting TCP client on a first-generation loop driven by the
// test's own thread, against a plain loopback listener that the test polls
// itself: states, listener events, the work flag, the retry line, the
// automatic reconnection and its delay, and closes on request.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "qv_log_capture.h"
#include "qv_socket_test_util.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/loop/vorn_TcpClient.h"

using vorn::TcpClient;

namespace {

const int kClientLoopback = 0x7F000001;
const int kShortDelayMs = 300;
const char kRetryLine[] = "connection failed, will try again in 10 seconds";

// What the client told its listener, in order: "connected", "disconnected"
// and "recv:<bytes>".
struct TcEvents : vorn::TcpClientListener {
    void on_connected() override { seen.push_back("connected"); }
    void on_disconnected() override { seen.push_back("disconnected"); }
    void on_recv(const char* data, size_t length) override {
        seen.push_back("recv:" + std::string(data, length));
    }
    std::vector<std::string> seen;
};

using TcClock = std::chrono::steady_clock;

class TcpClientTest : public ::testing::Test {
protected:
    TcpClientTest() : client(&sel) { m_old_level = vorn::Logger::log_level(vorn::VORN_LOG_INFO); }
    ~TcpClientTest() override { vorn::Logger::log_level(m_old_level); }

    // Runs passes (each also accepting what the listener has) until `done`
    // holds; false after 5 s.
    bool pump(const std::function<bool()>& done) {
        const auto limit = TcClock::now() + std::chrono::seconds(5);
        while (!done()) {
            if (TcClock::now() > limit) return false;
            // The pass that first leaves the client disconnected with a
            // socket made an automatic attempt (a connection opens only in a
            // later pass): its start and end bracket the client's own
            // reading of the clock, however long this thread is delayed.
            const bool was_attempting = attempting();
            const auto pass_start = TcClock::now();
            client.iter(nullptr);
            if (!was_attempting && attempting()) attempts.push_back({pass_start, TcClock::now()});
            accept_pending();
            ::usleep(2000);
        }
        return true;
    }
    bool attempting() const {
        return client.state() == vorn::TCP_CLIENT_STATE_DISCONNECTED &&
               client.sock() != vorn::SYS_INVALID_SOCKET;
    }
    void accept_pending() {
        pollfd p{listener.fd(), POLLIN, 0};
        if (::poll(&p, 1, 0) != 1) return;
        peers.push_back(listener.accept());
        accepted_at.push_back(TcClock::now());
    }
    // Connected, with the peer accepted.
    void open() {
        ASSERT_EQ(vorn::RT_NO_ERROR, client.connect(kClientLoopback, listener.port(), &events));
        ASSERT_TRUE(pump([&] { return client.is_connected() && !peers.empty(); }));
    }
    std::string peer_reads(int fd, size_t want) {
        std::string got;
        char buf[256];
        pollfd p{fd, POLLIN, 0};
        while (got.size() < want && ::poll(&p, 1, 2000) == 1) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }

    // Read before the client is made, so before the time it counts its
    // first automatic attempt from.
    const TcClock::time_point before_client = TcClock::now();
    vorn::Selector sel;
    TcpClient client;
    TcEvents events;
    qv_test::LoopbackListener listener;
    std::vector<qv_test::Fd> peers;
    std::vector<TcClock::time_point> accepted_at;
    struct Pass {
        TcClock::time_point start, end;
    };
    std::vector<Pass> attempts;  // the passes that made an automatic attempt

private:
    vorn::LogLevel m_old_level;
};

TEST_F(TcpClientTest, RefusedAttemptIsRetriedQuietly) {
    int fd = 0;
    EXPECT_EQ(vorn::RT_NO_ERROR, client.get_notify_socket(&fd));
    EXPECT_EQ(-1, fd);
    EXPECT_EQ(vorn::TCP_CLIENT_STATE_READY, client.state());

    unsigned short port = 0;
    ::close(qv_test::open_loopback_listener(1, &port, "refused"));
    qv_test::LogCapture log(vorn::VORN_LOG_INFO);
    ASSERT_EQ(vorn::RT_NO_ERROR, client.connect(kClientLoopback, port, &events));
    EXPECT_EQ(vorn::TCP_CLIENT_STATE_CONNECTING, client.state());
    ASSERT_TRUE(pump([&] { return client.state() == vorn::TCP_CLIENT_STATE_DISCONNECTED; }));
    EXPECT_TRUE(events.seen.empty());
    EXPECT_FALSE(client.is_connected());
    const std::vector<std::string> want{"TCP Connection failed e:111", kRetryLine};
    EXPECT_EQ(want, log.lines());

    // Closed on request while nothing is under way: READY, silent, and no
    // further attempts.
    log.clear();
    client.disconnect();
    EXPECT_EQ(vorn::TCP_CLIENT_STATE_READY, client.state());
    EXPECT_TRUE(log.lines().empty());
}

// The delay counts whole seconds of the monotonic clock: with a delay of 2
// seconds the attempt comes in the first pass at least 3 whole seconds after
// construction (the difference must exceed the delay), not 2000 ms after it.
TEST(TcpClientDelay, WholeSecondsOfTheMonotonicClock) {
    const auto ms_now = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   TcClock::now().time_since_epoch())
            .count();
    };
    // Built early in a second, where 2000 ms later is 2 whole seconds on.
    while (ms_now() % 1000 < 20 || ms_now() % 1000 >= 150) ::usleep(2000);
    vorn::Selector sel;
    TcpClient client(&sel);
    const int64_t built = ms_now();
    client.set_reconnect_delay_ms(2000);
    unsigned short port = 0;
    ::close(qv_test::open_loopback_listener(1, &port, "refused"));
    const vorn::LogLevel old_level = vorn::Logger::log_level(vorn::VORN_LOG_INFO);
    qv_test::LogCapture log(vorn::VORN_LOG_INFO);
    const auto failures = [&log] {
        size_t n = 0;
        for (const std::string& l : log.lines())
            if (l == "TCP Connection failed e:111") ++n;
        return n;
    };
    TcEvents events;
    ASSERT_EQ(vorn::RT_NO_ERROR, client.connect(kClientLoopback, port, &events));
    int64_t attempt = 0;
    while (ms_now() - built < 5000) {
        client.iter(nullptr);
        if (failures() == 2) {
            attempt = ms_now();
            break;
        }
        ::usleep(2000);
    }
    vorn::Logger::log_level(old_level);
    ASSERT_NE(0, attempt) << "no automatic attempt within 5 s";
    EXPECT_GE(attempt / 1000 - built / 1000, 3) << attempt - built << " ms";
    EXPECT_LT(attempt, (built / 1000 + 3) * 1000 + 300) << attempt - built << " ms";
}

TEST_F(TcpClientTest, BytesBothWaysAndTheWorkFlag) {
    open();
    EXPECT_EQ(std::vector<std::string>{"connected"}, events.seen);
    EXPECT_EQ(vorn::TCP_CLIENT_STATE_CONNECTED, client.state());
    int fd = -1;
    client.get_notify_socket(&fd);
    EXPECT_NE(-1, fd);
    EXPECT_EQ(client.sock(), fd);

    bool worked = true;
    client.iter(&worked);
    EXPECT_FALSE(worked);

    ASSERT_EQ(5, ::send(peers[0].get(), "hello", 5, 0));
    ::usleep(20000);
    client.iter(&worked);
    EXPECT_TRUE(worked);
    EXPECT_EQ((std::vector<std::string>{"connected", "recv:hello"}), events.seen);

    EXPECT_EQ(vorn::RT_NO_ERROR, client.send("world", 5));
    EXPECT_EQ("world", peer_reads(peers[0].get(), 5));
}

TEST_F(TcpClientTest, PeerCloseIsReportedOnceAndReconnectsAfterTheDelay) {
    client.set_reconnect_delay_ms(kShortDelayMs);
    open();
    qv_test::LogCapture log(vorn::VORN_LOG_INFO);
    peers[0].reset();
    ASSERT_TRUE(pump([&] { return client.state() == vorn::TCP_CLIENT_STATE_DISCONNECTED; }));
    EXPECT_EQ((std::vector<std::string>{"connected", "disconnected"}), events.seen);
    EXPECT_EQ(std::vector<std::string>{"connection failed, will try again in 1 seconds"},
              log.lines());

    // The first automatic attempt counts from construction, the next from
    // the attempt before it.
    ASSERT_TRUE(pump([&] { return client.is_connected(); }));
    ASSERT_TRUE(pump([&] { return peers.size() == 2; }));
    const auto ms = [](TcClock::duration d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    ASSERT_EQ(1u, attempts.size());
    EXPECT_GE(ms(attempts[0].end - before_client), kShortDelayMs);
    peers[1].reset();
    ASSERT_TRUE(pump([&] { return peers.size() == 3 && client.is_connected(); }));
    // The second attempt's pass ends, and the first one's started, within
    // what the client read: the delay must fit between them.
    ASSERT_EQ(2u, attempts.size());
    EXPECT_GE(ms(attempts[1].end - attempts[0].start), kShortDelayMs);
    EXPECT_LT(ms(attempts[1].start - attempts[0].end), kShortDelayMs + 1500);
    EXPECT_EQ((std::vector<std::string>{"connected", "disconnected", "connected", "disconnected",
                                        "connected"}),
              events.seen);
}

TEST_F(TcpClientTest, DisconnectOnRequestIsSilentButReconnects) {
    client.set_reconnect_delay_ms(kShortDelayMs);
    open();
    {
        qv_test::LogCapture log(vorn::VORN_LOG_INFO);
        client.disconnect();
        EXPECT_EQ(vorn::TCP_CLIENT_STATE_DISCONNECTED, client.state());
        EXPECT_EQ(std::vector<std::string>{"connection failed, will try again in 1 seconds"},
                  log.lines());
    }
    EXPECT_EQ(std::vector<std::string>{"connected"}, events.seen);
    EXPECT_EQ(vorn::RT_E_PROTOCOL, client.send("x", 1));
    ASSERT_TRUE(pump([&] { return peers.size() == 2 && client.is_connected(); }));
    EXPECT_EQ((std::vector<std::string>{"connected", "connected"}), events.seen);

    // READY before the loss came through: no automatic attempt follows.
    peers[1].reset();
    ASSERT_TRUE(pump([&] { return client.state() == vorn::TCP_CLIENT_STATE_DISCONNECTED; }));
    client.disconnect();
    EXPECT_EQ(vorn::TCP_CLIENT_STATE_READY, client.state());
    const auto until = TcClock::now() + std::chrono::milliseconds(kShortDelayMs + 200);
    ASSERT_TRUE(pump([&] { return TcClock::now() > until; }));
    EXPECT_EQ(2u, peers.size());
    EXPECT_EQ(vorn::TCP_CLIENT_STATE_READY, client.state());
}

TEST_F(TcpClientTest, ConnectWhileOpenLeavesTheConnection) {
    open();
    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    EXPECT_EQ(vorn::RT_E_PROTOCOL, client.connect(kClientLoopback, listener.port(), &events));
    EXPECT_EQ(std::vector<std::string>{"Cannot make a connection when one is already established."},
              log.lines());
    EXPECT_EQ(vorn::TCP_CLIENT_STATE_CONNECTING, client.state());
    EXPECT_EQ(vorn::RT_NO_ERROR, client.send("still", 5));
    EXPECT_EQ("still", peer_reads(peers[0].get(), 5));
    peers[0].reset();
    ASSERT_TRUE(pump([&] { return client.state() == vorn::TCP_CLIENT_STATE_DISCONNECTED; }));
    // The close came while CONNECTING: the listener hears nothing of it.
    EXPECT_EQ(std::vector<std::string>{"connected"}, events.seen);
}

}  // namespace
