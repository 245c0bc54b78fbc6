// The record consumer connection's reading road, from the socket into the
// message queue: the loopback record server streams 20-field update frames
// in 2047-byte chunks (plain, and deflated with sync flushes) as fast as the
// socket takes them; the connection's communication thread reads, inflates
// and decodes them, and this thread takes them from the queue as a dispatch
// does and hands them back to the connection for reuse. The peer is a
// blocking reader written here that takes the same stream apart (chunk
// header, inflate, frame header) with no library code, on a socket logged in
// the same way. Counters: items_per_second (frames/s)
// and, for the connection, the 50th and 99th percentiles of the time from
// the server's write to the message being taken from the queue (every eighth
// frame sampled).
//
// The consumer's dispatch over the same road: 1,000 subscriptions with their
// images, the server's updates round-robin over them, taken by
// RT_Consumer::dispatch into a callback that reads one field of the record,
// with caching on (each update applied to its record) and off; against the
// raw reader decoding every frame with RT_Message::deserialize.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "rt_record_server.h"
#include "vorn/rt/vorn_RT_Message.h"
#include "vorn/rt/vorn_RT_Record.h"
#include "vorn/rt/vorn_RT_Request.h"
#include "vorn/rtclients/internal/vorn_ConsumerConnection.h"
#include "vorn/rtclients/vorn_RT_Consumer.h"
#include "vorn/sys/vorn_sys_io.h"
#include "vorn/sys/vorn_sys_tcp.h"

namespace {

const uint64_t kFramesPerIteration = 20000;
const int kSubscriptions = 1000;
const char kStreamKey[] = "STREAM.KEY";
const char kUser[] = "bench";
const char kPassword[] = "pw";

int64_t steady_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

rt_peer::LoginScript bench_script() {
    rt_peer::LoginScript script;
    script.user = kUser;
    script.password = kPassword;
    return script;
}

double percentile(std::vector<int64_t>& v, double p) {
    if (v.empty()) return 0;
    const size_t at = std::min(v.size() - 1, static_cast<size_t>(p * double(v.size())));
    std::nth_element(v.begin(), v.begin() + long(at), v.end());
    return double(v[at]);
}

// The connection, logged in and running its communication thread.
void BM_Consumer(benchmark::State& state, rt_peer::Chunking chunking) {
    rt_peer::RecordServer server(bench_script());
    if (!server.start()) return state.SkipWithError("record server did not start");
    vorn::ConsumerConnection conn;
    conn.set_connection_info(server.host().c_str(), kUser, kPassword);
    vorn::RT_Message login;
    if (conn.open(false, &login) != vorn::RT_NO_ERROR || !server.wait_connected(5000))
        return state.SkipWithError("login failed");
    const vorn::sys_socket_t app_fd = conn.getFD();
    std::list<vorn::RT_Message*> taken;
    conn.get_messages(taken);  // CONNECTED
    conn.recycle_messages(taken);

    std::vector<int64_t> latencies;
    latencies.reserve(kFramesPerIteration * 4);
    rt_peer::StreamSettings stream;
    stream.chunking = chunking;
    stream.frames = kFramesPerIteration;
    uint64_t total = 0;
    uint64_t wakes = 0;
    for (auto _ : state) {
        server.start_stream(stream);
        uint64_t got = 0;
        while (got < kFramesPerIteration) {
            ++wakes;
            int ready = 0;
            vorn::sys_poll1(app_fd, vorn::SYS_POLL_READ, &ready, 1000);
            if (ready == 0) return state.SkipWithError("stream stalled");
            // As the consumer's dispatch does: its own end drained without the
            // connection lock, then every queued message taken at once.
            vorn::drain_notify_sock(app_fd);
            conn.get_messages(taken);
            const int64_t now = steady_now_ns();
            for (vorn::RT_Message* m : taken) {
                if (m->get_tag() == stream.tag) {
                    // Every eighth frame is timed: reading the stamp costs
                    // this thread a field lookup it would not otherwise pay.
                    if ((got++ & 7) == 0)
                        latencies.push_back(now - rt_peer::RecordServer::stream_frame_time(*m));
                }
            }
            // Handed back for reuse rather than freed on this thread.
            conn.recycle_messages(taken);
        }
        total += got;
    }
    state.SetItemsProcessed(int64_t(total));
    state.counters["p50_us"] = percentile(latencies, 0.50) / 1000.0;
    state.counters["p99_us"] = percentile(latencies, 0.99) / 1000.0;
    state.counters["frames_per_wake"] = wakes ? double(total) / double(wakes) : 0;
    conn.close(false);
}

// The peer: a blocking reader on a socket that a connection logged in and
// handed over; chunks, one inflate stream, frames counted by their header.
class RawReader {
public:
    // With `decode`, every 'R' frame's body goes through RT_Message::deserialize.
    explicit RawReader(int fd, bool decode = false) : m_fd(fd), m_decode(decode) {
        inflateInit(&m_z);
    }
    ~RawReader() { inflateEnd(&m_z); }
    RawReader(const RawReader&) = delete;
    RawReader& operator=(const RawReader&) = delete;

