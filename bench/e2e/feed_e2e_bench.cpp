// End-to-end speed of the data road: the loopback feed peer publishes its
// instruments at full rate (or a set rate) and a consumer, driven through the
// C interface with message callbacks and dispatch, counts the messages and
// measures each one's latency from the server's MSG_GENESIS stamp to the
// callback. The same run then measures raw ZeroMQ between an XPUB and a SUB
// socket over TCP on 127.0.0.1, with the peer's own frames and high-water
// mark, as the floor the consumer is set against; at a set rate its sender
// is paced to the same rate, and each message's latency is taken from the
// stamp in its header frame to its receipt.
//
// Over the measured window the bench reads every thread's CPU clock: the
// consumer's threads (told apart from the peer's, which are named "peer-..."
// and whose ZeroMQ threads carry the peer's prefix) grouped by what they
// were started for, and raw ZeroMQ's receiving thread with its context's I/O
// thread. It prints the CPU per delivered message of each, then a table of
// the consumer against raw ZeroMQ: CPU per message, p50 and p99 latency and
// the rate, with their ratios, and one "e2e:" line of the same figures for
// bench/compare_table.py.
//
//   feed_e2e_bench [--instruments N] [--workers W] [--seconds S] [--rate R]
//                  [--notify-messages M] [--notify-ms T] [--callbacks C]
//                  [--own-fd 1]
//
// N is a power of ten from 10 to 100000; the instruments are spread over W
// subscriptions (one per security type) so that every worker can get one.
// R is the peer's updates per second over all instruments (0: full rate).
// M and T set the consumer's notify-queue limits (batch size and delay).
// C is the number of message callbacks registered: "1|", which receives
// every update, and C - 1 others for instrument topics the peer does not
// publish (default 1). A callback holds two descriptors, so the bench raises
// its soft descriptor limit; where the hard limit is too low for them all it
// registers as many as fit and says so. With --own-fd 1 the bench waits on
// the descriptor of "1|" alone and calls ZQConsumer_dispatch_fd, instead of
// ZQConsumer_dispatch, which waits on every callback's descriptor.
// Prints its tables (markdown) to standard output.
#include <poll.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "../callback_fds.h"
#include "e2e_ok.h"
#include "feed_peer/FeedPeer.h"
#include "feed_peer/PeerCrypto.h"
#include "feed_peer/PeerFrames.h"
#include "quillora/quillora.h"
#include "thread_cpu.h"

namespace {

// Thread-name prefixes of the raw run's two ZeroMQ contexts.
constexpr int RAW_SEND_ZMQ_PREFIX = 81;
constexpr int RAW_RECEIVE_ZMQ_PREFIX = 82;

struct Options {
    std::size_t instruments = 1000;
    int workers = 1;
    double seconds = 5.0;
    double rate = 0;  // full rate
    // The consumer's notify-queue limits (0: its defaults, 100 messages and
    // 10 ms): a batch is announced when either is reached.
    std::size_t notify_messages = 0;
    int notify_ms = 0;
    int callbacks = 1;
    bool own_fd = false;
};

// What the message callback records (dispatching thread only).
struct Sink {
    FieldID genesis_field = 0;
    bool measuring = false;
    std::uint64_t messages = 0;
    std::vector<std::int64_t> latencies_ns;
};

std::int64_t wall_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void on_message(const char*, MD_Message* message, void* closure) {
    auto* sink = static_cast<Sink*>(closure);
    if (!sink->measuring) return;
    ++sink->messages;
    std::int64_t genesis = 0;
    if (MD_Message_get_int64(message, sink->genesis_field, &genesis) && genesis > 0)
        sink->latencies_ns.push_back(wall_ns() - genesis);
}

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const char* value = argv[i + 1];
        if (name == "--instruments")
            o.instruments = std::strtoul(value, nullptr, 10);
        else if (name == "--workers")
            o.workers = std::atoi(value);
        else if (name == "--seconds")
            o.seconds = std::atof(value);
        else if (name == "--rate")
            o.rate = std::atof(value);
        else if (name == "--notify-messages")
            o.notify_messages = std::strtoul(value, nullptr, 10);
        else if (name == "--notify-ms")
            o.notify_ms = std::atoi(value);
        else if (name == "--callbacks")
            o.callbacks = std::atoi(value);
        else if (name == "--own-fd")
            o.own_fd = std::atoi(value) != 0;
        else
            return false;
    }
    if (argc % 2 == 0) return false;
    std::size_t n = o.instruments;
    while (n >= 10 && n % 10 == 0) n /= 10;
    return n == 1 && o.instruments >= 10 && o.instruments <= 100000 && o.workers >= 1 &&
           o.seconds > 0 && o.callbacks >= 1;
}

