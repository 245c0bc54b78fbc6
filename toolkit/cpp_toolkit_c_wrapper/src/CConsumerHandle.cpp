// The C interface's consumer handle: creation and deletion, the state
// queries, the settings, the synchronous and asynchronous operations, the
// process-wide logging functions and the call trace. Each entry point checks
// its pointers, forwards to the ZQConsumer the handle owns and catches every
// C++ exception (failure value instead). Takes no lock of its own; the
// consumer serialises its operations. A deletion from inside one of the
// consumer's own callbacks is refused, and so is an init there on a handle
// that owns a consumer: it would join the calling thread or free what the
// dispatch in progress still uses. In a forked child a handle of the
// parent's consumer is refused, and its deletion forgets it.
#include "private/CConsumerHandle.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include "private/consumer/ConsumerAccess.h"

using Tervane::Quillora::c_guarded;
using Tervane::Quillora::c_put_error;
using Tervane::Quillora::c_read;
using Tervane::Quillora::SourcedDataQueue;
using Tervane::Quillora::ZQConsumer;
namespace ConsumerAccess = Tervane::Quillora::ConsumerAccess;
using QError = Tervane::Quillora::Error;

namespace {

// What the trace shows in place of the login key: the key never reaches a
// log, and its length is not told either.
const char* const MASKED_KEY = "********";

// Runs `body` on the handle's consumer; false for a null handle, a consumer
// made in another process, or when the body throws.
template <class Body>
bool on_consumer(const ZQConsumerHandle* h, Body&& body) noexcept {
    if (h == nullptr || !h->ptr || made_in_another_process(h)) return false;
    return c_guarded(false, [&] {
        body(*h->ptr);
        return true;
    });
}

// A synchronous operation: `op` returns the consumer's Error, which replaces
// the one inside `error_out`.
template <class Op>
bool sync_op(const ZQConsumerHandle* h, ErrorHandle* error_out, Op&& op) noexcept {
    if (error_out == nullptr || h == nullptr || !h->ptr) return false;
    if (made_in_another_process(h))
        return c_guarded(false, [&] {
            c_put_error(error_out, ConsumerAccess::refused_in_another_process());
            return true;
        });
    return on_consumer(h, [&](ZQConsumer& c) { c_put_error(error_out, op(c)); });
}

// In a forked child, the handles of the parent's consumers that it deleted,
// newest first: reachable to the end of the process, never used again.
std::atomic<const ZQConsumerHandle*> g_forgotten_handles{nullptr};

void forget(const ZQConsumerHandle* h) {
    auto* kept = const_cast<ZQConsumerHandle*>(h);
    kept->forgotten_next = g_forgotten_handles.load();
    while (!g_forgotten_handles.compare_exchange_weak(kept->forgotten_next, kept)) {
    }
}

ZQConsumerHandle* make_handle(int sub_count, int worker_count, const int* high_watermark,
                              bool disable_collector) noexcept {
    return c_guarded<ZQConsumerHandle*>(nullptr, [&]() -> ZQConsumerHandle* {
        auto handle = std::make_unique<ZQConsumerHandle>();
        auto consumer = high_watermark
                            ? std::make_unique<ZQConsumer>(sub_count, worker_count, *high_watermark)
                            : std::make_unique<ZQConsumer>(sub_count, worker_count);
        // init owns the consumer from here on, also when it fails.
        if (!init(handle.get(), consumer.release(), disable_collector)) return nullptr;
        return handle.release();
    });
}

bool all_set(std::initializer_list<const char*> texts) {
    for (const char* t : texts)
        if (t == nullptr) return false;
    return true;
}

// True where the handle's consumer cannot be destroyed: inside a dispatch of
// the handle on this thread (a message callback), or on a thread that the
// consumer's destruction would wait for (one of its own, or one inside one
// of its calls).
bool consumer_held_by_this_thread(const ZQConsumerHandle* h) {
    return dispatching_on_this_thread(h) ||
           (h->ptr && ConsumerAccess::deletion_waits_for_current_thread(*h->ptr));
}

}  // namespace

