/* quillora.h: the C interface of the consumer, libquillora. Plain C (C99 and
 * later), also usable from C++.
 *
 * Handles. ErrorHandle, EventHandle, LogMessageHandle and
 * ToolkitMessageHandle are opaque; each owns one value of the consumer
 * (an error, an event, a log record, a received data message). A handle is
 * made by a function whose name holds _new (or by Event_get_error, or by the
 * consumer) and freed only by the matching _delete function; _delete of
 * NULL does nothing. A handle is never shared between two owners.
 *
 * Results. A value handle's function (Error_*, Event_*, LogMessage_*,
 * ToolkitMessage_*) with a bool result returns 1 when it did its work and 0
 * when a required pointer (handle, other handle, key, out-pointer) is NULL
 * or the work failed; on 0 nothing is written. The consumer handle's
 * functions (ZQConsumer_*) differ: 1 says only that the call was made, and
 * the operation's outcome is in `error_out` or its event (see "The consumer
 * handle" below), so a 1 there is no success. A const char* result is
 * zero-terminated and points into the handle's value: it stays valid until
 * that handle is changed (Error_copy, Event_copy) or freed. No C++ exception
 * leaves this interface.
 *
 * Threads. Value handles (errors, events, log records, toolkit messages)
 * carry no lock: several threads may read one handle, but a thread that
 * changes or frees it must be its only user at that time. A consumer handle
 * may be used from several application threads at once: its settings, state
 * queries, synchronous and asynchronous operations and callback
 * registrations. Its event callback runs on the consumer's event thread, one
 * event at a time, and may call the consumer's functions, synchronous
 * operations included; its message callbacks run in the thread that
 * dispatches; the logging callback runs in the thread the framework logger
 * delivers from. ZQConsumer_delete called inside one of the consumer's own
 * callbacks (its event callback, a message callback of its dispatch, a
 * logging callback on one of its threads or inside one of its calls)
 * deletes nothing: it writes the ERROR log record "ZQConsumer_delete refused
 * inside a callback of the same consumer; delete it after the callback has
 * returned" and the handle stays valid. ZQConsumer_delete while other threads wait in synchronous
 * operations of the same consumer ends each of those calls with
 * ZQ_E_SHUTDOWN ("Consumer deleted during SUBSCRIBE", with the operation's
 * name) and returns only after they have left the consumer; any
 * other call on the handle must have returned before ZQConsumer_delete
 * begins, and none may start after it. A program may end (exit() or a
 * return from main) with consumers alive: an exit handler stops each one's
 * threads before the process ends, and the exit status stays the
 * program's. The handle stays valid: a call made later (an earlier atexit
 * handler, a static object's destructor) does nothing, a synchronous one
 * reporting ZQ_E_SHUTDOWN "Consumer deleted", a query false. This holds
 * also for exit() inside an event callback, or in a logging callback on the
 * heartbeat thread or the collector's thread (that thread alone ends with
 * the process); a consumer is left running when exit() is called on its
 * command, channel, connection-monitor, timer or session renewal thread (a
 * logging callback), on a thread inside one of its calls (a logging
 * callback of a synchronous call, a message callback of its dispatch), or
 * while another thread's call on it, or its event callback, does not
 * return within a few seconds. ZQConsumer_delete from another thread while
 * the exit handler stops that consumer returns once it has stopped, or
 * frees nothing when the consumer was left running or its stop takes more
 * than nine seconds: its callbacks may then still run, so what their
 * closures point at must stay.
 * ZQConsumer_dispatch calls from several threads are serialised: a second
 * call waits its turn within its own time-out (and returns with nothing
 * run when that runs out), and a call from inside a message callback is
 * refused with ZQ_E_INVAL.
 */
#ifndef QUILLORA_QUILLORA_H
#define QUILLORA_QUILLORA_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "quorvet/quorvet.h"

#ifdef __cplusplus
#include <string>