void on_unused(const char*, MD_Message*, void*) {}

// Instrument i of `groups` security types "G<k>": topic "1|G<k>|USD|SYMnnnnnn|".
std::vector<feed_peer::Instrument> instruments(std::size_t count, int groups) {
    std::vector<feed_peer::Instrument> out = feed_peer::generated_instruments(count);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i].security_type = "G" + std::to_string(i % static_cast<std::size_t>(groups));
    return out;
}

double percentile(std::vector<std::int64_t>& sorted, double p) {
    if (sorted.empty()) return 0;
    const std::size_t i =
        std::min(sorted.size() - 1, static_cast<std::size_t>(p / 100.0 * sorted.size()));
    return static_cast<double>(sorted[i]) / 1000.0;  // microseconds
}

// CPU over the measured window of one group of threads.
struct GroupCpu {
    std::vector<std::pair<pid_t, std::int64_t>> threads;  // id, CPU ns
    std::int64_t cpu_ns = 0;
};

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The group of a thread of the consumer's run: "peer: ..." for the peer's,
// the rest the consumer's by the role it was started for.
std::string group_of(pid_t tid, const e2e_cpu::ThreadTime& t, pid_t application) {
    const std::string peer_zmq = std::to_string(feed_peer::PEER_ZMQ_THREAD_PREFIX) + "/";
    if (tid == application) return "application thread (dispatch + callback)";
    if (starts_with(t.name, "peer-")) return "peer: " + t.name.substr(5);
    if (starts_with(t.name, peer_zmq)) return "peer: ZeroMQ threads";
    if (starts_with(t.name, "ZMQbg/IO")) return "ZeroMQ I/O";
    if (starts_with(t.name, "ZMQbg/")) return "ZeroMQ reaper";
    if (t.role == "Subscriber") return "subscriber";
    if (t.role == "Worker") return "worker";
    if (t.role == "Collector::start") return "collector poll";
    if (t.role.find("NotifyQueue") != std::string::npos) return "notify timer";
    if (t.role.find("TimerManager") != std::string::npos) return "toolkit timer";
    if (!t.role.empty()) return t.role;
    return "other (" + t.name + ")";
}

std::map<std::string, GroupCpu> by_group(const e2e_cpu::Snapshot& spent, pid_t application) {
    std::map<std::string, GroupCpu> out;
    for (const auto& entry : spent) {
        GroupCpu& g = out[group_of(entry.first, entry.second, application)];
        g.threads.emplace_back(entry.first, entry.second.cpu_ns);
        g.cpu_ns += entry.second.cpu_ns;
    }
    return out;
}

bool is_peer(const std::string& group) { return starts_with(group, "peer: "); }

struct ConsumerResult {
    double messages_per_second = 0;
    double p50_us = 0, p99_us = 0, p999_us = 0;
    std::uint64_t messages = 0;
    std::uint64_t published = 0;
    std::size_t notify_messages = 0;
    int notify_ms = 0;
    int callbacks = 0;
    std::map<std::string, GroupCpu> cpu;  // over the measured window
    std::int64_t consumer_cpu_ns = 0;     // every group but the peer's
};

