// Settings of the loopback feed peer's ZeroMQ side (control, broadcast and
// recovery endpoints) and the failure knobs that make it misbehave on
// purpose. `BusSettings` is fixed when the bus starts; `BusFailures` can be
// changed at any time through `PeerKnobs`, which any thread may use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "feed_peer/PeerMarket.h"

namespace feed_peer {

struct BusSettings {
    // Ports on 127.0.0.1; 0 picks a free one at the first start. A restart
    // binds the ports of the first start again.
    std::uint16_t control_port = 0;
    std::uint16_t recovery_port = 0;
    // One broadcast endpoint per entry. An instrument is published on the
    // port at (product code modulo the number of ports); a subscription
    // goes to the port of the product code its topic starts with (the first
    // port when the topic has no number there).
    std::vector<std::uint16_t> broadcast_ports{0};

    std::vector<Instrument> instruments = default_instruments();
    Encoding encoding = Encoding::MINT;
    // Streaming updates per second over all instruments, taken in turn;
    // 0 publishes none.
    double updates_per_second = 20.0;

    // Historic records per matching instrument in a time recovery.
    std::uint32_t recovery_records_per_instrument = 3;
    // Pause between confirming a subscription or recovery on the control
    // channel and sending its data, so that the consumer has the
    // confirmation before the data's completion arrives.
    std::chrono::milliseconds data_delay{50};

    // Files served by configuration requests: request key to file path.
    std::map<std::string, std::string> files;
    // Field dictionary (text form) the peer loads when the process's does
    // not know its fields; also served as "field_map.txt" unless `files`
    // names another.
    std::string dictionary_file = FEED_PEER_DATA_DIR "/field_map.txt";
    // Send high-water mark of the data endpoints: a snapshot larger than it
    // would lose messages.
    int send_high_water_mark = 100000;
};

// Failures the consumer must survive on these endpoints.
struct BusFailures {
    // Heartbeats are read but never answered.
    bool mute_heartbeat = false;
    // Subscribe requests are read but never answered (counted as muted).
    bool mute_subscribe = false;
    // Configuration (file) requests are read but never answered (counted as
    // muted).
    bool mute_configuration = false;
    // Non-empty: log-in requests are refused with this response code and key.
    std::string login_refusal_code;
    std::string login_refusal_key;
    // Non-empty: a subscription with a snapshot gets SNAPSHOT_ERROR with this
    // text instead of its snapshot.
    std::string snapshot_error;
    // The snapshot is sent but its SNAPSHOT_COMPLETE never follows.
    bool withhold_snapshot_complete = false;
    // Added to the record count announced by RECOVERY_COMPLETE.
    std::int32_t recovery_count_offset = 0;
    // A recovery's records are sent but its RECOVERY_COMPLETE never follows.
    bool withhold_recovery_complete = false;
    // Each subscribed topic is granted a broadcast port of its own, opened
    // for it on its first grant and kept for later grants of that topic;
    // it carries the updates of every instrument.
    bool port_per_subscription = false;
    // Every SUBSCRIBE_PERMISSION_RESPONSE is sent twice.
    bool replay_subscribe_permission = false;
    // SUBSCRIBE_RESPONSE follows the client's subscription after this long.
    std::chrono::milliseconds subscribe_response_delay{0};
};

class PeerKnobs {
public:
    BusFailures get() const {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_failures;
    }
    void set(const BusFailures& failures) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_failures = failures;
    }
    template <typename Change>
    void change(Change change) {
        std::lock_guard<std::mutex> guard(m_lock);
        change(m_failures);
    }
    // A request left unanswered by a mute knob (bus thread).
    void note_muted() {
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_muted;
        m_muted_changed.notify_all();
    }
    // True once `n` requests were muted; false when `limit` passed first.
    bool wait_muted(std::size_t n, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_muted_changed.wait_for(lock, limit, [&] { return m_muted >= n; });
    }

private:
    mutable std::mutex m_lock;  // leaf
    std::condition_variable m_muted_changed;
    BusFailures m_failures;
    std::size_t m_muted = 0;
};

}  // namespace feed_peer
