// A consumer's settings and event handler, and the thin pass-through to its
// collector. A setter's trace line is written after the store, with m_lock
// let go: a sink that runs on the calling thread (no log writer) may read a
// setting.
#include "private/engine/ConsumerSettings.h"

#include <algorithm>

#include "private/delivery/Collector.h"
#include "private/delivery/NotifyQueue.h"
#include "vorn/log/vorn_Logger.h"

namespace Tervane {
namespace Quillora {

namespace {
// Keeps a consumer's timeouts, limits and event handler behind m_lock, and forwards notify queue,
// latency and subscription calls to the objects that do the work. The collector is passed in on
// each call and may be null: operations that return an Error then answer with the one built here,
// while the dispatch batch limit falls back to a default or ignores the call. That error is a
// function-local static, built once on first use even when threads race, and callers return a copy
// of it. Socket descriptors travel through an int reference that is written back only on success.
const Error& no_collector() {
    static const Error error(Error::ZQ_E_INVAL, "No collector");
    return error;
}
}  // namespace

// Returns a copy made under the lock, so the value may already be out of date when the caller uses
// it.
uint32_t ConsumerSettings::timeout_sec() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_timeout_sec;
}

// The trace prints the argument, not the field, so it needs no second lock and shows this call's
// value even if another thread has since stored a newer one.
void ConsumerSettings::timeout_sec(uint32_t seconds) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_timeout_sec = seconds;
    }
    VORN_DEB(vorn::DEB_TRACE, "timeout_sec(" << seconds << ")");
}

uint32_t ConsumerSettings::heartbeat_timeout_sec() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_heartbeat_timeout_sec;
}

void ConsumerSettings::heartbeat_timeout_sec(uint32_t seconds) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_heartbeat_timeout_sec = seconds;
    }
    VORN_DEB(vorn::DEB_TRACE, "heartbeat_timeout_sec(" << seconds << ")");
}

uint32_t ConsumerSettings::heartbeat_interval_sec() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_heartbeat_interval_sec;
}

// Zero is stored as given; heartbeat_wait_sec() raises it when the interval is used as a wait.
void ConsumerSettings::heartbeat_interval_sec(uint32_t seconds) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_heartbeat_interval_sec = seconds;
    }
    VORN_DEB(vorn::DEB_TRACE, "heartbeat_interval_sec(" << seconds << ")");
}

// Gives the interval as a wait of at least one second: 0 becomes 1, while 30 stays 30. The getter
// takes m_lock, so this must not hold it too: std::mutex can't be locked twice by one thread.
uint32_t ConsumerSettings::heartbeat_wait_sec() const {
    return std::max<uint32_t>(1, heartbeat_interval_sec());
}

uint32_t ConsumerSettings::max_snapshot_queue_size() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_snapshot_queue_max;
}

void ConsumerSettings::max_snapshot_queue_size(uint32_t size) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_snapshot_queue_max = size;
    }
    VORN_DEB(vorn::DEB_TRACE, "max_snapshot_queue_size(" << size << ")");
}

uint32_t ConsumerSettings::recovery_timeout_sec() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_recovery_timeout_sec;
}

void ConsumerSettings::recovery_timeout_sec(uint32_t seconds) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_recovery_timeout_sec = seconds;
    }
    VORN_DEB(vorn::DEB_TRACE, "recovery_timeout_sec(" << seconds << ")");
}

uint32_t ConsumerSettings::max_subscribers() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_max_subscribers;
}

void ConsumerSettings::max_subscribers(uint32_t count) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_max_subscribers = count;
    }
    VORN_DEB(vorn::DEB_TRACE, "max_subscribers(" << count << ")");
}

void ConsumerSettings::set_event_handler(ZQConsumer::EventCallback callback, void* closure) {
    // A copy taken under the lock, so the trace below prints a matching callback and closure
    // without reading the member after the lock is gone.
    EventHandler stored;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Both halves change under one lock, so get_event_handler() can't return a new callback
        // with the old closure.
        m_event_handler.callback = callback;
        m_event_handler.closure = closure;
        stored = m_event_handler;
    }
    VORN_DEB(vorn::DEB_TRACE, "set_event_handler(" << stored << ")");
}

// Returns the pair by value, so the caller can invoke the callback without holding m_lock. A
// caller that fetched it before a replacement still holds the old pair, so the old closure may be
// used after set_event_handler() returns.
EventHandler ConsumerSettings::get_event_handler() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_event_handler;
}

size_t ConsumerSettings::get_notify_queue_message_limit() {
    return MsgNotifyQueue::get_notify_queue_message_limit();
}

// The limit lives in MsgNotifyQueue, not in this object, so m_lock is not involved and the trace
// can come before the store.
void ConsumerSettings::set_notify_queue_message_limit(size_t limit) {
    VORN_DEB(vorn::DEB_TRACE, "set_notify_queue_message_limit(" << limit << ")");
    MsgNotifyQueue::set_notify_queue_message_limit(limit);
}

int ConsumerSettings::get_notify_queue_time_limit_ms() {
    return MsgNotifyQueue::get_notify_queue_time_limit_ms();
}

