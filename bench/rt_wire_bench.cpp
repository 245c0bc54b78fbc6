// The record protocol's reading road: the framing engine (chunks taken apart,
// compressed pieces inflated, frames decoded into messages) against raw
// framing written here directly on zlib (chunk headers, one inflate stream,
// frames cut by their 4-byte header, nothing decoded), on the same bytes: a
// mix of 20-field update frames, once deflated with sync flushes into chunks
// of at most 2047 bytes and once in plain chunks. Both are fed 64 KiB at a
// time, as a socket read hands them over. Beside the peer, raw framing that
// also decodes each body shows the engine's own cost apart from the codec's.
// Counters: bytes_per_second (frame-stream bytes), frames; the body codec's
// ns per message; and the reader's largest buffers over a 1 GiB stream
// against its frame cap.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "rt_field_values.h"
#include "vorn/rt/vorn_RT_Message.h"
#include "vorn/rt/vorn_RT_Protocol.h"
#include "vorn/rt/vorn_RT_Request.h"

namespace {

typedef std::vector<uint8_t> WireBytes;

const size_t kReadSize = 65536;
const size_t kStreamBytes = 4u << 20;  // frame-stream bytes per block
const size_t kDeflateSlice = 8192;     // input per sync flush

uint32_t g_seed = 12345;
uint32_t next_rand() { return g_seed = g_seed * 1103515245u + 12345u; }

// A 20-field update: prices, sizes, times, codes, as a feed sends them.
vorn::RT_Message update_message(int seq) {
    vorn::RT_Message m;
    char key[32];
    std::snprintf(key, sizeof key, "XNAS:SYM%04u", next_rand() % 2000);
    m.set_key(key);
    m.set_tag(1 + int(next_rand() % 5000));
    for (int f = 0; f < 20; ++f) {
        const std::string v = rt_bench::field_value(f, next_rand(), seq);
        m.append(100 + f * 7, v.c_str());
    }
    return m;
}

struct WireData {
    WireBytes frames;  // the frame stream of one block
    size_t frame_count = 0;
    WireBytes plain;       // the block in plain chunks
    WireBytes compressed;  // zlib header + the block deflated, in chunks
    WireBytes again;       // the block deflated again, repeatable after the first
};

void append_chunks(WireBytes& out, const WireBytes& piece, bool compressed) {
    for (size_t at = 0; at < piece.size(); at += 2047) {
        const size_t n = piece.size() - at < 2047 ? piece.size() - at : 2047;
        const unsigned h = unsigned(n) | (compressed ? 0x0800u : 0u);
        out.push_back(uint8_t(h >> 8));
        out.push_back(uint8_t(h));
        out.insert(out.end(), piece.begin() + long(at), piece.begin() + long(at + n));
    }
}

// The block deflated with a sync flush per slice; a full flush at its end
// lets the deflated block follow itself any number of times.
WireBytes deflate_block(z_stream& z, const WireBytes& frames, WireBytes* chunks) {
    WireBytes all;
    for (size_t at = 0; at < frames.size(); at += kDeflateSlice) {
        const size_t n = frames.size() - at < kDeflateSlice ? frames.size() - at : kDeflateSlice;
        const bool last = at + n == frames.size();
        WireBytes out(n + 1024);
        z.next_in = const_cast<Bytef*>(frames.data() + at);
        z.avail_in = unsigned(n);
        z.next_out = out.data();
        z.avail_out = unsigned(out.size());
        deflate(&z, last ? Z_FULL_FLUSH : Z_SYNC_FLUSH);
        out.resize(out.size() - z.avail_out);
        append_chunks(*chunks, out, true);
        all.insert(all.end(), out.begin(), out.end());
    }
    return all;
}

const WireData& wire_data() {
    static WireData d = [] {
        WireData w;
        vorn::RT_Protocol writer(false);
        char buf[kReadSize];
        int seq = 0;
        while (w.frames.size() < kStreamBytes) {
            const vorn::RT_Message m = update_message(++seq);
            WireBytes body(m.size());
            unsigned n = 0;
            m.serialize(body.data(), &n);
            w.frames.push_back('R');
            w.frames.push_back(uint8_t(n >> 16));
            w.frames.push_back(uint8_t(n >> 8));
            w.frames.push_back(uint8_t(n));
            w.frames.insert(w.frames.end(), body.begin(), body.end());
            ++w.frame_count;
            writer.send_message(m, false);
            unsigned got = 0;
            do {
                writer.get_data_to_send(buf, sizeof buf, &got);
                w.plain.insert(w.plain.end(), buf, buf + got);
            } while (got != 0);
        }
        z_stream z{};
        deflateInit(&z, Z_DEFAULT_COMPRESSION);
        deflate_block(z, w.frames, &w.compressed);
        deflate_block(z, w.frames, &w.again);
        deflateEnd(&z);
        return w;
    }();
    return d;
}

// ---- the engine -------------------------------------------------------------

struct EngineReader {
    vorn::RT_Protocol engine{false};
    vorn::RT_Message msg;
    vorn::RT_Request req;
    size_t frames = 0;
    size_t max_buffers = 0;

