// The collector's routing lookup: with 10, 1,000 and 10,000 callbacks
// registered for one source (one per instrument topic
// "1|G<k>|USD|SYMnnnnnn|", plus the catch-all "1|"), the time to find the
// callback of an instrument's topic, topics in random order, through
// Collector::get_queue_info_for_topic; beside it the scan the lookup
// replaced, written here: every prefix of an ordered map visited under a
// mutex, keeping the longest that begins the topic. Each callback holds two
// descriptors, so the bench raises its soft descriptor limit first; where the
// hard limit leaves no room for them all it registers as many as fit (the
// counter "registered" says how many, the scan gets the same number).
// Single threaded; no data flows (the collector's poll thread is not
// started).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "callback_fds.h"
#include "private/delivery/Collector.h"

using Tervane::Quillora::Collector;
using Tervane::Quillora::Error;
using Tervane::Quillora::ZQConsumer;

namespace {

std::string lookup_bench_topic(int i) {
    char topic[48];
    std::snprintf(topic, sizeof topic, "1|G%d|USD|SYM%06d|", i % 4, i);
    return topic;
}

// Topics of the registered instruments, shuffled, 4096 of them.
std::vector<std::string> lookup_bench_topics(int prefixes) {
    std::vector<std::string> topics;
    std::mt19937 rng(7);
    for (int i = 0; i < 4096; ++i) topics.push_back(lookup_bench_topic(rng() % prefixes));
    return topics;
}

void lookup_bench_callback(const std::string&, MD::MD_Message&, void*) {}

void BM_Collector_Lookup(benchmark::State& state) {
    const int prefixes = bench_fds::callbacks_that_fit(static_cast<int>(state.range(0)), 256);
    if (prefixes < 2) {
        state.SkipWithError("no room for the callbacks' descriptors");
        return;
    }
    Collector collector({}, nullptr);
    vorn::sys_socket_t fd = -1;
    bool good = collector.register_callback("1|", &lookup_bench_callback, nullptr,
                                            ZQConsumer::MARKET, fd) == Error::NoError;
    for (int i = 0; good && i < prefixes - 1; ++i)
        good = collector.register_callback(lookup_bench_topic(i), &lookup_bench_callback, nullptr,
                                           ZQConsumer::MARKET, fd) == Error::NoError;
    if (!good) {
        state.SkipWithError("registration failed");
        return;
    }
    const std::vector<std::string> topics = lookup_bench_topics(prefixes - 1);
    state.counters["registered"] = prefixes;
    size_t i = 0;
    for (auto _ : state) {
        Collector::QueueInfoPtr info =
            collector.get_queue_info_for_topic(topics[i++ & 4095], ZQConsumer::MARKET);
        benchmark::DoNotOptimize(info);
    }
}

// What a callback's entry held for the scan: its prefix in the map's key.
struct ScanEntry {
    int id = 0;
};

void BM_LinearScan_Lookup(benchmark::State& state) {
    const int prefixes = bench_fds::callbacks_that_fit(static_cast<int>(state.range(0)), 256);
    std::mutex lock;
    std::map<std::string, std::shared_ptr<ScanEntry>> by_prefix;
    by_prefix["1|"] = std::make_shared<ScanEntry>();
    for (int i = 0; i < prefixes - 1; ++i)
        by_prefix[lookup_bench_topic(i)] = std::make_shared<ScanEntry>(ScanEntry{i + 1});
    const std::vector<std::string> topics = lookup_bench_topics(prefixes - 1);
    state.counters["registered"] = prefixes;
    size_t i = 0;
    for (auto _ : state) {
        const std::string& topic = topics[i++ & 4095];
        std::shared_ptr<ScanEntry> best;
        {
            std::lock_guard<std::mutex> guard(lock);
            size_t best_length = 0;
            for (const auto& entry : by_prefix) {
                const std::string& prefix = entry.first;
                if (prefix.size() < best_length) continue;
                if (topic.compare(0, prefix.size(), prefix) == 0 && topic.size() >= prefix.size()) {
                    best = entry.second;
                    best_length = prefix.size();
                }
            }
        }
        benchmark::DoNotOptimize(best);
    }
}

// A fixed count of lookups: each run registers its callbacks anew (10,000
// take seconds), so the run is not repeated to find an iteration count.
BENCHMARK(BM_Collector_Lookup)
    ->ArgName("prefixes")
    ->Arg(10)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(1 << 21);
BENCHMARK(BM_LinearScan_Lookup)->ArgName("prefixes")->Arg(10)->Arg(1000)->Arg(10000);

}  // namespace
