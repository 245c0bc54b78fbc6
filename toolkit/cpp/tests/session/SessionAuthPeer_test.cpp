// The whole authentication of a session against the loopback feed peer:
// discovery (and the override file), the one-time-password login over HTTPS,
// the handshake with the peer's own key agreement and cipher, and the
// error code and text each of the peer's failure knobs gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/uuid/uuid_io.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "feed_peer/AuthServer.h"
#include "feed_peer/LoginServer.h"
#include "private/session/ConnectionInfo.h"
#include "qv_log_capture.h"
#include "qv_test_util.h"

using Tervane::Quillora::ConnectionInfo;
using Tervane::Quillora::Error;
using namespace feed_peer;

namespace {

// Runs a session's authentication end to end against a login server and an authentication server
// in the same process. The fixture gives both servers shared session and token stores, so that
// what one grants the other can recognise and the test can compare with the client's view.
// authenticate() goes through discovery, the one-time-password login and the handshake, and stops
// at the first error. The table tests set one server's knobs per row and compare the error that
// comes out. key_hex() supplies the same account key to the server and the client, which have to
// agree on it.
std::string key_hex() {
    std::string out;
    static const char* digits = "0123456789abcdef";
    for (int i = 0; i < 64; ++i) {
        // Gives 64 differing but repeatable bytes, written as 128 hex digits: i = 0 gives 1, so
        // "01", i = 1 gives 8, so "08", and i = 37 gives 260, which the mask cuts to 4, so "04".
        const unsigned b = static_cast<unsigned>(i * 7 + 1) & 0xFF;
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The counter files are kept in m_dir, so every test starts with no counter on disk and the
// account's counter at 5.
class SessionAuthPeer : public ::testing::Test {
protected:
    void SetUp() override {
        m_old_cwd = std::filesystem::current_path();
        std::filesystem::current_path(m_dir.path());
        m_login.add_account({"alice", "7", "k1", key_hex(), 5});
        // The endpoints are set before the servers start, and both the login and the token address
        // lead to the one login server, on different paths.
        m_auth.set_endpoints({"tcp://127.0.0.1:7101", "tcp://127.0.0.1:7102",
                              "tcp://127.0.0.1:7103", m_login.address(), LOGIN_PATH,
                              m_login.address(), TOKEN_PATH});
        m_login.start();
        m_auth.start();
        m_ca.emplace("QUILLORA_CA_FILE", m_login.ca_file());
    }
    void TearDown() override { std::filesystem::current_path(m_old_cwd); }

    // The client's half of the account added in SetUp: user, serial, device, key and counter have
    // to match it. Counter and session files both go to the temporary directory.
    vorn::OtpAuthenticator::ConnectionInfo details() const {
        vorn::OtpAuthenticator::ConnectionInfo d;
        d.user = "alice";
        d.serial = "7";
        d.device_id = "k1";
        d.key = key_hex();
        d.counter = "5";
        d.counter_filepath = m_dir.str();
        d.session_filepath = m_dir.str();
        d.machine_account = true;
        return d;
    }
    // The three steps of the authenticate command; the first failure. The
    // counter file, once written, carries the counter from run to run.
    Error authenticate(ConnectionInfo& info) {
        // The login needs the endpoints found here, and the handshake needs the login, so the
        // order is fixed and a failure ends the run with its own error.
        Error e = info.update_endpoints(m_auth.address(), false);
        if (e != Error::NoError) return e;
        e = info.authenticate_otp(details(), false, [](const std::string&) {});
        if (e != Error::NoError) return e;
        return info.authenticate_with_server(m_auth.address());
    }

    qv_test::TempDir m_dir;
    std::filesystem::path m_old_cwd;
    // The stores are declared before the servers that are built on them, so they are constructed
    // earlier and destroyed later.
    PeerSessions m_sessions;
    PeerTokens m_tokens;
    LoginServer m_login{m_tokens};
    AuthServer m_auth{m_sessions, m_tokens};
    std::optional<qv_test::ScopedEnv> m_ca;
};

}  // namespace

TEST_F(SessionAuthPeer, AuthenticatesWithThePeersIdAndKey) {
    qv_test::LogCapture log;
    ConnectionInfo info;
    ASSERT_EQ(Error::NoError, authenticate(info));
    EXPECT_EQ("tcp://127.0.0.1:7102", info.m_broadcast_control);
    EXPECT_EQ(m_login.address(), info.m_otp_auth_host);
    // The account began at 5 and one login used that value, so the server now expects 6.
    EXPECT_EQ(6, *m_login.expected_counter("k1"));
    EXPECT_FALSE(info.otp_auth_token().empty());
    ASSERT_TRUE(info.authenticated());

    const std::optional<PeerSession> granted = m_sessions.latest();
    ASSERT_TRUE(granted);
    EXPECT_EQ(uuid_text(granted->connection_id), boost::uuids::to_string(info.connection_id()));
    // Both ends derived the key on their own; equal bytes show that the agreement worked.
    EXPECT_EQ(granted->session_key,
              Bytes(info.m_cryptor.get_key().begin(), info.m_cryptor.get_key().end()));
    for (const std::string& line : log.lines())
        EXPECT_EQ(std::string::npos, line.find(granted->token)) << line;

    // A second authenticate runs the three steps again with the next counter.
    ASSERT_EQ(Error::NoError, authenticate(info));
    // details() still says "5", but the counter file written by the first run takes precedence, so
    // the second login uses 6 and the server moves on to 7.
    EXPECT_EQ(7, *m_login.expected_counter("k1"));
    EXPECT_EQ(uuid_text(m_sessions.latest()->connection_id),
              boost::uuids::to_string(info.connection_id()));
}

TEST_F(SessionAuthPeer, OverrideFileReplacesDiscovery) {
    // The stream is a temporary: it is closed, and its text written out, at the end of this
    // statement, before authenticate() reads the file.
    std::ofstream("endpoints_override.cfg")
        << R"({"broadcast_host":"ipc:///tmp/b","broadcast_control":"tcp://127.0.0.1:9",)"
        << R"("broadcast_recovery":"inproc://r","otp_auth_host":")" << m_login.address()
        << R"(","otp_auth_service":"/otp/login","tarn_auth_host":")" << m_login.address()
        << R"(","tarn_auth_service":"/tarn/token"})";
    ConnectionInfo info;
    ASSERT_EQ(Error::NoError, authenticate(info));
    EXPECT_EQ("ipc:///tmp/b", info.m_broadcast_host);
    EXPECT_EQ("inproc://r", info.m_broadcast_recovery);
    // Only the handshake reached the authentication server.
    for (const std::string& message : m_auth.received())
        EXPECT_EQ(std::string::npos, message.find("endpoints_request")) << message;
    EXPECT_TRUE(info.authenticated());
}

