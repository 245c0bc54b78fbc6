// The peer's authentication server: endpoint discovery and the six-message
// handshake, one connection thread per client.
#include "feed_peer/AuthServer.h"

#include <ctime>

#include "PeerListener.h"
#include "feed_peer/PeerJson.h"
#include "feed_peer/PeerKeyExchange.h"
#include "qv_test_conn.h"

namespace feed_peer {
namespace {

// The consumer gives each operation 10 seconds; the peer waits a bit longer.
constexpr int IDLE_LIMIT_MS = 15000;
// Upper bound of the message log: after 257 messages, received() returns the 2nd to the 257th.
constexpr std::size_t RECEIVED_KEPT = 256;
// Twelve hours, counted from the moment the grant is written.
constexpr long SESSION_SECONDS = 43200;

// The next message: every byte up to and including the first '}'.
bool read_message(qv_test::TestConn& conn, std::string& out) {
    std::size_t end;
    while ((end = conn.input().find('}')) == std::string::npos)
        if (!conn.read_more()) return false;
    // Bytes behind the brace stay in the buffer for the next call. With {"a":1}{"b" buffered, this
    // takes the first seven bytes and leaves {"b" to be completed by later reads.
    out = conn.input().substr(0, end + 1);
    conn.input().erase(0, end + 1);
    return true;
}

// The time is only reported to the client, in UTC. The stored session does not carry it; the
// control endpoint goes by the session's expired flag instead.
std::string expire_time() {
    std::time_t at = std::time(nullptr) + SESSION_SECONDS;
    std::tm utc{};
    // gmtime_r fills the local struct, whereas gmtime would share one static buffer between the
    // connection threads.
    gmtime_r(&at, &utc);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &utc);
    return buf;
}

// Sends the last reply and closes: FIN, then wait for the client to close.
void finish(qv_test::TestConn& conn, const std::string& reply) {
    if (!reply.empty() && !conn.write_all(reply)) return;
    // Only the sending side is shut, and input is read and discarded until the client is done.
    // Closing a socket with unread input can make TCP reset the connection, and the client could
    // then lose the reply.
    conn.shutdown_write();
    while (conn.read_more()) conn.input().clear();
}

// A grant has an empty error and fills the other two fields; a refusal has an error and leaves
// both empty.
std::string auth_response(const std::string& error, const std::string& id,
                          const std::string& expiry) {
    return json_message("authentication_response",
                        {{"error", error}, {"connection_id", id}, {"expire_time", expiry}});
}

}  // namespace

// Both stores are held by reference and shared with the other servers, so they must outlive this
// object.
AuthServer::AuthServer(PeerSessions& sessions, PeerTokens& tokens)
    : m_sessions(sessions), m_tokens(tokens), m_listener(new PeerListener("auth server")) {}

// Stops the listener while the lock, settings and message log that serve() uses still exist.
AuthServer::~AuthServer() { stop(); }

void AuthServer::start() {
    m_listener->start([this](int fd) { serve(fd); });
}

void AuthServer::stop() { m_listener->stop(); }

unsigned short AuthServer::port() const { return m_listener->port(); }

std::string AuthServer::address() const { return m_listener->address(); }

// Applies to connections accepted from now on; a running serve() keeps the copy it took at its
// start.
void AuthServer::set_endpoints(const Endpoints& endpoints) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_endpoints = endpoints;
}

Endpoints AuthServer::endpoints() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_endpoints;
}

void AuthServer::set_knobs(const AuthKnobs& knobs) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_knobs = knobs;
}

std::vector<std::string> AuthServer::received() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_received;
}

void AuthServer::record(const std::string& message) {
    std::lock_guard<std::mutex> guard(m_lock);
    // Checked before the push, so the log never exceeds its limit.
    if (m_received.size() == RECEIVED_KEPT) m_received.erase(m_received.begin());
    m_received.push_back(message);
}

