// The collector: routing on its poll thread, registration and dispatch on
// application threads. The poll thread waits on the data queues and on an
// eventfd that the destructor makes readable, so a stop ends the wait at
// once. Lock order: m_lock, then a notify queue's lock,
// NotifyQueue::s_lock or the dispatcher's lock. The poll thread routes
// through a published table without m_lock; no lock is held while a
// callback runs. A table holds its callbacks' queues: the poll thread drops
// its copy before each wait, so a removed callback's descriptors close at
// once when no data flows. In a child forked by a logging callback on the
// poll thread, that thread ends after its pass.
#include "private/delivery/Collector.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <queue>

#include "private/delivery/MessagePool.h"
#include "private/timers/ThreadOwner.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/sys/vorn_sys_io.h"
#include "vorn/sys/vorn_sys_process_mark.h"

namespace Tervane {
namespace Quillora {

namespace {
std::string source_text(ZQConsumer::DataSource source) {
    return std::to_string(static_cast<int>(source));
}
const char* const SOURCE_NAMES[ZQConsumer::COUNT] = {"MARKET", "RECOVERY"};
// FNV-1a over the bytes: the hash of each prefix of a text follows from the
// one before it, so a topic's prefixes are hashed in one pass.
constexpr uint64_t ROUTE_HASH_BASIS = 14695981039346656037ull;
constexpr uint64_t ROUTE_HASH_PRIME = 1099511628211ull;
inline uint64_t route_hash_step(uint64_t hash, char byte) {
    return (hash ^ static_cast<unsigned char>(byte)) * ROUTE_HASH_PRIME;
}
uint64_t route_hash(const std::string& text) {
    uint64_t hash = ROUTE_HASH_BASIS;
    for (char byte : text) hash = route_hash_step(hash, byte);
    return hash;
}
uint64_t now_ns() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}
}  // namespace

Collector::Collector(const std::vector<SourcedDataQueue>& data_queues,
                     const LatencyTracker::ptr& latency_tracker)
    : m_data_queues(data_queues),
      m_stop_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      m_routes(std::make_shared<Routes>()),
      m_latency_tracker(latency_tracker) {
    // Without it the poll thread still ends, within its one-second wait.
    if (m_stop_fd < 0) VORN_ERROR("Unable to open the collector's stop descriptor: " << errno);
}

Collector::~Collector() {
    VORN_DEB(vorn::DEB_TRACE, "~Collector");
    m_continue_running.store(false);
    // Readable from now on: a poll under way or about to begin returns.
    if (m_stop_fd >= 0) {
        const uint64_t one = 1;
        if (::write(m_stop_fd, &one, sizeof(one)) < 0)
            VORN_ERROR("Unable to wake the collector's poll thread: " << errno);
    }
    if (m_poll_thread.joinable()) {
        VORN_DEB(vorn::DEB_TRACE, "Waiting for poll thread to end");
        m_poll_thread.join();
    }
    vorn::sys_close_socket(m_stop_fd);
}

void Collector::leave_current_thread() {
    if (m_poll_thread.joinable() && m_poll_thread_id.load() == std::this_thread::get_id())
        m_poll_thread.detach();
}

void Collector::start() {
    m_poll_thread = std::thread(ThreadOwner::inherit([this] { poll_thread_main(); }));
}

Error Collector::register_callback(const std::string& topic_prefix,
                                   ZQConsumer::MessageCallback callback, void* closure,
                                   ZQConsumer::DataSource source, vorn::sys_socket_t& fd_out) {
    if (!callback) return Error(Error::ZQ_E_INVAL, "Callback must not be null");
    if (!valid_source(source))
        return Error(Error::ZQ_E_INVAL, "Source [" + source_text(source) + "] is invalid");

    std::lock_guard<std::mutex> guard(m_lock);
    auto info = std::make_shared<QueueInfo>();
    info->topic_prefix = topic_prefix;
    info->callback = callback;
    info->closure = closure;
    info->source = source;
    if (!info->queue.init())
        return Error(Error::ZQ_E_RESOURCE, "Unable to open file descriptor for callback");
    info->queue.set_label("the queue of callback [" + topic_prefix + "] for source [" +
                          source_text(source) + "]");

    auto& by_prefix = m_sources[source];
    if (by_prefix.count(topic_prefix))
        return Error(Error::ZQ_E_INVAL, "Callback for [" + topic_prefix +
                                            "] already registered for source [" +
                                            source_text(source) + "]");

    const vorn::sys_socket_t fd = info->queue.get_fd();
    by_prefix[topic_prefix] = info;
    m_fd_queue_map[fd] = info;
    update_routes(info, true);
    m_dispatcher.add_fd(fd, [this](int ready_fd) { return dispatch_fd(ready_fd); });
    fd_out = fd;
    return Error::NoError;
}

Collector::QueueInfoPtr Collector::get_queue_info_for_fd(vorn::sys_socket_t fd) {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_fd_queue_map.find(fd);
    return it == m_fd_queue_map.end() ? QueueInfoPtr() : it->second;
}

Collector::QueueInfoPtr Collector::get_queue_info_for_prefix(const std::string& prefix,
                                                             ZQConsumer::DataSource source) {
    if (!valid_source(source)) return QueueInfoPtr();
    std::lock_guard<std::mutex> guard(m_lock);
    auto& by_prefix = m_sources[source];
    auto it = by_prefix.find(prefix);
    return it == by_prefix.end() ? QueueInfoPtr() : it->second;
}

Collector::QueueInfoPtr Collector::get_queue_info_for_topic(const std::string& topic,
                                                            ZQConsumer::DataSource source) {
    if (!valid_source(source)) return QueueInfoPtr();
    const RoutesPtr table = routes();
    const QueueInfoPtr* found = table->find(topic, source);
    return found ? *found : QueueInfoPtr();
}

const Collector::QueueInfoPtr* Collector::Routes::find(const std::string& topic,
                                                       ZQConsumer::DataSource source) const {
    const Source& routes = sources[source];
    // Only the registered lengths can match: hash the topic's prefixes of
    // those lengths in one pass, then try them longest first.
    const size_t usable = static_cast<size_t>(
        std::upper_bound(routes.lengths.begin(), routes.lengths.end(), topic.size()) -
        routes.lengths.begin());
    if (usable == 0) return nullptr;
    uint64_t few[32];
    std::vector<uint64_t> many;
    uint64_t* hashes = few;
    if (usable > sizeof(few) / sizeof(few[0])) {
        many.resize(usable);
        hashes = many.data();
    }
    uint64_t hash = ROUTE_HASH_BASIS;
    for (size_t k = 0, pos = 0; k < usable; ++k) {
        for (; pos < routes.lengths[k]; ++pos) hash = route_hash_step(hash, topic[pos]);
        hashes[k] = hash;
    }
    for (size_t k = usable; k-- > 0;) {
        const auto& shard = routes.shards[hashes[k] >> (64 - SHARD_BITS)];
        if (!shard) continue;
        auto it = shard->by_hash.find(hashes[k]);
        if (it == shard->by_hash.end()) continue;
        const size_t length = routes.lengths[k];
        for (const QueueInfoPtr& info : it->second)
            if (info->topic_prefix.size() == length &&
                std::memcmp(info->topic_prefix.data(), topic.data(), length) == 0)
                return &info;
    }
    return nullptr;
}

void Collector::update_routes(const QueueInfoPtr& info, bool add) {
    auto next = std::make_shared<Routes>(*routes());
    Routes::Source& routes = next->sources[info->source];
    const uint64_t hash = route_hash(info->topic_prefix);
    std::shared_ptr<const Routes::Shard>& slot = routes.shards[hash >> (64 - Routes::SHARD_BITS)];
    auto shard = slot ? std::make_shared<Routes::Shard>(*slot) : std::make_shared<Routes::Shard>();
    std::vector<QueueInfoPtr>& bucket = shard->by_hash[hash];
    std::map<size_t, size_t>& lengths = m_prefix_lengths[info->source];
    const size_t length = info->topic_prefix.size();
    if (add) {
        bucket.push_back(info);
        ++lengths[length];
    } else {
        bucket.erase(std::remove(bucket.begin(), bucket.end(), info), bucket.end());
        if (bucket.empty()) shard->by_hash.erase(hash);
        auto it = lengths.find(length);
        if (it != lengths.end() && --it->second == 0) lengths.erase(it);
    }
    slot = std::move(shard);
    routes.lengths.clear();
    for (const auto& entry : lengths) routes.lengths.push_back(entry.first);
    std::atomic_store(&m_routes, RoutesPtr(std::move(next)));
    m_routes_version.fetch_add(1, std::memory_order_release);
}

Error Collector::remove_queue(const QueueInfoPtr& info) {
    std::lock_guard<std::mutex> guard(m_lock);
    const vorn::sys_socket_t fd = info->queue.get_fd();
    auto& by_prefix = m_sources[info->source];
    auto prefix_it = by_prefix.find(info->topic_prefix);
    const bool prefix_found = prefix_it != by_prefix.end() && prefix_it->second == info;
    auto fd_it = m_fd_queue_map.find(fd);
    const bool fd_found = fd_it != m_fd_queue_map.end();
    const bool dispatcher_found = m_dispatcher.remove_fd(fd);
    if (prefix_found) {
        by_prefix.erase(prefix_it);
        update_routes(info, false);
    }
    if (fd_found) m_fd_queue_map.erase(fd_it);
    if (prefix_found || fd_found || dispatcher_found) return Error::NoError;
    return Error(Error::ZQ_E_NOT_FOUND, "Queue with file descriptor [" + std::to_string(fd) +
                                            "] and prefix [" + info->topic_prefix +
                                            "] for source [" + source_text(info->source) +
                                            "] not found");
}

Error Collector::unregister_callback(const std::string& topic_prefix,
                                     ZQConsumer::DataSource source) {
    QueueInfoPtr info = get_queue_info_for_prefix(topic_prefix, source);
    if (info) return remove_queue(info);
    return Error(Error::ZQ_E_NOT_FOUND, "Topic prefix [" + topic_prefix + "]  for source [" +
                                            source_text(source) +
                                            "] is not associated with a callback");
}

Error Collector::unregister_callback(vorn::sys_socket_t fd) {
    QueueInfoPtr info = get_queue_info_for_fd(fd);
    if (info) return remove_queue(info);
    return Error(Error::ZQ_E_NOT_FOUND,
                 "File descriptor [" + std::to_string(fd) + "] is not associated with a callback");
}

Error Collector::get_notify_socket(const std::string& topic_prefix, ZQConsumer::DataSource source,
                                   vorn::sys_socket_t& fd_out) {
    if (!valid_source(source))
        return Error(Error::ZQ_E_INVAL, "Source [" + source_text(source) + "] is invalid");
    std::lock_guard<std::mutex> guard(m_lock);
    const auto& by_prefix = m_sources[source];
    auto it = by_prefix.find(topic_prefix);
    if (it != by_prefix.end()) {
        fd_out = it->second->queue.get_fd();
        return Error::NoError;
    }
    std::string text = "Callback for [" + topic_prefix + "] for source [" + source_text(source) +
                       "] not registered, " + "topics known: ";
    for (const auto& entry : by_prefix) text += entry.first + " ";
    return Error(Error::ZQ_E_NOT_FOUND, text);
}

Error Collector::dispatch(int64_t timeout_ms) { return m_dispatcher.dispatch(timeout_ms); }

Error Collector::dispatch_fd(vorn::sys_socket_t fd) {
    QueueInfoPtr info = get_queue_info_for_fd(fd);
    if (!info)
        return Error(Error::ZQ_E_INVAL,
                     "File descriptor [" + std::to_string(fd) + "] is invalid for dispatch");
    MsgNotifyQueue::Fifo batch;
    info->queue.swap(batch, m_dispatch_batch_limit.load());
    const uint64_t start = now_ns();
    for (; !batch.empty(); batch.pop()) {
        Message::ptr& msg = batch.front();
        if (!msg || !msg->data) continue;  // nothing a callback could be given
        if (m_latency_tracker)
            m_latency_tracker->process_latency(LatencyTracker::DISPATCH, msg->msg_genesis,
                                               msg->toolkit_genesis);
        info->callback(msg->topic, *msg->data, info->closure);
        msg.reset();
    }
    // The handled messages go back to their workers' pools in one go.
    MessagePool::flush_returns();
    if (m_latency_tracker)
        m_latency_tracker->process_latency(LatencyTracker::CALLBACK_TIME, start, start);
    return Error::NoError;
}

void Collector::poll_thread_main() {
    m_poll_thread_id.store(std::this_thread::get_id());
    const uint32_t generation = vorn::sys_process_mark().generation;
    std::vector<vorn::sys_poll_sock_t> entries;
    for (const auto& q : m_data_queues) entries.push_back({q.get_fd(), vorn::SYS_POLL_READ, 0});
    // The stop descriptor goes last; it is never read, only seen readable.
    if (m_stop_fd >= 0) entries.push_back({m_stop_fd, vorn::SYS_POLL_READ, 0});
    MessageFifo working;
    // Routed messages waiting to enter their callback's queue, all for
    // `target`; handed over when the target changes and after each batch.
    std::vector<Message::ptr> run;
    QueueInfoPtr target;
    // The routing table in use and its version; dropped before each wait.
    RoutesPtr table;
    uint64_t table_version = 0;

    while (m_continue_running.load()) {
        int ready = 0;
        if (vorn::sys_poll(entries.data(), static_cast<int>(entries.size()), &ready, 1000) != 0) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            continue;
        }
        // One time for the pass: the wait is at most a second, so a burst
        // of unrouted messages is seen over within about two.
        const BurstCount::Clock::time_point now = BurstCount::Clock::now();
        for (size_t i = 0; i < m_data_queues.size(); ++i) {
            if ((entries[i].events_ready & vorn::SYS_POLL_READ) == 0) continue;
            entries[i].events_ready = 0;
            SourcedDataQueue& data_queue = m_data_queues[i];
            data_queue.swap(working);
            const ZQConsumer::DataSource source = data_queue.get_source();
            for (; !working.empty() && m_continue_running.load(); working.pop()) {
                Message::ptr& msg = working.front();
                // A message without a decoded payload cannot reach a callback.
                if (!msg || !msg->data) continue;
                if (!valid_source(source)) continue;
                const uint64_t version = m_routes_version.load(std::memory_order_acquire);
                if (!table || version != table_version) {
                    table = routes();
                    table_version = version;
                }
                const QueueInfoPtr* info = table->find(msg->topic, source);
                if (!info) {
                    // No callback for this topic: dropped, and counted.
                    m_unrouted[source].add(msg->topic, now);
                    continue;
                }
                if (m_latency_tracker)
                    m_latency_tracker->process_latency(LatencyTracker::CALLBACK_QUEUE,
                                                       msg->msg_genesis, msg->toolkit_genesis);
                // A run of messages for one callback goes in under one lock.
                if (*info != target) {
                    if (target) target->queue.push_all(run);
                    target = *info;
                }
                run.push_back(std::move(msg));
            }
            if (target) target->queue.push_all(run);
            target.reset();
        }
        table.reset();
        report_unrouted(false, now);
        // A logging callback forked and this is the child: the consumer and
        // the data queues' descriptors are the parent's, and reading them
        // would take the parent's data. The thread ends, touching nothing
        // more (the pass left nothing in hand).
        if (vorn::sys_fork_generation() != generation) return;
    }
    MessageFifo().swap(working);  // what is left of a batch goes
    report_unrouted(true, BurstCount::Clock::now());
}

void Collector::report_unrouted(bool stopping, BurstCount::Clock::time_point now) {
    for (size_t source = 0; source < m_unrouted.size(); ++source) {
        size_t count = 0;
        std::string first;
        BurstCount& unrouted = m_unrouted[source];
        if (stopping ? unrouted.finish(count, first) : unrouted.burst_over(now, count, first))
            VORN_DEB(vorn::DEB_TRACE,
                     "Dropped " << count << " messages of source " << SOURCE_NAMES[source]
                                << " that matched no callback (first topic " << first << ")");
    }
}

}  // namespace Quillora
}  // namespace Tervane
