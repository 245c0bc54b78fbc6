// SubscriptionParts: what the subscription handlers (SubscriptionCommands,
// ServerMessageHandler) use of the consumer, in place of the whole consumer:
// its parts, and the session steps they start, which the consumer runs. The
// consumer fills it once, when it makes the handlers; every reference is to a
// member of the consumer, which outlives the handlers. The channels, the
// workers and the component socket are made later (by init and the command
// thread), so the handlers reach them through the consumer's own members and
// see them once they exist. Command thread only, as the handlers.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "private/delivery/LatencyTracker.h"
#include "private/timers/TimerManager.h"
#include "private/values/EventHandler.h"
#include "zmq_utils/ISocket.h"
#include "zmq_utils/SocketFactorySet.h"

namespace Tervane {
namespace Quillora {

class CommandEngine;
class ConnectionInfo;
class ConsumerSettings;
class ControlChannel;
class RecoveryChannel;
class SubscriptionMap;
class Worker;

struct SubscriptionParts {
    // What the consumer runs for the handlers.
    struct Hooks {
        // The next component id (0 control, 1 recovery, then subscribers).
        std::function<int()> take_next_id;
        // The callback a component reports its connection state through.
        std::function<std::function<void(bool)>(int id)> connection_change_callback;
        // A log-in succeeded: the connection recoverer's disruption is over.
        std::function<void()> clear_connection_disruption;
        // Unsubscribes, logs out, disconnects and drops the one-time-password
        // session, as far as each is in place.
        std::function<void()> close_connection;
        // close_connection, then the connection recoverer starts.
        std::function<void()> reset_connection;
        // Queues an asynchronous REQUEST_FILE whose outcome goes to `handler`.
        std::function<void(const std::string& filename, const EventHandler& handler)> request_file;
    };

    ConsumerSettings& settings;
    const TimerManager::ptr& timer_manager;
    const LatencyTracker::ptr& latency_tracker;
    CommandEngine& engine;
    ConnectionInfo& conn_info;
    SubscriptionMap& subscription_map;
    const std::unique_ptr<ControlChannel>& control_channel;
    const std::shared_ptr<RecoveryChannel>& recovery_channel;
    const std::vector<std::shared_ptr<Worker>>& workers;
    // The command thread's DEALER socket for requests to the components.
    const qdx::ISocket::ptr& component_sock;
    const SocketFactorySet& factories;
    int high_watermark;

    Hooks hooks;
};

}  // namespace Quillora
}  // namespace Tervane
