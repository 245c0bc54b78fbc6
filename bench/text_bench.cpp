// Decimal parsers against the C library, and varint reads and writes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vorn/text/vorn_StringUtils.h"
#include "vorn/text/vorn_VarInt.h"

namespace {

// Short, wire-field-like texts; the strto* calls get terminated copies of
// the same spans.
const std::vector<std::string> kInts = {"7",         "42",    "1234",  "987654",
                                        "123456789", "-5555", "+31337"};
// Every value lies outside the 32-bit range; the last is the largest int64_t, so the longest case
// is 19 digits.
const std::vector<std::string> kLongInts = {"1234567890123", "-98765432101234",
                                            "9223372036854775807"};
const std::vector<std::string> kDoubles = {"1.05",     "-0.5",       "123.456",
                                           "99999.99", "-42.000001", "0.123456789"};

// One iteration parses all seven texts, so the reported time is per pass over the list, not per
// number. Compare it only with a benchmark that walks the same list.
void BM_fast_atoi32(benchmark::State& state) {
    for (auto _ : state)
        for (const auto& s : kInts) benchmark::DoNotOptimize(vorn::fast_atoi32(s.data(), s.size()));
}
BENCHMARK(BM_fast_atoi32);

// The peer of BM_fast_atoi32: strtol gets no length and stops at the terminator, which c_str()
// supplies.
void BM_strtol_int(benchmark::State& state) {
    for (auto _ : state)
        for (const auto& s : kInts) benchmark::DoNotOptimize(std::strtol(s.c_str(), nullptr, 10));
}
BENCHMARK(BM_strtol_int);

void BM_fast_atoui32(benchmark::State& state) {
    // The magnitudes of kInts with the signs taken off, as the parser here is unsigned. Built
    // before the loop, so the allocations are not timed.
    const std::vector<std::string> digits = {"7",         "42",   "1234", "987654",
                                             "123456789", "5555", "31337"};
    for (auto _ : state)
        for (const auto& s : digits)
            benchmark::DoNotOptimize(vorn::fast_atoui32(s.data(), s.size()));
}
BENCHMARK(BM_fast_atoui32);

void BM_fast_atoi64(benchmark::State& state) {
    for (auto _ : state)
        for (const auto& s : kLongInts)
            benchmark::DoNotOptimize(vorn::fast_atoi64(s.data(), s.size()));
}
BENCHMARK(BM_fast_atoi64);

void BM_strtoll_long(benchmark::State& state) {
    for (auto _ : state)
        for (const auto& s : kLongInts)
            benchmark::DoNotOptimize(std::strtoll(s.c_str(), nullptr, 10));
}
BENCHMARK(BM_strtoll_long);

void BM_fast_atof(benchmark::State& state) {
    for (auto _ : state)
        for (const auto& s : kDoubles)
            benchmark::DoNotOptimize(vorn::fast_atof(s.data(), s.size()));
}
BENCHMARK(BM_fast_atof);

void BM_strtod(benchmark::State& state) {
    for (auto _ : state)
        for (const auto& s : kDoubles) benchmark::DoNotOptimize(std::strtod(s.c_str(), nullptr));
}
BENCHMARK(BM_strtod);

// Values spread over every varint length.
std::vector<uint64_t> varint_values() {
    std::vector<uint64_t> v;
    // Gives 22 values: 2, 9, 65 and so on up to 2^63 + 1. The 3-bit step is smaller than the 7
    // bits a varint byte carries, so no length is skipped. The shift needs 1ull, since an int
    // could not hold the higher powers.
    for (int bits = 0; bits < 64; bits += 3) v.push_back((1ull << bits) + 1);
    return v;
}

void BM_VarInt_write_unsigned64(benchmark::State& state) {
    const auto values = varint_values();
    // Room for every value at the maximum length, so the space left never limits a write.
    std::vector<char> buf(values.size() * vorn::MAX_VARINT_BYTES);
    for (auto _ : state) {
        size_t pos = 0;
        for (uint64_t v : values)
            pos += static_cast<size_t>(
                vorn::VarInt::write_unsigned64(buf.data() + pos, buf.size() - pos, v));
        benchmark::DoNotOptimize(buf.data());
        // Makes the compiler treat the buffer as read here; otherwise it could drop stores that
        // the next pass overwrites.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(values.size()));
}
BENCHMARK(BM_VarInt_write_unsigned64);

void BM_VarInt_read_unsigned64(benchmark::State& state) {
    const auto values = varint_values();
    std::vector<char> buf(values.size() * vorn::MAX_VARINT_BYTES);
    size_t used = 0;
    // Encoded once, outside the timing. The final count bounds the reader, keeping it out of the
    // unused tail of the buffer.
    for (uint64_t v : values)
        used += static_cast<size_t>(
            vorn::VarInt::write_unsigned64(buf.data() + used, buf.size() - used, v));
    for (auto _ : state) {
        size_t pos = 0;
        uint64_t v = 0;
        while (pos < used) {
            int n = vorn::VarInt::read_unsigned64(buf.data() + pos, used - pos, v);
            // Without this exit a read that consumes nothing would leave pos in place and the loop
            // would never end.
            if (n == 0) break;
            pos += static_cast<size_t>(n);
            benchmark::DoNotOptimize(v);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(values.size()));
}
BENCHMARK(BM_VarInt_read_unsigned64);

void BM_VarInt_write_read_signed32(benchmark::State& state) {
    char buf[vorn::MAX_VARINT32_BYTES];
    uint32_t seed = 12345;
    for (auto _ : state) {
        // Seeds from 2^31 up become negative here. The returned length is then the exact size
        // given to the read.
        int n = vorn::VarInt::write_signed32(buf, sizeof(buf), static_cast<int32_t>(seed));
        int32_t back = 0;
        vorn::VarInt::read_signed32(buf, static_cast<size_t>(n), back);
        benchmark::DoNotOptimize(back);
        // Unsigned, so the overflow wraps modulo 2^32: 12345 is followed by 87628868.
        seed = seed * 1664525u + 1013904223u;  // spread over signs and lengths
    }
}
BENCHMARK(BM_VarInt_write_read_signed32);

}  // namespace
