// SubscriptionCommands: the consumer's data-request handlers (SUBSCRIBE,
// UNSUBSCRIBE, REQUEST_FILE, RECOVER), the counting of the workers' snapshot
// acknowledgements into one SNAPSHOT_COMPLETE event, the requests that tell
// every worker about a pending snapshot, and topic normalisation. Handlers
// and the worker requests run on the command thread;
// on_snapshot_complete_ack runs on worker threads and only queues a
// command. No lock of its own.
#pragma once

#include <cstdint>
#include <string>

#include "Error.h"
#include "private/Command.h"

namespace Tervane {
namespace Quillora {

class ZQConsumerImpl;

class SubscriptionCommands {
public:
    explicit SubscriptionCommands(ZQConsumerImpl& consumer);
    SubscriptionCommands(const SubscriptionCommands&) = delete;
    SubscriptionCommands& operator=(const SubscriptionCommands&) = delete;

    void handle_subscribe(const Command::ptr& cmd);
    void handle_unsubscribe(const Command::ptr& cmd);
    void handle_request_file(const Command::ptr& cmd);
    void handle_recover(const Command::ptr& cmd);
    void handle_snapshot_complete_ack(const Command::ptr& cmd);

    // Worker threads: queues a SNAPSHOT_COMPLETE_ACK command.
    void on_snapshot_complete_ack(const std::string& topic, uint32_t message_count,
                                  const Error& error);
    // Tells every worker to hold updates of the one-time topic until its
    // snapshot completes; nothing when no snapshot is required.
    void subscribe_workers(const std::string& one_time_topic, const std::string& topic,
                           bool snapshot_required);
    // Tells every worker to drop any pending snapshot of the one-time topic.
    void unsubscribe_workers(const std::string& one_time_topic);

    // Upper case, then "|" appended unless already there ("" gives "|").
    static void format_topic(std::string& topic);

private:
    ZQConsumerImpl& m_consumer;
};

}  // namespace Quillora
}  // namespace Tervane
