// Requests through the HTTP connection pool against a loopback keep-alive
// server, with 1 and 16 requests in flight: requests per second (items/s)
// and request latency (p50, p99, microseconds). The pool's loop runs on the
// benchmark thread. The floor is a raw blocking keep-alive client on the
// same server (write the request, read the fixed-size response), with 1 and
// 16 threads each holding one connection.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vorn/http/vorn_HttpConnectionPool.h"

namespace {

constexpr size_t kRequests = 4000;  // per timed run
// The body is 16 bytes, matching Content-Length. The whole response is 55 bytes, and the raw
// client relies on that fixed size to know when an answer is complete.
const std::string kResponse = "HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\n0123456789abcdef";

uint64_t now_ns() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Sorts lat in place, so the order of arrival is lost. With 4000 samples p50 is element 2000 and
// p99 element 3960; dividing by 1000 turns nanoseconds into microseconds.
void report(benchmark::State& state, std::vector<uint64_t>& lat) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRequests));
    if (lat.empty()) return;
    std::sort(lat.begin(), lat.end());
    state.counters["p50_us"] = static_cast<double>(lat[lat.size() / 2]) / 1000.0;
    state.counters["p99_us"] = static_cast<double>(lat[lat.size() * 99 / 100]) / 1000.0;
}

// Keep-alive server on 127.0.0.1: one thread per connection answers every
// request head (GET, no body) with kResponse.
class KeepAliveServer {
public:
    KeepAliveServer() {
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        // The port stays zero, so the kernel picks a free one; getsockname below reads it back for
        // port().
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        ::listen(m_listen, 64);
        socklen_t len = sizeof(a);
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        // Started last, once the socket listens and m_port is set, since the thread uses the
        // members at once.
        m_acceptor = std::thread([this] { accept_loop(); });
    }
    // The acceptor is joined before the workers because it is what appends to m_workers; after
    // that join the vector can be walked without a lock.
    ~KeepAliveServer() {
        m_stop = true;
        m_acceptor.join();
        ::close(m_listen);
        for (std::thread& t : m_workers) t.join();
    }
    unsigned short port() const { return m_port; }

private:
    void accept_loop() {
        while (!m_stop) {
            pollfd p{m_listen, POLLIN, 0};
            // The 20 ms time-out bounds how long a quiet listener delays noticing m_stop.
            if (::poll(&p, 1, 20) <= 0) continue;
            const int fd = ::accept(m_listen, nullptr, nullptr);
            if (fd < 0) continue;
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            m_workers.emplace_back([this, fd] { serve(fd); });
        }
    }
    void serve(int fd) {
        // Kept across reads: a head may arrive in pieces, and one read may hold several heads.
        std::string in;
        char buf[4096];
        while (!m_stop) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const ssize_t n = ::read(fd, buf, sizeof(buf));
            if (n <= 0) break;
            in.append(buf, static_cast<size_t>(n));
            size_t end;
            while ((end = in.find("\r\n\r\n")) != std::string::npos) {
                // Drops the head and its four-byte terminator, leaving the start of a following
                // request for the next search.
                in.erase(0, end + 4);
                if (::send(fd, kResponse.data(), kResponse.size(), MSG_NOSIGNAL) < 0) break;
            }
        }
        ::close(fd);
    }

    int m_listen = -1;
    unsigned short m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_acceptor;
    std::vector<std::thread> m_workers;
};

// Started on first use and shared by both benchmarks, so pool and floor are measured against the
// same server and port.
KeepAliveServer& server() {
    static KeepAliveServer s;
    return s;
}

