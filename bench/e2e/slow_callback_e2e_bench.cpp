// A slow message callback under a flood: the loopback feed peer publishes at
// a steady rate (20,000 updates per second by default) while a consumer,
// driven through the C interface, runs a message callback that sleeps for
// 1 ms per message from a thread that calls ZQConsumer_dispatch(h, 100).
// Every second it prints the process's resident memory, the messages
// handled, the longest dispatch call that ended in that second and how long
// the call under way has run; at the end a summary with the peak and final
// memory and the dispatch return times.
// A stress program, not a timed test: it shows whether the backlog behind a
// slow callback is bounded and whether dispatch keeps to its time-out.
//
//   slow_callback_e2e_bench [--seconds S] [--rate R] [--callback-us U]
//                           [--dispatch-ms T] [--instruments N]
//                           [--capacity C] [--batch B]
//
// C sets the notify queues' capacity and B the dispatch batch limit (both
// left at the consumer's defaults when not given; 0 sets no limit).
//
// Prints one table (markdown) to standard output.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_ok.h"
#include "feed_peer/FeedPeer.h"
#include "feed_peer/PeerCrypto.h"
#include "feed_peer/PeerMarket.h"
#include "quillora/quillora.h"

namespace {

struct Options {
    double seconds = 60;
    double rate = 20000;
    long callback_us = 1000;
    long dispatch_ms = 100;
    std::size_t instruments = 1000;
    long capacity = -1;  // -1: the consumer's default
    long batch = -1;
};

bool parse(int argc, char** argv, Options& o) {
    if (argc % 2 == 0) return false;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const char* value = argv[i + 1];
        if (name == "--seconds")
            o.seconds = std::atof(value);
        else if (name == "--rate")
            o.rate = std::atof(value);
        else if (name == "--callback-us")
            o.callback_us = std::atol(value);
        else if (name == "--dispatch-ms")
            o.dispatch_ms = std::atol(value);
        else if (name == "--instruments")
            o.instruments = std::strtoul(value, nullptr, 10);
        else if (name == "--capacity")
            o.capacity = std::atol(value);
        else if (name == "--batch")
            o.batch = std::atol(value);
        else
            return false;
    }
    return o.seconds > 0 && o.rate > 0 && o.callback_us >= 0 && o.instruments > 0;
}

// Resident memory of this process (consumer and peer together), in MB.
double resident_mb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6;
}

using Clock = std::chrono::steady_clock;

// Shared between the dispatching thread and the once-a-second report.
struct Slow {
    std::chrono::microseconds pause{0};
    std::atomic<std::uint64_t> messages{0};
    // Start of the dispatch call under way (0: none), nanoseconds of the
    // steady clock, and the longest call that ended since the last report.
    std::atomic<std::int64_t> dispatch_start_ns{0};
    std::atomic<std::int64_t> longest_ns{0};
};

std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

void on_message(const char*, MD_Message*, void* closure) {
    auto* slow = static_cast<Slow*>(closure);
    slow->messages.fetch_add(1, std::memory_order_relaxed);
    if (slow->pause.count() > 0) std::this_thread::sleep_for(slow->pause);
}

double percentile(std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p / 100.0 * sorted.size()))];
}

