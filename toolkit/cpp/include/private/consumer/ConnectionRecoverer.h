// ConnectionRecoverer: re-establishes a lost connection without the
// application's help. It records every successfully completed
// authentication, log-in, subscription, unsubscription and heartbeat; when
// the consumer reports a loss it replays authenticate, connect, log in and
// one subscribe per remembered topic as asynchronous commands through the
// consumer's engine (skipping steps whose state still holds), retries a
// failed step after 1, 2, 4, ... up to 30 seconds without end, and raises
// one CONNECTION_RECOVERY event per finished recovery.
//
// The consumer is reached only through RecoveryHost. Threads: update() runs
// on any completing thread, the steps on the command, event and retry
// threads. m_lock guards the records and the transient state; it is never
// held while calling the host or a handler. The retry thread exists only
// between a failed step and the next attempt; a thread never joins itself
// (a recovery restarted on the retry thread leaves it to be joined later).
// stop() ends the recovery for good: a retry that is still waiting wakes at
// once and never reaches the host afterwards.
#pragma once

#include <atomic>
#include <boost/any.hpp>
#include <boost/uuid/uuid.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Error.h"
#include "Event.h"
#include "private/engine/Command.h"
#include "private/timers/TimerManager.h"
#include "private/values/EventHandler.h"

namespace Tervane {
namespace Quillora {

// What a recovery needs of the consumer.
class RecoveryHost {
public:
    virtual ~RecoveryHost() = default;
    virtual bool authenticated() const = 0;
    virtual bool connected() const = 0;
    virtual bool logged_in() const = 0;
    // The consumer's asynchronous connect with the given handler.
    virtual Error connect_async(const EventHandler& handler) = 0;
    // Arms an asynchronous command's time-out and queues it for the
    // command thread.
    virtual void queue_and_arm(const Command::ptr& cmd) = 0;
    // Completes a command (records it, raises its event).
    virtual void complete_command(const Command::ptr& cmd) = 0;
    virtual const TimerManager::ptr& timer_manager() const = 0;
    virtual uint32_t timeout_sec() const = 0;
    virtual EventHandler get_event_handler() const = 0;
};

class ConnectionRecoverer {
public:
    typedef std::vector<boost::any> Arguments;

    static constexpr int MAX_RETRY_SEC = 30;

    // retry_unit: the length of one second of back-off (shorter in tests);
    // the log lines always name whole seconds.
    explicit ConnectionRecoverer(std::chrono::milliseconds retry_unit = std::chrono::seconds(1));
    // stop().
    ~ConnectionRecoverer();
    ConnectionRecoverer(const ConnectionRecoverer&) = delete;
    ConnectionRecoverer& operator=(const ConnectionRecoverer&) = delete;

    // Records a completed command (errors ignored).
    void update(const Command::ptr& cmd);
    // Starts a recovery unless one is running (then it restarts at its end).
    void recover_connection(RecoveryHost* host, const boost::uuids::uuid& connection_id);
    // A log-in succeeded: no restart is due.
    void clear_connection_disruption();
    std::chrono::system_clock::time_point get_last_heartbeat_time() const;
    // Ends any recovery for good and joins the retry thread (unless called
    // on it); later calls do nothing. The consumer calls it first in its
    // shut-down.
    void stop();

    bool ongoing_recovery() const { return m_ongoing_recovery.load(); }
    // True on a retry thread of this recoverer (stop() joins it, except from
    // itself): the consumer's destruction must not run there.
    bool on_retry_thread() const;

    // The event-callback form; the closure is the recoverer.
    static void authenticate_handler(const Event& event, void* closure);
    static void connect_handler(const Event& event, void* closure);
    static void log_in_handler(const Event& event, void* closure);
    static void subscribe_handler(const Event& event, void* closure);

private:
    void attempt_recovery();
    void do_authenticate();
    void do_connect();
    void do_log_in();
    void do_subscribe();
    void finish_recovery();
    void handle_fatal_error(const Event& event);
    // A step's result: an error ends the attempt, success runs `next`.
    static void step_done(const Event& event, void* closure, void (ConnectionRecoverer::*next)());
    void reset_transient_state();
    void issue(RecoveryHost* host, Command::Type type, const Arguments& args,
               ZQConsumer::EventCallback handler);
    void start_retry_thread();
    void retry_after_wait();
    // Joins the retry thread and a retired one, except the calling thread,
    // which is kept in m_retired_thread for a later join.
    void join_retry_threads();
    RecoveryHost* host() const;
    static bool parse_topic(const Arguments& args, std::string& topic);

    mutable std::mutex m_lock;
    Arguments m_login;
    Arguments m_authentication;
    std::map<std::string, Arguments> m_subscriptions;
    std::chrono::system_clock::time_point m_last_heartbeat{};
    RecoveryHost* m_host = nullptr;
    boost::uuids::uuid m_connection_id{};
    int m_retry_sec = 1;
    size_t m_expected_sub_responses = 0;
    size_t m_received_sub_responses = 0;
    std::vector<Event> m_subscribe_errors;
    std::atomic<bool> m_ongoing_recovery{false};
    std::atomic<bool> m_connection_disrupted{false};
    std::atomic<bool> m_stopped{false};
    const std::chrono::milliseconds m_retry_unit;
    std::condition_variable m_retry_cv;  // with m_lock: wakes a waiting retry at stop()
    std::thread m_retry_thread;
    std::thread m_retired_thread;  // a retry thread that restarted the recovery on itself
};

}  // namespace Quillora
}  // namespace Tervane
