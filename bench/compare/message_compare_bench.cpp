// The quote of quote.h side by side: the message library's three encodings
// against a memcpy of the same bytes (the floor), protobuf, flatbuffers and
// Cap'n Proto. Two shapes per library:
//   Decode: bytes in, every field read into a quote::Values (the library's
//           createFromBytes, on the process-wide pools and on pools of its
//           own, "own_pools:1"; protobuf parses into a fresh object;
//           flatbuffers verifies the buffer first; Cap'n Proto reads with its
//           bounds checks).
//   Build:  every field set from scratch and the bytes made ready to send
//           (the library: a new message on either pools; protobuf: a fresh object serialised into a
//           reused buffer; flatbuffers: a reused builder; Cap'n Proto: a reused first segment, as
//           each library advises for a tight loop).
// Before timing, each benchmark checks that its path reads back exactly the
// quote's values; a path that does not is reported as an error.
// Counters: msg_bytes, the size of the encoded quote; allocs, the heap
// allocations per message (operator new, which this program replaces, in
// the libraries as well; the message buffers' realloc runs only when a
// pooled buffer grows, never in the steady state timed here).
#include <benchmark/benchmark.h>
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <flatbuffers/flatbuffers.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "MD/MD_IterMap.h"
#include "MD/MD_Message.h"
#include "MD/MD_MsgT.h"
#include "MD/MD_mInt.h"
#include "quote.capnp.h"
#include "quote.h"
#include "quote.pb.h"
#include "quote_generated.h"

namespace {

// Allocations made by the calling thread (the benchmarks run on one).
thread_local long t_allocations = 0;

}  // namespace

