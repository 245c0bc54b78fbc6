// The record consumer under two floods, a stress program (not a timed test):
//
//   updates: the loopback record server streams update frames as fast as
//     the socket takes them to one subscription whose callback sleeps 1 ms,
//     while this thread calls RT_Consumer::dispatch(T). Shows whether the
//     backlog behind the slow callback stays bounded and whether dispatch
//     keeps to its time limit.
//   keepalive: a server end written here sends KA_REQ control frames with
//     60,000-byte permissions as fast as the socket takes them and never
//     reads; the consumer (on the attached socket, no login) answers each
//     with a KA_RESP of the same size. Shows whether the unsent answers stay
//     bounded.
//
// Every second one row: the process's resident memory (consumer and server
// together), messages handled, the longest dispatch call that ended in that
// second, the pauses of the consumer's reading so far; then a summary line
// with the memory at the start, its peak and at the end.
//
//   rt_consumer_flood_stress [updates|keepalive] [--seconds S]
//                            [--callback-us U] [--dispatch-ms T] [--idle I]
//
// I sets the connection's keepalive time in seconds (the idle limit, after
// which a server that takes none of the answers loses the connection, is
// four times it).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "rt_record_server.h"
#include "vorn/rt/vorn_RT_Message.h"
#include "vorn/rt/vorn_RT_Request.h"
#include "vorn/rtclients/internal/vorn_RT_ConsumerImpl.h"
#include "vorn/rtclients/vorn_RT_Consumer.h"
#include "vorn/sys/vorn_sys_io.h"
#include "vorn/sys/vorn_sys_tcp.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::string mode = "updates";
    double seconds = 10;
    long callback_us = 1000;
    int dispatch_ms = 100;
    int idle_s = 0;  // 0: the consumer's own (15 s; the drop comes at 4 times it)
};

bool parse(int argc, char** argv, Options& o) {
    int i = 1;
    if (i < argc && argv[i][0] != '-') o.mode = argv[i++];
    for (; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--seconds")
            o.seconds = std::atof(argv[i + 1]);
        else if (name == "--callback-us")
            o.callback_us = std::atol(argv[i + 1]);
        else if (name == "--dispatch-ms")
            o.dispatch_ms = std::atoi(argv[i + 1]);
        else if (name == "--idle")
            o.idle_s = std::atoi(argv[i + 1]);
        else
            return false;
    }
    return i == argc && o.seconds > 0 && (o.mode == "updates" || o.mode == "keepalive");
}

double resident_mb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

struct CallbackState {
    long callback_us = 0;
    std::atomic<uint64_t> handled{0};
};

void slow_cb(int, const vorn::RT_Message*, const vorn::RT_Record*, void* closure) {
    CallbackState* s = static_cast<CallbackState*>(closure);
    ++s->handled;
    if (s->callback_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(s->callback_us));
}

std::string disconnect_text;
void ctrl_cb(bool, const vorn::RT_Message* msg, void*) {
    int n = 0;
    const char* key = msg->get_key(&n);
    if (std::string(key, size_t(n)) != "DISCONNECTED") return;
    int dn = 0;
    const char* d = msg->get_error_description(&dn);
    disconnect_text = std::to_string(int(msg->get_error())) + " " + std::string(d, size_t(dn));
}

