// The deadline-bound TCP client against loopback peers.
#include "private/session/BlockingTcpClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "qv_log_capture.h"
#include "qv_socket_test_util.h"
#include "qv_tcp_peer.h"

using qv_test::TcpPeer;
using Tervane::Quillora::BlockingTcpClient;
using Tervane::Quillora::Error;

namespace {

// Drives the client through connect, write and read_until against a loopback peer scripted by each
// test, and checks the returned Error together with its text. Where a peer is used, its handler is
// set first, then the peer is started, and then the client connects to peer.host_port(). The
// handler plays the server's half of the exchange, and its return ends the connection, which the
// end-of-file case relies on. LONG bounds steps that should finish by themselves, so a hang
// becomes a failure; SHORT is for the one read that has to run into its deadline.
const boost::posix_time::time_duration LONG = boost::posix_time::seconds(10);
const boost::posix_time::time_duration SHORT = boost::posix_time::milliseconds(300);

}  // namespace

TEST(BlockingTcpClient, HostWithoutPortIsRefusedAtOnce) {
    BlockingTcpClient c;
    EXPECT_EQ(Error(Error::ZQ_E_INVAL, "No port found in host localhost"),
              c.connect("localhost", LONG));
}

TEST(BlockingTcpClient, ThirdPartOfTheHostIsIgnoredAndReplyMayComeInPieces) {
    TcpPeer peer;
    peer.on_connection([&](int fd) {
        EXPECT_EQ("{\"q\":1}", peer.read_until(fd));
        // The reply is split before its delimiter, with a pause between the halves, so the first
        // read cannot complete it and read_until has to keep what it has and read on.
        TcpPeer::send_all(fd, "{\"a\":");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        TcpPeer::send_all(fd, "2}tail");
        TcpPeer::wait_closed(fd);
    });
    peer.start();
    BlockingTcpClient c;
    ASSERT_EQ(Error::NoError, c.connect(peer.host_port() + ":extra", LONG));
    ASSERT_EQ(Error::NoError, c.write("{\"q\":1}", LONG));
    std::string reply;
    ASSERT_EQ(Error::NoError, c.read_until('}', LONG, reply));
    // Whatever came behind the delimiter in the same reads is handed out too.
    EXPECT_TRUE(reply == "{\"a\":2}tail" || reply == "{\"a\":2}") << reply;
    EXPECT_EQ(Error::NoError, c.write("", LONG));
}

TEST(BlockingTcpClient, SilentPeerTimesOutAndTheSocketStaysClosed) {
    TcpPeer peer;
    peer.on_connection([](int fd) { TcpPeer::wait_closed(fd); });
    peer.start();
    BlockingTcpClient c;
    ASSERT_EQ(Error::NoError, c.connect(peer.host_port(), LONG));
    std::string reply = "x";
    qv_test::LogCapture log;
    // reply starts as "x" so that the later check for "" proves a failed read clears the caller's
    // string. SHORT is 300 ms, the figure the logged time-out line must carry.
    const Error e = c.read_until('}', SHORT, reply);
    EXPECT_EQ(Error(Error::ZQ_E_NO_CONN, "Unable to read from socket: Operation canceled"), e);
    // The cause, on its own line just before: the peer and the time-out.
    const std::vector<std::string> lines = log.snapshot();
    EXPECT_NE(lines.end(),
              std::find(lines.begin(), lines.end(),
                        "Reading from " + peer.host_port() + " timed out after 300 ms"));
    EXPECT_EQ("", reply);
    // The time-out has closed the socket, so even a write with a generous deadline fails. Only the
    // prefix is compared, because the rest of the text comes from the system error.
    const Error w = c.write("more", LONG);
    EXPECT_EQ(Error::ZQ_E_NO_CONN, w.code());
    EXPECT_EQ(0u, w.description().rfind("Unable to write to socket: ", 0)) << w.description();
}

TEST(BlockingTcpClient, PeerClosingBeforeTheDelimiterIsEndOfFile) {
    TcpPeer peer;
    peer.on_connection([](int fd) { TcpPeer::send_all(fd, "{\"half\":"); });
    peer.start();
    BlockingTcpClient c;
    ASSERT_EQ(Error::NoError, c.connect(peer.host_port(), LONG));
    std::string reply;
    EXPECT_EQ(Error(Error::ZQ_E_NO_CONN, "Unable to read from socket: End of file"),
              c.read_until('}', LONG, reply));
    EXPECT_EQ("", reply);
}

TEST(BlockingTcpClient, ReplyWithoutDelimiterBeyondTheCapFails) {
    TcpPeer peer;
    peer.on_connection([](int fd) {
        // The cap is 65536 bytes, as the expected text shows, so 69632 bytes without a '}' are
        // sure to pass it.
        TcpPeer::send_all(fd, std::string(BlockingTcpClient::MAX_INPUT_BYTES + 4096, 'x'));
        TcpPeer::wait_closed(fd);
    });
    peer.start();
    BlockingTcpClient c;
    ASSERT_EQ(Error::NoError, c.connect(peer.host_port(), LONG));
    std::string reply;
    EXPECT_EQ(Error(Error::ZQ_E_NO_CONN, "Unable to read from socket: no '}' within 65536 bytes"),
              c.read_until('}', LONG, reply));
    EXPECT_EQ("", reply);
}

TEST(BlockingTcpClient, ConnectFailures) {
    // The listener is a temporary and is gone at the end of its statement. Its port was free a
    // moment ago and now has nobody listening, so a connect to it is refused at once.
    unsigned short closed_port;
    { closed_port = qv_test::LoopbackListener().port(); }
    BlockingTcpClient refused;
    const std::string host = "127.0.0.1:" + std::to_string(closed_port);
    EXPECT_EQ(Error(Error::ZQ_E_NO_CONN, "Unable to connect to " + host + ": Connection refused"),
              refused.connect(host, LONG));

    // An unknown service name fails in the resolver without any lookup on
    // the network.
    BlockingTcpClient unresolved;
    const Error e = unresolved.connect("127.0.0.1:no-such-service-name", LONG);
    EXPECT_EQ(Error::ZQ_E_NO_CONN, e.code());
    EXPECT_EQ(0u, e.description().rfind(
                      "Unable to connect to 127.0.0.1:no-such-service-name: resolve", 0))
        << e.description();
}

TEST(BlockingTcpClient, DestroyedRightAfterConstruction) { BlockingTcpClient c; }

// The client's connection is its own: a program the process starts does not
// hold it.
TEST(BlockingTcpClient, ConnectionIsCloseOnExec) {
    TcpPeer peer;
    peer.on_connection([&](int fd) { TcpPeer::wait_closed(fd); });
    peer.start();
    BlockingTcpClient c;
    ASSERT_EQ(Error::NoError, c.connect(peer.host_port(), LONG));
    EXPECT_TRUE(qv_test::inheritable_sockets_and_pipes(peer.port()).empty());
}
