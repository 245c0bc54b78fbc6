// Socket options as the system layer hands them to the system: this program
// replaces setsockopt with a recorder that can also fail chosen options, so
// the exact values asked for (clamps, defaults, byte order, one-byte
// time-to-live) and the handling of failing options (log lines, closed
// sockets, -1 in the caller's variable) are observable on loopback sockets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "qv_log_capture.h"
#include "qv_socket_test_util.h"
#include "qv_test_util.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/sys/vorn_sys_net.h"
#include "vorn/sys/vorn_sys_udp.h"
#include "vorn/sys/vorn_sys_unix.h"

namespace {

// Each setsockopt call is copied into g_calls, then either fails with a scripted errno or goes on
// to the kernel, and the tests compare that record with the arguments they gave the library. The
// fixture empties the record and disarms the failure before and after each test. In between,
// fail() arms one option at a time and asked() picks the recorded values of one option, in call
// order. Expected log lines are checked through LogCapture, and the sockets are real ones, so
// calls that are not made to fail take effect.
struct SetCall {
    int fd;
    int level;
    int name;
    // Kept as a copy because the caller's buffer need only last for the call. The string's length
    // is the option length, so a one-byte value and a four-byte int never compare equal.
    std::string value;  // the bytes passed
};

std::vector<SetCall> g_calls;
// Level and name must both match for a call to fail. The pair -1, -1 matches no option these tests
// use, so it means nothing is armed.
int g_fail_level = -1;
int g_fail_name = -1;
int g_fail_errno = 0;

}  // namespace

// Every setsockopt of the process, the library's included, comes here.
extern "C" int setsockopt(int fd, int level, int name, const void* value, socklen_t len) noexcept {
    // Recorded before the failure check, so refused attempts can be examined too: the multicast
    // test reads the bytes of two requests that were both made to fail.
    g_calls.push_back(SetCall{fd, level, name, std::string(static_cast<const char*>(value), len)});
    // An armed option never reaches the kernel. The errno may be 0 here, which lets a test drive
    // the path where a call returns -1 but leaves no error number.
    if (level == g_fail_level && name == g_fail_name) {
        errno = g_fail_errno;
        return -1;
    }
    // The raw system call is needed because calling setsockopt by name would come straight back
    // into this function. syscall() also returns -1 and sets errno on failure, so callers see the
    // usual convention.
    return static_cast<int>(::syscall(SYS_setsockopt, fd, level, name, value, len));
}

namespace {

using qv_test::Fd;
using qv_test::LogCapture;
using ::testing::ElementsAre;

// Clears the record and any injected failure around each test.
class vorn_sys_sockopt : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override {
        // A test may end with a failure still armed, as the TCP_NODELAY one does, so the state is
        // dropped here as well as in SetUp.
        reset();
        vorn::Logger::clear_debug();
    }
    static void reset() {
        g_calls.clear();
        fail(-1, -1, 0);
    }
    static void fail(int level, int name, int err) {
        g_fail_level = level;
        g_fail_name = name;
        g_fail_errno = err;
    }
    // The values of the calls for (level, name), optionally on one descriptor.
    static std::vector<std::string> asked(int level, int name, int fd = -1) {
        std::vector<std::string> v;
        // A negative fd accepts calls on any descriptor. Matches keep their call order and
        // repeats, so an ElementsAre with one value also proves that the option was set exactly
        // once.
        for (const SetCall& c : g_calls)
            if (c.level == level && c.name == name && (fd < 0 || c.fd == fd)) v.push_back(c.value);
        return v;
    }
    // The int as it lies in memory, in the host's byte order; on a little-endian machine 131072
    // (0x20000) gives the bytes 0, 0, 2, 0.
    static std::string int_bytes(int v) {
        return std::string(reinterpret_cast<const char*>(&v), sizeof v);
    }
    // Spells out bytes in a fixed order whatever the host, for values that must be in network
    // order. The cast keeps the bit pattern of values above 127, such as 239.
    static std::string bytes(std::initializer_list<int> v) {
        std::string s;
        for (int b : v) s.push_back(static_cast<char>(b));
        return s;
    }
};

