// Parsing and writing a 100 KiB document of typical quote records with the
// framework's JSON layer, against RapidJSON on the same document in the same
// run. Bytes processed are the document's size, so the rates compare as
// MB/s: tokens against RapidJSON's SAX reader, value trees against its DOM,
// writer calls against its Writer, trees written against a DOM written.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "rapidjson/document.h"
#include "rapidjson/reader.h"
#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"
#include "vorn/json/vorn_JsonMemoryWriter.h"
#include "vorn/json/vorn_JsonReader.h"
#include "vorn/json/vorn_JsonValue.h"

namespace {

// Generated records feed eight benchmarks, four pairs that each run one JSON task through the vorn
// classes and through RapidJSON. The records are built once and written out once by the vorn
// writer, and that text is what the parsing benchmarks read. The two write_quotes functions must
// emit the same fields in the same order, or the writer pair would compare different work. Rates
// come from the length of the shared text, so a change to the records or to write_quotes_vorn
// shifts the figures of both sides.
struct Quote {
    std::string symbol;
    double bid;
    double ask;
    int64_t size;
    std::string time;
    std::string exchange;
    std::vector<std::string> flags;
    bool active;
};

std::vector<Quote> make_quotes() {
    std::vector<Quote> quotes;
    const char* exchanges[] = {"XNAS", "XNYS", "XLON", "XETR"};
    for (int i = 0; i < 690; ++i) {  // about 100 KiB written out
        Quote q;
        q.symbol = "SYM" + std::to_string(1000 + i);
        // Steps of 0.25 and 0.125 are exact in binary, so the prices have short decimal forms: i =
        // 689 gives bid 272.25 and ask 272.375.
        q.bid = 100.0 + i * 0.25;
        q.ask = q.bid + 0.125;
        q.size = 100 * (i % 50 + 1);
        // Minutes run from 10 to 59, so they always have two digits and need no zero padding.
        q.time = "2026-12-13T15:" + std::to_string(10 + i % 50) + ":00.123Z";
        q.exchange = exchanges[i % 4];
        // Every third record carries embedded quotation marks, so writers have to escape and
        // parsers to unescape; the other strings are plain.
        q.flags = {"regular", i % 3 == 0 ? "odd \"lot\"" : "round"};
        q.active = i % 7 != 0;
        quotes.push_back(q);
    }
    return quotes;
}

const std::vector<Quote>& quotes() {
    // Built on the first call and kept until exit, so the returned reference stays valid and later
    // calls cost only the static's check.
    static const std::vector<Quote> q = make_quotes();
    return q;
}

template <typename W>
void write_quotes_vorn(W& w) {
    w.array_begin();
    for (const Quote& q : quotes()) {
        w.object_begin();
        w.key("symbol").value(q.symbol);
        w.key("bid").value(q.bid);
        w.key("ask").value(q.ask);
        w.key("size").value(q.size);
        w.key("time").value(q.time);
        w.key("exchange").value(q.exchange);
        // The key is followed by a nested array instead of a value, so the array must be closed
        // before the next key.
        w.key("flags").array_begin();
        for (const std::string& f : q.flags) w.value(f);
        w.array_end();
        w.key("active").value(q.active);
        w.object_end();
    }
    w.array_end();
}

template <typename W>
void write_quotes_rapidjson(W& w) {
    w.StartArray();
    for (const Quote& q : quotes()) {
        w.StartObject();
        w.Key("symbol");
        // Passing the length spares the writer a scan for the terminator.
        w.String(q.symbol.data(), static_cast<rapidjson::SizeType>(q.symbol.size()));
        w.Key("bid");
        w.Double(q.bid);
        w.Key("ask");
        w.Double(q.ask);
        w.Key("size");
        w.Int64(q.size);
        w.Key("time");
        w.String(q.time.data(), static_cast<rapidjson::SizeType>(q.time.size()));
        w.Key("exchange");
        w.String(q.exchange.data(), static_cast<rapidjson::SizeType>(q.exchange.size()));
        w.Key("flags");
        w.StartArray();
        for (const std::string& f : q.flags)
            w.String(f.data(), static_cast<rapidjson::SizeType>(f.size()));
        w.EndArray();
        w.Key("active");
        w.Bool(q.active);
        w.EndObject();
    }
    w.EndArray();
}

// The document: the quotes written out.
const std::string& document() {
    // The lambda runs once, on first use. It returns a copy of the text because the writer is
    // destroyed when the lambda ends.
    static const std::string doc = [] {
        vorn::JsonStringWriter w;
        write_quotes_vorn(w);
        w.close();
        return std::string(w.json());
    }();
    return doc;
}

void set_bytes(benchmark::State& state) {
    // Must be called after the timing loop, when iterations() holds the final count. The size is
    // that of document() even for writers, whose own output length is not consulted.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document().size()));
    state.counters["doc_bytes"] = static_cast<double>(document().size());
}

void BM_JsonTokens_Vorn(benchmark::State& state) {
    // Fetched before the loop, so building the text is not timed.
    const std::string& doc = document();
    for (auto _ : state) {
        vorn::JsonMemoryReader r(doc.data(), doc.size());
        size_t n = 0;
        while (r.next_token()) ++n;
        // The loop above also stops when parsing fails, so the error is checked before the count
        // is trusted.
        if (r.error()) state.SkipWithError("parse error");
        benchmark::DoNotOptimize(n);
    }
    set_bytes(state);
}
BENCHMARK(BM_JsonTokens_Vorn);

// The base class routes events without an override to Default(), keys included. For {"a":1} that
// makes four: object start, key, number, object end.
struct CountingHandler : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, CountingHandler> {
    size_t n = 0;
    bool Default() {
        ++n;
        // Returning false would make the reader stop with a termination error.
        return true;
    }
};

void BM_JsonTokens_RapidJsonSax(benchmark::State& state) {
    const std::string& doc = document();
    for (auto _ : state) {
        rapidjson::Reader reader;
        // StringStream finds the end by the null terminator, which c_str() provides.
        rapidjson::StringStream ss(doc.c_str());
        CountingHandler h;
        if (reader.Parse(ss, h).IsError()) state.SkipWithError("parse error");
        benchmark::DoNotOptimize(h.n);
    }
    set_bytes(state);
}
BENCHMARK(BM_JsonTokens_RapidJsonSax);

void BM_JsonTree_Vorn(benchmark::State& state) {
    const std::string& doc = document();
    for (auto _ : state) {
        vorn::JsonMemoryReader r(doc.data(), doc.size());
        // The tree is local to the iteration, so freeing it is timed along with building it, as
        // with the Document in the RapidJSON counterpart.
        vorn::JsonValue v;
        r >> v;
        if (r.error()) state.SkipWithError("parse error");
        benchmark::DoNotOptimize(v.size());
    }
    set_bytes(state);
}
BENCHMARK(BM_JsonTree_Vorn);

void BM_JsonTree_RapidJsonDom(benchmark::State& state) {
    const std::string& doc = document();
    for (auto _ : state) {
        rapidjson::Document d;
        d.Parse(doc.c_str(), doc.size());
        if (d.HasParseError()) state.SkipWithError("parse error");
        // Size() is valid only on an array, which the root of the document is.
        benchmark::DoNotOptimize(d.Size());
    }
    set_bytes(state);
}
BENCHMARK(BM_JsonTree_RapidJsonDom);

// The writers are reused from document to document, as a server reuses its
// buffers: growing a fresh 100 KiB buffer each time measures the allocator.
void BM_JsonWrite_Vorn(benchmark::State& state) {
    vorn::JsonStringWriter w;
    for (auto _ : state) {
        // Text and writer state are cleared by separate calls, so that each pass starts a new
        // document in an empty buffer.
        w.json().clear();
        w.reset();
        write_quotes_vorn(w);
        w.close();
        benchmark::DoNotOptimize(w.json().size());
    }
    set_bytes(state);
}
BENCHMARK(BM_JsonWrite_Vorn);

void BM_JsonWrite_RapidJson(benchmark::State& state) {
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    for (auto _ : state) {
        sb.Clear();
        // A Writer accepts one root value; without Reset() the second pass would trip its
        // assertion on starting another array.
        w.Reset(sb);
        write_quotes_rapidjson(w);
        benchmark::DoNotOptimize(sb.GetSize());
    }
    set_bytes(state);
}
BENCHMARK(BM_JsonWrite_RapidJson);

void BM_JsonWriteTree_Vorn(benchmark::State& state) {
    const std::string& doc = document();
    vorn::JsonMemoryReader r(doc.data(), doc.size());
    vorn::JsonValue v;
    // Parsed once outside the loop, so only writing the tree is timed.
    r >> v;
    vorn::JsonStringWriter w;
    for (auto _ : state) {
        w.json().clear();
        w.reset();
        w << v;
        w.close();
        benchmark::DoNotOptimize(w.json().size());
    }
    set_bytes(state);
}
BENCHMARK(BM_JsonWriteTree_Vorn);

void BM_JsonWriteTree_RapidJsonDom(benchmark::State& state) {
    const std::string& doc = document();
    rapidjson::Document d;
    d.Parse(doc.c_str(), doc.size());
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    for (auto _ : state) {
        sb.Clear();
        w.Reset(sb);
        // Accept() walks the tree and sends the writer the same kind of calls that
        // write_quotes_rapidjson makes by hand.
        d.Accept(w);
        benchmark::DoNotOptimize(sb.GetSize());
    }
    set_bytes(state);
}
BENCHMARK(BM_JsonWriteTree_RapidJsonDom);

}  // namespace
