// The record publishers' output road: one 20-field update for a key with 100
// watchers (100 frames, each under its watcher's tag, framed and cut into
// plain chunks) into a loopback router that drains as fast as it can.
// First generation: send_update (the router asked for each watch through the
// public interface; the handler answers each WATCH with a completing image).
// Second generation: send_message of the same message on each of the 100
// tags its router asked for, then dispatch_requests until the connection has
// written everything. The peer, in the same run: the same 100 chunked
// frames, built beforehand and joined, written with one write(2) per update
// to a socket of the same kind (TCP_NODELAY, 64 KiB buffers) into the same
// router; beside it one write(2) per frame. Counters: items_per_second =
// updates per second; sends_per_update = socket writes per update (the
// library's send(2) calls on the publisher's socket, counted by a wrapper in
// this program).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "rt_field_values.h"
#include "rt_router.h"
#include "vorn/rt/vorn_RT_Message.h"
#include "vorn/rt/vorn_RT_Request.h"
#include "vorn/rtclients/vorn_RT_Publisher.h"
#include "vorn/rtclients/vorn_RT_Publisher2.h"
#include "vorn/rtclients/vorn_RT_Publisher2Impl.h"

namespace {

// The socket whose send(2) calls are counted; -1 counts none.
int g_counted_fd = -1;
long g_sends = 0;

}  // namespace

// Counts the library's writes to the publisher's socket, then sends.
extern "C" ssize_t send(int fd, const void* buf, size_t n, int flags) {
    typedef ssize_t (*SendFn)(int, const void*, size_t, int);
    static const SendFn real = reinterpret_cast<SendFn>(::dlsym(RTLD_NEXT, "send"));
    if (fd == g_counted_fd) ++g_sends;
    return real(fd, buf, n, flags);
}

namespace {

const int kWatchers = 100;
const char kUpdateKey[] = "XNAS:SYM0042";

vorn::RT_Message pub_bench_update() {
    vorn::RT_Message m;
    m.set_key(kUpdateKey);
    for (int f = 0; f < 20; ++f) {
        const std::string v = rt_bench::field_value(f, 2654435761u * uint32_t(f + 1), f);
        m.append(100 + f * 7, v.c_str());
    }
    return m;
}

// Answers every WATCH with a completing image, so that its tag watches.
class BenchPublisher : public vorn::RT_Publisher {
public:
    int handle_request(const vorn::RT_Request& req, bool* complete) override {
        vorn::RT_Message image;
        image.set_key(req.get_key());
        image.set_complete(true);
        ++watches;
        return send_reply(req, image, complete);
    }
    int watches = 0;
};

// Starts counting the writes to `fd`.
void pub_bench_count_sends(int fd) {
    g_counted_fd = fd;
    g_sends = 0;
}

// Stops counting; the writes per update as a counter.
void pub_bench_report_sends(benchmark::State& state) {
    g_counted_fd = -1;
    if (state.iterations() != 0)
        state.counters["sends_per_update"] = double(g_sends) / double(state.iterations());
}

// Writes all of `bytes`, waiting while the socket would block; every write(2)
// is counted.
bool pub_bench_write_all(int fd, const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        ++g_sends;
        const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (n > 0) {
            at += size_t(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p = {fd, POLLOUT, 0};
            ::poll(&p, 1, 1000);
        } else {
            return false;
        }
    }
    return true;
}

void BM_Publisher_SendUpdate100Watchers(benchmark::State& state) {
    rt_peer::RouterOptions opts;
    opts.drain_only = true;
    rt_peer::RtRouter router(opts);
    BenchPublisher pub;
    pub.set_connection_info(router.address().c_str(), "BENCH", vorn::RT_Publisher::BROADCAST);
    if (!router.ok() || pub.connect() != 0 || !router.wait_connection(2000)) {
        state.SkipWithError("no router");
        return;
    }
    for (int tag = 1; tag <= kWatchers; ++tag) router.send_watch("BENCH", kUpdateKey, tag);
    bool complete = false;
    for (int i = 0; i < 2000 && pub.watches < kWatchers; ++i) {
        int fd = -1;
        pub.getFD(&fd, &complete);
        pollfd p = {fd, POLLIN, 0};
        ::poll(&p, 1, 10);
        pub.dispatch_requests(&complete);
    }
    if (pub.watches != kWatchers) {
        state.SkipWithError("watches not set up");
        return;
    }
    const vorn::RT_Message update = pub_bench_update();
    bool on_watch = false;
    int fd = -1;
    pub.getFD(&fd, &complete);
    pub_bench_count_sends(fd);
    for (auto _ : state) {
        if (pub.send_update(update, &complete, &on_watch) != 0) {
            state.SkipWithError("send_update failed");
            break;
        }
        while (!complete) {
            pub.getFD(&fd, &complete);
            pollfd p = {fd, POLLOUT, 0};
            ::poll(&p, 1, 1000);
            pub.flush(&complete);
        }
    }
    pub_bench_report_sends(state);
    state.SetItemsProcessed(state.iterations());
    state.counters["frames"] = double(state.iterations()) * kWatchers;
}
BENCHMARK(BM_Publisher_SendUpdate100Watchers)->UseRealTime();

// Counts the tags the router opened.
void pub2_bench_on_request(int, const vorn::RT_Request*, void* closure, void**) {
    ++*static_cast<int*>(closure);
}

void BM_Publisher2_SendMessage100(benchmark::State& state) {
    rt_peer::RouterOptions opts;
    opts.drain_only = true;
    rt_peer::RtRouter router(opts);
    vorn::RT_Publisher2 pub;
    int watches = 0;
    pub.connect_service("BENCH", &pub2_bench_on_request, &watches);
    if (!router.ok() || pub.set_connection_info(router.address().c_str()) != 0 ||
        pub.connect() != 0) {
        state.SkipWithError("no router");
        return;
    }
    for (int i = 0; i < 2000 && !pub.is_connected(); ++i) {
        pub.dispatch_requests(nullptr);
        ::usleep(1000);
    }
    if (!router.wait_connection(2000)) {
        state.SkipWithError("no connection");
        return;
    }
    for (int tag = 1; tag <= kWatchers; ++tag) router.send_watch("BENCH", kUpdateKey, tag);
    for (int i = 0; i < 2000 && watches < kWatchers; ++i) {
        pub.dispatch_requests(nullptr);
        ::usleep(1000);
    }
    if (watches != kWatchers) {
        state.SkipWithError("watches not set up");
        return;
    }
    const vorn::TcpClient* client = pub.impl->m_tcp_client;
    const vorn::RT_Message update = pub_bench_update();
    int fd = -1;
    pub.get_notify_socket(&fd);
    pub_bench_count_sends(fd);
    for (auto _ : state) {
        for (int tag = 1; tag <= kWatchers; ++tag) pub.send_message(tag, update);
        if (pub.dispatch_requests(nullptr) != vorn::RT_NO_ERROR) {
            state.SkipWithError("dispatch_requests failed");
            break;
        }
        while (client->write_buffer_size() != 0) {
            pub.get_notify_socket(&fd);
            pollfd p = {fd, POLLOUT, 0};
            ::poll(&p, 1, 1000);
            pub.dispatch_requests(nullptr);
        }
    }
    pub_bench_report_sends(state);
    state.SetItemsProcessed(state.iterations());
    state.counters["frames"] = double(state.iterations()) * kWatchers;
}
BENCHMARK(BM_Publisher2_SendMessage100)->UseRealTime();

// A raw socket into a draining router and the update's 100 chunked frames.
struct RawPeer {
    rt_peer::RtRouter router;
    int fd = -1;
    std::vector<std::string> frames;

