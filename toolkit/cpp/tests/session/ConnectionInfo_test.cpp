// Endpoint discovery and the authentication handshake against a loopback
// authentication server played by the test (its key agreement and cipher
// are the wrappers', checked against OpenSSL on their own) and a scripted
// HTTPS token service.
#include "private/session/ConnectionInfo.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <boost/uuid/uuid_io.hpp>
#include <filesystem>
#include <string>

#include "DHWrapper.h"
#include "qv_http_script_server.h"
#include "qv_log_capture.h"
#include "qv_tcp_peer.h"
#include "qv_test_util.h"

using qv_test::TcpPeer;
using Tervane::Quillora::ConnectionInfo;
using Tervane::Quillora::Error;

namespace {

// Checks ConnectionInfo in two halves: update_endpoints, which takes the endpoint set from an
// override file or from a server, and authenticate_with_server, which runs the key exchange and
// sends the token. Discovery tests write endpoints_override.cfg into the working directory or
// script a TcpPeer, then look at the stored endpoint fields and the log. Handshake tests build a
// Handshake, which joins a token service and a peer running serve_handshake, and pick the point of
// failure with a Knob. ENDPOINTS is the complete reply that the discovery tests use as it is or
// alter.
const std::string ENDPOINTS =
    R"({"message_type":"endpoints_response","broadcast_host":"tcp://127.0.0.1:7001",)"
    R"("broadcast_control":"tcp://127.0.0.1:7002","broadcast_recovery":"tcp://127.0.0.1:7003",)"
    R"("otp_auth_host":"127.0.0.1:7004","otp_auth_service":"/otp",)"
    R"("tarn_auth_host":"127.0.0.1:7005","tarn_auth_service":"/token"})";

// Gives "<absent>" when the text does not parse to an object, the member is missing, or it is not
// a string, so a comparison fails with a readable value instead of an assertion inside rapidjson.
std::string member(const std::string& json, const char* name) {
    rapidjson::Document d;
    d.Parse(json.c_str());
    if (!d.IsObject() || !d.HasMember(name) || !d[name].IsString()) return "<absent>";
    return d[name].GetString();
}

// Unlike member(), accepts a value of any type, which a check that a flag is absent needs.
bool has_member(const std::string& json, const char* name) {
    rapidjson::Document d;
    d.Parse(json.c_str());
    return d.IsObject() && d.HasMember(name);
}

// Each test runs in a fresh working directory (the override file is read
// from there) and captures the log.
class ConnectionInfoTest : public ::testing::Test {
protected:
    // The old directory is saved before the change so that TearDown can go back to it. The log
    // level is opened fully because the tests look for lines of several levels.
    void SetUp() override {
        m_old_cwd = std::filesystem::current_path();
        std::filesystem::current_path(m_dir.path());
        vorn::Logger::log_level(vorn::VORN_LOG_ALL);
    }
    // Runs before the members are destroyed, so the process has left the temporary directory by
    // the time m_dir goes away.
    void TearDown() override { std::filesystem::current_path(m_old_cwd); }

    // Matches a whole line, not a part of it; logged_prefix is for lines whose end depends on the
    // system's error text.
    bool logged(const std::string& text) {
        const auto& l = m_log.lines();
        return std::find(l.begin(), l.end(), text) != l.end();
    }
    bool logged_prefix(const std::string& prefix) {
        for (const std::string& line : m_log.lines())
            if (line.rfind(prefix, 0) == 0) return true;
        return false;
    }