bool made_in_another_process(const ZQConsumerHandle* h) {
    return !ConsumerAccess::made_in_this_process(*h->ptr);
}

bool init(ZQConsumerHandle* h, ZQConsumer* consumer, bool disable_collector) {
    if (h == nullptr || consumer == nullptr) return false;
    // Where ZQConsumer_delete is refused init changes nothing either: the
    // consumer given stays the caller's.
    if (h->ptr && consumer_held_by_this_thread(h)) return false;
    // The consumer the handle already owns is kept, with or without the
    // collector it had.
    const bool owned_before = h->ptr.get() == consumer;
    if (!owned_before) {
        // The one owned before goes while the handle still names it, as in
        // ZQConsumer_delete: its callbacks meanwhile are refused there.
        delete h->ptr.get();
        h->ptr.release();
        h->ptr.reset(consumer);
    }
    if (!ConsumerAccess::has_impl(*consumer)) return false;
    h->data_queues = ConsumerAccess::data_queues(*consumer);
    h->data_queue_poll_list.assign(h->data_queues.size(), vorn::sys_poll_sock_t{});
    for (size_t i = 0; i < h->data_queues.size(); ++i) {
        h->data_queue_poll_list[i].sock = h->data_queues[i].get_fd();
        h->data_queue_poll_list[i].events = vorn::SYS_POLL_READ;
        h->data_queue_poll_list[i].events_ready = 0;
    }
    if (disable_collector && !owned_before) ConsumerAccess::remove_collector(*consumer);
    return true;
}

extern "C" {

// ---- Creation and deletion ---------------------------------------------------

ZQConsumerHandle* ZQConsumer_new(int sub_count, int worker_count) {
    return make_handle(sub_count, worker_count, nullptr, false);
}

ZQConsumerHandle* ZQConsumer_new_hwm(int sub_count, int worker_count, int high_watermark) {
    return make_handle(sub_count, worker_count, &high_watermark, false);
}

ZQConsumerHandle* ZQConsumer_new_no_collector(int sub_count, int worker_count) {
    return make_handle(sub_count, worker_count, nullptr, true);
}

ZQConsumerHandle* ZQConsumer_new_hwm_no_collector(int sub_count, int worker_count,
                                                  int high_watermark) {
    return make_handle(sub_count, worker_count, &high_watermark, true);
}

void ZQConsumer_delete(const ZQConsumerHandle* d) {
    QC_TRACE_FIRST("ZQConsumer_delete()");
    if (d == nullptr) return;
    auto* h = const_cast<ZQConsumerHandle*>(d);
    // The parent's consumer, in a forked child: its threads, locks and
    // descriptors are the parent's, and its collector still points into the
    // handle, so nothing is freed. Refused inside one of its message
    // callbacks as below: the dispatch goes on after the callback.
    if (h->ptr && made_in_another_process(h) && !dispatching_on_this_thread(h)) {
        forget(h);
        return;
    }
    if (consumer_held_by_this_thread(h)) {
        c_guarded(0, [] {
            VORN_ERROR(
                "ZQConsumer_delete refused inside a callback of the same consumer; "
                "delete it after the callback has returned");
            return 0;
        });
        return;
    }
    // The consumer goes first: its threads are joined before the closures
    // its collector points at are freed, and events delivered while it
    // shuts down still find the handle's event callback. The pointer is
    // only read until then: a synchronous caller still inside read it too,
    // and the consumer's destruction waits for that caller to leave.
    const bool freed = ConsumerAccess::destroy(h->ptr.get());
    h->ptr.release();
    // Left running at exit: its callbacks still read the handle.
    if (freed) delete h;
}

// ---- State ---------------------------------------------------------------------

bool ZQConsumer_connected(const ZQConsumerHandle* h, bool* result_out) {
    return c_read(h, result_out, [](const ZQConsumer& c) { return c.connected(); });
}

bool ZQConsumer_authenticated(const ZQConsumerHandle* h, bool* result_out) {
    return c_read(h, result_out, [](const ZQConsumer& c) { return c.authenticated(); });
}

bool ZQConsumer_logged_in(const ZQConsumerHandle* h, bool* result_out) {
    return c_read(h, result_out, [](const ZQConsumer& c) { return c.logged_in(); });
}

bool ZQConsumer_is_subscribed(const ZQConsumerHandle* h, const char* topic, bool* result_out) {
    if (topic == nullptr) return false;
    return c_read(h, result_out,
                  [&](const ZQConsumer& c) { return c.is_subscribed(std::string(topic)); });
}

// ---- Settings --------------------------------------------------------------------

// A getter and a traced setter over one pair of consumer methods.
#define QC_SETTING(name, type, getter, setter)                                        \
    bool ZQConsumer_get_##name(const ZQConsumerHandle* h, type* result_out) {         \
        return c_read(h, result_out, [](const ZQConsumer& c) { return c.getter(); }); \
    }                                                                                 \
    bool ZQConsumer_set_##name(const ZQConsumerHandle* h, type value) {               \
        QC_TRACE_FIRST("ZQConsumer_set_" #name "(" << value << ")");                  \
        return on_consumer(h, [&](ZQConsumer& c) { c.setter(value); });               \
    }

