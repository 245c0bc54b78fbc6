// The subscription book and its snapshot time-out. Index operations run on
// the command thread under m_lock; time-outs on the timer thread under
// TimeoutState::lock only.
#include "private/subscriptions/SubscriptionMap.h"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/uuid/random_generator.hpp>
#include <chrono>

#include "private/channels/Subscriber.h"

namespace Tervane {
namespace Quillora {

// Keeps a book of subscriptions under two keys, topic and one-time topic, beside a
// port-to-subscriber table, and turns a late snapshot into a SnapshotError message. A record
// enters as pending, becomes active or starts waiting for its snapshot once the subscribe is
// confirmed, and leaves both indexes together. The state declared here is shared between the map
// and its timer handlers, so a handler that runs after the map is gone still finds valid memory
// and sees alive as false. Its lock guards the flag, the callback and the id generator, while the
// time-out length is atomic because both sides read it under different locks.
struct SubscriptionMap::TimeoutState {
    std::mutex lock;
    bool alive = true;
    MessageCallback callback;
    std::atomic<uint32_t> timeout_sec{DEFAULT_SNAPSHOT_TIMEOUT_SEC};
    boost::uuids::random_generator uuid_generator;
};

SubscriptionMap::SubscriptionMap(const TimerManager::ptr& timer_manager,
                                 const MessageCallback& callback)
    : m_timer_manager(timer_manager), m_timeout(std::make_shared<TimeoutState>()) {
    m_timeout->callback = callback;
}

// Shuts down in two stages: first cancel the armed waits, then clear alive under the time-out
// lock. Taking that lock waits for a callback in progress, so none runs once the destructor
// returns. The callback must therefore not destroy the map itself, since it would wait on a lock
// its own thread holds.
SubscriptionMap::~SubscriptionMap() {
    std::vector<ArmedWait> armed;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // The list is moved out under m_lock so that the cancels run without holding it.
        armed.swap(m_armed);
    }
    for (const ArmedWait& wait : armed) wait.timer->cancel();
    std::lock_guard<std::mutex> lock(m_timeout->lock);
    m_timeout->alive = false;
}

uint32_t SubscriptionMap::snapshot_timeout_sec() const { return m_timeout->timeout_sec.load(); }

// Affects waits armed afterwards; a timer already running keeps its deadline.
void SubscriptionMap::snapshot_timeout_sec(uint32_t seconds) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_timeout->timeout_sec.store(seconds);
}

void SubscriptionMap::add_subscriber_for_port(const SubscriberPtr& subscriber, uint16_t port) {
    std::lock_guard<std::mutex> lock(m_lock);
    // A second subscriber for the same port replaces the first.
    m_port_to_subscriber[port] = subscriber;
}

SubscriptionMap::SubscriberPtr SubscriptionMap::get_subscriber_for_port(uint16_t port) const {
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_port_to_subscriber.find(port);
    return it == m_port_to_subscriber.end() ? SubscriberPtr() : it->second;
}

// Returns a copy with one entry per port, so a subscriber registered under two ports appears
// twice.
std::vector<SubscriptionMap::SubscriberPtr> SubscriptionMap::get_subscribers() const {
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<SubscriberPtr> out;
    out.reserve(m_port_to_subscriber.size());
    for (const auto& entry : m_port_to_subscriber) out.push_back(entry.second);
    return out;
}

