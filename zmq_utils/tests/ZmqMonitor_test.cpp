// Socket monitor over real ZeroMQ sockets on loopback tcp: connection changes
// reach the callback, stop ends start (also when it comes first), and the
// endpoint names are fresh UUIDs.
#include "zmq_utils/ZmqMonitor.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "qv_log_capture.h"
#include "zmq_test_util.h"
#include "zmq_utils/ZmqSocketAdapter.h"

using qdx::ISocket;

namespace {

// Tells the test when the monitor is attached, so the watched socket is
// handed back to the test thread only then.
class SignallingMonitor : public qdx::ZmqMonitor {
public:
    std::promise<void> attached;
    void on_monitor_started() override { attached.set_value(); }
};

class Changes {
public:
    qdx::ISocketMonitor::Callback callback() {
        return [this](bool up) {
            std::lock_guard<std::mutex> g(m_mutex);
            m_seen.push_back(up);
            m_cv.notify_all();
        };
    }
    // The changes seen once `n` arrived (or after a generous wait).
    std::vector<bool> wait_for(size_t n) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait_for(lock, std::chrono::seconds(20), [&] { return m_seen.size() >= n; });
        return m_seen;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<bool> m_seen;
};

class MonitorTest : public ::testing::Test {
protected:
    qdx::ZmqSocketAdapterFactory factory{1, 1023};

    // Runs `monitor` on `socket` in a new thread, back once it is attached.
    static std::thread start_attached(SignallingMonitor& monitor, const ISocket::ptr& socket) {
        std::future<void> attached = monitor.attached.get_future();
        std::thread runner([&monitor, socket] { monitor.start(socket); });
        attached.wait();
        return runner;
    }
};

void bind_with_retry(ISocket& s, const std::string& endpoint) {
    // The port of a just-closed listener is freed by ZeroMQ's I/O thread.
    for (int i = 0;; ++i) {
        try {
            s.bind(endpoint);
            return;
        } catch (const zmq::error_t&) {
            if (i == 100) throw;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
}

// A loopback port that was free a moment ago: bound by a plain socket and
// closed again.
unsigned short free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    if (fd >= 0) ::close(fd);
    return bound ? ntohs(addr.sin_port) : 0;
}

}  // namespace

TEST_F(MonitorTest, ReportsConnectDisconnectAndReconnect) {
    ISocket::ptr listener = factory.create_shared(ZMQ_ROUTER);
    const std::string endpoint = zmq_test::bind_loopback(*listener);
    ISocket::ptr watched = factory.create_shared(ZMQ_DEALER);
    SignallingMonitor monitor;
    Changes changes;
    monitor.set_callback(changes.callback());
    std::thread runner = start_attached(monitor, watched);

    watched->connect(endpoint);
    EXPECT_EQ(std::vector<bool>({true}), changes.wait_for(1));
    listener->close();
    EXPECT_EQ(std::vector<bool>({true, false}), changes.wait_for(2));
    ISocket::ptr again = factory.create_shared(ZMQ_ROUTER);
    bind_with_retry(*again, endpoint);
    EXPECT_EQ(std::vector<bool>({true, false, true}), changes.wait_for(3));

    monitor.stop();
    runner.join();
    // Only connection changes reach the callback (no accepted, closed, ...).
    EXPECT_EQ(std::vector<bool>({true, false, true}), changes.wait_for(3));
}

TEST_F(MonitorTest, StartKeepsTheOnlyReferenceToItsSocketAlive) {
    // A port nobody listens on yet: the watched socket keeps trying. The port
    // comes from a plain socket, closed at once; a ZeroMQ listener would close
    // in its I/O thread, and the watched socket could catch it still open.
    const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(free_loopback_port());
    ISocket::ptr watched = factory.create_shared(ZMQ_DEALER);
    watched->connect(endpoint);

    SignallingMonitor monitor;
    Changes changes;
    monitor.set_callback(changes.callback());
    std::future<void> attached = monitor.attached.get_future();
    // The monitor's thread holds the only reference from here on.
    std::thread runner(
        [&monitor, socket = std::move(watched)]() mutable { monitor.start(std::move(socket)); });
    attached.wait();
    ISocket::ptr listener = factory.create_shared(ZMQ_ROUTER);
    bind_with_retry(*listener, endpoint);
    EXPECT_EQ(std::vector<bool>({true}), changes.wait_for(1));
    monitor.stop();
    runner.join();
}

TEST_F(MonitorTest, StopFromAnotherThreadEndsStart) {
    ISocket::ptr watched = factory.create_shared(ZMQ_DEALER);
    SignallingMonitor monitor;
    Changes changes;
    monitor.set_callback(changes.callback());
    std::thread runner = start_attached(monitor, watched);
    const auto before = std::chrono::steady_clock::now();
    monitor.stop();
    runner.join();
    // About a second by design; generous for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
}

TEST_F(MonitorTest, StopBeforeStartStillStops) {
    ISocket::ptr watched = factory.create_shared(ZMQ_DEALER);
    qdx::ZmqMonitor monitor;
    Changes changes;
    monitor.set_callback(changes.callback());
    monitor.stop();
    std::thread runner([&] { monitor.start(watched); });
    runner.join();  // returns instead of running until a second stop
}

TEST_F(MonitorTest, EventWithoutCallbackThrowsOutOfStart) {
    ISocket::ptr listener = factory.create_shared(ZMQ_ROUTER);
    const std::string endpoint = zmq_test::bind_loopback(*listener);
    ISocket::ptr watched = factory.create_shared(ZMQ_DEALER);
    SignallingMonitor monitor;
    std::future<void> attached = monitor.attached.get_future();
    std::promise<bool> threw;
    std::thread runner([&] {
        try {
            monitor.start(watched);
            threw.set_value(false);
        } catch (const std::bad_function_call&) {
            threw.set_value(true);
        }
    });
    attached.wait();
    watched->connect(endpoint);
    std::future<bool> result = threw.get_future();
    ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(20)));
    EXPECT_TRUE(result.get());
    runner.join();
}

