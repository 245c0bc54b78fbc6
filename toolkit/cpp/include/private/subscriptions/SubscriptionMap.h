// SubscriptionMap: the consumer's book of subscriptions: one shared record
// per normalised topic (also indexed by its one-time topic), one shared
// subscriber per broadcast port, and the snapshot time-out, which feeds a
// SNAPSHOT_ERROR server message into the consumer's server-message callback.
// m_lock guards the indexes; it is never held while calling out. Time-outs
// run on the timer manager's thread under the time-out state's own lock, so
// none reaches the callback once the map is destroyed. A wait's completion
// holds neither its record nor its timer (the map keeps those): a timer keeps
// the timer service alive, so a completion still queued when the service
// stops would otherwise keep its record, subscriber and the service in a
// cycle. Logs nothing.
#pragma once

#include <atomic>
#include <boost/system/error_code.hpp>
#include <boost/uuid/uuid.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Error.h"
#include "ZQConsumer.h"
#include "private/messages/ServerMessages.h"
#include "private/timers/TimerManager.h"

namespace Tervane {
namespace Quillora {

class Subscriber;

// Progress of one subscription's snapshot; changed on the command thread.
struct SnapshotRequest {
    std::vector<Error> errors;
    TimerManager::TimerPtr timer;
    size_t acks_received = 0;
    size_t snapshot_completes_received = 0;
    uint32_t total_count = 0;
    uint32_t expected_count = 0;
};

struct Subscription {
    enum State : int32_t {
        PENDING_SUBSCRIBE = 0,
        PENDING_SNAPSHOT = 1,
        ACTIVE = 2,
        PENDING_UNSUBSCRIBE = 3,
    };

    std::string topic;
    std::string one_time_topic;
    uint16_t port = 0;
    bool snapshot_requested = false;
    State state = PENDING_SUBSCRIBE;
    boost::uuids::uuid request_id{};
    std::shared_ptr<Subscriber> subscriber;
    SnapshotRequest snapshot_request;
    ZQConsumer::DataMode data_mode = ZQConsumer::LIVE;
};

class SubscriptionMap {
public:
    typedef std::shared_ptr<Subscription> SubscriptionPtr;
    typedef std::shared_ptr<Subscriber> SubscriberPtr;
    typedef std::function<void(const std::shared_ptr<ServerMessages::ServerMessage>&)>
        MessageCallback;

    static constexpr uint32_t DEFAULT_SNAPSHOT_TIMEOUT_SEC = 180;

    SubscriptionMap(const TimerManager::ptr& timer_manager, const MessageCallback& callback);
    // Cancels every armed snapshot timer and waits out a time-out being
    // delivered; none is delivered afterwards.
    ~SubscriptionMap();
    SubscriptionMap(const SubscriptionMap&) = delete;
    SubscriptionMap& operator=(const SubscriptionMap&) = delete;

    uint32_t snapshot_timeout_sec() const;
    void snapshot_timeout_sec(uint32_t seconds);

    void add_subscriber_for_port(const SubscriberPtr& subscriber, uint16_t port);
    SubscriberPtr get_subscriber_for_port(uint16_t port) const;
    std::vector<SubscriberPtr> get_subscribers() const;

    // False, changing nothing, when the topic or the one-time topic is known.
    bool add_pending_subscription(const SubscriberPtr& subscriber, const std::string& topic,
                                  const std::string& one_time_topic, uint16_t port,
                                  bool snapshot_requested, ZQConsumer::DataMode data_mode,
                                  const boost::uuids::uuid& request_id);
    // PENDING_SNAPSHOT (timer armed) or ACTIVE; nil request id.
    bool complete_subscription(const std::string& topic);
    bool set_pending_unsubscribe(const std::string& topic, const boost::uuids::uuid& request_id);
    // Cancels the record's timer and drops both index entries.
    bool remove_subscription(const std::string& topic);
    bool has_subscription(const std::string& topic) const;
    // The first stored topic, ascending, that is a prefix of `topic` or has
    // `topic` as a prefix.
    std::pair<bool, std::string> has_overlapping_subscription(const std::string& topic) const;
    SubscriptionPtr get_subscription(const std::string& topic) const;
    SubscriptionPtr get_subscription_from_ott(const std::string& one_time_topic) const;
    // The PENDING_SUBSCRIBE record granted to the subscribe request with
    // that id, or an empty pointer.
    SubscriptionPtr get_pending_subscription(const boost::uuids::uuid& request_id) const;
    std::vector<SubscriptionPtr> get_subscriptions() const;
    // Empties both subscription indexes; subscribers and armed timers stay.
    void clear();

    // The timer's completion: nothing when cancelled, else a SNAPSHOT_ERROR
    // for the record's one-time topic to the callback.
    void on_snapshot_timeout(const SubscriptionPtr& subscription,
                             const boost::system::error_code& error);

    static std::string timeout_text(uint32_t seconds);

private:
    // What a pending time-out needs, shared with the waits so that a wait
    // finishing after the map is gone finds `alive` false.
    struct TimeoutState;  // in the source: it holds Boost.Random's generator
    static void deliver_timeout(const std::shared_ptr<TimeoutState>& state,
                                const std::string& one_time_topic,
                                const boost::system::error_code& error);

    // A snapshot wait armed by complete_subscription; `over` is set by its
    // completion, whatever the outcome.
    struct ArmedWait {
        TimerManager::TimerPtr timer;
        std::shared_ptr<std::atomic<bool>> over;
    };

    std::map<std::string, SubscriptionPtr> m_topic_to_subscription;
    std::map<std::string, SubscriptionPtr> m_ott_to_subscription;
    std::map<uint16_t, SubscriberPtr> m_port_to_subscriber;
    mutable std::mutex m_lock;
    TimerManager::ptr m_timer_manager;
    std::shared_ptr<TimeoutState> m_timeout;
    // The waits armed by complete_subscription (those over are dropped at
    // the next arming): keeps the timer of a record that clear() dropped
    // running, and lets the destructor cancel every wait.
    std::vector<ArmedWait> m_armed;
};

}  // namespace Quillora
}  // namespace Tervane
