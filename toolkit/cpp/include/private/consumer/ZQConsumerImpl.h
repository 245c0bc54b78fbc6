// ZQConsumerImpl: the object behind ZQConsumer. Owns the consumer's parts
// (settings, timer manager and latency tracker, command engine, connection
// information, control and recovery channels, workers, collector,
// subscription map, heartbeat and connection recoverer) and the three
// command components that hold the handlers (session, subscriptions, server
// messages); builds and starts them in a fixed order and stops and releases
// them in the reverse one. Each public operation becomes a command run by
// the engine. The accessors below are for the command components, which run
// on the command thread; the state queries and settings may be read from
// any thread. Every call of the facade runs between enter_call and
// leave_call (the call gate): the destructor first ends the waits of the
// synchronous ones under way (ZQ_E_SHUTDOWN) and waits until every call has
// left, then stops the threads. The exit handler's release does the same
// with a bounded wait and keeps the object itself (only its parts go), so
// the facade's later calls still find the gate, closed: nothing gets past
// it once the release has begun. A consumer is usable only in the process
// it was made in: in a forked child the facade and the C interface refuse
// every call before the gate, and its deletion and the exit handler forget
// it (LiveConsumers).
// Locks: m_calls_lock (a leaf: the callers inside) beyond those of its parts.
#pragma once

#include <atomic>
#include <boost/any.hpp>
#include <boost/uuid/uuid.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Error.h"
#include "ZQConsumer.h"
#include "private/consumer/ConnectionRecoverer.h"
#include "private/delivery/LatencyTracker.h"
#include "private/delivery/SourcedDataQueue.h"
#include "private/engine/Command.h"
#include "private/engine/CommandEngine.h"
#include "private/engine/ConsumerSettings.h"
#include "private/engine/Heartbeat.h"
#include "private/subscriptions/SubscriptionMap.h"
#include "private/timers/TimerManager.h"
#include "private/values/EventHandler.h"
#include "vorn/sys/vorn_sys_process_mark.h"
#include "zmq_utils/ISocket.h"
#include "zmq_utils/SocketFactorySet.h"

namespace Tervane {
namespace Quillora {

class Collector;
class ConnectionInfo;
class ControlChannel;
class RecoveryChannel;
class ServerMessageHandler;
class SessionCommands;
class SubscriptionCommands;
class Worker;
class ZmqComponent;

class ZQConsumerImpl : public HeartbeatHost, public RecoveryHost {
public:
    typedef std::vector<boost::any> Args;

    // Stands for no connection id.
    static const boost::uuids::uuid NIL_UUID;

    // Builds the parts (only the timer thread starts) and reads
    // "./etc/hxqzq.cfg" for the in-house flag.
    explicit ZQConsumerImpl(int high_watermark);
    // Stops the recoverer, the heartbeat, the engine's threads, the
    // subscription map's timers, then every component, and releases all.
    ~ZQConsumerImpl() override;
    ZQConsumerImpl(const ZQConsumerImpl&) = delete;
    ZQConsumerImpl& operator=(const ZQConsumerImpl&) = delete;

    // Creates and starts the channels, the workers (fewer than one gives
    // one), the collector, the command thread and the event thread.
    void init(int worker_count, const SocketFactorySet& factories);
    void init_heartbeat_thread();

    static ZQConsumerImpl* get_impl(const ZQConsumer& consumer);
    // The exit handler's release: closes the gate, waits at most
    // EXIT_CALLS_WAIT for the calls of other threads to leave, then stops and
    // joins the consumer's threads (the event, heartbeat or poll thread, when
    // it is the one exiting, is left to end with the process) and releases
    // every part; the object stays, and destroying the facade later frees
    // it (the exit handler does, when the facade went during the release).
    // A consumer whose release would wait for the exiting thread (it is
    // inside one of the consumer's calls, or it is a thread the release
    // joins, or holds a lock the release takes), for another thread's call
    // or for the event callback under way (each at most EXIT_CALLS_WAIT) is
    // left running, with a WARN line, and never destroyed.
    static void release_at_exit(ZQConsumerImpl& impl);
    // Set by release_at_exit when it left the consumer running: its threads
    // use it to the end of the process.
    bool left_running_at_exit() const { return m_left_running; }
    // The mark of this consumer's threads (ThreadOwner); set once, right
    // after construction.
    const void* owner_tag() const { return m_owner_tag; }
    void set_owner_tag(const void* tag) { m_owner_tag = tag; }
    static const std::chrono::seconds EXIT_CALLS_WAIT;

    // False in a forked child: the consumer's threads are the parent's, its
    // descriptors are shared with the parent and its locks may be held for
    // ever there, so nothing of it may be used, stopped or freed. Told by
    // the fork count, not the pid: a later process (a grandchild) may get
    // the pid of the ended one that made the consumer; and it costs a load,
    // not a system call, on every call.
    bool made_in_this_process() const { return vorn::sys_fork_generation() == m_generation; }
    // What an operation on a consumer made in another process returns:
    // ZQ_E_SHUTDOWN "Consumer made in another process".
    static Error refused_in_another_process();
    // The link of the forgotten consumers' list (LiveConsumers).
    ZQConsumerImpl*& forgotten_next() { return m_forgotten_next; }

