// The first-generation publisher's router connection and output against the
// loopback router: LOGIN and the service announcements byte for byte,
// failures before and while connecting, plain chunks, partial writes
// completed by flush, the refusal of compressed and flagged chunks, the
// line control messages, a lost router, and KILL ending the process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qv_bytes.h"
#include "qv_hang_guard.h"
#include "qv_log_capture.h"
#include "qv_socket_test_util.h"
#include "qv_test_util.h"
#include "rt_pub1_test_util.h"
#include "rt_router.h"
#include "vorn/http/vorn_HttpTiming.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/rt/vorn_RT_Fids.h"
#include "vorn/rt/vorn_RT_Message.h"
#include "vorn/rtclients/vorn_RT_Publisher.h"
#include "vorn/rtclients/vorn_RT_PublisherImpl.h"
#include "vorn/sys/vorn_sys_mutex.h"
#include "vorn/sys/vorn_sys_tcp.h"

namespace {

using rt_peer::RtRouter;
using rt_pub1_test::dispatch_once;
using rt_pub1_test::ProbePublisher;
using vorn::RT_Message;
using vorn::RT_Publisher;

std::string pub_hex(const std::string& bytes) {
    return qv_test::to_hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Frames of the service "SVC", type 'i'.
const char kPubLoginFrame[] =
    "52 00 00 1A 00 00 00 00 00 66 00 05 4C 4F 47 49 4E 00 0B 02 28 23 29 23 03 53 56 43 01 69";
const char kPubEnable5Frame[] =
    "52 00 00 27 00 00 00 00 00 66 00 0E 53 45 52 56 49 43 45 5F 45 4E 41 42 4C 45 00 0F 03 28 "
    "23 29 23 2A 23 03 53 56 43 01 69 01 35";
const char kPubEnableMinus1Frame[] =
    "52 00 00 28 00 00 00 00 00 66 00 0E 53 45 52 56 49 43 45 5F 45 4E 41 42 4C 45 00 10 03 28 "
    "23 29 23 2A 23 03 53 56 43 01 69 02 2D 31";
const char kPubDisableFrame[] =
    "52 00 00 28 00 00 00 00 00 66 00 0F 53 45 52 56 49 43 45 5F 44 49 53 41 42 4C 45 00 0F 03 "
    "28 23 29 23 2A 23 03 53 56 43 01 69 01 30";
const char kPubPathCost7Frame[] =
    "52 00 00 1C 00 00 00 00 00 66 00 09 50 41 54 48 5F 43 4F 53 54 00 09 01 32 23 05 53 56 43 "
    "20 37";
const char kPubServiceDisconnectFrame[] =
    "52 00 00 27 00 00 00 00 00 66 00 12 53 45 52 56 49 43 45 5F 44 49 53 43 4F 4E 4E 45 43 54 "
    "00 0B 02 28 23 29 23 03 53 56 43 01 69";
const char kPubLogoutFrame[] =
    "52 00 00 1B 00 00 00 00 00 66 00 06 4C 4F 47 4F 55 54 00 0B 02 28 23 29 23 03 53 56 43 01 69";

// A publisher of "SVC" connected to `router`, LOGIN received.
void connect_pub(RT_Publisher& pub, RtRouter& router) {
    pub.set_connection_info(router.address().c_str(), "SVC", RT_Publisher::INTERACTIVE);
    const size_t from = router.frame_count();
    ASSERT_EQ(0, pub.connect());
    ASSERT_TRUE(router.wait_key("LOGIN", 2000, from));
}

// SIGPIPE ignored while a test writes to a router that has gone.
class PubIgnoreSigpipe {
public:
    PubIgnoreSigpipe() : m_old(::signal(SIGPIPE, SIG_IGN)) {}
    ~PubIgnoreSigpipe() { ::signal(SIGPIPE, m_old); }

private:
    sighandler_t m_old;
};

TEST(RtPublisherConnection, LoginAnnouncementsAndLogoutFrames) {
    RtRouter router;
    ASSERT_TRUE(router.ok());
    ProbePublisher pub;
    pub.set_connection_info(router.address().c_str(), "SVC", RT_Publisher::INTERACTIVE);
    ASSERT_EQ(0, pub.connect());
    ASSERT_TRUE(router.wait_frames(1, 2000));
    // One plain chunk: its header is the frame's length.
    EXPECT_EQ(std::string("00 1E ") + kPubLoginFrame, pub_hex(router.received_bytes()));
    EXPECT_TRUE(pub.is_connected());
    EXPECT_EQ(0, pub.connect());  // connected already: nothing sent

    struct ListenCase {
        int max;
        unsigned cost;
        std::vector<const char*> frames;
    };
    const ListenCase cases[] = {
        {5, 7, {kPubEnable5Frame, kPubPathCost7Frame}},
        {5, 0, {kPubEnable5Frame}},
        {0, 7, {kPubDisableFrame}},
        {-1, 0, {kPubEnableMinus1Frame}},
    };
    for (const ListenCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.max) + " cost " + std::to_string(c.cost));
        const size_t from = router.frame_count();
        pub.set_base_cost(c.cost);
        bool complete = false;
        EXPECT_EQ(0, pub.listen(c.max, &complete));
        EXPECT_TRUE(complete);
        ASSERT_TRUE(router.wait_frames(from + c.frames.size(), 2000));
        for (size_t i = 0; i < c.frames.size(); ++i)
            EXPECT_EQ(c.frames[i], pub_hex(router.frame(from + i).raw));
    }