TEST_F(SessionAuthPeer, AuthenticationServerKnobs) {
    // Used for a connection dropped during the last two steps. A drop while the endpoints or the
    // public key are awaited keeps the text of the read error instead.
    const Error no_conn(Error::ZQ_E_NO_CONN, "Could not communicate with authentication server");
    // A row either gives one of three error texts, which the client must return word for word, or
    // names the step at which the server drops the connection.
    const struct {
        AuthKnobs knobs;
        Error want;
    } cases[] = {
        {{"boom", "", "", AuthStep::None}, Error(Error::ZQ_E_PROTOCOL, "boom")},
        {{"", "kx failed", "", AuthStep::None}, Error(Error::ZQ_E_PROTOCOL, "kx failed")},
        {{"", "", "no entry", AuthStep::None}, Error(Error::ZQ_E_PROTOCOL, "no entry")},
        {{"", "", "", AuthStep::EndpointsRequest},
         Error(Error::ZQ_E_NO_CONN, "Unable to read from socket: End of file")},
        {{"", "", "", AuthStep::LoginRequest},
         Error(Error::ZQ_E_NO_CONN, "Unable to read from socket: End of file")},
        {{"", "", "", AuthStep::ClientPublicKey}, no_conn},
        {{"", "", "", AuthStep::AuthenticationRequest}, no_conn},
    };
    for (const auto& c : cases) {
        // set_knobs takes the whole set, so a row's failure does not carry over into the next, and
        // the new ConnectionInfo starts without an id.
        m_auth.set_knobs(c.knobs);
        ConnectionInfo info;
        EXPECT_EQ(c.want, authenticate(info)) << c.want.description();
        EXPECT_FALSE(info.authenticated());
        EXPECT_TRUE(info.connection_id().is_nil());
    }
}

TEST_F(SessionAuthPeer, LoginAndTokenServiceKnobs) {
    // The first four rows fail in the login, the last three in the token request, so the text
    // tells the two services apart. The same 401 gives a different message depending on which of
    // them answers it.
    const struct {
        LoginKnobs knobs;
        bool expire;
        Error want;
    } cases[] = {
        {{500, 0, 43199, false, false, 10},
         false,
         Error(Error::ZQ_E_ACCESS, "OTP auth server internal error")},
        {{401, 0, 43199, false, false, 10},
         false,
         Error(Error::ZQ_E_ACCESS, "OTP authentication failed")},
        {{0, 0, 43199, true, false, 10},
         false,
         Error(Error::ZQ_E_ACCESS, "Error receiving response from OTP auth server")},
        {{0, 0, -5, false, false, 10},
         false,
         Error(Error::ZQ_E_ACCESS, "OTP Authentication failed")},
        {{0, 401, 43199, false, false, 10},
         false,
         Error(Error::ZQ_E_ACCESS, "Error authenticating: Unauthorized")},
        {{0, 403, 43199, false, false, 10},
         false,
         Error(Error::ZQ_E_ACCESS, "Could not communicate with tarn")},
        {{0, 0, 43199, false, true, 10},
         false,
         Error(Error::ZQ_E_ACCESS, "Error receiving response from tarn")},
    };
    for (const auto& c : cases) {
        m_login.set_knobs(c.knobs);
        ConnectionInfo info;
        EXPECT_EQ(c.want, authenticate(info)) << c.want.description();
        EXPECT_FALSE(info.authenticated());
    }
}

TEST_F(SessionAuthPeer, CounterBeyondTheLookAheadIsRefusedFiveTimes) {
    vorn::OtpAuthenticator::ConnectionInfo d = details();
    // The server now expects 100 while the client starts at 5, far enough apart that no attempt
    // comes close.
    m_login.add_account({"alice", "7", "k1", key_hex(), 100});
    ConnectionInfo info;
    ASSERT_EQ(Error::NoError, info.update_endpoints(m_auth.address(), false));
    EXPECT_EQ(Error(Error::ZQ_E_ACCESS, "OTP authentication failed"),
              info.authenticate_otp(d, true, [](const std::string&) {}));
    // Each refusal consumed one counter value on this side.
    std::ifstream in(m_dir.path() / "k1.data");
    const std::string content((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    // Five refused attempts used the counters 5 to 9, so the file holds the key and, on the next
    // line, 10 as the value to use next.
    EXPECT_EQ(key_hex() + "\n10", content);
}