// One request in flight per driver: the next one starts when the last ends.
class Driver : public vorn::HttpConnectionPool::ResponseDelegate {
public:
    Driver(vorn::HttpConnectionPool& pool, const std::string& url)
        : m_client(pool.create_client(this)) {
        m_req.url().reset(url);
    }
    ~Driver() override { m_client->decrement_reference(); }
    void start(size_t* left, std::vector<uint64_t>* lat) {
        m_left = left;
        m_lat = lat;
        send();
    }
    // Runs inside loop.dispatch and sends the next request from there, which keeps the number in
    // flight constant until the shared count reaches zero.
    void on_response(vorn::HttpConnectionPool::Client&) override {
        m_lat->push_back(now_ns() - m_sent_at);
        if (*m_left > 0) send();
    }

private:
    // Callers check that *m_left is above zero first; the count is unsigned and would wrap. It
    // needs no lock, as all drivers run on the loop's thread.
    void send() {
        --*m_left;
        m_sent_at = now_ns();
        m_client->send_header(m_req, vorn::HTTPCONTENTSTATUS_COMPLETE);
    }
    vorn::HttpConnectionPool::Client* m_client;
    vorn::HttpRequest2 m_req;
    size_t* m_left = nullptr;
    std::vector<uint64_t>* m_lat = nullptr;
    // One timestamp is enough because a driver has a single request outstanding.
    uint64_t m_sent_at = 0;
};

void BM_Pool(benchmark::State& state) {
    const size_t inflight = static_cast<size_t>(state.range(0));
    const std::string url = "http://127.0.0.1:" + std::to_string(server().port()) + "/";
    vorn::Selector2 loop;
    std::vector<uint64_t> lat;
    lat.reserve(kRequests * 4);
    {
        // The inner block ends the pool before the loop it was built on.
        vorn::HttpConnectionPool pool(&loop);
        std::vector<std::unique_ptr<Driver>> drivers;
        for (size_t i = 0; i < inflight; ++i) drivers.emplace_back(new Driver(pool, url));
        int code = 0;
        for (auto _ : state) {
            // Shared by all drivers through a pointer. It may live in the iteration because the
            // wait below ends only after all 4000 responses, when no driver will touch it again.
            size_t left = kRequests;
            // lat grows over all iterations, so this iteration's progress is counted from here.
            // With 16 in flight, left reaches zero while 16 responses are still due; counting
            // latencies waits for those too.
            const size_t before = lat.size();
            for (auto& d : drivers)
                if (left > 0) d->start(&left, &lat);
            while (lat.size() - before < kRequests) loop.dispatch(100, &code);
        }
        // The drivers release their clients while the pool still exists.
        drivers.clear();
    }
    report(state, lat);
}

int connect_loopback(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

// The floor: blocking keep-alive clients, one connection each.
void BM_RawBlocking(benchmark::State& state) {
    const size_t threads = static_cast<size_t>(state.range(0));
    const unsigned short port = server().port();
    const std::string req =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    std::vector<int> fds;
    // Connections are opened before timing and reused by every iteration, so connecting is not
    // measured.
    for (size_t i = 0; i < threads; ++i) fds.push_back(connect_loopback(port));
    std::vector<uint64_t> lat;
    std::mutex lat_mutex;
    for (auto _ : state) {
        // Signed, because each thread takes one step past the end: 16 threads leave it at -16,
        // where an unsigned count would wrap and keep them going.
        std::atomic<long> left{static_cast<long>(kRequests)};
        std::vector<std::thread> workers;
        for (size_t i = 0; i < threads; ++i)
            workers.emplace_back([&, fd = fds[i]] {
                // Samples are gathered per thread and merged once at the end, keeping the mutex
                // out of the timed round trips.
                std::vector<uint64_t> mine;
                char buf[256];
                // fetch_sub returns the value before the subtraction, so 4000 down to 1 each grant
                // one request and 0 stops the thread.
                while (left.fetch_sub(1) > 0) {
                    const uint64_t t0 = now_ns();
                    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
                    size_t got = 0;
                    // A response may come in several reads; the next request waits until all its
                    // bytes are in, so no leftovers are counted towards the following answer.
                    while (got < kResponse.size()) {
                        const ssize_t n = ::read(fd, buf, sizeof(buf));
                        if (n <= 0) return;
                        got += static_cast<size_t>(n);
                    }
                    mine.push_back(now_ns() - t0);
                }
                std::lock_guard<std::mutex> lock(lat_mutex);
                lat.insert(lat.end(), mine.begin(), mine.end());
            });
        for (std::thread& t : workers) t.join();
    }
    // Closing ends the server's thread for that connection, whose read then returns 0.
    for (int fd : fds) ::close(fd);
    report(state, lat);
}

}  // namespace

// Wall time is used because much of the work happens on server threads, which the benchmark
// thread's CPU time would not include.
BENCHMARK(BM_Pool)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawBlocking)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);
