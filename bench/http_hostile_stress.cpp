// Hostile clients against the HTTP server connection, in one process on
// loopback: the server's resident memory before and after, and whether an
// ordinary client is still served.
//
// One Selector2 loop accepts and runs every server connection; the clients
// are non-blocking sockets driven by a second thread.
// The clients, all at once for the run time:
//  - pipeliner: one request the server leaves unanswered (a busy worker),
//    then pipelined requests pushed as fast as the server takes them;
//  - unread: clients that pipeline "GET /big" (1 MiB answers) and never read;
//  - chunk: clients that announce a chunk of 0x7fffffff bytes and push data;
//  - trickle: clients that send one byte of a request head every 500 ms.
// Usage: http_hostile_stress [seconds (6)] [scale (1)] [clients (puct)]; the
// scale multiplies the amounts pushed (1: 100 MiB pipelined, 2 x 250 big
// requests, 3 x 100 MB of chunk data, 50 tricklers); the letters choose the
// pipeliner, unread, chunk and trickle clients.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "vorn/loop/vorn_Selector2.h"
#include "vorn/server/vorn_HttpServerConnection.h"

namespace {

using Clock = std::chrono::steady_clock;

// Resident and peak resident memory of this process, in KiB.
long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n + 1);
    return -1;
}

void print_memory(const char* when) {
    std::printf("%-28s VmRSS %8ld KiB   VmHWM %8ld KiB\n", when, status_kib("VmRSS"),
                status_kib("VmHWM"));
    std::fflush(stdout);
}

// "/hold" is never answered (a handler still at work), "/big" gets 1 MiB,
// anything else "OK\n". The read time-out is short so that tricklers meet
// their deadline within the run.
class StressConnection : public vorn::HttpServerConnection {
public:
    StressConnection() { read_timeout(2); }

protected:
    void on_request(const vorn::HttpRequest2& req) override {
        const std::string path = req.url().relative_path();
        if (path == "/hold") return;
        vorn::HttpResponse2 rsp;
        if (path == "/big") {
            static const std::string big(1u << 20, 'b');
            send(rsp, big.data(), big.size(), vorn::HTTPCONTENTSTATUS_COMPLETE);
        } else {
            send(rsp, "OK\n", 3, vorn::HTTPCONTENTSTATUS_COMPLETE);
        }
    }
};

class Acceptor {
public:
    Acceptor(vorn::Selector2* loop, int listener) : m_loop(loop), m_sock(this, listener, loop) {
        ::fcntl(listener, F_SETFL, O_NONBLOCK);
        m_sock.set_read(&Acceptor::on_accept, nullptr);
    }
    ~Acceptor() {
        for (auto& c : m_live) delete c.second;
    }
    size_t live() const { return m_live.size(); }
    // Bytes the live connections hold unparsed and unsent.
    size_t buffered(bool reads) const {
        size_t n = 0;
        for (const auto& c : m_live)
            n += reads ? c.second->read_buffer_size() : c.second->write_buffer_size();
        return n;
    }

private:
    void on_accept(vorn::sys_time_t, void*) {
        int fd;
        while ((fd = ::accept4(m_sock, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
            StressConnection* c = new StressConnection();
            const unsigned id = ++m_last_id;
            if (c->server_setup(m_loop, fd, &Acceptor::on_closed, id, this) != 0) {
                delete c;
                continue;
            }
            m_live[id] = c;
        }
    }
    static void on_closed(unsigned id, void* closure) {
        Acceptor* self = static_cast<Acceptor*>(closure);
        const auto it = self->m_live.find(id);
        if (it == self->m_live.end()) return;
        self->m_loop->deferred_delete(it->second, "stress connection", __FILE__, __LINE__);
        self->m_live.erase(it);
    }

    vorn::Selector2* m_loop;
    vorn::Selector2::Socket<Acceptor> m_sock;
    unsigned m_last_id = 0;
    std::unordered_map<unsigned, StressConnection*> m_live;
};

int connect_to(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));  // in progress
    return fd;
}

// A hostile client: what it sends first, then what it repeats up to a limit
// (none when empty), and whether it drains what it receives.
struct Client {
    int fd = -1;
    std::string first;
    size_t first_sent = 0;
    std::string unit;
    size_t pushed = 0;
    size_t limit = 0;
    bool trickle = false;
    bool ended = false;  // the server closed it
    Clock::time_point next_trickle;

