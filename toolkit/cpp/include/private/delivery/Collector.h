// Collector: moves data messages from the workers' and recovery channel's
// queues into the notify queue of the callback whose topic prefix matches
// longest for the message's source, and runs the callbacks on the
// application's thread (dispatch, dispatch_fd). Its poll thread ("the
// collector poll thread") reads the data queues; registration and dispatch
// come from application threads; the destructor wakes the poll thread
// through a descriptor of its poll. m_lock guards the two maps and is never
// held while a callback runs or while the poll thread pushes. Routing reads
// an immutable table of the registered prefixes, hashed per source, that
// registration and removal rebuild and swap in under m_lock: the poll thread
// finds a callback without a lock and in a time that does not grow with the
// number of callbacks (it grows with the topic's length). Messages that
// match no callback are dropped silently and counted per source; each burst
// of them gives one DEBUG line (DEB_TRACE) with the count, poll thread
// only. One dispatch
// runs at most a batch of messages per callback queue, so that a backlog
// cannot hold the calling thread for long; dispatch itself is serialised
// between threads by the dispatcher.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Error.h"
#include "ZQConsumer.h"
#include "private/delivery/BurstCount.h"
#include "private/delivery/Dispatcher.h"
#include "private/delivery/LatencyTracker.h"
#include "private/delivery/NotifyQueue.h"
#include "private/delivery/SourcedDataQueue.h"

namespace Tervane {
namespace Quillora {

class Collector {
public:
    struct QueueInfo {
        std::string topic_prefix;
        MsgNotifyQueue queue;
        ZQConsumer::MessageCallback callback = nullptr;
        void* closure = nullptr;
        ZQConsumer::DataSource source = ZQConsumer::MARKET;
    };
    typedef std::shared_ptr<QueueInfo> QueueInfoPtr;
    typedef std::map<int, QueueInfoPtr> FdQueueMap;
    typedef std::array<std::map<std::string, QueueInfoPtr>, ZQConsumer::COUNT> Sources;

    // Messages one dispatch runs per callback queue by default: with a
    // callback of 1 ms, about 100 ms per call.
    static constexpr size_t DEFAULT_DISPATCH_BATCH_LIMIT = 100;

    Collector(const std::vector<SourcedDataQueue>& data_queues,
              const LatencyTracker::ptr& latency_tracker);
    // Wakes the poll thread through its stop descriptor and joins it.
    ~Collector();
    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;

    // Starts the poll thread; once, after construction.
    void start();
    // At process exit on the poll thread: detaches it, so that the
    // destructor (on any thread) does not wait for the thread that exits,
    // which never comes back to its loop. Nothing on other threads.
    void leave_current_thread();
    bool on_poll_thread() const { return m_poll_thread_id.load() == std::this_thread::get_id(); }

    Error register_callback(const std::string& topic_prefix, ZQConsumer::MessageCallback callback,
                            void* closure, ZQConsumer::DataSource source,
                            vorn::sys_socket_t& fd_out);
    Error unregister_callback(const std::string& topic_prefix, ZQConsumer::DataSource source);
    Error unregister_callback(vorn::sys_socket_t fd);
    Error get_notify_socket(const std::string& topic_prefix, ZQConsumer::DataSource source,
                            vorn::sys_socket_t& fd_out);
    // One wait of the dispatcher over every callback's descriptor.
    Error dispatch(int64_t timeout_ms);
    // Runs the callback once per message waiting in that descriptor's queue,
    // for at most the batch limit of them; the descriptor stays readable
    // while messages remain.
    Error dispatch_fd(vorn::sys_socket_t fd);
    // Messages per callback queue and call; 0 sets no limit.
    void dispatch_batch_limit(size_t limit) { m_dispatch_batch_limit.store(limit); }
    size_t dispatch_batch_limit() const { return m_dispatch_batch_limit.load(); }

    static bool valid_source(ZQConsumer::DataSource source) {
        return static_cast<unsigned>(source) < ZQConsumer::COUNT;
    }
    QueueInfoPtr get_queue_info_for_topic(const std::string& topic, ZQConsumer::DataSource source);

private:
    // The routing table: per source, every registered prefix under a hash of
    // its bytes (spread over shards, so that a change copies one shard), and
    // the distinct prefix lengths. Never changed once published.
    struct Routes {
        static constexpr size_t SHARD_BITS = 6;
        struct Shard {
            std::unordered_map<uint64_t, std::vector<QueueInfoPtr>> by_hash;
        };
        struct Source {
            std::array<std::shared_ptr<const Shard>, size_t{1} << SHARD_BITS> shards;
            std::vector<size_t> lengths;  // ascending
        };
        std::array<Source, ZQConsumer::COUNT> sources;

        // The callback whose prefix is the longest that begins `topic`; null
        // when none does. `source` must be valid.
        const QueueInfoPtr* find(const std::string& topic, ZQConsumer::DataSource source) const;
    };
    typedef std::shared_ptr<const Routes> RoutesPtr;

    // Publishes a table with `info` added or taken out; m_lock held.
    void update_routes(const QueueInfoPtr& info, bool add);
    RoutesPtr routes() const { return std::atomic_load(&m_routes); }

    void poll_thread_main();
    // Messages that match no callback are dropped silently: one DEBUG line
    // (DEB_TRACE) per burst that is over at `now` (or every burst in
    // progress, when `stopping`).
    void report_unrouted(bool stopping, BurstCount::Clock::time_point now);
    Error remove_queue(const QueueInfoPtr& info);
    QueueInfoPtr get_queue_info_for_fd(vorn::sys_socket_t fd);
    QueueInfoPtr get_queue_info_for_prefix(const std::string& prefix,
                                           ZQConsumer::DataSource source);

    std::mutex m_lock;
    std::vector<SourcedDataQueue> m_data_queues;
    // An eventfd the destructor makes readable to end the poll thread's
    // wait; -1 when it could not be opened.
    const int m_stop_fd;
    std::atomic<bool> m_continue_running{true};
    std::thread m_poll_thread;
    // Stored by the poll thread itself first thing.
    std::atomic<std::thread::id> m_poll_thread_id{};
    FdQueueMap m_fd_queue_map;
    Sources m_sources;
    // Registered prefixes per length, by source; m_lock.
    std::array<std::map<size_t, size_t>, ZQConsumer::COUNT> m_prefix_lengths;
    // The current routing table (std::atomic_load / std::atomic_store); its
    // version goes up after each swap, so the poll thread reloads it only
    // when it changed.
    RoutesPtr m_routes;
    std::atomic<uint64_t> m_routes_version{0};
    Dispatcher m_dispatcher;
    LatencyTracker::ptr m_latency_tracker;
    std::array<BurstCount, ZQConsumer::COUNT> m_unrouted;  // by source; poll thread
    std::atomic<size_t> m_dispatch_batch_limit{DEFAULT_DISPATCH_BATCH_LIMIT};
};

}  // namespace Quillora
}  // namespace Tervane
