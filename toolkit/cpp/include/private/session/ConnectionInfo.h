// ConnectionInfo: the consumer's session with the feed: the seven endpoints
// learned from the authentication server (or from
// "./endpoints_override.cfg"), the one-time-password authenticator, the
// session cipher keyed by the handshake, the connection id, the connected,
// authenticated and logged-in flags and each channel component's connected
// flag. Performs the three network steps of authenticating: endpoint
// discovery, the one-time-password login and the authentication handshake
// (ECDH key exchange, then the feed access token encrypted under the new
// key), the TCP ones over a BlockingTcpClient of their own each.
//
// Threads: the network steps and clear_otp_session run on the consumer's
// command thread, which alone uses the cipher; the queries run on any
// thread. `m_lock` guards the flags, the connection id and the endpoint
// strings (the session commands write m_connected and m_logged_in under
// it); the component map has its own mutex, taken after `m_lock` when both
// are held. No lock is held during a network exchange.
#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/uuid/uuid.hpp>
#include <mutex>
#include <string>

#include "EncryptionWrapper.h"
#include "Error.h"
#include "OtpAuthenticator.h"
#include "private/engine/LockingMap.h"

namespace Tervane {
namespace Quillora {

class ConnectionInfo {
public:
    // Bound of every connect, write and read with the authentication server.
    static const boost::posix_time::time_duration TCP_TIMEOUT;
    // Replies of the authentication server end with this byte.
    static constexpr char MESSAGE_DELIMITER = '}';
    static const char ENDPOINTS_OVERRIDE_FILE[];
    static const char TOKEN_HEADER[];

    ConnectionInfo();
    ConnectionInfo(const ConnectionInfo&) = delete;
    ConnectionInfo& operator=(const ConnectionInfo&) = delete;

    bool connected();
    bool authenticated();
    bool logged_in();
    boost::uuids::uuid connection_id();
    std::string otp_auth_token();
    // True when no component reports disconnected (an empty map included).
    bool fully_connected() const;

    // Endpoint discovery: the override file when it has content, otherwise
    // the authentication server at `auth_host` ("host:port").
    Error update_endpoints(const std::string& auth_host, bool inhouse);
    // Configures the authenticator and logs in to the one-time-password
    // service; a failure is ZQ_E_ACCESS with the login's description.
    Error authenticate_otp(const vorn::OtpAuthenticator::ConnectionInfo& info, bool force_input,
                           vorn::OtpAuthenticator::RenewFailedCallback cb);
    // The handshake: key exchange, token fetch, encrypted token; leaves the
    // session key in the cipher and, on success, the connection id.
    Error authenticate_with_server(const std::string& auth_host);
    // Forgets the one-time-password session; clears the authenticated flag.
    void clear_otp_session();

    LockingMap<int, bool> m_connected_map;
    vorn::OtpAuthenticator m_otp_authenticator;
    bool m_connected = false;
    bool m_authenticated = false;
    bool m_logged_in = false;
    std::mutex m_lock;
    boost::uuids::uuid m_connection_id;
    qdx::EncryptionWrapper m_cryptor;
    std::string m_broadcast_host;
    std::string m_broadcast_control;
    std::string m_broadcast_recovery;
    std::string m_otp_auth_host;
    std::string m_otp_auth_service;
    std::string m_tarn_auth_host;
    std::string m_tarn_auth_service;
};

}  // namespace Quillora
}  // namespace Tervane