    bool complete = false;
    size_t from = router.frame_count();
    EXPECT_EQ(0, pub.service_disconnect(&complete));
    ASSERT_TRUE(router.wait_frames(from + 1, 2000));
    EXPECT_EQ(kPubServiceDisconnectFrame, pub_hex(router.frame(from).raw));

    from = router.frame_count();
    EXPECT_EQ(0, pub.disconnect());
    ASSERT_TRUE(router.wait_closed(2000));
    ASSERT_EQ(from + 1, router.frame_count());
    EXPECT_EQ(kPubLogoutFrame, pub_hex(router.frame(from).raw));
    EXPECT_FALSE(pub.is_connected());
    EXPECT_EQ(0, pub.disconnect());
    EXPECT_EQ(1, router.connections());
}

// The connection to the router is the publisher's own: a program the
// process starts does not hold it.
TEST(RtPublisherConnection, ConnectionIsCloseOnExec) {
    RtRouter router;
    ASSERT_TRUE(router.ok());
    const std::set<std::string> before = qv_test::inheritable_sockets_and_pipes();
    ProbePublisher pub;
    connect_pub(pub, router);
    EXPECT_EQ(before, qv_test::inheritable_sockets_and_pipes());
}

TEST(RtPublisherConnection, FailuresAndOutputQueuedWhileNotConnected) {
    ProbePublisher pub;
    int fd = 7;
    bool pending = true;
    EXPECT_EQ(vorn::RT_E_NO_CONN, pub.getFD(&fd, &pending));
    EXPECT_EQ(-1, fd);
    EXPECT_FALSE(pending);
    EXPECT_EQ(0, pub.disconnect());

    RtRouter closed;
    ASSERT_TRUE(closed.ok());
    ASSERT_TRUE(closed.refuse_connections(true));
    const std::string refused = closed.address();
    struct FailCase {
        std::string address;
        int rc;
        std::string log;
    };
    const FailCase cases[] = {
        {"127.0.0.1:no-such-service", 0, "get ip and port for 127.0.0.1:no-such-service e:"},
        {refused, 111, "connect " + refused + "[" + refused + "] e:111"},
    };
    for (const FailCase& c : cases) {
        SCOPED_TRACE(c.address);
        qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
        pub.set_connection_info(c.address.c_str(), "SVC", RT_Publisher::BROADCAST);
        const int rc = pub.connect();
        if (c.rc != 0)
            EXPECT_EQ(c.rc, rc);
        else
            EXPECT_NE(0, rc);
        ASSERT_EQ(1u, log.lines().size());
        EXPECT_EQ(0u, log.lines()[0].find(c.log)) << log.lines()[0];
        EXPECT_FALSE(pub.is_connected());
    }

    // Output made while not connected fails with the bad-descriptor error and
    // waits; the next connection starts with LOGIN all the same.
    bool complete = true;
    pub.lock();
    EXPECT_EQ(9, pub.reply_cancel("X", 1, 5, &complete));
    pub.unlock();
    EXPECT_FALSE(complete);
    EXPECT_EQ(vorn::RT_E_NO_CONN, pub.getFD(&fd, &pending));
    EXPECT_TRUE(pending);
    EXPECT_EQ(0, pub.disconnect());  // not connected: keeps what waits
    EXPECT_EQ(vorn::RT_E_NO_CONN, pub.getFD(&fd, &pending));
    EXPECT_TRUE(pending);

    RtRouter router;
    ASSERT_TRUE(router.ok());
    pub.set_connection_info(router.address().c_str(), "SVC", RT_Publisher::INTERACTIVE);
    ASSERT_EQ(0, pub.connect());
    ASSERT_TRUE(router.wait_frames(1, 2000));
    EXPECT_EQ(std::string("00 1E ") + kPubLoginFrame, pub_hex(router.received_bytes()));
    EXPECT_EQ(0, pub.getFD(&fd, &pending));
    EXPECT_NE(-1, fd);
    EXPECT_FALSE(pending);
}