// Send sizes are held between 1 and 262142, while a receive size of 1000000 passes unchanged and
// only the floor of 1 is seen. For the segment size, -3, 10 and 31 become 32, but 0 is let through
// as it is.
TEST_F(vorn_sys_sockopt, SettersAskForTheClampedValues) {
    Fd s(::socket(AF_INET, SOCK_STREAM, 0));
    struct Case {
        int (*setter)(vorn::sys_socket_t, int);
        int level;
        int name;
        int given;
        int passed;
    } cases[] = {
        {vorn::sys_so_set_send_size, SOL_SOCKET, SO_SNDBUF, 1000000, 262142},
        {vorn::sys_so_set_send_size, SOL_SOCKET, SO_SNDBUF, 262143, 262142},
        {vorn::sys_so_set_send_size, SOL_SOCKET, SO_SNDBUF, 262142, 262142},
        {vorn::sys_so_set_send_size, SOL_SOCKET, SO_SNDBUF, 0, 1},
        {vorn::sys_so_set_send_size, SOL_SOCKET, SO_SNDBUF, -5, 1},
        {vorn::sys_so_set_recv_size, SOL_SOCKET, SO_RCVBUF, -5, 1},
        {vorn::sys_so_set_recv_size, SOL_SOCKET, SO_RCVBUF, 0, 1},
        {vorn::sys_so_set_recv_size, SOL_SOCKET, SO_RCVBUF, 1000000, 1000000},
        {vorn::sys_so_set_tcp_maxseg, IPPROTO_TCP, TCP_MAXSEG, 10, 32},
        {vorn::sys_so_set_tcp_maxseg, IPPROTO_TCP, TCP_MAXSEG, 31, 32},
        {vorn::sys_so_set_tcp_maxseg, IPPROTO_TCP, TCP_MAXSEG, -3, 32},
        {vorn::sys_so_set_tcp_maxseg, IPPROTO_TCP, TCP_MAXSEG, 0, 0},
        {vorn::sys_so_set_tcp_maxseg, IPPROTO_TCP, TCP_MAXSEG, 1000, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        // Emptied for each case, since all cases share one socket and ElementsAre would otherwise
        // also see the values of earlier ones.
        g_calls.clear();
        // The result is not looked at: the check is on what was asked for, not on whether the
        // kernel agreed.
        c.setter(s.get(), c.given);
        EXPECT_THAT(asked(c.level, c.name, s.get()), ElementsAre(int_bytes(c.passed)));
    }
    // 0 reaches the system unchanged and is accepted there.
    EXPECT_EQ(0, vorn::sys_so_set_tcp_maxseg(s.get(), 0));
}

// A buffer size of 0 asks for the default of 131072, and any other size given here is passed as it
// is. Each call gives one size and leaves the other at 0, so swapped send and receive arguments
// would show.
TEST_F(vorn_sys_sockopt, OpenersApplyDefaultBuffersReuseAndNodelay) {
    Fd l;
    // Port 0 lets the kernel choose a free port; sys_getsockname reads it back below for the
    // connecting sockets.
    ASSERT_EQ(0, vorn::sys_tcp_server_open(l.out(), 0, true, vorn::SYS_LOCALHOST, 0, 0));
    EXPECT_THAT(asked(SOL_SOCKET, SO_SNDBUF, l.get()), ElementsAre(int_bytes(131072)));
    EXPECT_THAT(asked(SOL_SOCKET, SO_RCVBUF, l.get()), ElementsAre(int_bytes(131072)));
    EXPECT_THAT(asked(SOL_SOCKET, SO_REUSEADDR, l.get()), ElementsAre(int_bytes(1)));
    unsigned int ip = 0;
    unsigned short port = 0;
    ASSERT_EQ(0, vorn::sys_getsockname(l.get(), &ip, &port));

    Fd c;
    ASSERT_EQ(0, vorn::sys_tcp_connect(c.out(), vorn::SYS_LOCALHOST, port, 2000, 0, 5000));
    EXPECT_THAT(asked(SOL_SOCKET, SO_SNDBUF, c.get()), ElementsAre(int_bytes(131072)));
    EXPECT_THAT(asked(SOL_SOCKET, SO_RCVBUF, c.get()), ElementsAre(int_bytes(5000)));
    EXPECT_THAT(asked(IPPROTO_TCP, TCP_NODELAY, c.get()), ElementsAre(int_bytes(1)));

    Fd a;
    // The kernel completes the connection in the listener's queue, so connecting first and
    // accepting afterwards works on one thread.
    ASSERT_EQ(0, vorn::sys_tcp_accept(l.get(), a.out(), nullptr, nullptr));
    EXPECT_THAT(asked(IPPROTO_TCP, TCP_NODELAY, a.get()), ElementsAre(int_bytes(1)));

    Fd async;
    ASSERT_EQ(0, vorn::sys_tcp_connect_async(async.out(), vorn::SYS_LOCALHOST, port, 7000, 0));
    EXPECT_THAT(asked(SOL_SOCKET, SO_SNDBUF, async.get()), ElementsAre(int_bytes(7000)));
    EXPECT_THAT(asked(SOL_SOCKET, SO_RCVBUF, async.get()), ElementsAre(int_bytes(131072)));
    EXPECT_THAT(asked(IPPROTO_TCP, TCP_NODELAY, async.get()), ElementsAre(int_bytes(1)));

    // Without reuse_flag no SO_REUSEADDR is set at all.
    Fd l2;
    ASSERT_EQ(0, vorn::sys_tcp_server_open(l2.out(), 0, false, vorn::SYS_LOCALHOST, 0, 0));
    // The earlier sockets are still open, so l2 has a descriptor number of its own and the
    // SO_REUSEADDR recorded for l cannot match.
    EXPECT_TRUE(asked(SOL_SOCKET, SO_REUSEADDR, l2.get()).empty());
}

TEST_F(vorn_sys_sockopt, FailingBufferSizesAreDebugLinesAndIgnored) {
    // The logger builds the prefix itself, so the expected lines follow its format.
    const std::string prefix = vorn::Logger::to_string(vorn::DEB_APP, std::string());
    __atomic_store_n(&vorn::g_logDebugFlags, static_cast<uint32_t>(vorn::DEB_APP),
                     __ATOMIC_RELAXED);
    {
        // The size given is 0, yet the line must name 131072, the size really asked for.
        fail(SOL_SOCKET, SO_SNDBUF, 105);
        LogCapture log;
        Fd l;
        EXPECT_EQ(0, vorn::sys_tcp_server_open(l.out(), 0, false, vorn::SYS_LOCALHOST, 0, 4096));
        EXPECT_GE(l.get(), 0);
        EXPECT_THAT(log.lines(),
                    ElementsAre(prefix + "set_send_sockopt() failed size: 131072 e:105"));
    }
    {
        fail(SOL_SOCKET, SO_RCVBUF, 105);
        LogCapture log;
        Fd l;
        EXPECT_EQ(0, vorn::sys_tcp_server_open(l.out(), 0, false, vorn::SYS_LOCALHOST, 0, 4096));
        EXPECT_THAT(log.lines(),
                    ElementsAre(prefix + "set_recv_sockopt() failed size: 4096 e:105"));
    }
    // Without the category nothing is written.
    vorn::Logger::clear_debug();
    // SO_RCVBUF is still armed to fail, so the empty log comes from the cleared category and not
    // from a successful call.
    LogCapture log;
    Fd l;
    EXPECT_EQ(0, vorn::sys_tcp_server_open(l.out(), 0, false, vorn::SYS_LOCALHOST, 0, 0));
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(vorn_sys_sockopt, FailingNodelayIsWarnedAndTheConnectionKept) {
    Fd l;
    ASSERT_EQ(0, vorn::sys_tcp_server_open(l.out(), 0, true, vorn::SYS_LOCALHOST, 0, 0));
    unsigned int ip = 0;
    unsigned short port = 0;
    ASSERT_EQ(0, vorn::sys_getsockname(l.get(), &ip, &port));

    // Armed once the listener is open, and left armed for all three ways of getting a connected
    // socket.
    fail(IPPROTO_TCP, TCP_NODELAY, 95);
    LogCapture log(vorn::VORN_LOG_WARN);
    Fd c, a, async;
    ASSERT_EQ(0, vorn::sys_tcp_connect(c.out(), vorn::SYS_LOCALHOST, port, -1, 0, 0));
    // The asynchronous connect has not started yet, so this accept can only get the connection
    // made by c, which the byte sent below relies on.
    ASSERT_EQ(0, vorn::sys_tcp_accept(l.get(), a.out(), nullptr, nullptr));
    ASSERT_EQ(0, vorn::sys_tcp_connect_async(async.out(), vorn::SYS_LOCALHOST, port, 0, 0));
    EXPECT_THAT(log.lines(), ElementsAre("Error setting TCP_NODELAY for connected tcp socket " +
                                             std::to_string(c.get()) + " errno:95",
                                         "Error setting TCP_NODELAY for accepted tcp socket " +
                                             std::to_string(a.get()) + " errno:95",
                                         "Error setting TCP_NODELAY for connected tcp socket " +
                                             std::to_string(async.get()) + " errno:95"));
    // One byte from c to a shows that the connection still carries data after the warning.
    int n = 0;
    EXPECT_EQ(0, vorn::sys_write_socket_complete(c.get(), "x", 1, &n, 2000));
    char got = 0;
    EXPECT_EQ(0, vorn::sys_read_complete(a.get(), &got, 1, &n, 2000));
}

// A failing SO_REUSEADDR closes the new socket and leaves -1; errno 0 at the
// failure is reported as -1.
TEST_F(vorn_sys_sockopt, FailingReuseClosesTheNewSocket) {
    qv_test::TempDir dir;
    const std::string path = (dir.path() / "r.sock").string();
    {
        // Whatever the first log statement opens stays out of the counts.
        LogCapture warm;
        VORN_ERROR("warm-up");
    }
    for (int err : {22, 0}) {
        SCOPED_TRACE(err);
        // An errno of 22 comes back as 22, while 0 must become -1 so that a failure is never
        // reported as success.
        const int result = err != 0 ? err : -1;
        const std::string e = std::to_string(result);
        fail(SOL_SOCKET, SO_REUSEADDR, err);
        const int before = qv_test::open_fd_count();
        LogCapture log(vorn::VORN_LOG_ERROR);

        // 77 is a marker that shows the opener really wrote -1. It is put back before each call
        // because the previous one left -1 behind.
        vorn::sys_socket_t s = 77;
        EXPECT_EQ(result, vorn::sys_tcp_server_open(&s, 0, true, 0, 0, 0));
        EXPECT_EQ(-1, s);
        s = 77;
        EXPECT_EQ(result, vorn::sys_udp_open(&s, 0, true));
        EXPECT_EQ(-1, s);
        s = 77;
        EXPECT_EQ(result, vorn::sys_udp_bind(&s, vorn::SYS_LOCALHOST, 0, true));
        EXPECT_EQ(-1, s);
        s = 77;
        EXPECT_EQ(result, vorn::sys_unix_server_open(&s, path.c_str(), true));
        EXPECT_EQ(-1, s);
        unsigned short port = 5;
        EXPECT_EQ(result, vorn::allocate_ephemeral_port(&port));
        // Unlike the socket variables, the port keeps the caller's value on failure.
        EXPECT_EQ(5, port);
        vorn::sys_socket_t s2 = 78;
        s = 77;
        EXPECT_EQ(result, vorn::sys_tcp_pipe_open(&s, &s2, true));
        EXPECT_EQ(-1, s);
        EXPECT_EQ(-1, s2);

        EXPECT_EQ(before, qv_test::open_fd_count());
        // Six calls give eight lines: allocate_ephemeral_port and sys_tcp_pipe_open each add a
        // line of their own after that of the server open they use. The texts are matched exactly,
        // including the function names they carry.
        EXPECT_THAT(log.lines(),
                    ElementsAre("sys_tcp_server_open() SO_REUSEADDR errno:" + e,
                                "sys_udp_open() SO_REUSEADDR errno:" + e,
                                "sys_udp_open SO_REUSEADDR errno:" + e,
                                "sys_tcp_server_open() SO_REUSEADDR errno:" + e,
                                "sys_tcp_server_open() SO_REUSEADDR errno:" + e,
                                "sys_tcp_server_open() in allocate_ephemeral errno:" + e,
                                "sys_tcp_server_open() SO_REUSEADDR errno:" + e,
                                "sys_tcp_server_open() in sys_tcp_pipe_open errno:" + e));
    }
}

TEST_F(vorn_sys_sockopt, MulticastOptionsInNetworkOrderAndOneByteTtl) {
    Fd s;
    ASSERT_EQ(0, vorn::sys_udp_open(s.out(), 0, false));
    // Only the low byte is passed on: 257 is 256 + 1, so the system is asked for 1.
    vorn::sys_so_set_ttl(s.get(), 257);
    vorn::sys_so_set_ttl(s.get(), 0);
    EXPECT_THAT(asked(IPPROTO_IP, IP_MULTICAST_TTL, s.get()), ElementsAre(bytes({1}), bytes({0})));
    vorn::sys_so_set_mcast_if(s.get(), vorn::SYS_LOCALHOST);
    EXPECT_THAT(asked(IPPROTO_IP, IP_MULTICAST_IF, s.get()), ElementsAre(bytes({127, 0, 0, 1})));
    vorn::sys_so_set_timestamp(s.get());
    EXPECT_THAT(asked(SOL_SOCKET, SO_TIMESTAMP, s.get()), ElementsAre(int_bytes(1)));

    // Membership requests carry group then interface; a failure is logged
    // with both, the descriptor and the error, and errno 0 gives -1.
    const std::string fd = std::to_string(s.get());
    LogCapture log(vorn::VORN_LOG_ERROR);
    fail(IPPROTO_IP, IP_ADD_MEMBERSHIP, 98);
    EXPECT_EQ(98, vorn::sys_mcast_join(s.get(), 0xEFFF4D03u, vorn::SYS_LOCALHOST));
    // Arming the drop replaces the armed join. The line logged for it shows the raw errno 0,
    // although the function returns -1.
    fail(IPPROTO_IP, IP_DROP_MEMBERSHIP, 0);
    EXPECT_EQ(-1, vorn::sys_mcast_unjoin(s.get(), 0xEFFF4D03u, vorn::SYS_LOCALHOST));
    EXPECT_THAT(asked(IPPROTO_IP, IP_ADD_MEMBERSHIP, s.get()),
                ElementsAre(bytes({239, 255, 77, 3, 127, 0, 0, 1})));
    EXPECT_THAT(asked(IPPROTO_IP, IP_DROP_MEMBERSHIP, s.get()),
                ElementsAre(bytes({239, 255, 77, 3, 127, 0, 0, 1})));
    EXPECT_THAT(
        log.lines(),
        ElementsAre("sys_mcast_join() join 239.255.77.3-127.0.0.1 fd=" + fd + "errno:98",
                    "sys_mcast_unjoin() unjoin 239.255.77.3-127.0.0.1 fd=" + fd + "errno:0"));
}

}  // namespace
