// The peer's authentication server: plain TCP on 127.0.0.1 (ephemeral port),
// bare JSON objects, each client message read up to its first '}'.
//
// One connection serves one exchange, chosen by its first message:
//   endpoints_request -> endpoints_response (the seven endpoints set here);
//   login_request     -> the handshake: server public_key (secp521r1, upper
//       hex), client public_key, key_exchange_complete, client
//       authentication_request (token, AES-256-CBC under SHA-256 of the ECDH
//       secret, "iv" and "payload" in hex), authentication_response with the
//       new "connection_id". A handshake whose token the token service issued
//       (PeerTokens) is granted: a PeerSession goes into PeerSessions.
// Then the server closes the connection.
//
// Threads: the accept thread and one per connection (PeerListener), all
// joined by stop() or the destructor. Endpoints and knobs may be changed from
// any thread; a connection uses the values current when it was accepted.
// Nothing secret (session keys, tokens) is logged or recorded in the clear.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "feed_peer/PeerSessions.h"
#include "feed_peer/PeerTokens.h"

namespace feed_peer {

class PeerListener;

// The endpoint set handed out by discovery, under its wire names.
struct Endpoints {
    std::string broadcast_host;
    std::string broadcast_control;
    std::string broadcast_recovery;
    std::string otp_auth_host;
    std::string otp_auth_service;
    std::string tarn_auth_host;
    std::string tarn_auth_service;
};

// The client message after which a connection is dropped (closed unanswered).
enum class AuthStep {
    None,
    EndpointsRequest,
    LoginRequest,
    ClientPublicKey,
    AuthenticationRequest
};

// Failures the consumer must survive. An error text makes the step's reply
// carry it (and nothing else), after which the server closes.
struct AuthKnobs {
    std::string public_key_error;      // in the server's public_key
    std::string key_exchange_error;    // in key_exchange_complete
    std::string authentication_error;  // in authentication_response
    AuthStep drop_after = AuthStep::None;
};

// Error texts of the peer's own refusals.
constexpr const char* AUTH_ERROR_BAD_PUBLIC_KEY = "Invalid public key";
constexpr const char* AUTH_ERROR_BAD_TOKEN = "Invalid token";

class AuthServer {
public:
    AuthServer(PeerSessions& sessions, PeerTokens& tokens);
    ~AuthServer();
    AuthServer(const AuthServer&) = delete;
    AuthServer& operator=(const AuthServer&) = delete;

    void start();
    void stop();  // idempotent; joins every thread

    unsigned short port() const;
    std::string address() const;  // "127.0.0.1:<port>"

    void set_endpoints(const Endpoints& endpoints);
    Endpoints endpoints() const;
    void set_knobs(const AuthKnobs& knobs);

    // The last (up to 256) client messages, in arrival order, as read.
    std::vector<std::string> received() const;

private:
    void serve(int fd);
    void record(const std::string& message);

    PeerSessions& m_sessions;
    PeerTokens& m_tokens;
    std::unique_ptr<PeerListener> m_listener;
    mutable std::mutex m_lock;  // guards the three below
    Endpoints m_endpoints;
    AuthKnobs m_knobs;
    std::vector<std::string> m_received;
};

}  // namespace feed_peer
