// Self-test of the scripted HTTP server used by the HTTP client tests: a raw
// loopback client checks that scripts play in accept order, that requests
// are recorded whole, that a reset arrives as a reset, and that the TLS
// modes present certificates that do or do not verify against ca_file().
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "qv_http_script_server.h"

namespace {

using qv_test::HttpScriptServer;

int connect_to(unsigned short port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    EXPECT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
    return fd;
}

// Reads until end of stream; errno of a failed read in *err.
std::string read_all(int fd, int* err = nullptr) {
    std::string out;
    char buf[1024];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && err != nullptr) *err = errno;
        if (n <= 0) return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

TEST(HttpScriptServer, PlaysScriptsInAcceptOrderAndRecordsWholeRequests) {
    HttpScriptServer server;
    const std::string rsp = HttpScriptServer::response("HTTP/1.1 200 OK", {"X-A: 1"}, "hello");
    server.on_connection().respond(rsp).close();
    server.on_connection().read_request().send("HTTP/1.0 204 No Content\r\n\r\n", 5, 10).close();
    server.start();

    const std::string post = "POST /a HTTP/1.1\r\nHost: x\r\ncontent-length: 4\r\n\r\nbody";
    int fd = connect_to(server.port());
    ASSERT_EQ(static_cast<ssize_t>(post.size() - 2), ::send(fd, post.data(), post.size() - 2, 0));
    ::usleep(20000);
    ASSERT_EQ(2, ::send(fd, post.data() + post.size() - 2, 2, 0));
    EXPECT_EQ("HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 5\r\n\r\nhello", read_all(fd));
    ::close(fd);

    fd = connect_to(server.port());
    const std::string get = "GET / HTTP/1.0\r\n\r\n";
    ::send(fd, get.data(), get.size(), 0);
    EXPECT_EQ("HTTP/1.0 204 No Content\r\n\r\n", read_all(fd));
    ::close(fd);

    fd = connect_to(server.port());  // beyond the scripts: closed at once
    EXPECT_EQ("", read_all(fd));
    ::close(fd);

    server.stop();
    EXPECT_EQ(3, server.accept_count());
    EXPECT_EQ((std::vector<std::string>{post, get}), server.requests());
}

TEST(HttpScriptServer, ResetArrivesAsConnectionReset) {
    HttpScriptServer server;
    server.on_connection().read_request().send("HTTP/1.1 200 OK\r\n").reset();
    server.start();
    int fd = connect_to(server.port());
    const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    ::send(fd, get.data(), get.size(), 0);
    int err = 0;
    read_all(fd, &err);
    EXPECT_EQ(ECONNRESET, err);
    ::close(fd);
}

// Outcome of a verifying TLS handshake with 127.0.0.1 as the expected name.
bool handshake_verifies(HttpScriptServer::Tls mode) {
    HttpScriptServer server(mode);
    server.on_connection().read_request();
    server.start();
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    EXPECT_EQ(1, SSL_CTX_load_verify_locations(ctx, server.ca_file().c_str(), nullptr));
    SSL* ssl = SSL_new(ctx);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
    int fd = connect_to(server.port());
    SSL_set_fd(ssl, fd);
    bool ok = SSL_connect(ssl) == 1;
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
    return ok;
}

TEST(HttpScriptServer, TlsCertificatesVerifyOnlyWhenTrustedAndNamed) {
    EXPECT_TRUE(handshake_verifies(HttpScriptServer::Tls::Trusted));
    EXPECT_FALSE(handshake_verifies(HttpScriptServer::Tls::WrongHost));
    EXPECT_FALSE(handshake_verifies(HttpScriptServer::Tls::Untrusted));
}

}  // namespace
