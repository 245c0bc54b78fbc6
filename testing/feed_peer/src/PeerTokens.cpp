// The set of issued feed access tokens, under its own mutex.
#include "feed_peer/PeerTokens.h"

namespace feed_peer {

void PeerTokens::add(const std::string& token) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_tokens.insert(token);
}

bool PeerTokens::contains(const std::string& token) const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_tokens.count(token) != 0;
}

void PeerTokens::revoke_all() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_tokens.clear();
}

std::size_t PeerTokens::size() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_tokens.size();
}

}  // namespace feed_peer