QC_SETTING(timeout_sec, unsigned int, timeout_sec, timeout_sec)
QC_SETTING(snapshot_timeout_sec, unsigned int, snapshot_timeout_sec, snapshot_timeout_sec)
QC_SETTING(heartbeat_timeout_sec, unsigned int, heartbeat_timeout_sec, heartbeat_timeout_sec)
QC_SETTING(heartbeat_interval_sec, unsigned int, heartbeat_interval_sec, heartbeat_interval_sec)
QC_SETTING(max_snapshot_queue_size, unsigned int, max_snapshot_queue_size, max_snapshot_queue_size)
QC_SETTING(recovery_timeout_sec, unsigned int, recovery_timeout_sec, recovery_timeout_sec)
QC_SETTING(max_subscribers, unsigned int, max_subscribers, max_subscribers)
QC_SETTING(notify_queue_message_limit, size_t, get_notify_queue_message_limit,
           set_notify_queue_message_limit)
QC_SETTING(notify_queue_time_limit_ms, int, get_notify_queue_time_limit_ms,
           set_notify_queue_time_limit_ms)
QC_SETTING(notify_queue_capacity, size_t, get_notify_queue_capacity, set_notify_queue_capacity)
QC_SETTING(dispatch_batch_limit, size_t, get_dispatch_batch_limit, set_dispatch_batch_limit)
#undef QC_SETTING

bool ZQConsumer_get_notify_queue_dropped_count(const ZQConsumerHandle* h, uint64_t* result_out) {
    return c_read(h, result_out,
                  [](const ZQConsumer& c) { return c.get_notify_queue_dropped_count(); });
}

bool ZQConsumer_enable_latency_tracking(const ZQConsumerHandle* h,
                                        unsigned int bucket_interval_sec) {
    QC_TRACE_FIRST("ZQConsumer_enable_latency_tracking(" << bucket_interval_sec << ")");
    return on_consumer(h, [&](ZQConsumer& c) { c.enable_latency_tracking(bucket_interval_sec); });
}

bool ZQConsumer_disable_latency_tracking(const ZQConsumerHandle* h) {
    QC_TRACE_FIRST("ZQConsumer_disable_latency_tracking()");
    return on_consumer(h, [](ZQConsumer& c) { c.disable_latency_tracking(); });
}

// ---- Synchronous operations ---------------------------------------------------------