// A service name over 255 bytes cannot be carried in its field: every
// message that names it is refused with RT_E_LIMIT and nothing of it is
// queued. connect closes its socket without a LOGIN; disconnect still
// closes, its LOGOUT skipped with an ERROR line. The name may change while
// connected.
TEST(RtPublisherConnection, ServiceNamesOver255BytesAreRefused) {
    RtRouter router;
    ASSERT_TRUE(router.ok());
    ProbePublisher pub;
    const std::string over(256, 'n');
    const std::string fits(255, 'f');
    const std::string cost_over(250, 'c');  // with " 1234567": 258 bytes
    {
        qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
        pub.set_connection_info(router.address().c_str(), over.c_str(), RT_Publisher::INTERACTIVE);
        EXPECT_EQ(vorn::RT_E_LIMIT, pub.connect());
        EXPECT_FALSE(pub.is_connected());
        EXPECT_EQ(std::vector<std::string>{"RT: connect() failed to send login packet e:-57 "
                                           "complete: 1"},
                  log.snapshot());
        ASSERT_TRUE(router.wait_connection(2000, 1));
        ASSERT_TRUE(router.wait_closed(2000, 1));
        EXPECT_EQ(0u, router.received_size(1));
    }

    pub.set_connection_info(router.address().c_str(), fits.c_str(), RT_Publisher::INTERACTIVE);
    ASSERT_EQ(0, pub.connect());
    pub.set_base_cost(1234567);
    bool complete = false;
    pub.set_connection_info(router.address().c_str(), over.c_str(), RT_Publisher::INTERACTIVE);
    EXPECT_EQ(vorn::RT_E_LIMIT, pub.listen(5, &complete));
    EXPECT_TRUE(complete);
    EXPECT_EQ(vorn::RT_E_LIMIT, pub.listen(0, &complete));
    EXPECT_EQ(vorn::RT_E_LIMIT, pub.service_disconnect(&complete));
    EXPECT_TRUE(complete);
    pub.set_connection_info(router.address().c_str(), cost_over.c_str(), RT_Publisher::INTERACTIVE);
    EXPECT_EQ(vorn::RT_E_LIMIT, pub.listen(5, &complete));  // SERVICE_ENABLE went, PATH_COST not
    EXPECT_TRUE(complete);
    {
        qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
        pub.set_connection_info(router.address().c_str(), over.c_str(), RT_Publisher::INTERACTIVE);
        EXPECT_EQ(0, pub.disconnect());
        EXPECT_FALSE(pub.is_connected());
        EXPECT_EQ(std::vector<std::string>{"sending logout message e:-57 complete: 1"},
                  log.snapshot());
    }
    ASSERT_TRUE(router.wait_connection(2000, 2));
    ASSERT_TRUE(router.wait_closed(2000, 2));
    const std::vector<rt_peer::RouterFrame> frames = router.frames();
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ("LOGIN", frames[0].key());
    EXPECT_EQ(fits, frames[0].field(vorn::FIDS::SERVICE_NAME));
    EXPECT_EQ("SERVICE_ENABLE", frames[1].key());
    EXPECT_EQ(cost_over, frames[1].field(vorn::FIDS::SERVICE_NAME));
    EXPECT_EQ("", router.reader_error(2));
}

// A loopback listener whose accept queue is full: the kernel drops the next
// SYN, so a connect to it waits (the kernel sends the SYN again after 1, 3,
// 7 and 15 seconds). The fillers are the connections that fill the queue.
struct PubFullListener {
    PubFullListener() {
        fd = rt_peer::listen_loopback(&port, 0, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        for (int i = 0; i < 3; ++i) {
            const int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(f, reinterpret_cast<sockaddr*>(&to), sizeof to);
            pollfd p = {f, POLLOUT, 0};
            ::poll(&p, 1, 100);
            fillers.push_back(f);
        }
    }
    ~PubFullListener() {
        for (const int f : fillers) ::close(f);
        for (const int f : accepted) ::close(f);
        if (fd >= 0) ::close(fd);
    }
    // Stops filling the queue and takes whatever arrives for `ms`, or until
    // `done` holds.
    void accept_for(int ms, const std::atomic<bool>& done) {
        for (const int f : fillers) ::close(f);
        fillers.clear();
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done && std::chrono::steady_clock::now() < end) {
            pollfd p = {fd, POLLIN, 0};
            if (::poll(&p, 1, 50) == 1) {
                const int a = ::accept(fd, nullptr, nullptr);
                if (a >= 0) accepted.push_back(a);
            }
        }
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port); }

    uint16_t port = 0;
    int fd = -1;
    std::vector<int> fillers;
    std::vector<int> accepted;
};

// Whether the global lock is free at this moment.
bool pub_global_lock_free() {
    const int locked = pthread_mutex_trylock(&vorn::vorn_global_lock_r);
    if (locked == 0) pthread_mutex_unlock(&vorn::vorn_global_lock_r);
    return locked == 0;
}

