// Server message handling on the command thread and the time-out of granted
// recoveries (the subscriber of a newly granted port and the giving up of
// grants are in SubscriberGrants.cpp).
#include "private/subscriptions/ServerMessageHandler.h"

#include <boost/any.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <typeinfo>

#include "ZQConsumer.h"
#include "private/channels/RecoveryChannel.h"
#include "private/channels/Subscriber.h"
#include "private/channels/Worker.h"
#include "private/engine/CommandEngine.h"
#include "private/engine/ConsumerSettings.h"
#include "private/engine/FieldMapWriter.h"
#include "private/session/ConnectionInfo.h"
#include "private/subscriptions/SubscriptionCommands.h"
#include "private/subscriptions/SubscriptionMap.h"
#include "vorn/log/vorn_Logger.h"

namespace Tervane {
namespace Quillora {

using namespace ServerMessages;

namespace {

// Requested by on_login_response() after a log-in that asked for files.
const char FIELD_MAP_FILE[] = "field_map.txt";
// The response code that makes on_request_response() reset the connection as well as fail the
// request.
const char NO_CONNECTION_CODE[] = "REQUEST_FAIL_NO_CONNECTION";

// Joins the two parts as "CODE: key", the form in which refusals appear in the error texts below.
std::string code_and_key(const ErrorableResponse& response) {
    return response.get_response_code() + ": " + response.get_response_key();
}

// Ends a command that could not be dispatched. The response is suppressed, and the reason stays on
// the command itself.
void bad_argument(const Command::ptr& cmd, const std::exception& e) {
    cmd->m_suppress_response = true;
    cmd->m_error = Error(Error::ZQ_E_INVAL,
                         std::string("Bad argument to handle_control_message: ") + e.what());
}

// "%d" of a number for a result value.
std::string num(long long value) { return std::to_string(value); }

// A subscribe or unsubscribe response that no request waits for becomes
// an event of that command type, so the application learns of it.
void unexpected_response(const Command::ptr& cmd, Command::Type type, Error::ErrorCode code,
                         const std::string& name, const std::string& topic,
                         const Subscription* subscription) {
    // Changing the type turns the server message into an event of the kind the application knows
    // from its own calls. The subscription may be null, in which case the two mode values are left
    // out; a requested snapshot is written as "1", otherwise "0".
    cmd->m_type = type;
    cmd->m_error = Error(code, "Received " + name + " for " + topic +
                                   ", but there is no pending request for that topic");
    cmd->m_results["Topic"] = topic;
    if (subscription) {
        cmd->m_results["SnapshotMode"] = num(subscription->snapshot_requested);
        cmd->m_results["DataMode"] = num(subscription->data_mode);
    }
}

// Made here, never received: a granted recovery whose RECOVERY_COMPLETE is
// overdue. Its topic is the recovery's one-time topic.
class RecoveryOverdue : public MessageWithTopic {
public:
    // Passing the time-out through the queue as a message has it handled on the command thread, in
    // turn with real server messages, so the recovery maps are changed from one place.
    RecoveryOverdue(const std::string& one_time_topic, uint32_t seconds)
        : MessageWithTopic(RECOVERY, TYPE, one_time_topic), m_seconds(seconds) {}
    uint32_t seconds() const { return m_seconds; }

private:
    // Not a type the feed sends on the recovery endpoint.
    static const uint8_t TYPE = 2;
    // Kept in the message so that the error text names the limit the watch was started with, even
    // if the setting has changed since.
    uint32_t m_seconds;
};

// The message as its concrete class; throws std::bad_cast when a message
// claims a type it is not built as.
template <typename T, typename M>
T& as(M& message) {
    // The reference form of the cast throws on a mismatch, where the pointer form would give null.
    // handle_control_message() catches the exception, so no handler reads fields of a class the
    // message does not have.
    return dynamic_cast<T&>(message);
}

}  // namespace

ServerMessageHandler::ServerMessageHandler(const SubscriptionParts& parts,
                                           SubscriptionCommands& subscriptions)
    : m_parts(parts), m_subscriptions(subscriptions) {}

// Only wraps the message in a command and queues it; the work is done later by
// handle_control_message(). An empty message is queued too, without the trace, and is rejected
// there.
void ServerMessageHandler::on_server_message(const ServerMessage::ptr& message) {
    if (message) VORN_DEB(vorn::DEB_TRACE, "on_server_message(" << *message << ")");
    Command::ptr cmd = std::make_shared<Command>();
    cmd->init(Command::SERVER_MESSAGE, {message}, true, m_parts.timer_manager,
              m_parts.settings.timeout_sec(), m_parts.settings.get_event_handler());
    m_parts.engine.enqueue(cmd);
}

// Dispatches by source and delivers the outcome. The handlers write their errors and results into
// cmd and return the request that the message answers, which is then signalled with them. A null
// return means that nothing is left to signal here: the request goes on waiting, no request is
// involved, or the handler has signalled it itself.
void ServerMessageHandler::handle_control_message(const Command::ptr& cmd) {
    cmd->m_suppress_response = true;
    ServerMessage::ptr message;
    Command::ptr pending;
    try {
        // A missing argument throws std::out_of_range, which is a std::logic_error, and an
        // argument of another type throws boost::bad_any_cast, which is a std::bad_cast. The two
        // catch blocks below therefore cover both, along with the casts made in the handlers.
        message = boost::any_cast<ServerMessage::ptr>(cmd->m_args.at(0));
        if (!message) throw std::invalid_argument("empty server message");
        // From here on the response is delivered by default, so a handler that wants silence has
        // to set the flag itself.
        cmd->m_suppress_response = false;
        switch (message->get_source()) {
            case CONTROL:
                pending = on_control(cmd, *message);
                break;
            case STREAMING:
                on_streaming(cmd, *message);
                break;
            case RECOVERY:
                on_recovery(cmd, *message);
                break;
            default:
                break;
        }
    } catch (const std::logic_error& e) {
        // A missing argument, or an empty message.
        return bad_argument(cmd, e);
    } catch (const std::bad_cast& e) {
        // Not a message, or a message not of the class its type names.
        return bad_argument(cmd, e);
    }
    // This stands outside the try block, so an exception from the signalling is not reported as a
    // bad argument.
    if (pending) m_parts.engine.signal_pending_command(pending->m_id, *cmd);
}

// A template because the subscribe and recovery permissions are separate classes with the same two
// getters. It works with the key that the authentication handshake stored in the shared cryptor,
// so no grant can be read before that handshake. The output is meaningful only when NoError is
// returned.
template <typename Response>
Error ServerMessageHandler::decrypt_one_time_topic(const Response& response,
                                                   const std::string& purpose,
                                                   std::string& one_time_topic) {
    std::string error_text;
    const unsigned long failure = m_parts.conn_info.m_cryptor.decrypt(
        response.get_one_time_topic(), response.get_iv(), one_time_topic, error_text);
    // Zero means success here, as in the other calls to the cryptor. A failure code of 7 for the
    // topic "abc" gives "Error 7 decrypting one time topic for abc: " followed by the cryptor's
    // text.
    if (failure == 0) return Error::NoError;
    return Error(Error::ZQ_E_PROTOCOL, "Error " + std::to_string(failure) +
                                           " decrypting one time topic " + purpose + ": " +
                                           error_text);
}

// Finds the request that a response belongs to. If there is none, for example because it has
// already been given up, it logs the fact, suppresses the response and returns null, so callers
// only need to return null in turn.
Command::ptr ServerMessageHandler::pending_for(const Command::ptr& cmd, uint8_t type,
                                               const boost::uuids::uuid& id) {
    Command::ptr pending = m_parts.engine.get_pending_command(id);
    if (pending) return pending;
    cmd->m_suppress_response = true;
    // The type is an eight-bit number, which a stream would print as a character without the cast.
    VORN_ERROR("Received " << static_cast<int>(type) << " for id " << id
                           << ", but no request with that id exists");
    return nullptr;
}

// Chooses the handler by message type, casting to the class that type stands for. The returned
// request is signalled by handle_control_message().
Command::ptr ServerMessageHandler::on_control(const Command::ptr& cmd, ServerMessage& message) {
    switch (message.get_type()) {
        case LOGIN_RESPONSE:
            return on_login_response(cmd, as<const LoginResponse>(message));
        case LOGOUT_RESPONSE:
            return on_logout_response(cmd, as<const LogoutResponse>(message));
        case SUBSCRIBE_PERMISSION_RESPONSE:
            return on_subscribe_permission(cmd, as<const SubscribePermissionResponse>(message));
        case REQUEST_RESPONSE:
            return on_request_response(cmd, as<const RequestResponse>(message));
        // No request is waiting for this message, so null is returned; cmd itself carries the
        // error as an event.
        case FORCE_DISCONNECT:
            on_force_disconnect(cmd, as<ForceDisconnect>(message));
            return nullptr;
        case SUBSCRIBE_RESPONSE:
            return on_subscribe_response(cmd, as<const SubscribeResponse>(message));
        case UNSUBSCRIBE_RESPONSE:
            return on_unsubscribe_response(cmd, as<const UnsubscribeResponse>(message));
        case RECOVERY_PERMISSION_RESPONSE:
            return on_recovery_permission(cmd, as<const RecoveryPermissionResponse>(message));
        case RECOVERY_RESPONSE:
            return on_recovery_response(cmd, as<const RecoveryResponse>(message));
        case CONFIGURATION_RESPONSE:
            return on_configuration_response(cmd, as<const ConfigurationResponse>(message));
        case HEARTBEAT: {
            // An unanswered heartbeat has already been given up: no log.
            Command::ptr pending = m_parts.engine.get_pending_command(
                as<const ServerMessages::Heartbeat>(message).get_request_id());
            if (!pending) cmd->m_suppress_response = true;
            return pending;
        }
        default:
            cmd->m_suppress_response = true;
            VORN_WARN("Unknown control message " << static_cast<int>(message.get_type())
                                                 << " sent to consumer");
            return nullptr;
    }
}

// Completes a log-in. The reply is matched to its request first, then checked for a refusal, and
// only then is the session marked as logged in.
Command::ptr ServerMessageHandler::on_login_response(const Command::ptr& cmd,
                                                     const LoginResponse& response) {
    Command::ptr pending = pending_for(cmd, LOGIN_RESPONSE, response.get_request_id());
    if (!pending) return nullptr;
    if (response.has_error()) {
        cmd->m_error = Error(Error::ZQ_E_PROTOCOL, "Unable to log in," + code_and_key(response));
        return pending;
    }
    // A reply naming some other request must not log the session in.
    const auto request_files = pending->m_results.find("RequestFiles");
    // The request must be a log-in and must hold "RequestFiles" as "0" or "1". Looking it up with
    // find() avoids adding an empty entry to a request that has none.
    if (pending->m_type != Command::LOGIN || request_files == pending->m_results.end() ||
        (request_files->second != "0" && request_files->second != "1")) {
        std::ostringstream text;
        text << "Received login response for id " << response.get_request_id()
             << ", but that request is not a log-in (" << Command::to_string(pending->m_type)
             << ")";
        cmd->m_error = Error(Error::ZQ_E_PROTOCOL, text.str());
        // Returning the request makes it fail now with this explanation, where null would leave it
        // waiting.
        return pending;
    }
    VORN_INFO("Login successful");
    m_parts.hooks.clear_connection_disruption();
    ConnectionInfo& info = m_parts.conn_info;
    {
        // The inner scope releases m_lock before the file is requested below. The mutex is not
        // recursive, so code reached from that hook could not use the ConnectionInfo getters while
        // it was held.
        std::lock_guard<std::mutex> lock(info.m_lock);
        info.m_logged_in = true;
    }
    // The field map arrives later as a file event handled by FieldMapWriter; the log-in itself
    // does not wait for it.
    if (request_files->second == "1")
        m_parts.hooks.request_file(FIELD_MAP_FILE,
                                   EventHandler{&FieldMapWriter::on_file_event, &m_parts.settings});
    return pending;
}

Command::ptr ServerMessageHandler::on_logout_response(const Command::ptr& cmd,
                                                      const LogoutResponse& response) {
    // A nil id names no request, so there is nothing to look up and the reply is dropped silently.
    if (response.get_request_id() == NIL_UUID) {
        cmd->m_suppress_response = true;
        return nullptr;
    }
    // erase() tests for the id and forgets it in one step. Such a reply belongs to a connection
    // already being closed, so it must not reach the code below, which would clear the logged-in
    // flag and close the current connection.
    if (m_closing_logouts.erase(response.get_request_id()) != 0) {
        VORN_INFO("Logged out of the closed connection, request id: " << response.get_request_id());
        cmd->m_suppress_response = true;
        return nullptr;
    }
    Command::ptr pending = pending_for(cmd, LOGOUT_RESPONSE, response.get_request_id());
    if (!pending) return nullptr;
    if (response.has_error()) {
        cmd->m_error = Error(Error::ZQ_E_ACCESS, code_and_key(response));
        return nullptr;
    }
    VORN_INFO("Logout successful");
    ConnectionInfo& info = m_parts.conn_info;
    {
        // The flag is cleared before the connection is closed, and the scope releases m_lock so
        // that the hook runs without it.
        std::lock_guard<std::mutex> lock(info.m_lock);
        info.m_logged_in = false;
    }
    m_parts.hooks.close_connection();
    return pending;
}

// First half of a subscribe: the server grants a port and an encrypted one-time topic. This
// records the subscription, prepares the workers and subscribes on the port. If all of that
// succeeds the request keeps waiting, and on_subscribe_response() finishes it; any failure after
// the replay check ends the request at once.
Command::ptr ServerMessageHandler::on_subscribe_permission(
    const Command::ptr& cmd, const SubscribePermissionResponse& response) {
    Command::ptr pending =
        pending_for(cmd, SUBSCRIBE_PERMISSION_RESPONSE, response.get_request_id());
    if (!pending) return nullptr;
    const std::string topic = response.get_topic();
    SubscriptionMap& map = m_parts.subscription_map;
    // The lookup comes before the error check, so a repeated reply that carries an error cannot
    // fail a request that was already granted.
    if (SubscriptionMap::SubscriptionPtr granted =
            map.get_pending_subscription(response.get_request_id())) {
        // A replay: the request's subscription and its command stay as they are.
        cmd->m_suppress_response = true;
        VORN_WARN("Ignoring subscribe permission for "
                  << topic << " with id " << response.get_request_id()
                  << ": that request was granted already (" << granted->topic << " on port "
                  << granted->port << ")");
        return nullptr;
    }
    if (response.has_error()) {
        cmd->m_error = Error(Error::ZQ_E_ACCESS,
                             "Unable to subscribe to " + topic + ", " + code_and_key(response));
        return pending;
    }
    std::string one_time_topic;
    cmd->m_error = decrypt_one_time_topic(response, "for " + topic, one_time_topic);
    if (cmd->m_error != Error::NoError) return pending;
    ZQConsumer::SnapshotMode snapshot_mode;
    ZQConsumer::DataMode data_mode;
    try {
        // The type is tested before the arguments are read, because another kind of command may
        // hold different values in these positions. Missing or mistyped arguments throw as well
        // and end in the same handler.
        if (pending->m_type != Command::SUBSCRIBE) throw std::invalid_argument("not a subscribe");
        snapshot_mode = boost::any_cast<ZQConsumer::SnapshotMode>(pending->m_args.at(1));
        data_mode = boost::any_cast<ZQConsumer::DataMode>(pending->m_args.at(2));
    } catch (const std::exception& e) {
        // A reply naming some other request fails that request.
        std::ostringstream text;
        text << "Received subscribe permission for " << topic << " with id "
             << response.get_request_id() << ", but that request is not a subscribe ("
             << Command::to_string(pending->m_type) << "): " << e.what();
        cmd->m_error = Error(Error::ZQ_E_PROTOCOL, text.str());
        return pending;
    }
    const bool snapshot_requested = snapshot_mode == ZQConsumer::REQUIRE_SNAPSHOT;
    const uint16_t port = response.get_port();
    // Topics granted on the same port share one subscriber, so a new one is made only for a port
    // not seen before.
    std::shared_ptr<Subscriber> subscriber = map.get_subscriber_for_port(port);
    if (!subscriber) {
        // Each port costs threads and descriptors: a server granting port
        // after port must not exhaust them.
        const uint32_t limit = m_parts.settings.max_subscribers();
        // The limit is checked only when a new subscriber is needed, so a port already in use
        // still accepts topics at the limit. With a limit of 4, three existing subscribers allow a
        // fourth; with four, a grant on a fifth port is refused.
        if (map.get_subscribers().size() >= limit) {
            cmd->m_error = Error(Error::ZQ_E_LIMIT,
                                 "Unable to subscribe to " + topic + " on port " + num(port) +
                                     ": the consumer has reached its limit of " + num(limit) +
                                     " subscribers (max_subscribers)");
            return pending;
        }
        subscriber = create_new_subscriber(port);
    }
    // Also reached after create_new_subscriber(), which can come back empty.
    if (!subscriber) {
        cmd->m_error = Error(Error::ZQ_E_NOT_FOUND, "No subscriber exists for port " + num(port));
        return pending;
    }
    // Refuses a topic that already has a pending or active subscription. Neither the workers nor
    // the port have been touched yet, so there is nothing to undo for them.
    if (!map.add_pending_subscription(subscriber, topic, one_time_topic, port, snapshot_requested,
                                      data_mode, response.get_request_id())) {
        cmd->m_error = Error(Error::ZQ_E_EXISTS,
                             "Pending or active subscription for " + topic + " already exists");
        return pending;
    }
    // The workers learn the one-time topic before the port is subscribed; in the opposite order,
    // messages could arrive for a topic they do not know yet.
    m_subscriptions.subscribe_workers(one_time_topic, topic, snapshot_requested);
    cmd->m_error = subscriber->subscribe(m_parts.component_sock, one_time_topic, port,
                                         response.get_identity());
    if (cmd->m_error == Error::NoError) {
        // The SUBSCRIBE command now waits for the subscribe response.
        cmd->m_suppress_response = true;
        return nullptr;
    }
    // Undoes the steps above, so that no worker waits for the topic and a later subscribe to it is
    // not refused as a duplicate.
    m_subscriptions.unsubscribe_workers(one_time_topic);
    map.remove_subscription(topic);
    return pending;
}

// This response ends a request as failed: the error is set without asking whether the response has
// one, using its code and key as the text.
Command::ptr ServerMessageHandler::on_request_response(const Command::ptr& cmd,
                                                       const RequestResponse& response) {
    Command::ptr pending = pending_for(cmd, REQUEST_RESPONSE, response.get_request_id());
    if (!pending) return nullptr;
    cmd->m_error = Error(Error::ZQ_E_INVAL, code_and_key(response));
    // The server no longer knows the connection, so failing this one request is not enough and the
    // connection is reset as well.
    if (response.get_response_code() == NO_CONNECTION_CODE) m_parts.hooks.reset_connection();
    return pending;
}

// No request is answered here; cmd goes out as an event with the server's reason.
void ServerMessageHandler::on_force_disconnect(const Command::ptr& cmd, ForceDisconnect& message) {
    VORN_DEB(vorn::DEB_TRACE, "Received FORCE_DISCONNECT: " << message);
    std::ostringstream text;
    // The connection id is put into the text before the reset at the end, so that it names the
    // connection the server closed.
    text << "Server closed connection (id: " << m_parts.conn_info.connection_id()
         << "), reason: " << message.get_reason();
    cmd->m_error = Error(Error::ZQ_E_NO_CONN, text.str());
    VORN_ERROR(text.str());
    m_parts.hooks.reset_connection();
}

// Second half of a subscribe, after the grant in on_subscribe_permission(). The subscription is
// found by topic and leads to the request through its stored request id.
Command::ptr ServerMessageHandler::on_subscribe_response(const Command::ptr& cmd,
                                                         const SubscribeResponse& response) {
    const std::string topic = response.get_topic();
    // A dropped subscription's answer; no UNSUBSCRIBE_RESPONSE follows a refusal.
    if (ignore_dropped(response.get_one_time_topic(),
                       response.has_error() ? DROPPED_SUBSCRIBED | DROPPED_UNSUBSCRIBED
                                            : DROPPED_SUBSCRIBED)) {
        cmd->m_suppress_response = true;
        return nullptr;
    }
    SubscriptionMap& map = m_parts.subscription_map;
    SubscriptionMap::SubscriptionPtr subscription = map.get_subscription(topic);
    // Only a subscription still waiting for this answer may take it. A second response for a topic
    // that is already subscribed has a different state and becomes an unexpected-response event.
    if (!subscription || subscription->state != Subscription::PENDING_SUBSCRIBE) {
        unexpected_response(cmd, Command::SUBSCRIBE, Error::ZQ_E_UNEXPECTED_SUBSCRIBE,
                            "subscribe_response", topic, subscription.get());
        return nullptr;
    }
    Command::ptr pending = pending_for(cmd, SUBSCRIBE_RESPONSE, subscription->request_id);
    if (!pending) {
        // Nobody is left to be told of a success, so the subscription is dropped rather than kept
        // running unnoticed.
        drop_subscription(subscription, "no request waits for it");
        return nullptr;
    }
    if (response.has_error()) {
        cmd->m_error = Error(Error::ZQ_E_ACCESS, code_and_key(response));
        VORN_ERROR("Could not subscribe to " << topic << " (" << response.get_one_time_topic()
                                             << ") - " << cmd->m_error.description());
        // A refusal undoes what the grant set up, in the same order as a failed port subscription:
        // workers first, then the map entry.
        m_subscriptions.unsubscribe_workers(response.get_one_time_topic());
        map.remove_subscription(topic);
        return pending;
    }
    // Moves the subscription on from PENDING_SUBSCRIBE. The pointer obtained above refers to the
    // same entry, so the state test below sees the new value.
    map.complete_subscription(topic);
    VORN_INFO("Subscribed to '" << topic << "'");
    // Every worker may have seen the snapshot's end before this response:
    // those early completions were counted and are acted on now.
    const SnapshotRequest& request = subscription->snapshot_request;
    // With 3 workers and 3 early completions the snapshot is finished here; with 2, nothing
    // happens yet and on_snapshot_complete() finishes it when the third arrives. The test for more
    // than zero keeps an empty worker list from counting as finished before any completion has
    // come in.
    if (subscription->state == Subscription::PENDING_SNAPSHOT &&
        request.snapshot_completes_received > 0 &&
        request.snapshot_completes_received >= m_parts.workers.size())
        m_subscriptions.complete_workers(subscription->one_time_topic);
    // The SUBSCRIBE may have timed out meanwhile: its caller has been told
    // it failed, so the subscription must not stay.
    if (!m_parts.engine.signal_pending_command(pending->m_id, *cmd))
        drop_subscription(subscription, "its SUBSCRIBE timed out");
    // The request was signalled above because the result was needed here; returning null keeps
    // handle_control_message() from signalling it a second time.
    return nullptr;
}

// Completes an unsubscribe. As with a subscribe response, the subscription is found by topic, must
// be waiting for this answer, and supplies the id of the request to signal.
Command::ptr ServerMessageHandler::on_unsubscribe_response(const Command::ptr& cmd,
                                                           const UnsubscribeResponse& response) {
    const std::string topic = response.get_topic();
    if (ignore_dropped(response.get_one_time_topic(), DROPPED_UNSUBSCRIBED)) {
        cmd->m_suppress_response = true;
        return nullptr;
    }
    SubscriptionMap& map = m_parts.subscription_map;
    SubscriptionMap::SubscriptionPtr subscription = map.get_subscription(topic);
    // A response for a topic that is unknown or in another state is not applied, so it cannot
    // remove a subscription that nobody asked to end.
    if (!subscription || subscription->state != Subscription::PENDING_UNSUBSCRIBE) {
        unexpected_response(cmd, Command::UNSUBSCRIBE, Error::ZQ_E_UNEXPECTED_UNSUBSCRIBE,
                            "unsubscribe_response", topic, subscription.get());
        return nullptr;
    }
    Command::ptr pending = pending_for(cmd, UNSUBSCRIBE_RESPONSE, subscription->request_id);
    if (!pending) return nullptr;
    if (response.has_error()) {
        cmd->m_error = Error(Error::ZQ_E_ACCESS, code_and_key(response));
        VORN_ERROR("Could not unsubscribe to " << topic << " (" << response.get_one_time_topic()
                                               << ") - " << cmd->m_error.description());
        return pending;
    }
    // The workers let go of the one-time topic before the map forgets the subscription.
    m_subscriptions.unsubscribe_workers(response.get_one_time_topic());
    map.remove_subscription(topic);
    VORN_INFO("Unsubscribed from '" << topic << "'");
    return pending;
}

// First half of a recovery: decrypts the granted one-time topic, subscribes the recovery channel
// to it and starts the watch for an overdue end. On success the request goes on waiting for
// on_recovery_response(); the recovery itself ends later, with RECOVERY_COMPLETE or with the
// watch.
Command::ptr ServerMessageHandler::on_recovery_permission(
    const Command::ptr& cmd, const RecoveryPermissionResponse& response) {
    Command::ptr pending =
        pending_for(cmd, RECOVERY_PERMISSION_RESPONSE, response.get_request_id());
    if (!pending) return nullptr;
    const std::string topic = response.get_topic();
    if (response.has_error()) {
        cmd->m_error = Error(Error::ZQ_E_ACCESS, code_and_key(response));
        VORN_ERROR("Unable to complete recovery for topic " << topic << " - "
                                                            << cmd->m_error.description());
        return pending;
    }
    std::string one_time_topic;
    cmd->m_error = decrypt_one_time_topic(response, "for recovery of " + topic, one_time_topic);
    if (cmd->m_error != Error::NoError) return pending;
    // Recovery messages name the one-time topic, so this map leads back to the plain one.
    // emplace() does not overwrite an existing entry, and its second result tells whether this
    // call added one.
    const auto inserted = m_recovery_subscriptions.emplace(one_time_topic, topic);
    cmd->m_error = m_parts.recovery_channel->subscribe(m_parts.component_sock, one_time_topic);
    if (cmd->m_error == Error::NoError) {
        // The watch and the request entry are made only after the channel has subscribed, so the
        // failure path has just the map entry to remove.
        watch_recovery(one_time_topic);
        m_recovery_requests[response.get_request_id()] = one_time_topic;
        // The RECOVER command now waits for the recovery response.
        cmd->m_suppress_response = true;
        return nullptr;
    }
    // Only the entry made here: another recovery's stays.
    if (inserted.second) m_recovery_subscriptions.erase(inserted.first);
    return pending;
}

Command::ptr ServerMessageHandler::on_recovery_response(const Command::ptr& cmd,
                                                        const RecoveryResponse& response) {
    // The response names the plain topic; the recovery is found by its
    // request. A refused one is forgotten with its watch, and its one-time
    // topic unsubscribed without an event, whether or not its request still
    // waits.
    const auto request = m_recovery_requests.find(response.get_request_id());
    if (request != m_recovery_requests.end()) {
        // Copied because the erase on the next line destroys the entry it comes from.
        const std::string one_time_topic = request->second;
        m_recovery_requests.erase(request);
        // The erase count shows whether the recovery was still open. If it has already completed
        // or run out of time the count is 0, and the channel is not told to end it again.
        if (response.has_error() && m_recovery_subscriptions.erase(one_time_topic) != 0) {
            stop_watching(one_time_topic);
            // Required by the call but not reported here; on_recovery_overdue() is where the count
            // matters.
            uint32_t received = 0;
            m_parts.recovery_channel->end_recovery(m_parts.component_sock, one_time_topic,
                                                   received);
        }
    }
    Command::ptr pending = pending_for(cmd, RECOVERY_RESPONSE, response.get_request_id());
    if (!pending) return nullptr;
    const std::string topic = response.get_topic();
    if (response.has_error()) {
        cmd->m_error = Error(Error::ZQ_E_ACCESS, code_and_key(response));
        VORN_ERROR("Unable to complete recovery for topic " << topic << ": "
                                                            << cmd->m_error.description());
        return pending;
    }
    VORN_INFO("Subscribed to " << topic << " for recovery");
    // The request is answered now, while the recovery stays in m_recovery_subscriptions under its
    // watch until its messages are complete.
    return pending;
}

// Answers a file request: the text of the file goes back to the waiting request as "Contents", or
// an error naming the file.
Command::ptr ServerMessageHandler::on_configuration_response(
    const Command::ptr& cmd, const ConfigurationResponse& response) {
    Command::ptr pending = pending_for(cmd, CONFIGURATION_RESPONSE, response.get_request_id());
    if (!pending) return nullptr;
    if (response.has_error()) {
        const auto filename = pending->m_results.find("Filename");
        // A request without a recorded file name gives an empty name in the error text instead of
        // gaining a new entry.
        const std::string name = filename == pending->m_results.end() ? "" : filename->second;
        cmd->m_error = Error(Error::ZQ_E_NOT_FOUND,
                             "Unable to request " + name + ", " + code_and_key(response));
        return pending;
    }
    cmd->m_results["Contents"] = response.get_text();
    return pending;
}

// Streaming messages answer no request by id, so these handlers return nothing; what the
// application should learn goes out through cmd.
void ServerMessageHandler::on_streaming(const Command::ptr& cmd, const ServerMessage& message) {
    switch (message.get_type()) {
        case SNAPSHOT_COMPLETE:
            on_snapshot_complete(cmd, as<const SnapshotComplete>(message));
            break;
        case SNAPSHOT_ERROR:
            on_snapshot_error(cmd, as<const SnapshotError>(message));
            break;
        default:
            cmd->m_suppress_response = true;
            VORN_WARN("Unknown streaming message " << static_cast<int>(message.get_type())
                                                   << " sent to consumer");
            break;
    }
}

// Counts the snapshot completions, one from each worker, and finishes the snapshot when all have
// reported. The response is suppressed from the start, so no path through here raises an event for
// the message itself.
void ServerMessageHandler::on_snapshot_complete(const Command::ptr& cmd,
                                                const SnapshotComplete& message) {
    cmd->m_suppress_response = true;
    const std::string one_time_topic = message.get_one_time_topic();
    SubscriptionMap::SubscriptionPtr subscription =
        m_parts.subscription_map.get_subscription_from_ott(one_time_topic);
    if (!subscription) {
        VORN_ERROR("Received SNAPSHOT_COMPLETE for topic "
                   << one_time_topic << ", but no subscription exists for that topic");
        return;
    }
    SnapshotRequest& request = subscription->snapshot_request;
    if (subscription->state == Subscription::PENDING_SUBSCRIBE &&
        subscription->snapshot_requested) {
        // Ahead of the subscribe response: kept for it (see on_subscribe_response).
        ++request.snapshot_completes_received;
        request.expected_count = message.get_message_count();
        return;
    }
    // In any other state the snapshot has already ended or was never asked for, so a late
    // completion is logged and not counted.
    if (subscription->state != Subscription::PENDING_SNAPSHOT) {
        VORN_WARN("Received SNAPSHOT_COMPLETE for topic "
                  << one_time_topic
                  << ", but that subscription is not waiting on snapshots (perhaps due to a "
                     "timeout)");
        return;
    }
    ++request.snapshot_completes_received;
    request.expected_count = message.get_message_count();
    // With 4 workers the first three completions return here and the fourth goes on. Acting
    // earlier would end the snapshot while some workers are still receiving their share.
    if (request.snapshot_completes_received < m_parts.workers.size()) return;
    m_subscriptions.complete_workers(subscription->one_time_topic);
}

// Ends the wait for a snapshot with one error event. The subscription itself stays and goes on as
// an active one.
void ServerMessageHandler::on_snapshot_error(const Command::ptr& cmd,
                                             const SnapshotError& message) {
    const std::string one_time_topic = message.get_one_time_topic();
    SubscriptionMap::SubscriptionPtr subscription =
        m_parts.subscription_map.get_subscription_from_ott(one_time_topic);
    if (!subscription) {
        cmd->m_suppress_response = true;
        VORN_ERROR("Received SNAPSHOT_ERROR for topic "
                   << one_time_topic << ", but no subscription exists for that topic");
        return;
    }
    // The first error sets the state to ACTIVE below, so further errors for the same snapshot stop
    // here and the application gets a single event.
    if (subscription->state != Subscription::PENDING_SNAPSHOT) {
        cmd->m_suppress_response = true;
        return;
    }
    subscription->state = Subscription::ACTIVE;
    // The workers are released as after a complete snapshot; otherwise they would go on waiting
    // for one that will not arrive.
    m_subscriptions.complete_workers(subscription->one_time_topic);
    // The application sees the same event type as for a successful snapshot, told apart by the
    // error and a count of "0".
    cmd->m_type = Command::SNAPSHOT_COMPLETE;
    cmd->m_error =
        Error(Error::ZQ_E_PROTOCOL, "Failed to receive snapshots for " + subscription->topic +
                                        ": " + message.get_error_message());
    cmd->m_results["Topic"] = subscription->topic;
    cmd->m_results["SnapshotCount"] = "0";
}

// Handles the end of a recovery, whether reported by the feed or by the local watch. Both produce
// a RECOVERY_COMPLETE event with the topic and the number of messages received.
void ServerMessageHandler::on_recovery(const Command::ptr& cmd, const ServerMessage& message) {
    // Recognised by its class and not by its type number, before the type check below would reject
    // it as unknown. The pointer cast gives null for messages of other classes.
    if (const auto* overdue = dynamic_cast<const RecoveryOverdue*>(&message))
        return on_recovery_overdue(cmd, overdue->get_topic(), overdue->seconds());
    if (message.get_type() != RECOVERY_COMPLETE) {
        cmd->m_suppress_response = true;
        VORN_WARN("Unknown recovery message " << static_cast<int>(message.get_type())
                                              << " sent to consumer");
        return;
    }
    const RecoveryComplete& complete = as<const RecoveryComplete>(message);
    // For this message the topic field holds the one-time topic, which is the key of the recovery
    // maps.
    const std::string key = complete.get_topic();
    const auto entry = m_recovery_subscriptions.find(key);
    if (entry == m_recovery_subscriptions.end()) {
        VORN_ERROR("Received recovery_complete for topic " << key
                                                           << ", but that topic is not known");
        cmd->m_suppress_response = true;
        return;
    }
    const std::string topic = entry->second;
    // Stopping the watch first keeps a recovery that has ended from being reported as overdue too.
    // This call and the next change other maps, so the iterator stays valid for the erase at the
    // end.
    stop_watching(key);
    forget_recovery_request(key);
    cmd->m_type = Command::RECOVERY_COMPLETE;
    cmd->m_results["Topic"] = topic;
    cmd->m_results["MessageCount"] = num(complete.get_actual_message_count());
    // A short recovery is still an end: 90 messages out of 100 give the event a "MessageCount" of
    // 90 along with an error that names both numbers.
    if (!complete.received_all_messages()) {
        cmd->m_error =
            Error(Error::ZQ_E_PROTOCOL, "Received " + num(complete.get_actual_message_count()) +
                                            " recovery messages for " + topic + " (" + key +
                                            "), but was expecting " +
                                            num(complete.get_expected_message_count()));
    } else {
        VORN_INFO("Received all " << complete.get_actual_message_count()
                                  << " recovery messages for " << topic << " (" << key << ")");
    }
    // With the entry gone, a repeated RECOVERY_COMPLETE is logged as unknown and raises no second
    // event.
    m_recovery_subscriptions.erase(entry);
}

// Starts the timer that reports a recovery whose end does not arrive. A setting of 0 seconds turns
// the watch off, and the recovery may then stay open without limit.
void ServerMessageHandler::watch_recovery(const std::string& one_time_topic) {
    // If the same one-time topic is granted again, the old timer must go first; otherwise it would
    // be overwritten in the map and could no longer be cancelled.
    stop_watching(one_time_topic);
    const uint32_t seconds = m_parts.settings.recovery_timeout_sec();
    if (seconds == 0) return;
    // Built like the commands of on_server_message(), with the recovery limit as its time-out.
    // When that runs out it takes the usual path through handle_control_message() and
    // on_recovery() to on_recovery_overdue().
    auto overdue = std::make_shared<Command>();
    const ServerMessage::ptr message = std::make_shared<RecoveryOverdue>(one_time_topic, seconds);
    overdue->init(Command::SERVER_MESSAGE, {message}, true, m_parts.timer_manager, seconds,
                  m_parts.settings.get_event_handler());
    // Arms the timer only; when it runs out the engine queues the command.
    m_parts.engine.wait_until_completed(overdue);
    // Kept so that stop_watching() can find the command and complete it.
    m_recovery_watches[one_time_topic] = overdue;
}

// Does nothing for a topic without a watch, so callers need not know whether one was started.
void ServerMessageHandler::stop_watching(const std::string& one_time_topic) {
    const auto it = m_recovery_watches.find(one_time_topic);
    if (it == m_recovery_watches.end()) return;
    // Cancels the timer; a command already queued is skipped as completed.
    it->second->complete();
    m_recovery_watches.erase(it);
}

// The map is keyed by request id, so all entries have to be searched for the one-time topic.
// erase() returns the next iterator, which keeps the loop valid while entries are removed. After
// an accepted response the entry is already gone and nothing matches.
void ServerMessageHandler::forget_recovery_request(const std::string& one_time_topic) {
    for (auto it = m_recovery_requests.begin(); it != m_recovery_requests.end();)
        it = it->second == one_time_topic ? m_recovery_requests.erase(it) : std::next(it);
}

// Gives up a recovery whose time has run out: its entries are forgotten, the channel stops
// receiving it, and the application gets a RECOVERY_COMPLETE event with a time-out error.
void ServerMessageHandler::on_recovery_overdue(const Command::ptr& cmd,
                                               const std::string& one_time_topic,
                                               uint32_t seconds) {
    // The watch is the command being handled now, so its timer has already run out and only the
    // map entry has to go.
    m_recovery_watches.erase(one_time_topic);
    const auto entry = m_recovery_subscriptions.find(one_time_topic);
    if (entry == m_recovery_subscriptions.end()) {
        // Completed or refused meanwhile.
        cmd->m_suppress_response = true;
        return;
    }
    const std::string topic = entry->second;
    m_recovery_subscriptions.erase(entry);
    forget_recovery_request(one_time_topic);
    // The feed stops sending it; what it sent so far was delivered.
    uint32_t received = 0;
    // Also fills in how many messages had arrived, which the event reports as "MessageCount" so
    // that the application can tell a partial recovery from an empty one.
    m_parts.recovery_channel->end_recovery(m_parts.component_sock, one_time_topic, received);
    cmd->m_type = Command::RECOVERY_COMPLETE;
    cmd->m_results["Topic"] = topic;
    cmd->m_results["MessageCount"] = num(received);
    // ZQ_E_TIMEOUT sets this apart from a recovery that ended in time but with messages missing,
    // which carries ZQ_E_PROTOCOL.
    cmd->m_error =
        Error(Error::ZQ_E_TIMEOUT,
              "Recovery request timed out: Did not receive RECOVERY_COMPLETE for " + topic + " (" +
                  one_time_topic + ") after " + num(seconds) + " seconds");
}

}  // namespace Quillora
}  // namespace Tervane
