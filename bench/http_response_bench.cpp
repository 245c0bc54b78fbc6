// Parsing and writing a typical response with a 1 KiB body, against a
// plain memchr scan for the header end of the same bytes as the floor.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "vorn/http/vorn_HttpResponse2.h"

namespace {

const std::string kBody(1024, 'b');

vorn::HttpResponse2 typical_response() {
    vorn::HttpResponse2 r;
    r.header()
        .set("Date", "Tue, 04 Jun 2024 10:15:30 GMT")
        .set("Server", "vorn")
        .set("Content-Type", "application/json; charset=utf-8")
        .set("Cache-Control", "no-cache, no-store, must-revalidate")
        .set("Connection", "keep-alive")
        .set("X-Request-Id", "5f1c2a7e-93b4-4d1e-8c6a-0e2f7b9d4a11")
        .set("Set-Cookie", "session=abcdef0123456789; Path=/; HttpOnly");
    r.set_content(kBody.data(), kBody.size());
    return r;
}

// The wire bytes of the typical response, NUL-terminated.
std::string typical_wire() {
    const vorn::HttpResponse2 r = typical_response();
    std::vector<char> buf(r.approx_serialize_size());
    size_t n = 0;
    r.serialize(buf.data(), &n);
    return std::string(buf.data(), n);
}

void BM_ResponseParse(benchmark::State& state) {
    const std::string wire = typical_wire();
    vorn::HttpResponse2 r;
    for (auto _ : state) {
        r.clear();
        size_t consumed = 0;
        benchmark::DoNotOptimize(r.deserialize(wire.c_str(), wire.size(), &consumed, true));
        benchmark::DoNotOptimize(consumed);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_ResponseParse);

// Floor: find the header end of the same bytes with memchr.
void BM_HeaderEndScan(benchmark::State& state) {
    const std::string wire = typical_wire();
    for (auto _ : state) {
        const char* p = wire.data();
        const char* end = p + wire.size();
        const char* found = nullptr;
        while (const void* cr = std::memchr(p, '\r', static_cast<size_t>(end - p))) {
            const char* c = static_cast<const char*>(cr);
            if (end - c >= 4 && std::memcmp(c, "\r\n\r\n", 4) == 0) {
                found = c;
                break;
            }
            p = c + 1;
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_HeaderEndScan);

void BM_ResponseSerialize(benchmark::State& state) {
    const vorn::HttpResponse2 r = typical_response();
    std::vector<char> buf(r.approx_serialize_size());
    for (auto _ : state) {
        size_t n = 0;
        benchmark::DoNotOptimize(r.serialize(buf.data(), &n));
        benchmark::DoNotOptimize(buf.data());
    }
}
BENCHMARK(BM_ResponseSerialize);

void BM_ResponseHxqaSerialize(benchmark::State& state) {
    const vorn::HttpResponse2 r = typical_response();
    std::vector<char> buf(r.approx_serialize_size());
    for (auto _ : state) {
        vorn::HttpTransferEncoding te = vorn::HTTPTRANSFERENCODING_UNDEFINED;
        uint64_t length = 0;
        benchmark::DoNotOptimize(r.hxqa_serialize(buf.data(), kBody.size(), false, false, true, te,
                                                  length, vorn::HTTPVERSION_11));
        benchmark::DoNotOptimize(buf.data());
    }
}
BENCHMARK(BM_ResponseHxqaSerialize);

}  // namespace
