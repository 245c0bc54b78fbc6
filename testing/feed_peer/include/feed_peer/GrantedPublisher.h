// An XPUB socket with manual subscriptions on 127.0.0.1 that serves clients
// only under one-time topics the control endpoint has granted. A client
// subscribes to the one-time topic; the publisher then decides which
// prefixes that client's pipe receives and what follows (snapshot, recovery
// records). Base of the broadcast and recovery endpoints; bus thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <zmq.hpp>

#include "feed_peer/BusShared.h"

namespace feed_peer {

class GrantedPublisher {
public:
    explicit GrantedPublisher(BusShared& shared) : m_shared(shared) {}
    virtual ~GrantedPublisher() = default;
    GrantedPublisher(const GrantedPublisher&) = delete;
    GrantedPublisher& operator=(const GrantedPublisher&) = delete;

    // Binds to `port` (0: a free one) and returns the bound port; grants
    // survive a close and a new open, so clients that come back find them.
    std::uint16_t open(zmq::context_t& context, std::uint16_t port, int high_water_mark);
    void close() { m_socket.reset(); }
    zmq::socket_t* socket() { return m_socket.get(); }
    std::uint16_t port() const { return m_port; }

    void grant(const std::string& ott, Grant grant) { m_grants[ott] = std::move(grant); }
    // Serves every subscription message waiting on the socket.
    void on_readable();
    bool publish(const Frames& frames);

protected:
    // The client subscribed to a granted one-time topic; `first` is false
    // when it comes back after a lost connection.
    virtual void on_subscribed(const std::string& ott, Grant& grant, bool first) = 0;
    // The client gave the one-time topic up; the grant is forgotten after.
    virtual void on_unsubscribed(const std::string& ott, const Grant& grant) = 0;
    // Route `prefix` to (or away from) the client whose message was read last.
    void subscribe_client(const std::string& prefix);
    void unsubscribe_client(const std::string& prefix);
    const Grant* find_grant(const std::string& ott) const;
    void forget(const std::string& ott) { m_grants.erase(ott); }

    BusShared& m_shared;

private:
    std::unique_ptr<zmq::socket_t> m_socket;
    std::uint16_t m_port = 0;
    std::map<std::string, Grant> m_grants;  // by one-time topic
};

// One broadcast port: streaming updates of its instruments, and for each
// granted subscription the confirmation on the control channel, then the
// snapshot and SNAPSHOT_COMPLETE. A topic's own port (index OWN_PORT)
// carries every instrument.
class BroadcastServer : public GrantedPublisher {
public:
    static constexpr std::size_t OWN_PORT = static_cast<std::size_t>(-1);

    BroadcastServer(BusShared& shared, std::size_t index)
        : GrantedPublisher(shared), m_index(index) {}
    std::size_t index() const { return m_index; }

protected:
    void on_subscribed(const std::string& ott, Grant& grant, bool first) override;
    void on_unsubscribed(const std::string& ott, const Grant& grant) override;

private:
    void send_snapshot(const std::string& ott);
    std::size_t m_index;
};

// The recovery endpoint: for each granted recovery the confirmation on the
// control channel, then historic records and RECOVERY_COMPLETE.
class RecoveryServer : public GrantedPublisher {
public:
    explicit RecoveryServer(BusShared& shared) : GrantedPublisher(shared) {}

protected:
    void on_subscribed(const std::string& ott, Grant& grant, bool first) override;
    void on_unsubscribed(const std::string&, const Grant&) override {}

private:
    void send_records(const std::string& ott);
};

}  // namespace feed_peer