TEST(Monitor, RefusesSocketsThatAreNoZeroMqAdapter) {
    qdx::ZmqMonitor monitor;
    bool called = false;
    monitor.set_callback([&](bool) { called = true; });
    qv_test::LogCapture cap(vorn::VORN_LOG_ERROR);
    monitor.start(std::make_shared<zmq_test::RecordingSocket>());
    monitor.start(ISocket::ptr());
    const std::string text = "Cannot start ZmqMonitor with socket of the given type";
    EXPECT_EQ(std::vector<std::string>({text, text}), cap.lines());
    EXPECT_FALSE(called);
}

TEST(Monitor, EachMonitorHasItsOwnUuidEndpoint) {
    qdx::ZmqMonitorFactory factory;
    std::shared_ptr<qdx::ISocketMonitor> a = factory.create_shared();
    std::shared_ptr<qdx::ISocketMonitor> b = factory.create_shared();
    const std::string& addr_a = static_cast<qdx::ZmqMonitor&>(*a).address();
    const std::string& addr_b = static_cast<qdx::ZmqMonitor&>(*b).address();
    const std::regex form(
        "inproc://[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    EXPECT_TRUE(std::regex_match(addr_a, form)) << addr_a;
    EXPECT_TRUE(std::regex_match(addr_b, form)) << addr_b;
    EXPECT_NE(addr_a, addr_b);
}

TEST(LockingUuidGenerator, RandomVersionFourFromManyThreads) {
    qdx::LockingUuidGenerator gen;
    std::vector<std::string> drawn[2];
    std::thread t([&] {
        for (int i = 0; i < 100; ++i) drawn[0].push_back(gen.get_uuid_string());
    });
    for (int i = 0; i < 100; ++i) drawn[1].push_back(gen.get_uuid_string());
    t.join();
    std::set<std::string> unique(drawn[0].begin(), drawn[0].end());
    unique.insert(drawn[1].begin(), drawn[1].end());
    EXPECT_EQ(200u, unique.size());
    const boost::uuids::uuid u = gen.get_uuid();
    EXPECT_EQ(0x40, u.data[6] & 0xf0);
    EXPECT_EQ(0x80, u.data[8] & 0xc0);
}
