// SubscriptionCommands: the consumer's data-request handlers (SUBSCRIBE,
// UNSUBSCRIBE, REQUEST_FILE, RECOVER), the counting of the workers' snapshot
// acknowledgements into one SNAPSHOT_COMPLETE event, the requests that tell
// every worker about a pending snapshot, and topic normalisation. Handlers
// and the worker requests run on the command thread;
// on_snapshot_complete_ack runs on worker threads and only queues a
// command. No lock of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "Error.h"
#include "private/engine/Command.h"
#include "private/messages/JsonMessages.h"
#include "private/subscriptions/SubscriptionParts.h"

namespace Tervane {
namespace Quillora {

struct SnapshotRequest;

class SubscriptionCommands {
public:
    explicit SubscriptionCommands(const SubscriptionParts& parts);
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
    // Tells every worker that the snapshot of the one-time topic is over
    // (results ignored: each worker acknowledges on its own).
    void complete_workers(const std::string& one_time_topic);

    // Upper case, then "|" appended unless already there ("" gives "|").
    static void format_topic(std::string& topic);

    // Counts one worker's acknowledgement into the record; true once every
    // one of `worker_count` workers has acknowledged.
    static bool count_ack(SnapshotRequest& request, uint32_t message_count, const Error& error,
                          size_t worker_count);
    // The outcome of a finished snapshot: no error, or the code of the first
    // collected error with every description joined by "; " (a total that
    // differs from the announced count adds a ZQ_E_PROTOCOL entry).
    static Error snapshot_outcome(SnapshotRequest& request, const std::string& topic,
                                  const std::string& one_time_topic);

private:
    // Sends the command's request on the control channel under its id, or
    // fails it with ZQ_E_INVAL `refusal` when not logged in.
    void send_when_logged_in(const Command::ptr& cmd, const JsonMessages::JsonMessage& request,
                             const char* refusal);

    SubscriptionParts m_parts;
};

}  // namespace Quillora
}  // namespace Tervane
