// The consumer object: construction, start-up of its threads in a fixed
// order, the public operations as commands, the state queries, what the
// heartbeat and the connection recoverer need of it, and a shut-down that
// first sends every synchronous caller away with ZQ_E_SHUTDOWN and waits for
// it to leave, then stops every thread before the objects its callbacks
// reach go away.
#include "private/consumer/ZQConsumerImpl.h"

#include <zmq.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

#include "private/channels/ControlChannel.h"
#include "private/channels/RecoveryChannel.h"
#include "private/channels/Subscriber.h"
#include "private/channels/Worker.h"
#include "private/consumer/SessionCommands.h"
#include "private/delivery/Collector.h"
#include "private/delivery/NotifyQueue.h"
#include "private/engine/ConsumerConfig.h"
#include "private/messages/JsonMessages.h"
#include "private/session/ConnectionInfo.h"
#include "private/subscriptions/ServerMessageHandler.h"
#include "private/subscriptions/SubscriptionCommands.h"
#include "private/timers/ThreadOwner.h"
#include "vorn/log/vorn_Logger.h"

namespace Tervane {
namespace Quillora {

namespace {
const uint32_t LATENCY_BUCKET_SEC = 1;
// How long a timed-out synchronous SUBSCRIBE waits for the command thread
// to clear its subscription (a handler's run, normally milliseconds).
const std::chrono::seconds SUBSCRIBE_CLEAR_WAIT(1);

// A text argument of a trace line.
struct Quoted {
    const std::string& text;
};
std::ostream& operator<<(std::ostream& os, const Quoted& q) { return os << '"' << q.text << '"'; }
}  // namespace

const boost::uuids::uuid ZQConsumerImpl::NIL_UUID = {};
// Synchronous callers are sent away at once; this covers a dispatch or a
// handler's run in progress.
const std::chrono::seconds ZQConsumerImpl::EXIT_CALLS_WAIT(3);

Error ZQConsumerImpl::refused_in_another_process() {
    return Error(Error::ZQ_E_SHUTDOWN, "Consumer made in another process");
}

ZQConsumerImpl::ZQConsumerImpl(int high_watermark)
    : m_timer_manager(std::make_shared<TimerManager>()),
      m_latency_tracker(std::make_shared<LatencyTracker>(LATENCY_BUCKET_SEC, m_timer_manager)),
      m_high_watermark(high_watermark) {
    m_connection_recoverer = std::make_unique<ConnectionRecoverer>();
    m_conn_info = std::make_unique<ConnectionInfo>();
    m_subscription_map = std::make_unique<SubscriptionMap>(
        m_timer_manager, [this](const ServerMessages::ServerMessage::ptr& message) {
            m_server_messages->on_server_message(message);
        });

    CommandEngine::Hooks hooks;
    hooks.on_thread_start = [this] {
        m_component_sock = m_factories.socket->create_shared(ZMQ_DEALER);
    };
    hooks.on_thread_end = [this] {
        if (m_component_sock) m_component_sock->close();
    };
    hooks.on_complete = [this](const Command::ptr& cmd) { m_connection_recoverer->update(cmd); };
    // An authentication or log-in the session took after its caller's wait
    // ran out still counts for a later recovery. A SUBSCRIBE's grant is given
    // up at its time-out, so it is not recorded.
    hooks.on_late_success = [this](const Command::ptr& cmd) {
        if (cmd->m_type != Command::SUBSCRIBE) m_connection_recoverer->update(cmd);
    };
    hooks.on_timeout = [this](const Command::ptr& cmd) {
        if (cmd->m_type != Command::SUBSCRIBE) return;
        // A subscription granted before the time-out would otherwise stay,
        // with data flowing and the topic refused as overlapping.
        const boost::uuids::uuid id = cmd->m_id;
        Command::ptr cleared =
            m_engine->post([this, id] { m_server_messages->on_subscribe_timeout(id); });
        // A synchronous caller learns of the time-out once it is cleared.
        if (cleared && !cmd->m_async) cleared->m_done->wait_for(SUBSCRIBE_CLEAR_WAIT);
    };
    m_engine = std::make_unique<CommandEngine>(m_timer_manager, hooks);

    m_session = std::make_unique<SessionCommands>(*this);
    SubscriptionParts::Hooks parts_hooks;
    parts_hooks.take_next_id = [this] { return take_next_id(); };
    parts_hooks.connection_change_callback = [this](int id) {
        return m_session->get_connection_change_callback(id);
    };
    parts_hooks.clear_connection_disruption = [this] {
        m_connection_recoverer->clear_connection_disruption();
    };
    parts_hooks.close_connection = [this] { m_session->close_connection(); };
    parts_hooks.reset_connection = [this] { m_session->reset_connection(); };
    parts_hooks.request_file = [this](const std::string& filename, const EventHandler& handler) {
        std::string unused;
        request_file(filename, unused, true, handler);
    };
    const SubscriptionParts parts{
        m_settings,          m_timer_manager,   m_latency_tracker,  *m_engine, *m_conn_info,
        *m_subscription_map, m_control_channel, m_recovery_channel, m_workers, m_component_sock,
        m_factories,         m_high_watermark,  parts_hooks};
    m_subscriptions = std::make_unique<SubscriptionCommands>(parts);
    m_server_messages = std::make_unique<ServerMessageHandler>(parts, *m_subscriptions);

    SessionCommands& session = *m_session;
    m_engine->set_handler(Command::STOP,
                          [&session](const Command::ptr& c) { session.handle_stop(c); });
    m_engine->set_handler(Command::AUTHENTICATE,
                          [&session](const Command::ptr& c) { session.handle_authenticate(c); });
    m_engine->set_handler(Command::CONNECT,
                          [&session](const Command::ptr& c) { session.handle_connect(c); });
    m_engine->set_handler(Command::DISCONNECT,
                          [&session](const Command::ptr& c) { session.handle_disconnect(c); });
    m_engine->set_handler(Command::LOGIN,
                          [&session](const Command::ptr& c) { session.handle_log_in(c); });
    m_engine->set_handler(Command::CONNECTION_CHANGED, [&session](const Command::ptr& c) {
        session.handle_connection_changed(c);
    });
    SubscriptionCommands& subs = *m_subscriptions;
    m_engine->set_handler(Command::SUBSCRIBE,
                          [&subs](const Command::ptr& c) { subs.handle_subscribe(c); });
    m_engine->set_handler(Command::UNSUBSCRIBE,
                          [&subs](const Command::ptr& c) { subs.handle_unsubscribe(c); });
    m_engine->set_handler(Command::REQUEST_FILE,
                          [&subs](const Command::ptr& c) { subs.handle_request_file(c); });
    m_engine->set_handler(Command::RECOVER,
                          [&subs](const Command::ptr& c) { subs.handle_recover(c); });
    m_engine->set_handler(Command::SNAPSHOT_COMPLETE_ACK,
                          [&subs](const Command::ptr& c) { subs.handle_snapshot_complete_ack(c); });
    ServerMessageHandler& messages = *m_server_messages;
    m_engine->set_handler(Command::SERVER_MESSAGE, [&messages](const Command::ptr& c) {
        messages.handle_control_message(c);
    });
    m_heartbeat = std::make_unique<Quillora::Heartbeat>(*this, *m_engine);
    m_heartbeat->register_handler();

    m_inhouse = ConsumerConfig::read_inhouse();
}

ZQConsumerImpl::~ZQConsumerImpl() {
    // Released at exit already: only the object itself is left to free.
    if (m_released) return;
    // A caller waiting in a synchronous operation holds the engine and the
    // facade: it returns and leaves before anything goes.
    close_calls();
    release_parts();
}

void ZQConsumerImpl::release_parts() {
    m_released = true;
    // The recoverer next: its retry thread queues commands and must not
    // start a new attempt while the rest goes down.
    if (m_connection_recoverer) m_connection_recoverer->stop();
    // At exit the thread that exits may be the heartbeat or the collector's
    // poll thread: it is detached, not waited for (it never comes back to
    // its loop). A consumer whose exiting thread would have to be waited for
    // otherwise (joins_current_thread_at_exit) is not destroyed at exit. The
    // destroying thread may hold vorn_global_lock_r (an application may call
    // exit() or delete under it); no thread waited for here takes that lock.
    if (m_heartbeat) m_heartbeat->stop(m_at_exit);
    if (m_at_exit && m_collector) m_collector->leave_current_thread();
    // The command and event threads, the collector's poll thread and every
    // channel thread are each woken by their stop: stop them side by side so
    // a busy one costs only its handler. Their callbacks meanwhile reach the
    // engine and the command components, which stay until all are joined
    // (what they queue is dropped).
    std::vector<std::function<void()>> stops;
    if (m_engine) stops.push_back([this] { m_engine->stop(m_at_exit); });
    if (m_collector) stops.push_back([this] { m_collector.reset(); });
    stop_side_by_side(components(), stops);
    // A subscriber the command thread made meanwhile; stopping one again
    // costs nothing.
    stop_side_by_side(components(), {});
    // No snapshot timer or renewal timer calls back after these.
    m_subscription_map.reset();
    m_conn_info.reset();
    m_heartbeat.reset();
    // No completion reaches the recoverer after this. Closed while m_engine
    // still names the engine: a SUBSCRIBE's time-out under way posts
    // through it. The wait for that time-out meets only the engine's leaf
    // locks; the deleting thread's vorn_global_lock_r is never taken there.
    if (m_engine) m_engine->close_timeouts();
    m_engine.reset();
    m_workers.clear();
    m_recovery_channel.reset();
    m_control_channel.reset();
    m_server_messages.reset();
    m_subscriptions.reset();
    m_session.reset();
    m_connection_recoverer.reset();
    m_latency_tracker.reset();
    m_timer_manager.reset();
    m_component_sock.reset();
}

bool ZQConsumerImpl::close_calls(const std::chrono::seconds* limit) {
    {
        std::lock_guard<std::mutex> guard(m_calls_lock);
        m_calls_closed = true;
    }
    // A caller that entered before the gate closed registers its command
    // with the engine before it waits, so none is missed: a wait under way
    // ends now, a later one at once.
    if (m_engine) m_engine->release_waiters();
    // The closing thread may hold vorn_global_lock_r; the callers inside
    // take no lock of the logger or the framework (only an application
    // callback that dispatch runs may), so they leave once their wait has
    // ended. At exit the wait is bounded all the same: the exiting thread
    // may hold anything.
    std::unique_lock<std::mutex> lock(m_calls_lock);
    const auto empty = [this] { return m_callers.empty(); };
    if (limit == nullptr) {
        m_calls_left.wait(lock, empty);
        return true;
    }
    return m_calls_left.wait_for(lock, *limit, empty);
}

bool ZQConsumerImpl::enter_call() const {
    std::lock_guard<std::mutex> guard(m_calls_lock);
    if (m_calls_closed) return false;
    m_callers.push_back(std::this_thread::get_id());
    return true;
}

void ZQConsumerImpl::leave_call() const {
    std::lock_guard<std::mutex> guard(m_calls_lock);
    const auto it = std::find(m_callers.begin(), m_callers.end(), std::this_thread::get_id());
    if (it != m_callers.end()) m_callers.erase(it);
    if (m_callers.empty()) m_calls_left.notify_all();
}

bool ZQConsumerImpl::inside_call() const {
    std::lock_guard<std::mutex> guard(m_calls_lock);
    return std::find(m_callers.begin(), m_callers.end(), std::this_thread::get_id()) !=
           m_callers.end();
}

bool ZQConsumerImpl::runs_on_current_thread() const {
    const std::thread::id self = std::this_thread::get_id();
    return (m_engine && m_engine->event_thread_id() == self) ||
           Command::s_callback_threads.contains(self);
}

bool ZQConsumerImpl::joins_current_thread_at_exit() const {
    const std::thread::id self = std::this_thread::get_id();
    if (m_engine && m_engine->command_thread_id() == self) return true;
    for (const ZmqComponent* c : components())
        if (c->thread_id() == self || c->monitor_on_current_thread()) return true;
    // A timer completion may hold the engine's time-out guard or a snapshot
    // time-out's lock, and a renewal holds the authenticator's session lock,
    // which the destruction takes; the notify-queue timer thread is joined
    // with the last notify queue.
    if (m_timer_manager && m_timer_manager->on_thread()) return true;
    // A recovery's retry thread issues commands through this consumer and
    // returns into it after its callbacks; its stop() joins that thread.
    if (m_connection_recoverer && m_connection_recoverer->on_retry_thread()) return true;
    if (m_conn_info && m_conn_info->m_otp_authenticator.on_timer_thread()) return true;
    return MsgNotifyQueue::on_timer_thread();
}

bool ZQConsumerImpl::waits_for_current_thread() const { return inside_call() || on_own_thread(); }

bool ZQConsumerImpl::on_own_thread() const {
    return runs_on_current_thread() || joins_current_thread_at_exit() ||
           (m_heartbeat && m_heartbeat->on_thread()) ||
           (m_collector && m_collector->on_poll_thread());
}

void ZQConsumerImpl::release_at_exit(ZQConsumerImpl& impl) {
    if (impl.m_released || impl.m_left_running) return;
    if (impl.inside_call() || impl.joins_current_thread_at_exit()) {
        VORN_WARN("Process exits on a thread of a live consumer; its threads are left running");
        impl.m_left_running = true;
        return;
    }
    if (!impl.close_calls(&EXIT_CALLS_WAIT)) {
        VORN_WARN(
            "Process exits while another thread is inside a call of a live consumer; "
            "its threads are left running");
        impl.m_left_running = true;
        return;
    }
    // Joined by the release, so bounded as the calls: it may wait for a
    // lock that a thread deleting the facade meanwhile holds, and that
    // deletion waits for this release to end.
    if (impl.m_engine && !impl.m_engine->end_events(EXIT_CALLS_WAIT)) {
        VORN_WARN(
            "Process exits while the event callback of a live consumer runs on; its threads are "
            "left running");
        impl.m_left_running = true;
        return;
    }
    impl.m_at_exit = true;
    impl.release_parts();
}

void ZQConsumerImpl::run_side_by_side(const std::vector<std::function<void()>>& work) {
    std::vector<std::thread> threads;
    for (size_t i = 1; i < work.size(); ++i) threads.emplace_back(ThreadOwner::inherit(work[i]));
    if (!work.empty()) work[0]();
    for (std::thread& t : threads) t.join();
}

void ZQConsumerImpl::start_component(ZmqComponent& component) {
    const Error error = component.start();
    if (error != Error::NoError)
        throw std::runtime_error("Unable to start " + component.name() + ": " +
                                 error.description());
    Command::s_callback_threads.add(component.thread_id());
}

void ZQConsumerImpl::stop_side_by_side(const std::vector<ZmqComponent*>& components,
                                       std::vector<std::function<void()>> stops) {
    for (ZmqComponent* c : components) {
        // Out of the registry while the thread still holds its id, so the
        // id of another consumer's thread is never taken out by mistake.
        Command::s_callback_threads.remove(c->thread_id());
        stops.push_back([c] { c->stop(); });
    }
    run_side_by_side(stops);
}

std::vector<ZmqComponent*> ZQConsumerImpl::components() const {
    std::vector<ZmqComponent*> all;
    if (m_subscription_map)
        for (const SubscriptionMap::SubscriberPtr& s : m_subscription_map->get_subscribers())
            if (s) all.push_back(s.get());
    for (const std::shared_ptr<Worker>& w : m_workers) all.push_back(w.get());
    if (m_recovery_channel) all.push_back(m_recovery_channel.get());
    if (m_control_channel) all.push_back(m_control_channel.get());
    return all;
}

void ZQConsumerImpl::init(int worker_count, const SocketFactorySet& factories) {
    m_factories = factories;
    const int workers = std::max(1, worker_count);
    const ServerMessageCallback on_message = [this](const ServerMessages::ServerMessage::ptr& m) {
        m_server_messages->on_server_message(m);
    };

    int id = take_next_id();
    m_control_channel = std::make_unique<ControlChannel>(
        m_session->get_connection_change_callback(id), on_message, id, m_factories);
    m_conn_info->m_connected_map.add_or_set(id, false);
    start_component(*m_control_channel);

    id = take_next_id();
    m_recovery_channel = std::make_shared<RecoveryChannel>(
        on_message, m_session->get_connection_change_callback(id), id, m_factories);
    m_conn_info->m_connected_map.add_or_set(id, false);
    start_component(*m_recovery_channel);

    const SnapshotCompleteAckCallback on_ack = [this](const std::string& topic, uint32_t count,
                                                      const Error& error) {
        m_subscriptions->on_snapshot_complete_ack(topic, count, error);
    };
    for (int i = 0; i < workers; ++i) {
        m_workers.push_back(std::make_shared<Worker>(on_message, on_ack, i, m_high_watermark,
                                                     m_factories, m_latency_tracker));
        start_component(*m_workers.back());
    }

    m_collector = std::make_unique<Collector>(get_data_queues(), m_latency_tracker);
    m_collector->start();

    m_engine->start();
}

void ZQConsumerImpl::init_heartbeat_thread() { m_heartbeat->start(); }

ZQConsumerImpl* ZQConsumerImpl::get_impl(const ZQConsumer& consumer) { return consumer.m_impl; }

std::vector<SourcedDataQueue> ZQConsumerImpl::get_data_queues() const {
    std::vector<SourcedDataQueue> queues;
    for (const std::shared_ptr<Worker>& w : m_workers) queues.emplace_back(w, ZQConsumer::MARKET);
    if (m_recovery_channel) queues.emplace_back(m_recovery_channel, ZQConsumer::RECOVERY);
    return queues;
}

void ZQConsumerImpl::remove_collector() { m_collector.reset(); }

Error ZQConsumerImpl::run(Command::Type type, const Args& args, bool async,
                          const EventHandler& handler, Command::ptr* made) {
    return m_engine->run(type, args, async, timeout_sec(), handler, made);
}

Error ZQConsumerImpl::stop(bool async) { return stop(async, get_event_handler()); }

Error ZQConsumerImpl::stop(bool async, const EventHandler& handler) {
    VORN_DEB(vorn::DEB_TRACE, "stop(" << async << ", " << handler << ")");
    return run(Command::STOP, CommandEngine::NO_ARGS, async, handler);
}

Error ZQConsumerImpl::authenticate(const std::string& host, const std::string& user,
                                   const std::string& serial, const std::string& key_id,
                                   const std::string& key, const std::string& counter,
                                   const std::string& path, bool force_input, bool async) {
    return authenticate(host, user, serial, key_id, key, counter, path, force_input, async,
                        get_event_handler());
}

Error ZQConsumerImpl::authenticate(const std::string& host, const std::string& user,
                                   const std::string& serial, const std::string& key_id,
                                   const std::string& key, const std::string& counter,
                                   const std::string& path, bool force_input, bool async,
                                   const EventHandler& handler) {
    // The shared key never reaches the log.
    const std::string masked = SessionCommands::MASKED_KEY;
    VORN_DEB(vorn::DEB_TRACE, "authenticate(" << Quoted{host} << ", " << Quoted{user} << ", "
                                              << Quoted{serial} << ", " << Quoted{key_id} << ", "
                                              << Quoted{masked} << ", " << Quoted{counter} << ", "
                                              << Quoted{path} << ", " << force_input << ", "
                                              << async << ", " << handler << ")");
    const Args args{host, user, serial, key_id, key, counter, path, force_input};
    return run(Command::AUTHENTICATE, args, async, handler);
}

Error ZQConsumerImpl::connect(bool async) { return connect(async, get_event_handler()); }

Error ZQConsumerImpl::connect(bool async, const EventHandler& handler) {
    VORN_DEB(vorn::DEB_TRACE, "connect(" << async << ", " << handler << ")");
    return run(Command::CONNECT, CommandEngine::NO_ARGS, async, handler);
}

Error ZQConsumerImpl::disconnect(bool async) { return disconnect(async, get_event_handler()); }

Error ZQConsumerImpl::disconnect(bool async, const EventHandler& handler) {
    VORN_DEB(vorn::DEB_TRACE, "disconnect(" << async << ", " << handler << ")");
    return run(Command::DISCONNECT, CommandEngine::NO_ARGS, async, handler);
}

Error ZQConsumerImpl::log_in(bool request_files, bool async) {
    return log_in(request_files, async, get_event_handler());
}

Error ZQConsumerImpl::log_in(bool request_files, bool async, const EventHandler& handler) {
    VORN_DEB(vorn::DEB_TRACE,
             "log_in(" << request_files << ", " << async << ", " << handler << ")");
    return run(Command::LOGIN, Args{request_files}, async, handler);
}

Error ZQConsumerImpl::subscribe(const std::string& topic, ZQConsumer::SnapshotMode snapshot_mode,
                                ZQConsumer::DataMode data_mode, bool async) {
    return subscribe(topic, snapshot_mode, data_mode, async, get_event_handler());
}

Error ZQConsumerImpl::subscribe(const std::string& topic, ZQConsumer::SnapshotMode snapshot_mode,
                                ZQConsumer::DataMode data_mode, bool async,
                                const EventHandler& handler) {
    VORN_DEB(vorn::DEB_TRACE, "subscribe(" << Quoted{topic} << ", " << snapshot_mode << ", "
                                           << data_mode << ", " << async << ", " << handler << ")");
    return run(Command::SUBSCRIBE, Args{topic, snapshot_mode, data_mode}, async, handler);
}

Error ZQConsumerImpl::unsubscribe(const std::string& topic, bool async) {
    return unsubscribe(topic, async, get_event_handler());
}

Error ZQConsumerImpl::unsubscribe(const std::string& topic, bool async,
                                  const EventHandler& handler) {
    VORN_DEB(vorn::DEB_TRACE,
             "unsubscribe(" << Quoted{topic} << ", " << async << ", " << handler << ")");
    return run(Command::UNSUBSCRIBE, Args{topic}, async, handler);
}

Error ZQConsumerImpl::request_file(const std::string& filename, std::string& contents_out,
                                   bool async) {
    return request_file(filename, contents_out, async, get_event_handler());
}

Error ZQConsumerImpl::request_file(const std::string& filename, std::string& contents_out,
                                   bool async, const EventHandler& handler) {
    VORN_DEB(vorn::DEB_TRACE,
             "request_file(" << Quoted{filename} << ", " << async << ", " << handler << ")");
    Command::ptr cmd;
    const Error error = run(Command::REQUEST_FILE, Args{filename}, async, handler, &cmd);
    if (async || error != Error::NoError) return error;
    // The latch opened: the command thread wrote its results before that.
    const auto found = cmd->m_results.find("Contents");
    if (found == cmd->m_results.end()) return Error(Error::ZQ_E_PROTOCOL, "Contents not found");
    contents_out = found->second;
    return Error::NoError;
}

Error ZQConsumerImpl::recover(const std::string& topic, time_t begin_time, time_t end_time,
                              ZQConsumer::DataMode data_mode, bool async) {
    return recover(topic, begin_time, end_time, data_mode, async, get_event_handler());
}

Error ZQConsumerImpl::recover(const std::string& topic, time_t begin_time, time_t end_time,
                              ZQConsumer::DataMode data_mode, bool async,
                              const EventHandler& handler) {
    VORN_DEB(vorn::DEB_TRACE, "recover(" << topic << ", " << begin_time << ", " << end_time << ", "
                                         << data_mode << ", " << async << ", " << handler << ")");
    return run(Command::RECOVER, Args{topic, begin_time, end_time, data_mode}, async, handler);
}

bool ZQConsumerImpl::connected() const { return m_conn_info->connected(); }
bool ZQConsumerImpl::authenticated() const { return m_conn_info->authenticated(); }
bool ZQConsumerImpl::logged_in() const { return m_conn_info->logged_in(); }

bool ZQConsumerImpl::is_subscribed(const std::string& topic) const {
    std::string normalised = topic;
    SubscriptionCommands::format_topic(normalised);
    return m_subscription_map->has_subscription(normalised);
}

void ZQConsumerImpl::set_event_handler(ZQConsumer::EventCallback callback, void* closure) {
    m_settings.set_event_handler(callback, closure);
}

Error ZQConsumerImpl::send_heartbeat(const Command::ptr& cmd) {
    return m_control_channel->encrypted_request(m_component_sock, cmd->m_id,
                                                JsonMessages::Heartbeat(), m_conn_info->m_cryptor);
}

std::chrono::system_clock::time_point ZQConsumerImpl::last_heartbeat_time() const {
    return m_connection_recoverer->get_last_heartbeat_time();
}

boost::uuids::uuid ZQConsumerImpl::connection_id() const { return m_conn_info->connection_id(); }

void ZQConsumerImpl::reset_connection() { m_session->reset_connection(); }

Error ZQConsumerImpl::connect_async(const EventHandler& handler) { return connect(true, handler); }

void ZQConsumerImpl::queue_and_arm(const Command::ptr& cmd) {
    // Armed before it is queued: the command thread may cancel the timer.
    m_engine->wait_until_completed(cmd);
    m_engine->enqueue(cmd);
}

void ZQConsumerImpl::complete_command(const Command::ptr& cmd) { m_engine->complete_command(cmd); }

}  // namespace Quillora
}  // namespace Tervane