    qv_test::TempDir m_dir;
    std::filesystem::path m_old_cwd;
    qv_test::LogCapture m_log;
    ConnectionInfo m_info;
};

// The server side of the handshake, with one way to go wrong at a time.
enum class Knob {
    None,
    // serve_handshake just returns here, which closes the connection, and the client sees an end
    // of file instead of a public key.
    CloseAfterLogin,
    PublicKeyError,
    EmptyPublicKey,
    PublicKeyNotJson,
    ExchangeError,
    ResponseNotJson,
    ResponseError,
    IdNotUuid,
    EmptyExpiry,
};

// Written in braces, in upper case and without dashes; the client has to parse this form, and the
// tests expect it back as 0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0.
const char CONNECTION_ID[] = "{0F1E2D3C4B5A69788796A5B4C3D2E1F0}";

// Plays the server in the client's order: read the login request, send a public key, read the
// client's key, confirm the exchange, read the encrypted token, answer with id and expiry. A knob
// either returns early at its step or alters one field of the last message. When token_out is
// given it receives the decrypted token, so a test can compare it with what the token service
// handed out.
void serve_handshake(TcpPeer& peer, int fd, Knob knob, std::string* token_out) {
    peer.read_until(fd);  // login_request
    switch (knob) {
        case Knob::CloseAfterLogin:
            return;
        case Knob::PublicKeyError:
            TcpPeer::send_all(fd,
                              R"({"message_type":"public_key","public_key":"","error":"nope"})");
            return;
        case Knob::EmptyPublicKey:
            TcpPeer::send_all(fd, R"({"message_type":"public_key","public_key":"","error":""})");
            return;
        case Knob::PublicKeyNotJson:
            // Ends in '}' although it is not JSON: the client reads up to that character, and
            // without it would report a read failure rather than a parse failure.
            TcpPeer::send_all(fd, "not json}");
            return;
        default:
            break;
    }
    qdx::DHWrapper dh;
    std::string key, err;
    dh.generate_keys(err);
    dh.public_key(key, err);
    TcpPeer::send_all(fd,
                      R"({"message_type":"public_key","public_key":")" + key + R"(","error":""})");
    const std::string client_key = member(peer.read_until(fd), "public_key");
    // Without a shared secret nothing further can be decrypted, so the handler ends and the client
    // sees a closed connection.
    if (dh.derive_secret(client_key, err) != 0) return;
    if (knob == Knob::ExchangeError) {
        TcpPeer::send_all(fd, R"({"message_type":"key_exchange_complete","error":"no luck"})");
        return;
    }
    TcpPeer::send_all(fd, R"({"message_type":"key_exchange_complete","error":""})");
    const std::string request = peer.read_until(fd);
    // An empty read means the client sent no authentication request, as happens when it could not
    // get a token.
    if (request.empty()) return;
    // Keyed with the secret derived on this side. The token decrypts correctly only if the client
    // arrived at the same key, which makes the later comparison a test of the agreement.
    qdx::EncryptionWrapper cipher(*dh.shared_key());
    std::string token;
    cipher.decrypt(qdx::EncryptionWrapper::hex_to_bytes(member(request, "payload")),
                   qdx::EncryptionWrapper::hex_to_bytes(member(request, "iv")), token, err);
    if (token_out) *token_out = token;
    // These are the values of a good answer; the knobs below replace one of them each, so a
    // failure can be traced to a single field.
    std::string id = CONNECTION_ID, expiry = "20301231T000000", error;
    if (knob == Knob::ResponseNotJson) {
        TcpPeer::send_all(fd, "{broken}");
        return;
    }
    if (knob == Knob::ResponseError) error = "token refused";
    if (knob == Knob::IdNotUuid) id = "abc";
    if (knob == Knob::EmptyExpiry) expiry = "";
    TcpPeer::send_all(fd, R"({"message_type":"authentication_response","error":")" + error +
                              R"(","connection_id":")" + id + R"(","expire_time":")" + expiry +
                              "\"}");
}

}  // namespace

TEST_F(ConnectionInfoTest, OverrideFileIsUsedWithoutAskingTheServer) {
    // The blank line and spaces around the JSON show that the file's text is parsed with its white
    // space, and logged with it unchanged.
    const std::string content = "\n  " + ENDPOINTS + "\n";
    m_dir.write("endpoints_override.cfg", content);
    // Set before the update, since the "cat:TRACE" line expected below is written only during it.
    vorn::Logger::set_debug(vorn::DEB_TRACE);
    TcpPeer peer;
    peer.start();
    EXPECT_EQ(Error::NoError, m_info.update_endpoints(peer.host_port(), true));
    // The peer is listening and could have been reached, so a count of 0 shows that the override
    // kept the client from connecting.
    EXPECT_EQ(0, peer.accept_count());
    EXPECT_EQ("tcp://127.0.0.1:7001", m_info.m_broadcast_host);
    EXPECT_EQ("tcp://127.0.0.1:7003", m_info.m_broadcast_recovery);
    EXPECT_EQ("/token", m_info.m_tarn_auth_service);
    EXPECT_TRUE(logged(
        "Overriding endpoints response with the contents of endpoints_override.cfg: " + content));
    EXPECT_TRUE(logged("cat:TRACE Endpoints response: " + content));
}

