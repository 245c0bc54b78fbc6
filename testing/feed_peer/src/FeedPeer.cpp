// Composition of the loopback feed peer's servers.
#include "feed_peer/FeedPeer.h"

namespace feed_peer {

// The login server adds each feed token it issues to m_tokens, the same object the auth server is
// constructed with.
FeedPeer::FeedPeer(FeedPeerSettings settings)
    : m_login(m_tokens), m_auth(m_sessions, m_tokens), m_bus(std::move(settings.bus), m_sessions) {
    for (const OtpAccount& account : settings.accounts) m_login.add_account(account);
}

FeedPeer::~FeedPeer() { stop(); }

bool FeedPeer::start() {
    // The bus starts first: if it fails, the other two servers have not been started, and its
    // endpoints are needed below.
    if (!m_bus.start()) return false;
    m_login.start();
    m_auth.start();
    const BusEndpoints bus = m_bus.endpoints();
    m_auth.set_endpoints({bus.broadcast_host, bus.broadcast_control, bus.broadcast_recovery,
                          m_login.address(), LOGIN_PATH, m_login.address(), TOKEN_PATH});
    return true;
}

void FeedPeer::stop() {
    m_auth.stop();
    m_login.stop();
    m_bus.stop();
}

}  // namespace feed_peer