    // Sends what it can without blocking.
    void step(Clock::time_point now) {
        if (ended) return;
        char probe;
        const ssize_t r = ::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN)) {
            ended = true;
            return;
        }
        if (trickle) {
            if (now < next_trickle || first_sent == first.size()) return;
            if (::send(fd, first.data() + first_sent, 1, MSG_NOSIGNAL) == 1) ++first_sent;
            next_trickle = now + std::chrono::milliseconds(500);
            return;
        }
        while (first_sent < first.size()) {
            const ssize_t n = ::send(fd, first.data() + first_sent, first.size() - first_sent,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0) return;
            first_sent += static_cast<size_t>(n);
        }
        while (pushed < limit && !unit.empty()) {
            const ssize_t n = ::send(fd, unit.data(), unit.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0) return;
            pushed += static_cast<size_t>(n);
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 6;
    const double scale = argc > 2 ? std::atof(argv[2]) : 1.0;
    const std::string which = argc > 3 ? argv[3] : "puct";
    const auto use = [&which](char c) { return which.find(c) != std::string::npos; };

    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof(a);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        ::listen(listener, 1024) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &alen) != 0) {
        std::perror("loopback listener");
        return 1;
    }
    const unsigned short port = ntohs(a.sin_port);
    vorn::Selector2 loop;
    Acceptor acceptor(&loop, listener);
    int code = 0;
    const auto run = [&](std::chrono::milliseconds ms) {
        const auto end = Clock::now() + ms;
        while (Clock::now() < end) loop.dispatch(5, &code);
    };
    run(std::chrono::milliseconds(100));
    print_memory("before");

    const std::string get = "GET /x HTTP/1.1\r\nHost: h\r\n\r\n";
    const std::string big = "GET /big HTTP/1.1\r\nHost: h\r\n\r\n";
    std::string gets;
    for (int i = 0; i < 1024; ++i) gets += get;
    std::vector<Client> clients;
    if (use('p')) {
        Client c;
        c.first = "GET /hold HTTP/1.1\r\nHost: h\r\n\r\n";
        c.unit = gets;
        c.limit = static_cast<size_t>(100.0 * scale * (1u << 20));
        clients.push_back(c);
    }
    const int big_count = static_cast<int>(250 * scale);
    for (int k = 0; k < (use('u') ? 2 : 0); ++k) {
        Client c;
        for (int i = 0; i < big_count; ++i) c.first += big;
        clients.push_back(c);
    }
    for (int k = 0; k < (use('c') ? 3 : 0); ++k) {
        Client c;
        c.first = "POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n7fffffff\r\n";
        c.unit = std::string(65536, 'c');
        c.limit = static_cast<size_t>(100.0 * scale * 1000 * 1000);
        clients.push_back(c);
    }
    const int tricklers = use('t') ? static_cast<int>(50 * scale) : 0;
    for (int k = 0; k < tricklers; ++k) {
        Client c;
        c.first = "GET /slow HTTP/1.1\r\nHost: h\r\nX-Pad: " + std::string(64, 'p') + "\r\n\r\n";
        c.trickle = true;
        clients.push_back(c);
    }
    for (Client& c : clients) c.fd = connect_to(port);

    // The clients push from a thread of their own, as remote peers would;
    // the server loop runs on this one.
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    std::thread pusher([&clients, end] {
        while (Clock::now() < end) {
            const auto now = Clock::now();
            for (Client& c : clients) c.step(now);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    while (Clock::now() < end) loop.dispatch(2, &code);
    pusher.join();
    print_memory("after hostile clients");

    size_t pipelined = 0, chunk_data = 0;
    int trickle_closed = 0;
    for (const Client& c : clients) {
        if (c.trickle && c.ended) ++trickle_closed;
        if (!c.trickle && c.limit != 0 && c.first[0] == 'G') pipelined += c.pushed;
        if (!c.trickle && c.limit != 0 && c.first[0] == 'P') chunk_data += c.pushed;
    }
    std::printf("pipelined bytes the server took behind /hold: %zu\n", pipelined);
    std::printf("chunk data bytes the server took after 7fffffff: %zu\n", chunk_data);
    std::printf("trickling heads closed by the server: %d of %d\n", trickle_closed, tricklers);
    std::printf("server connections still open: %zu\n", acceptor.live());
    std::printf("server buffers: %zu bytes unparsed, %zu bytes unsent\n", acceptor.buffered(true),
                acceptor.buffered(false));

    // An ordinary client, while the hostile ones are still connected.
    const int fd = connect_to(port);
    std::string answer;
    bool sent = false;
    const auto limit = Clock::now() + std::chrono::seconds(3);
    while (Clock::now() < limit && answer.find("OK\n") == std::string::npos) {
        if (!sent) sent = ::send(fd, get.data(), get.size(), MSG_NOSIGNAL) > 0;
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT)) > 0)
            answer.append(buf, static_cast<size_t>(n));
        loop.dispatch(2, &code);
    }
    const bool served = answer.compare(0, 15, "HTTP/1.1 200 OK") == 0;
    std::printf("another client served: %s\n", served ? "yes" : "no");
    print_memory("at the end");
    ::close(fd);
    for (Client& c : clients) ::close(c.fd);
    run(std::chrono::milliseconds(200));
    return served ? 0 : 1;
}
