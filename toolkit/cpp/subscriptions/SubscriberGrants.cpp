// The grant side of server message handling, on the command thread: the
// subscriber of a newly granted broadcast port, and giving a granted
// subscription up when no request waits for it any more (its SUBSCRIBE
// timed out), with the server's later answers for it ignored. Must not run
// on any other thread: it uses the command thread's component socket.
#include <mutex>
#include <string>
#include <vector>

#include "private/channels/Subscriber.h"
#include "private/channels/Worker.h"
#include "private/session/ConnectionInfo.h"
#include "private/subscriptions/ServerMessageHandler.h"
#include "private/subscriptions/SubscriptionCommands.h"
#include "private/subscriptions/SubscriptionMap.h"
#include "vorn/log/vorn_Logger.h"

namespace Tervane {
namespace Quillora {

void ServerMessageHandler::on_subscribe_timeout(const boost::uuids::uuid& request_id) {
    SubscriptionMap::SubscriptionPtr subscription =
        m_parts.subscription_map.get_pending_subscription(request_id);
    if (subscription) drop_subscription(subscription, "its SUBSCRIBE timed out");
}

void ServerMessageHandler::drop_subscription(const SubscriptionMap::SubscriptionPtr& subscription,
                                             const std::string& reason) {
    const std::string& ott = subscription->one_time_topic;
    // A failure is logged by the subscriber's request; the grant then stays
    // at the server, but nothing here waits for its answers.
    const Error unsubscribed =
        subscription->subscriber->unsubscribe(m_parts.component_sock, ott, subscription->port);
    if (unsubscribed == Error::NoError) m_dropped.emplace(ott, 0u);
    m_subscriptions.unsubscribe_workers(ott);
    m_parts.subscription_map.remove_subscription(subscription->topic);
    VORN_WARN("Dropped the subscription to " << subscription->topic << " (" << ott
                                             << "): " << reason);
}

bool ServerMessageHandler::ignore_dropped(const std::string& one_time_topic, unsigned seen) {
    const auto entry = m_dropped.find(one_time_topic);
    if (entry == m_dropped.end()) return false;
    VORN_INFO("Ignoring a response for " << one_time_topic << ", whose subscription was dropped");
    entry->second |= seen;
    if (entry->second == (DROPPED_SUBSCRIBED | DROPPED_UNSUBSCRIBED)) m_dropped.erase(entry);
    return true;
}

void ServerMessageHandler::expect_closing_answers(const boost::uuids::uuid& logout_id,
                                                  const std::vector<std::string>& one_time_topics) {
    if (logout_id != ServerMessages::NIL_UUID) m_closing_logouts.insert(logout_id);
    // The SUBSCRIBE was answered long ago: only the UNSUBSCRIBE's answer is to come.
    for (const std::string& ott : one_time_topics) m_dropped[ott] = DROPPED_SUBSCRIBED;
}

void ServerMessageHandler::forget_closing_answers() {
    m_closing_logouts.clear();
    m_dropped.clear();
}

std::shared_ptr<Subscriber> ServerMessageHandler::create_new_subscriber(uint16_t port) {
    const int id = m_parts.hooks.take_next_id();
    const std::vector<std::shared_ptr<Worker>>& workers = m_parts.workers;
    auto subscriber =
        std::make_shared<Subscriber>(m_parts.hooks.connection_change_callback(id), id, port,
                                     static_cast<unsigned>(workers.size()), m_parts.high_watermark,
                                     m_parts.factories, m_parts.latency_tracker);
    const Error started = subscriber->start();
    if (started != Error::NoError) {
        VORN_ERROR("Unable to start new subscriber for port " << port << ": "
                                                              << started.description());
        return nullptr;
    }
    const qdx::ISocket::ptr& sock = m_parts.component_sock;
    for (const std::shared_ptr<Worker>& worker : workers)
        worker->connect(sock, subscriber->pub_address());
    ConnectionInfo& info = m_parts.conn_info;
    if (info.connected()) {
        std::string host;
        {
            std::lock_guard<std::mutex> lock(info.m_lock);
            host = info.m_broadcast_host;
        }
        const Error connected = subscriber->connect(sock, host);
        if (connected != Error::NoError) {
            VORN_ERROR("Unable to connect new subscriber for port " << port << ": "
                                                                    << connected.description());
            subscriber->stop();
            return nullptr;
        }
    }
    // The consumer takes it out again when it stops its components.
    Command::s_callback_threads.add(subscriber->thread_id());
    m_parts.subscription_map.add_subscriber_for_port(subscriber, port);
    VORN_INFO("Created new subscriber on port " << port);
    return subscriber;
}

}  // namespace Quillora
}  // namespace Tervane