// The consumer through the C interface against the peer.
bool run_consumer(const Options& o, feed_peer::FeedPeer& peer, const feed_peer::OtpAccount& account,
                  const std::string& work, ConsumerResult& result) {
    Sink sink;
    sink.latencies_ns.reserve(8 << 20);
    if (!MD_FieldMap_name_to_id("MSG_GENESIS", &sink.genesis_field)) {
        std::fprintf(stderr, "no MSG_GENESIS in the dictionary\n");
        return false;
    }
    ZQConsumerHandle* h = ZQConsumer_new(0, o.workers);
    ErrorHandle* e = Error_new();
    const std::string host = peer.auth_address();
    const std::string counter = std::to_string(account.counter);
    if (o.notify_messages > 0) ZQConsumer_set_notify_queue_message_limit(h, o.notify_messages);
    if (o.notify_ms > 0) ZQConsumer_set_notify_queue_time_limit_ms(h, o.notify_ms);
    ZQConsumer_get_notify_queue_message_limit(h, &result.notify_messages);
    ZQConsumer_get_notify_queue_time_limit_ms(h, &result.notify_ms);
    bool good =
        h != nullptr && e != nullptr &&
        ok("authenticate",
           ZQConsumer_authenticate(h, host.c_str(), account.user.c_str(), account.serial.c_str(),
                                   account.key_id.c_str(), account.key_hex.c_str(), counter.c_str(),
                                   work.c_str(), false, e),
           e) &&
        ok("connect", ZQConsumer_connect(h, e), e) &&
        ok("log in", ZQConsumer_log_in_request_file(h, false, e), e);
    int fd = 0;
    good =
        good && ok("register", ZQConsumer_register_callback(h, "1|", on_message, &sink, &fd, e), e);
    const int own_fd = fd;
    // The others: topics of the same shape that the peer never publishes.
    const int callbacks = bench_fds::callbacks_that_fit(o.callbacks, 512);
    for (int i = 1; good && i < callbacks; ++i) {
        char topic[48];
        std::snprintf(topic, sizeof topic, "1|G%d|USD|UNUSED%06d|", i % o.workers, i);
        good =
            ok("register", ZQConsumer_register_callback(h, topic, on_unused, nullptr, &fd, e), e);
    }
    result.callbacks = callbacks;
    for (int g = 0; good && g < o.workers; ++g) {
        const std::string topic = "1|G" + std::to_string(g) + "|";
        good = ok("subscribe", ZQConsumer_subscribe(h, topic.c_str(), NO_SNAPSHOT, LIVE, e), e);
    }
    // One wait of 10 ms and the callbacks of what became readable.
    auto dispatch = [&] {
        if (!o.own_fd) return ZQConsumer_dispatch(h, 10, e);
        pollfd entry{own_fd, POLLIN, 0};
        if (::poll(&entry, 1, 10) <= 0) return true;
        return ZQConsumer_dispatch_fd(h, own_fd, e);
    };
    if (good) {
        using Clock = std::chrono::steady_clock;
        const auto warm_end = Clock::now() + std::chrono::seconds(1);
        while (good && Clock::now() < warm_end) good = dispatch();
        sink.measuring = true;
        const std::uint64_t published_before = peer.bus().updates_published();
        const e2e_cpu::Snapshot cpu_before = e2e_cpu::snapshot();
        const auto start = Clock::now();
        const auto end = start + std::chrono::duration<double>(o.seconds);
        while (good && Clock::now() < end) good = dispatch();
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        sink.measuring = false;
        result.cpu =
            by_group(e2e_cpu::spent(cpu_before, e2e_cpu::snapshot()), e2e_cpu::current_tid());
        for (const auto& group : result.cpu)
            if (!is_peer(group.first)) result.consumer_cpu_ns += group.second.cpu_ns;
        result.published = peer.bus().updates_published() - published_before;
        result.messages = sink.messages;
        result.messages_per_second = static_cast<double>(sink.messages) / elapsed;
        std::sort(sink.latencies_ns.begin(), sink.latencies_ns.end());
        result.p50_us = percentile(sink.latencies_ns, 50);
        result.p99_us = percentile(sink.latencies_ns, 99);
        result.p999_us = percentile(sink.latencies_ns, 99.9);
        ZQConsumer_disconnect(h, e);
    }
    ZQConsumer_delete(h);
    Error_delete(e);
    return good;
}

struct RawResult {
    double messages_per_second = 0;
    double p50_us = 0, p99_us = 0, p999_us = 0;
    std::uint64_t messages = 0;
    std::int64_t receive_thread_ns = 0;  // CPU of the receiving thread
    std::int64_t io_thread_ns = 0;       // and of its context's I/O thread
};

// The send stamp of the peer's frames: bytes 1-8 of the header, big-endian.
std::int64_t header_stamp(const zmq::message_t& header) {
    if (header.size() < 9) return 0;
    const auto* bytes = static_cast<const unsigned char*>(header.data());
    std::uint64_t stamp = 0;
    for (int i = 1; i <= 8; ++i) stamp = (stamp << 8) | bytes[i];
    return static_cast<std::int64_t>(stamp);
}