// A server end that writes KA_REQ frames (60,000-byte permissions, plain
// 2047-byte chunks) as fast as the socket takes them and reads nothing.
void keepalive_flood(vorn::sys_socket_t fd, const std::atomic<bool>& stop,
                     std::atomic<uint64_t>& written) {
    vorn::RT_Message ka;
    ka.set_key("KA_REQ");
    const std::string perm(60000, 'p');
    ka.set_permissions(perm.c_str(), int(perm.size()));
    const std::string frame = rt_peer::RecordServer::frame_of('C', ka);
    std::string chunks;
    for (size_t at = 0; at < frame.size(); at += 2047) {
        const size_t n = std::min<size_t>(2047, frame.size() - at);
        chunks += char(n >> 8);
        chunks += char(n & 0xFF);
        chunks.append(frame, at, n);
    }
    size_t at = 0;
    while (!stop.load()) {
        int n = 0;
        const int rc = vorn::sys_write_socket(fd, chunks.data() + at, int(chunks.size() - at), &n);
        if (rc != 0 && rc != 11) return;  // the consumer dropped the connection
        if (n > 0) {
            written += uint64_t(n);
            at = (at + size_t(n)) % chunks.size();
        } else {
            int ready = 0;
            vorn::sys_poll1(fd, vorn::SYS_POLL_WRITE, &ready, 100);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: rt_consumer_flood_stress [updates|keepalive] [--seconds S] "
                     "[--callback-us U] [--dispatch-ms T] [--idle I]\n");
        return 2;
    }
    const double rss_start = resident_mb();
    vorn::RT_Consumer consumer;
    consumer.set_connection_ctrl_cb(&ctrl_cb, nullptr, nullptr);
    if (o.idle_s > 0)
        vorn::rt_consumer_engine(consumer)->connection.max_idle_time_allowed_param = o.idle_s;
    CallbackState cb;
    cb.callback_us = o.callback_us;

    rt_peer::LoginScript script;
    script.user = "stress";
    script.password = "pw";
    script.services = {"IDN"};
    script.default_service = "IDN";
    rt_peer::RecordServer server(script);
    vorn::sys_socket_t peer = vorn::SYS_INVALID_SOCKET;
    std::atomic<bool> stop_flood(false);
    std::atomic<uint64_t> flood_written(0);
    std::thread flood;

    if (o.mode == "updates") {
        if (!server.start()) return 1;
        consumer.set_connection_info(server.host().c_str(), "stress", "pw");
        if (consumer.connect(false, "2.1", "gcc7_x86_linux64") != vorn::RT_NO_ERROR) return 1;
        int tag = 0;
        consumer.request(vorn::RT_Request("IDN", "STREAM.KEY", false), &slow_cb, &cb, &tag);
        consumer.dispatch(100);
        if (!server.wait_frames(1, 2000)) return 1;
        // The image first: the updates then go to a live subscription.
        rt_peer::StreamSettings stream;
        stream.tag = server.frames().back().request.tag;
        server.send_message(
            rt_peer::RecordServer::data_message(stream.tag, stream.key, true, {{22, "1.0"}}));
        server.start_stream(stream);
    } else {
        vorn::sys_socket_t client = vorn::SYS_INVALID_SOCKET;
        if (vorn::sys_tcp_pipe_open(&client, &peer, false) != 0) return 1;
        consumer.set_connection_info("&attach_socket&", std::to_string(client).c_str(), "");
        if (consumer.connect(false, "2.1", "gcc7_x86_linux64") != vorn::RT_NO_ERROR) return 1;
        flood = std::thread(keepalive_flood, peer, std::cref(stop_flood), std::ref(flood_written));
    }

    std::printf("mode %s, callback %ld us, dispatch(%d)\n\n", o.mode.c_str(), o.callback_us,
                o.dispatch_ms);
    std::printf(
        "| s | RSS MB | handled | longest dispatch ms | dispatch under way ms | queue pauses | "
        "output pauses |%s\n",
        o.mode == "keepalive" ? " MB sent by the server |" : "");
    std::printf("|---|---|---|---|---|---|---|%s\n", o.mode == "keepalive" ? "---|" : "");

    // The rows come from their own thread, so that a dispatch that does not
    // return still shows; one that has not returned 2 s after the run's end
    // ends the program.
    const auto start = Clock::now();
    std::atomic<long> longest_second(0);
    std::atomic<long> longest_all(0);
    std::atomic<int64_t> call_started_ns(0);  // 0: no call under way
    std::atomic<bool> done(false);
    double rss_peak = rss_start;
    auto summary = [&](const char* end) {
        const double rss_end = resident_mb();
        std::printf(
            "\nRSS MB start %.0f, peak %.0f, end %.0f; longest dispatch(%d) %ld ms; handled "
            "%llu; last DISCONNECTED: %s%s\n",
            rss_start, std::max(rss_peak, rss_end), rss_end, o.dispatch_ms, longest_all.load(),
            static_cast<unsigned long long>(cb.handled.load()),
            disconnect_text.empty() ? "none" : disconnect_text.c_str(), end);
        std::fflush(stdout);
    };
    std::thread monitor([&] {
        for (int second = 1; !done.load(); ++second) {
            std::this_thread::sleep_until(start + std::chrono::seconds(second));
            if (done.load()) break;
            const double rss = resident_mb();
            rss_peak = std::max(rss_peak, rss);
            const int64_t began = call_started_ns.load();
            const long under_way =
                began == 0 ? 0 : long((Clock::now().time_since_epoch().count() - began) / 1000000);
            std::printf("| %d | %.0f | %llu | %ld | %ld | %zu | %zu |", second, rss,
                        static_cast<unsigned long long>(cb.handled.load()),
                        longest_second.exchange(0), under_way, consumer.stat_get_num_queue_pauses(),
                        consumer.stat_get_num_output_pauses());
            if (o.mode == "keepalive")
                std::printf(" %.1f |", double(flood_written.load()) / (1024.0 * 1024.0));
            std::printf("\n");
            std::fflush(stdout);
            if (Clock::now() - start > std::chrono::duration<double>(o.seconds + 2)) {
                summary("; dispatch did not return");
                std::_Exit(3);
            }
        }
    });
    while (Clock::now() - start < std::chrono::duration<double>(o.seconds)) {
        const auto t0 = Clock::now();
        call_started_ns = t0.time_since_epoch().count();
        consumer.dispatch(o.dispatch_ms);
        call_started_ns = 0;
        const long took =
            long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
        if (took > longest_second.load()) longest_second = took;
        if (took > longest_all.load()) longest_all = took;
    }
    done = true;
    monitor.join();
    server.stop_stream();
    stop_flood = true;
    if (flood.joinable()) flood.join();
    summary("");
    consumer.disconnect(false);
    vorn::sys_close_socket(peer);
    return 0;
}
