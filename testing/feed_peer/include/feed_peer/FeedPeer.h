// The whole loopback feed peer in one object: the token and session tables,
// the HTTPS login and token services, the authentication server (whose
// discovery hands out the addresses of the others) and the ZeroMQ control,
// broadcast and recovery endpoints, all on 127.0.0.1 with ephemeral ports.
// Tests start it in-process; feed_peer_main runs it standing alone. Its
// parts stay reachable for their knobs. Start and stop from one thread; the
// parts' own operations from any.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "feed_peer/AuthServer.h"
#include "feed_peer/FeedBus.h"
#include "feed_peer/LoginServer.h"
#include "feed_peer/PeerSessions.h"
#include "feed_peer/PeerTokens.h"

namespace feed_peer {

struct FeedPeerSettings {
    BusSettings bus;
    // Login accounts of the one-time-password service.
    std::vector<OtpAccount> accounts;
};

class FeedPeer {
public:
    // Makes the login service's CA (throws std::runtime_error when that
    // fails); starts nothing.
    explicit FeedPeer(FeedPeerSettings settings = {});
    ~FeedPeer();
    FeedPeer(const FeedPeer&) = delete;
    FeedPeer& operator=(const FeedPeer&) = delete;

    // Starts the bus, the login service and the authentication server, in
    // that order, and gives discovery the endpoints; false (logged) when the
    // bus cannot start.
    bool start();
    void stop();

    // "127.0.0.1:<port>" of the authentication server: the consumer's host.
    std::string auth_address() const { return m_auth.address(); }
    // The login service's CA certificate, for QUILLORA_CA_FILE.
    const std::string& ca_file() const { return m_login.ca_file(); }
    // What discovery hands out.
    Endpoints endpoints() const { return m_auth.endpoints(); }

    PeerSessions& sessions() { return m_sessions; }
    PeerTokens& tokens() { return m_tokens; }
    LoginServer& login() { return m_login; }
    AuthServer& auth() { return m_auth; }
    FeedBus& bus() { return m_bus; }

private:
    PeerSessions m_sessions;
    PeerTokens m_tokens;
    LoginServer m_login;
    AuthServer m_auth;
    FeedBus m_bus;
};

}  // namespace feed_peer
