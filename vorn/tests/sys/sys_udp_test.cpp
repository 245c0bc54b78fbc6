// UDP sockets, datagram transfer with sender and receive time, and multicast
// on the loopback interface (127.0.0.1 only).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "qv_log_capture.h"
#include "vorn/sys/vorn_sys_io.h"
#include "vorn/sys/vorn_sys_tcp.h"
#include "vorn/sys/vorn_sys_udp.h"

using qv_test::LogCapture;
using ::testing::ElementsAre;

namespace {

constexpr unsigned int kLocalhost = 0x7F000001u;

// Closes a descriptor at the end of a test.
struct UdpFd {
    // -1 stands for no descriptor, so an object whose open failed closes nothing. The tests pass
    // `&fd` straight to the library, and overwriting a descriptor does not close the former one.
    vorn::sys_socket_t fd = -1;
    ~UdpFd() {
        if (fd >= 0) ::close(fd);
    }
};

unsigned short local_port(vorn::sys_socket_t s) {
    unsigned int ip = 0;
    unsigned short port = 0;
    EXPECT_EQ(0, vorn::sys_getsockname(s, &ip, &port));
    return port;
}

// A timeout and a failed poll both count as not readable.
bool readable_within(vorn::sys_socket_t s, int ms) {
    pollfd p{s, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
}

// Why multicast on the loopback interface cannot be used here, or "" when
// it can: joins a group on 127.0.0.1 and loops one datagram back to itself.
std::string multicast_loopback_unavailable(unsigned int group) {
    UdpFd r, w;
    r.fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    w.fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t len = sizeof a;
    if (::bind(r.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(r.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return "cannot bind a UDP socket";
    // Names the interface by its address, so the membership holds on loopback and not on the one
    // the routing table would pick.
    ip_mreq m{};
    m.imr_multiaddr.s_addr = htonl(group);
    m.imr_interface.s_addr = htonl(kLocalhost);
    if (::setsockopt(r.fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0)
        return "joining a multicast group on 127.0.0.1 fails (errno " + std::to_string(errno) +
               "); the loopback interface may need its multicast flag (ip link set lo multicast "
               "on)";
    // The sender needs both options: the first chooses the interface the datagram leaves by, the
    // second has a copy delivered to members on this host.
    in_addr iface{};
    iface.s_addr = htonl(kLocalhost);
    unsigned char loop = 1;
    ::setsockopt(w.fd, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof iface);
    ::setsockopt(w.fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    // getsockname has put the receiver's port into `a`; only the address is replaced, so the
    // datagram goes to the group at that port.
    a.sin_addr.s_addr = htonl(group);
    if (::sendto(w.fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) != 1)
        return "sending multicast through 127.0.0.1 fails (errno " + std::to_string(errno) + ")";
    // A host may accept the send and still deliver nothing, so only the arrival proves that
    // multicast works. One second bounds the wait.
    if (!readable_within(r.fd, 1000))
        return "multicast sent through 127.0.0.1 does not loop back; the loopback interface may "
               "need its "
               "multicast flag (ip link set lo multicast on)";
    return std::string();
}

// A macro, because GTEST_SKIP returns from the function it stands in: inside a helper it would
// leave the helper and the test would run on. The do-while makes it a single statement.
#define SKIP_WITHOUT_LOOPBACK_MULTICAST(group)                                            \
    do {                                                                                  \
        std::string why_ = multicast_loopback_unavailable(group);                         \
        if (!why_.empty()) GTEST_SKIP() << "multicast on loopback unavailable: " << why_; \
    } while (0)

TEST(SysUdp, OpenBindsAFreePortAndABusyPortFailsWithTheBindLine) {
    UdpFd a, b;
    ASSERT_EQ(0, vorn::sys_udp_open(&a.fd, 0, false));
    unsigned int ip = 1;
    unsigned short port = 0;
    ASSERT_EQ(0, vorn::sys_getsockname(a.fd, &ip, &port));
    EXPECT_EQ(0u, ip);
    ASSERT_NE(0, port);

    LogCapture log;
    // The failing call must replace the marker with -1. This matters to UdpFd as well, whose
    // destructor would otherwise close descriptor 77.
    b.fd = 77;
    EXPECT_EQ(98, vorn::sys_udp_open(&b.fd, port, false));
    EXPECT_EQ(-1, b.fd);
    b.fd = 77;
    // Binding to one address fails too, because `a` holds the port on the wildcard address, which
    // covers 127.0.0.1.
    EXPECT_EQ(98, vorn::sys_udp_bind(&b.fd, kLocalhost, port, false));
    EXPECT_EQ(-1, b.fd);
    const std::string p = std::to_string(port);
    // Exactly these two lines are accepted, in this order. They differ only in the parentheses
    // after the name, so the wording must be kept to the character.
    EXPECT_THAT(log.lines(), ElementsAre("sys_udp_open() bind(" + p + ") errno:98",
                                         "sys_udp_open bind(" + p + ") errno:98"));
}

TEST(SysUdp, ReuseLetsTwoSocketsShareAPortAndBindTakesTheAddress) {
    UdpFd a, b;
    // Linux lets UDP sockets share a port only if each of them asked for reuse, so the first one
    // must pass true as well.
    ASSERT_EQ(0, vorn::sys_udp_bind(&a.fd, kLocalhost, 0, true));
    unsigned int ip = 0;
    unsigned short port = 0;
    ASSERT_EQ(0, vorn::sys_getsockname(a.fd, &ip, &port));
    EXPECT_EQ(kLocalhost, ip);
    EXPECT_EQ(0, vorn::sys_udp_open(&b.fd, port, true));
}

TEST(SysUdp, DatagramsCarryTheirSenderAndMayBeEmpty) {
    UdpFd r, w;
    ASSERT_EQ(0, vorn::sys_udp_bind(&r.fd, kLocalhost, 0, false));
    // The sender is bound explicitly, so its address and port are fixed before the first datagram
    // and can be compared with what the receiver reports.
    ASSERT_EQ(0, vorn::sys_udp_bind(&w.fd, kLocalhost, 0, false));
    const unsigned short rport = local_port(r.fd);

    int n = -1;
    ASSERT_EQ(0, vorn::sys_sendto(w.fd, "hello", 5, &n, kLocalhost, rport));
    EXPECT_EQ(5, n);
    char buf[64];
    unsigned int from_ip = 0;
    unsigned short from_port = 0;
    ASSERT_EQ(0, vorn::sys_recvfrom(r.fd, buf, sizeof buf, &n, &from_ip, &from_port));
    // The received bytes are not taken to end in a NUL; the count alone sets the length.
    EXPECT_EQ("hello", std::string(buf, static_cast<size_t>(n)));
    EXPECT_EQ(kLocalhost, from_ip);
    EXPECT_EQ(local_port(w.fd), from_port);

    // A zero-length datagram is a datagram, not a closed peer; the sender
    // out-parameters may be null.
    ASSERT_EQ(0, vorn::sys_sendto(w.fd, "", 0, &n, kLocalhost, rport));
    EXPECT_EQ(0, n);
    // The empty send has just left 0 here, which is also the result expected next, so the marker
    // is needed to show that the receive writes it.
    n = -1;
    EXPECT_EQ(0, vorn::sys_recvfrom(r.fd, buf, sizeof buf, &n, nullptr, nullptr));
    EXPECT_EQ(0, n);
}

TEST(SysUdp, TransferFailuresReturnTheErrorWithZeroCounts) {
    UdpFd r;
    ASSERT_EQ(0, vorn::sys_udp_bind(&r.fd, kLocalhost, 0, false));
    // Nothing is ever sent to this socket; non-blocking mode makes the receive return 11, EAGAIN
    // on Linux, instead of waiting.
    ASSERT_EQ(0, vorn::sys_so_set_blocking(r.fd, false));
    char buf[8];
    int n = -1;
    EXPECT_EQ(11, vorn::sys_recvfrom(r.fd, buf, sizeof buf, &n, nullptr, nullptr));
    EXPECT_EQ(0, n);
    n = -1;
    // The form that also gives the receive time must report the failure in the same way. What
    // becomes of the two time values is not checked.
    vorn::sys_time_t sec = 5;
    unsigned int usec = 5;
    EXPECT_EQ(11, vorn::sys_recvfrom(r.fd, buf, sizeof buf, &n, nullptr, nullptr, &sec, &usec));
    EXPECT_EQ(0, n);
    n = -1;
    // The expected 9 is EBADF for descriptor -1; the last argument is merely a port that happens
    // to have the same number.
    EXPECT_EQ(9, vorn::sys_sendto(-1, "x", 1, &n, kLocalhost, 9));
    EXPECT_EQ(0, n);
}

// Widened before the multiplication, so the product is computed in 64 bits: 2 seconds and 5
// microseconds give 2000005.
long long micros(vorn::sys_time_t s, unsigned int us) {
    return static_cast<long long>(s) * 1000000 + us;
}
// Reads the time of day rather than a steady clock, because the kernel's receive stamps are in
// that time too and the two are compared.
long long now_micros() {
    vorn::sys_time_t s;
    unsigned int us;
    vorn::sys_gettimeofday(&s, &us);
    return micros(s, us);
}

// The datagram is sent, then 100 ms pass before it is taken: the time of day
// lies after that pause, the kernel's stamp before it.
TEST(SysUdp, ReceiveTimeIsTheTimeOfDayOrTheKernelStamp) {
    for (bool stamped : {false, true}) {
        SCOPED_TRACE(stamped ? "with SO_TIMESTAMP" : "without SO_TIMESTAMP");
        UdpFd r, w;
        ASSERT_EQ(0, vorn::sys_udp_bind(&r.fd, kLocalhost, 0, false));
        ASSERT_EQ(0, vorn::sys_udp_bind(&w.fd, kLocalhost, 0, false));
        int n = 0;
        if (stamped) {
            ASSERT_EQ(0, vorn::sys_so_set_timestamp(r.fd));
            // The kernel turns receive stamping on for the whole host a
            // moment later, and until then stamps at the receive call: warm
            // up until a datagram carries a stamp from before the call.
            for (int i = 0; i < 50; ++i) {
                char b[4];
                vorn::sys_time_t ws = 0;
                unsigned int wu = 0;
                ASSERT_EQ(0, vorn::sys_sendto(w.fd, "w", 1, &n, kLocalhost, local_port(r.fd)));
                ::usleep(20000);
                const long long call = now_micros();
                ASSERT_EQ(0, vorn::sys_recvfrom(r.fd, b, sizeof b, &n, nullptr, nullptr, &ws, &wu));
                // A stamp earlier than the call was made on arrival, so stamping is on; the 20 ms
                // sleep makes the gap plain. Fifty rounds take about a second, and if none
                // succeeds the checks below decide.
                if (micros(ws, wu) < call) break;
            }
        }
        const long long sent = now_micros();
        ASSERT_EQ(0, vorn::sys_sendto(w.fd, "t", 1, &n, kLocalhost, local_port(r.fd)));
        // Waits for the arrival, so that the 100 ms pause begins only after the kernel has had the
        // datagram to stamp.
        ASSERT_TRUE(readable_within(r.fd, 2000));
        ::usleep(100000);
        const long long before = now_micros();
        char buf[8];
        unsigned int from_ip = 0;
        unsigned short from_port = 0;
        vorn::sys_time_t sec = 0;
        unsigned int usec = 0;
        ASSERT_EQ(0,
                  vorn::sys_recvfrom(r.fd, buf, sizeof buf, &n, &from_ip, &from_port, &sec, &usec));
        const long long after = now_micros();
        EXPECT_EQ(1, n);
        EXPECT_EQ(kLocalhost, from_ip);
        EXPECT_LT(usec, 1000000u);
        const long long got = micros(sec, usec);
        // With the send at 0 and the call at about 100000 microseconds, a kernel stamp lies near
        // 0, between `sent` and `before`, and the time of day near 100000, between `before` and
        // `after`. The pause keeps the two ranges apart, so neither source can pass for the other.
        if (stamped) {
            EXPECT_GE(got, sent);
            EXPECT_LE(got, before);
        } else {
            EXPECT_GE(got, before);
            EXPECT_LE(got, after);
        }
    }
}

TEST(SysUdp, MulticastOptionsReadBack) {
    UdpFd s;
    ASSERT_EQ(0, vorn::sys_udp_open(&s.fd, 0, false));
    // Each pair is the value set and the value read back. Only the low eight bits count: 257 is
    // 256 + 1 and comes back as 1, and -1 comes back as 255.
    const std::pair<int, int> ttls[] = {{0, 0}, {1, 1}, {255, 255}, {257, 1}, {-1, 255}};
    for (const auto& t : ttls) {
        // Not among the expected results, so the getter has to write it in every row.
        int got = -7;
        ASSERT_EQ(0, vorn::sys_so_set_ttl(s.fd, t.first));
        ASSERT_EQ(0, vorn::sys_so_get_ttl(s.fd, &got));
        EXPECT_EQ(t.second, got) << "ttl " << t.first;
    }
    unsigned int iface = 0;
    ASSERT_EQ(0, vorn::sys_so_set_mcast_if(s.fd, kLocalhost));
    ASSERT_EQ(0, vorn::sys_so_get_mcast_if(s.fd, &iface));
    EXPECT_EQ(kLocalhost, iface);
    EXPECT_EQ(9, vorn::sys_so_set_ttl(-1, 0));
    EXPECT_EQ(9, vorn::sys_so_set_mcast_if(-1, kLocalhost));
    EXPECT_EQ(9, vorn::sys_so_set_timestamp(-1));
}

// The control bus's set-up: a group joined on 127.0.0.1, time-to-live 0,
// sending through 127.0.0.1 with loop-back on.
TEST(SysUdp, MulticastOnLoopbackReachesMembersUntilTheyLeave) {
    const unsigned int group = 0xEFFF4D01u;  // 239.255.77.1
    SKIP_WITHOUT_LOOPBACK_MULTICAST(group);
    UdpFd r, w;
    ASSERT_EQ(0, vorn::sys_udp_open(&r.fd, 0, true));
    // The kernel chose the port, and members are reached by group and port together, so the sender
    // needs this number as well as the group.
    const unsigned short port = local_port(r.fd);
    ASSERT_EQ(0, vorn::sys_mcast_join(r.fd, group, kLocalhost));
    ASSERT_EQ(0, vorn::sys_udp_bind(&w.fd, kLocalhost, 0, false));
    // With time-to-live 0 the datagrams stay on this host; local members still get them.
    ASSERT_EQ(0, vorn::sys_so_set_ttl(w.fd, 0));
    ASSERT_EQ(0, vorn::sys_so_set_mcast_if(w.fd, kLocalhost));
    unsigned char loop = 1;
    ASSERT_EQ(0, ::setsockopt(w.fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop));

    int n = 0;
    ASSERT_EQ(0, vorn::sys_sendto(w.fd, "bus", 3, &n, group, port));
    ASSERT_TRUE(readable_within(r.fd, 2000));
    char buf[16];
    unsigned int from_ip = 0;
    unsigned short from_port = 0;
    ASSERT_EQ(0, vorn::sys_recvfrom(r.fd, buf, sizeof buf, &n, &from_ip, &from_port));
    EXPECT_EQ("bus", std::string(buf, static_cast<size_t>(n)));
    // The receiver sees the address the sender is bound to, not the group the datagram was sent
    // to.
    EXPECT_EQ(kLocalhost, from_ip);
    EXPECT_EQ(local_port(w.fd), from_port);

    // Leaving takes the same group and interface as joining, since the two together identify the
    // membership.
    ASSERT_EQ(0, vorn::sys_mcast_unjoin(r.fd, group, kLocalhost));
    ASSERT_EQ(0, vorn::sys_sendto(w.fd, "gone", 4, &n, group, port));
    // The send above succeeds with no member left, as a UDP sender is not told whether anyone
    // received. Only silence on the receiver shows that it has left; 300 ms is how long the test
    // listens.
    EXPECT_FALSE(readable_within(r.fd, 300));
}

TEST(SysUdp, MembershipFailuresLogGroupInterfaceAndDescriptor) {
    const unsigned int group = 0xEFFF4D02u;  // 239.255.77.2
    SKIP_WITHOUT_LOOPBACK_MULTICAST(group);
    UdpFd s;
    ASSERT_EQ(0, vorn::sys_udp_open(&s.fd, 0, false));
    // Joined before the capture starts, as the failing second join needs a membership to collide
    // with.
    ASSERT_EQ(0, vorn::sys_mcast_join(s.fd, group, kLocalhost));
    LogCapture log;
    // Linux refuses to join one socket twice to a group on the same interface, and to leave a
    // group it is not in. The successful leave between the two failures must log nothing, as
    // exactly two lines are expected.
    EXPECT_EQ(EADDRINUSE, vorn::sys_mcast_join(s.fd, group, kLocalhost));
    ASSERT_EQ(0, vorn::sys_mcast_unjoin(s.fd, group, kLocalhost));
    EXPECT_EQ(EADDRNOTAVAIL, vorn::sys_mcast_unjoin(s.fd, group, kLocalhost));
    const std::string fd = std::to_string(s.fd);
    // There is no space between the descriptor and the error: for descriptor 5 the join line ends
    // in "fd=5errno:98".
    EXPECT_THAT(log.lines(), ElementsAre("sys_mcast_join() join 239.255.77.2-127.0.0.1 fd=" + fd +
                                             "errno:" + std::to_string(EADDRINUSE),
                                         "sys_mcast_unjoin() unjoin 239.255.77.2-127.0.0.1 fd=" +
                                             fd + "errno:" + std::to_string(EADDRNOTAVAIL)));
}

}  // namespace
