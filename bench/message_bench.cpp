// Cost of a typical 20-field quote message (ten INT, eight DOUBLE, a short
// STRING, a DATETIME) in each encoding: building it on pools, decoding it
// with createFromBytes (copy and index) and its parts, reading every field,
// updating one field in place, and a memcpy of the same bytes as the
// physical floor.
// Counters: per_msg and per_field, the time per message and per field.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "MD/MD_IterMap.h"
#include "MD/MD_Message.h"
#include "MD/MD_MsgT.h"
#include "MD/MD_mInt.h"
#include "quote.h"

namespace {

using MD::MD_Message;
using quote::kFields;
using quote::setup_dictionary;

void build_quote(MD_Message& m, int seq) { quote::build(m, seq); }
int64_t read_quote(const MD_Message& m) { return quote::sum(quote::read(m)); }

struct Pools {
    MD::MessageAllocator allocator{std::make_shared<MD::ReusableContainer<MD::MsgData>>(16),
                                   std::make_shared<MD::ReusableContainer<MD::Optimizer>>(16)};
};

void set_counters(benchmark::State& state, uint32_t bytes) {
    const double n = static_cast<double>(state.iterations());
    // Inverted rates: seconds per message and per field (printed as "...ns").
    state.counters["per_msg"] =
        benchmark::Counter(n, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["per_field"] =
        benchmark::Counter(n * kFields, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["msg_bytes"] = bytes;
}

template <class M>
std::vector<uint8_t> encoded_quote() {
    M m(true);
    build_quote(m, 1);
    return std::vector<uint8_t>(m.getBinary(), m.getBinary() + m.getSize());
}

template <class M>
void BM_Build(benchmark::State& state) {
    setup_dictionary();
    Pools pools;
    int seq = 0;
    uint32_t size = 0;
    for (auto _ : state) {
        M m(true, pools.allocator);
        build_quote(m, ++seq & 1023);
        benchmark::DoNotOptimize(m.getBinary());
        size = m.getSize();
    }
    set_counters(state, size);
}

template <class M>
void BM_CreateFromBytes(benchmark::State& state) {
    setup_dictionary();
    Pools pools;
    const std::vector<uint8_t> bytes = encoded_quote<M>();
    for (auto _ : state) {
        std::unique_ptr<MD_Message> m = MD_Message::createFromBytes(
            bytes.data(), static_cast<uint32_t>(bytes.size()), pools.allocator);
        benchmark::DoNotOptimize(m.get());
    }
    set_counters(state, static_cast<uint32_t>(bytes.size()));
}

// The parts of createFromBytes. DecodeOnStack builds the same message in
// place (no heap object): the difference to CreateFromBytes is the
// allocation of the returned object. SetBinary reloads one message (copy,
// index clear and validation walk, no pool traffic): the difference to
// DecodeOnStack is drawing from and giving back to the pools.
template <class M>
void BM_DecodeOnStack(benchmark::State& state) {
    setup_dictionary();
    Pools pools;
    const std::vector<uint8_t> bytes = encoded_quote<M>();
    for (auto _ : state) {
        M m(bytes.data(), static_cast<uint32_t>(bytes.size()), pools.allocator);
        benchmark::DoNotOptimize(m.getBinary());
    }
    set_counters(state, static_cast<uint32_t>(bytes.size()));
}

template <class M>
void BM_SetBinary(benchmark::State& state) {
    setup_dictionary();
    Pools pools;
    const std::vector<uint8_t> bytes = encoded_quote<M>();
    M m(true, pools.allocator);
    for (auto _ : state) {
        benchmark::DoNotOptimize(m.setBinary(bytes.data(), static_cast<uint32_t>(bytes.size())));
    }
    set_counters(state, static_cast<uint32_t>(bytes.size()));
}

template <class M>
void BM_ReadAll(benchmark::State& state) {
    setup_dictionary();
    M m(true);
    build_quote(m, 1);
    for (auto _ : state) benchmark::DoNotOptimize(read_quote(m));
    set_counters(state, m.getSize());
}

// One field rewritten in place; per-field figures are of the whole message.
template <class M>
void BM_UpdateInPlace(benchmark::State& state) {
    setup_dictionary();
    M m(true);
    build_quote(m, 1);
    double px = 100.0;
    for (auto _ : state) {
        px += 0.25;
        benchmark::DoNotOptimize(m.updateDouble(110, px));
    }
    set_counters(state, m.getSize());
}

template <class M>
void BM_MemcpyFloor(benchmark::State& state) {
    setup_dictionary();
    const std::vector<uint8_t> bytes = encoded_quote<M>();
    std::vector<uint8_t> target(1024);
    for (auto _ : state) {
        std::memcpy(target.data(), bytes.data(), bytes.size());
        benchmark::ClobberMemory();
    }
    set_counters(state, static_cast<uint32_t>(bytes.size()));
}

}  // namespace

BENCHMARK_TEMPLATE(BM_Build, MD::mInt);
BENCHMARK_TEMPLATE(BM_Build, MD::IterMap);
BENCHMARK_TEMPLATE(BM_Build, MD::MsgT);
BENCHMARK_TEMPLATE(BM_CreateFromBytes, MD::mInt);
BENCHMARK_TEMPLATE(BM_CreateFromBytes, MD::IterMap);
BENCHMARK_TEMPLATE(BM_CreateFromBytes, MD::MsgT);
BENCHMARK_TEMPLATE(BM_DecodeOnStack, MD::mInt);
BENCHMARK_TEMPLATE(BM_DecodeOnStack, MD::IterMap);
BENCHMARK_TEMPLATE(BM_DecodeOnStack, MD::MsgT);
BENCHMARK_TEMPLATE(BM_SetBinary, MD::mInt);
BENCHMARK_TEMPLATE(BM_SetBinary, MD::IterMap);
BENCHMARK_TEMPLATE(BM_SetBinary, MD::MsgT);
BENCHMARK_TEMPLATE(BM_ReadAll, MD::mInt);
BENCHMARK_TEMPLATE(BM_ReadAll, MD::IterMap);
BENCHMARK_TEMPLATE(BM_ReadAll, MD::MsgT);
BENCHMARK_TEMPLATE(BM_UpdateInPlace, MD::mInt);
BENCHMARK_TEMPLATE(BM_UpdateInPlace, MD::IterMap);
BENCHMARK_TEMPLATE(BM_UpdateInPlace, MD::MsgT);
BENCHMARK_TEMPLATE(BM_MemcpyFloor, MD::mInt);
BENCHMARK_TEMPLATE(BM_MemcpyFloor, MD::IterMap);
BENCHMARK_TEMPLATE(BM_MemcpyFloor, MD::MsgT);