    // Reads until `want` 'R' frames were taken apart; false on a failure.
    bool read_frames(uint64_t want) {
        uint64_t got = 0;
        while (got < want) {
            m_in.resize(m_in_len + 65536);
            const ssize_t n = ::read(m_fd, &m_in[m_in_len], 65536);
            if (n <= 0) return false;
            m_in_len += size_t(n);
            size_t at = 0;
            while (m_in_len - at >= 2) {
                const unsigned header = (unsigned(m_in[at]) << 8) | m_in[at + 1];
                const unsigned len = header & 0x07FF;
                if (m_in_len - at < 2 + len) break;
                const uint8_t* payload = &m_in[at + 2];
                if (header & 0x0800) {
                    if (!inflate_piece(payload, len)) return false;
                } else {
                    m_frames.insert(m_frames.end(), payload, payload + len);
                }
                at += 2 + len;
            }
            std::copy(m_in.begin() + long(at), m_in.begin() + long(m_in_len), m_in.begin());
            m_in_len -= at;

            size_t f = 0;
            while (m_frames.size() - f >= 4) {
                const size_t body = (size_t(m_frames[f + 1]) << 16) |
                                    (size_t(m_frames[f + 2]) << 8) | m_frames[f + 3];
                if (m_frames.size() - f < 4 + body) break;
                if (m_frames[f] == 'R') {
                    ++got;
                    if (m_decode &&
                        m_msg.deserialize(&m_frames[f + 4], unsigned(body)) != vorn::RT_NO_ERROR)
                        return false;
                }
                f += 4 + body;
            }
            m_frames.erase(m_frames.begin(), m_frames.begin() + long(f));
        }
        return true;
    }

private:
    bool inflate_piece(const uint8_t* p, unsigned len) {
        m_z.next_in = const_cast<Bytef*>(p);
        m_z.avail_in = len;
        do {
            const size_t before = m_frames.size();
            const size_t room = std::max<size_t>(len * 8, 4096);
            m_frames.resize(before + room);
            m_z.next_out = &m_frames[before];
            m_z.avail_out = unsigned(room);
            const int rc = inflate(&m_z, Z_SYNC_FLUSH);
            m_frames.resize(before + room - m_z.avail_out);
            if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
            if (m_z.avail_out != 0) break;
        } while (true);
        return true;
    }

