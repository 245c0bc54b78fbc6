// Wall time of an idle consumer's life: built (every channel thread, the
// collector, the command, event and heartbeat threads started) and
// destroyed (all of them stopped and joined) without ever connecting. The
// threads sit in their waits, so the time is almost all the stop: how soon
// each waiting thread learns that it must end. Iterations count wall time
// (UseRealTime); CPU time is shown beside it.
//  - Facade: the C++ consumer with 1 and 4 workers, and its destruction
//    alone;
//  - CInterface: the C interface's handle, with and without a collector.
#include <benchmark/benchmark.h>

#include <memory>

#include "ZQConsumer.h"
#include "quillora/quillora.h"

namespace {

void BM_Facade_BuildDestroy(benchmark::State& state) {
    const int workers = static_cast<int>(state.range(0));
    for (auto _ : state) {
        Tervane::Quillora::ZQConsumer consumer(0, workers);
        benchmark::DoNotOptimize(&consumer);
    }
}
BENCHMARK(BM_Facade_BuildDestroy)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

// The destruction alone: the build is left out of the timing.
void BM_Facade_Destroy(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto consumer = std::make_unique<Tervane::Quillora::ZQConsumer>(0, 1);
        state.ResumeTiming();
        consumer.reset();
    }
}
BENCHMARK(BM_Facade_Destroy)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CInterface_NewDelete(benchmark::State& state) {
    const bool collector = state.range(0) != 0;
    for (auto _ : state) {
        ZQConsumerHandle* h = collector ? ZQConsumer_new(0, 1) : ZQConsumer_new_no_collector(0, 1);
        if (!h) {
            state.SkipWithError("consumer not created");
            break;
        }
        ZQConsumer_delete(h);
    }
}
BENCHMARK(BM_CInterface_NewDelete)
    ->ArgName("collector")
    ->Arg(1)
    ->Arg(0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
