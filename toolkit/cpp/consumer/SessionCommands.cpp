// The session handlers (command thread), the connection-change reports of
// the channel components (their monitor and component threads) and the
// renewal failure of the one-time-password session (its timer thread).
#include "private/consumer/SessionCommands.h"

#include <boost/uuid/uuid_io.hpp>
#include <memory>
#include <vector>

#include "OtpAuthenticator.h"
#include "private/channels/ControlChannel.h"
#include "private/channels/RecoveryChannel.h"
#include "private/channels/Subscriber.h"
#include "private/consumer/ZQConsumerImpl.h"
#include "private/messages/JsonMessages.h"
#include "private/messages/ServerMessages.h"
#include "private/session/ConnectionInfo.h"
#include "private/subscriptions/ServerMessageHandler.h"
#include "private/subscriptions/SubscriptionCommands.h"
#include "private/subscriptions/SubscriptionMap.h"
#include "vorn/log/vorn_Logger.h"

namespace Tervane {
namespace Quillora {

namespace {

// The flags put into a command's results and into the log are text, so a bool becomes "1" or "0"
// here.
const char* flag(bool value) { return value ? "1" : "0"; }

// The handler's argument `index` as T; false with the command failed when
// it is missing or of another type.
template <class T>
bool take(const Command::ptr& cmd, size_t index, const char* handler, T& out) {
    // at() throws for a missing index and any_cast for a value of another type. Both exceptions
    // derive from std::exception, so one catch covers both. The type has to match exactly: a
    // string literal stored as const char* is not taken as std::string.
    try {
        out = boost::any_cast<T>(cmd->m_args.at(index));
        return true;
    } catch (const std::exception& e) {
        cmd->m_error =
            Error(Error::ZQ_E_INVAL, std::string("Bad argument to ") + handler + ": " + e.what());
        return false;
    }
}

// A copy of the broadcast addresses, so that the socket calls that use them run without m_lock
// held.
struct Endpoints {
    std::string host;
    std::string control;
    std::string recovery;
};

// Takes m_lock itself, which is a std::mutex and not recursive: a caller that already holds it
// would deadlock.
Endpoints endpoints_of(ConnectionInfo& info) {
    std::lock_guard<std::mutex> guard(info.m_lock);
    return Endpoints{info.m_broadcast_host, info.m_broadcast_control, info.m_broadcast_recovery};
}

}  // namespace

// A fixed text, so not even the key's length shows in the results.
const char* const SessionCommands::MASKED_KEY = "****";

// The callbacks made here capture this object, so it and the consumer must outlive the channels
// and the session that hold them.
SessionCommands::SessionCommands(ZQConsumerImpl& consumer) : m_consumer(consumer) {}

// Does nothing and leaves the command's error as it was.
void SessionCommands::handle_stop(const Command::ptr&) {}

// Reads its arguments by position: 0 to 6 are the strings host, user, serial, key id, key, counter
// and path, 7 is the bool. The order must match what the sender packs. Then come the endpoints,
// the one-time-password session and the server, and the first failure ends the command with that
// step's error.
void SessionCommands::handle_authenticate(const Command::ptr& cmd) {
    static const char* const NAME = "handle_authenticate";
    std::string text[7];
    bool force_input = false;
    // All eight arguments are read before a result is written: if number 5 is missing, the command
    // fails with no results at all.
    for (size_t i = 0; i < 7; ++i)
        if (!take(cmd, i, NAME, text[i])) return;
    if (!take(cmd, 7, NAME, force_input)) return;
    const std::string &host = text[0], &user = text[1], &serial = text[2], &key_id = text[3],
                      &key = text[4], &counter = text[5], &path = text[6];

    // Written before any check, so a failed authenticate still shows what
    // it was given; the key itself never leaves the command's arguments.
    cmd->m_results["Host"] = host;
    cmd->m_results["User"] = user;
    cmd->m_results["Serial"] = serial;
    cmd->m_results["KeyId"] = key_id;
    cmd->m_results["Key"] = MASKED_KEY;
    cmd->m_results["Counter"] = counter;
    cmd->m_results["Path"] = path;
    cmd->m_results["ForceInput"] = flag(force_input);

    ConnectionInfo& info = m_consumer.conn_info();
    // close_connection reads the endpoints again to disconnect from them, so they must not be
    // replaced while the sockets are connected to the old ones.
    if (info.connected()) {
        cmd->m_error = Error(Error::ZQ_E_INVAL, "Cannot authenticate while already connected");
        return;
    }
    cmd->m_error = info.update_endpoints(host, m_consumer.inhouse());
    if (cmd->m_error != Error::NoError) return;

    vorn::OtpAuthenticator::ConnectionInfo details;
    details.user = user;
    details.serial = serial;
    details.device_id = key_id;
    details.key = key;
    details.counter = counter;
    // The one path argument serves as both the counter file and the session file.
    details.counter_filepath = path;
    details.session_filepath = path;
    details.machine_account = true;
    cmd->m_error = info.authenticate_otp(
        details, force_input,
        [this](const std::string& description) { otp_renew_failed(description); });
    if (cmd->m_error != Error::NoError) return;
    cmd->m_error = info.authenticate_with_server(host);
}

// Connects control, recovery and then each subscriber, all or nothing: on a failure, what this
// attempt connected is disconnected again, and m_connected is set only once all have succeeded.
void SessionCommands::handle_connect(const Command::ptr& cmd) {
    ConnectionInfo& info = m_consumer.conn_info();
    const Endpoints ends = endpoints_of(info);
    const boost::uuids::uuid connection_id = info.connection_id();
    if (ends.host.empty() || ends.control.empty() || connection_id == ZQConsumerImpl::NIL_UUID ||
        !info.authenticated()) {
        cmd->m_error = Error(Error::ZQ_E_INVAL, "Must authenticate before trying to connect");
        return;
    }
    if (info.connected()) {
        cmd->m_error = Error(Error::ZQ_E_INVAL, "Must call disconnect before connecting again");
        return;
    }
    // The last close left a list of answers to drop quietly; it must not swallow answers that
    // belong to the new connection.
    m_consumer.server_messages().forget_closing_answers();

    const qdx::ISocket::ptr& sock = m_consumer.component_sock();
    ControlChannel& control = m_consumer.control_channel();
    RecoveryChannel& recovery = m_consumer.recovery_channel();
    cmd->m_error = control.connect(sock, ends.control, connection_id);
    if (cmd->m_error != Error::NoError) return;
    cmd->m_error = recovery.connect(sock, ends.recovery, connection_id);
    if (cmd->m_error != Error::NoError) {
        // Only the control channel is connected at this point, so it alone is undone.
        control.disconnect(sock, ends.control);
        return;
    }
    // Subscribers connected by this attempt. If the third of three fails, the first two are
    // disconnected, then both channels; the third is left alone.
    std::vector<SubscriptionMap::SubscriberPtr> done;
    for (const SubscriptionMap::SubscriberPtr& subscriber :
         m_consumer.subscription_map().get_subscribers()) {
        if (!subscriber) continue;
        const Error error = subscriber->connect(sock, ends.host);
        if (error != Error::NoError) {
            // Nothing of this attempt stays connected.
            for (const SubscriptionMap::SubscriberPtr& earlier : done)
                earlier->disconnect(sock, ends.host);
            control.disconnect(sock, ends.control);
            recovery.disconnect(sock, ends.recovery);
            cmd->m_error = error;
            return;
        }
        done.push_back(subscriber);
    }
    {
        std::lock_guard<std::mutex> guard(info.m_lock);
        info.m_connected = true;
    }
    // A synchronous connect completes when the link is up.
    if (!cmd->m_async) m_sync_connects.insert(cmd->m_id);
}

void SessionCommands::handle_disconnect(const Command::ptr& cmd) {
    if (m_consumer.conn_info().connected())
        close_connection();
    else
        cmd->m_error = Error(Error::ZQ_E_INVAL, "Already disconnected");
}

// The request carries the command's own id, by which its answer can be matched. RequestFiles
// travels only in the results; the login message is built without it.
void SessionCommands::handle_log_in(const Command::ptr& cmd) {
    bool request_files = false;
    if (!take(cmd, 0, "handle_log_in", request_files)) return;
    ConnectionInfo& info = m_consumer.conn_info();
    if (info.logged_in()) {
        cmd->m_error = Error(Error::ZQ_E_INVAL, "Already logged in");
        return;
    }
    if (!info.connected()) {
        cmd->m_error = Error(Error::ZQ_E_INVAL, "Must be connected before logging in");
        return;
    }
    cmd->m_results["RequestFiles"] = flag(request_files);
    cmd->m_error = m_consumer.control_channel().encrypted_request(
        m_consumer.component_sock(), cmd->m_id, JsonMessages::LoginRequest(), info.m_cryptor);
}

// Runs for the commands that set_component_connected queues. A loss of the link is only logged:
// synchronous connects still waiting stay in m_sync_connects for a later link-up.
void SessionCommands::handle_connection_changed(const Command::ptr& cmd) {
    bool connected = false;
    if (!take(cmd, 0, "handle_connection_changed", connected)) return;
    cmd->m_results["Connected"] = flag(connected);
    const std::string host = endpoints_of(m_consumer.conn_info()).host;
    if (!connected) {
        VORN_INFO("Disconnected from " << host);
        return;
    }
    VORN_INFO("Connected to " << host);
    // Connects that timed out meanwhile are no longer pending and are skipped.
    for (const boost::uuids::uuid& id : m_sync_connects)
        m_consumer.engine().signal_pending_command(id, *cmd);
    // Emptied so that the next link-up does not signal the same connects again.
    m_sync_connects.clear();
}

// Usable in any state, since each step checks its own flag. The order matters: unsubscribes and
// the logout need the sockets, so they go out before the disconnects, and the one-time-password
// session is cleared last.
void SessionCommands::close_connection() {
    ConnectionInfo& info = m_consumer.conn_info();
    const qdx::ISocket::ptr& sock = m_consumer.component_sock();
    SubscriptionMap& map = m_consumer.subscription_map();

    // Nobody waits for the answers to the unsubscribes and the logout sent
    // here: the server message handler drops them quietly.
    std::vector<std::string> unsubscribed;
    // Stays nil when no logout was sent, or when sending it failed.
    boost::uuids::uuid logout_id = ZQConsumerImpl::NIL_UUID;
    // Read before the steps below clear the flags, because the closing log line depends on it too.
    const bool was_active = info.logged_in() || info.connected() || info.authenticated();
    if (was_active) {
        for (const SubscriptionMap::SubscriptionPtr& sub : map.get_subscriptions()) {
            // Only topics whose unsubscribe was sent can be answered, so only they are listed. The
            // workers drop the topic either way.
            if (sub->subscriber && sub->subscriber->unsubscribe(sock, sub->one_time_topic,
                                                                sub->port) == Error::NoError)
                unsubscribed.push_back(sub->one_time_topic);
            m_consumer.subscriptions().unsubscribe_workers(sub->one_time_topic);
        }
        map.clear();
    }
    if (info.logged_in()) {
        const boost::uuids::uuid id = Command::generate_uuid();
        VORN_INFO(
            "Logging out due to closed connection, request id: " << boost::uuids::to_string(id));
        const Error error = m_consumer.control_channel().encrypted_request(
            sock, id, JsonMessages::LogoutRequest(), info.m_cryptor);
        if (error != Error::NoError)
            VORN_ERROR("Error sending logout message: " << error.code() << ": "
                                                        << error.description());
        else
            logout_id = id;
        std::lock_guard<std::mutex> guard(info.m_lock);
        // Cleared even when the logout could not be sent, so the close always completes.
        info.m_logged_in = false;
    }
    m_consumer.server_messages().expect_closing_answers(logout_id, unsubscribed);
    if (info.connected()) {
        const Endpoints ends = endpoints_of(info);
        for (const SubscriptionMap::SubscriberPtr& subscriber : map.get_subscribers())
            if (subscriber) subscriber->disconnect(sock, ends.host);
        m_consumer.control_channel().disconnect(sock, ends.control);
        m_consumer.recovery_channel().disconnect(sock, ends.recovery);
        // Locked only after endpoints_of, which takes the same mutex, and after the disconnects,
        // so no socket call runs under it.
        std::lock_guard<std::mutex> guard(info.m_lock);
        info.m_connected = false;
    }
    if (info.authenticated()) info.clear_otp_session();
    if (was_active) VORN_INFO("Connection closed");
}

// Closes first, so that the recoverer does not start while subscriptions, login or sockets of the
// old connection are still in place.
void SessionCommands::reset_connection() {
    close_connection();
    m_consumer.recoverer().recover_connection(&m_consumer, m_consumer.conn_info().connection_id());
}

// The id is bound into the callback, so the component reports only up or down.
std::function<void(bool)> SessionCommands::get_connection_change_callback(int id) {
    return [this, id](bool connected) { set_component_connected(id, connected); };
}

// Turns component reports into one command per change of the overall state. If fully_connected()
// is false before and after, nothing is queued; if it goes from false to true, one command
// carrying true is. The lock is held from the first read to the enqueue, so two components
// reporting at once can neither miss nor double a change, and commands are queued in the order of
// the changes.
void SessionCommands::set_component_connected(int id, bool connected) {
    std::lock_guard<std::mutex> guard(m_conn_changed_lock);
    VORN_INFO("Component " << id << " connected = " << flag(connected));
    ConnectionInfo& info = m_consumer.conn_info();
    const bool before = info.fully_connected();
    info.m_connected_map.add_or_set(id, connected);
    const bool after = info.fully_connected();
    if (before == after) return;
    auto cmd = std::make_shared<Command>();
    cmd->init(Command::CONNECTION_CHANGED, CommandEngine::Args{after}, true,
              m_consumer.timer_manager(), m_consumer.timeout_sec(), m_consumer.get_event_handler());
    m_consumer.engine().enqueue(cmd);
}

// Changes no session state on the timer thread: the failure is handed on as a ForceDisconnect
// message, through the same entry as the server's messages.
void SessionCommands::otp_renew_failed(const std::string& description) {
    const std::string reason = "Failed to renew otp authentication: " + description;
    m_consumer.server_messages().on_server_message(
        std::make_shared<ServerMessages::ForceDisconnect>(reason));
}

}  // namespace Quillora
}  // namespace Tervane
