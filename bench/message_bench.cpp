// Cost of a typical 20-field quote message (ten INT, eight DOUBLE, a short
// STRING, a DATETIME) in each encoding: building it on pools, decoding it
// with createFromBytes (copy and index) and its parts, reading every field,
// updating one field in place, and a memcpy of the same bytes as the
// physical floor.
// Counters: per_msg and per_field, the time per message and per field.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "MD/MD_IterMap.h"
#include "MD/MD_Message.h"
#include "MD/MD_MsgT.h"
#include "MD/MD_mInt.h"

namespace {

using MD::MD_Message;
typedef MD::FIELDS::FieldID FieldID;

constexpr int kFields = 20;

// Writes the quote dictionary to a temporary directory and points
// CONFIG_PATH there, once, before the dictionary is first used.
void setup_dictionary() {
    static const bool done = [] {
        const std::filesystem::path dir =
            std::filesystem::temp_directory_path() / ("qv_message_bench." + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "field_map.txt")
            << "Q_BID_SIZE 100 INT\nQ_ASK_SIZE 101 INT\nQ_LAST_SIZE 102 INT\nQ_VOLUME 103 INT\n"
               "Q_TRADES 104 INT\nQ_BID_EXCH 105 INT\nQ_ASK_EXCH 106 INT\nQ_SEQ 107 INT\n"
               "Q_STATUS 108 INT\nQ_COND 109 INT\n"
               "Q_BID 110 DOUBLE\nQ_ASK 111 DOUBLE\nQ_LAST 112 DOUBLE\nQ_OPEN 113 DOUBLE\n"
               "Q_HIGH 114 DOUBLE\nQ_LOW 115 DOUBLE\nQ_CLOSE 116 DOUBLE\nQ_VWAP 117 DOUBLE\n"
               "Q_SYMBOL 118 STRING\nQ_TIME 119 DATETIME\n";
        ::setenv("CONFIG_PATH", dir.c_str(), 1);
        MD::MD_FieldMap::instance();
        std::filesystem::remove_all(dir);
        return true;
    }();
    (void)done;
}

void build_quote(MD_Message& m, int seq) {
    // Sizes up to 100000: the compact encoding sees 1-, 2- and 4-byte integers.
    for (FieldID id = 100; id < 110; ++id) m.addInt(id, seq * 977 + id * 131);
    for (FieldID id = 110; id < 118; ++id) m.addDouble(id, 100.25 + id + seq * 0.01);
    m.addString(118, MD_Message::String{"ABCD.N", 6});
    m.addDateTime(119, MD::MD_DateTime(20240614, 93000123, -240));
}

int64_t read_quote(const MD_Message& m) {
    int64_t sum = 0;
    int32_t i = 0;
    double d = 0;
    MD_Message::String s{nullptr, 0};
    MD::MD_DateTime dt;
    for (FieldID id = 100; id < 110; ++id) sum += m.getInt(id, i) ? i : 0;
    for (FieldID id = 110; id < 118; ++id) sum += m.getDouble(id, d) ? static_cast<int64_t>(d) : 0;
    sum += m.getString(118, s) ? s.size : 0;
    sum += m.getDateTime(119, dt) ? dt.date() : 0;
    return sum;
}

struct Pools {
    MD::MessageAllocator allocator{std::make_shared<MD::ReusableContainer<MD::MsgData>>(16),
                                   std::make_shared<MD::ReusableContainer<MD::Optimizer>>(16)};
};

void set_counters(benchmark::State& state, uint32_t bytes) {
    const double n = static_cast<double>(state.iterations());
    // Inverted rates: seconds per message and per field (printed as "...ns").
    state.counters["per_msg"] =
        benchmark::Counter(n, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["per_field"] = benchmark::Counter(
        n * kFields, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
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
