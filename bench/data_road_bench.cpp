// The consumer's data road in one process: producer threads push decoded
// messages into their notify queues, the collector's poll thread routes them
// to a callback's notify queue, and the benchmark's thread runs the callback
// through dispatch. Reports messages per second and push-to-callback latency
// (p50, p99, microseconds). The floor is a plain hand-off of the same
// messages through one lock-free single-producer queue per producer to the
// same callback work on the benchmark's thread.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/lockfree/spsc_queue.hpp>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "MD/MD_Protocols.h"
#include "private/delivery/Collector.h"

using namespace Tervane::Quillora;

namespace {
constexpr size_t kMessages = 40000;  // per run, over all producers
constexpr const char* kPrefix = "EQ|";

uint64_t now_ns() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

// One run's messages; the topic carries the message's index, under which
// the producer notes its push time.
struct Run {
    std::vector<std::vector<Message::ptr>> per_producer;
    std::vector<uint64_t> pushed_at;
    std::vector<uint64_t> latencies_ns;
    size_t received = 0;

    explicit Run(int producers) : pushed_at(kMessages) {
        auto empty = MD::MD_Message::createFromPB(MD::PROTOCOLS::MINT);
        const std::vector<uint8_t> bytes(empty->getBinary(), empty->getBinary() + empty->getSize());
        const size_t share = kMessages / producers;
        per_producer.resize(producers);
        for (int p = 0; p < producers; ++p)
            for (size_t i = 0; i < share; ++i) {
                auto msg = std::make_unique<Message>();
                msg->topic = kPrefix + std::to_string(p * share + i);
                msg->assign_data(bytes.data(), bytes.size(), MD::MD_Message::Allocator());
                per_producer[p].push_back(std::move(msg));
            }
        latencies_ns.reserve(kMessages);
    }
    // The callback's work: find the push time by the topic's index.
    void deliver(const std::string& topic) {
        const size_t index = std::strtoul(topic.c_str() + 3, nullptr, 10);
        latencies_ns.push_back(now_ns() - pushed_at[index]);
        ++received;
    }
    // The producer notes the push time under the message's index.
    void stamp(const Message& msg) {
        pushed_at[std::strtoul(msg.topic.c_str() + 3, nullptr, 10)] = now_ns();
    }
};

void on_message(const std::string& topic, MD::MD_Message&, void* closure) {
    static_cast<Run*>(closure)->deliver(topic);
}

void report(benchmark::State& state, std::vector<uint64_t>& lat) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kMessages));
    if (lat.empty()) return;
    std::sort(lat.begin(), lat.end());
    state.counters["p50_us"] = static_cast<double>(lat[lat.size() / 2]) / 1000.0;
    state.counters["p99_us"] = static_cast<double>(lat[lat.size() * 99 / 100]) / 1000.0;
}

// Ends one timed run: joins the producers, records the run's time and latencies.
void finish(benchmark::State& state, std::chrono::steady_clock::time_point start,
            std::vector<std::thread>& threads, Run& run, std::vector<uint64_t>& latencies) {
    const auto end = std::chrono::steady_clock::now();
    for (auto& t : threads) t.join();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    latencies.insert(latencies.end(), run.latencies_ns.begin(), run.latencies_ns.end());
}

struct ProducerQueue : IDataQueue {
    MsgNotifyQueue q;
    vorn::sys_socket_t get_fd() const override { return q.get_fd(); }
    void swap(MessageFifo& out) override { q.swap(out); }
};
}  // namespace

static void BM_DataRoad(benchmark::State& state) {
    const int producers = static_cast<int>(state.range(0));
    std::vector<uint64_t> latencies;
    for (auto _ : state) {
        Run run(producers);
        std::vector<std::shared_ptr<ProducerQueue>> queues;
        std::vector<SourcedDataQueue> sourced;
        for (int p = 0; p < producers; ++p) {
            queues.push_back(std::make_shared<ProducerQueue>());
            if (!queues.back()->q.init()) state.SkipWithError("notify queue");
            sourced.emplace_back(queues.back(), ZQConsumer::MARKET);
        }
        Collector collector(sourced, nullptr);
        vorn::sys_socket_t fd = -1;
        collector.register_callback(kPrefix, &on_message, &run, ZQConsumer::MARKET, fd);
        collector.start();

        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p)
            threads.emplace_back([&, p] {
                for (auto& msg : run.per_producer[p]) {
                    run.stamp(*msg);
                    queues[p]->q.push(std::move(msg));
                }
            });
        while (run.received < kMessages) collector.dispatch(100);
        finish(state, start, threads, run, latencies);
    }
    report(state, latencies);
}
BENCHMARK(BM_DataRoad)->Arg(1)->Arg(4)->UseManualTime()->Unit(benchmark::kMillisecond);

static void BM_LockFreeFloor(benchmark::State& state) {
    const int producers = static_cast<int>(state.range(0));
    std::vector<uint64_t> latencies;
    for (auto _ : state) {
        Run run(producers);
        std::vector<std::unique_ptr<boost::lockfree::spsc_queue<Message*>>> queues;
        for (int p = 0; p < producers; ++p)
            queues.push_back(std::make_unique<boost::lockfree::spsc_queue<Message*>>(kMessages));

        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p)
            threads.emplace_back([&, p] {
                for (auto& msg : run.per_producer[p]) {
                    run.stamp(*msg);
                    while (!queues[p]->push(msg.get())) {
                    }
                    msg.release();
                }
            });
        while (run.received < kMessages) {
            for (auto& q : queues) {
                Message* raw = nullptr;
                while (q->pop(raw)) {
                    Message::ptr msg(raw);
                    on_message(msg->topic.c_str(), *msg->data, &run);
                }
            }
        }
        finish(state, start, threads, run, latencies);
    }
    report(state, latencies);
}
BENCHMARK(BM_LockFreeFloor)->Arg(1)->Arg(4)->UseManualTime()->Unit(benchmark::kMillisecond);