void ConsumerSettings::set_notify_queue_time_limit_ms(int limit) {
    VORN_DEB(vorn::DEB_TRACE, "set_notify_queue_time_limit_ms(" << limit << ")");
    MsgNotifyQueue::set_notify_queue_time_limit_ms(limit);
}

size_t ConsumerSettings::get_notify_queue_capacity() {
    return MsgNotifyQueue::get_notify_queue_capacity();
}

void ConsumerSettings::set_notify_queue_capacity(size_t capacity) {
    VORN_DEB(vorn::DEB_TRACE, "set_notify_queue_capacity(" << capacity << ")");
    MsgNotifyQueue::set_notify_queue_capacity(capacity);
}

uint64_t ConsumerSettings::get_notify_queue_dropped_count() {
    return MsgNotifyQueue::get_notify_queue_dropped_count();
}

// Without a collector there is nowhere to keep a limit, so the default is reported even after a
// set_dispatch_batch_limit() call that also had none.
size_t ConsumerSettings::get_dispatch_batch_limit(const Collector* collector) {
    return collector ? collector->dispatch_batch_limit() : Collector::DEFAULT_DISPATCH_BATCH_LIMIT;
}

void ConsumerSettings::set_dispatch_batch_limit(Collector* collector, size_t limit) {
    VORN_DEB(vorn::DEB_TRACE, "set_dispatch_batch_limit(" << limit << ")");
    // With no collector the limit is dropped, not saved for a later one; only the trace line shows
    // the call.
    if (collector) collector->dispatch_batch_limit(limit);
}

void ConsumerSettings::enable_latency_tracking(LatencyTracker& tracker,
                                               uint32_t bucket_interval_sec) {
    VORN_DEB(vorn::DEB_TRACE, "enable_latency_tracking(" << bucket_interval_sec << ")");
    // A bucket interval of 0 is raised to 1. The trace above shows the 0 that was asked for, not
    // the 1 in use.
    tracker.enable(std::max<uint32_t>(1, bucket_interval_sec));
}

void ConsumerSettings::disable_latency_tracking(LatencyTracker& tracker) {
    VORN_DEB(vorn::DEB_TRACE, "disable_latency_tracking()");
    tracker.disable();
}

// Registers a callback for a topic prefix and source; fd carries a descriptor in and the
// collector's resulting one out.
Error ConsumerSettings::register_callback(Collector* collector, const std::string& topic_prefix,
                                          ZQConsumer::MessageCallback callback, void* closure,
                                          ZQConsumer::DataSource source, int& fd) {
    // The cast makes the stream print the callback's address; a plain function pointer would
    // convert to bool and print as 1. Tracing comes before the null check, so refused calls are
    // logged too.
    VORN_DEB(vorn::DEB_TRACE, "register_callback(\""
                                  << topic_prefix << "\", " << reinterpret_cast<void*>(callback)
                                  << ", " << closure << ", " << static_cast<int>(source) << ", "
                                  << fd << ")");
    if (!collector) return no_collector();
    // The collector works on a local of the platform's socket type, which need not be int. It is
    // copied back only on success, so a failed call leaves the caller's fd as it was.
    vorn::sys_socket_t sock = fd;
    Error error = collector->register_callback(topic_prefix, callback, closure, source, sock);
    if (error == Error::NoError) fd = sock;
    return error;
}

Error ConsumerSettings::unregister_callback(Collector* collector, const std::string& topic_prefix,
                                            ZQConsumer::DataSource source) {
    VORN_DEB(vorn::DEB_TRACE,
             "unregister_callback(\"" << topic_prefix << "\", " << static_cast<int>(source) << ")");
    if (!collector) return no_collector();
    return collector->unregister_callback(topic_prefix, source);
}

// Unregisters by descriptor, where the other overload goes by topic prefix and source.
Error ConsumerSettings::unregister_callback(Collector* collector, int fd) {
    VORN_DEB(vorn::DEB_TRACE, "unregister_callback(" << fd << ")");
    if (!collector) return no_collector();
    return collector->unregister_callback(fd);
}

// Follows the same rule for fd as register_callback(): the incoming value is handed to the
// collector, and the caller's variable changes only on success.
Error ConsumerSettings::get_notify_socket(Collector* collector, const std::string& topic_prefix,
                                          ZQConsumer::DataSource source, int& fd) {
    if (!collector) return no_collector();
    vorn::sys_socket_t sock = fd;
    Error error = collector->get_notify_socket(topic_prefix, source, sock);
    if (error == Error::NoError) fd = sock;
    return error;
}

// Runs on the caller's thread and hands timeout_ms to the collector unchanged, with no trace line.
Error ConsumerSettings::dispatch(Collector* collector, long int timeout_ms) {
    if (!collector) return no_collector();
    return collector->dispatch(timeout_ms);
}

Error ConsumerSettings::dispatch_fd(Collector* collector, int fd) {
    if (!collector) return no_collector();
    return collector->dispatch_fd(fd);
}

}  // namespace Quillora
}  // namespace Tervane
