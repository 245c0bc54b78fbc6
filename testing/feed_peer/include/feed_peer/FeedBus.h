// The loopback feed peer's ZeroMQ side: the control endpoint, one broadcast
// endpoint per configured port and the recovery endpoint, all on 127.0.0.1,
// served by one bus thread that also publishes the streaming updates at the
// configured rate. `start` binds (ephemeral ports the first time, the same
// ports on every later start), `stop` closes every socket at once, as a
// crashed server would; grants survive, so clients that reconnect go on.
// Public operations may be called from any thread. The bus thread is named
// "peer-bus" and the bus's ZeroMQ threads carry PEER_ZMQ_THREAD_PREFIX.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "feed_peer/BusSettings.h"
#include "feed_peer/PeerSessions.h"

namespace feed_peer {

// libzmq names the bus context's threads "<this number>/ZMQbg/IO/0" and so on.
inline constexpr int PEER_ZMQ_THREAD_PREFIX = 7;

struct BusEndpoints {
    std::string broadcast_host;      // "tcp://127.0.0.1"; a subscriber adds ":" and a port
    std::string broadcast_control;   // "tcp://127.0.0.1:<port>"
    std::string broadcast_recovery;  // "tcp://127.0.0.1:<port>"
    std::uint16_t control_port = 0;
    std::uint16_t recovery_port = 0;
    std::vector<std::uint16_t> broadcast_ports;
};

class FeedBus {
public:
    FeedBus(BusSettings settings, PeerSessions& sessions);
    ~FeedBus();
    FeedBus(const FeedBus&) = delete;
    FeedBus& operator=(const FeedBus&) = delete;

    // Starts the bus thread and binds every endpoint; false (logged) when
    // an endpoint cannot be bound or the field dictionary cannot be loaded.
    bool start();
    // Closes every endpoint, joins the bus thread and waits (at most 2 s) until
    // the ports refuse connections; start() opens them
    // again on the same ports.
    void stop();
    bool running() const { return m_running.load(); }

    // Valid after the first successful start.
    BusEndpoints endpoints() const;
    PeerKnobs& knobs() { return m_knobs; }

    // Sends FORCE_DISCONNECT with `reason` to the client of that session;
    // false when the bus is not running.
    bool force_disconnect(const ConnectionId& connection, const std::string& reason);

    // Streaming updates published since construction.
    std::uint64_t updates_published() const { return m_updates.load(); }

private:
    struct Loop;
    void run(std::promise<bool>& started);
    // Runs `work` on the bus thread and waits for it; false when not running.
    bool call(std::function<void()> work);

    PeerKnobs m_knobs;
    std::unique_ptr<Loop> m_loop;  // state of the bus thread
    std::thread m_thread;
    std::atomic<bool> m_running{false};
    std::atomic<std::uint64_t> m_updates{0};
    mutable std::mutex m_lock;  // leaf: m_endpoints, m_calls, the wake descriptor
    BusEndpoints m_endpoints;
    std::vector<std::function<void()>> m_calls;
    int m_wake_fd = -1;
    bool m_stopping = false;
};

}  // namespace feed_peer
