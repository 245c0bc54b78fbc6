// The record cache's lookup road at 1,000, 100,000 and 1,000,000 records of
// 20 fields with 8-byte keys in a cache sized for them: m_find of a key in
// random order into a handle the caller keeps (no allocation; the next
// lookup releases the lock), and into a new handle that is then deleted,
// against std::unordered_map<std::string, T*>::find under an uncontended
// mutex lock and unlock, for the same keys in the same order. Beside them,
// at 100,000 records: apply of a 5-field update to a present record, and the
// resident memory per cached record against the record's key and value bytes
// (bound: 1.5 times them plus 128) with an unordered_map of strings as the
// baseline.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "rt_field_values.h"
#include "vorn/rt/vorn_RT_FidCache.h"
#include "vorn/rt/vorn_RT_Message.h"
#include "vorn/rt/vorn_RT_Record.h"

namespace {

const int kRecords = 100000;
const int kFields = 20;

std::string cache_bench_key(int i) {
    char k[16];
    std::snprintf(k, sizeof k, "K%07d", i);
    return k;
}

std::string cache_bench_value(int i, int f, uint32_t r) { return rt_bench::field_value(f, r, i); }

int cache_bench_fid(int f) { return 100 + f * 7; }

struct CacheBenchData {
    std::vector<std::string> keys;         // in random order
    std::vector<vorn::RT_Message> images;  // one full image per record, key order
    double kv_bytes = 0;                   // key and value bytes per record

    CacheBenchData() {
        std::mt19937 rng(12345);
        images.resize(kRecords);
        double total = 0;
        for (int i = 0; i < kRecords; ++i) {
            const std::string key = cache_bench_key(i);
            images[i].set_key(key.c_str());
            total += key.size();
            for (int f = 0; f < kFields; ++f) {
                const std::string v = cache_bench_value(i, f, rng());
                images[i].append(cache_bench_fid(f), v.c_str());
                total += v.size();
            }
            keys.push_back(key);
        }
        kv_bytes = total / kRecords;
        std::shuffle(keys.begin(), keys.end(), rng);
    }
};

const CacheBenchData& cache_bench_data() {
    static const CacheBenchData data;
    return data;
}

long cache_bench_rss_bytes() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * ::sysconf(_SC_PAGESIZE);
}

vorn::RT_FidCache& bench_cache() {
    static vorn::RT_FidCache* cache = [] {
        auto* c = new vorn::RT_FidCache("bench", kRecords);
        for (const vorn::RT_Message& m : cache_bench_data().images) c->apply(m, true, false);
        return c;
    }();
    return *cache;
}

struct PeerRecord {
    std::vector<std::string> values;
};

struct PeerTable {
    std::unordered_map<std::string, PeerRecord*> map;
    std::mutex lock;
};

// One lookup set per record count: the keys in random order, the cache and
// the locked map over the same records, built once and kept for the run.
struct LookupSet {
    std::vector<std::string> keys;
    std::unique_ptr<vorn::RT_FidCache> cache;
    PeerTable peer;

    explicit LookupSet(int records) : cache(new vorn::RT_FidCache("lookup", records)) {
        std::mt19937 rng(4242);
        peer.map.reserve(records);
        for (int i = 0; i < records; ++i) {
            vorn::RT_Message m;
            const std::string key = cache_bench_key(i);
            m.set_key(key.c_str());
            auto* r = new PeerRecord;
            for (int f = 0; f < kFields; ++f) {
                const std::string v = cache_bench_value(i, f, rng());
                m.append(cache_bench_fid(f), v.c_str());
                r->values.push_back(v);
            }
            cache->apply(m, true, false);
            peer.map.emplace(key, r);
            keys.push_back(key);
        }
        std::shuffle(keys.begin(), keys.end(), rng);
    }
};

LookupSet& lookup_set(int records) {
    static std::map<int, std::unique_ptr<LookupSet>> sets;
    std::unique_ptr<LookupSet>& set = sets[records];
    if (!set) set.reset(new LookupSet(records));
    return *set;
}

void BM_FidCache_FindKept(benchmark::State& state) {
    LookupSet& set = lookup_set(static_cast<int>(state.range(0)));
    const vorn::RT_FidCache& cache = *set.cache;
    vorn::RT_Record kept;
    size_t i = 0;
    for (auto _ : state) {
        const std::string& k = set.keys[i];
        if (++i == set.keys.size()) i = 0;
        benchmark::DoNotOptimize(cache.m_find(k.data(), static_cast<int>(k.size()), kept));
    }
}