    // Every call of the facade enters before its first use of the consumer
    // and leaves after its last; false (nothing entered) once the deletion
    // or the release at exit has begun.
    bool enter_call() const;
    void leave_call() const;
    // Inside the gate for the object's life, when entering succeeded; never
    // in another process than the consumer's (nothing is touched there).
    class Call {
    public:
        explicit Call(const ZQConsumerImpl& impl)
            : m_impl(impl),
              m_elsewhere(!impl.made_in_this_process()),
              m_in(!m_elsewhere && impl.enter_call()) {}
        ~Call() {
            if (m_in) m_impl.leave_call();
        }
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;
        explicit operator bool() const { return m_in; }
        // Refused because the consumer was made in another process.
        bool in_another_process() const { return m_elsewhere; }

    private:
        const ZQConsumerImpl& m_impl;
        const bool m_elsewhere;
        const bool m_in;
    };
    // True on the consumer's event thread and on any thread registered as a
    // callback thread (command and channel threads): there the consumer can
    // not be destroyed, since its destruction joins them.
    bool runs_on_current_thread() const;
    // True on a thread that even the exit handler's deletion must wait for
    // or whose locks it needs: the command thread, a channel thread or its
    // connection monitor, the toolkit timer thread, the one-time-password
    // renewal thread and the notify-queue timer thread. (The event, heartbeat,
    // poll and recovery retry threads are detached when they exit.)
    bool joins_current_thread_at_exit() const;
    // True where the destruction would wait for the calling thread: inside
    // one of the consumer's calls, or on any of its threads (a callback).
    bool waits_for_current_thread() const;
    // The second half: on any of the consumer's threads. Reads its parts:
    // inside the gate, or where they cannot go meanwhile.
    bool on_own_thread() const;
    // True when the calling thread is inside one of this consumer's calls.
    bool inside_call() const;

    // Each worker's queue (MARKET, worker order), then the recovery
    // channel's (RECOVERY); the entries share the queues.
    std::vector<SourcedDataQueue> get_data_queues() const;
    // No-collector mode: stops and destroys the collector; the message
    // callback operations then fail with ZQ_E_INVAL "No collector".
    void remove_collector();

    // Operations: the consumer's current event handler, or the one given.
    Error stop(bool async);
    Error stop(bool async, const EventHandler& handler);
    Error authenticate(const std::string& host, const std::string& user, const std::string& serial,
                       const std::string& key_id, const std::string& key,
                       const std::string& counter, const std::string& path, bool force_input,
                       bool async);
    Error authenticate(const std::string& host, const std::string& user, const std::string& serial,
                       const std::string& key_id, const std::string& key,
                       const std::string& counter, const std::string& path, bool force_input,
                       bool async, const EventHandler& handler);
    Error connect(bool async);
    Error connect(bool async, const EventHandler& handler);
    Error disconnect(bool async);
    Error disconnect(bool async, const EventHandler& handler);
    Error log_in(bool request_files, bool async);
    Error log_in(bool request_files, bool async, const EventHandler& handler);
    Error subscribe(const std::string& topic, ZQConsumer::SnapshotMode snapshot_mode,
                    ZQConsumer::DataMode data_mode, bool async);
    Error subscribe(const std::string& topic, ZQConsumer::SnapshotMode snapshot_mode,
                    ZQConsumer::DataMode data_mode, bool async, const EventHandler& handler);
    Error unsubscribe(const std::string& topic, bool async);
    Error unsubscribe(const std::string& topic, bool async, const EventHandler& handler);
    // Synchronous success copies the "Contents" result into contents_out
    // (ZQ_E_PROTOCOL "Contents not found" when absent); otherwise it is
    // left unchanged.
    Error request_file(const std::string& filename, std::string& contents_out, bool async);
    Error request_file(const std::string& filename, std::string& contents_out, bool async,
                       const EventHandler& handler);
    Error recover(const std::string& topic, time_t begin_time, time_t end_time,
                  ZQConsumer::DataMode data_mode, bool async);
    Error recover(const std::string& topic, time_t begin_time, time_t end_time,
                  ZQConsumer::DataMode data_mode, bool async, const EventHandler& handler);

    // State queries (any thread).
    bool connected() const override;
    bool authenticated() const override;
    bool logged_in() const override;
    bool is_subscribed(const std::string& topic) const;

    // Settings (any thread).
    ConsumerSettings& settings() { return m_settings; }
    const ConsumerSettings& settings() const { return m_settings; }
    uint32_t timeout_sec() const override { return m_settings.timeout_sec(); }
    uint32_t heartbeat_timeout_sec() const override { return m_settings.heartbeat_timeout_sec(); }
    uint32_t heartbeat_interval_sec() const override { return m_settings.heartbeat_interval_sec(); }
    EventHandler get_event_handler() const override { return m_settings.get_event_handler(); }
    void set_event_handler(ZQConsumer::EventCallback callback, void* closure);
    // Null when in no-collector mode.
    Collector* collector() const { return m_collector.get(); }

