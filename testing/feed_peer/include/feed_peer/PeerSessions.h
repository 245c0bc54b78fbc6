// Sessions the loopback feed peer has granted: the authentication server adds
// one when a handshake completes, the ZeroMQ endpoints look them up by
// connection id to decrypt requests and to check that a session is alive.
#pragma once

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "feed_peer/PeerCrypto.h"

namespace feed_peer {

using ConnectionId = std::array<std::uint8_t, 16>;

struct PeerSession {
    ConnectionId connection_id{};
    Bytes session_key;     // 32 bytes: SHA-256 of the ECDH secret
    std::string token;     // the feed access token the client proved it holds
    bool expired = false;  // set by a knob: requests then get the expired-session answer
};

// Canonical lower-case UUID text (8-4-4-4-12) of a connection id.
std::string uuid_text(const ConnectionId& id);
ConnectionId random_connection_id();

class PeerSessions {
public:
    void add(const PeerSession& session);
    std::optional<PeerSession> find(const ConnectionId& id) const;
    // The most recently added session, for endpoints that do not learn the id.
    std::optional<PeerSession> latest() const;
    bool set_expired(const ConnectionId& id, bool expired);
    std::size_t size() const;

private:
    mutable std::mutex m_lock;
    std::unordered_map<std::string, PeerSession> m_sessions;  // key: uuid_text
    std::string m_latest;
};

}  // namespace feed_peer