// Builds the record, timer included, before taking m_lock, and discards it if either key is taken.
// Returns false in that case with both indexes unchanged.
bool SubscriptionMap::add_pending_subscription(const SubscriberPtr& subscriber,
                                               const std::string& topic,
                                               const std::string& one_time_topic, uint16_t port,
                                               bool snapshot_requested,
                                               ZQConsumer::DataMode data_mode,
                                               const boost::uuids::uuid& request_id) {
    SubscriptionPtr record = std::make_shared<Subscription>();
    record->topic = topic;
    record->one_time_topic = one_time_topic;
    record->port = port;
    record->snapshot_requested = snapshot_requested;
    record->state = Subscription::PENDING_SUBSCRIBE;
    record->request_id = request_id;
    record->subscriber = subscriber;
    record->snapshot_request.timer = m_timer_manager->create_timer();
    record->data_mode = data_mode;

    std::lock_guard<std::mutex> lock(m_lock);
    // Both keys are tested before either insert, which keeps the indexes in step: a record is in
    // both or in neither.
    if (m_topic_to_subscription.count(topic) || m_ott_to_subscription.count(one_time_topic))
        return false;
    m_topic_to_subscription[topic] = record;
    m_ott_to_subscription[one_time_topic] = record;
    return true;
}

// Moves a confirmed subscription on. Without a snapshot request it becomes ACTIVE at once;
// otherwise it becomes PENDING_SNAPSHOT and its timer starts. Returns false for an unknown topic.
bool SubscriptionMap::complete_subscription(const std::string& topic) {
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_topic_to_subscription.find(topic);
    if (it == m_topic_to_subscription.end()) return false;
    SubscriptionPtr record = it->second;
    // The subscribe request is answered, so its id no longer identifies this record.
    record->request_id = boost::uuids::uuid{};
    if (!record->snapshot_requested) {
        record->state = Subscription::ACTIVE;
        return true;
    }
    record->state = Subscription::PENDING_SNAPSHOT;

    typedef std::chrono::steady_clock Clock;
    const Clock::time_point now = Clock::now();
    const std::chrono::seconds timeout(m_timeout->timeout_sec.load());
    // Compares against the remaining room instead of adding first, because the sum could overflow
    // the clock. With nanosecond ticks the largest setting, 4294967295 seconds, is about 4.29e18
    // ticks and fits in 64 bits, so the comparison itself does not overflow.
    const Clock::time_point deadline =
        timeout > Clock::time_point::max() - now ? Clock::time_point::max() : now + timeout;
    TimerManager::TimerPtr timer = record->snapshot_request.timer;
    timer->expires_at(deadline);
    std::shared_ptr<TimeoutState> state = m_timeout;
    // Set by the handler on entry, for cancelled waits too, so that the map can tell finished
    // waits from running ones without touching the timer.
    auto over = std::make_shared<std::atomic<bool>>(false);
    timer->async_wait(
        [state, over, ott = record->one_time_topic](const boost::system::error_code& error) {
            over->store(true);
            deliver_timeout(state, ott, error);
        });
    // Drops finished waits whenever a new one is armed, so the list does not grow with every
    // snapshot ever requested.
    m_armed.erase(std::remove_if(m_armed.begin(), m_armed.end(),
                                 [](const ArmedWait& wait) { return wait.over->load(); }),
                  m_armed.end());
    m_armed.push_back(ArmedWait{timer, over});
    return true;
}

// Reuses request_id for the unsubscribe request. The record stays in both indexes until
// remove_subscription.
bool SubscriptionMap::set_pending_unsubscribe(const std::string& topic,
                                              const boost::uuids::uuid& request_id) {
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_topic_to_subscription.find(topic);
    if (it == m_topic_to_subscription.end()) return false;
    it->second->state = Subscription::PENDING_UNSUBSCRIBE;
    it->second->request_id = request_id;
    return true;
}

bool SubscriptionMap::remove_subscription(const std::string& topic) {
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_topic_to_subscription.find(topic);
    if (it == m_topic_to_subscription.end()) return false;
    // Holds the record while both indexes let go of it; its one-time topic is still needed for the
    // first erase.
    SubscriptionPtr record = it->second;
    if (record->snapshot_request.timer) record->snapshot_request.timer->cancel();
    m_ott_to_subscription.erase(record->one_time_topic);
    m_topic_to_subscription.erase(it);
    return true;
}

