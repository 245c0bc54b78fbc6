// Thread-safe table of the peer's granted sessions.
#include "feed_peer/PeerSessions.h"

namespace feed_peer {

// Keeps sessions in a map under the text form of their connection id, and makes new random ids.
// Each table method holds the mutex throughout, and find and latest return copies, so a session
// already handed out does not follow a later set_expired.
std::string uuid_text(const ConnectionId& id) {
    std::string hex = to_hex(Bytes(id.begin(), id.end()));
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
           hex.substr(16, 4) + "-" + hex.substr(20);
}

ConnectionId random_connection_id() {
    Bytes raw = random_bytes(16);
    // Replaces the upper four bits and keeps the lower ones: 0xab becomes 0x4b.
    raw[6] = static_cast<std::uint8_t>((raw[6] & 0x0f) | 0x40);  // version 4
    raw[8] = static_cast<std::uint8_t>((raw[8] & 0x3f) | 0x80);  // RFC 4122 variant
    ConnectionId id{};
    std::copy(raw.begin(), raw.end(), id.begin());
    return id;
}

void PeerSessions::add(const PeerSession& session) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_latest = uuid_text(session.connection_id);
    // Adding a known id replaces its entry and makes it the latest again.
    m_sessions[m_latest] = session;
}

std::optional<PeerSession> PeerSessions::find(const ConnectionId& id) const {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_sessions.find(uuid_text(id));
    if (it == m_sessions.end()) return std::nullopt;
    return it->second;
}

std::optional<PeerSession> PeerSessions::latest() const {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_sessions.find(m_latest);
    if (it == m_sessions.end()) return std::nullopt;
    return it->second;
}

bool PeerSessions::set_expired(const ConnectionId& id, bool expired) {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_sessions.find(uuid_text(id));
    if (it == m_sessions.end()) return false;
    // The entry stays in the table, so find still returns it, with the flag set.
    it->second.expired = expired;
    return true;
}

std::size_t PeerSessions::size() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_sessions.size();
}

}  // namespace feed_peer