    int m_fd;
    bool m_decode;
    vorn::RT_Message m_msg;
    z_stream m_z{};
    std::vector<uint8_t> m_in;
    size_t m_in_len = 0;
    std::vector<uint8_t> m_frames;
};

void raw_run(benchmark::State& state, rt_peer::Chunking chunking, int tags, bool decode) {
    rt_peer::RecordServer server(bench_script());
    if (!server.start()) return state.SkipWithError("record server did not start");
    // The login only: the socket is then the raw reader's.
    vorn::ConsumerConnection login_only;
    login_only.set_connection_info(server.host().c_str(), kUser, kPassword);
    vorn::RT_Message login;
    if (login_only.connect(&login) != 0 || !server.wait_connected(5000))
        return state.SkipWithError("login failed");
    const int fd = login_only.server_sock;
    login_only.server_sock = -1;
    vorn::sys_so_set_blocking(fd, true);

    rt_peer::StreamSettings stream;
    stream.chunking = chunking;
    stream.frames = kFramesPerIteration;
    stream.tags = tags;
    if (tags > 1) stream.key = kStreamKey;
    uint64_t total = 0;
    {
        RawReader reader(fd, decode);
        for (auto _ : state) {
            server.start_stream(stream);
            if (!reader.read_frames(kFramesPerIteration)) {
                state.SkipWithError("raw read failed");
                break;
            }
            total += kFramesPerIteration;
        }
    }
    state.SetItemsProcessed(int64_t(total));
    ::close(fd);
}

void BM_Raw(benchmark::State& state, rt_peer::Chunking chunking) {
    raw_run(state, chunking, 1, false);
}

// The dispatch rows' peer: the same 1,000-tag stream, every frame decoded.
void BM_RawDeserialize(benchmark::State& state) {
    raw_run(state, rt_peer::Chunking::Plain, kSubscriptions, true);
}

struct DispatchCount {
    uint64_t updates = 0;
    uint64_t images = 0;
    uint64_t bytes = 0;  // of the field read, so the read is not optimised away
};

void dispatch_bench_cb(int, const vorn::RT_Message* msg, const vorn::RT_Record* rec,
                       void* closure) {
    DispatchCount* count = static_cast<DispatchCount*>(closure);
    if (msg->is_response()) {
        ++count->images;
        return;
    }
    ++count->updates;
    // One field of the record with caching on; of the message with it off
    // (the record is then empty).
    const vorn::RT_Field f = rec->empty() ? msg->get(9) : rec->get(9);
    count->bytes += unsigned(f.size);
}

// 1,000 subscriptions with images, then updates round-robin over them,
// taken by dispatch.
void BM_Dispatch(benchmark::State& state, bool caching) {
    rt_peer::LoginScript script = bench_script();
    script.services = {"IDN"};
    rt_peer::RecordServer server(script);
    if (!server.start()) return state.SkipWithError("record server did not start");
    vorn::RT_Consumer consumer;
    consumer.enable_caching(caching);
    consumer.set_connection_info(server.host().c_str(), kUser, kPassword);
    if (consumer.connect(false, "2.1", "gcc7_x86_linux64") != vorn::RT_NO_ERROR ||
        !server.wait_connected(5000))
        return state.SkipWithError("login failed");
    consumer.dispatch(0);

    DispatchCount count;
    for (int i = 0; i < kSubscriptions; ++i) {
        const std::string key = kStreamKey + std::to_string(i);
        int tag = 0;
        consumer.request(vorn::RT_Request("IDN", key.c_str(), false), &dispatch_bench_cb, &count,
                         &tag);
        if (tag != i + 1) return state.SkipWithError("unexpected tag");
    }
    if (!server.wait_frames(size_t(kSubscriptions), 5000))
        return state.SkipWithError("requests not seen");
    std::vector<rt_peer::OutFrame> images;
    for (int i = 0; i < kSubscriptions; ++i) {
        std::vector<std::pair<int, std::string>> fields;
        fields.emplace_back(rt_peer::RecordServer::STREAM_TIME_FID,
                            std::string(rt_peer::RecordServer::STREAM_TIME_DIGITS, '0'));
        fields.emplace_back(2, std::string(10, '0'));
        for (int fid = 3; fid <= rt_peer::RecordServer::STREAM_FIELDS; ++fid)
            fields.emplace_back(fid * 3, "100.0000");
        vorn::RT_Message image = rt_peer::RecordServer::data_message(
            i + 1, kStreamKey + std::to_string(i), true, fields);
        image.set_complete(true);
        images.push_back(rt_peer::RecordServer::out_frame('R', image));
    }
    server.send_frames(images);
    for (int waited = 0; count.images < uint64_t(kSubscriptions) && waited < 5000; waited += 100)
        consumer.dispatch(100);
    if (count.images < uint64_t(kSubscriptions)) return state.SkipWithError("images not seen");

    rt_peer::StreamSettings stream;
    stream.frames = kFramesPerIteration;
    stream.tags = kSubscriptions;
    stream.key = kStreamKey;
    uint64_t total = 0;
    for (auto _ : state) {
        const uint64_t target = count.updates + kFramesPerIteration;
        server.start_stream(stream);
        while (count.updates < target) {
            const vorn::rt_errno rc = consumer.dispatch(1000);
            if (rc != vorn::RT_NO_ERROR) return state.SkipWithError("dispatch failed");
        }
        total += kFramesPerIteration;
    }
    benchmark::DoNotOptimize(count.bytes);
    state.SetItemsProcessed(int64_t(total));
}

}  // namespace

BENCHMARK_CAPTURE(BM_Consumer, Plain, rt_peer::Chunking::Plain)->UseRealTime();
BENCHMARK_CAPTURE(BM_Consumer, Deflate, rt_peer::Chunking::Deflate)->UseRealTime();
BENCHMARK_CAPTURE(BM_Raw, Plain, rt_peer::Chunking::Plain)->UseRealTime();
BENCHMARK_CAPTURE(BM_Raw, Deflate, rt_peer::Chunking::Deflate)->UseRealTime();
BENCHMARK(BM_RawDeserialize)->UseRealTime();
BENCHMARK_CAPTURE(BM_Dispatch, CachingOn, true)->UseRealTime();
BENCHMARK_CAPTURE(BM_Dispatch, CachingOff, false)->UseRealTime();
