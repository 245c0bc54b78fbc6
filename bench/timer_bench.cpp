// The timer manager against an ordered std::multimap of due times and a bare
// indexed binary heap, in the same run, at 10, 100, 1,000 and 10,000 armed
// timers (the argument):
//  - AddRemove: add one timer among the armed ones and remove it again
//    (items = timers added);
//  - Fire: every timer has a period of 100 ms to 10 s and is re-armed when it
//    fires; each iteration is one pass that advances to the first due time
//    and fires every due timer through a callback (items = timers fired).
// No clock is read and nothing sleeps: time is handed to dispatch(int).
// Read the ratio as ns per item of the manager over ns per item of the peer.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "vorn/loop/vorn_TimerManager.h"

namespace {

std::vector<unsigned> timer_periods(size_t n, unsigned lo, unsigned hi) {
    std::mt19937 rng(42);
    std::uniform_int_distribution<unsigned> d(lo, hi);
    std::vector<unsigned> out(n);
    for (unsigned& p : out) p = d(rng);
    return out;
}

uint64_t g_timer_fired = 0;
void on_timer_fired(unsigned, void*, vorn::sys_time_t, int) { ++g_timer_fired; }
typedef void (*FireFn)(unsigned, void*, vorn::sys_time_t, int);

// The peers' timer: due time, period and callback.
struct PeerTimer {
    unsigned period;
    FireFn cb;
};

// A binary heap of (due, slot) with each slot's heap position, the least a
// timer list with removal by id needs.
class IndexedHeap {
public:
    size_t add(uint64_t due, PeerTimer t) {
        const size_t slot = m_slots.size();
        m_slots.push_back(Slot{t, m_heap.size()});
        m_heap.push_back(Item{due, slot});
        up(m_heap.size() - 1);
        return slot;
    }
    // Removes the most recently added slot (all the bench needs).
    void remove_last_added() {
        const size_t pos = m_slots.back().pos;
        m_slots.pop_back();
        const Item last = m_heap.back();
        m_heap.pop_back();
        if (pos < m_heap.size()) {
            set(pos, last);
            up(pos);
            down(m_slots[last.slot].pos);
        }
    }
    uint64_t top_due() const { return m_heap[0].due; }
    size_t top_slot() const { return m_heap[0].slot; }
    const PeerTimer& timer(size_t slot) const { return m_slots[slot].timer; }
    void rearm_top(uint64_t due) {
        m_heap[0].due = due;
        down(0);
    }

private:
    struct Item {
        uint64_t due;
        size_t slot;
    };
    struct Slot {
        PeerTimer timer;
        size_t pos;
    };
    void set(size_t pos, const Item& it) {
        m_heap[pos] = it;
        m_slots[it.slot].pos = pos;
    }
    void up(size_t pos) {
        const Item it = m_heap[pos];
        while (pos > 0 && it.due < m_heap[(pos - 1) / 2].due) {
            set(pos, m_heap[(pos - 1) / 2]);
            pos = (pos - 1) / 2;
        }
        set(pos, it);
    }
    void down(size_t pos) {
        const Item it = m_heap[pos];
        for (;;) {
            size_t c = 2 * pos + 1;
            if (c >= m_heap.size()) break;
            if (c + 1 < m_heap.size() && m_heap[c + 1].due < m_heap[c].due) ++c;
            if (!(m_heap[c].due < it.due)) break;
            set(pos, m_heap[c]);
            pos = c;
        }
        set(pos, it);
    }
    std::vector<Item> m_heap;
    std::vector<Slot> m_slots;
};

void BM_TimerManager_AddRemove(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const std::vector<unsigned> p = timer_periods(n, 1000, 600000);
    vorn::TimerManager tm;
    unsigned id;
    for (unsigned period : p) tm.add_timer(period, on_timer_fired, nullptr, &id);
    size_t i = 0;
    for (auto _ : state) {
        tm.add_timer(p[i++ % n], on_timer_fired, nullptr, &id);
        tm.remove_timer(id);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_Multimap_AddRemove(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const std::vector<unsigned> p = timer_periods(n, 1000, 600000);
    std::multimap<uint64_t, PeerTimer> timers;
    for (unsigned period : p) timers.emplace(period, PeerTimer{period, on_timer_fired});
    size_t i = 0;
    for (auto _ : state) {
        const unsigned period = p[i++ % n];
        auto it = timers.emplace(period, PeerTimer{period, on_timer_fired});
        timers.erase(it);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_Heap_AddRemove(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const std::vector<unsigned> p = timer_periods(n, 1000, 600000);
    IndexedHeap heap;
    for (unsigned period : p) heap.add(period, PeerTimer{period, on_timer_fired});
    size_t i = 0;
    for (auto _ : state) {
        const unsigned period = p[i++ % n];
        heap.add(period, PeerTimer{period, on_timer_fired});
        heap.remove_last_added();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_TimerManager_Fire(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    vorn::TimerManager tm;
    unsigned id;
    for (unsigned period : timer_periods(n, 100, 10000))
        tm.add_timer(period, on_timer_fired, nullptr, &id);
    g_timer_fired = 0;
    for (auto _ : state) tm.dispatch(static_cast<int>(tm.get_next_dispatch_time_ms()));
    state.SetItemsProcessed(static_cast<int64_t>(g_timer_fired));
}

void BM_Multimap_Fire(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    std::multimap<uint64_t, PeerTimer> timers;
    for (unsigned period : timer_periods(n, 100, 10000))
        timers.emplace(period, PeerTimer{period, on_timer_fired});
    g_timer_fired = 0;
    for (auto _ : state) {
        const uint64_t now = timers.begin()->first;
        while (timers.begin()->first <= now) {
            // Re-keyed through its node, as a timer list that allocates
            // nothing when firing would.
            auto node = timers.extract(timers.begin());
            node.key() = now + node.mapped().period;
            const FireFn cb = node.mapped().cb;
            timers.insert(std::move(node));
            cb(0, nullptr, 0, 0);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(g_timer_fired));
}

void BM_Heap_Fire(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    IndexedHeap heap;
    for (unsigned period : timer_periods(n, 100, 10000))
        heap.add(period, PeerTimer{period, on_timer_fired});
    g_timer_fired = 0;
    for (auto _ : state) {
        const uint64_t now = heap.top_due();
        while (heap.top_due() <= now) {
            const PeerTimer& t = heap.timer(heap.top_slot());
            const FireFn cb = t.cb;
            heap.rearm_top(now + t.period);
            cb(0, nullptr, 0, 0);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(g_timer_fired));
}

void timer_counts(benchmark::internal::Benchmark* b) {
    for (int n : {10, 100, 1000, 10000}) b->Arg(n);
}

BENCHMARK(BM_TimerManager_AddRemove)->Apply(timer_counts);
BENCHMARK(BM_Multimap_AddRemove)->Apply(timer_counts);
BENCHMARK(BM_Heap_AddRemove)->Apply(timer_counts);
BENCHMARK(BM_TimerManager_Fire)->Apply(timer_counts);
BENCHMARK(BM_Multimap_Fire)->Apply(timer_counts);
BENCHMARK(BM_Heap_Fire)->Apply(timer_counts);

}  // namespace