TEST_F(ConnectionInfoTest, OverrideFileMayNameAnyTransport) {
    std::string content = ENDPOINTS;
    content.replace(content.find("tcp://127.0.0.1:7002"), 20, "ipc:///tmp/control");
    m_dir.write("endpoints_override.cfg", content);
    // No server is needed at this address: a usable override file answers before any connection is
    // made.
    EXPECT_EQ(Error::NoError, m_info.update_endpoints("127.0.0.1:1", false));
    EXPECT_EQ("ipc:///tmp/control", m_info.m_broadcast_control);
}

TEST_F(ConnectionInfoTest, EmptyOverrideFileAsksTheServer) {
    // An empty file still gets its "Overriding" line, with nothing after the colon, but does not
    // count as an answer, so the request goes out to the peer.
    m_dir.write("endpoints_override.cfg", "");
    TcpPeer peer;
    peer.on_connection([&](int fd) {
        peer.read_until(fd);
        TcpPeer::send_all(fd, ENDPOINTS);
    });
    peer.start();
    EXPECT_EQ(Error::NoError, m_info.update_endpoints(peer.host_port(), false));
    EXPECT_TRUE(
        logged("Overriding endpoints response with the contents of endpoints_override.cfg: "));
    ASSERT_EQ(1u, peer.received().size());
    const std::string request = peer.received()[0];
    EXPECT_EQ("endpoints_request", member(request, "message_type"));
    // With false as the second argument the member is left out altogether rather than sent as
    // false.
    EXPECT_FALSE(has_member(request, "inhouse_request")) << request;
    EXPECT_EQ("127.0.0.1:7004", m_info.m_otp_auth_host);
}

// An override file that opens but cannot be read (a folder) counts as none:
// an ERROR line names it and the server is asked.
TEST_F(ConnectionInfoTest, UnreadableOverrideFileAsksTheServer) {
    // A directory under the file's name can be opened but fails on reading, which reaches the read
    // error without depending on permissions.
    std::filesystem::create_directory("endpoints_override.cfg");
    TcpPeer peer;
    peer.on_connection([&](int fd) {
        peer.read_until(fd);
        TcpPeer::send_all(fd, ENDPOINTS);
    });
    peer.start();
    EXPECT_EQ(Error::NoError, m_info.update_endpoints(peer.host_port(), false));
    EXPECT_EQ(1, peer.accept_count());
    EXPECT_EQ("127.0.0.1:7004", m_info.m_otp_auth_host);
    EXPECT_TRUE(logged_prefix("Unable to read ./endpoints_override.cfg: "));
    EXPECT_FALSE(logged_prefix("Overriding endpoints response"));
}

TEST_F(ConnectionInfoTest, InhouseRequestCarriesTheFlag) {
    TcpPeer peer;
    peer.on_connection([&](int fd) {
        peer.read_until(fd);
        TcpPeer::send_all(fd, ENDPOINTS);
    });
    peer.start();
    EXPECT_EQ(Error::NoError, m_info.update_endpoints(peer.host_port(), true));
    ASSERT_EQ(1u, peer.received().size());
    EXPECT_NE(std::string::npos, peer.received()[0].find("\"inhouse_request\":true"))
        << peer.received()[0];
}

TEST_F(ConnectionInfoTest, IncompleteOrBrokenEndpointsKeepThePreviousSet) {
    // Loads a full set first, so that the last check can tell a kept value from one that was never
    // set.
    m_dir.write("endpoints_override.cfg", ENDPOINTS);
    ASSERT_EQ(Error::NoError, m_info.update_endpoints("127.0.0.1:1", false));

    std::string lacking = ENDPOINTS;
    const std::string tarn_service = ",\"tarn_auth_service\":\"/token\"";
    // The comma goes with the member, so the text remains valid JSON and the failure comes from
    // the missing field, not from the parser.
    lacking.erase(lacking.find(tarn_service), tarn_service.size());
    m_dir.write("endpoints_override.cfg", lacking);
    EXPECT_EQ(Error(Error::ZQ_E_INVAL, "Invalid response from authentication server"),
              m_info.update_endpoints("127.0.0.1:1", false));
    EXPECT_TRUE(logged("Invalid response from authentication server: " + lacking));

    m_dir.write("endpoints_override.cfg", "not json at all");
    // The case before has logged an "Invalid response" line; without clearing, the check that a
    // parse failure writes none would find that old one.
    m_log.clear();
    EXPECT_EQ(Error(Error::ZQ_E_INVAL, "Could not parse json message: not json at all"),
              m_info.update_endpoints("127.0.0.1:1", false));
    EXPECT_FALSE(logged_prefix("Invalid response"));
    // Still the value of the first load, after two failed updates.
    EXPECT_EQ("/token", m_info.m_tarn_auth_service);
}

