// ServerMessageHandler: every server message reaching the consumer (control
// replies, snapshot completions and errors from the workers, recovery
// completions, the local snapshot time-outs and renewal failures) becomes a
// SERVER_MESSAGE command; on the command thread it completes the pending
// command it answers, updates the subscriptions, workers and subscribers,
// and may itself become an event. Also creates the subscriber of a
// broadcast port on its first granted subscription (up to the consumer's
// max_subscribers), drops the subscription of a SUBSCRIBE that timed out,
// and watches each granted recovery: one whose RECOVERY_COMPLETE has not
// come within the recovery time-out ends with a RECOVERY_COMPLETE event
// carrying ZQ_E_TIMEOUT, its one-time topic unsubscribed. on_server_message
// runs on any thread and only queues; the rest runs on the command thread,
// which alone touches m_recovery_subscriptions, m_recovery_watches,
// m_recovery_requests and m_dropped. A recovery refused by its
// RECOVERY_RESPONSE is found by its request and ended without an event.
#pragma once

#include <boost/uuid/uuid.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "private/engine/Command.h"
#include "private/messages/ServerMessages.h"
#include "private/subscriptions/SubscriptionParts.h"

namespace Tervane {
namespace Quillora {

class Subscriber;
struct Subscription;
class SubscriptionCommands;

class ServerMessageHandler {
public:
    // One-time topic of each recovery in progress -> the topic it recovers.
    typedef std::map<std::string, std::string> OttMap;

    ServerMessageHandler(const SubscriptionParts& parts, SubscriptionCommands& subscriptions);
    ServerMessageHandler(const ServerMessageHandler&) = delete;
    ServerMessageHandler& operator=(const ServerMessageHandler&) = delete;

    // Any thread: queues one asynchronous SERVER_MESSAGE command.
    void on_server_message(const ServerMessages::ServerMessage::ptr& message);
    // Command thread: the SERVER_MESSAGE handler.
    void handle_control_message(const Command::ptr& cmd);
    // Command thread: the new subscriber of `port`, started, joined by every
    // worker and connected when the consumer is; null when it cannot start
    // or connect.
    std::shared_ptr<Subscriber> create_new_subscriber(uint16_t port);
    // Command thread: the SUBSCRIBE with that id timed out. A subscription
    // already granted to it is dropped (see drop_subscription); a grant
    // that comes later finds no request and is not taken up.
    void on_subscribe_timeout(const boost::uuids::uuid& request_id);
    // Command thread: the connection is closing: the logout `logout_id` (nil when none went
    // out) and the unsubscribes of `one_time_topics` were sent without a
    // command waiting for them, so their answers are dropped quietly instead
    // of being reported as unexpected.
    void expect_closing_answers(const boost::uuids::uuid& logout_id,
                                const std::vector<std::string>& one_time_topics);
    // Command thread: a new connection: answers still expected for the one before can no
    // longer come; forgets them.
    void forget_closing_answers();

private:
    // Each returns the pending command the message answers, which the
    // caller then signals with `cmd`, or null when nothing is signalled.
    Command::ptr on_control(const Command::ptr& cmd, ServerMessages::ServerMessage& message);
    Command::ptr on_login_response(const Command::ptr& cmd,
                                   const ServerMessages::LoginResponse& response);
    Command::ptr on_logout_response(const Command::ptr& cmd,
                                    const ServerMessages::LogoutResponse& response);
    Command::ptr on_subscribe_permission(
        const Command::ptr& cmd, const ServerMessages::SubscribePermissionResponse& response);
    Command::ptr on_request_response(const Command::ptr& cmd,
                                     const ServerMessages::RequestResponse& response);
    void on_force_disconnect(const Command::ptr& cmd, ServerMessages::ForceDisconnect& message);
    Command::ptr on_subscribe_response(const Command::ptr& cmd,
                                       const ServerMessages::SubscribeResponse& response);
    Command::ptr on_unsubscribe_response(const Command::ptr& cmd,
                                         const ServerMessages::UnsubscribeResponse& response);
    Command::ptr on_recovery_permission(const Command::ptr& cmd,
                                        const ServerMessages::RecoveryPermissionResponse& response);
    Command::ptr on_recovery_response(const Command::ptr& cmd,
                                      const ServerMessages::RecoveryResponse& response);
    Command::ptr on_configuration_response(const Command::ptr& cmd,
                                           const ServerMessages::ConfigurationResponse& response);
    void on_streaming(const Command::ptr& cmd, const ServerMessages::ServerMessage& message);
    void on_snapshot_complete(const Command::ptr& cmd,
                              const ServerMessages::SnapshotComplete& message);
    void on_snapshot_error(const Command::ptr& cmd, const ServerMessages::SnapshotError& message);
    void on_recovery(const Command::ptr& cmd, const ServerMessages::ServerMessage& message);
    void on_recovery_overdue(const Command::ptr& cmd, const std::string& one_time_topic,
                             uint32_t seconds);
    // Arms the recovery time-out of a granted recovery (none when the
    // setting is 0); stop_watching cancels it.
    void watch_recovery(const std::string& one_time_topic);
    void stop_watching(const std::string& one_time_topic);
    // Drops what names a recovery's one-time topic in m_recovery_requests.
    void forget_recovery_request(const std::string& one_time_topic);

    // Gives a granted subscription up, then says so at WARN: unsubscribes its
    // one-time topic at the broadcast port (the server answers with an
    // UNSUBSCRIBE_RESPONSE), tells the workers and removes it from the map.
    // The server's responses for that one-time topic are then ignored.
    void drop_subscription(const std::shared_ptr<Subscription>& subscription,
                           const std::string& reason);
    // True when `one_time_topic` belongs to a dropped subscription; `seen`
    // (bits below) marks the responses that came, and the entry is
    // forgotten once both have.
    bool ignore_dropped(const std::string& one_time_topic, unsigned seen);

    // The pending command with the id; null after suppressing `cmd` and
    // logging when there is none.
    Command::ptr pending_for(const Command::ptr& cmd, uint8_t type, const boost::uuids::uuid& id);
    // The response's one-time topic in clear text; ZQ_E_PROTOCOL "Error <n>
    // decrypting one time topic <purpose>: <text>" when it cannot be.
    template <typename Response>
    Error decrypt_one_time_topic(const Response& response, const std::string& purpose,
                                 std::string& one_time_topic);

    SubscriptionParts m_parts;
    SubscriptionCommands& m_subscriptions;
    OttMap m_recovery_subscriptions;
    // One-time topic -> the SERVER_MESSAGE command that the engine queues
    // when that recovery's time-out runs out (its timer is the time-out).
    std::map<std::string, Command::ptr> m_recovery_watches;
    // Request id of each granted recovery -> its one-time topic, until its
    // RECOVERY_RESPONSE (which names only the plain topic) or its end.
    std::map<boost::uuids::uuid, std::string> m_recovery_requests;
    // One-time topics of dropped subscriptions -> the responses seen so far
    // (bits DROPPED_SUBSCRIBED, DROPPED_UNSUBSCRIBED). One entry per dropped
    // subscription whose server never answers: as many as the application's
    // timed-out subscribes at most.
    static constexpr unsigned DROPPED_SUBSCRIBED = 1;
    static constexpr unsigned DROPPED_UNSUBSCRIBED = 2;
    std::map<std::string, unsigned> m_dropped;
    // Logouts sent on closing a connection, whose answers nobody waits for.
    std::set<boost::uuids::uuid> m_closing_logouts;
};

}  // namespace Quillora
}  // namespace Tervane