bool ZQConsumer_authenticate(const ZQConsumerHandle* h, const char* host, const char* user,
                             const char* serial, const char* key_id, const char* key,
                             const char* counter, const char* path, bool force_input,
                             ErrorHandle* error_out) {
    if (h == nullptr || error_out == nullptr ||
        !all_set({host, user, serial, key_id, key, counter, path}))
        return false;
    return sync_op(h, error_out, [&](ZQConsumer& c) {
        QC_TRACE("ZQConsumer_authenticate(" << host << ", " << user << ", " << serial << ", "
                                            << key_id << ", " << MASKED_KEY << ", " << counter
                                            << ", " << path << ", " << force_input << ")");
        return c.authenticate(host, user, serial, key_id, key, counter, path, force_input);
    });
}

bool ZQConsumer_authenticate_no_serial(const ZQConsumerHandle* h, const char* host,
                                       const char* user, const char* key_id, const char* key,
                                       const char* counter, const char* path, bool force_input,
                                       ErrorHandle* error_out) {
    if (h == nullptr || error_out == nullptr || !all_set({host, user, key_id, key, counter, path}))
        return false;
    return sync_op(h, error_out, [&](ZQConsumer& c) {
        QC_TRACE("ZQConsumer_authenticate_no_serial("
                 << host << ", " << user << ", " << key_id << ", " << MASKED_KEY << ", " << counter
                 << ", " << path << ", " << force_input << ")");
        return c.authenticate(host, user, key_id, key, counter, path, force_input);
    });
}

bool ZQConsumer_connect(const ZQConsumerHandle* h, ErrorHandle* error_out) {
    QC_TRACE_FIRST("ZQConsumer_connect()");
    return sync_op(h, error_out, [](ZQConsumer& c) { return c.connect(); });
}

bool ZQConsumer_disconnect(const ZQConsumerHandle* h, ErrorHandle* error_out) {
    QC_TRACE_FIRST("ZQConsumer_disconnect()");
    return sync_op(h, error_out, [](ZQConsumer& c) { return c.disconnect(); });
}

bool ZQConsumer_log_in(const ZQConsumerHandle* h, ErrorHandle* error_out) {
    QC_TRACE_FIRST("ZQConsumer_log_in()");
    return sync_op(h, error_out, [](ZQConsumer& c) { return c.log_in(true); });
}

bool ZQConsumer_log_in_request_file(const ZQConsumerHandle* h, bool request_file,
                                    ErrorHandle* error_out) {
    QC_TRACE_FIRST("ZQConsumer_log_in_request_file(" << request_file << ")");
    return sync_op(h, error_out, [&](ZQConsumer& c) { return c.log_in(request_file); });
}

bool ZQConsumer_subscribe(const ZQConsumerHandle* h, const char* topic,
                          ZQConsumer_SnapshotMode snapshot_mode, ZQConsumer_DataMode data_mode,
                          ErrorHandle* error_out) {
    if (h == nullptr || topic == nullptr || error_out == nullptr) return false;
    return sync_op(h, error_out, [&](ZQConsumer& c) {
        QC_TRACE("ZQConsumer_subscribe(" << topic << ", " << static_cast<int>(snapshot_mode) << ", "
                                         << static_cast<int>(data_mode) << ")");
        return c.subscribe(topic, static_cast<ZQConsumer::SnapshotMode>(snapshot_mode),
                           static_cast<ZQConsumer::DataMode>(data_mode));
    });
}

bool ZQConsumer_unsubscribe(const ZQConsumerHandle* h, const char* topic, ErrorHandle* error_out) {
    if (h == nullptr || topic == nullptr || error_out == nullptr) return false;
    return sync_op(h, error_out, [&](ZQConsumer& c) {
        QC_TRACE("ZQConsumer_unsubscribe(" << topic << ")");
        return c.unsubscribe(topic);
    });
}

