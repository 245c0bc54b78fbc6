// ConnectionInfo (see ConnectionInfo.h): endpoint discovery, the
// one-time-password login and the authentication handshake. The server's
// replies are single JSON objects read up to the first '}'; requests go out
// as their JSON text alone.
#include "private/session/ConnectionInfo.h"

#include <boost/uuid/nil_generator.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fstream>
#include <iterator>

#include "DHWrapper.h"
#include "private/messages/JsonMessages.h"
#include "private/session/BlockingTcpClient.h"
#include "private/timers/ThreadOwner.h"
#include "vorn/log/vorn_Logger.h"

namespace Tervane {
namespace Quillora {

using JsonMessages::AuthenticationRequest;
using JsonMessages::AuthenticationResponse;
using JsonMessages::EndpointsRequest;
using JsonMessages::EndpointsResponse;
using JsonMessages::KeyExchangeComplete;
using JsonMessages::LoginRequest;
using JsonMessages::PublicKeyMessage;

// The limit applies to each operation and not to a whole exchange: every connect, write and read
// below arms a fresh ten seconds.
const boost::posix_time::time_duration ConnectionInfo::TCP_TIMEOUT = boost::posix_time::seconds(10);
// The path is relative, so the file is looked for in the directory the process is running in.
const char ConnectionInfo::ENDPOINTS_OVERRIDE_FILE[] = "./endpoints_override.cfg";
const char ConnectionInfo::TOKEN_HEADER[] = "X-Hxq-Auth-Token";

namespace {

const char INVALID_ENDPOINTS[] = "Invalid response from authentication server";

// "Error <code><step><text>" for a failed cryptographic step.
Error crypto_error(uint64_t code, const char* step, const std::string& text) {
    // The step text brings its own spaces and colon: code 5 with " generating keys: " and "no
    // memory" gives "Error 5 generating keys: no memory".
    return Error(Error::ZQ_E_PROTOCOL, "Error " + std::to_string(code) + step + text);
}

}  // namespace

ConnectionInfo::ConnectionInfo() : m_connection_id(boost::uuids::nil_uuid()) {
    // The renewal thread belongs to the consumer this is made for.
    m_otp_authenticator.set_timer_thread_start(
        [owner = ThreadOwner::current()] { ThreadOwner::set(owner); });
}

// Takes m_lock for the read, as the other state getters do. The answer is a snapshot that another
// thread may change as soon as the lock is released.
bool ConnectionInfo::connected() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_connected;
}

bool ConnectionInfo::authenticated() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_authenticated;
}

bool ConnectionInfo::logged_in() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_logged_in;
}

boost::uuids::uuid ConnectionInfo::connection_id() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_connection_id;
}

std::string ConnectionInfo::otp_auth_token() { return m_otp_authenticator.otp_auth_token(); }

// One component that is down makes the result false. An empty map gives true, because nothing in
// it is down.
bool ConnectionInfo::fully_connected() const {
    for (const auto& component : m_connected_map.values())
        if (!component.second) return false;
    return true;
}

// Takes the endpoints from the override file if it has any content and asks the server otherwise;
// with an override, auth_host and inhouse play no part. Nothing is stored until the reply has
// parsed and all the values are present, so a failure leaves the previous endpoints in force.
Error ConnectionInfo::update_endpoints(const std::string& auth_host, bool inhouse) {
    std::string response;
    std::ifstream override_file(ENDPOINTS_OVERRIDE_FILE, std::ios::binary);
    if (override_file) {
        // A file that opens but cannot be read (a folder) counts as none.
        try {
            response.assign(std::istreambuf_iterator<char>(override_file),
                            std::istreambuf_iterator<char>());
            VORN_INFO("Overriding endpoints response with the contents of endpoints_override.cfg: "
                      << response);
        } catch (const std::ios_base::failure& e) {
            response.clear();
            VORN_ERROR("Unable to read " << ENDPOINTS_OVERRIDE_FILE << ": " << e.what());
        }
    }
    // True when the file is missing, empty or unreadable, so each of these falls back to the
    // server.
    if (response.empty()) {
        BlockingTcpClient client;
        Error e = client.connect(auth_host, TCP_TIMEOUT);
        if (e != Error::NoError) return e;
        EndpointsRequest request;
        request.set_inhouse(inhouse);
        e = client.write(request.json_string(), TCP_TIMEOUT);
        if (e != Error::NoError) return e;
        e = client.read_until(MESSAGE_DELIMITER, TCP_TIMEOUT, response);
        if (e != Error::NoError) return e;
    }
    VORN_DEB(vorn::DEB_TRACE, "Endpoints response: " << response);

    EndpointsResponse endpoints;
    const Error parsed = endpoints.parse(response);
    if (parsed != Error::NoError) return parsed;
    // Pointers let one loop check every value without copying. A single empty one rejects the
    // whole reply, since the login steps need the set to be complete.
    const std::string* all[] = {&endpoints.m_broadcast_host,     &endpoints.m_broadcast_control,
                                &endpoints.m_broadcast_recovery, &endpoints.m_otp_auth_host,
                                &endpoints.m_otp_auth_service,   &endpoints.m_tarn_auth_host,
                                &endpoints.m_tarn_auth_service};
    for (const std::string* value : all) {
        if (value->empty()) {
            VORN_ERROR(INVALID_ENDPOINTS << ": " << response);
            return Error(Error::ZQ_E_INVAL, INVALID_ENDPOINTS);
        }
    }
    // The lock is taken after the network exchange, so the getters do not wait on it. Storing the
    // values under one lock keeps authenticate_otp() from reading a mix of old and new endpoints.
    std::lock_guard<std::mutex> g(m_lock);
    m_broadcast_host = endpoints.m_broadcast_host;
    m_broadcast_control = endpoints.m_broadcast_control;
    m_broadcast_recovery = endpoints.m_broadcast_recovery;
    m_otp_auth_host = endpoints.m_otp_auth_host;
    m_otp_auth_service = endpoints.m_otp_auth_service;
    m_tarn_auth_host = endpoints.m_tarn_auth_host;
    m_tarn_auth_service = endpoints.m_tarn_auth_service;
    return Error::NoError;
}