// Raw ZeroMQ: XPUB to SUB over TCP on 127.0.0.1, the peer's frames and
// high-water mark, one sending and one receiving thread, for `seconds`. The
// two sides have their own contexts, so the receiving side's I/O thread is
// known by its name; at a set rate the sender keeps to it as the peer does
// (the updates due by now, at most 1000 a turn, no catch-up after a second).
RawResult run_raw_zmq(const Options& o, int high_water_mark) {
    RawResult result;
    zmq::context_t send_context(1);
    zmq::context_t receive_context(1);
    zmq_ctx_set(send_context.handle(), ZMQ_THREAD_NAME_PREFIX, RAW_SEND_ZMQ_PREFIX);
    zmq_ctx_set(receive_context.handle(), ZMQ_THREAD_NAME_PREFIX, RAW_RECEIVE_ZMQ_PREFIX);
    zmq::socket_t pub(send_context, zmq::socket_type::xpub);
    pub.set(zmq::sockopt::sndhwm, high_water_mark);
    pub.bind("tcp://127.0.0.1:0");
    const std::string endpoint = pub.get(zmq::sockopt::last_endpoint);
    zmq::socket_t sub(receive_context, zmq::socket_type::sub);
    sub.set(zmq::sockopt::subscribe, "1|");
    sub.connect(endpoint);
    zmq::message_t subscription;
    if (!pub.recv(subscription)) return result;  // the SUB's subscription has arrived

    using Clock = std::chrono::steady_clock;
    feed_peer::PeerMarket market(instruments(o.instruments, o.workers), feed_peer::Encoding::MINT);
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        const Clock::duration interval = o.rate > 0
                                             ? std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(1.0 / o.rate))
                                             : Clock::duration::zero();
        Clock::time_point next = Clock::now();
        std::size_t i = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            const Clock::time_point now = Clock::now();
            if (now - next > std::chrono::seconds(1)) next = now;
            for (int batch = 0; next <= now && batch < 1000; ++batch) {
                const std::size_t k = i++ % market.size();
                const feed_peer::PeerMarket::Tick tick = market.next_update(k);
                const feed_peer::Frames frames = feed_peer::streaming_update(
                    market.instrument(k).topic(), tick.timestamp_ns, tick.payload);
                for (std::size_t f = 0; f < frames.size(); ++f) {
                    zmq::message_t part(frames[f].data(), frames[f].size());
                    const bool more = f + 1 < frames.size();
                    if (!pub.send(part, more ? zmq::send_flags::sndmore : zmq::send_flags::none))
                        break;
                }
                next += interval;
            }
            if (o.rate > 0) std::this_thread::sleep_until(next);
        }
    });

    sub.set(zmq::sockopt::rcvtimeo, 100);
    std::vector<std::int64_t> latencies_ns;
    latencies_ns.reserve(8 << 20);
    bool measuring = false;
    // One whole message; its latency from the header frame's stamp.
    auto receive_one = [&] {
        zmq::message_t part;
        std::int64_t stamp = 0;
        int index = 0;
        do {
            if (!sub.recv(part)) return index > 0;
            if (index++ == 1) stamp = header_stamp(part);
        } while (part.more());
        if (measuring && stamp > 0) latencies_ns.push_back(wall_ns() - stamp);
        return true;
    };
    const auto warm_end = Clock::now() + std::chrono::seconds(1);
    while (Clock::now() < warm_end) receive_one();
    measuring = true;
    const e2e_cpu::Snapshot cpu_before = e2e_cpu::snapshot();
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(o.seconds);
    while (Clock::now() < end)
        if (receive_one()) ++result.messages;
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const e2e_cpu::Snapshot spent = e2e_cpu::spent(cpu_before, e2e_cpu::snapshot());
    stop.store(true);
    sender.join();

    const pid_t self = e2e_cpu::current_tid();
    const std::string io = std::to_string(RAW_RECEIVE_ZMQ_PREFIX) + "/ZMQbg/IO";
    for (const auto& entry : spent) {
        if (entry.first == self) result.receive_thread_ns += entry.second.cpu_ns;
        if (starts_with(entry.second.name, io)) result.io_thread_ns += entry.second.cpu_ns;
    }
    result.messages_per_second = static_cast<double>(result.messages) / elapsed;
    std::sort(latencies_ns.begin(), latencies_ns.end());
    result.p50_us = percentile(latencies_ns, 50);
    result.p99_us = percentile(latencies_ns, 99);
    result.p999_us = percentile(latencies_ns, 99.9);
    return result;
}

