// vorn_WuxLogger: the remote log shipper. Callers hand it log events (or a
// finished request's context) from any thread; it queues them under its lock
// and a thread of its own takes the queue in batches and posts each batch as
// one HTTP POST of JSON objects separated by CR LF, up to 3 attempts per
// batch. "http" URLs go through the network thread's connection pool (an
// attempt ends at the request's connect and request time-outs together),
// "https" URLs through HttpClient2 with the server's certificate verified;
// either way an answer past 1 MiB is cut off. The status decides an attempt:
// a 200 that came is posted, whatever followed it.
// WuxLoggerConfiguration holds the URL and the limits.
//
// Owns: the queued events, its shipping thread and its lock. Threads: log()
// from any thread; the shipping thread serialises and posts; the destructor
// stops the thread and posts what is left. m_lock guards m_messages,
// m_running and the fork marks only and is never held while serialising or
// posting (except by the destructor of a logger whose thread could not be
// started). Must not: block a caller of log() on input or output, or stop
// the service.
// A forked child makes the lock anew and leaves the events queued before the
// fork to the parent (never sent there); unless it was forked on the
// shipping thread itself, it forgets that thread (never joined) and its
// first log() starts a shipping thread of its own.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "vorn/server/vorn_LogEvent.h"
#include "vorn/sys/vorn_Lockable.h"
#include "vorn/sys/vorn_sys_thread.h"

namespace vorn {

class HttpContext;
class WuxLogger;

namespace detail {
struct WuxLoggerFork;
struct WuxShipWork;
}  // namespace detail

// The shipping thread's entry: runs the logger's thread loop, returns 0.
extern "C" unsigned int wux_log_thread_routine(void* logger);

class WuxLoggerConfiguration {
public:
    static constexpr size_t DEFAULT_BATCH_SEND_SIZE = 200;
    static constexpr size_t DEFAULT_MAX_SEND_SIZE = 1000;
    static constexpr size_t DEFAULT_MAX_SEND_BYTES = 1000000;
    static constexpr size_t DEFAULT_MAX_QUEUE_SIZE = 1000;
    static constexpr size_t DEFAULT_MAX_LATENCY_SECS = 30;
    static constexpr unsigned DEFAULT_RETRY_PAUSE_MS = 5000;

    WuxLoggerConfiguration();
    WuxLoggerConfiguration(const WuxLoggerConfiguration& other);
    WuxLoggerConfiguration& operator=(const WuxLoggerConfiguration& other);
    ~WuxLoggerConfiguration();

    // Takes host:port, path, scheme and the query options "everything"
    // (present: log every request) and "latency" (longest wait in seconds
    // for a batch to fill; 0: every event leaves as soon as it is queued).
    WuxLoggerConfiguration& url(const std::string& url);
    WuxLoggerConfiguration& log_everything(bool everything);
    // Pause between the attempts of one batch.
    WuxLoggerConfiguration& retry_pause_ms(unsigned ms);

    // "<scheme>://<host:port><path>", the scheme "https" when the URL given
    // had it, else "http".
    const std::string& url() const { return m_url; }
    const std::string& wux_host() const { return m_wuxhost; }
    const std::string& wux_path() const { return m_wuxpath; }
    size_t batch_send_size() const { return m_batch_send_size; }
    size_t max_send_size() const { return m_max_send_size; }
    size_t max_send_bytes() const { return m_max_send_bytes; }
    size_t max_queue_size() const { return m_max_queue_size; }
    size_t max_latency_seconds() const { return m_max_latency_secs; }
    bool log_everything() const { return m_log_everything; }
    unsigned retry_pause_ms() const { return m_retry_pause_ms; }
    bool is_https() const { return m_https; }

private:
    std::string m_url;
    std::string m_wuxhost;
    std::string m_wuxpath;
    size_t m_batch_send_size;
    size_t m_max_send_size;
    size_t m_max_send_bytes;
    size_t m_max_queue_size;
    size_t m_max_latency_secs;
    bool m_log_everything;
    unsigned m_retry_pause_ms;
    bool m_https;
};

class WuxLogger {
public:
    typedef std::vector<LogEvent*> MessageQueue;

    // Attempts per batch before it is given up.
    static constexpr int MAX_ATTEMPTS = 3;

    WuxLogger(const WuxLoggerConfiguration& config);
    // Stops the thread and posts what is still queued; blocks until every
    // batch was posted or given up.
    ~WuxLogger();

    // Queues the event and takes it out of `event`; when the queue is full
    // the event stays with the caller (ERROR logged).
    void log(std::unique_ptr<LogEvent>& event);
    // Takes the request's log event out of the context, adds the standard
    // request fields and queues it; a context without event logs nothing.
    void log(HttpContext& ctx);

    const WuxLoggerConfiguration& config() const { return m_config; }

private:
    friend unsigned int wux_log_thread_routine(void* logger);
    friend struct detail::WuxLoggerFork;

    WuxLogger(const WuxLogger&);
    WuxLogger& operator=(const WuxLogger&);

    void log_thread();
    // Waits for a batch and swaps it into `messages`: 1, or 0 once stopped.
    int get_messages(MessageQueue& messages);
    // Posts and deletes every event of the work's batch, which ends empty.
    void wux_send(detail::WuxShipWork& work);

    MessageQueue m_messages;
    const WuxLoggerConfiguration m_config;
    ConditionLock m_lock;
    sys_thread_t m_thread;
    bool m_running;
    // What a forked child needs of the logger (internal/vorn_WuxLoggerFork.h).
    detail::WuxLoggerFork* m_fork;
};

}  // namespace vorn
