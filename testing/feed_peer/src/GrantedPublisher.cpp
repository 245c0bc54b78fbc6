// Subscription handling of the peer's XPUB endpoints, and what the broadcast
// and recovery endpoints send once a client has subscribed.
#include "feed_peer/GrantedPublisher.h"

#include <algorithm>

#include "feed_peer/ControlServer.h"
#include "vorn/log/vorn_Logger.h"

namespace feed_peer {

// Both socket options are set before the bind, because ZeroMQ applies a high-water mark only to
// connections set up after it. The return value is the port that bind_loopback reports.
std::uint16_t GrantedPublisher::open(zmq::context_t& context, std::uint16_t port,
                                     int high_water_mark) {
    m_socket = std::make_unique<zmq::socket_t>(context, zmq::socket_type::xpub);
    // In manual mode a client's subscription message has no effect by itself. It counts only once
    // subscribe_client sets the option, which lets on_readable turn away topics without a grant.
    m_socket->set(zmq::sockopt::xpub_manual, 1);
    m_socket->set(zmq::sockopt::sndhwm, high_water_mark);
    m_port = bind_loopback(*m_socket, port);
    return m_port;
}

// Drains the socket, handling message after message until receive_frames comes back empty, so one
// wake-up can cover several queued subscriptions.
void GrantedPublisher::on_readable() {
    for (;;) {
        Frames message = receive_frames(*m_socket);
        if (message.empty()) return;
        const std::string& frame = message.front();
        // Byte 0: 1 subscribe, 0 unsubscribe; then the topic. Anything else,
        // and topics that are no granted one-time topic (the socket's own
        // unsubscriptions of a closed client among them), is ignored.
        if (frame.empty() || (frame[0] != 0 && frame[0] != 1)) continue;
        const std::string ott = frame.substr(1);
        auto it = m_grants.find(ott);
        if (it == m_grants.end()) continue;
        if (frame[0] == 1) {
            subscribe_client(ott);
            // The flag is read before it is set, so the handler can tell the first subscription of
            // a grant from a repeated one.
            const bool first = !it->second.confirmed;
            it->second.confirmed = true;
            on_subscribed(ott, it->second, first);
        } else {
            unsubscribe_client(ott);
            // The grant is copied because erase invalidates the iterator, and the handler still
            // needs the topic and connection. By the time on_unsubscribed runs, find_grant no
            // longer knows this topic.
            const Grant grant = it->second;
            m_grants.erase(it);
            on_unsubscribed(ott, grant);
        }
    }
}

// Returns false before open() has created the socket.
bool GrantedPublisher::publish(const Frames& frames) {
    return m_socket && send_frames(*m_socket, frames);
}

// In manual mode ZeroMQ applies the option to the client whose subscription message was read last.
// Call it only while that message is being handled, before the next receive; otherwise another
// client gets the prefix.
void GrantedPublisher::subscribe_client(const std::string& prefix) {
    m_socket->set(zmq::sockopt::subscribe, prefix);
}

void GrantedPublisher::unsubscribe_client(const std::string& prefix) {
    m_socket->set(zmq::sockopt::unsubscribe, prefix);
}

// The pointer leads into m_grants and must not outlive the entry. Delayed tasks therefore capture
// the one-time topic and look the grant up again when they run.
const Grant* GrantedPublisher::find_grant(const std::string& ott) const {
    auto it = m_grants.find(ott);
    return it == m_grants.end() ? nullptr : &it->second;
}

// The client ends up with two prefixes: the one-time topic, set by on_readable, which snapshot
// messages start with, and the plain topic added here, which streaming updates start with.
void BroadcastServer::on_subscribed(const std::string& ott, Grant& grant, bool first) {
    subscribe_client(grant.topic);
    if (!first) return;  // a client back after a lost connection: data only
    const Frames answer = subscription_answer(ControlType::SUBSCRIBE_RESPONSE, ott, CODE_OK,
                                              "SUBSCRIBE_SUCCESS", grant.topic);
    const std::chrono::milliseconds delay = m_shared.knobs.get().subscribe_response_delay;
    if (delay.count() > 0) {
        // The task gets its own copies of connection and answer, as the grant may be erased before
        // the delay is over. The answer is then sent all the same.
        const std::string connection = grant.connection;
        m_shared.tasks.post(
            delay, [this, connection, answer] { m_shared.control->send_to(connection, answer); });
    } else {
        m_shared.control->send_to(grant.connection, answer);
    }
    if (grant.snapshot)
        m_shared.tasks.post(m_shared.settings.data_delay, [this, ott] { send_snapshot(ott); });
}

// on_readable has already removed the one-time topic, so only the plain topic added in
// on_subscribed is left to take away.
void BroadcastServer::on_unsubscribed(const std::string& ott, const Grant& grant) {
    unsubscribe_client(grant.topic);
    m_shared.control->send_to(grant.connection,
                              subscription_answer(ControlType::UNSUBSCRIBE_RESPONSE, ott, CODE_OK,
                                                  "UNSUBSCRIBE_SUCCESS", grant.topic));
}

void BroadcastServer::send_snapshot(const std::string& ott) {
    const Grant* grant = find_grant(ott);
    if (grant == nullptr) return;  // unsubscribed meanwhile
    const BusFailures failures = m_shared.knobs.get();
    // A configured error takes the place of the whole snapshot: neither updates nor a completion
    // message follow.
    if (!failures.snapshot_error.empty()) {
        publish(snapshot_error(ott, now_ns(), grant->request_id, failures.snapshot_error));
        return;
    }
    std::uint32_t count = 0;
    for (std::size_t i : m_shared.market.matching(grant->topic)) {
        const Instrument& instrument = m_shared.market.instrument(i);
        // With OWN_PORT every matching instrument is sent; otherwise only those whose product
        // belongs to this server's index. Skipped ones are not counted: of 5 matches with 2 on
        // another index, the completion message announces 3.
        if (m_index != OWN_PORT && m_shared.broadcast_index(instrument.product_code) != m_index)
            continue;
        publish(snapshot_update(ott, instrument.topic(), now_ns(), grant->request_id,
                                m_shared.market.snapshot_payload(i)));
        ++count;
    }
    if (!failures.withhold_snapshot_complete)
        publish(snapshot_complete(ott, now_ns(), grant->request_id, count));
}

void RecoveryServer::on_subscribed(const std::string& ott, Grant& grant, bool first) {
    // A repeated subscription gets neither a second answer nor a second run of records.
    if (!first) return;
    m_shared.control->send_to(grant.connection, recovery_answer(grant.request_id, CODE_OK,
                                                                "RECOVERY_SUCCESS", grant.topic));
    m_shared.tasks.post(m_shared.settings.data_delay, [this, ott] { send_records(ott); });
}

void RecoveryServer::send_records(const std::string& ott) {
    const Grant* grant = find_grant(ott);
    if (grant == nullptr) return;
    const std::uint32_t per_instrument = m_shared.settings.recovery_records_per_instrument;
    const std::int64_t start = grant->start_ns;
    // A window that ends before it starts counts as length 0 instead of producing times before
    // start_ns.
    const std::int64_t span = std::max<std::int64_t>(grant->end_ns - start, 0);
    std::uint32_t count = 0;
    for (std::size_t i : m_shared.market.matching(grant->topic)) {
        const std::string topic = m_shared.market.instrument(i).topic();
        for (std::uint32_t k = 0; k < per_instrument; ++k) {
            // Spread evenly inside the window, never on its edges.
            const std::int64_t genesis =
                start + static_cast<std::int64_t>(static_cast<double>(span) * (k + 1) /
                                                  (per_instrument + 1));
            publish(recovery_update(ott, topic, genesis,
                                    m_shared.market.recovery_payload(i, genesis, k + 1)));
            ++count;
        }
    }
    const BusFailures failures = m_shared.knobs.get();
    if (!failures.withhold_recovery_complete) {
        // The offset makes the announced count differ from the records sent: 6 records with offset
        // -1 announce 5. The lower bound of 0 keeps a large negative offset from wrapping around
        // in the unsigned cast.
        const std::int64_t announced = std::max<std::int64_t>(
            0, static_cast<std::int64_t>(count) + failures.recovery_count_offset);
        publish(recovery_complete(ott, now_ns(), static_cast<std::uint32_t>(announced)));
    }
    forget(ott);
}

}  // namespace feed_peer
