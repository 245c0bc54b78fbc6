// ZQConsumer: the consumer's public object interface. One object holds one
// session with the feed: it authenticates, connects, logs in, subscribes,
// recovers time ranges and requests files, each synchronously (the call
// returns the outcome) or asynchronously (the outcome arrives as an Event on
// the consumer's event thread). Data messages reach the application through
// message callbacks run by dispatch() in the application's own thread.
// Every call forwards to the implementation; any application thread may
// call any operation, but not destroy the consumer while another thread is
// inside one, nor from one of the consumer's callbacks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "Error.h"
#include "Event.h"
#include "LogMessage.h"

namespace MD {
class MD_Message;
}

namespace Tervane {
namespace Quillora {

class ZQConsumerImpl;

class ZQConsumer {
public:
    // A time-out of 0 waits without limit.
    static constexpr int NO_TIMEOUT = 0;
    // A high-water mark of 0 sets no limit.
    static constexpr int HWM_UNLIMITED = 0;

    // Where data messages come from.
    enum DataSource {
        MARKET = 0,    // the workers
        RECOVERY = 1,  // the recovery channel
        COUNT = 2,     // the number of sources
    };

    // Whether a subscription asks for a snapshot before its updates.
    enum SnapshotMode : int32_t {
        NO_SNAPSHOT = 0,
        REQUIRE_SNAPSHOT = 1,
    };

    // The kind of data a subscription or recovery asks for.
    enum DataMode : int32_t {
        LIVE = 0,
        DELAYED = 1,
        CANNED = 2,
    };

    // The application's data callback, run in the thread that dispatches:
    // the message's topic, the decoded message and the closure; topic and
    // message live only during the call.
    typedef void (*MessageCallback)(const std::string& topic, MD::MD_Message& message,
                                    void* closure);
    // The application's callback for asynchronous results.
    typedef void (*EventCallback)(const Event& event, void* closure);
    // The application's log callback: `count` values that live only during
    // the call.
    typedef void (*LoggingCallback)(const LogMessage* messages, size_t count);
    // A notify descriptor.
    typedef int SocketType;

    // The first argument is not used; fewer than one worker gives one.
    ZQConsumer(int unused, int worker_count, int high_watermark);
    ZQConsumer(int unused, int worker_count);
    // Stops and joins every consumer thread; sends no logout. Inside one of
    // the consumer's own callbacks it returns at once, and a thread of the
    // consumer's own finishes the deletion after the callback has returned.
    // A consumer still alive at exit is stopped by an exit handler; its
    // later calls then do nothing (an operation returns ZQ_E_SHUTDOWN
    // "Consumer deleted", a query false or 0). Deleted from another thread
    // while that exit handler stops it, it returns once the consumer has
    // stopped; when the handler left it running (a callback or call that
    // does not return within a few seconds), or the stop takes more than
    // nine seconds, it frees nothing and callbacks may still run, so their
    // closures must stay.
    ~ZQConsumer();
    ZQConsumer(const ZQConsumer&) = delete;
    ZQConsumer& operator=(const ZQConsumer&) = delete;

    // Operations. A synchronous form called on one of the consumer's own
    // threads returns ZQ_E_INVAL at once; the event thread is not one of them.
    Error stop();
    void stop_async();
    Error authenticate(const std::string& host, const std::string& user, const std::string& serial,
                       const std::string& key_id, const std::string& key,
                       const std::string& counter, const std::string& path, bool force_input);
    void authenticate_async(const std::string& host, const std::string& user,
                            const std::string& serial, const std::string& key_id,
                            const std::string& key, const std::string& counter,
                            const std::string& path, bool force_input);
    Error authenticate(const std::string& host, const std::string& user, const std::string& key_id,
                       const std::string& key, const std::string& counter, const std::string& path,
                       bool force_input);
    void authenticate_async(const std::string& host, const std::string& user,
                            const std::string& key_id, const std::string& key,
                            const std::string& counter, const std::string& path, bool force_input);
    Error connect();
    void connect_async();
    Error disconnect();
    void disconnect_async();
    // With `request_files`, the field dictionary "field_map.txt" is requested
    // once the log-in has succeeded and written to "etc/field_map.txt" (the
    // folder "etc" must exist in the working folder); it arrives after
    // log_in returns. Its outcome is a REQUEST_FILE event to the event
    // handler, "Filename" "field_map.txt": no error once the file is written,
    // else the request's error, or ZQ_E_RESOURCE "Unable to open
    // etc/field_map.txt" (or "Unable to write ...") when it could not be
    // written. Wait for that event before loading the dictionary.
    Error log_in(bool request_files);
    void log_in_async(bool request_files);
    Error subscribe(const std::string& topic, SnapshotMode snapshot_mode, DataMode data_mode);
    void subscribe_async(const std::string& topic, SnapshotMode snapshot_mode, DataMode data_mode);
    Error unsubscribe(const std::string& topic);
    void unsubscribe_async(const std::string& topic);
    // On success `contents_out` receives the file; on failure it is unchanged.
    Error request_file(const std::string& filename, std::string& contents_out);
    void request_file_async(const std::string& filename);
    Error recover(const std::string& topic, time_t begin_time, time_t end_time, DataMode data_mode);
    void recover_async(const std::string& topic, time_t begin_time, time_t end_time,
                       DataMode data_mode);

