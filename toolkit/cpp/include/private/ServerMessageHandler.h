// ServerMessageHandler: every server message reaching the consumer (control
// replies, snapshot completions and errors from the workers, recovery
// completions, the local snapshot time-outs and renewal failures) becomes a
// SERVER_MESSAGE command; on the command thread it completes the pending
// command it answers, updates the subscriptions, workers and subscribers,
// and may itself become an event. Also creates the subscriber of a
// broadcast port on its first granted subscription. on_server_message runs
// on any thread and only queues; the rest runs on the command thread, which
// alone touches m_recovery_subscriptions.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "private/Command.h"
#include "private/ServerMessages.h"

namespace Tervane {
namespace Quillora {

class Subscriber;
class ZQConsumerImpl;

class ServerMessageHandler {
public:
    // One-time topic of each recovery in progress -> the topic it recovers.
    typedef std::map<std::string, std::string> OttMap;

    explicit ServerMessageHandler(ZQConsumerImpl& consumer);
    ServerMessageHandler(const ServerMessageHandler&) = delete;
    ServerMessageHandler& operator=(const ServerMessageHandler&) = delete;

    // Any thread: queues one asynchronous SERVER_MESSAGE command.
    void on_server_message(const ServerMessages::ServerMessage::ptr& message);
    // Command thread: the SERVER_MESSAGE handler.
    void handle_control_message(const Command::ptr& cmd);
    // Command thread: the new subscriber of `port`, started, joined by every
    // worker and connected when the consumer is; null when it cannot connect.
    std::shared_ptr<Subscriber> create_new_subscriber(uint16_t port);

private:
    ZQConsumerImpl& m_consumer;
    OttMap m_recovery_subscriptions;
};

}  // namespace Quillora
}  // namespace Tervane