    // For the command components (command thread unless stated).
    CommandEngine& engine() { return *m_engine; }
    ConnectionInfo& conn_info() const { return *m_conn_info; }
    ControlChannel& control_channel() { return *m_control_channel; }
    RecoveryChannel& recovery_channel() { return *m_recovery_channel; }
    const std::vector<std::shared_ptr<Worker>>& workers() const { return m_workers; }
    SubscriptionMap& subscription_map() { return *m_subscription_map; }
    const SubscriptionMap& subscription_map() const { return *m_subscription_map; }
    // The command thread's DEALER socket for requests to the components.
    const qdx::ISocket::ptr& component_sock() const { return m_component_sock; }
    const TimerManager::ptr& timer_manager() const override { return m_timer_manager; }
    const LatencyTracker::ptr& latency_tracker() const { return m_latency_tracker; }
    ConnectionRecoverer& recoverer() { return *m_connection_recoverer; }
    SessionCommands& session() { return *m_session; }
    SubscriptionCommands& subscriptions() { return *m_subscriptions; }
    ServerMessageHandler& server_messages() { return *m_server_messages; }
    int high_watermark() const { return m_high_watermark; }
    bool inhouse() const { return m_inhouse; }

    // HeartbeatHost.
    Error send_heartbeat(const Command::ptr& cmd) override;
    std::chrono::system_clock::time_point last_heartbeat_time() const override;
    boost::uuids::uuid connection_id() const override;
    void reset_connection() override;

    // RecoveryHost.
    Error connect_async(const EventHandler& handler) override;
    void queue_and_arm(const Command::ptr& cmd) override;
    void complete_command(const Command::ptr& cmd) override;

private:
    // The next component id (0 control, 1 recovery, then subscribers).
    int take_next_id() { return m_next_id++; }
    Error run(Command::Type type, const Args& args, bool async, const EventHandler& handler,
              Command::ptr* made = nullptr);
    // Starts a channel component and registers its thread as a callback
    // thread; a component that cannot start ends the construction.
    void start_component(ZmqComponent& component);
    // The channel components: subscribers, workers, recovery and control.
    std::vector<ZmqComponent*> components() const;
    // Runs each piece of work on its own thread (the first on the caller's)
    // and returns when all are done.
    static void run_side_by_side(const std::vector<std::function<void()>>& work);
    // Takes each component's thread out of the callback-thread registry,
    // then stops the components and runs `stops`, all side by side.
    static void stop_side_by_side(const std::vector<ZmqComponent*>& components,
                                  std::vector<std::function<void()>> stops);

    // Refuses new calls, ends every synchronous wait (ZQ_E_SHUTDOWN) and
    // waits until every call inside has left, at most `limit` when given;
    // false when a call is still inside then. Never called on a thread that
    // is inside a call (it would wait for itself).
    bool close_calls(const std::chrono::seconds* limit = nullptr);
    // Stops every thread and releases every part, in the order that keeps
    // each callback's target alive; the gate must be closed and empty.
    void release_parts();

    mutable std::mutex m_calls_lock;
    mutable std::condition_variable m_calls_left;
    // One entry per call inside, the caller's thread.
    mutable std::vector<std::thread::id> m_callers;
    bool m_calls_closed = false;
    // Set by release_at_exit: the engine's stop leaves the exiting thread.
    bool m_at_exit = false;
    // Set when the parts are gone (release_parts ran).
    bool m_released = false;
    bool m_left_running = false;
    const void* m_owner_tag = nullptr;
    // Before any part starts a thread; the first mark makes the library's
    // fork registration, so every later fork advances the count.
    const uint32_t m_generation = vorn::sys_process_mark().generation;
    ZQConsumerImpl* m_forgotten_next = nullptr;

    // Declaration order is construction order; the destructor releases the
    // parts explicitly, in the order that keeps every callback's target alive.
    SocketFactorySet m_factories;
    ConsumerSettings m_settings;
    TimerManager::ptr m_timer_manager;
    LatencyTracker::ptr m_latency_tracker;
    std::unique_ptr<ConnectionRecoverer> m_connection_recoverer;
    std::unique_ptr<ConnectionInfo> m_conn_info;
    std::unique_ptr<SubscriptionMap> m_subscription_map;
    std::unique_ptr<ControlChannel> m_control_channel;
    std::shared_ptr<RecoveryChannel> m_recovery_channel;
    std::vector<std::shared_ptr<Worker>> m_workers;
    std::unique_ptr<Collector> m_collector;
    std::unique_ptr<SessionCommands> m_session;
    std::unique_ptr<SubscriptionCommands> m_subscriptions;
    std::unique_ptr<ServerMessageHandler> m_server_messages;
    qdx::ISocket::ptr m_component_sock;
    std::unique_ptr<CommandEngine> m_engine;
    // Qualified: the server and JSON message namespaces name a Heartbeat too.
    std::unique_ptr<Quillora::Heartbeat> m_heartbeat;
    int m_next_id = 0;
    int m_high_watermark;
    bool m_inhouse = false;
};

}  // namespace Quillora
}  // namespace Tervane