namespace Tervane {
namespace Quillora {
class Event;
class LogMessage;
class ZQConsumer;
}  // namespace Quillora
}  // namespace Tervane
extern "C" {
#endif

/* ---- Enumerations (the consumer's own values) ---------------------------- */

typedef enum Error_ErrorCode {
    ZQ_NO_ERROR = 0,
    ZQ_E_UNKNOWN = 1,
    ZQ_E_NO_SERV = 2,
    ZQ_E_NOT_FOUND = 3,
    ZQ_E_RENAME = 4,
    ZQ_E_EXISTS = 5,
    ZQ_E_LIMIT = 6,
    ZQ_E_PROTOCOL = 7,
    ZQ_E_INVAL = 8,
    ZQ_E_RESOURCE = 9,
    ZQ_E_NO_CONN = 10,
    ZQ_E_VERSION = 11,
    ZQ_E_SHUTDOWN = 12,
    ZQ_E_ACCESS = 13,
    ZQ_E_TIMEOUT = 14,
    ZQ_E_UNEXPECTED_SUBSCRIBE = 15,
    ZQ_E_UNEXPECTED_UNSUBSCRIBE = 16
} Error_ErrorCode;

typedef enum Event_EventType {
    STOP = 0,
    AUTHENTICATE = 1,
    CONNECTION_CHANGED = 2,
    CONNECTION_RECOVERY = 3,
    CONNECT = 4,
    DISCONNECT = 5,
    LOGIN = 6,
    SUBSCRIBE = 7,
    UNSUBSCRIBE = 8,
    REQUEST_FILE = 9,
    SNAPSHOT_COMPLETE = 10,
    RECOVER = 11,
    RECOVERY_COMPLETE = 12,
    COUNT = 13
} Event_EventType;

typedef enum LogMessage_LogLevel {
    LOG_ALL = 0,
    LOG_DEBUG = 1,
    LOG_INFO = 2,
    LOG_WARN = 3,
    LOG_ERROR = 4,
    LOG_PANIC = 5,
    LOG_NONE = 6
} LogMessage_LogLevel;

/* ---- Handles --------------------------------------------------------------- */

typedef struct ErrorHandle ErrorHandle;
typedef struct EventHandle EventHandle;
typedef struct LogMessageHandle LogMessageHandle;
typedef struct ToolkitMessageHandle ToolkitMessageHandle;
typedef ErrorHandle Error;
typedef EventHandle Event;
typedef LogMessageHandle LogMessage;

/* ---- Errors: a code and a description -------------------------------------- */

/* ZQ_NO_ERROR and an empty description. */
ErrorHandle* Error_new(void);
/* The code and a copy of `description` (NULL gives an empty description). */
ErrorHandle* Error_new_args(const Error_ErrorCode code, const char* description);
/* A copy of `other`; NULL gives the no-error value. */
ErrorHandle* Error_new_copy(const ErrorHandle* other);
void Error_delete(const ErrorHandle* h);
bool Error_copy(ErrorHandle* h, const ErrorHandle* other);
bool Error_get_error_code(const ErrorHandle* h, Error_ErrorCode* error_code_out);
bool Error_get_description(const ErrorHandle* h, const char** description_out);
/* Equal codes and equal descriptions. */
bool Error_equals(const ErrorHandle* h, const ErrorHandle* other, bool* result_out);
/* Code ZQ_NO_ERROR and an empty description. */
bool Error_NoError(const Error* h, bool* result_out);

/* ---- Events: the outcome of an asynchronous operation ---------------------- */

/* Type STOP, no error, empty id, no results. */
EventHandle* Event_new(void);
/* A deep copy of `other`; NULL gives an empty event. */
EventHandle* Event_new_copy(const EventHandle* other);
void Event_delete(const EventHandle* h);
bool Event_copy(EventHandle* h, const EventHandle* other);
/* A new handle with a copy of the event's error, freed by Error_delete. */
bool Event_get_error(const EventHandle* h, ErrorHandle** error_out);
bool Event_get_type(const EventHandle* h, Event_EventType* event_type_out);
/* The id of the command the event completes, as 36-character UUID text. */
bool Event_get_id(const EventHandle* h, const char** id_out);
/* Keys are compared in upper case: "contents" and "Contents" are one key. */
bool Event_has_value(const EventHandle* h, const char* key, bool* value_out);
/* An absent key gives an empty text. */
bool Event_get_value(const EventHandle* h, const char* key, const char** value_out);
/* Every result as "KEY: value", joined by ", ". */
bool Event_get_all_values(const EventHandle* h, const char** values_out);

/* ---- Log records ------------------------------------------------------------- */

/* Empty text and file name, all numbers 0. */
LogMessageHandle* LogMessage_new(void);
/* A copy of `other`; NULL gives an empty record. */
LogMessageHandle* LogMessage_new_copy(const LogMessageHandle* other);
void LogMessage_delete(LogMessageHandle* h);
bool LogMessage_get_text(const LogMessageHandle* h, const char** result_out);
/* Whole seconds since the epoch. */
bool LogMessage_get_time(const LogMessageHandle* h, int64_t* result_out);
bool LogMessage_get_microseconds(const LogMessageHandle* h, unsigned int* result_out);
bool LogMessage_get_level(const LogMessageHandle* h, LogMessage_LogLevel* result_out);
bool LogMessage_get_filename(const LogMessageHandle* h, const char** result_out);
bool LogMessage_get_line_number(const LogMessageHandle* h, int* result_out);
bool LogMessage_get_thread_id(const LogMessageHandle* h, uint64_t* result_out);

/* ---- Received data messages ---------------------------------------------------- */

bool ToolkitMessage_get_topic(const ToolkitMessageHandle* h, const char** result_out);
/* Moves the market-data message out into a new message handle, freed by
 * MD_Message_delete; the message keeps its encoding. The toolkit message
 * keeps its topic; a second call gives a handle that owns no message. */
bool ToolkitMessage_get_data(const ToolkitMessageHandle* h, MD_Message** result_out);
/* Frees the toolkit message, its market-data message if still held, and the
 * handle. */
void ToolkitMessage_delete(const ToolkitMessageHandle* h);

/* ---- Callbacks -------------------------------------------------------------- */

/* Once per event, in the consumer's event thread; the event handle is the
 * toolkit's and valid during the call only (Event_new_copy keeps a copy). */
typedef void (*EventCallback_C)(const Event* event, void* closure);
/* Once per data message, in the thread that dispatches; topic and message
 * are the toolkit's and valid during the call only: the application neither
 * frees the message handle nor keeps it. */
typedef void (*MessageCallback_C)(const char* topic, MD_Message* message, void* closure);
/* Once per log record, in the thread the framework logger delivers from; the
 * application owns the record handle and frees it with LogMessage_delete. */
typedef void (*LoggingCallback_C)(const LogMessage* message);

/* The process's logging callback, shared by all consumers; NULL until set. */
extern LoggingCallback_C s_logging_callback;

/* ---- The consumer handle ------------------------------------------------------ */

/* Owns one consumer with its data queues, the poll list over their
 * descriptors and the callbacks registered through C. Bool results: 0 when a
 * required pointer is NULL (nothing called, nothing written); 1 says the call
 * was made, the operation's outcome is in `error_out` (synchronous) or the
 * event (asynchronous). Each call replaces the error inside `error_out`. */
typedef struct ZQConsumerHandle ZQConsumerHandle;
typedef int ZQConsumer_SocketType; /* a descriptor */

typedef enum ZQConsumer_SnapshotMode {
    NO_SNAPSHOT = 0,
    REQUEST_SNAPSHOT = 1
} ZQConsumer_SnapshotMode;
typedef enum ZQConsumer_DataMode { LIVE = 0, DELAYED = 1, CANNED = 2 } ZQConsumer_DataMode;
typedef enum ZQConsumer_DataSource {
    MARKET = 0,
    RECOVERY = 1,
    DATASOURCE_COUNT = 2
} ZQConsumer_DataSource;

/* No high-water mark; a time-out setting that waits without limit. */
extern const int HWM_UNLIMITED;
extern const int NO_TIMEOUT;

/* Creation: `worker_count` below 1 gives one worker; the _no_collector forms
 * deliver data only through ZQConsumer_poll_data_queues and
 * ZQConsumer_swap_data_queue. NULL on failure. */
ZQConsumerHandle* ZQConsumer_new(int sub_count, int worker_count);
ZQConsumerHandle* ZQConsumer_new_hwm(int sub_count, int worker_count, int high_watermark);
ZQConsumerHandle* ZQConsumer_new_no_collector(int sub_count, int worker_count);
ZQConsumerHandle* ZQConsumer_new_hwm_no_collector(int sub_count, int worker_count,
                                                  int high_watermark);
void ZQConsumer_delete(const ZQConsumerHandle* d);

/* State. */
bool ZQConsumer_connected(const ZQConsumerHandle* h, bool* result_out);
bool ZQConsumer_authenticated(const ZQConsumerHandle* h, bool* result_out);
bool ZQConsumer_logged_in(const ZQConsumerHandle* h, bool* result_out);
bool ZQConsumer_is_subscribed(const ZQConsumerHandle* h, const char* topic, bool* result_out);

/* Settings. */
bool ZQConsumer_get_timeout_sec(const ZQConsumerHandle* h, unsigned int* result_out);
bool ZQConsumer_set_timeout_sec(const ZQConsumerHandle* h, unsigned int seconds);
bool ZQConsumer_get_snapshot_timeout_sec(const ZQConsumerHandle* h, unsigned int* result_out);
bool ZQConsumer_set_snapshot_timeout_sec(const ZQConsumerHandle* h, unsigned int seconds);
bool ZQConsumer_get_heartbeat_timeout_sec(const ZQConsumerHandle* h, unsigned int* result_out);
bool ZQConsumer_set_heartbeat_timeout_sec(const ZQConsumerHandle* h, unsigned int seconds);
bool ZQConsumer_get_heartbeat_interval_sec(const ZQConsumerHandle* h, unsigned int* result_out);
bool ZQConsumer_set_heartbeat_interval_sec(const ZQConsumerHandle* h, unsigned int seconds);
bool ZQConsumer_get_max_snapshot_queue_size(const ZQConsumerHandle* h, unsigned int* result_out);
bool ZQConsumer_set_max_snapshot_queue_size(const ZQConsumerHandle* h, unsigned int size);
/* Seconds from a granted recovery to its RECOVERY_COMPLETE, 300 by default;
 * NO_TIMEOUT (0) waits without limit. A recovery still open then ends with a
 * RECOVERY_COMPLETE event carrying ZQ_E_TIMEOUT. */
bool ZQConsumer_get_recovery_timeout_sec(const ZQConsumerHandle* h, unsigned int* result_out);
bool ZQConsumer_set_recovery_timeout_sec(const ZQConsumerHandle* h, unsigned int seconds);
/* Subscribers (one per granted broadcast port) created at most, default 64:
 * a subscription granted on a further port fails with ZQ_E_LIMIT. */
bool ZQConsumer_get_max_subscribers(const ZQConsumerHandle* h, unsigned int* result_out);
bool ZQConsumer_set_max_subscribers(const ZQConsumerHandle* h, unsigned int count);
/* Process-wide, like the capacity below: the limits of every notify queue of
 * every consumer, set through any handle. A queue signals its descriptor
 * when it holds the message limit (100 by default) or when the time limit
 * (10 ms by default) has passed since its first waiting message. */
bool ZQConsumer_get_notify_queue_message_limit(const ZQConsumerHandle* h, size_t* result_out);
bool ZQConsumer_set_notify_queue_message_limit(const ZQConsumerHandle* h, size_t limit);
bool ZQConsumer_get_notify_queue_time_limit_ms(const ZQConsumerHandle* h, int* result_out);
bool ZQConsumer_set_notify_queue_time_limit_ms(const ZQConsumerHandle* h, int limit);
/* Process-wide: messages a notify queue holds at most before it drops its
 * oldest (0: no limit), and the messages dropped at that limit so far.
 * The count of a RECOVERY_COMPLETE ("MessageCount") leaves out the updates
 * the recovery channel's queue dropped before the completion was handed on,
 * so the event reports the mismatch; it does not cover later drops in that
 * queue, nor drops in the collector's per-callback queues. */
bool ZQConsumer_get_notify_queue_capacity(const ZQConsumerHandle* h, size_t* result_out);
bool ZQConsumer_set_notify_queue_capacity(const ZQConsumerHandle* h, size_t capacity);
bool ZQConsumer_get_notify_queue_dropped_count(const ZQConsumerHandle* h, uint64_t* result_out);
/* Messages one ZQConsumer_dispatch or ZQConsumer_dispatch_fd runs per
 * callback at most (0: no limit); the rest waits for the next call. */
bool ZQConsumer_get_dispatch_batch_limit(const ZQConsumerHandle* h, size_t* result_out);
bool ZQConsumer_set_dispatch_batch_limit(const ZQConsumerHandle* h, size_t limit);
bool ZQConsumer_enable_latency_tracking(const ZQConsumerHandle* h,
                                        unsigned int bucket_interval_sec);
bool ZQConsumer_disable_latency_tracking(const ZQConsumerHandle* h);

/* Synchronous operations: they wait, then put the outcome into `error_out`. */
bool ZQConsumer_authenticate(const ZQConsumerHandle* h, const char* host, const char* user,
                             const char* serial, const char* key_id, const char* key,
                             const char* counter, const char* path, bool force_input,
                             ErrorHandle* error_out);
bool ZQConsumer_authenticate_no_serial(const ZQConsumerHandle* h, const char* host,
                                       const char* user, const char* key_id, const char* key,
                                       const char* counter, const char* path, bool force_input,
                                       ErrorHandle* error_out);
bool ZQConsumer_connect(const ZQConsumerHandle* h, ErrorHandle* error_out);
bool ZQConsumer_disconnect(const ZQConsumerHandle* h, ErrorHandle* error_out);
/* Log-in requests the field dictionary "field_map.txt" (unless
 * ZQConsumer_log_in_request_file says not to) once it has succeeded, and
 * writes it to "etc/field_map.txt" (the folder "etc" must exist in the
 * working folder); it arrives after the log-in call returns. Its outcome is
 * a REQUEST_FILE event to the event callback, value "Filename"
 * "field_map.txt": no error once the file is written, else the request's
 * error, or ZQ_E_RESOURCE "Unable to open etc/field_map.txt" (or "Unable to
 * write ...") when it could not be written. Wait for that event before
 * loading the dictionary. */
bool ZQConsumer_log_in(const ZQConsumerHandle* h, ErrorHandle* error_out);
bool ZQConsumer_log_in_request_file(const ZQConsumerHandle* h, bool request_file,
                                    ErrorHandle* error_out);
bool ZQConsumer_subscribe(const ZQConsumerHandle* h, const char* topic,
                          ZQConsumer_SnapshotMode snapshot_mode, ZQConsumer_DataMode data_mode,
                          ErrorHandle* error_out);
bool ZQConsumer_unsubscribe(const ZQConsumerHandle* h, const char* topic, ErrorHandle* error_out);
/* Hands out the contents (exactly their bytes, no terminator) in an array
 * freed with ZQConsumer_delete_string, also on failure (then empty). */
bool ZQConsumer_request_file(const ZQConsumerHandle* h, const char* filename, char** contents_out,
                             size_t* contents_length_out, ErrorHandle* error_out);
bool ZQConsumer_recover(const ZQConsumerHandle* h, const char* topic, time_t begin_time,
                        time_t end_time, ZQConsumer_DataMode data_mode, ErrorHandle* error_out);

/* Asynchronous operations: they return at once; the outcome is an event. */
bool ZQConsumer_authenticate_async(const ZQConsumerHandle* h, const char* host, const char* user,
                                   const char* serial, const char* key_id, const char* key,
                                   const char* counter, const char* path, bool force_input);
bool ZQConsumer_authenticate_no_serial_async(const ZQConsumerHandle* h, const char* host,
                                             const char* user, const char* key_id, const char* key,
                                             const char* counter, const char* path,
                                             bool force_input);
bool ZQConsumer_connect_async(const ZQConsumerHandle* h);
bool ZQConsumer_disconnect_async(const ZQConsumerHandle* h);
bool ZQConsumer_log_in_async(const ZQConsumerHandle* h);
bool ZQConsumer_log_in_request_file_async(const ZQConsumerHandle* h, bool request_file);
bool ZQConsumer_subscribe_async(const ZQConsumerHandle* h, const char* topic,
                                ZQConsumer_SnapshotMode snapshot_mode,
                                ZQConsumer_DataMode data_mode);
bool ZQConsumer_unsubscribe_async(const ZQConsumerHandle* h, const char* topic);
/* The contents arrive in the event's value "Contents". */
bool ZQConsumer_request_file_async(const ZQConsumerHandle* h, const char* filename);
bool ZQConsumer_recover_async(const ZQConsumerHandle* h, const char* topic, time_t begin_time,
                              time_t end_time, ZQConsumer_DataMode data_mode);

/* Logging and memory, no handle. */
bool ZQConsumer_log_open(const char* filename, bool apend, ErrorHandle* error_out);
void ZQConsumer_log_close(void);
void ZQConsumer_enable_verbose_logging(void);
void ZQConsumer_disable_verbose_logging(void);
/* `log_level` takes the values of LogMessage_LogLevel. Every level, PANIC
 * included, goes through the logger's asynchronous path (the writer thread,
 * when one runs). */
bool ZQConsumer_log(const char* message, int log_level);
void ZQConsumer_delete_string(const char* string);

/* Callbacks, dispatch and direct polling of the data queues. A message
 * callback serves one data source: MARKET (subscriptions) or RECOVERY (what
 * ZQConsumer_recover brings back). The forms without _source act on MARKET;
 * recovered data reaches only a callback registered with
 * ZQConsumer_register_callback_source for RECOVERY. One prefix may have a
 * callback for each source. Data that matches no callback of its source is
 * dropped silently. Each registered callback holds two
 * descriptors of the process (a connected loopback TCP pair, one end of which
 * is the descriptor returned in fd_out; a third is open briefly while it is
 * registered) until it is unregistered, so many callbacks need a descriptor
 * limit (RLIMIT_NOFILE) of twice their number plus what the rest of the
 * process uses; a consumer's dispatch adds one epoll descriptor of its own.
 * Finding a message's callback does not scan the registered ones, and
 * ZQConsumer_dispatch costs the callbacks that have data waiting, not the
 * number registered. */
bool ZQConsumer_event_cb(ZQConsumerHandle* h, EventCallback_C callback, void* closure);
void ZQConsumer_set_logging_callback(LoggingCallback_C callback);
bool ZQConsumer_register_callback(const ZQConsumerHandle* h, const char* topic_prefix,
                                  MessageCallback_C cb, void* closure,
                                  ZQConsumer_SocketType* fd_out, ErrorHandle* error_out);
bool ZQConsumer_register_callback_source(const ZQConsumerHandle* h, const char* topic_prefix,
                                         MessageCallback_C cb, void* closure,
                                         ZQConsumer_DataSource source,
                                         ZQConsumer_SocketType* fd_out, ErrorHandle* error_out);
bool ZQConsumer_register_initial_callback(const ZQConsumerHandle* h, MessageCallback_C callback);
bool ZQConsumer_unregister_callback(const ZQConsumerHandle* h, const char* topic_prefix,
                                    ErrorHandle* error_out);
bool ZQConsumer_unregister_callback_source(const ZQConsumerHandle* h, const char* topic_prefix,
                                           ZQConsumer_DataSource source, ErrorHandle* error_out);
bool ZQConsumer_unregister_callback_fd(const ZQConsumerHandle* h, ZQConsumer_SocketType fd,
                                       ErrorHandle* error_out);
bool ZQConsumer_get_notify_socket(const ZQConsumerHandle* h, const char* topic_prefix,
                                  ZQConsumer_SocketType* fd_out, ErrorHandle* error_out);
bool ZQConsumer_get_notify_socket_source(const ZQConsumerHandle* h, const char* topic_prefix,
                                         ZQConsumer_DataSource source,
                                         ZQConsumer_SocketType* fd_out, ErrorHandle* error_out);
bool ZQConsumer_dispatch(const ZQConsumerHandle* h, long int timeout_ms, ErrorHandle* error_out);
bool ZQConsumer_dispatch_fd(const ZQConsumerHandle* h, ZQConsumer_SocketType fd,
                            ErrorHandle* error_out);
/* `readable_ids` has room for one id per data queue. */
bool ZQConsumer_poll_data_queues(const ZQConsumerHandle* h, int timeout_ms, uint64_t* readable_ids,
                                 uint64_t* id_count_out);
bool ZQConsumer_get_source_for_queue(const ZQConsumerHandle* h, uint64_t queue_id,
                                     ZQConsumer_DataSource* source_out);
/* Takes every pending message of the queue: free each element with
 * ToolkitMessage_delete, then the array with
 * ZQConsumer_delete_toolkit_message_array. */
bool ZQConsumer_swap_data_queue(const ZQConsumerHandle* h, uint64_t queue_id,
                                ToolkitMessageHandle*** messages_out, uint64_t* message_count_out);
void ZQConsumer_delete_toolkit_message_array(const ToolkitMessageHandle** message_array);

#ifdef __cplusplus
}  // extern "C"