void BM_FidCache_Find(benchmark::State& state) {
    LookupSet& set = lookup_set(static_cast<int>(state.range(0)));
    const vorn::RT_FidCache& cache = *set.cache;
    size_t i = 0;
    for (auto _ : state) {
        const std::string& k = set.keys[i];
        if (++i == set.keys.size()) i = 0;
        const vorn::RT_Record* rec = cache.m_find(k.data(), static_cast<int>(k.size()));
        benchmark::DoNotOptimize(rec);
        delete rec;
    }
}

void BM_FidCache_FindModifiable(benchmark::State& state) {
    LookupSet& set = lookup_set(static_cast<int>(state.range(0)));
    vorn::RT_FidCache& cache = *set.cache;
    size_t i = 0;
    for (auto _ : state) {
        const std::string& k = set.keys[i];
        if (++i == set.keys.size()) i = 0;
        vorn::RT_Record* rec = cache.m_find(k.data(), static_cast<int>(k.size()));
        benchmark::DoNotOptimize(rec);
        delete rec;
    }
}

void BM_UnorderedMap_FindLocked(benchmark::State& state) {
    LookupSet& set = lookup_set(static_cast<int>(state.range(0)));
    PeerTable& peer = set.peer;
    size_t i = 0;
    for (auto _ : state) {
        const std::string& k = set.keys[i];
        if (++i == set.keys.size()) i = 0;
        peer.lock.lock();
        auto it = peer.map.find(k);
        PeerRecord* rec = it == peer.map.end() ? nullptr : it->second;
        benchmark::DoNotOptimize(rec);
        peer.lock.unlock();
    }
}

BENCHMARK(BM_FidCache_FindKept)->Arg(1000)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_FidCache_Find)->Arg(1000)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_FidCache_FindModifiable)->Arg(1000)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_UnorderedMap_FindLocked)->Arg(1000)->Arg(100000)->Arg(1000000);

// Five of the twenty fields change, values of the same shape.
void BM_FidCache_Apply5(benchmark::State& state) {
    vorn::RT_FidCache& cache = bench_cache();
    const std::vector<std::string>& keys = cache_bench_data().keys;
    std::mt19937 rng(777);
    std::vector<vorn::RT_Message> updates(4096);
    for (size_t u = 0; u < updates.size(); ++u) {
        updates[u].set_key(keys[u * 13 % keys.size()].c_str());
        for (int f = 0; f < 5; ++f) {
            const int field = (static_cast<int>(u) + f * 4) % kFields;
            updates[u].append(cache_bench_fid(field),
                              cache_bench_value(static_cast<int>(u), field, rng()).c_str());
        }
    }
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(cache.apply(updates[i], false, false));
        if (++i == updates.size()) i = 0;
    }
}
BENCHMARK(BM_FidCache_Apply5);

// Resident growth per record while 100,000 records are built: the cache's,
// and an unordered_map<string, vector<string>>'s for the same data.
void BM_FidCache_MemoryPerRecord(benchmark::State& state) {
    const CacheBenchData& data = cache_bench_data();
    double cache_bytes = 0, map_bytes = 0;
    for (auto _ : state) {
        // Both stay alive while the other is built, and freed memory goes
        // back to the system first, so neither reuses the other's pages.
        ::malloc_trim(0);
        long before = cache_bench_rss_bytes();
        auto cache = std::make_unique<vorn::RT_FidCache>("memory", kRecords);
        for (const vorn::RT_Message& m : data.images) cache->apply(m, true, false);
        cache_bytes = double(cache_bench_rss_bytes() - before) / kRecords;

        before = cache_bench_rss_bytes();
        std::unordered_map<std::string, std::vector<std::string>> map;
        map.reserve(kRecords);
        for (const vorn::RT_Message& m : data.images) {
            std::vector<std::string>& values = map[m.get_key()];
            for (int f = 0; f < m.count(); ++f) values.push_back(m.get_by_idx(f).data.to_string());
        }
        map_bytes = double(cache_bench_rss_bytes() - before) / kRecords;
    }
    state.counters["rss_per_record"] = cache_bytes;
    state.counters["map_rss_per_record"] = map_bytes;
    state.counters["kv_bytes_per_record"] = data.kv_bytes;
    state.counters["bound_per_record"] = 1.5 * data.kv_bytes + 128;
}
BENCHMARK(BM_FidCache_MemoryPerRecord)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
