// What the peer's ZeroMQ endpoints share on the bus thread: the settings,
// the market, the session table, the failure knobs, the timed tasks and the
// endpoints themselves, so that a broadcast endpoint can confirm on the
// control channel and the control endpoint can grant a subscription on a
// broadcast port. Owned by `FeedBus`; everything here except `knobs` and
// `sessions` (which lock themselves) is used by the bus thread alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <queue>
#include <string>
#include <vector>
#include <zmq.hpp>

#include "feed_peer/BusSettings.h"
#include "feed_peer/PeerFrames.h"
#include "feed_peer/PeerMarket.h"
#include "feed_peer/PeerSessions.h"

namespace feed_peer {

class ControlServer;
class BroadcastServer;
class RecoveryServer;

// A subscription or recovery that the control endpoint has granted under a
// one-time topic, waiting for (or served after) the client's subscription
// to that topic on the data endpoint.
struct Grant {
    std::string connection;  // routing id of the control connection
    std::string request_id;  // 16 bytes
    std::string topic;
    bool snapshot = false;
    bool confirmed = false;
    std::int64_t start_ns = 0;  // recovery window
    std::int64_t end_ns = 0;
};

// Work to run on the bus thread at a time on the steady clock.
class PeerTasks {
public:
    using Clock = std::chrono::steady_clock;
    void post(Clock::duration delay, std::function<void()> task);
    // Runs every task that is due; returns the time of the next, or max().
    Clock::time_point run_due();
    void clear();

private:
    struct Entry {
        Clock::time_point when;
        std::uint64_t order;
        std::function<void()> task;
        bool operator>(const Entry& other) const {
            return when != other.when ? when > other.when : order > other.order;
        }
    };
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> m_queue;
    std::uint64_t m_next_order = 0;
};

struct BusShared {
    BusShared(BusSettings s, PeerSessions& table, PeerKnobs& failure_knobs)
        : settings(std::move(s)),
          market(settings.instruments, settings.encoding),
          sessions(table),
          knobs(failure_knobs) {}

    BusSettings settings;
    PeerMarket market;
    PeerSessions& sessions;
    PeerKnobs& knobs;
    PeerTasks tasks;
    ControlServer* control = nullptr;
    std::vector<BroadcastServer*> broadcasts;
    RecoveryServer* recovery = nullptr;

    // The broadcast endpoint that serves `topic` (see BusSettings).
    BroadcastServer* broadcast_for_topic(const std::string& topic) const;
    // The endpoint of `topic`'s own port, opened on its first call for the
    // topic (BusFailures::port_per_subscription); null when it cannot be
    // bound. Set by the bus.
    std::function<BroadcastServer*(const std::string& topic)> own_broadcast;
    // The broadcast endpoint of an instrument's product code.
    std::size_t broadcast_index(int product_code) const;
};

// Sends one multipart message; false when the socket did not take it.
bool send_frames(zmq::socket_t& socket, const Frames& frames);
// Reads one whole multipart message without blocking; empty when none.
Frames receive_frames(zmq::socket_t& socket);

// "tcp://127.0.0.1:<port>" bound with linger 0; the port actually bound.
std::uint16_t bind_loopback(zmq::socket_t& socket, std::uint16_t port);

}  // namespace feed_peer