TEST(RtPublisherConnection, BoundedConnectWaitsWithoutTheGlobalLock) {
    PubFullListener full;
    ASSERT_GE(full.fd, 0);
    ProbePublisher pub;
    const std::string address = full.address();
    pub.set_connection_info(address.c_str(), "SVC", RT_Publisher::INTERACTIVE);
    pub.set_connect_wait_ms(400);
    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    std::atomic<bool> done{false};
    int rc = 0;
    std::thread connecting([&] {
        rc = pub.connect();
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const bool waiting = !done;
    const bool lock_free = pub_global_lock_free();
    connecting.join();
    EXPECT_TRUE(waiting);
    EXPECT_TRUE(lock_free);
    EXPECT_EQ(110, rc);
    EXPECT_EQ(std::vector<std::string>{"connect " + address + "[" + address + "] e:110"},
              log.snapshot());
    EXPECT_FALSE(pub.is_connected());
}

// Every byte the publisher sent on the connections `full` accepted (the
// fillers send nothing), read to the end of each stream.
std::string pub_bytes_accepted(PubFullListener& full) {
    for (;;) {
        pollfd p = {full.fd, POLLIN, 0};
        if (::poll(&p, 1, 300) != 1) break;
        const int a = ::accept(full.fd, nullptr, nullptr);
        if (a < 0) break;
        full.accepted.push_back(a);
    }
    std::string bytes;
    for (const int a : full.accepted) {
        char buf[4096];
        for (;;) {
            pollfd p = {a, POLLIN, 0};
            if (::poll(&p, 1, 2000) != 1) break;
            const ssize_t n = ::read(a, buf, sizeof buf);
            if (n <= 0) break;
            bytes.append(buf, size_t(n));
        }
    }
    return bytes;
}

// A sender while connect waits for the TCP connect (the global lock
// released) is refused with 9 at once, without waiting for the connect, and
// its frame never reaches the connection that connect then opens: the
// router gets LOGIN first and, on disconnect, LOGOUT, and nothing else.
TEST(RtPublisherConnection, ASenderWhileConnectWaitsIsRefusedAndNeverSent) {
    PubFullListener full;
    ASSERT_GE(full.fd, 0);
    ProbePublisher pub;
    pub.set_connection_info(full.address().c_str(), "SVC", RT_Publisher::INTERACTIVE);
    std::atomic<bool> done{false};
    int rc = -1;
    std::thread connecting([&] {
        rc = pub.connect();
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ASSERT_FALSE(done);
    // The sender holds the publisher lock, which connect needs back: it is
    // refused without waiting for the connect.
    bool complete = true;
    pub.lock();
    EXPECT_EQ(9, pub.listen(5, &complete));
    pub.unlock();
    EXPECT_FALSE(complete);
    EXPECT_FALSE(done);
    full.accept_for(5000, done);
    connecting.join();
    ASSERT_EQ(0, rc);
    int fd = -1;
    bool pending = true;
    EXPECT_EQ(0, pub.getFD(&fd, &pending));
    EXPECT_FALSE(pending);
    EXPECT_EQ(0, pub.disconnect());
    EXPECT_EQ(std::string("00 1E ") + kPubLoginFrame + " 00 1F " + kPubLogoutFrame,
              pub_hex(pub_bytes_accepted(full)));
}

// While connect waits without the lock: a change of the connection info is
// for the next connect (LOGIN carries the name given with the address), and
// a disconnect() returns 0 and wins: connect returns 0 and leaves the
// publisher disconnected, as if the disconnect had waited for it.
TEST(RtPublisherConnection, InfoChangedOrDisconnectWhileConnectWaits) {
    struct WindowCase {
        bool disconnect;
    };
    const WindowCase cases[] = {{false}, {true}};
    for (const WindowCase& c : cases) {
        SCOPED_TRACE(c.disconnect ? "disconnect" : "info changed");
        PubFullListener full;
        ASSERT_GE(full.fd, 0);
        ProbePublisher pub;
        const std::string address = full.address();
        pub.set_connection_info(address.c_str(), "SVC", RT_Publisher::INTERACTIVE);
        std::atomic<bool> done{false};
        int rc = -1;
        std::thread connecting([&] {
            rc = pub.connect();
            done = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        EXPECT_FALSE(done);  // not ASSERT: the thread must be joined
        pub.set_connection_info(address.c_str(), "NEW", RT_Publisher::BROADCAST);
        if (c.disconnect) {
            EXPECT_EQ(0, pub.disconnect());
        }
        EXPECT_FALSE(done);
        full.accept_for(5000, done);
        connecting.join();
        EXPECT_EQ(0, rc);
        EXPECT_EQ(!c.disconnect, pub.is_connected());
        if (c.disconnect) {
            // The connection it made is closed with nothing sent.
            EXPECT_EQ("", pub_hex(pub_bytes_accepted(full)));
            continue;
        }
        // Later calls use the new info.
        EXPECT_EQ(0, pub.disconnect());
        EXPECT_EQ(0, pub.connect());
        EXPECT_EQ(0, pub.disconnect());
        const auto renamed = [](std::string frame) {
            return frame.replace(frame.find("53 56 43 01 69"), 14, "4E 45 57 01 62");
        };
        EXPECT_EQ(std::string("00 1E ") + kPubLoginFrame + " 00 1F " + renamed(kPubLogoutFrame) +
                      " 00 1E " + renamed(kPubLoginFrame) + " 00 1F " + renamed(kPubLogoutFrame),
                  pub_hex(pub_bytes_accepted(full)));
    }
}

// While one thread's connect waits, another thread connects and queues
// output the router does not take yet. The waiting connect keeps that
// connection and leaves its output alone: all of it arrives, in order.
TEST(RtPublisherConnection, AConnectionOpenedMeanwhileKeepsItsOutput) {
    PubFullListener full;
    ASSERT_GE(full.fd, 0);
    rt_peer::RouterOptions opts;
    opts.recv_buffer = 4096;
    RtRouter router(opts);
    ASSERT_TRUE(router.ok());
    ProbePublisher pub;
    pub.set_connection_info(full.address().c_str(), "SVC", RT_Publisher::INTERACTIVE);
    std::atomic<bool> done{false};
    int rc = -1;
    std::thread connecting([&] {
        rc = pub.connect();
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ASSERT_FALSE(done);
    connect_pub(pub, router);
    int fd = -1;
    bool pending = false;
    ASSERT_EQ(0, pub.getFD(&fd, &pending));
    ASSERT_EQ(0, vorn::sys_so_set_send_size(fd, 4096));
    router.pause_reading();
    const std::string key(600, 'q');
    bool complete = true;
    int sent = 0;
    pub.lock();
    while (complete && sent < 5000)
        ASSERT_EQ(0, pub.reply_cancel(key.data(), int(key.size()), ++sent, &complete));
    pub.unlock();
    ASSERT_FALSE(complete);
    full.accept_for(5000, done);
    connecting.join();
    EXPECT_EQ(0, rc);
    ASSERT_EQ(0, pub.getFD(&fd, &pending));
    EXPECT_TRUE(pending);
    router.resume_reading();
    ASSERT_TRUE(rt_pub1_test::flush_until_complete(pub, &complete));
    ASSERT_TRUE(router.wait_frames(size_t(sent) + 1, 5000));
    for (int tag = 1; tag <= sent; ++tag) ASSERT_EQ(tag, router.frame(size_t(tag)).msg.get_tag());
    EXPECT_EQ(1, router.connections());
}

// Without a time limit set, the TCP connect is a blocking one: it is still
// waiting, without the global lock, well after 10 seconds, and connects
// once the router takes the connection.
TEST(RtPublisherConnection, ConnectHasNoTimeLimitOfItsOwn) {
    auto full = std::make_shared<PubFullListener>();
    ASSERT_GE(full->fd, 0);
    auto pub = std::make_shared<ProbePublisher>();
    pub->set_connection_info(full->address().c_str(), "SVC", RT_Publisher::INTERACTIVE);
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto rc = std::make_shared<std::atomic<int>>(-1);
    std::thread connecting([pub, done, rc] {
        *rc = pub->connect();
        *done = true;
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(10500);
    while (!*done && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const bool waiting = !*done;
    const bool lock_free = pub_global_lock_free();
    // The SYN sent again at 15 s finds room.
    full->accept_for(20000, *done);
    if (!*done) {
        connecting.detach();  // the objects it uses stay alive with it
        FAIL() << "connect did not return once the router took the connection";
    }
    connecting.join();
    EXPECT_TRUE(waiting);
    EXPECT_TRUE(lock_free);
    EXPECT_EQ(0, int(*rc));
    EXPECT_TRUE(pub->is_connected());
    pub->disconnect();
}

TEST(RtPublisherConnection, AddressWithoutPortUsesTheDefaultRouterPort) {
    rt_peer::RouterOptions opts;
    opts.port = vorn::RT_DEFAULT_PUBLISH_PORT;
    RtRouter router(opts);
    if (!router.ok()) GTEST_SKIP() << "port 4064 is taken on this host";
    ProbePublisher pub;
    pub.set_connection_info("127.0.0.1", "SVC", RT_Publisher::INTERACTIVE);
    ASSERT_EQ(0, pub.connect());
    EXPECT_TRUE(router.wait_key("LOGIN", 2000));
}

TEST(RtPublisherOutput, A3000ByteFrameGoesAsTwoChunks) {
    RtRouter router;
    ASSERT_TRUE(router.ok());
    ProbePublisher pub;
    connect_pub(pub, router);
    const size_t login = router.received_size();
    // An empty message's body is 11 bytes and the key: 4 + 11 + 2985 = 3000.
    const std::string key(2985, 'k');
    bool complete = false;
    pub.lock();
    EXPECT_EQ(0, pub.reply_cancel(key.data(), int(key.size()), 3, &complete));
    pub.unlock();
    EXPECT_TRUE(complete);
    ASSERT_TRUE(router.wait_frames(2, 2000));
    const std::string bytes = router.received_bytes().substr(login);
    ASSERT_EQ(3004u, bytes.size());
    EXPECT_EQ("07 FF", pub_hex(bytes.substr(0, 2)));
    EXPECT_EQ("03 B9", pub_hex(bytes.substr(2049, 2)));
    EXPECT_EQ(key, router.frame(1).key());
    EXPECT_EQ(RT_Message::MSG_COMPLETE | RT_Message::MSG_CLOSED, router.frame(1).msg.get_flags());
}

TEST(RtPublisherOutput, PartialWritesStayQueuedInOrderUntilFlushCompletes) {
    rt_peer::RouterOptions opts;
    opts.recv_buffer = 4096;
    RtRouter router(opts);
    ASSERT_TRUE(router.ok());
    ProbePublisher pub;
    connect_pub(pub, router);
    int fd = -1;
    bool pending = false;
    ASSERT_EQ(0, pub.getFD(&fd, &pending));
    ASSERT_EQ(0, vorn::sys_so_set_send_size(fd, 4096));
    router.pause_reading();

    const std::string key(600, 'q');
    bool complete = true;
    int sent = 0;
    pub.lock();
    while (complete && sent < 5000)
        ASSERT_EQ(0, pub.reply_cancel(key.data(), int(key.size()), ++sent, &complete));
    // More output behind the blocked bytes keeps its place.
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(0, pub.reply_cancel(key.data(), int(key.size()), ++sent, &complete));
    pub.unlock();
    ASSERT_FALSE(complete) << "the socket took " << sent << " frames";
    ASSERT_EQ(0, pub.getFD(&fd, &pending));
    EXPECT_TRUE(pending);

    router.resume_reading();
    for (int i = 0; i < 400 && !complete; ++i) {
        pollfd p = {fd, POLLOUT, 0};
        ::poll(&p, 1, 5);
        ASSERT_EQ(0, pub.flush(&complete));
    }
    ASSERT_TRUE(complete);
    ASSERT_EQ(0, pub.getFD(&fd, &pending));
    EXPECT_FALSE(pending);
    ASSERT_TRUE(router.wait_frames(size_t(sent) + 1, 2000));
    for (int tag = 1; tag <= sent; ++tag) ASSERT_EQ(tag, router.frame(size_t(tag)).msg.get_tag());
}

// A router that stops reading: past the bound every sending operation
// refuses with RT_E_LIMIT and queues nothing, with one ERROR for the
// episode; once the router reads and flush completes, sending works again
// and everything admitted arrives in order.
TEST(RtPublisherOutput, ARouterThatStopsReadingRefusesPastTheBound) {
    rt_peer::RouterOptions opts;
    opts.recv_buffer = 4096;
    RtRouter router(opts);
    ASSERT_TRUE(router.ok());
    ProbePublisher pub;
    const size_t bound = 64 * 1024;
    pub.set_max_unsent_output(bound);
    connect_pub(pub, router);
    int fd = -1;
    bool pending = false;
    ASSERT_EQ(0, pub.getFD(&fd, &pending));
    ASSERT_EQ(0, vorn::sys_so_set_send_size(fd, 4096));
    router.pause_reading();

    qv_test::LogCapture log(vorn::VORN_LOG_INFO);
    const std::string key(600, 'q');
    bool complete = true;
    int tag = 0;
    int rc = 0;
    pub.lock();
    while (rc == 0 && tag < 5000)
        rc = pub.reply_cancel(key.data(), int(key.size()), ++tag, &complete);
    ASSERT_EQ(vorn::RT_E_LIMIT, rc) << "nothing refused after " << tag << " messages";
    EXPECT_FALSE(complete);
    EXPECT_LE(pub.impl->out.pending(), bound);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(vorn::RT_E_LIMIT, pub.reply_cancel(key.data(), int(key.size()), tag, &complete));
    pub.unlock();

    router.resume_reading();
    const auto drain = [&] {
        for (int i = 0; i < 2000 && !complete; ++i) {
            pollfd p = {fd, POLLOUT, 0};
            ::poll(&p, 1, 5);
            ASSERT_EQ(0, pub.flush(&complete));
        }
        ASSERT_TRUE(complete);
    };
    drain();
    pub.lock();
    EXPECT_EQ(0, pub.reply_cancel(key.data(), int(key.size()), tag, &complete));  // again
    pub.unlock();
    drain();
    ASSERT_TRUE(router.wait_frames(size_t(tag) + 1, 5000));
    for (int t = 1; t <= tag; ++t) ASSERT_EQ(t, router.frame(size_t(t)).msg.get_tag());
    const std::vector<std::string> lines = log.snapshot();
    EXPECT_EQ(1, std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
                  return l.find("RT: router not taking data; unsent bytes: ") == 0;
              }));
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("RT: router taking data again") == 0;
    }));
}

TEST(RtPublisherInput, ChunkHeadersWithTopBitsAreRefused) {
    RtRouter router;
    ASSERT_TRUE(router.ok());
    std::string ka_frames;
    RT_Message ka;
    ka.set_key("KA_REQ");
    rt_peer::append_message_frame(&ka_frames, 'C', ka);
    struct ChunkCase {
        const char* what;
        bool compressed;  // the KA_REQ frame deflated by the router
        std::string raw;  // else these bytes
        int rc;
    };
    const ChunkCase cases[] = {
        {"compressed flag", false,
         std::string("\x08\x05"
                     "abcde",
                     7),
         vorn::RT_E_PROTOCOL},
        {"a top bit", false,
         std::string("\x10\x05"
                     "abcde",
                     7),
         vorn::RT_E_PROTOCOL},
        {"deflated chunk", true, "", vorn::RT_E_PROTOCOL},
        {"empty chunk", false, std::string("\x00\x00", 2) + rt_peer::plain_chunks(ka_frames), 0},
    };
    for (const ChunkCase& c : cases) {
        SCOPED_TRACE(c.what);
        ProbePublisher pub;
        connect_pub(pub, router);
        const size_t from = router.frame_count();
        ASSERT_TRUE(c.compressed ? router.send_frames(ka_frames, true) : router.send_raw(c.raw));
        qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
        EXPECT_EQ(c.rc, dispatch_once(pub));
        if (c.rc != 0) {
            EXPECT_EQ((std::vector<std::string>{"dispatch_requests: read e:-58"}), log.lines());
            // The header stays at the front: every later call fails the same
            // way, with or without new input, and a KA_REQ behind it is never
            // answered. The publisher keeps its connection and its state.
            bool complete = false;
            EXPECT_EQ(vorn::RT_E_PROTOCOL, pub.dispatch_requests(&complete));
            ASSERT_TRUE(router.send_frames(ka_frames));
            EXPECT_EQ(vorn::RT_E_PROTOCOL, dispatch_once(pub));
            EXPECT_EQ(vorn::RT_E_PROTOCOL, pub.dispatch_requests(&complete));
            EXPECT_TRUE(pub.is_connected());
            EXPECT_TRUE(router.is_open());
            // Output still goes out meanwhile, and it is all that went.
            pub.lock();
            EXPECT_EQ(0, pub.reply_cancel("out", 3, 5, &complete));
            pub.unlock();
            EXPECT_TRUE(router.wait_key("out", 2000, from));
            EXPECT_EQ(from + 1, router.frame_count());
            // The application disconnects; the next connection starts clean.
            EXPECT_EQ(0, pub.disconnect());
            EXPECT_TRUE(router.wait_closed(2000));
            connect_pub(pub, router);
            const size_t again = router.frame_count();
            ASSERT_TRUE(router.send_frames(ka_frames));
            EXPECT_EQ(0, dispatch_once(pub));
            EXPECT_TRUE(router.wait_key("KA_RESP", 2000, again));
        } else {
            EXPECT_TRUE(log.lines().empty());
            EXPECT_TRUE(router.wait_key("KA_RESP", 2000, from));
        }
        pub.disconnect();
    }
}

TEST(RtPublisherInput, LineControlMessages) {
    RtRouter router;
    ASSERT_TRUE(router.ok());
    ProbePublisher pub;
    connect_pub(pub, router);

    struct CtrlCase {
        const char* key;
        const char* permissions;
        const char* answer;  // the 'C' frame sent back; nullptr: none
        const char* log;     // the ERROR line; nullptr: none
    };
    const CtrlCase cases[] = {
        {"KA_REQ", "u:h",
         "43 00 00 17 00 00 00 00 08 66 00 07 4B 41 5F 52 45 53 50 00 03 75 3A 68 00 01 00",
         nullptr},
        {"", "", "43 00 00 12 00 00 00 00 00 66 00 07 4B 41 5F 52 45 53 50 00 01 00", nullptr},
        {"KA_RESP", "", nullptr, nullptr},
        {"RECONNECT", "", nullptr, "Unknown control message type: RECONNECT; Ignoring."},
    };
    for (const CtrlCase& c : cases) {
        SCOPED_TRACE(c.key);
        const size_t from = router.frame_count();
        RT_Message msg;
        msg.set_key(c.key);
        msg.set_permissions(c.permissions);
        ASSERT_TRUE(router.send_message('C', msg));
        qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
        EXPECT_EQ(0, dispatch_once(pub));
        if (c.answer) {
            ASSERT_TRUE(router.wait_frames(from + 1, 2000));
            EXPECT_EQ(c.answer, pub_hex(router.frame(from).raw));
        }
        EXPECT_EQ(c.log ? std::vector<std::string>{c.log} : std::vector<std::string>{},
                  log.lines());
    }
    // Nothing answered the KA_RESP or the unknown word.
    EXPECT_EQ(3u, router.frame_count());
}

TEST(RtPublisherInput, DebugLinesOfTheSocketsAndTheKeepalive) {
    RtRouter router;
    ASSERT_TRUE(router.ok());
    ProbePublisher pub;
    connect_pub(pub, router);
    const vorn::LogLevel level = vorn::Logger::log_level(vorn::VORN_LOG_DEBUG);
    vorn::Logger::set_debug(static_cast<vorn::DebugCategory>(vorn::DEB_INIT | vorn::DEB_TRACE));
    // The socket categories name the socket, the message category the key.
    int fd = -1;
    bool pending = false;
    pub.getFD(&fd, &pending);
    vorn::Logger::set_debug(static_cast<vorn::DebugCategory>(
                                vorn::DEB_SOCKET_IN | vorn::DEB_SOCKET_OUT | vorn::DEB_MSG_OUT),
                            std::to_string(fd) + "|KA_RESP");
    std::vector<std::string> lines;
    {
        qv_test::LogCapture log(vorn::VORN_LOG_DEBUG);
        ASSERT_TRUE(router.send_ka_req("p"));
        EXPECT_EQ(0, dispatch_once(pub));
        lines = log.lines();
    }
    vorn::Logger::clear_debug();
    vorn::Logger::log_level(level);
    // The read, the keepalive, the answer's text form and the write.
    const char* const expected[] = {
        "read: ", "DynBuff cap:", "Received a Keepalive request from mr; msg:", "KA_RESP",
        "wrote: "};
    size_t at = 0;
    for (const char* text : expected) {
        while (at < lines.size() && lines[at].find(text) == std::string::npos) ++at;
        EXPECT_LT(at, lines.size()) << text;
    }
}

TEST(RtPublisherConnection, LostRouterShowsAsAResultAndTheDestructorCloses) {
    PubIgnoreSigpipe no_sigpipe;
    RtRouter router;
    ASSERT_TRUE(router.ok());
    {
        ProbePublisher pub;
        connect_pub(pub, router);
        router.close_connection();
        qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
        EXPECT_EQ(32, dispatch_once(pub));
        ASSERT_FALSE(log.lines().empty());
        EXPECT_EQ("dispatch_requests: read e:32", log.lines()[0]);
        EXPECT_EQ(0, pub.disconnect());
        EXPECT_FALSE(pub.is_connected());
    }
    size_t frames = 0;
    {
        ProbePublisher pub;
        connect_pub(pub, router);
        frames = router.frame_count();
        ASSERT_TRUE(router.is_open());
        // The publisher goes while connected: the socket closes, no LOGOUT.
    }
    EXPECT_TRUE(router.wait_closed(2000));
    EXPECT_EQ(frames, router.frame_count());
    EXPECT_EQ(2, router.connections());
}

// ---- KILL ------------------------------------------------------------------

// The death test runs again in a fresh process that must find the parent's
// log file: its folder travels in the environment.
const char kPubKillDirVar[] = "QV_RT_PUB1_KILL_LOG_DIR";

class RtPublisherKill : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        const char* inherited = std::getenv(kPubKillDirVar);
        if (inherited != nullptr) {
            m_dir_name = inherited;
        } else {
            m_dir.reset(new qv_test::TempDir);
            m_dir_name = m_dir->str();
            setenv(kPubKillDirVar, m_dir_name.c_str(), 1);
        }
        m_log = m_dir_name + "/pub_kill.log";
        m_archive = m_dir_name + "/pub_kill.har";
    }
    void TearDown() override { unsetenv(kPubKillDirVar); }

    // In the dying process: a log file, a timing archive with one entry, a
    // connected publisher, the KILL.
    static void die(const std::string& log, const std::string& archive) {
        vorn::Logger::log_level(vorn::VORN_LOG_INFO);
        if (vorn::Logger::open(log, false) != 0) std::exit(3);
        setenv("HTTP_TIMING_ARCHIVE_FILENAME", archive.c_str(), 1);
        vorn::HttpTimingData("GET", "http://127.0.0.1/before-kill").print_har_entry();
        RtRouter router;
        ProbePublisher pub;
        pub.set_connection_info(router.address().c_str(), "SVC", RT_Publisher::INTERACTIVE);
        if (pub.connect() != 0 || !router.wait_key("LOGIN", 2000)) std::exit(5);
        VORN_INFO("publisher connected");
        if (!router.send_kill(5, "going down")) std::exit(6);
        dispatch_once(pub);
        std::exit(4);  // not reached when the KILL ends the process
    }

    // Delivers to the log file under vorn_global_lock_r, as a sink publishing
    // on the control bus does.
    static void locking_sink(const vorn::Logger::Message* records, size_t count) {
        pthread_mutex_lock(&vorn::vorn_global_lock_r);
        vorn::log_write_default(records, count);
        pthread_mutex_unlock(&vorn::vorn_global_lock_r);
    }

    // In the dying process: asynchronous logging through locking_sink, and
    // the KILL read by dispatch_requests, which holds vorn_global_lock_r.
    static void die_with_locking_sink(const std::string& log) {
        qv_test::HangGuard guard("the KILL with a sink waiting for the global lock", 10);
        if (vorn::Logger::open(log, false) != 0) std::exit(3);
        if (vorn::Detail::logger_start_writer() != 0) std::exit(7);
        vorn::Logger::set_log_sink(&locking_sink);
        RtRouter router;
        ProbePublisher pub;
        pub.set_connection_info(router.address().c_str(), "SVC", RT_Publisher::INTERACTIVE);
        if (pub.connect() != 0 || !router.wait_key("LOGIN", 2000)) std::exit(5);
        if (!router.send_kill()) std::exit(6);
        dispatch_once(pub);
        std::exit(4);  // not reached when the KILL ends the process
    }

    std::unique_ptr<qv_test::TempDir> m_dir;
    std::string m_dir_name;
    std::string m_log;
    std::string m_archive;
};

TEST_F(RtPublisherKill, EndsTheProcessWithStatus0AndItsLinesInTheLog) {
    EXPECT_EXIT(die(m_log, m_archive), ::testing::ExitedWithCode(0), "");
    // The timing archive was closed before the exit: complete JSON.
    std::ifstream har(m_archive);
    const std::string archive((std::istreambuf_iterator<char>(har)),
                              std::istreambuf_iterator<char>());
    EXPECT_EQ(0u, archive.find("{\"version\":\"1.2\"")) << archive;
    EXPECT_NE(std::string::npos, archive.find("http://127.0.0.1/before-kill")) << archive;
    ASSERT_GE(archive.size(), 2u);
    EXPECT_EQ("]}", archive.substr(archive.size() - 2)) << archive;
    std::ifstream in(m_log);
    std::stringstream content;
    content << in.rdbuf();
    const std::string all = content.str();
    size_t at = 0;
    for (const char* t : {"publisher connected", "Received a KILL message",
                          "KILL reason: going down; err: 5", "Exiting"}) {
        const size_t found = all.find(std::string(t) + "\n", at);
        ASSERT_NE(std::string::npos, found) << t << " in:\n" << all;
        at = found;
    }
}

// The writer cannot deliver while the KILL's thread holds the lock its sink
// waits for: the process ends with status 0 after a bounded wait for it (the
// child's own guard ends a hang with status 1).
TEST_F(RtPublisherKill, EndsWhileTheLogSinkWaitsForTheGlobalLock) {
    EXPECT_EXIT(die_with_locking_sink(m_log), ::testing::ExitedWithCode(0), "");
}

}  // namespace
