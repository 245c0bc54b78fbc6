// Parsing and writing a typical browser request, against a plain memchr
// scan for the end of the same head as the floor.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "vorn/http/vorn_HttpRequest2.h"

namespace {

const std::string kBrowserRequest =
    "GET /markets/quotes?symbols=ABC,DEF&fields=last,bid,ask HTTP/1.1\r\n"
    "Host: feed.example.com\r\n"
    "Connection: keep-alive\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0 Safari/537.36\r\n"
    "Accept: "
    "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Accept-Language: en-GB,en;q=0.9\r\n"
    "Cache-Control: max-age=0\r\n"
    "Referer: https://feed.example.com/markets\r\n"
    "Cookie: session=0123456789abcdef; theme=dark\r\n"
    "\r\n";

// The floor: find the empty line that ends the head.
void BM_ScanHeadEndMemchr(benchmark::State& state) {
    const char* p0 = kBrowserRequest.c_str();
    const size_t n = kBrowserRequest.size();
    for (auto _ : state) {
        const char* p = p0;
        const char* end = p0 + n;
        const char* found = nullptr;
        while (p < end) {
            const char* cr =
                static_cast<const char*>(std::memchr(p, '\r', static_cast<size_t>(end - p)));
            if (cr == nullptr || end - cr < 4) break;
            if (cr[1] == '\n' && cr[2] == '\r' && cr[3] == '\n') {
                found = cr;
                break;
            }
            p = cr + 1;
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_ScanHeadEndMemchr);

// A server connection's cycle: clear the request, parse the next one.
void BM_ParseBrowserRequest(benchmark::State& state) {
    vorn::HttpRequest2 r;
    for (auto _ : state) {
        r.clear();
        size_t consumed = 0;
        benchmark::DoNotOptimize(
            r.deserialize(kBrowserRequest.c_str(), kBrowserRequest.size(), &consumed));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBrowserRequest.size()));
}
BENCHMARK(BM_ParseBrowserRequest);

vorn::HttpRequest2 parsed_browser_request() {
    vorn::HttpRequest2 r;
    size_t consumed = 0;
    r.deserialize(kBrowserRequest.c_str(), kBrowserRequest.size(), &consumed);
    return r;
}

void BM_SerializeBrowserRequest(benchmark::State& state) {
    const vorn::HttpRequest2 r = parsed_browser_request();
    std::vector<char> out(r.approx_serialize_size());
    for (auto _ : state) {
        size_t n = 0;
        benchmark::DoNotOptimize(r.serialize(out.data(), &n, false));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBrowserRequest.size()));
}
BENCHMARK(BM_SerializeBrowserRequest);

// The client's cycle: size the buffer, then write through the fast path.
void BM_HxqaSerializeBrowserRequest(benchmark::State& state) {
    vorn::HttpRequest2 r = parsed_browser_request();
    std::vector<char> out;
    for (auto _ : state) {
        out.resize(r.approx_serialize_size());
        size_t n = 0;
        uint64_t content = 0;
        benchmark::DoNotOptimize(r.hxqa_serialize(out.data(), &n, &content, true));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBrowserRequest.size()));
}
BENCHMARK(BM_HxqaSerializeBrowserRequest);

}  // namespace
