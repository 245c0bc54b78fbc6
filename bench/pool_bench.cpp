// Drawing a message buffer and a field index and giving them back, from the
// process-wide pools and from pools named by an allocator (the consumer's
// workers use their own). Steady state: no allocation, two short critical
// sections per object.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "MD/MD_ReusableContainer.h"

namespace {

using MD::MsgData;
using MD::Optimizer;
using MD::ReusableContainer;
using MD::ReusableContainerWrapper;

// An empty dictionary keeps the index small; what is measured is the pool.
void use_empty_dictionary() { ::setenv("CONFIG_PATH", "/nonexistent-qv-bench", 1); }

template <class T>
void BM_ProcessWidePool(benchmark::State& state) {
    use_empty_dictionary();
    { ReusableContainerWrapper<T> warm(true); }
    for (auto _ : state) {
        ReusableContainerWrapper<T> handle(true);
        benchmark::DoNotOptimize(handle.get());
    }
}

template <class T>
void BM_AllocatorPool(benchmark::State& state) {
    use_empty_dictionary();
    auto pool = std::make_shared<ReusableContainer<T>>(1);
    { ReusableContainerWrapper<T> warm(true, pool); }
    for (auto _ : state) {
        ReusableContainerWrapper<T> handle(true, pool);
        benchmark::DoNotOptimize(handle.get());
    }
}

// Both parts of one message, as a message's construction and destruction do.
void BM_MessagePartsFromAllocator(benchmark::State& state) {
    use_empty_dictionary();
    MD::MessageAllocator allocator(std::make_shared<ReusableContainer<MsgData>>(1),
                                   std::make_shared<ReusableContainer<Optimizer>>(1));
    for (auto _ : state) {
        ReusableContainerWrapper<MsgData> data(true, allocator.data_container);
        ReusableContainerWrapper<Optimizer> index(true, allocator.offsets_container);
        benchmark::DoNotOptimize(data.get());
        benchmark::DoNotOptimize(index.get());
    }
}

BENCHMARK_TEMPLATE(BM_ProcessWidePool, MsgData);
BENCHMARK_TEMPLATE(BM_ProcessWidePool, Optimizer);
BENCHMARK_TEMPLATE(BM_AllocatorPool, MsgData);
BENCHMARK_TEMPLATE(BM_AllocatorPool, Optimizer);
BENCHMARK(BM_MessagePartsFromAllocator);
BENCHMARK_TEMPLATE(BM_ProcessWidePool, MsgData)->Threads(4);
BENCHMARK_TEMPLATE(BM_AllocatorPool, Optimizer)->Threads(4);

}  // namespace
