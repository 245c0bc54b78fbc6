// Timer cost of the event loop with 10,000 timers armed, each against a peer
// in the same run: inserts against an ordered std::multimap of due times,
// dispatch against a binary heap of due times (std::priority_queue over the
// steady clock).
//  - insert: add one timer and remove it again (items = timers added);
//  - dispatch: every timer has a period of 100 ms to 10 s and is re-armed when
//    it fires; each iteration is one pass, which sleeps until the first timer
//    is due and fires every due one (items = timers fired).
// Read the ratio as items/s of the loop over items/s of the peer; items/s
// count CPU time, so the sleeps of both sides do not count.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <queue>
#include <random>
#include <thread>
#include <vector>

#include "vorn/loop/vorn_Selector2.h"

namespace {

constexpr int kArmed = 10000;

std::vector<unsigned> periods(unsigned lo, unsigned hi) {
    std::mt19937 rng(42);
    std::uniform_int_distribution<unsigned> d(lo, hi);
    std::vector<unsigned> out(kArmed);
    for (unsigned& p : out) p = d(rng);
    return out;
}

uint64_t now_ms() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

uint64_t g_fired = 0;
void count_fire(unsigned, void*, vorn::sys_time_t, int) { ++g_fired; }

void BM_Selector2_AddRemoveTimer(benchmark::State& state) {
    vorn::Selector2 loop(false);
    std::vector<unsigned> ids(kArmed);
    const std::vector<unsigned> p = periods(1000, 600000);
    for (int i = 0; i < kArmed; ++i) loop.add_timer(p[i], count_fire, nullptr, &ids[i]);
    size_t i = 0;
    for (auto _ : state) {
        unsigned id;
        loop.add_timer(p[i++ % p.size()], count_fire, nullptr, &id);
        loop.remove_timer(id);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    for (unsigned id : ids) loop.remove_timer(id);
}
BENCHMARK(BM_Selector2_AddRemoveTimer);

void BM_Multimap_AddRemoveTimer(benchmark::State& state) {
    std::multimap<uint64_t, unsigned> timers;
    const std::vector<unsigned> p = periods(1000, 600000);
    const uint64_t base = now_ms();
    for (int i = 0; i < kArmed; ++i) timers.emplace(base + p[i], static_cast<unsigned>(i));
    size_t i = 0;
    for (auto _ : state) {
        auto it = timers.emplace(base + p[i++ % p.size()], kArmed);
        timers.erase(it);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Multimap_AddRemoveTimer);

void BM_Selector2_DispatchTimers(benchmark::State& state) {
    // Long passes are expected here; their warnings would drown the table.
    const vorn::LogLevel level = vorn::Logger::log_level(vorn::VORN_LOG_ERROR);
    vorn::Selector2 loop(false);
    std::vector<unsigned> ids(kArmed);
    const std::vector<unsigned> p = periods(100, 10000);
    for (int i = 0; i < kArmed; ++i) loop.add_timer(p[i], count_fire, nullptr, &ids[i]);
    g_fired = 0;
    for (auto _ : state) loop.dispatch(-1, nullptr);
    state.SetItemsProcessed(static_cast<int64_t>(g_fired));
    for (unsigned id : ids) loop.remove_timer(id);
    vorn::Logger::log_level(level);
}
BENCHMARK(BM_Selector2_DispatchTimers)->Unit(benchmark::kMicrosecond);

void BM_Heap_DispatchTimers(benchmark::State& state) {
    struct Entry {
        uint64_t due;
        unsigned period;
        bool operator>(const Entry& o) const { return due > o.due; }
    };
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap;
    const std::vector<unsigned> p = periods(100, 10000);
    const uint64_t base = now_ms();
    for (int i = 0; i < kArmed; ++i) heap.push(Entry{base + p[i], p[i]});
    uint64_t fired = 0;
    for (auto _ : state) {
        // Wait for the first due time, as the loop's pass does, then fire.
        uint64_t now = now_ms();
        if (now < heap.top().due) {
            std::this_thread::sleep_for(std::chrono::milliseconds(heap.top().due - now));
            now = now_ms();
        }
        while (heap.top().due <= now) {
            Entry e = heap.top();
            heap.pop();
            count_fire(0, nullptr, 0, 0);
            ++fired;
            e.due = now + e.period;
            heap.push(e);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(fired));
}
BENCHMARK(BM_Heap_DispatchTimers)->Unit(benchmark::kMicrosecond);

}  // namespace