// CPU per message in microseconds.
double per_message_us(std::int64_t cpu_ns, std::uint64_t messages) {
    return messages > 0 ? static_cast<double>(cpu_ns) / 1000.0 / static_cast<double>(messages)
                        : 0.0;
}

double ratio(double a, double b) { return b > 0 ? a / b : 0.0; }

// The group's thread ids, each with its own CPU per message where the
// group has several.
std::string thread_list(const GroupCpu& group, std::uint64_t messages) {
    std::string out;
    for (const auto& thread : group.threads) {
        char one[48];
        if (group.threads.size() > 1 && group.cpu_ns > 0)
            std::snprintf(one, sizeof one, "%d (%.2f)", static_cast<int>(thread.first),
                          per_message_us(thread.second, messages));
        else
            std::snprintf(one, sizeof one, "%d", static_cast<int>(thread.first));
        out += (out.empty() ? "" : ", ") + std::string(one);
    }
    return out;
}

// CPU per delivered message, by group of threads, consumer then peer, and
// raw ZeroMQ's receiving side.
void print_cpu_table(const ConsumerResult& consumer, const RawResult& raw) {
    std::printf(
        "\n| threads (CPU over the measured window) | thread ids (us each) | CPU us per message | "
        "share of the consumer |\n|---|---|---|---|\n");
    std::vector<std::pair<std::string, GroupCpu>> groups(consumer.cpu.begin(), consumer.cpu.end());
    std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) {
        if (is_peer(a.first) != is_peer(b.first)) return !is_peer(a.first);
        return a.second.cpu_ns > b.second.cpu_ns;
    });
    for (const auto& g : groups) {
        if (is_peer(g.first) && g.second.cpu_ns == 0) continue;
        char share[16] = "";
        if (!is_peer(g.first))
            std::snprintf(share, sizeof share, "%.0f %%",
                          100.0 * ratio(static_cast<double>(g.second.cpu_ns),
                                        static_cast<double>(consumer.consumer_cpu_ns)));
        std::printf("| %s | %s | %.2f | %s |\n", g.first.c_str(),
                    thread_list(g.second, consumer.messages).c_str(),
                    per_message_us(g.second.cpu_ns, consumer.messages), share);
    }
    std::printf("| **consumer, all threads** | | **%.2f** | 100 %% |\n",
                per_message_us(consumer.consumer_cpu_ns, consumer.messages));
    std::printf("| raw ZeroMQ: receiving thread | | %.2f | |\n",
                per_message_us(raw.receive_thread_ns, raw.messages));
    std::printf("| raw ZeroMQ: receiving context's I/O thread | | %.2f | |\n",
                per_message_us(raw.io_thread_ns, raw.messages));
    std::printf("| **raw ZeroMQ, receiving side** | | **%.2f** | |\n",
                per_message_us(raw.receive_thread_ns + raw.io_thread_ns, raw.messages));
}