bool run(const Options& o, feed_peer::FeedPeer& peer, const feed_peer::OtpAccount& account,
         const std::string& work) {
    ZQConsumerHandle* h = ZQConsumer_new(0, 1);
    ErrorHandle* e = Error_new();
    const std::string host = peer.auth_address();
    const std::string counter = std::to_string(account.counter);
    Slow slow;
    slow.pause = std::chrono::microseconds(o.callback_us);
    if (h != nullptr && o.capacity >= 0)
        ZQConsumer_set_notify_queue_capacity(h, static_cast<std::size_t>(o.capacity));
    if (h != nullptr && o.batch >= 0)
        ZQConsumer_set_dispatch_batch_limit(h, static_cast<std::size_t>(o.batch));
    std::size_t capacity = 0, batch = 0;
    ZQConsumer_get_notify_queue_capacity(h, &capacity);
    ZQConsumer_get_dispatch_batch_limit(h, &batch);
    int fd = 0;
    bool good =
        h != nullptr && e != nullptr &&
        ok("authenticate",
           ZQConsumer_authenticate(h, host.c_str(), account.user.c_str(), account.serial.c_str(),
                                   account.key_id.c_str(), account.key_hex.c_str(), counter.c_str(),
                                   work.c_str(), false, e),
           e) &&
        ok("connect", ZQConsumer_connect(h, e), e) &&
        ok("log in", ZQConsumer_log_in_request_file(h, false, e), e) &&
        ok("register", ZQConsumer_register_callback(h, "1|", on_message, &slow, &fd, e), e);
    const double rss_start = resident_mb();
    good = good && ok("subscribe", ZQConsumer_subscribe(h, "1|", NO_SNAPSHOT, LIVE, e), e);

    std::vector<double> returns_ms;
    double rss_peak = rss_start, rss_end = rss_start;
    if (good) {
        std::printf(
            "| second | resident MB | handled | dropped | longest dispatch ms (ended) | dispatch "
            "under way ms |\n|---|---|---|---|---|---|\n");
        std::atomic<bool> done{false};
        // Samples once a second, also while a dispatch call does not return.
        std::thread report([&] {
            std::uint64_t handled_before = 0;
            auto next = Clock::now() + std::chrono::seconds(1);
            for (int second = 1; !done.load(); ++second, next += std::chrono::seconds(1)) {
                std::this_thread::sleep_until(next);
                rss_end = resident_mb();
                rss_peak = std::max(rss_peak, rss_end);
                const std::uint64_t handled = slow.messages.load();
                const std::int64_t started = slow.dispatch_start_ns.load();
                const double under_way = started == 0 ? 0 : (steady_ns() - started) / 1e6;
                std::uint64_t dropped = 0;
                ZQConsumer_get_notify_queue_dropped_count(h, &dropped);
                std::printf("| %d | %.0f | %llu | %llu | %.0f | %.0f |\n", second, rss_end,
                            static_cast<unsigned long long>(handled - handled_before),
                            static_cast<unsigned long long>(dropped),
                            slow.longest_ns.exchange(0) / 1e6, under_way);
                std::fflush(stdout);
                handled_before = handled;
            }
        });
        const auto end = Clock::now() + std::chrono::duration<double>(o.seconds);
        while (good && Clock::now() < end) {
            const std::int64_t before = steady_ns();
            slow.dispatch_start_ns.store(before);
            good = ok("dispatch", ZQConsumer_dispatch(h, o.dispatch_ms, e), e);
            const std::int64_t took = steady_ns() - before;
            slow.dispatch_start_ns.store(0);
            returns_ms.push_back(took / 1e6);
            std::int64_t longest = slow.longest_ns.load();
            while (took > longest && !slow.longest_ns.compare_exchange_weak(longest, took)) {
            }
        }
        done.store(true);
        report.join();
        ZQConsumer_disconnect(h, e);
    }
    std::uint64_t dropped = 0;
    ZQConsumer_get_notify_queue_dropped_count(h, &dropped);
    ZQConsumer_delete(h);
    Error_delete(e);
    if (!good) return false;

    std::sort(returns_ms.begin(), returns_ms.end());
    std::printf(
        "\n| rate/s | callback us | dispatch time-out ms | capacity | batch | resident MB at start "
        "| peak | end | dispatch return ms p50 | p99 | max | published | handled | dropped |\n"
        "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    std::printf(
        "| %.0f | %ld | %ld | %zu | %zu | %.0f | %.0f | %.0f | %.1f | %.1f | %.1f | %llu | %llu | "
        "%llu |\n",
        o.rate, o.callback_us, o.dispatch_ms, capacity, batch, rss_start, rss_peak, rss_end,
        percentile(returns_ms, 50), percentile(returns_ms, 99),
        returns_ms.empty() ? 0.0 : returns_ms.back(),
        static_cast<unsigned long long>(peer.bus().updates_published()),
        static_cast<unsigned long long>(slow.messages.load()),
        static_cast<unsigned long long>(dropped));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: %s [--seconds S] [--rate R] [--callback-us U] [--dispatch-ms T] "
                     "[--instruments N] [--capacity C] [--batch B]\n",
                     argv[0]);
        return 2;
    }
    feed_peer::FeedPeerSettings settings;
    settings.bus.instruments = feed_peer::generated_instruments(o.instruments);
    settings.bus.updates_per_second = o.rate;
    const feed_peer::OtpAccount account{"bench", "1", "bench-key",
                                        feed_peer::to_hex(feed_peer::random_bytes(64)), 0};
    settings.accounts.push_back(account);
    const std::filesystem::path work =
        std::filesystem::temp_directory_path() /
        ("slow_callback_e2e_bench." + std::to_string(static_cast<long>(::getpid())));
    std::filesystem::create_directories(work);
    bool good = false;
    {
        feed_peer::FeedPeer peer(settings);
        ::setenv("QUILLORA_CA_FILE", peer.ca_file().c_str(), 1);
        if (peer.start()) good = run(o, peer, account, work.string());
        peer.stop();
    }
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
    if (!good) std::fprintf(stderr, "the run failed\n");
    return good ? 0 : 1;
}