TEST_F(ConnectionInfoTest, ServerMayNameAnyZeroMqAddress) {
    // As the override file may: the address is checked when it is connected.
    std::string reply = ENDPOINTS;
    // Both replaced addresses are 20 characters long. The control address is left alone, to show
    // that each field is taken separately.
    reply.replace(reply.find("tcp://127.0.0.1:7001"), 20, "ipc:///tmp/elsewhere");
    reply.replace(reply.find("tcp://127.0.0.1:7003"), 20, "inproc://recovery");
    TcpPeer peer;
    peer.on_connection([&](int fd) {
        peer.read_until(fd);
        TcpPeer::send_all(fd, reply);
    });
    peer.start();
    EXPECT_EQ(Error::NoError, m_info.update_endpoints(peer.host_port(), false));
    EXPECT_EQ("ipc:///tmp/elsewhere", m_info.m_broadcast_host);
    EXPECT_EQ("tcp://127.0.0.1:7002", m_info.m_broadcast_control);
    EXPECT_EQ("inproc://recovery", m_info.m_broadcast_recovery);
    EXPECT_FALSE(logged_prefix("Invalid response"));
}

TEST_F(ConnectionInfoTest, HostWithoutPortFailsDiscovery) {
    EXPECT_EQ(Error(Error::ZQ_E_INVAL, "No port found in host localhost"),
              m_info.update_endpoints("localhost", false));
}

// A handshake with the server of the given knob and a token service
// answering `token_status`.
struct Handshake {
    // Both services are scripted and started here, before run() connects, and QUILLORA_CA_FILE
    // names the test service's certificate authority so that its HTTPS certificate is accepted.
    // The peer's handler captures this, so the object has to stay where it was built.
    explicit Handshake(Knob knob, const std::string& token_status = "HTTP/1.1 200 OK")
        : tls(qv_test::HttpScriptServer::Tls::Trusted) {
        tls.on_connection().respond(qv_test::HttpScriptServer::response(token_status, {}, "TOKEN"));
        tls.start();
        ca.emplace("QUILLORA_CA_FILE", tls.ca_file());
        peer.on_connection([this, knob](int fd) { serve_handshake(peer, fd, knob, &token); });
        peer.start();
    }
    // Sets the token service's address directly, which lets the handshake be tested without
    // discovery or a one-time-password login before it.
    Error run(ConnectionInfo& info) {
        info.m_otp_authenticator.set_tarn_endpoints(tls.host_port(), "/token");
        return info.authenticate_with_server(peer.host_port());
    }
    qv_test::HttpScriptServer tls;
    std::optional<qv_test::ScopedEnv> ca;
    TcpPeer peer;
    std::string token;
};

TEST_F(ConnectionInfoTest, HandshakeSendsTheTokenUnderTheAgreedKey) {
    Handshake h(Knob::None);
    ASSERT_EQ(Error::NoError, h.run(m_info));
    EXPECT_EQ("TOKEN", h.token);
    EXPECT_TRUE(m_info.authenticated());
    EXPECT_EQ("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0",
              boost::uuids::to_string(m_info.connection_id()));
    EXPECT_TRUE(
        logged("Authenticated successfully, connection id: "
               "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0, expires 20301231T000000"));
    EXPECT_EQ(32u, m_info.m_cryptor.get_key().size());
    const auto requests = h.tls.requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ(0u, requests[0].rfind("GET /token HTTP/1.1\r\n", 0)) << requests[0];
    // The token may travel only encrypted, and must not show up in the log either.
    for (const std::string& line : m_log.lines()) EXPECT_EQ(std::string::npos, line.find("TOKEN"));

    // Clearing the login session keeps the id.
    m_info.clear_otp_session();
    // authenticated() turns false while connection_id() keeps its value, so the id alone does not
    // tell whether a login session exists.
    EXPECT_FALSE(m_info.authenticated());
    EXPECT_EQ("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0",
              boost::uuids::to_string(m_info.connection_id()));
}

