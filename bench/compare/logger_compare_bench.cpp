// The framework logger's asynchronous writer side by side with spdlog's
// asynchronous logger (non-blocking: a full queue overwrites its oldest
// record, as the framework's producers never wait either) and a plain
// fprintf, each writing the same statement to a file.
//   Paced:  producers together start 500,000 statements a second for one
//           second, from 1 or 4 threads, each on a schedule of its own; then
//           the logger is closed and the statement lines in the file are
//           counted. Counters: statements, kept (lines in the file), lost_pct,
//           dropped (the framework's drop reports, spdlog's overrun count) and
//           rate (statements a second the producers reached).
//   Caller: statements as fast as the calling thread can issue them; the time
//           is the statement's cost on that thread.
// Each logger first writes a few statements and checks that they reach the
// file in full.
#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vorn/log/vorn_Logger.h"
#include "vorn/logwrite/internal/vorn_LoggerAccess.h"

namespace {

typedef std::chrono::steady_clock Clock;

constexpr double kRate = 500000;  // statements a second, all producers together
constexpr double kSeconds = 1.0;
constexpr int kCheckLines = 100;

std::string temp_log(const char* name) {
    return "/tmp/qv_logger_compare_" + std::to_string(getpid()) + "_" + name + ".log";
}

// Lines of `path` that carry a statement ("value <i> text 3.5"); other lines
// (the framework's drop reports) are not counted.
long statement_lines(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    long n = 0;
    while (std::getline(in, line))
        if (line.find("value ") != std::string::npos && line.find(" text 3.5") != std::string::npos)
            ++n;
    return n;
}

// ---- the three loggers, each opened on a file and closed again --------------

std::atomic<long> g_fw_dropped{0};

// Counts the writer's drop reports, then writes as the default sink does.
void counting_sink(const vorn::Logger::Message* recs, size_t n) {
    static const char kReport[] = "Log messages have been dropped. count=";
    for (size_t i = 0; i < n; ++i) {
        const std::string& t = recs[i].m_msg;
        if (recs[i].m_level == vorn::VORN_LOG_ERROR &&
            t.compare(0, sizeof kReport - 1, kReport) == 0)
            g_fw_dropped += std::atol(t.c_str() + sizeof kReport - 1);
    }
    vorn::log_write_default(recs, n);
}

struct Framework {
    size_t old_limit = 0;
    explicit Framework(const std::string& path) {
        vorn::Logger::log_level(vorn::VORN_LOG_ALL);
        old_limit = vorn::Logger::set_max_size(size_t{1} << 40);  // no roll-over mid-run
        vorn::Detail::logger_set_destination(path, false);
        vorn::Logger::set_log_sink(counting_sink);
        g_fw_dropped = 0;
        vorn::Detail::logger_start_writer();
    }
    void log(long i) { VORN_INFO("value " << i << " text " << 3.5); }
    // Writes out what is queued and closes the file; returns the drops.
    long close() {
        vorn::Detail::logger_stop_writer();
        vorn::Detail::logger_close_destination();
        vorn::Logger::set_log_sink(vorn::log_write_default);
        vorn::Logger::set_max_size(old_limit);
        return g_fw_dropped.load();
    }
};

struct Spdlog {
    std::shared_ptr<spdlog::logger> logger;
    explicit Spdlog(const std::string& path) {
        spdlog::init_thread_pool(spdlog::details::default_async_q_size, 1);
        logger = spdlog::create_async_nb<spdlog::sinks::basic_file_sink_mt>("compare", path, true);
        // About the framework's line: level, time, source line, text.
        logger->set_pattern("%^%l%$ [%m/%d %H:%M:%S.%e] %s:%# %v");
    }
    void log(long i) { SPDLOG_LOGGER_INFO(logger, "value {} text {}", i, 3.5); }
    long close() {
        const long overrun = static_cast<long>(spdlog::thread_pool()->overrun_counter());
        logger.reset();
        // Ends the worker after it wrote out everything queued.
        spdlog::shutdown();
        return overrun;
    }
};

struct Fprintf {
    FILE* f;
    explicit Fprintf(const std::string& path) : f(fopen(path.c_str(), "w")) {}
    void log(long i) {
        fprintf(f, "INFO [%s] %s:%d value %ld text %g\n", "01/01 00:00:00.000",
                "logger_compare_bench.cpp", __LINE__, i, 3.5);
    }
    long close() {
        fclose(f);
        return 0;
    }
};

template <class L>
bool writes_every_line(const char* name) {
    const std::string path = temp_log(name);
    L logger(path);
    for (int i = 0; i < kCheckLines; ++i) logger.log(i);
    logger.close();
    const bool ok = statement_lines(path) == kCheckLines;
    remove(path.c_str());
    return ok;
}

// ---- paced producers --------------------------------------------------------

// One producer's share: statements at `start + offset + k * period`. Waits by
// yielding, so that the writer thread gets a core even when producers
// outnumber the cores.
template <class L>
void produce(L& logger, Clock::time_point start, Clock::duration offset, Clock::duration period,
             long count, long first) {
    Clock::time_point next = start + offset;
    for (long k = 0; k < count; ++k) {
        while (Clock::now() < next) std::this_thread::yield();
        logger.log(first + k);
        next += period;
    }
}

template <class L>
void BM_Paced(benchmark::State& state, const char* name) {
    if (!writes_every_line<L>(name)) return state.SkipWithError("lines missing from the file");
    const int threads = static_cast<int>(state.range(0));
    const long per_thread = static_cast<long>(kRate * kSeconds) / threads;
    const auto period =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(threads / kRate));
    const std::string path = temp_log(name);
    long kept = 0, dropped = 0, statements = 0;
    double seconds = 0;
    for (auto _ : state) {
        L logger(path);
        const Clock::time_point start = Clock::now() + std::chrono::milliseconds(5);
        std::vector<std::thread> producers;
        for (int t = 0; t < threads; ++t)
            producers.emplace_back([&, t] {
                produce(logger, start, period * t / threads, period, per_thread, t * per_thread);
            });
        for (std::thread& p : producers) p.join();
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        dropped += logger.close();
        statements += per_thread * threads;
        kept += statement_lines(path);
        remove(path.c_str());
    }
    state.counters["statements"] = static_cast<double>(statements);
    state.counters["kept"] = static_cast<double>(kept);
    state.counters["lost_pct"] =
        100.0 * static_cast<double>(statements - kept) / static_cast<double>(statements);
    state.counters["dropped"] = static_cast<double>(dropped);
    state.counters["rate"] = static_cast<double>(per_thread * threads) / seconds;
}