bool ZQConsumer_request_file(const ZQConsumerHandle* h, const char* filename, char** contents_out,
                             size_t* contents_length_out, ErrorHandle* error_out) {
    if (h == nullptr || filename == nullptr || contents_out == nullptr ||
        contents_length_out == nullptr || error_out == nullptr)
        return false;
    return sync_op(h, error_out, [&](ZQConsumer& c) {
        QC_TRACE("ZQConsumer_request_file(" << filename << ")");
        std::string contents;
        QError e = c.request_file(filename, contents);
        // Failure hands out an empty array too: every true result leaves one
        // array for ZQConsumer_delete_string. No terminator: the contents may
        // hold zero bytes, the count gives the length.
        if (e.code() != QError::ZQ_NO_ERROR) contents.clear();
        auto array = std::make_unique<char[]>(contents.size());
        std::memcpy(array.get(), contents.data(), contents.size());
        *contents_out = array.release();
        *contents_length_out = contents.size();
        return e;
    });
}

bool ZQConsumer_recover(const ZQConsumerHandle* h, const char* topic, time_t begin_time,
                        time_t end_time, ZQConsumer_DataMode data_mode, ErrorHandle* error_out) {
    if (h == nullptr || topic == nullptr || error_out == nullptr) return false;
    return sync_op(h, error_out, [&](ZQConsumer& c) {
        QC_TRACE("ZQConsumer_recover(" << topic << ", " << begin_time << ", " << end_time << ", "
                                       << static_cast<int>(data_mode) << ")");
        return c.recover(topic, begin_time, end_time, static_cast<ZQConsumer::DataMode>(data_mode));
    });
}

// ---- Asynchronous operations ----------------------------------------------------------

bool ZQConsumer_authenticate_async(const ZQConsumerHandle* h, const char* host, const char* user,
                                   const char* serial, const char* key_id, const char* key,
                                   const char* counter, const char* path, bool force_input) {
    if (!all_set({host, user, serial, key_id, key, counter, path})) return false;
    return on_consumer(h, [&](ZQConsumer& c) {
        QC_TRACE("ZQConsumer_authenticate_async(" << host << ", " << user << ", " << serial << ", "
                                                  << key_id << ", " << MASKED_KEY << ", " << counter
                                                  << ", " << path << ", " << force_input << ")");
        c.authenticate_async(host, user, serial, key_id, key, counter, path, force_input);
    });
}

bool ZQConsumer_authenticate_no_serial_async(const ZQConsumerHandle* h, const char* host,
                                             const char* user, const char* key_id, const char* key,
                                             const char* counter, const char* path,
                                             bool force_input) {
    if (!all_set({host, user, key_id, key, counter, path})) return false;
    return on_consumer(h, [&](ZQConsumer& c) {
        QC_TRACE("ZQConsumer_authenticate_no_serial_async("
                 << host << ", " << user << ", " << key_id << ", " << MASKED_KEY << ", " << counter
                 << ", " << path << ", " << force_input << ")");
        c.authenticate_async(host, user, key_id, key, counter, path, force_input);
    });
}

bool ZQConsumer_connect_async(const ZQConsumerHandle* h) {
    QC_TRACE_FIRST("ZQConsumer_connect_async()");
    return on_consumer(h, [](ZQConsumer& c) { c.connect_async(); });
}

bool ZQConsumer_disconnect_async(const ZQConsumerHandle* h) {
    QC_TRACE_FIRST("ZQConsumer_disconnect_async()");
    return on_consumer(h, [](ZQConsumer& c) { c.disconnect_async(); });
}

bool ZQConsumer_log_in_async(const ZQConsumerHandle* h) {
    QC_TRACE_FIRST("ZQConsumer_log_in_async()");
    return on_consumer(h, [](ZQConsumer& c) { c.log_in_async(true); });
}

bool ZQConsumer_log_in_request_file_async(const ZQConsumerHandle* h, bool request_file) {
    QC_TRACE_FIRST("ZQConsumer_log_in_request_file_async(" << request_file << ")");
    return on_consumer(h, [&](ZQConsumer& c) { c.log_in_async(request_file); });
}