TEST_F(ConnectionInfoTest, HandshakeFailures) {
    const Error bad_reply(Error::ZQ_E_PROTOCOL, "Server sent bad reply message");
    const struct {
        Knob knob;
        Error want;
        std::string log;
        // The key is set once the server has confirmed the exchange without an error. The rows up
        // to ExchangeError therefore expect no key, and the rows that fail on the final response
        // expect one.
        bool keyed;  // the session key was set before the failure
    } cases[] = {
        {Knob::CloseAfterLogin,
         Error(Error::ZQ_E_NO_CONN, "Unable to read from socket: End of file"), "", false},
        {Knob::PublicKeyError, Error(Error::ZQ_E_PROTOCOL, "nope"),
         "Bad public_key message from server: "
         R"({"message_type":"public_key","public_key":"","error":"nope"})",
         false},
        {Knob::EmptyPublicKey, bad_reply,
         "Bad public_key message from server: "
         R"({"message_type":"public_key","public_key":"","error":""})",
         false},
        {Knob::PublicKeyNotJson,
         Error(Error::ZQ_E_INVAL, "Could not parse json message: not json}"),
         "Bad public_key message from server: not json}", false},
        {Knob::ExchangeError, Error(Error::ZQ_E_PROTOCOL, "no luck"),
         "Bad key_exchange_result from server: "
         R"({"message_type":"key_exchange_complete","error":"no luck"})",
         false},
        {Knob::ResponseNotJson, bad_reply, "Bad key_exchange_result from server: {broken}", true},
        {Knob::ResponseError, Error(Error::ZQ_E_PROTOCOL, "token refused"), "", true},
        {Knob::IdNotUuid, bad_reply, "abc is not a valid uuid", true},
        {Knob::EmptyExpiry, bad_reply, "", true},
    };
    // Each row gets a new ConnectionInfo and a cleared log, so that neither a key nor a line from
    // the row before can satisfy its checks.
    for (const auto& c : cases) {
        ConnectionInfo info;
        m_log.clear();
        Handshake h(c.knob);
        EXPECT_EQ(c.want, h.run(info)) << static_cast<int>(c.knob);
        if (!c.log.empty()) {
            EXPECT_TRUE(logged(c.log)) << c.log;
        }
        EXPECT_FALSE(info.authenticated());
        EXPECT_TRUE(info.connection_id().is_nil());
        EXPECT_EQ(c.keyed, !info.m_cryptor.get_key().empty()) << static_cast<int>(c.knob);
    }
}

TEST_F(ConnectionInfoTest, RefusedTokenAndUnreachableServer) {
    {
        // The token service refuses, so the failure is an access error about the token and not one
        // about the authentication server.
        Handshake h(Knob::None, "HTTP/1.1 403 Forbidden");
        EXPECT_EQ(Error(Error::ZQ_E_ACCESS, "Could not communicate with tarn"), h.run(m_info));
    }
    unsigned short closed_port;
    { closed_port = qv_test::LoopbackListener().port(); }
    const std::string host = "127.0.0.1:" + std::to_string(closed_port);
    m_log.clear();
    // The returned error is general; the cause, with the host and the system's reason, is found in
    // the log line checked next.
    EXPECT_EQ(Error(Error::ZQ_E_NO_CONN, "Could not communicate with authentication server"),
              m_info.authenticate_with_server(host));
    EXPECT_TRUE(logged("Unable to connect to " + host + ": Connection refused"));
}

TEST_F(ConnectionInfoTest, FullyConnectedUntilOneComponentIsNot) {
    // With no component recorded yet the answer is true: it takes an entry that is false to change
    // it, as the 1 added below does, while 0 and 3 are true.
    EXPECT_TRUE(m_info.fully_connected());
    m_info.m_connected_map.add_or_set(0, true);
    m_info.m_connected_map.add_or_set(3, true);
    EXPECT_TRUE(m_info.fully_connected());
    m_info.m_connected_map.add_or_set(1, false);
    EXPECT_FALSE(m_info.fully_connected());
}