// Hands the stored endpoints to the authenticator and logs in with it. The endpoints come from
// update_endpoints(), so that call belongs before this one.
Error ConnectionInfo::authenticate_otp(const vorn::OtpAuthenticator::ConnectionInfo& info,
                                       bool force_input,
                                       vorn::OtpAuthenticator::RenewFailedCallback cb) {
    m_otp_authenticator.set_connection_info(info, force_input);
    std::string otp_host, otp_service, tarn_host, tarn_service;
    {
        // The values are copied so that m_lock is free again before the authenticator starts its
        // work; the state getters stay usable meanwhile.
        std::lock_guard<std::mutex> g(m_lock);
        otp_host = m_otp_auth_host;
        otp_service = m_otp_auth_service;
        tarn_host = m_tarn_auth_host;
        tarn_service = m_tarn_auth_service;
    }
    m_otp_authenticator.set_otp_endpoints(otp_host, otp_service, TOKEN_HEADER);
    m_otp_authenticator.set_tarn_endpoints(tarn_host, tarn_service);
    std::string description;
    if (!m_otp_authenticator.authenticate(description, std::move(cb)))
        return Error(Error::ZQ_E_ACCESS, description);
    return Error::NoError;
}

// Runs the handshake over one connection, which closes when the client goes out of scope. The
// order is fixed: login request, server's public key, own public key, key exchange result, then
// the encrypted token, answered with a connection id. The token comes from the authenticator, so
// authenticate_otp() has to come first. The authenticated state is set only after the last check.
Error ConnectionInfo::authenticate_with_server(const std::string& auth_host) {
    const Error bad_reply(Error::ZQ_E_PROTOCOL, "Server sent bad reply message");
    const Error no_conn(Error::ZQ_E_NO_CONN, "Could not communicate with authentication server");
    BlockingTcpClient client;
    std::string reply;

    Error e = client.connect(auth_host, TCP_TIMEOUT);
    if (e != Error::NoError) {
        VORN_ERROR(e.description());
        return no_conn;
    }
    e = client.write(LoginRequest().json_string(), TCP_TIMEOUT);
    if (e != Error::NoError) return e;
    e = client.read_until(MESSAGE_DELIMITER, TCP_TIMEOUT, reply);
    if (e != Error::NoError) return e;

    PublicKeyMessage server_key;
    // The text is built before parsing because the three checks below share it; it is built anew
    // for each later reply.
    std::string bad_message = "Bad public_key message from server: " + reply;
    e = server_key.parse(reply);
    if (e != Error::NoError) {
        VORN_ERROR(bad_message);
        return e;
    }
    // An error reply may carry no key, so the error is tested first; otherwise the server's own
    // reason would be replaced by the general bad-reply text.
    if (!server_key.m_error.empty()) {
        VORN_ERROR(bad_message);
        return Error(Error::ZQ_E_PROTOCOL, server_key.m_error);
    }
    if (server_key.m_public_key.empty()) {
        VORN_ERROR(bad_message);
        return bad_reply;
    }

    qdx::DHWrapper dh;
    std::string err_text, own_key;
    // The key steps return zero for success, so each branch is entered only with a failure code.
    // The wrapper is local, so every handshake generates its own keys.
    if (const uint64_t code = dh.generate_keys(err_text))
        return crypto_error(code, " generating keys: ", err_text);
    if (const uint64_t code = dh.public_key(own_key, err_text))
        return crypto_error(code, " retrieving keys: ", err_text);
    e = client.write(PublicKeyMessage(own_key).json_string(), TCP_TIMEOUT);
    if (e != Error::NoError) {
        VORN_ERROR(e.description());
        return no_conn;
    }
    // Combines the server's key with the pair generated above, so it must follow generate_keys();
    // shared_key() is read only after this has succeeded.
    if (const uint64_t code = dh.derive_secret(server_key.m_public_key, err_text))
        return crypto_error(code, " generating shared secret: ", err_text);
    e = client.read_until(MESSAGE_DELIMITER, TCP_TIMEOUT, reply);
    if (e != Error::NoError) {
        VORN_ERROR(e.description());
        return no_conn;
    }

    KeyExchangeComplete exchanged;
    bad_message = "Bad key_exchange_result from server: " + reply;
    e = exchanged.parse(reply);
    if (e != Error::NoError) {
        VORN_ERROR(bad_message);
        return e;
    }
    if (!exchanged.m_error.empty()) {
        VORN_ERROR(bad_message);
        return Error(Error::ZQ_E_PROTOCOL, exchanged.m_error);
    }
    // The key is set only once the server has reported the exchange without an error. It outlives
    // this call: the subscription code uses the same cryptor to decrypt the one-time topics the
    // server grants.
    m_cryptor.set_key(*dh.shared_key());

    std::string token, token_error;
    if (!m_otp_authenticator.get_quillora_token(token, token_error))
        return Error(Error::ZQ_E_ACCESS, token_error);
    qdx::EncryptionWrapper::data_type cipher;
    qdx::EncryptionWrapper::key_type iv;
    if (const unsigned long code = m_cryptor.encrypt(token, cipher, iv, err_text))
        return crypto_error(code, " encrypting quillora token: ", err_text);
    // The initialisation vector travels with the cipher text because the receiver needs it to
    // decrypt; both go as hex text, since raw bytes do not fit in JSON strings.
    e = client.write(AuthenticationRequest(qdx::EncryptionWrapper::bytes_to_hex(iv),
                                           qdx::EncryptionWrapper::bytes_to_hex(cipher))
                         .json_string(),
                     TCP_TIMEOUT);
    if (e != Error::NoError) {
        VORN_ERROR(e.description());
        return no_conn;
    }
    e = client.read_until(MESSAGE_DELIMITER, TCP_TIMEOUT, reply);
    if (e != Error::NoError) {
        VORN_ERROR(e.description());
        return no_conn;
    }

    AuthenticationResponse response;
    bad_message = "Bad key_exchange_result from server: " + reply;
    if (response.parse(reply) != Error::NoError) {
        VORN_ERROR(bad_message);
        return bad_reply;
    }
    if (!response.m_error.empty()) {
        VORN_ERROR(bad_message);
        return Error(Error::ZQ_E_PROTOCOL, response.m_error);
    }
    // Both fields are required, although the expiry time is used only in the log line below.
    if (response.m_connection_id.empty() || response.m_expire_time.empty()) {
        VORN_ERROR(bad_message);
        return bad_reply;
    }
    boost::uuids::uuid id;
    try {
        // The generator throws on text that is not a uuid, which is turned into the general
        // bad-reply error here.
        id = boost::uuids::string_generator()(response.m_connection_id);
    } catch (const std::exception&) {
        VORN_ERROR(response.m_connection_id << " is not a valid uuid");
        return bad_reply;
    }
    {
        // The id and the flag change under one lock, so a thread that sees authenticated() turn
        // true reads the id that belongs to this handshake.
        std::lock_guard<std::mutex> g(m_lock);
        m_connection_id = id;
        m_authenticated = true;
    }
    VORN_INFO("Authenticated successfully, connection id: "
              << boost::uuids::to_string(id) << ", expires " << response.m_expire_time);
    return Error::NoError;
}

// The authenticator is cleared before m_lock is taken, so the lock is not held during that call.
// Only the authenticated flag is reset; the connection id and the logged-in flag keep their
// values.
void ConnectionInfo::clear_otp_session() {
    m_otp_authenticator.clear_otp_session();
    std::lock_guard<std::mutex> g(m_lock);
    m_authenticated = false;
}

}  // namespace Quillora
}  // namespace Tervane