    explicit RawPeer(const rt_peer::RouterOptions& opts) : router(opts) {
        fd = router.ok() ? rt_peer::connect_loopback(router.port()) : -1;
        if (fd < 0) return;
        const int one = 1, size = 65536;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        vorn::RT_Message update = pub_bench_update();
        for (int tag = 1; tag <= kWatchers; ++tag) {
            update.set_tag(tag);
            std::string frame;
            rt_peer::append_message_frame(&frame, 'R', update);
            frames.push_back(rt_peer::plain_chunks(frame));
        }
    }
    ~RawPeer() {
        if (fd >= 0) ::close(fd);
    }
};

rt_peer::RouterOptions pub_bench_draining() {
    rt_peer::RouterOptions opts;
    opts.drain_only = true;
    return opts;
}

// The peer: the frames of one update to all watchers, one write(2).
void BM_RawWrite_OneWritePerUpdate(benchmark::State& state) {
    RawPeer peer(pub_bench_draining());
    if (peer.fd < 0) {
        state.SkipWithError("no router");
        return;
    }
    std::string joined;
    for (const std::string& c : peer.frames) joined += c;
    pub_bench_count_sends(-1);
    for (auto _ : state) {
        if (!pub_bench_write_all(peer.fd, joined)) {
            state.SkipWithError("write failed");
            break;
        }
    }
    pub_bench_report_sends(state);
    state.SetItemsProcessed(state.iterations());
    state.counters["frames"] = double(state.iterations()) * kWatchers;
}
BENCHMARK(BM_RawWrite_OneWritePerUpdate)->UseRealTime();

// Beside it: one write(2) per frame, what a publisher that sends each frame
// by itself costs at best.
void BM_RawWrite_OneWritePerFrame(benchmark::State& state) {
    RawPeer peer(pub_bench_draining());
    if (peer.fd < 0) {
        state.SkipWithError("no router");
        return;
    }
    pub_bench_count_sends(-1);
    for (auto _ : state) {
        for (const std::string& c : peer.frames) {
            if (!pub_bench_write_all(peer.fd, c)) {
                state.SkipWithError("write failed");
                break;
            }
        }
    }
    pub_bench_report_sends(state);
    state.SetItemsProcessed(state.iterations());
    state.counters["frames"] = double(state.iterations()) * kWatchers;
}
BENCHMARK(BM_RawWrite_OneWritePerFrame)->UseRealTime();

}  // namespace
