// Codec throughput: base64 encoding and decoding, base64 decoding of text
// without line breaks against OpenSSL's EVP_DecodeBlock on the same text, and
// inflating a 1 MiB stream set against a plain 1 MiB memcpy (bytes/second are
// of the uncompressed, respectively unencoded, data).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "vorn/text/vorn_Base64.h"
#include "vorn/text/vorn_DynBuffer.h"
#include "vorn/text/vorn_Zlib.h"

namespace {

// Times base64 and zlib calls on generated quote text, with an OpenSSL decoder and a plain memcpy
// as yardsticks. Each benchmark prepares its input and output buffers before the loop, so only the
// codec call and the small checks around it are timed. The generator is deterministic, so
// benchmarks of the same size work on identical bytes and their rates can be compared.
const size_t kMiB = 1 << 20;

// Text shaped like a feed's log of quotes: compresses about as real data does.
std::string sample_data(size_t size) {
    std::string s;
    s.reserve(size + 128);
    // The fixed seed makes the text repeatable, and unsigned arithmetic wraps by definition. The
    // first step gives x = 3554416254, hence the line "SYM254 bid=1354.54 ask=1355 qty=6254".
    unsigned int x = 12345;
    while (s.size() < size) {
        x = x * 1103515245u + 12345u;
        s += "SYM" + std::to_string(x % 500) + " bid=" + std::to_string(100 + x % 9000) + "." +
             std::to_string(x % 100) + " ask=" + std::to_string(101 + x % 9000) +
             " qty=" + std::to_string(x % 10000) + "\n";
    }
    // The loop stops at the first line end at or past size, and this cuts the surplus, often in
    // the middle of a line. A line has at most 37 characters, so the surplus stays within the 128
    // reserved above.
    s.resize(size);
    return s;
}

void BM_Base64Encode(benchmark::State& state) {
    const std::string in = sample_data(static_cast<size_t>(state.range(0)));
    // Sized with the same line-break flag as the encode call below; the two must agree, since
    // breaks lengthen the text.
    std::vector<char> out(vorn::base64_encode_size(in.size(), true));
    for (auto _ : state) {
        benchmark::DoNotOptimize(vorn::base64_encode(out.data(), in.data(), in.size(), true));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(in.size()));
}
BENCHMARK(BM_Base64Encode)->Arg(64)->Arg(64 << 10);

void BM_Base64Decode(benchmark::State& state) {
    const std::string in = sample_data(static_cast<size_t>(state.range(0)));
    std::vector<char> text(vorn::base64_encode_size(in.size(), true));
    vorn::base64_encode(text.data(), in.data(), in.size(), true);
    // Rounds the text up to whole groups of four characters, three bytes each. Line breaks are
    // counted as if they were data, so the buffer comes out somewhat larger than the decoded bytes
    // need.
    std::vector<unsigned char> out(3 * ((text.size() + 3) / 4));
    for (auto _ : state) {
        size_t n = vorn::base64_decode(out.data(), text.data(), text.size());
        // Only the length is compared here, which keeps the check cheap inside the timed loop.
        if (n != in.size()) state.SkipWithError("decode failed");
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(in.size()));
}
BENCHMARK(BM_Base64Decode)->Arg(64)->Arg(64 << 10);

// The same text for both decoders: EVP_DecodeBlock takes no line breaks.
// Before timing, each checks that it gives back the original bytes.
std::string unbroken_base64(const std::string& in) {
    // The string gets its full length first, because the encoder writes straight into its storage.
    std::string text(vorn::base64_encode_size(in.size(), false), '\0');
    vorn::base64_encode(&text[0], in.data(), in.size(), false);
    return text;
}

void BM_Base64DecodeUnbroken(benchmark::State& state) {
    const std::string in = sample_data(static_cast<size_t>(state.range(0)));
    const std::string text = unbroken_base64(in);
    std::vector<unsigned char> out(3 * ((text.size() + 3) / 4));
    // The length is tested before the contents, and a mismatch ends the benchmark before anything
    // is timed.
    if (vorn::base64_decode(out.data(), text.data(), text.size()) != in.size() ||
        std::memcmp(out.data(), in.data(), in.size()) != 0)
        return state.SkipWithError("decoded other bytes");
    for (auto _ : state) {
        benchmark::DoNotOptimize(vorn::base64_decode(out.data(), text.data(), text.size()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(in.size()));
}
BENCHMARK(BM_Base64DecodeUnbroken)->Arg(64)->Arg(64 << 10);

void BM_Base64DecodeOpenSSL(benchmark::State& state) {
    const std::string in = sample_data(static_cast<size_t>(state.range(0)));
    const std::string text = unbroken_base64(in);
    std::vector<unsigned char> out(3 * ((text.size() + 3) / 4));
    const auto* src = reinterpret_cast<const unsigned char*>(text.data());
    // EVP_DecodeBlock takes an int length. For the 64-byte input the text is 22 groups, 88
    // characters, so the call must report 66 while memcmp looks at the first 64 bytes only.
    const int len = static_cast<int>(text.size());
    // EVP_DecodeBlock counts the padding's bytes too: whole groups of 3.
    if (EVP_DecodeBlock(out.data(), src, len) != static_cast<int>(out.size()) ||
        std::memcmp(out.data(), in.data(), in.size()) != 0)
        return state.SkipWithError("decoded other bytes");
    for (auto _ : state) {
        benchmark::DoNotOptimize(EVP_DecodeBlock(out.data(), src, len));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(in.size()));
}
BENCHMARK(BM_Base64DecodeOpenSSL)->Arg(64)->Arg(64 << 10);

void BM_Inflate1MiB(benchmark::State& state) {
    const std::string in = sample_data(kMiB);
    vorn::DynBuffer z(512);
    // Compressed once, ahead of the loop, so every pass inflates the same stream; a result other
    // than 0 counts as failure.
    if (vorn::zlib_deflate(in.data(), static_cast<unsigned int>(in.size()), z) != 0) {
        state.SkipWithError("deflate failed");
        return;
    }
    vorn::DynBuffer out(2 * kMiB);
    for (auto _ : state) {
        // One buffer serves all passes. Emptying it first lets the size check below judge this
        // pass alone.
        out.clear();
        if (vorn::zlib_inflate(z.data(), static_cast<unsigned int>(z.size()), out, false) != 0 ||
            out.size() != in.size())
            state.SkipWithError("inflate failed");
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kMiB));
    state.counters["compressed_bytes"] = static_cast<double>(z.size());
}
BENCHMARK(BM_Inflate1MiB);

// Copies the same 1 MiB that BM_Inflate1MiB restores and credits the same byte count, so the two
// rates divide directly into a slowdown factor.
void BM_Memcpy1MiB(benchmark::State& state) {
    const std::string in = sample_data(kMiB);
    std::vector<char> out(kMiB);
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), kMiB);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kMiB));
}
BENCHMARK(BM_Memcpy1MiB);

}  // namespace