bool SubscriptionMap::has_subscription(const std::string& topic) const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_topic_to_subscription.count(topic) != 0;
}

// Two topics overlap when one is a prefix of the other, equality included, and the key found is
// returned with true. The match is by character, not by topic level: "ab" overlaps "abc",
// whichever of the two is already in the book. An empty topic overlaps any entry.
std::pair<bool, std::string> SubscriptionMap::has_overlapping_subscription(
    const std::string& topic) const {
    std::lock_guard<std::mutex> lock(m_lock);
    for (const auto& entry : m_topic_to_subscription) {
        const std::string& key = entry.first;
        if (key.compare(0, topic.size(), topic) == 0 || topic.compare(0, key.size(), key) == 0)
            return std::make_pair(true, key);
    }
    return std::make_pair(false, std::string());
}

SubscriptionMap::SubscriptionPtr SubscriptionMap::get_subscription(const std::string& topic) const {
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_topic_to_subscription.find(topic);
    return it == m_topic_to_subscription.end() ? SubscriptionPtr() : it->second;
}

SubscriptionMap::SubscriptionPtr SubscriptionMap::get_subscription_from_ott(
    const std::string& one_time_topic) const {
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_ott_to_subscription.find(one_time_topic);
    return it == m_ott_to_subscription.end() ? SubscriptionPtr() : it->second;
}

// Scans the book, as there is no index by request id.
SubscriptionMap::SubscriptionPtr SubscriptionMap::get_pending_subscription(
    const boost::uuids::uuid& request_id) const {
    std::lock_guard<std::mutex> lock(m_lock);
    for (const auto& entry : m_topic_to_subscription) {
        const SubscriptionPtr& record = entry.second;
        // The state test matters because a PENDING_UNSUBSCRIBE record carries a request id as
        // well.
        if (record->state == Subscription::PENDING_SUBSCRIBE && record->request_id == request_id)
            return record;
    }
    return SubscriptionPtr();
}

// The vector is a copy but the records are shared, so later state changes show through it.
std::vector<SubscriptionMap::SubscriptionPtr> SubscriptionMap::get_subscriptions() const {
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<SubscriptionPtr> out;
    out.reserve(m_topic_to_subscription.size());
    for (const auto& entry : m_topic_to_subscription) out.push_back(entry.second);
    return out;
}

// Empties the two subscription indexes; the port table stays as it is.
void SubscriptionMap::clear() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_topic_to_subscription.clear();
    m_ott_to_subscription.clear();
}

// Takes the same path as an expired timer; subscription must not be null.
void SubscriptionMap::on_snapshot_timeout(const SubscriptionPtr& subscription,
                                          const boost::system::error_code& error) {
    deliver_timeout(m_timeout, subscription->one_time_topic, error);
}

std::string SubscriptionMap::timeout_text(uint32_t seconds) {
    return "Snapshot request timed out: Did not receive SNAPSHOT_COMPLETE after " +
           std::to_string(seconds) + " seconds";
}

void SubscriptionMap::deliver_timeout(const std::shared_ptr<TimeoutState>& state,
                                      const std::string& one_time_topic,
                                      const boost::system::error_code& error) {
    // A cancelled wait is not a time-out. Any other code, success included, goes on to deliver the
    // message.
    if (error == boost::asio::error::operation_aborted) return;
    // Held through the callback, which is what lets the destructor wait for it. The callback must
    // not lead back into this function on the same thread, as the mutex is not recursive.
    std::lock_guard<std::mutex> lock(state->lock);
    if (!state->alive || !state->callback) return;
    const boost::uuids::uuid id = state->uuid_generator();
    std::shared_ptr<ServerMessages::ServerMessage> message =
        std::make_shared<ServerMessages::SnapshotError>(id, one_time_topic,
                                                        timeout_text(state->timeout_sec.load()));
    state->callback(message);
}

}  // namespace Quillora
}  // namespace Tervane