void AuthServer::serve(int fd) {
    qv_test::TestConn conn(fd, &m_listener->stop_flag(), IDLE_LIMIT_MS);
    AuthKnobs knobs;
    Endpoints endpoints;
    {
        // One copy per connection, taken under the lock: the handshake sees the same settings from
        // start to end, and a slow client does not block the setters.
        std::lock_guard<std::mutex> guard(m_lock);
        knobs = m_knobs;
        endpoints = m_endpoints;
    }
    // Reads and records one message, then applies the drop knob for that step. False means serve()
    // must return: the input ended, or the connection was already finished here. Recording comes
    // first, so a dropped message still shows up in received().
    auto next = [&](std::string& text, AuthStep step) {
        if (!read_message(conn, text)) return false;
        record(text);
        if (knobs.drop_after != step) return true;
        finish(conn, std::string());
        return false;
    };

    std::string text;
    // The first message does not go through next(), because its step is known only once its type
    // has been read.
    if (!read_message(conn, text)) return;
    record(text);
    std::optional<JsonFields> first = parse_json_object(text);
    std::string type = first ? first->text("message_type") : std::string();
    if (type == "endpoints_request") {
        if (knobs.drop_after == AuthStep::EndpointsRequest) return finish(conn, std::string());
        return finish(conn, json_message("endpoints_response",
                                         {{"broadcast_host", endpoints.broadcast_host},
                                          {"broadcast_control", endpoints.broadcast_control},
                                          {"broadcast_recovery", endpoints.broadcast_recovery},
                                          {"otp_auth_host", endpoints.otp_auth_host},
                                          {"otp_auth_service", endpoints.otp_auth_service},
                                          {"tarn_auth_host", endpoints.tarn_auth_host},
                                          {"tarn_auth_service", endpoints.tarn_auth_service}}));
    }
    // Text that is no JSON object gives an empty type and also ends here, closed without a reply.
    if (type != "login_request") return finish(conn, std::string());
    if (knobs.drop_after == AuthStep::LoginRequest) return finish(conn, std::string());

    // Message 2: the server's public key.
    std::optional<PeerKeyPair> keys =
        knobs.public_key_error.empty() ? PeerKeyPair::generate() : std::nullopt;
    // Empty either because the knob asks for an error, in which case no key is generated, or
    // because generation failed. The knob's text takes precedence in the reply.
    if (!keys) {
        std::string error =
            knobs.public_key_error.empty() ? "Key generation failed" : knobs.public_key_error;
        return finish(conn, json_message("public_key", {{"public_key", ""}, {"error", error}}));
    }
    if (!conn.write_all(
            json_message("public_key", {{"public_key", keys->public_key_text()}, {"error", ""}})))
        return;

    // Messages 3 and 4: the client's key, the key exchange's result.
    if (!next(text, AuthStep::ClientPublicKey)) return;
    std::optional<JsonFields> client_key = parse_json_object(text);
    std::optional<Bytes> session_key =
        client_key ? keys->session_key(client_key->text("public_key")) : std::nullopt;
    // A client key that cannot be used is reported as such even when the knob sets another error.
    // Past this check session_key holds a value, which the decryption below relies on.
    std::string error = !session_key ? AUTH_ERROR_BAD_PUBLIC_KEY : knobs.key_exchange_error;
    if (!error.empty())
        return finish(conn, json_message("key_exchange_complete", {{"error", error}}));
    if (!conn.write_all(json_message("key_exchange_complete", {{"error", ""}}))) return;

    // Messages 5 and 6: the encrypted token, the grant.
    if (!next(text, AuthStep::AuthenticationRequest)) return;
    // The knob's error is sent before the request is parsed, so even a valid token is refused.
    if (!knobs.authentication_error.empty())
        return finish(conn, auth_response(knobs.authentication_error, "", ""));
    std::optional<JsonFields> request = parse_json_object(text);
    std::optional<Bytes> iv = request ? from_hex(request->text("iv")) : std::nullopt;
    std::optional<Bytes> payload = request ? from_hex(request->text("payload")) : std::nullopt;
    std::optional<std::string> token =
        iv && payload ? aes256cbc_decrypt(*session_key, *iv, *payload) : std::nullopt;
    // Bad JSON, bad hex, failed decryption, an empty token and an unknown or revoked one all get
    // the same answer.
    if (!token || token->empty() || !m_tokens.contains(*token))
        return finish(conn, auth_response(AUTH_ERROR_BAD_TOKEN, "", ""));
    PeerSession session;
    session.connection_id = random_connection_id();
    session.session_key = *session_key;
    session.token = *token;
    // Stored before the reply goes out, so a client that uses its new connection id at once is
    // already known to the control endpoint.
    m_sessions.add(session);
    finish(conn, auth_response("", uuid_text(session.connection_id), expire_time()));
}

}  // namespace feed_peer
