// Loopback echo of 64-byte messages through a buffered client connection and
// a server connection on one Selector2 loop: the client sends, the server's
// on_data writes the bytes back, the client's on_data sends the next one.
// Reports round trips per second (items/s) and round-trip latency (p50, p99,
// microseconds). The floor is the same echo over a plain blocking loopback
// TCP pair driven by one thread (send, receive, send back, receive), with no
// event loop in between.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "vorn/loop/vorn_Selector2.h"
#include "vorn/loop/vorn_TcpConnection2.h"
#include "vorn/sys/vorn_sys_io.h"
#include "vorn/sys/vorn_sys_tcp.h"

namespace {

constexpr size_t kMsg = 64;
constexpr size_t kRoundTrips = 20000;  // per timed run

uint64_t now_ns() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

void report(benchmark::State& state, std::vector<uint64_t>& lat) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRoundTrips));
    if (lat.empty()) return;
    std::sort(lat.begin(), lat.end());
    state.counters["p50_us"] = static_cast<double>(lat[lat.size() / 2]) / 1000.0;
    state.counters["p99_us"] = static_cast<double>(lat[lat.size() * 99 / 100]) / 1000.0;
}

// Writes back whatever arrives.
class EchoServer : public vorn::TcpServerConnection2 {
protected:
    void on_data(void* data, size_t len, size_t* nread) override {
        write(data, len);
        *nread = len;
    }
};

// Sends one message, waits for all of it to come back, notes the time.
class EchoClient : public vorn::TcpClientConnection2 {
public:
    explicit EchoClient(vorn::Selector2* loop) : vorn::TcpClientConnection2(loop) {
        std::memset(m_msg, 'e', sizeof(m_msg));
    }
    void start(size_t round_trips, std::vector<uint64_t>* lat) {
        m_left = round_trips;
        m_lat = lat;
        send_one();
    }
    bool done() const { return m_left == 0; }
    bool opened = false;

protected:
    void on_open() override { opened = true; }
    void on_data(void* data, size_t len, size_t* nread) override {
        (void)data;
        if (len < kMsg) return;  // the rest is on its way
        *nread = kMsg;
        m_lat->push_back(now_ns() - m_sent_at);
        if (--m_left != 0) send_one();
    }

private:
    void send_one() {
        m_sent_at = now_ns();
        write(m_msg, sizeof(m_msg));
    }
    char m_msg[kMsg];
    size_t m_left = 0;
    uint64_t m_sent_at = 0;
    std::vector<uint64_t>* m_lat = nullptr;
};

void BM_ConnectionEcho(benchmark::State& state) {
    vorn::Selector2 loop;
    vorn::sys_socket_t listener = -1;
    // An ephemeral port on 127.0.0.1.
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof(a);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        ::listen(listener, 4) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &alen) != 0) {
        state.SkipWithError("cannot listen on 127.0.0.1");
        return;
    }
    EchoClient client(&loop);
    EchoServer server;
    int code = 0;
    client.connect(INADDR_LOOPBACK, ntohs(a.sin_port));
    while (!client.opened) loop.dispatch(100, &code);
    const int accepted = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    int one = 1;
    ::setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (server.server_setup(&loop, accepted, nullptr, 0, nullptr) != 0) {
        state.SkipWithError("server setup failed");
        return;
    }

    std::vector<uint64_t> lat;
    lat.reserve(kRoundTrips * 8);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        client.start(kRoundTrips, &lat);
        while (!client.done()) loop.dispatch(100, &code);
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    report(state, lat);
}
BENCHMARK(BM_ConnectionEcho)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_BlockingPairEchoFloor(benchmark::State& state) {
    vorn::sys_socket_t a = -1, b = -1;
    if (vorn::sys_tcp_pipe_open(&a, &b, true) != 0) {
        state.SkipWithError("no loopback pair");
        return;
    }
    int one = 1;
    ::setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    ::setsockopt(b, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    char msg[kMsg];
    char buf[kMsg];
    std::memset(msg, 'e', sizeof(msg));
    std::vector<uint64_t> lat;
    lat.reserve(kRoundTrips * 8);
    int n = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (size_t i = 0; i < kRoundTrips; ++i) {
            const uint64_t t0 = now_ns();
            vorn::sys_write_complete(a, msg, kMsg, &n);
            vorn::sys_read_complete(b, buf, kMsg, &n);
            vorn::sys_write_complete(b, buf, kMsg, &n);
            vorn::sys_read_complete(a, buf, kMsg, &n);
            lat.push_back(now_ns() - t0);
        }
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    ::close(a);
    ::close(b);
    report(state, lat);
}
BENCHMARK(BM_BlockingPairEchoFloor)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