bool ZQConsumer_subscribe_async(const ZQConsumerHandle* h, const char* topic,
                                ZQConsumer_SnapshotMode snapshot_mode,
                                ZQConsumer_DataMode data_mode) {
    if (topic == nullptr) return false;
    return on_consumer(h, [&](ZQConsumer& c) {
        QC_TRACE("ZQConsumer_subscribe_async(" << topic << ", " << static_cast<int>(snapshot_mode)
                                               << ", " << static_cast<int>(data_mode) << ")");
        c.subscribe_async(topic, static_cast<ZQConsumer::SnapshotMode>(snapshot_mode),
                          static_cast<ZQConsumer::DataMode>(data_mode));
    });
}

bool ZQConsumer_unsubscribe_async(const ZQConsumerHandle* h, const char* topic) {
    if (topic == nullptr) return false;
    return on_consumer(h, [&](ZQConsumer& c) {
        QC_TRACE("ZQConsumer_unsubscribe_async(" << topic << ")");
        c.unsubscribe_async(topic);
    });
}

bool ZQConsumer_request_file_async(const ZQConsumerHandle* h, const char* filename) {
    if (filename == nullptr) return false;
    return on_consumer(h, [&](ZQConsumer& c) {
        QC_TRACE("ZQConsumer_request_file_async(" << filename << ")");
        c.request_file_async(filename);
    });
}

bool ZQConsumer_recover_async(const ZQConsumerHandle* h, const char* topic, time_t begin_time,
                              time_t end_time, ZQConsumer_DataMode data_mode) {
    if (topic == nullptr) return false;
    return on_consumer(h, [&](ZQConsumer& c) {
        QC_TRACE("ZQConsumer_recover_async(" << topic << ", " << begin_time << ", " << end_time
                                             << ", " << static_cast<int>(data_mode) << ")");
        c.recover_async(topic, begin_time, end_time, static_cast<ZQConsumer::DataMode>(data_mode));
    });
}

// ---- Logging and memory ----------------------------------------------------------------

bool ZQConsumer_log_open(const char* filename, bool apend, ErrorHandle* error_out) {
    if (filename == nullptr || error_out == nullptr) return false;
    return c_guarded(false, [&] {
        c_put_error(error_out, ZQConsumer::log_open(filename, apend));
        return true;
    });
}

void ZQConsumer_log_close(void) {
    c_guarded(0, [] {
        ZQConsumer::log_close();
        return 0;
    });
}

void ZQConsumer_enable_verbose_logging(void) {
    c_guarded(0, [] {
        ZQConsumer::enable_verbose_logging();
        return 0;
    });
}

void ZQConsumer_disable_verbose_logging(void) {
    c_guarded(0, [] {
        ZQConsumer::disable_verbose_logging();
        return 0;
    });
}

bool ZQConsumer_log(const char* message, int log_level) {
    if (message == nullptr) return false;
    // A level past LOG_NONE (a negative one included, read as unsigned) is
    // taken as LOG_NONE rather than handed to the logger out of range.
    unsigned int level = static_cast<unsigned int>(log_level);
    if (level > vorn::VORN_LOG_NONE) level = vorn::VORN_LOG_NONE;
    const vorn::LogLevel lvl = static_cast<vorn::LogLevel>(level);
    if (!vorn::Logger::pass_minimum_log_setting_p(lvl)) return true;
    c_guarded(0, [&] {
        // Every level through the asynchronous path, PANIC included.
        std::ostringstream text;
        vorn::Detail::VornOStream::_vorn_log_context(text) << message;
        vorn::Logger::log_async_p(vorn::Logger::Message(text.str(), lvl, __FILE__, __LINE__));
        return 0;
    });
    return true;
}

void ZQConsumer_delete_string(const char* string) { delete[] string; }

}  // extern "C"
