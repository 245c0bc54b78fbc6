// The peer's control endpoint: decrypts, reads and answers client requests.
#include "feed_peer/ControlServer.h"

#include <rapidjson/document.h>

#include <fstream>
#include <sstream>

#include "feed_peer/GrantedPublisher.h"
#include "vorn/log/vorn_Logger.h"

namespace feed_peer {
namespace {

constexpr const char* CODE_BAD_REQUEST = "REQUEST_FAIL_BAD_REQUEST";
constexpr const char* CODE_NOT_LOGGED_IN = "REQUEST_FAIL_NOT_LOGGED_IN";

// Frames travel as std::string and the cipher works on Bytes; both conversions keep zero bytes.
std::string as_text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
Bytes as_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The members of a flat JSON object: strings as they are, integers in
// decimal; other values are left out. Nothing when the text is no object.
std::optional<std::map<std::string, std::string>> read_members(const std::string& text) {
    rapidjson::Document doc;
    doc.Parse(text.c_str(), text.size());
    if (doc.HasParseError() || !doc.IsObject()) return std::nullopt;
    std::map<std::string, std::string> out;
    for (auto it = doc.MemberBegin(); it != doc.MemberEnd(); ++it) {
        // Built with the explicit length, so a name containing a zero character is not cut short.
        // When a name occurs twice, emplace keeps the first value.
        const std::string name(it->name.GetString(), it->name.GetStringLength());
        if (it->value.IsString())
            out.emplace(name, std::string(it->value.GetString(), it->value.GetStringLength()));
        else if (it->value.IsInt64())
            out.emplace(name, std::to_string(it->value.GetInt64()));
    }
    return out;
}

// A missing member and an empty one look the same to the callers.
std::string member(const std::map<std::string, std::string>& members, const char* name) {
    auto it = members.find(name);
    return it == members.end() ? std::string() : it->second;
}

std::int64_t seconds_to_ns(const std::string& text) {
    try {
        // "12" becomes 12000000000. stoll stops at the first character that is no digit, so "12.5"
        // also counts as 12 seconds.
        return static_cast<std::int64_t>(std::stoll(text)) * 1000000000LL;
    } catch (const std::exception&) {
        // Missing or non-numeric text counts as 0.
        return 0;
    }
}

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Nothing is returned only when the file cannot be opened; an empty file gives an empty
    // string, which configuration() sends as a success.
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The one-time topic encrypted under the session key: IV and ciphertext.
std::optional<std::pair<std::string, std::string>> seal(const PeerSession& session,
                                                        const std::string& ott) {
    Bytes iv;
    // The call fills iv, which the client needs along with the ciphertext to recover the topic.
    std::optional<Bytes> cipher = aes256cbc_encrypt(session.session_key, ott, iv);
    if (!cipher) return std::nullopt;
    return std::make_pair(as_text(iv), as_text(*cipher));
}

}  // namespace

// Returns the port actually bound, which differs from the argument when that is 0. FeedBus stores
// it, so the next start uses the same port.
std::uint16_t ControlServer::open(zmq::context_t& context, std::uint16_t port) {
    m_socket = std::make_unique<zmq::socket_t>(context, zmq::socket_type::router);
    // A consumer that reconnects under its connection id takes its place over.
    m_socket->set(zmq::sockopt::router_handover, 1);
    return bind_loopback(*m_socket, port);
}

// Log-ins outlive a restart of the endpoint: a client that reconnects to
// the same ports goes on where it was, as after a dropped network link.
void ControlServer::close() { m_socket.reset(); }

void ControlServer::on_readable() {
    for (;;) {
        // Reads until the socket has nothing left, so one wake-up of the poll loop serves all
        // requests that are waiting.
        Frames request = receive_frames(*m_socket);
        if (request.empty()) return;
        // The ROUTER socket puts the sender's routing id in front of each message. It is split off
        // here, so handle() sees only the frames the client sent.
        const std::string connection = request.front();
        request.erase(request.begin());
        handle(connection, request);
    }
}

bool ControlServer::send_to(const std::string& connection, const Frames& frames) {
    // There is no socket between close() and the next open().
    if (!m_socket) return false;
    Frames routed = frames;
    // ROUTER takes the first frame as the destination and does not transmit it. A message to a
    // peer that is no longer connected is silently discarded, so true does not prove delivery.
    routed.insert(routed.begin(), connection);
    return send_frames(*m_socket, routed);
}

bool ControlServer::force_disconnect(const std::string& connection, const std::string& reason) {
    // Only the log-in is removed. The session stays, so the client may log in again under the same
    // connection id.
    m_logged_in.erase(connection);
    VORN_INFO("Feed peer: FORCE_DISCONNECT to " << to_hex(as_bytes(connection)) << ": " << reason);
    // The qualified name picks the free function that builds the frames; unqualified, it would
    // find this member.
    return send_to(connection, feed_peer::force_disconnect(reason));
}

void ControlServer::refuse(const std::string& connection, const std::string& request_id,
                           const std::string& code, const std::string& key) {
    VORN_WARN("Feed peer: refusing request " << to_hex(as_bytes(request_id)) << ": " << code << ": "
                                             << key);
    send_to(connection, request_answer(ControlType::REQUEST_RESPONSE, request_id, code, key));
}

// The checks run from the outside in: frame count and request id, session, expiry, IV, decryption,
// JSON. Until a usable request id is found there is nothing to address an answer to, so such
// requests are dropped; later failures are answered with a refusal.
void ControlServer::handle(const std::string& connection, const Frames& request) {
    // Request id, IV, ciphertext.
    if (request.size() < 3 || request[0].size() != 16) {
        VORN_WARN("Feed peer: dropped a control request of " << request.size()
                                                             << " frames without a request id");
        return;
    }
    const std::string& request_id = request[0];
    std::optional<PeerSession> session;
    // A client that set no routing id gets one from ZeroMQ with a different length. It then
    // matches no session and is refused as unknown.
    if (connection.size() == 16) {
        ConnectionId id{};
        std::copy(connection.begin(), connection.end(), id.begin());
        session = m_shared.sessions.find(id);
    }
    if (!session) return refuse(connection, request_id, CODE_NO_CONNECTION, "Unknown connection");
    if (session->expired) {
        // The log-in goes too: if the expired flag is cleared later, the client must log in again
        // before other requests are accepted.
        m_logged_in.erase(connection);
        return refuse(connection, request_id, CODE_NO_CONNECTION, "Session expired");
    }
    // AES in CBC mode needs an IV of exactly one block, 16 bytes.
    if (request[1].size() != 16)
        return refuse(connection, request_id, CODE_BAD_REQUEST, "Bad initialisation vector");
    std::optional<std::string> json =
        aes256cbc_decrypt(session->session_key, as_bytes(request[1]), as_bytes(request[2]));
    if (!json) return refuse(connection, request_id, CODE_BAD_REQUEST, "Cannot decrypt request");
    std::optional<Members> members = read_members(*json);
    if (!members) return refuse(connection, request_id, CODE_BAD_REQUEST, "Cannot parse request");
    answer(connection, request_id, *members, *session);
}

void ControlServer::answer(const std::string& connection, const std::string& request_id,
                           const Members& request, const PeerSession& session) {
    const std::string type = member(request, "message_type");
    if (type == "login_request") {
        const BusFailures failures = m_shared.knobs.get();
        // A refused log-in leaves the set untouched, so a connection that was already logged in
        // stays so.
        if (!failures.login_refusal_code.empty()) {
            send_to(connection,
                    request_answer(ControlType::LOGIN_RESPONSE, request_id,
                                   failures.login_refusal_code, failures.login_refusal_key));
            return;
        }
        m_logged_in.insert(connection);
        VORN_INFO("Feed peer: connection " << uuid_text(session.connection_id) << " logged in");
        send_to(connection,
                request_answer(ControlType::LOGIN_RESPONSE, request_id, CODE_OK, "LOGIN_SUCCESS"));
        return;
    }
    if (type == "logout_request") {
        // Logging out without being logged in changes nothing and is still answered with success.
        m_logged_in.erase(connection);
        send_to(connection, request_answer(ControlType::LOGOUT_RESPONSE, request_id, CODE_OK,
                                           "LOGOUT_SUCCESS"));
        return;
    }
    // Tested before the log-in, so an unknown type is reported as such even to a client that has
    // not logged in.
    if (type != "heartbeat" && type != "subscribe_request" && type != "configuration_request" &&
        type != "time_recovery_request")
        return refuse(connection, request_id, "REQUEST_FAIL_UNKNOWN_TYPE",
                      "Unknown message type: " + type);
    if (m_logged_in.count(connection) == 0)
        return refuse(connection, request_id, CODE_NOT_LOGGED_IN, "Log in first");

    if (type == "heartbeat") {
        // A muted heartbeat is dropped without note_muted(), unlike a muted subscription or
        // configuration request.
        if (!m_shared.knobs.get().mute_heartbeat) send_to(connection, heartbeat_answer(request_id));
        return;
    }
    if (type == "subscribe_request") {
        if (m_shared.knobs.get().mute_subscribe) return m_shared.knobs.note_muted();
        return subscribe(connection, request_id, request, session);
    }
    if (type == "time_recovery_request") return recover(connection, request_id, request, session);
    // Only configuration_request can reach this point; the other accepted types have returned
    // above. A new type added to the list needs its own branch before this line.
    if (m_shared.knobs.get().mute_configuration) return m_shared.knobs.note_muted();
    configuration(connection, request_id, member(request, "key"));
}

void ControlServer::subscribe(const std::string& connection, const std::string& request_id,
                              const Members& request, const PeerSession& session) {
    Grant grant;
    grant.connection = connection;
    grant.request_id = request_id;
    grant.topic = member(request, "topic");
    // Only an exact "Y" asks for a snapshot; a missing member or "y" does not.
    grant.snapshot = member(request, "snapshot_required") == "Y";
    const BusFailures failures = m_shared.knobs.get();
    // With the knob on, the topic gets its own endpoint, opened on first use; otherwise its
    // leading product code picks a configured one. Either way the result can be null, which is
    // refused below.
    BroadcastServer* broadcast = failures.port_per_subscription && m_shared.own_broadcast
                                     ? m_shared.own_broadcast(grant.topic)
                                     : m_shared.broadcast_for_topic(grant.topic);
    // The one-time topic is a fresh random UUID. The client receives it only encrypted under its
    // session key.
    const std::string ott = uuid_text(random_connection_id());
    auto sealed = seal(session, ott);
    if (broadcast == nullptr || !sealed)
        return refuse(connection, request_id, "REQUEST_FAIL_INTERNAL",
                      "Cannot grant " + grant.topic);
    VORN_INFO("Feed peer: granted " << grant.topic << " as " << ott << " on port "
                                    << broadcast->port());
    // Copied because the grant is moved away on the next line while the permission still needs the
    // topic.
    const std::string topic = grant.topic;
    // The grant is registered before the permission is sent, so the endpoint already knows the
    // one-time topic when the client turns up with it.
    broadcast->grant(ott, std::move(grant));
    const Frames permission =
        subscribe_permission(request_id, CODE_OK, "SUBSCRIBE_PERMITTED", topic, broadcast->port(),
                             sealed->first, sealed->second);
    send_to(connection, permission);
    // The repeat is identical, with the same request id, IV and ciphertext, and no second grant is
    // made.
    if (failures.replay_subscribe_permission) send_to(connection, permission);
}

void ControlServer::recover(const std::string& connection, const std::string& request_id,
                            const Members& request, const PeerSession& session) {
    Grant grant;
    grant.connection = connection;
    grant.request_id = request_id;
    grant.topic = member(request, "topic");
    // The request gives whole seconds and the grant holds nanoseconds; a missing bound becomes 0.
    grant.start_ns = seconds_to_ns(member(request, "start_epoch"));
    grant.end_ns = seconds_to_ns(member(request, "end_epoch"));
    const std::string ott = uuid_text(random_connection_id());
    auto sealed = seal(session, ott);
    if (m_shared.recovery == nullptr || !sealed)
        return refuse(connection, request_id, "REQUEST_FAIL_INTERNAL",
                      "Cannot recover " + grant.topic);
    const std::string topic = grant.topic;
    // As in subscribe(), the grant is in place before the client can learn its one-time topic.
    m_shared.recovery->grant(ott, std::move(grant));
    send_to(connection, recovery_permission(request_id, CODE_OK, "RECOVERY_PERMITTED", topic,
                                            sealed->first, sealed->second));
}

void ControlServer::configuration(const std::string& connection, const std::string& request_id,
                                  const std::string& key) {
    const BusSettings& settings = m_shared.settings;
    std::string path;
    // The key is only looked up, not used as a path. An entry in files wins, so field_map.txt
    // falls back to the dictionary file only when it is not listed there.
    auto it = settings.files.find(key);
    if (it != settings.files.end())
        path = it->second;
    else if (key == "field_map.txt")
        path = settings.dictionary_file;
    std::optional<std::string> text;
    // Read anew for each request, so a changed file is served without a restart.
    if (!path.empty()) text = read_file(path);
    // An unknown key and a file that cannot be opened get the same answer.
    if (!text) {
        send_to(connection, configuration_answer(request_id, "CONFIGURATION_FAIL_NOT_FOUND",
                                                 "Unknown configuration key: " + key, "", ""));
        return;
    }
    send_to(connection,
            configuration_answer(request_id, CODE_OK, key, "Configuration file " + key, *text));
}

}  // namespace feed_peer