/* C++ only: handles over consumer objects, for the callback wrappers. A NULL
 * argument gives an empty value. */
extern "C" EventHandle* Event_new_impl(const Tervane::Quillora::Event* e);
extern "C" LogMessageHandle* LogMessage_new_impl(const Tervane::Quillora::LogMessage* message);
/* The consumer-side callbacks that hand events, log records and messages to
 * the C callbacks. The event wrapper's closure is the ZQConsumerHandle, the
 * message wrapper's a WrapperClosure. */
extern "C" void ZQConsumer_event_callback_wrapper(const Tervane::Quillora::Event& e, void* closure);
extern "C" void ZQConsumer_logging_callback_wrapper(const Tervane::Quillora::LogMessage* messages,
                                                    size_t count);
extern "C" void ZQConsumer_message_callback_wrapper(const std::string& topic, MD::MD_Message& msg,
                                                    void* closure);
/* Attaches `consumer` to `h`, which owns it from then on (also when this
 * fails; a consumer `h` owned before is destroyed), copies the consumer's
 * data queues and builds the poll list over their descriptors; with
 * `disable_collector` the consumer's collector is stopped and destroyed, and
 * data is then read only with ZQConsumer_poll_data_queues and
 * ZQConsumer_swap_data_queue. Given the consumer `h` already owns, `h` keeps
 * it, and with it the collector it had or did not have. 0 for a NULL
 * argument or a consumer without an implementation; 0 also, with nothing
 * changed and `consumer` still the caller's (unless `h` already owns it),
 * where ZQConsumer_delete of `h` is refused (inside one of its consumer's
 * callbacks, also while `init` destroys the consumer it replaces). The ZQConsumer_new
 * forms call it on a handle of their own. */
bool init(ZQConsumerHandle* h, Tervane::Quillora::ZQConsumer* consumer, bool disable_collector);
#endif

#endif /* QUILLORA_QUILLORA_H */