// The consumer against raw ZeroMQ in the same run, with the targets.
void print_target_table(const Options& o, const ConsumerResult& consumer, const RawResult& raw) {
    const double cpu = per_message_us(consumer.consumer_cpu_ns, consumer.messages);
    const double raw_cpu = per_message_us(raw.receive_thread_ns + raw.io_thread_ns, raw.messages);
    std::printf(
        "\n| measure | consumer | raw ZeroMQ | consumer / raw | target |\n|---|---|---|---|---|\n");
    std::printf("| CPU us per message | %.2f | %.2f | %.2f | <= 3 at 100000 msg/s |\n", cpu,
                raw_cpu, ratio(cpu, raw_cpu));
    std::printf("| p50 us | %.1f | %.1f | %.2f | |\n", consumer.p50_us, raw.p50_us,
                ratio(consumer.p50_us, raw.p50_us));
    std::printf("| p99 us | %.1f | %.1f | %.2f | <= 5 at 100000 msg/s, notify limits 1 |\n",
                consumer.p99_us, raw.p99_us, ratio(consumer.p99_us, raw.p99_us));
    std::printf("| msgs/s | %.0f | %.0f | %.2f | >= 0.8 at full rate, 1 worker |\n",
                consumer.messages_per_second, raw.messages_per_second,
                ratio(consumer.messages_per_second, raw.messages_per_second));
    // The same figures on one line, for bench/compare_table.py.
    std::printf(
        "\ne2e: workers=%d rate=%.0f notify_messages=%zu notify_ms=%d msgs=%.0f raw_msgs=%.0f "
        "cpu_us=%.3f raw_cpu_us=%.3f p50_us=%.1f raw_p50_us=%.1f p99_us=%.1f raw_p99_us=%.1f\n",
        o.workers, o.rate, consumer.notify_messages, consumer.notify_ms,
        consumer.messages_per_second, raw.messages_per_second, cpu, raw_cpu, consumer.p50_us,
        raw.p50_us, consumer.p99_us, raw.p99_us);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: %s [--instruments 10|100|...|100000] [--workers W] [--seconds S] "
                     "[--rate R] [--notify-messages M] [--notify-ms T] [--callbacks C] "
                     "[--own-fd 1]\n",
                     argv[0]);
        return 2;
    }
    feed_peer::FeedPeerSettings settings;
    settings.bus.instruments = instruments(o.instruments, o.workers);
    // Full rate: an update is always due; the peer sends up to 1000 per turn.
    settings.bus.updates_per_second = o.rate > 0 ? o.rate : 1e9;
    const feed_peer::OtpAccount account{"bench", "1", "bench-key",
                                        feed_peer::to_hex(feed_peer::random_bytes(64)), 0};
    settings.accounts.push_back(account);
    const int high_water_mark = settings.bus.send_high_water_mark;

    ConsumerResult consumer;
    bool good = false;
    {
        const std::filesystem::path work =
            std::filesystem::temp_directory_path() /
            ("feed_e2e_bench." + std::to_string(static_cast<long>(::getpid())));
        std::filesystem::create_directories(work);
        feed_peer::FeedPeer peer(settings);
        ::setenv("QUILLORA_CA_FILE", peer.ca_file().c_str(), 1);
        if (peer.start()) good = run_consumer(o, peer, account, work.string(), consumer);
        peer.stop();
        std::error_code ec;
        std::filesystem::remove_all(work, ec);
    }
    if (!good) {
        std::fprintf(stderr, "the consumer run failed\n");
        return 1;
    }
    const RawResult raw_result = run_raw_zmq(o, high_water_mark);
    const double raw = raw_result.messages_per_second;

    std::printf(
        "| path | instruments | workers | msgs/s | msgs/s per worker | p50 us | p99 us | "
        "p99.9 us | / raw ZeroMQ |\n|---|---|---|---|---|---|---|---|---|\n");
    std::printf(
        "| peer -> consumer (C callbacks) | %zu | %d | %.0f | %.0f | %.1f | %.1f | %.1f | "
        "%.2f |\n",
        o.instruments, o.workers, consumer.messages_per_second,
        consumer.messages_per_second / o.workers, consumer.p50_us, consumer.p99_us,
        consumer.p999_us, raw > 0 ? consumer.messages_per_second / raw : 0.0);
    std::printf("| raw ZeroMQ XPUB -> SUB | %zu | 1 | %.0f | %.0f | %.1f | %.1f | %.1f | 1.00 |\n",
                o.instruments, raw, raw, raw_result.p50_us, raw_result.p99_us, raw_result.p999_us);
    std::printf(
        "\npeer published %llu updates while %llu reached the callback (%.1f s; "
        "peer rate %s; notify queues %zu messages / %d ms; %s; %d callbacks registered)\n",
        static_cast<unsigned long long>(consumer.published),
        static_cast<unsigned long long>(consumer.messages), o.seconds,
        o.rate > 0 ? std::to_string(static_cast<long>(o.rate)).c_str() : "full",
        consumer.notify_messages, consumer.notify_ms,
        o.own_fd ? "own descriptor + dispatch_fd" : "dispatch", consumer.callbacks);
    print_cpu_table(consumer, raw_result);
    print_target_table(o, consumer, raw_result);
    return 0;
}