// Out of line, so that the compiler never sees a free() of what it knows
// came from operator new.
[[gnu::noinline]] void* operator new(std::size_t size) {
    ++t_allocations;
    if (void* p = std::malloc(size != 0 ? size : 1)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using MD::MD_Message;

// Counts the allocations of one benchmark's timed loop.
class AllocationCount {
public:
    explicit AllocationCount(benchmark::State& state) : m_state(state), m_start(t_allocations) {}
    ~AllocationCount() {
        m_state.counters["allocs"] = benchmark::Counter(
            static_cast<double>(t_allocations - m_start), benchmark::Counter::kAvgIterations);
    }

private:
    benchmark::State& m_state;
    long m_start;
};

constexpr int kSeqMask = 1023;

// Sequence numbers cycle so that the values (and the compact encoding's
// integer widths) vary from message to message.
int next_seq(int& seq) { return seq = (seq + 1) & kSeqMask; }

// ---- the message library ---------------------------------------------------

template <class M>
std::vector<uint8_t> md_bytes(int seq) {
    M m(true);
    quote::build(m, seq);
    return std::vector<uint8_t>(m.getBinary(), m.getBinary() + m.getSize());
}

bool md_reads_back(const std::vector<uint8_t>& bytes, int seq) {
    std::unique_ptr<MD_Message> m =
        MD_Message::createFromBytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
    return m && quote::read(*m) == quote::values(seq);
}

// The message library's pools: the process-wide ones (argument 0, what an
// application gets without naming any) or pools of the benchmark's own (1).
struct Pools {
    MD::MessageAllocator own{std::make_shared<MD::ReusableContainer<MD::MsgData>>(16),
                             std::make_shared<MD::ReusableContainer<MD::Optimizer>>(16)};
    const MD::MessageAllocator& pick(const benchmark::State& state) const {
        return state.range(0) != 0 ? own : MD_Message::DEFAULT_ALLOCATOR;
    }
};

template <class M>
void BM_MD_Decode(benchmark::State& state) {
    quote::setup_dictionary();
    const std::vector<uint8_t> bytes = md_bytes<M>(1);
    if (!md_reads_back(bytes, 1)) return state.SkipWithError("read back other values");
    const Pools pools;
    const MD::MessageAllocator& allocator = pools.pick(state);
    const AllocationCount allocations(state);
    for (auto _ : state) {
        std::unique_ptr<MD_Message> m = MD_Message::createFromBytes(
            bytes.data(), static_cast<uint32_t>(bytes.size()), allocator);
        quote::Values v = quote::read(*m);
        benchmark::DoNotOptimize(v);
    }
    state.counters["msg_bytes"] = static_cast<double>(bytes.size());
}

template <class M>
void BM_MD_Build(benchmark::State& state) {
    quote::setup_dictionary();
    if (!md_reads_back(md_bytes<M>(7), 7)) return state.SkipWithError("read back other values");
    const Pools pools;
    const MD::MessageAllocator& allocator = pools.pick(state);
    int seq = 0;
    size_t size = 0;
    const AllocationCount allocations(state);
    for (auto _ : state) {
        M m(true, allocator);
        quote::build(m, quote::values(next_seq(seq)));
        benchmark::DoNotOptimize(m.getBinary());
        size = m.getSize();
    }
    state.counters["msg_bytes"] = static_cast<double>(size);
}

template <class M>
void BM_Memcpy(benchmark::State& state) {
    quote::setup_dictionary();
    const std::vector<uint8_t> bytes = md_bytes<M>(1);
    std::vector<uint8_t> target(bytes.size());
    const AllocationCount allocations(state);
    for (auto _ : state) {
        std::memcpy(target.data(), bytes.data(), bytes.size());
        benchmark::ClobberMemory();
    }
    if (target != bytes) state.SkipWithError("copy differs");
    state.counters["msg_bytes"] = static_cast<double>(bytes.size());
}

// ---- protobuf ---------------------------------------------------------------

void pb_set(qvbench::pb::Quote& q, const quote::Values& v) {
    q.set_bid_size(v.ints[0]);
    q.set_ask_size(v.ints[1]);
    q.set_last_size(v.ints[2]);
    q.set_volume(v.ints[3]);
    q.set_trades(v.ints[4]);
    q.set_bid_exch(v.ints[5]);
    q.set_ask_exch(v.ints[6]);
    q.set_seq(v.ints[7]);
    q.set_status(v.ints[8]);
    q.set_cond(v.ints[9]);
    q.set_bid(v.doubles[0]);
    q.set_ask(v.doubles[1]);
    q.set_last(v.doubles[2]);
    q.set_open(v.doubles[3]);
    q.set_high(v.doubles[4]);
    q.set_low(v.doubles[5]);
    q.set_close(v.doubles[6]);
    q.set_vwap(v.doubles[7]);
    q.set_symbol(v.symbol, v.symbol_size);
    q.set_date(v.date);
    q.set_time(v.time);
    q.set_gmt_offset(v.gmt_offset);
}

quote::Values pb_read(const qvbench::pb::Quote& q) {
    quote::Values v;
    v.ints[0] = q.bid_size();
    v.ints[1] = q.ask_size();
    v.ints[2] = q.last_size();
    v.ints[3] = q.volume();
    v.ints[4] = q.trades();
    v.ints[5] = q.bid_exch();
    v.ints[6] = q.ask_exch();
    v.ints[7] = q.seq();
    v.ints[8] = q.status();
    v.ints[9] = q.cond();
    v.doubles[0] = q.bid();
    v.doubles[1] = q.ask();
    v.doubles[2] = q.last();
    v.doubles[3] = q.open();
    v.doubles[4] = q.high();
    v.doubles[5] = q.low();
    v.doubles[6] = q.close();
    v.doubles[7] = q.vwap();
    v.symbol = q.symbol().data();
    v.symbol_size = q.symbol().size();
    v.date = q.date();
    v.time = q.time();
    v.gmt_offset = static_cast<int16_t>(q.gmt_offset());
    return v;
}

std::vector<uint8_t> pb_bytes(int seq) {
    qvbench::pb::Quote q;
    pb_set(q, quote::values(seq));
    std::vector<uint8_t> out(q.ByteSizeLong());
    q.SerializeToArray(out.data(), static_cast<int>(out.size()));
    return out;
}

bool pb_reads_back(const uint8_t* data, size_t size, int seq) {
    qvbench::pb::Quote q;
    return q.ParseFromArray(data, static_cast<int>(size)) && pb_read(q) == quote::values(seq);
}

void BM_Protobuf_Decode(benchmark::State& state) {
    const std::vector<uint8_t> bytes = pb_bytes(1);
    if (!pb_reads_back(bytes.data(), bytes.size(), 1))
        return state.SkipWithError("read back other values");
    const AllocationCount allocations(state);
    for (auto _ : state) {
        qvbench::pb::Quote q;
        if (!q.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
            state.SkipWithError("parse failed");
        quote::Values v = pb_read(q);
        benchmark::DoNotOptimize(v);
    }
    state.counters["msg_bytes"] = static_cast<double>(bytes.size());
}

void BM_Protobuf_Build(benchmark::State& state) {
    std::vector<uint8_t> out(1024);
    {
        qvbench::pb::Quote q;
        pb_set(q, quote::values(7));
        const size_t n = q.ByteSizeLong();
        if (!q.SerializeToArray(out.data(), static_cast<int>(n)) ||
            !pb_reads_back(out.data(), n, 7))
            return state.SkipWithError("read back other values");
    }
    int seq = 0;
    size_t size = 0;
    const AllocationCount allocations(state);
    for (auto _ : state) {
        qvbench::pb::Quote q;
        pb_set(q, quote::values(next_seq(seq)));
        if (!q.SerializeToArray(out.data(), static_cast<int>(out.size())))
            state.SkipWithError("serialise failed");
        size = q.GetCachedSize();
        benchmark::ClobberMemory();
    }
    state.counters["msg_bytes"] = static_cast<double>(size);
}

// ---- flatbuffers ------------------------------------------------------------

void fb_build(flatbuffers::FlatBufferBuilder& b, const quote::Values& v) {
    b.Clear();
    const auto symbol = b.CreateString(v.symbol, v.symbol_size);
    const qvbench::fb::DateTime time(v.date, v.time, v.gmt_offset);
    qvbench::fb::QuoteBuilder q(b);
    q.add_bid_size(v.ints[0]);
    q.add_ask_size(v.ints[1]);
    q.add_last_size(v.ints[2]);
    q.add_volume(v.ints[3]);
    q.add_trades(v.ints[4]);
    q.add_bid_exch(v.ints[5]);
    q.add_ask_exch(v.ints[6]);
    q.add_seq(v.ints[7]);
    q.add_status(v.ints[8]);
    q.add_cond(v.ints[9]);
    q.add_bid(v.doubles[0]);
    q.add_ask(v.doubles[1]);
    q.add_last(v.doubles[2]);
    q.add_open(v.doubles[3]);
    q.add_high(v.doubles[4]);
    q.add_low(v.doubles[5]);
    q.add_close(v.doubles[6]);
    q.add_vwap(v.doubles[7]);
    q.add_symbol(symbol);
    q.add_time(&time);
    b.Finish(q.Finish());
}

// Verifies the buffer, then reads every field; a buffer that fails the
// verification reads as all zeros.
quote::Values fb_read(const uint8_t* data, size_t size) {
    quote::Values v{};
    flatbuffers::Verifier verifier(data, size);
    if (!qvbench::fb::VerifyQuoteBuffer(verifier)) return v;
    const qvbench::fb::Quote* q = qvbench::fb::GetQuote(data);
    v.ints[0] = q->bid_size();
    v.ints[1] = q->ask_size();
    v.ints[2] = q->last_size();
    v.ints[3] = q->volume();
    v.ints[4] = q->trades();
    v.ints[5] = q->bid_exch();
    v.ints[6] = q->ask_exch();
    v.ints[7] = q->seq();
    v.ints[8] = q->status();
    v.ints[9] = q->cond();
    v.doubles[0] = q->bid();
    v.doubles[1] = q->ask();
    v.doubles[2] = q->last();
    v.doubles[3] = q->open();
    v.doubles[4] = q->high();
    v.doubles[5] = q->low();
    v.doubles[6] = q->close();
    v.doubles[7] = q->vwap();
    if (const flatbuffers::String* s = q->symbol()) {
        v.symbol = s->c_str();
        v.symbol_size = s->size();
    }
    if (const qvbench::fb::DateTime* t = q->time()) {
        v.date = t->date();
        v.time = t->time();
        v.gmt_offset = t->gmt_offset();
    }
    return v;
}

void BM_Flatbuffers_Decode(benchmark::State& state) {
    flatbuffers::FlatBufferBuilder b;
    fb_build(b, quote::values(1));
    // A copy of its own, aligned as malloc aligns, as a received buffer would be.
    const std::vector<uint8_t> bytes(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
    if (fb_read(bytes.data(), bytes.size()) != quote::values(1))
        return state.SkipWithError("read back other values");
    const AllocationCount allocations(state);
    for (auto _ : state) {
        quote::Values v = fb_read(bytes.data(), bytes.size());
        benchmark::DoNotOptimize(v);
    }
    state.counters["msg_bytes"] = static_cast<double>(bytes.size());
}

void BM_Flatbuffers_Build(benchmark::State& state) {
    flatbuffers::FlatBufferBuilder b(1024);
    fb_build(b, quote::values(7));
    if (fb_read(b.GetBufferPointer(), b.GetSize()) != quote::values(7))
        return state.SkipWithError("read back other values");
    int seq = 0;
    const AllocationCount allocations(state);
    for (auto _ : state) {
        fb_build(b, quote::values(next_seq(seq)));
        benchmark::DoNotOptimize(b.GetBufferPointer());
    }
    state.counters["msg_bytes"] = static_cast<double>(b.GetSize());
}

// ---- Cap'n Proto ------------------------------------------------------------

void cp_set(qvbench::cp::Quote::Builder q, const quote::Values& v) {
    q.setBidSize(v.ints[0]);
    q.setAskSize(v.ints[1]);
    q.setLastSize(v.ints[2]);
    q.setVolume(v.ints[3]);
    q.setTrades(v.ints[4]);
    q.setBidExch(v.ints[5]);
    q.setAskExch(v.ints[6]);
    q.setSeq(v.ints[7]);
    q.setStatus(v.ints[8]);
    q.setCond(v.ints[9]);
    q.setBid(v.doubles[0]);
    q.setAsk(v.doubles[1]);
    q.setLast(v.doubles[2]);
    q.setOpen(v.doubles[3]);
    q.setHigh(v.doubles[4]);
    q.setLow(v.doubles[5]);
    q.setClose(v.doubles[6]);
    q.setVwap(v.doubles[7]);
    q.setSymbol(capnp::Text::Reader(v.symbol, v.symbol_size));
    auto t = q.initTime();
    t.setDate(v.date);
    t.setTime(v.time);
    t.setGmtOffset(v.gmt_offset);
}

quote::Values cp_read(qvbench::cp::Quote::Reader q) {
    quote::Values v;
    v.ints[0] = q.getBidSize();
    v.ints[1] = q.getAskSize();
    v.ints[2] = q.getLastSize();
    v.ints[3] = q.getVolume();
    v.ints[4] = q.getTrades();
    v.ints[5] = q.getBidExch();
    v.ints[6] = q.getAskExch();
    v.ints[7] = q.getSeq();
    v.ints[8] = q.getStatus();
    v.ints[9] = q.getCond();
    v.doubles[0] = q.getBid();
    v.doubles[1] = q.getAsk();
    v.doubles[2] = q.getLast();
    v.doubles[3] = q.getOpen();
    v.doubles[4] = q.getHigh();
    v.doubles[5] = q.getLow();
    v.doubles[6] = q.getClose();
    v.doubles[7] = q.getVwap();
    const capnp::Text::Reader s = q.getSymbol();
    v.symbol = s.cStr();
    v.symbol_size = s.size();
    const auto t = q.getTime();
    v.date = t.getDate();
    v.time = t.getTime();
    v.gmt_offset = t.getGmtOffset();
    return v;
}

quote::Values cp_read(kj::ArrayPtr<const capnp::word> words) {
    capnp::FlatArrayMessageReader reader(words);
    return cp_read(reader.getRoot<qvbench::cp::Quote>());
}

void BM_Capnp_Decode(benchmark::State& state) {
    capnp::MallocMessageBuilder builder;
    cp_set(builder.initRoot<qvbench::cp::Quote>(), quote::values(1));
    const kj::Array<capnp::word> words = capnp::messageToFlatArray(builder);
    if (cp_read(words) != quote::values(1)) return state.SkipWithError("read back other values");
    const AllocationCount allocations(state);
    for (auto _ : state) {
        quote::Values v = cp_read(words);
        benchmark::DoNotOptimize(v);
    }
    state.counters["msg_bytes"] = static_cast<double>(words.asBytes().size());
}

void BM_Capnp_Build(benchmark::State& state) {
    // The first segment is reused: MallocMessageBuilder zeroes what it used
    // when it ends.
    std::vector<capnp::word> scratch(256, capnp::word());
    {
        capnp::MallocMessageBuilder builder(kj::arrayPtr(scratch.data(), scratch.size()));
        cp_set(builder.initRoot<qvbench::cp::Quote>(), quote::values(7));
        if (cp_read(capnp::messageToFlatArray(builder)) != quote::values(7))
            return state.SkipWithError("read back other values");
    }
    int seq = 0;
    size_t size = 0;
    const AllocationCount allocations(state);
    for (auto _ : state) {
        capnp::MallocMessageBuilder builder(kj::arrayPtr(scratch.data(), scratch.size()));
        cp_set(builder.initRoot<qvbench::cp::Quote>(), quote::values(next_seq(seq)));
        // The segments as they go out (writeMessage sends these as they are,
        // behind an 8-byte segment table).
        const auto segments = builder.getSegmentsForOutput();
        benchmark::DoNotOptimize(segments.begin());
        size = segments[0].asBytes().size() + 8;
    }
    state.counters["msg_bytes"] = static_cast<double>(size);
}

}  // namespace

BENCHMARK_TEMPLATE(BM_Memcpy, MD::mInt);
BENCHMARK_TEMPLATE(BM_Memcpy, MD::IterMap);
BENCHMARK_TEMPLATE(BM_Memcpy, MD::MsgT);
BENCHMARK_TEMPLATE(BM_MD_Decode, MD::mInt)->ArgName("own_pools")->Arg(0)->Arg(1);
BENCHMARK_TEMPLATE(BM_MD_Decode, MD::IterMap)->ArgName("own_pools")->Arg(0)->Arg(1);
BENCHMARK_TEMPLATE(BM_MD_Decode, MD::MsgT)->ArgName("own_pools")->Arg(0)->Arg(1);
BENCHMARK(BM_Protobuf_Decode);
BENCHMARK(BM_Flatbuffers_Decode);
BENCHMARK(BM_Capnp_Decode);
BENCHMARK_TEMPLATE(BM_MD_Build, MD::mInt)->ArgName("own_pools")->Arg(0)->Arg(1);
BENCHMARK_TEMPLATE(BM_MD_Build, MD::IterMap)->ArgName("own_pools")->Arg(0)->Arg(1);
BENCHMARK_TEMPLATE(BM_MD_Build, MD::MsgT)->ArgName("own_pools")->Arg(0)->Arg(1);
BENCHMARK(BM_Protobuf_Build);
BENCHMARK(BM_Flatbuffers_Build);
BENCHMARK(BM_Capnp_Build);
