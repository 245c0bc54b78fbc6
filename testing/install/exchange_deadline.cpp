// The own-socket client's whole-exchange deadline, from the installed
// library: a server of this program's own on 127.0.0.1 streams a chunked
// response body without end, as fast as the client takes it, so the client
// always has more to read (one-byte chunks with long extensions keep the
// body small). With a 2 s deadline the request must fail as a timed-out wait
// (110) well within 20 s. Prints one line; returns 0 when the deadline held.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "vorn/http/vorn_HttpClient3.h"

namespace {

// Accepts one connection, reads the request head and streams a body until
// the client closes or 60 s have passed.
void stream_without_end(int listener) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return;
    const int conn = ::accept(listener, nullptr, nullptr);
    if (conn < 0) return;
    std::string head;
    char buf[4096];
    ssize_t n;
    while (head.find("\r\n\r\n") == std::string::npos && (n = ::read(conn, buf, sizeof buf)) > 0)
        head.append(buf, static_cast<size_t>(n));
    const std::string start = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string chunk = "1;x=" + std::string(2000, 'x') + "\r\ne\r\n";
    const auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    if (::send(conn, start.data(), start.size(), MSG_NOSIGNAL) >= 0) {
        while (std::chrono::steady_clock::now() < stop &&
               ::send(conn, chunk.data(), chunk.size(), MSG_NOSIGNAL) >= 0) {
        }
    }
    ::close(conn);
}

}  // namespace

int main() {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 4) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::printf("exchange deadline: cannot listen on 127.0.0.1\n");
        return 1;
    }
    std::thread server(stream_without_end, listener);

    vorn::HttpClient3 client;
    client.set_exchange_deadline(2);
    vorn::HttpRequest2 request;
    request.url().reset("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/endless");
    vorn::HttpResponse2 response;
    const auto start = std::chrono::steady_clock::now();
    const int rc = client.send_request(response, request, 30);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    client.close_connection();
    server.join();
    ::close(listener);
    std::printf("exchange deadline: result %d, status %d, reason %s, after %lld ms\n", rc,
                static_cast<int>(response.status()), response.reason().c_str(),
                static_cast<long long>(ms));
    return rc == 110 && ms < 20000 ? 0 : 1;
}
