// Feed access tokens the peer's token service has issued: the login server
// adds one per login session at its first token fetch, the authentication
// server accepts a handshake only with a token found here. Thread-safe.
#pragma once

#include <mutex>
#include <set>
#include <string>

namespace feed_peer {

class PeerTokens {
public:
    void add(const std::string& token);
    bool contains(const std::string& token) const;
    // Every token issued so far stops being accepted.
    void revoke_all();
    std::size_t size() const;

private:
    mutable std::mutex m_lock;
    std::set<std::string> m_tokens;
};

}  // namespace feed_peer