    bool feed(const WireBytes& in) {
        for (size_t at = 0; at < in.size(); at += kReadSize) {
            const size_t n = in.size() - at < kReadSize ? in.size() - at : kReadSize;
            if (engine.recved_data(reinterpret_cast<const char*>(in.data() + at), n) != 0)
                return false;
            for (;;) {
                vorn::RT_MSGS type;
                bool read = false;
                if (engine.read_next_message(&msg, &req, &type, &read) != 0) return false;
                if (!read) break;
                ++frames;
            }
            const size_t held = engine.reader().buffer_capacity();
            if (held > max_buffers) max_buffers = held;
        }
        return true;
    }
};

// ---- raw framing on zlib -----------------------------------------------------

struct RawFraming {
    z_stream z{};
    WireBytes in;
    size_t in_pos = 0;
    WireBytes stream;
    size_t stream_pos = 0;
    size_t frames = 0;
    // Set: each body is also decoded into a message, as the engine does.
    bool decode = false;
    vorn::RT_Message msg;

    RawFraming() { inflateInit(&z); }
    ~RawFraming() { inflateEnd(&z); }

    static void compact(WireBytes& b, size_t& pos) {
        b.erase(b.begin(), b.begin() + long(pos));
        pos = 0;
    }

    bool feed(const WireBytes& data) {
        for (size_t at = 0; at < data.size(); at += kReadSize) {
            const size_t n = data.size() - at < kReadSize ? data.size() - at : kReadSize;
            in.insert(in.end(), data.begin() + long(at), data.begin() + long(at + n));
            while (in.size() - in_pos >= 2) {
                const unsigned h = unsigned(in[in_pos]) << 8 | in[in_pos + 1];
                const unsigned p = h & 0x07FF;
                if (in.size() - in_pos < 2 + p) break;
                const uint8_t* payload = in.data() + in_pos + 2;
                if (h & 0x0800) {
                    z.next_in = const_cast<Bytef*>(payload);
                    z.avail_in = p;
                    for (;;) {
                        const size_t had = stream.size();
                        stream.resize(had + 8 * size_t(p));
                        z.next_out = stream.data() + had;
                        z.avail_out = 8 * p;
                        const int rc = inflate(&z, Z_SYNC_FLUSH);
                        stream.resize(stream.size() - z.avail_out);
                        if (rc == Z_BUF_ERROR) break;
                        if (rc != Z_OK) return false;
                        if (z.avail_out != 0) break;
                    }
                } else {
                    stream.insert(stream.end(), payload, payload + p);
                }
                in_pos += 2 + p;
            }
            compact(in, in_pos);
            while (stream.size() - stream_pos >= 4) {
                const uint8_t* f = stream.data() + stream_pos;
                const size_t len = size_t(f[1]) << 16 | size_t(f[2]) << 8 | f[3];
                if (stream.size() - stream_pos < 4 + len) break;
                if (decode && msg.deserialize(f + 4, unsigned(len)) != vorn::RT_NO_ERROR)
                    return false;
                benchmark::DoNotOptimize(f[4]);
                stream_pos += 4 + len;
                ++frames;
            }
            compact(stream, stream_pos);
        }
        return true;
    }
};

struct RawDecoding : RawFraming {
    RawDecoding() { decode = true; }
};

// ---- benchmarks --------------------------------------------------------------

template <class Reader>
void run_stream(benchmark::State& state, bool compressed) {
    const WireData& d = wire_data();
    Reader r;
    // The first block carries the zlib header; later ones follow it.
    if (!r.feed(compressed ? d.compressed : d.plain)) state.SkipWithError("setup block refused");
    for (auto _ : state) {
        if (!r.feed(compressed ? d.again : d.plain)) {
            state.SkipWithError("block refused");
            break;
        }
    }
    if (r.frames != d.frame_count * (state.iterations() + 1))
        state.SkipWithError("frame count differs");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.frames.size()));
    state.counters["frames"] = double(d.frame_count);
}

