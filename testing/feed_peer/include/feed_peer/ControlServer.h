// The peer's control endpoint: a ROUTER socket on 127.0.0.1 whose clients
// set their connection id as routing id. Each request (request id, IV,
// ciphertext) is decrypted with that connection's session key from
// `PeerSessions` and answered with the server message the consumer expects:
// log-in, log-out, heartbeat, subscribe (granting a one-time topic on a
// broadcast port), configuration files and time recovery. Used by the bus
// thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <zmq.hpp>

#include "feed_peer/BusShared.h"

namespace feed_peer {

class ControlServer {
public:
    explicit ControlServer(BusShared& shared) : m_shared(shared) {}

    // Binds to `port` (0: a free one); returns the bound port. Throws
    // zmq::error_t when binding fails.
    std::uint16_t open(zmq::context_t& context, std::uint16_t port);
    void close();
    zmq::socket_t* socket() { return m_socket.get(); }

    // Serves every request waiting on the socket.
    void on_readable();
    // Sends a message to the connection with routing id `connection`.
    bool send_to(const std::string& connection, const Frames& frames);
    // FORCE_DISCONNECT to the connection; it counts as logged out after it.
    bool force_disconnect(const std::string& connection, const std::string& reason);

private:
    // The members of a request's JSON object, strings and integers as text.
    using Members = std::map<std::string, std::string>;

    void handle(const std::string& connection, const Frames& request);
    void answer(const std::string& connection, const std::string& request_id,
                const Members& request, const PeerSession& session);
    void subscribe(const std::string& connection, const std::string& request_id,
                   const Members& request, const PeerSession& session);
    void recover(const std::string& connection, const std::string& request_id,
                 const Members& request, const PeerSession& session);
    void configuration(const std::string& connection, const std::string& request_id,
                       const std::string& key);
    void refuse(const std::string& connection, const std::string& request_id,
                const std::string& code, const std::string& key);

    BusShared& m_shared;
    std::unique_ptr<zmq::socket_t> m_socket;
    std::set<std::string> m_logged_in;  // routing ids
};

}  // namespace feed_peer
