// ConsumerSettings: a consumer's run-time settings (command time-out,
// heartbeat time-out and interval, snapshot buffer capacity, recovery
// time-out, subscriber cap), its event handler, the process-wide
// notify-queue limits and latency tracking, and the pass-through of message
// callbacks and the dispatch batch limit to the collector. m_lock guards
// the scalars and the handler, held only for a store (each trace line is
// written after it, so a sink that reads a setting never waits for it); the
// notify-queue limits are atomics, the tracker and the collector lock
// themselves. Setters write a "cat:TRACE" DEBUG line when tracing is on.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "Error.h"
#include "ZQConsumer.h"
#include "private/delivery/LatencyTracker.h"
#include "private/values/EventHandler.h"

namespace Tervane {
namespace Quillora {

class Collector;

class ConsumerSettings {
public:
    static constexpr uint32_t DEFAULT_TIMEOUT_SEC = 30;
    static constexpr uint32_t DEFAULT_HEARTBEAT_TIMEOUT_SEC = 2;
    static constexpr uint32_t DEFAULT_HEARTBEAT_INTERVAL_SEC = 5;
    static constexpr uint32_t DEFAULT_SNAPSHOT_QUEUE_MAX = 100000;
    // Longer than the snapshot time-out (180 s): a recovery may replay more
    // than a snapshot holds, yet one whose completion is lost is reported
    // and released within minutes.
    static constexpr uint32_t DEFAULT_RECOVERY_TIMEOUT_SEC = 300;
    // Far above the few broadcast ports a feed grants; each subscriber is a
    // thread, a monitor thread and their sockets.
    static constexpr uint32_t DEFAULT_MAX_SUBSCRIBERS = 64;

    ConsumerSettings() = default;
    ConsumerSettings(const ConsumerSettings&) = delete;
    ConsumerSettings& operator=(const ConsumerSettings&) = delete;

    uint32_t timeout_sec() const;
    void timeout_sec(uint32_t seconds);
    uint32_t heartbeat_timeout_sec() const;
    void heartbeat_timeout_sec(uint32_t seconds);
    // The stored interval, as set (0 included).
    uint32_t heartbeat_interval_sec() const;
    void heartbeat_interval_sec(uint32_t seconds);
    // The interval the heartbeat thread waits: the stored one, 0 taken as 1.
    uint32_t heartbeat_wait_sec() const;
    uint32_t max_snapshot_queue_size() const;
    void max_snapshot_queue_size(uint32_t size);
    // Seconds from a granted recovery to its RECOVERY_COMPLETE; 0 waits
    // without limit. Read when a recovery is granted.
    uint32_t recovery_timeout_sec() const;
    void recovery_timeout_sec(uint32_t seconds);
    // Subscribers (one per broadcast port) the consumer creates at most; a
    // grant on a further port fails its SUBSCRIBE with ZQ_E_LIMIT. Lowering
    // it removes no subscriber that exists.
    uint32_t max_subscribers() const;
    void max_subscribers(uint32_t count);

    void set_event_handler(ZQConsumer::EventCallback callback, void* closure);
    EventHandler get_event_handler() const;

    // Process-wide: every notify queue of every consumer.
    static size_t get_notify_queue_message_limit();
    static void set_notify_queue_message_limit(size_t limit);
    static int get_notify_queue_time_limit_ms();
    static void set_notify_queue_time_limit_ms(int limit);
    // Messages a notify queue holds at most (0: no limit), and the messages
    // dropped at that limit so far.
    static size_t get_notify_queue_capacity();
    static void set_notify_queue_capacity(size_t capacity);
    static uint64_t get_notify_queue_dropped_count();

    // Messages one dispatch runs per callback queue (0: no limit); without
    // a collector the setter stores nothing and the getter gives the default.
    static size_t get_dispatch_batch_limit(const Collector* collector);
    static void set_dispatch_batch_limit(Collector* collector, size_t limit);

    // Latency tracking on `tracker`; a bucket interval of 0 is taken as 1
    // second (a 0-second report timer would spin the timer thread).
    static void enable_latency_tracking(LatencyTracker& tracker, uint32_t bucket_interval_sec);
    static void disable_latency_tracking(LatencyTracker& tracker);

    // Message callbacks: each passes the collector's error through. A null
    // collector (a consumer without one) gives ZQ_E_INVAL "No collector"
    // at once.
    static Error register_callback(Collector* collector, const std::string& topic_prefix,
                                   ZQConsumer::MessageCallback callback, void* closure,
                                   ZQConsumer::DataSource source, int& fd);
    static Error unregister_callback(Collector* collector, const std::string& topic_prefix,
                                     ZQConsumer::DataSource source);
    static Error unregister_callback(Collector* collector, int fd);
    static Error get_notify_socket(Collector* collector, const std::string& topic_prefix,
                                   ZQConsumer::DataSource source, int& fd);
    static Error dispatch(Collector* collector, long int timeout_ms);
    static Error dispatch_fd(Collector* collector, int fd);

private:
    mutable std::mutex m_lock;
    uint32_t m_timeout_sec = DEFAULT_TIMEOUT_SEC;
    uint32_t m_heartbeat_timeout_sec = DEFAULT_HEARTBEAT_TIMEOUT_SEC;
    uint32_t m_heartbeat_interval_sec = DEFAULT_HEARTBEAT_INTERVAL_SEC;
    uint32_t m_snapshot_queue_max = DEFAULT_SNAPSHOT_QUEUE_MAX;
    uint32_t m_recovery_timeout_sec = DEFAULT_RECOVERY_TIMEOUT_SEC;
    uint32_t m_max_subscribers = DEFAULT_MAX_SUBSCRIBERS;
    EventHandler m_event_handler;
};

}  // namespace Quillora
}  // namespace Tervane