void BM_Engine_Compressed(benchmark::State& s) { run_stream<EngineReader>(s, true); }
void BM_Raw_Compressed(benchmark::State& s) { run_stream<RawFraming>(s, true); }
void BM_Engine_Plain(benchmark::State& s) { run_stream<EngineReader>(s, false); }
void BM_Raw_Plain(benchmark::State& s) { run_stream<RawFraming>(s, false); }
// Beside the peer: the same raw framing plus the library's body decoding, so
// that the engine's own framing cost shows apart from the body codec's.
void BM_RawDecode_Compressed(benchmark::State& s) { run_stream<RawDecoding>(s, true); }
void BM_RawDecode_Plain(benchmark::State& s) { run_stream<RawDecoding>(s, false); }
BENCHMARK(BM_Engine_Compressed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawDecode_Compressed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawDecode_Plain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Raw_Compressed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Engine_Plain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Raw_Plain)->Unit(benchmark::kMillisecond);

void BM_Body_Deserialize(benchmark::State& state) {
    const vorn::RT_Message m = update_message(1);
    WireBytes body(m.size());
    unsigned n = 0;
    m.serialize(body.data(), &n);
    vorn::RT_Message out;
    for (auto _ : state) {
        if (out.deserialize(body.data(), n) != vorn::RT_NO_ERROR) state.SkipWithError("refused");
        benchmark::DoNotOptimize(out.count());
    }
    state.counters["body_bytes"] = n;
}
BENCHMARK(BM_Body_Deserialize);

void BM_Body_Serialize(benchmark::State& state) {
    const vorn::RT_Message m = update_message(1);
    WireBytes body(m.size());
    for (auto _ : state) {
        unsigned n = 0;
        m.serialize(body.data(), &n);
        benchmark::DoNotOptimize(body.data());
    }
}
BENCHMARK(BM_Body_Serialize);

// 1 GiB of frame stream through one engine: the reader's buffers stay small.
void BM_Engine_Buffers_1GiB(benchmark::State& state) {
    const WireData& d = wire_data();
    for (auto _ : state) {
        EngineReader r;
        size_t decoded = d.frames.size();
        bool ok = r.feed(d.compressed);
        while (ok && decoded < (size_t(1) << 30)) {
            ok = r.feed(d.again);
            decoded += d.frames.size();
        }
        if (!ok) state.SkipWithError("block refused");
        state.counters["max_buffers_kib"] = double(r.max_buffers) / 1024.0;
        state.counters["frame_cap_kib"] = double(r.engine.reader().max_frame_size()) / 1024.0;
        state.counters["decoded_mib"] = double(decoded) / 1048576.0;
    }
}
BENCHMARK(BM_Engine_Buffers_1GiB)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
