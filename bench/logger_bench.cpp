// Logger costs: a statement below the current level (must stay a load, a
// compare and a branch), and an asynchronous statement into a log file from 1
// and 4 threads, against a plain fprintf of a similar line to the same kind of
// file. The "dropped" counter shows records the bounded queue refused while
// the writer was busy (producers never block); "per_batch" the records the
// sink got per call.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "vorn/log/vorn_Logger.h"
#include "vorn/logwrite/internal/vorn_LoggerAccess.h"

namespace {

std::string temp_log(const char* name) {
    return "/tmp/vorn_logger_bench_" + std::to_string(getpid()) + "_" + name + ".log";
}

std::atomic<long> g_dropped{0};
std::atomic<long> g_batches{0};
std::atomic<long> g_records{0};

// Passes batches on to the default sink and counts batches, records and the
// writer's drop reports.
void counting_sink(const vorn::Logger::Message* recs, size_t n) {
    ++g_batches;
    g_records += static_cast<long>(n);
    for (size_t i = 0; i < n; ++i) {
        const std::string& t = recs[i].m_msg;
        if (recs[i].m_level == vorn::VORN_LOG_ERROR &&
            t.compare(0, 38, "Log messages have been dropped. count=") == 0)
            g_dropped += std::atol(t.c_str() + 38);
    }
    vorn::log_write_default(recs, n);
}

void BM_StatementBelowLevel(benchmark::State& state) {
    vorn::Logger::log_level(vorn::VORN_LOG_ERROR);
    int64_t i = 0;
    for (auto _ : state) {
        VORN_INFO("value " << i << " text " << 3.5);
        ++i;
        benchmark::ClobberMemory();
    }
    vorn::Logger::log_level(vorn::VORN_LOG_ALL);
}
BENCHMARK(BM_StatementBelowLevel);

void BM_DebugStatementDisabled(benchmark::State& state) {
    int64_t i = 0;
    for (auto _ : state) {
        VORN_DEB(vorn::DEB_TRACE, "value " << i);
        ++i;
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_DebugStatementDisabled);

// Asynchronous statements into a log file. With `pace_ns` 0 each thread
// logs as fast as it can, far faster than a file takes lines in a steady
// state, so the drop count there shows how often the writer fell a whole
// queue behind (any pause of the writer thread longer than the producers need
// to fill 1024 records); with a pace each thread starts one statement per
// `pace_ns`, a heavy but sustainable rate, where drops should stay at 0.
void run_async(benchmark::State& state, const char* name, int64_t pace_ns) {
    const std::string path = temp_log(name);
    if (state.thread_index() == 0) {
        vorn::Logger::log_level(vorn::VORN_LOG_ALL);
        vorn::Detail::logger_set_destination(path, false);
        vorn::Logger::set_log_sink(counting_sink);
        g_dropped = 0;
        g_batches = 0;
        g_records = 0;
        vorn::Detail::logger_start_writer();
    }
    int64_t i = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        VORN_INFO("value " << i << " text " << 3.5);
        ++i;
        if (pace_ns > 0)
            while (std::chrono::steady_clock::now() - start < std::chrono::nanoseconds(pace_ns)) {
            }
    }
    if (state.thread_index() == 0) {
        vorn::Detail::logger_stop_writer();
        vorn::Detail::logger_close_destination();
        vorn::Logger::set_log_sink(vorn::log_write_default);
        state.counters["dropped"] = static_cast<double>(g_dropped.load());
        state.counters["dropped_pct"] = 100.0 * static_cast<double>(g_dropped.load()) /
                                        static_cast<double>(state.iterations() * state.threads());
        state.counters["per_batch"] =
            g_batches.load() != 0
                ? static_cast<double>(g_records.load()) / static_cast<double>(g_batches.load())
                : 0.0;
        remove(path.c_str());
        remove((path + ".old").c_str());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_AsyncStatementToFile(benchmark::State& state) { run_async(state, "async", 0); }
BENCHMARK(BM_AsyncStatementToFile)->Threads(1)->Threads(4)->UseRealTime();

void BM_AsyncStatementToFileEvery2us(benchmark::State& state) { run_async(state, "paced", 2000); }
BENCHMARK(BM_AsyncStatementToFileEvery2us)->Threads(1)->Threads(4)->UseRealTime();

FILE* g_plain = nullptr;

void BM_PlainFprintfToFile(benchmark::State& state) {
    const std::string path = temp_log("plain");
    if (state.thread_index() == 0) g_plain = fopen(path.c_str(), "w");
    int64_t i = 0;
    for (auto _ : state) {
        fprintf(g_plain, "INFO [%s] %s:%i value %lld text %g\n", "01/01 00:00:00.000",
                "logger_bench.cpp", __LINE__, static_cast<long long>(i), 3.5);
        ++i;
    }
    if (state.thread_index() == 0) {
        fclose(g_plain);
        remove(path.c_str());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainFprintfToFile)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
