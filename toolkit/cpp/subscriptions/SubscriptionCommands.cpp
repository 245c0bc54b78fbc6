// The subscription handlers and snapshot bookkeeping; everything but
// on_snapshot_complete_ack runs on the command thread.
#include "private/subscriptions/SubscriptionCommands.h"

#include <boost/any.hpp>
#include <cctype>
#include <ctime>
#include <memory>
#include <sstream>
#include <vector>

#include "ZQConsumer.h"
#include "private/channels/ControlChannel.h"
#include "private/channels/Subscriber.h"
#include "private/channels/Worker.h"
#include "private/engine/CommandEngine.h"
#include "private/engine/ConsumerSettings.h"
#include "private/messages/JsonMessages.h"
#include "private/session/ConnectionInfo.h"
#include "private/subscriptions/SubscriptionMap.h"
#include "vorn/log/vorn_Logger.h"

namespace Tervane {
namespace Quillora {

namespace {

// Integral values written into results as "%d" / "%u".
std::string num_text(long long value) { return std::to_string(value); }

// Turns an exception thrown by arg into a ZQ_E_INVAL error that names the handler, so a badly
// built command is answered with an error and the exception does not escape the handler.
Error bad_argument(const char* handler, const std::exception& e) {
    return Error(Error::ZQ_E_INVAL, std::string("Bad argument to ") + handler + ": " + e.what());
}

// Reads one positional argument of a command. A missing index makes at() throw std::out_of_range
// and a wrong type makes any_cast throw bad_any_cast; both derive from std::exception, which is
// what the handlers catch. any_cast converts nothing: an int stored where uint32_t or time_t is
// read fails, so whoever fills m_args must store the exact type.
template <typename T>
T arg(const Command::ptr& cmd, size_t index) {
    return boost::any_cast<T>(cmd->m_args.at(index));
}

}  // namespace

SubscriptionCommands::SubscriptionCommands(const SubscriptionParts& parts) : m_parts(parts) {}

// Checks the request locally, then sends it over the control channel. No entry is added to the
// subscription map here; m_error only reflects the local checks and the sending.
void SubscriptionCommands::handle_subscribe(const Command::ptr& cmd) {
    std::string topic;
    ZQConsumer::SnapshotMode snapshot_mode;
    ZQConsumer::DataMode data_mode;
    try {
        topic = arg<std::string>(cmd, 0);
        snapshot_mode = arg<ZQConsumer::SnapshotMode>(cmd, 1);
        data_mode = arg<ZQConsumer::DataMode>(cmd, 2);
    } catch (const std::exception& e) {
        cmd->m_error = bad_argument("handle_subscribe", e);
        return;
    }
    // Must come before the overlap check and the request, so that the map, the server and the
    // caller's results all see the same spelling of the topic.
    format_topic(topic);
    cmd->m_results["Topic"] = topic;
    cmd->m_results["SnapshotMode"] = num_text(snapshot_mode);
    cmd->m_results["DataMode"] = num_text(data_mode);

    // The first member tells whether there is a conflict, the second names the existing topic,
    // which the error passes on so the caller knows what to unsubscribe. The results are already
    // filled in, so a refused command carries them too.
    const std::pair<bool, std::string> overlap =
        m_parts.subscription_map.has_overlapping_subscription(topic);
    if (overlap.first) {
        cmd->m_error =
            Error(Error::ZQ_E_INVAL, "Unable to have overlapping subscriptions, unsubscribe from " +
                                         overlap.second + " before subscribing to " + topic);
        return;
    }
    send_when_logged_in(cmd, JsonMessages::SubscribeRequest(topic, snapshot_mode, data_mode),
                        "Must be logged in before subscribing");
}

// Unlike subscribing, this goes out through the subscriber that holds the subscription, using its
// one-time topic and port, not through the control channel.
void SubscriptionCommands::handle_unsubscribe(const Command::ptr& cmd) {
    std::string topic;
    try {
        topic = arg<std::string>(cmd, 0);
    } catch (const std::exception& e) {
        cmd->m_error = bad_argument("handle_unsubscribe", e);
        return;
    }
    format_topic(topic);
    cmd->m_results["Topic"] = topic;

    SubscriptionMap& map = m_parts.subscription_map;
    SubscriptionMap::SubscriptionPtr subscription = map.get_subscription(topic);
    if (!subscription) {
        cmd->m_error = Error(Error::ZQ_E_INVAL,
                             "Cannot unsubscribe from " + topic + ": topic is not subscribed");
        return;
    }
    cmd->m_error = subscription->subscriber->unsubscribe(
        m_parts.component_sock, subscription->one_time_topic, subscription->port);
    // Recorded only after a successful send, under the command's id. On failure the subscription
    // is not marked as pending, and in either case it is not removed from the map here.
    if (cmd->m_error == Error::NoError) map.set_pending_unsubscribe(topic, cmd->m_id);
}

void SubscriptionCommands::handle_request_file(const Command::ptr& cmd) {
    std::string filename;
    try {
        filename = arg<std::string>(cmd, 0);
    } catch (const std::exception& e) {
        cmd->m_error = bad_argument("handle_request_file", e);
        return;
    }
    cmd->m_results["Filename"] = filename;
    send_when_logged_in(cmd, JsonMessages::ConfigurationRequest(filename),
                        "Must be logged in before requesting a file");
}

// Arguments are topic, begin, end and data mode, in that order; both times have to be stored as
// time_t or the cast in arg throws.
void SubscriptionCommands::handle_recover(const Command::ptr& cmd) {
    std::string topic;
    time_t begin = 0;
    time_t end = 0;
    ZQConsumer::DataMode data_mode;
    try {
        topic = arg<std::string>(cmd, 0);
        begin = arg<time_t>(cmd, 1);
        end = arg<time_t>(cmd, 2);
        data_mode = arg<ZQConsumer::DataMode>(cmd, 3);
    } catch (const std::exception& e) {
        cmd->m_error = bad_argument("handle_recover", e);
        return;
    }
    send_when_logged_in(cmd, JsonMessages::TimeRecoveryRequest(topic, begin, end, data_mode),
                        "Must be logged in before issuing recover request");
}

// Shared last step of the subscribe, file and recover handlers. Without a login nothing is sent
// and the refusal text becomes the command's error.
void SubscriptionCommands::send_when_logged_in(const Command::ptr& cmd,
                                               const JsonMessages::JsonMessage& request,
                                               const char* refusal) {
    ConnectionInfo& info = m_parts.conn_info;
    if (!info.logged_in()) {
        cmd->m_error = Error(Error::ZQ_E_INVAL, refusal);
        return;
    }
    cmd->m_error = m_parts.control_channel->encrypted_request(m_parts.component_sock, cmd->m_id,
                                                              request, info.m_cryptor);
}

// Runs once for each ack queued by on_snapshot_complete_ack. Acks are added up in the
// subscription's snapshot request, and the one that completes the count is itself turned into the
// SNAPSHOT_COMPLETE result.
void SubscriptionCommands::handle_snapshot_complete_ack(const Command::ptr& cmd) {
    std::string topic;
    uint32_t message_count = 0;
    Error error;
    try {
        topic = arg<std::string>(cmd, 0);
        message_count = arg<uint32_t>(cmd, 1);
        error = arg<Error>(cmd, 2);
    } catch (const std::exception& e) {
        cmd->m_error = bad_argument("handle_snapshot_complete_ack", e);
        return;
    }
    // The topic is looked up as it arrives, without format_topic, so the ack has to carry the form
    // the map is keyed by.
    SubscriptionMap::SubscriptionPtr subscription =
        m_parts.subscription_map.get_subscription(topic);
    if (!subscription) {
        cmd->m_error =
            Error(Error::ZQ_E_INVAL, "Recevied snapshot complete ack for topic " + topic +
                                         ", but no subscription exists for that topic");
        return;
    }
    SnapshotRequest& request = subscription->snapshot_request;
    if (!count_ack(request, message_count, error, m_parts.workers.size())) return;
    // The timer may be unset. It is cancelled before the state is checked, so this also happens
    // when the outcome was already reported.
    if (request.timer) request.timer->cancel();
    if (subscription->state != Subscription::PENDING_SNAPSHOT) {
        // A snapshot error or the time-out has already been reported.
        cmd->m_suppress_response = true;
        return;
    }
    // Leaving PENDING_SNAPSHOT also guards against surplus acks: count_ack returns true for those
    // as well, and the state check above then suppresses them.
    subscription->state = Subscription::ACTIVE;
    cmd->m_type = Command::SNAPSHOT_COMPLETE;
    cmd->m_error = snapshot_outcome(request, subscription->topic, subscription->one_time_topic);
    cmd->m_results["Topic"] = subscription->topic;
    cmd->m_results["SnapshotCount"] = num_text(request.total_count);
}

// Adds one ack to the running totals and returns true once there are at least as many acks as
// workers. With 3 workers the first two calls return false and the third true. An ack that carries
// an error still counts, so a failing worker does not hold up completion.
bool SubscriptionCommands::count_ack(SnapshotRequest& request, uint32_t message_count,
                                     const Error& error, size_t worker_count) {
    ++request.acks_received;
    request.total_count += message_count;
    if (error != Error::NoError) request.errors.push_back(error);
    return request.acks_received >= worker_count;
}

// Compares the summed count with the expected one and merges all errors into one. With 100
// expected, acks of 40 and 60 give NoError if no worker reported an error; 40 and 50 add a
// ZQ_E_PROTOCOL error for 90 received. The mismatch is appended to the request's own error list,
// so calling this twice would list it twice.
Error SubscriptionCommands::snapshot_outcome(SnapshotRequest& request, const std::string& topic,
                                             const std::string& one_time_topic) {
    if (request.total_count != request.expected_count) {
        request.errors.push_back(Error(
            Error::ZQ_E_PROTOCOL, "Received " + num_text(request.total_count) + " snapshots for " +
                                      topic + " (" + one_time_topic + "), but was expecting " +
                                      num_text(request.expected_count)));
    }
    if (request.errors.empty()) {
        VORN_INFO("Received all " << request.total_count << " snapshots for " << topic << " ("
                                  << one_time_topic << ")");
        return Error::NoError;
    }
    std::string description;
    for (size_t i = 0; i < request.errors.size(); ++i) {
        if (i > 0) description += "; ";
        description += request.errors[i].description();
    }
    // The code comes from the first error recorded, so a worker's error takes precedence over the
    // count mismatch, which is appended last; the description joins them all with "; ".
    return Error(request.errors.front().code(), description);
}

// May be called off the command thread, so it leaves the subscription alone and only queues a
// command; the counting is then done by handle_snapshot_complete_ack.
void SubscriptionCommands::on_snapshot_complete_ack(const std::string& topic,
                                                    uint32_t message_count, const Error& error) {
    Command::ptr cmd = std::make_shared<Command>();
    // The order and exact types of these arguments must match what handle_snapshot_complete_ack
    // reads: std::string, uint32_t, Error.
    cmd->init(Command::SNAPSHOT_COMPLETE_ACK, {topic, message_count, error}, true,
              m_parts.timer_manager, m_parts.settings.timeout_sec(),
              m_parts.settings.get_event_handler());
    m_parts.engine.enqueue(cmd);
}

// Does nothing when no snapshot is required. A worker that fails is logged and the loop goes on,
// so the caller is not told and the other workers are still set up.
void SubscriptionCommands::subscribe_workers(const std::string& one_time_topic,
                                             const std::string& topic, bool snapshot_required) {
    const uint32_t queue_max = m_parts.settings.max_snapshot_queue_size();
    if (!snapshot_required) return;
    const std::vector<std::shared_ptr<Worker>>& workers = m_parts.workers;
    for (size_t i = 0; i < workers.size(); ++i) {
        const Error error =
            workers[i]->set_pending_snap(m_parts.component_sock, one_time_topic, topic, queue_max);
        if (error != Error::NoError) {
            VORN_ERROR("Could not set pending snapshots for topic "
                       << one_time_topic << " (" << topic << ") on worker " << i << ": "
                       << error.description());
        }
    }
}

// Counterpart of subscribe_workers, also used when a granted subscription is dropped. It needs
// only the one-time topic, and a failure on one worker does not keep the rest from being cleared.
void SubscriptionCommands::unsubscribe_workers(const std::string& one_time_topic) {
    const std::vector<std::shared_ptr<Worker>>& workers = m_parts.workers;
    for (size_t i = 0; i < workers.size(); ++i) {
        const Error error = workers[i]->unset_pending_snap(m_parts.component_sock, one_time_topic);
        if (error != Error::NoError) {
            VORN_ERROR("Could not unset pending snapshots for topic "
                       << one_time_topic << " on worker " << i << ": " << error.description());
        }
    }
}

// Goes to every worker, in line with count_ack, which waits for as many acks as there are workers.
void SubscriptionCommands::complete_workers(const std::string& one_time_topic) {
    for (const std::shared_ptr<Worker>& worker : m_parts.workers)
        worker->snapshot_complete(m_parts.component_sock, one_time_topic);
}

// Upper-cases the topic in place and makes it end in '|': "ibm" becomes "IBM|", "IBM|" stays as it
// is, and an empty topic becomes "|". Applying it twice changes nothing more.
void SubscriptionCommands::format_topic(std::string& topic) {
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF, which a plain char can hold for non-ASCII bytes.
    for (char& c : topic) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (topic.empty() || topic.back() != '|') topic += '|';
}

}  // namespace Quillora
}  // namespace Tervane