void BM_Paced_Framework(benchmark::State& state) { BM_Paced<Framework>(state, "framework"); }
void BM_Paced_Spdlog(benchmark::State& state) { BM_Paced<Spdlog>(state, "spdlog"); }
void BM_Paced_Fprintf(benchmark::State& state) { BM_Paced<Fprintf>(state, "fprintf"); }

// One run of a second per repetition, from 1 and from 4 threads.
void paced_args(benchmark::internal::Benchmark* b) {
    b->Arg(1)->Arg(4)->ArgName("threads")->Iterations(1)->UseRealTime()->Unit(
        benchmark::kMillisecond);
}
BENCHMARK(BM_Paced_Framework)->Apply(paced_args);
BENCHMARK(BM_Paced_Spdlog)->Apply(paced_args);
BENCHMARK(BM_Paced_Fprintf)->Apply(paced_args);

// ---- the statement's cost at full speed -------------------------------------

// The logger is opened by the first thread and closed by it after the run;
// Google Benchmark holds the other threads at the start and end of the loop.
template <class L>
void BM_Caller(benchmark::State& state, const char* name) {
    static std::unique_ptr<L> logger;
    const std::string path = temp_log(name);
    if (state.thread_index() == 0) {
        if (!writes_every_line<L>(name)) state.SkipWithError("lines missing from the file");
        logger = std::make_unique<L>(path);
    }
    long i = 0;
    for (auto _ : state) logger->log(i++);
    if (state.thread_index() == 0) {
        state.counters["dropped"] = static_cast<double>(logger->close());
        logger.reset();
        remove(path.c_str());
    }
}

void BM_Caller_Framework(benchmark::State& state) {
    BM_Caller<Framework>(state, "framework_caller");
}
void BM_Caller_Spdlog(benchmark::State& state) { BM_Caller<Spdlog>(state, "spdlog_caller"); }

BENCHMARK(BM_Caller_Framework)->Threads(1)->Threads(4);
BENCHMARK(BM_Caller_Spdlog)->Threads(1)->Threads(4);

}  // namespace
