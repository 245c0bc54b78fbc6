// The own-socket client's connection against the scripted server: printers,
// connect counting, failed connects, a reconnect to the socket's own peer, a
// closed peer reading as end of stream, and writes to a vanished peer
// reporting an error instead of a signal.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "qv_http_script_server.h"
#include "vorn/http/detail/vorn_HttpClientSocket.h"

namespace {

using qv_test::HttpScriptServer;
using vorn::detail::HttpClientSocket;
using vorn::detail::PeerAddress;
using vorn::detail::SuccessFailureCounter;

template <typename T>
std::string socket_printed(const T& v) {
    std::ostringstream os;
    os << v;
    return os.str();
}

TEST(HttpClientSocket, Printers) {
    PeerAddress peer;
    EXPECT_EQ("{hostname:, ip address:0.0.0.0}", socket_printed(peer));
    ASSERT_EQ(0, vorn::detail::sys_parse_ip_port(&peer, "127.0.0.1", 80));
    EXPECT_EQ("{hostname:127.0.0.1, ip address:127.0.0.1:80}", socket_printed(peer));
    ASSERT_EQ(0, vorn::detail::sys_parse_ip_port(&peer, "127.0.0.1:8080", 80));
    EXPECT_EQ(8080, peer.ip().port);
    EXPECT_NE(0, vorn::detail::sys_parse_ip_port(&peer, "127.0.0.1:no-such-service-qv", 80));
    EXPECT_EQ("127.0.0.1:8080", peer.host());  // left as it was

    SuccessFailureCounter c("connect calls");
    for (int i = 0; i < 3; ++i) c.increment_success_count();
    c.increment_failure_count();
    EXPECT_EQ("connect calls\n     success: 3\n      failed: 1\n       total: 4",
              socket_printed(c));
}

TEST(HttpClientSocket, ConnectReadCloseAndCounters) {
    HttpScriptServer server;
    server.on_connection().send("hi").close();
    server.start();
    PeerAddress peer;
    ASSERT_EQ(0, vorn::detail::sys_parse_ip_port(&peer, server.host_port(), 80));
    HttpClientSocket sock;
    sock.close();  // closed: nothing happens
    ASSERT_EQ(0, sock.connect(peer, 2000));
    EXPECT_FALSE(sock.is_closed());
    EXPECT_EQ(server.host_port(), sock.peer_address().host());
    EXPECT_EQ(0, sock.write_complete("", 0, 1000));

    std::string got;
    char buf[16];
    int n = 0, err = 0;
    while ((err = sock.poll_for_read(2000)) == 0 && (err = sock.read(buf, sizeof buf, &n)) == 0)
        got.append(buf, n);
    EXPECT_EQ("hi", got);
    EXPECT_EQ(32, err);  // end of stream after a readable poll
    EXPECT_EQ(0, n);

    // A refused connect ends closed with an empty peer and counts a failure.
    PeerAddress dead;
    ASSERT_EQ(0, vorn::detail::sys_parse_ip_port(&dead, "127.0.0.1:1", 80));
    EXPECT_NE(0, sock.connect(dead, 2000));
    EXPECT_TRUE(sock.is_closed());
    EXPECT_EQ("", sock.peer_address().host());
    EXPECT_EQ(1, sock.connect_counter().get_success_count());
    EXPECT_EQ(1, sock.connect_counter().get_failure_count());
    // connect_impl, public as declared, connects without counting.
    EXPECT_NE(0, sock.connect_impl(dead, 2000));
    EXPECT_TRUE(sock.is_closed());
    EXPECT_EQ(2, sock.connect_counter().get_total_count());
}

// The peer given may be the socket's own (a reconnect to where it was
// connected): the close that starts the connect must not clear it first.
TEST(HttpClientSocket, ConnectGivenItsOwnPeerReconnectsToIt) {
    HttpScriptServer server;
    server.on_connection().close();
    server.on_connection().send("again").close();
    server.start();
    PeerAddress peer;
    ASSERT_EQ(0, vorn::detail::sys_parse_ip_port(&peer, server.host_port(), 80));
    HttpClientSocket sock;
    ASSERT_EQ(0, sock.connect(peer, 2000));
    ASSERT_EQ(0, sock.connect(sock.peer_address(), 2000));
    EXPECT_EQ(server.host_port(), sock.peer_address().host());
    std::string got;
    char buf[16];
    int n = 0;
    while (sock.poll_for_read(2000) == 0 && sock.read(buf, sizeof buf, &n) == 0) got.append(buf, n);
    EXPECT_EQ("again", got);
}

TEST(HttpClientSocket, WriteToResetPeerReportsErrorWithoutSignal) {
    HttpScriptServer server;
    // The reset comes once the client's request is in: one made on accept
    // may reach a client whose connect has not completed yet.
    server.on_connection().read_request().reset();
    server.start();
    PeerAddress peer;
    ASSERT_EQ(0, vorn::detail::sys_parse_ip_port(&peer, server.host_port(), 80));
    HttpClientSocket sock;
    ASSERT_EQ(0, sock.connect(peer, 2000));
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(0, sock.write_complete(request.data(), static_cast<int>(request.size()), 1000));
    ASSERT_EQ(0, sock.poll_for_read(5000));  // the reset has arrived
    const std::string data(4096, 'x');
    int err = 0;
    for (int i = 0; i < 5 && err == 0; ++i)
        err = sock.write_complete(data.data(), static_cast<int>(data.size()), 1000);
    EXPECT_TRUE(err == 32 || err == 104) << err;
    // Once the reset is reported, a write fails with a broken pipe, which
    // raises SIGPIPE unless the write suppresses it.
    EXPECT_EQ(32, sock.write_complete(data.data(), static_cast<int>(data.size()), 1000));
}

}  // namespace