    // State, from any thread.
    bool connected() const;
    bool authenticated() const;
    bool logged_in() const;
    // The topic is compared as subscribe stores it (upper case, "|"-ended).
    bool is_subscribed(const std::string& topic) const;

    // Settings; each takes effect the next time it is read.
    unsigned int timeout_sec() const;
    void timeout_sec(unsigned int seconds);
    unsigned int snapshot_timeout_sec() const;
    void snapshot_timeout_sec(unsigned int seconds);
    unsigned int heartbeat_timeout_sec() const;
    void heartbeat_timeout_sec(unsigned int seconds);
    unsigned int heartbeat_interval_sec() const;
    void heartbeat_interval_sec(unsigned int seconds);
    unsigned int max_snapshot_queue_size() const;
    void max_snapshot_queue_size(unsigned int size);
    // Seconds from a granted recovery to its RECOVERY_COMPLETE (default 300;
    // 0 waits without limit). When it runs out, the recovery ends with a
    // RECOVERY_COMPLETE event carrying ZQ_E_TIMEOUT.
    unsigned int recovery_timeout_sec() const;
    void recovery_timeout_sec(unsigned int seconds);
    // Subscribers, one per broadcast port the server grants, created at most
    // (default 64); a subscription granted on a further port fails with
    // ZQ_E_LIMIT and leaves the others as they are.
    unsigned int max_subscribers() const;
    void max_subscribers(unsigned int count);
    // Process-wide: every notify queue of every consumer.
    size_t get_notify_queue_message_limit() const;
    void set_notify_queue_message_limit(size_t limit);
    int get_notify_queue_time_limit_ms() const;
    void set_notify_queue_time_limit_ms(int limit);
    // Messages a notify queue (a worker's, the recovery channel's, a
    // callback's) holds at most; a full queue drops its oldest message.
    // 0 sets no limit. The count of a RECOVERY_COMPLETE ("MessageCount")
    // leaves out the updates the recovery channel's queue dropped before
    // the completion was handed on, so the event reports the mismatch; it
    // does not cover later drops in that queue, nor drops in the
    // collector's per-callback queues.
    size_t get_notify_queue_capacity() const;
    void set_notify_queue_capacity(size_t capacity);
    // Messages dropped at that capacity by every notify queue so far.
    uint64_t get_notify_queue_dropped_count() const;
    // This consumer's: messages one dispatch() or dispatch_fd() runs per
    // callback, at most (0: no limit); the rest waits for the next call.
    size_t get_dispatch_batch_limit() const;
    void set_dispatch_batch_limit(size_t limit);
    void enable_latency_tracking(unsigned int bucket_interval_sec);
    void disable_latency_tracking();

    // The handler of later asynchronous operations and internal events.
    void event_cb(EventCallback callback, void* closure);
    void event_cb(EventCallback callback);

    // Message callbacks by topic prefix (longest prefix wins), run by
    // dispatch()/dispatch_fd() in the calling thread.
    Error register_callback(const std::string& topic_prefix, MessageCallback callback,
                            void* closure, DataSource source, SocketType& fd);
    Error register_callback(const std::string& topic_prefix, MessageCallback callback,
                            void* closure, SocketType& fd);
    Error unregister_callback(const std::string& topic_prefix, DataSource source);
    Error unregister_callback(const std::string& topic_prefix);
    Error unregister_callback(SocketType fd);
    Error get_notify_socket(const std::string& topic_prefix, DataSource source, SocketType& fd);
    Error get_notify_socket(const std::string& topic_prefix, SocketType& fd);
    // dispatch() from several threads at once is serialised: a second call
    // waits its turn within its own time-out. From a message callback it is
    // refused (ZQ_E_INVAL).
    Error dispatch(long int timeout_ms);
    Error dispatch_fd(SocketType fd);

    // Process-wide logging.
    static Error log_open(const std::string& filename, bool append);
    static void log_close();
    static void enable_verbose_logging();
    static void disable_verbose_logging();
    // Null puts back the log sink that was in place before the first callback.
    static void set_logging_callback(LoggingCallback callback);

private:
    friend class ZQConsumerImpl;
    ZQConsumerImpl* m_impl;
};

}  // namespace Quillora
}  // namespace Tervane
