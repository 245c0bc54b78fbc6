// The peer's authentication side over loopback, seen from the wire: endpoint
// discovery, the one-time-password login, the token fetch, the six-message
// handshake, and the effect of each failure knob.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "feed_peer/AuthServer.h"
#include "feed_peer/LoginServer.h"
#include "feed_peer/PeerOtp.h"
#include "feed_wire_client.h"

using namespace feed_peer;
using namespace feed_wire;

namespace {

// Both servers work on shared stores: the login server issues tokens into m_tokens, and the auth
// server checks them there and records granted sessions in m_sessions. Each test gets a new set,
// so counters and sessions don't carry over.
class PeerAuth : public ::testing::Test {
protected:
    void SetUp() override {
        // The key is 0, 3, 6 and so on. The last of its 64 bytes is 63 * 3 = 189, so no value
        // wraps.
        for (std::size_t i = 0; i < m_key.size(); ++i) m_key[i] = static_cast<std::uint8_t>(i * 3);
        m_login.add_account({"alice", "7", "k1", to_hex(m_key), 5});
        // The login server's address is read before start(), so it has to be known from
        // construction. The three bus addresses differ in their port, which lets the discovery
        // test notice swapped fields.
        m_auth.set_endpoints({"tcp://127.0.0.1:1", "tcp://127.0.0.1:2", "tcp://127.0.0.1:3",
                              m_login.address(), LOGIN_PATH, m_login.address(), TOKEN_PATH});
        m_login.start();
        m_auth.start();
    }

    // An accepted call moves the account's expected counter past `counter`, so later calls in the
    // same test must use a higher one.
    HttpsResult login(std::int64_t counter, const std::string& host = "127.0.0.1") {
        return https(host, m_login.port(), LOGIN_PATH, m_login.ca_file(),
                     {"Content-Type: application/json"},
                     login_body("alice", "7", otp_password(m_key, counter), "k1"));
    }
    HttpsResult fetch_token(const std::string& session_id, const std::string& auth_token) {
        return https("127.0.0.1", m_login.port(), TOKEN_PATH, m_login.ca_file(),
                     {"X-Hxq-HxqSessionId: " + session_id, "X-Hxq-Auth-Token: " + auth_token},
                     std::nullopt);
    }
    // Login at the expected counter and token fetch: the feed access token.
    std::string feed_token() {
        // Asking the server for the counter lets this work after earlier logins too. The checks
        // here are EXPECT because gtest's ASSERT macros can't be used in a function that returns a
        // value.
        HttpsResult r = login(*m_login.expected_counter("k1"));
        EXPECT_EQ(r.status, 200);
        HttpsResult t = fetch_token(cookie_value(r.header("Set-Cookie"), "HxqSessionId"),
                                    r.header("X-Hxq-Auth-Token"));
        EXPECT_EQ(t.status, 200);
        return t.body;
    }

    Bytes m_key = Bytes(64);
    // The stores are declared before the servers that are built on them, so they are constructed
    // first and destroyed last.
    PeerSessions m_sessions;
    PeerTokens m_tokens;
    LoginServer m_login{m_tokens};
    AuthServer m_auth{m_sessions, m_tokens};
};

}  // namespace

TEST_F(PeerAuth, DiscoveryAnswersTheSevenEndpoints) {
    for (bool inhouse : {false, true}) {
        // Each round needs a new connection, because the server closes after its reply.
        WireTcp tcp(m_auth.port());
        ASSERT_TRUE(tcp.send(client_message("endpoints_request", {}, inhouse)));
        std::optional<std::string> reply = tcp.read_message();
        ASSERT_TRUE(reply);
        // rfind with position 0 is a "starts with" test, so it fixes the order of the envelope's
        // members as well as their values.
        EXPECT_EQ(reply->rfind("{\"message_type\":\"endpoints_response\",\"protocol_version\":2,"
                               "\"message_timestamp\":\"",
                               0),
                  0u);
        auto f = parse_json_object(*reply);
        ASSERT_TRUE(f);
        // The form is eight date digits, a T and six time digits, such as 20261213T150000, which
        // makes 15 characters.
        EXPECT_EQ(f->text("message_timestamp").size(), 15u);
        EXPECT_EQ(f->text("broadcast_host"), "tcp://127.0.0.1:1");
        EXPECT_EQ(f->text("broadcast_control"), "tcp://127.0.0.1:2");
        EXPECT_EQ(f->text("broadcast_recovery"), "tcp://127.0.0.1:3");
        EXPECT_EQ(f->text("otp_auth_host"), m_login.address());
        EXPECT_EQ(f->text("otp_auth_service"), "/otp/login");
        EXPECT_EQ(f->text("tarn_auth_host"), m_login.address());
        EXPECT_EQ(f->text("tarn_auth_service"), "/tarn/token");
        EXPECT_FALSE(tcp.read_message());  // then the server closes
        // An empty read can also mean a time-out, and eof() is what shows that the server closed.
        EXPECT_TRUE(tcp.eof());
    }
    std::vector<std::string> got = m_auth.received();
    ASSERT_EQ(got.size(), 2u);
    // A client that isn't in-house leaves the member out altogether and doesn't send false.
    EXPECT_EQ(got[0].find("inhouse_request"), std::string::npos);
    EXPECT_NE(got[1].find("\"inhouse_request\":true"), std::string::npos);
}

TEST_F(PeerAuth, LoginTokenAndHandshakeGrantASession) {
    // The certificate holds for both names, and only with the peer's CA.
    HttpsResult r = login(5, "localhost");
    ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(*m_login.expected_counter("k1"), 6);
    std::string auth_token = r.header("X-Hxq-Auth-Token");
    std::string cookie = r.header("Set-Cookie");
    std::string session_id = cookie_value(cookie, "HxqSessionId");
    EXPECT_FALSE(auth_token.empty());
    EXPECT_EQ(session_id.size(), 36u);
    // curl_getdate gives -1 for a date it can't read, which would make `ahead` far too small and
    // fail the lower bound.
    time_t expires = curl_getdate(cookie_value(cookie, "Expires").c_str(), nullptr);
    long ahead = static_cast<long>(expires - std::time(nullptr));
    // 43199 s is one second short of twelve hours. The 60 s allow for the time between the server
    // setting the date and this check, which can only shorten the remainder.
    EXPECT_GT(ahead, 43199 - 60);
    EXPECT_LE(ahead, 43199);
    // /dev/null is a CA file without certificates. An empty path wouldn't do, as https() would
    // then leave libcurl's default CA file in place.
    HttpsResult untrusted = https("127.0.0.1", m_login.port(), LOGIN_PATH, "/dev/null", {},
                                  login_body("alice", "7", otp_password(m_key, 6), "k1"));
    EXPECT_NE(untrusted.code, CURLE_OK);
    // Verification fails before a request is sent, so the valid password for counter 6 isn't used
    // up.
    EXPECT_EQ(*m_login.expected_counter("k1"), 6);

    HttpsResult t = fetch_token(session_id, auth_token);
    ASSERT_EQ(t.status, 200);
    ASSERT_FALSE(t.body.empty());
    EXPECT_EQ(fetch_token(session_id, auth_token).body, t.body);  // one token per session

    Handshake h = handshake(m_auth.port(), t.body);
    // The replies are the server's key, the end of the key exchange and the grant. The client's
    // own three messages aren't counted.
    ASSERT_EQ(h.replies.size(), 3u);
    EXPECT_TRUE(h.error.empty());
    auto server_key = parse_json_object(h.replies[0]);
    EXPECT_EQ(server_key->text("message_type"), "public_key");
    EXPECT_EQ(server_key->text("public_key").size(), PUBLIC_KEY_TEXT_LENGTH);
    EXPECT_EQ(server_key->text("public_key").substr(0, 2), "04");
    EXPECT_EQ(parse_json_object(h.replies[1])->text("message_type"), "key_exchange_complete");
    auto grant = parse_json_object(h.replies[2]);
    EXPECT_EQ(grant->text("message_type"), "authentication_response");
    EXPECT_EQ(grant->text("expire_time").size(), 15u);
    ASSERT_EQ(h.connection_id.size(), 36u);

    ASSERT_TRUE(m_sessions.latest());
    PeerSession s = *m_sessions.latest();
    EXPECT_EQ(uuid_text(s.connection_id), h.connection_id);
    // Each side derived the key by itself, so equality here shows that the key agreement worked in
    // both directions.
    EXPECT_EQ(s.session_key, h.session_key);
    // The token travelled encrypted, so this shows that the server recovered the exact text.
    EXPECT_EQ(s.token, t.body);
    EXPECT_FALSE(s.expired);
}

TEST_F(PeerAuth, LoginRefusalsLeaveTheCounter) {
    // The account expects counter 5. Each case spoils one thing and keeps the rest valid: 4 is
    // behind, 16 is too far ahead, and the others change the key, user, serial or key id.
    struct Case {
        const char* what;
        std::string body;
    } cases[] = {
        {"counter already used", login_body("alice", "7", otp_password(m_key, 4), "k1")},
        {"counter beyond the look-ahead", login_body("alice", "7", otp_password(m_key, 16), "k1")},
        {"another key", login_body("alice", "7", otp_password(Bytes(64, 1), 5), "k1")},
        {"wrong user", login_body("bob", "7", otp_password(m_key, 5), "k1")},
        {"wrong serial", login_body("alice", "8", otp_password(m_key, 5), "k1")},
        {"unknown key id", login_body("alice", "7", otp_password(m_key, 5), "k2")},
    };
    for (const Case& c : cases) {
        HttpsResult r =
            https("127.0.0.1", m_login.port(), LOGIN_PATH, m_login.ca_file(), {}, c.body);
        EXPECT_EQ(r.status, 401) << c.what;
        EXPECT_FALSE(r.header("X-Pelliro-Request-Key").empty()) << c.what;
        EXPECT_TRUE(r.header("X-Hxq-Auth-Token").empty()) << c.what;
        // The counter has to stay at 5, since the later cases and the login after the loop start
        // from it.
        EXPECT_EQ(*m_login.expected_counter("k1"), 5) << c.what;
    }
    // Within the look-ahead a counter is accepted and the expected one moves
    // past it; a login without key id is found by user name.
    EXPECT_EQ(login(8).status, 200);
    // Counter 8 was accepted, so 9 is expected next, and 5 to 7 can no longer be used.
    EXPECT_EQ(*m_login.expected_counter("k1"), 9);
    std::string other = "{\"username\":\"alice\",\"serial\":\"7\",\"otp\":\"" +
                        otp_password(m_key, 9) +
                        "\",\"appId\":\"STAT\",\"deviceId\":\"00000000-0000-0000-0000-"
                        "000000000000\"}";
    EXPECT_EQ(https("127.0.0.1", m_login.port(), LOGIN_PATH, m_login.ca_file(), {}, other).status,
              200);
    // Counts the accepted logins, those with counters 8 and 9, and none of the six refusals.
    EXPECT_EQ(m_login.logins(), 2);
}

TEST_F(PeerAuth, LoginAndTokenKnobs) {
    LoginKnobs knobs;
    knobs.login_status = 500;
    m_login.set_knobs(knobs);
    EXPECT_EQ(login(5).status, 500);
    knobs.login_status = 401;
    m_login.set_knobs(knobs);
    HttpsResult refused = login(5);
    EXPECT_EQ(refused.status, 401);
    EXPECT_FALSE(refused.header("X-Pelliro-Request-Key").empty());
    // Zero means no forced status. It is put back so that the drop knob is tested alone.
    knobs.login_status = 0;
    knobs.drop_login = true;
    m_login.set_knobs(knobs);
    // libcurl gives this code when the server closes the connection without sending a response.
    EXPECT_EQ(login(5).code, CURLE_GOT_NOTHING);
    EXPECT_EQ(*m_login.expected_counter("k1"), 6);  // the dropped login was checked

    // An already expired session: the cookie's date is past, no token.
    knobs = LoginKnobs();
    // A negative lifetime puts the end of the session a minute into the past from the moment it is
    // granted.
    knobs.session_seconds = -60;
    m_login.set_knobs(knobs);
    HttpsResult r = login(6);
    ASSERT_EQ(r.status, 200);
    std::string cookie = r.header("Set-Cookie");
    EXPECT_LT(curl_getdate(cookie_value(cookie, "Expires").c_str(), nullptr), std::time(nullptr));
    HttpsResult t = fetch_token(cookie_value(cookie, "HxqSessionId"), r.header("X-Hxq-Auth-Token"));
    EXPECT_EQ(t.status, 401);
    // libcurl passes the status line to the header callback too, so it is the first entry in the
    // list.
    EXPECT_EQ(t.headers.at(0), "HTTP/1.1 401 Unauthorized");

    // A good session, then the token knobs, a wrong token and expiry.
    m_login.set_knobs(LoginKnobs());
    // The good session is made before the token knobs are set, and the same id and auth token are
    // then used for each fetch below.
    r = login(7);
    std::string id = cookie_value(r.header("Set-Cookie"), "HxqSessionId");
    std::string auth = r.header("X-Hxq-Auth-Token");
    knobs = LoginKnobs();
    knobs.token_status = 403;
    m_login.set_knobs(knobs);
    EXPECT_EQ(fetch_token(id, auth).status, 403);
    knobs.token_status = 0;
    knobs.drop_token = true;
    m_login.set_knobs(knobs);
    EXPECT_EQ(fetch_token(id, auth).code, CURLE_GOT_NOTHING);
    m_login.set_knobs(LoginKnobs());
    EXPECT_EQ(fetch_token(id, auth + "0").status, 401);
    // libcurl leaves out a custom header that has nothing after its colon, so this request carries
    // no auth token header at all.
    EXPECT_EQ(fetch_token(id, "").status, 401);
    // The session survives the failed fetches before it, so the 401 after expire_sessions() comes
    // from the expiry.
    EXPECT_EQ(fetch_token(id, auth).status, 200);
    m_login.expire_sessions();
    EXPECT_EQ(fetch_token(id, auth).status, 401);
    // The expired session got no token, and the good session has a single one however often it is
    // fetched.
    EXPECT_EQ(m_tokens.size(), 1u);
}

TEST_F(PeerAuth, HandshakeErrorKnobsAndRefusals) {
    std::string token = feed_token();
    // The knobs hold the error texts for the three replies in order, then the step to drop after.
    // `replies` is how many the client sees: an error at the last step still arrives as the third,
    // while a drop after authentication_request leaves two. The case with the bad client key sends
    // a text with the usual 04 prefix, and the server refuses it in its second reply.
    struct Case {
        const char* what;
        AuthKnobs knobs;
        std::string token;
        std::string client_key;
        std::size_t replies;
        std::string error;
    } cases[] = {
        {"public key error",
         {"no keys today", "", "", AuthStep::None},
         token,
         "",
         1,
         "no keys today"},
        {"key exchange error",
         {"", "exchange refused", "", AuthStep::None},
         token,
         "",
         2,
         "exchange refused"},
        {"authentication error", {"", "", "not you", AuthStep::None}, token, "", 3, "not you"},
        {"token never issued", {}, "0123", "", 3, AUTH_ERROR_BAD_TOKEN},
        {"client key off the curve",
         {},
         token,
         "04" + std::string(264, 'A'),
         2,
         AUTH_ERROR_BAD_PUBLIC_KEY},
        {"dropped after login_request", {"", "", "", AuthStep::LoginRequest}, token, "", 0, ""},
        {"dropped after public_key", {"", "", "", AuthStep::ClientPublicKey}, token, "", 1, ""},
        {"dropped after authentication_request",
         {"", "", "", AuthStep::AuthenticationRequest},
         token,
         "",
         2,
         ""},
    };
    for (const Case& c : cases) {
        // The knobs are replaced as a whole for each case, so no error text or drop step carries
        // over to the next.
        m_auth.set_knobs(c.knobs);
        Handshake h = handshake(m_auth.port(), c.token, c.client_key);
        ASSERT_EQ(h.replies.size(), c.replies) << c.what;
        EXPECT_EQ(h.error, c.error) << c.what;
        EXPECT_TRUE(h.connection_id.empty()) << c.what;
        // The drop after public_key also has one reply, but that one is a normal key message, so
        // the error text is needed to pick the right case.
        if (c.replies == 1 && !c.error.empty()) {  // an error reply carries no key
            EXPECT_EQ(parse_json_object(h.replies[0])->text("public_key"), "") << c.what;
        }
        // Both cases with three replies are refusals, and they still send the connection_id
        // member, but empty.
        if (c.replies == 3) {
            EXPECT_EQ(parse_json_object(h.replies[2])->text("connection_id"), "") << c.what;
        }
        EXPECT_TRUE(h.closed) << c.what;  // the server then closes
    }
    // Even the cases that reached the last step must not leave a session behind.
    EXPECT_EQ(m_sessions.size(), 0u);

    AuthKnobs drop;
    drop.drop_after = AuthStep::EndpointsRequest;
    m_auth.set_knobs(drop);
    // handshake() starts with login_request, so this drop step needs a plain connection that sends
    // the discovery request.
    WireTcp tcp(m_auth.port());
    tcp.send(client_message("endpoints_request"));
    EXPECT_FALSE(tcp.read_message());
    EXPECT_TRUE(tcp.eof());

    m_auth.set_knobs(AuthKnobs());
    // The same token is still accepted after all the failed attempts, so the failures above came
    // from the knobs and inputs and not from the token.
    EXPECT_FALSE(handshake(m_auth.port(), token).connection_id.empty());
    EXPECT_EQ(m_sessions.size(), 1u);
}

TEST_F(PeerAuth, CaFileHoldsNoKeyAndStopJoinsIdleClients) {
    std::string path = m_login.ca_file();
    std::stringstream pem;
    // The temporary stream lives until the end of this statement, long enough for its buffer to be
    // copied.
    pem << std::ifstream(path).rdbuf();
    EXPECT_NE(pem.str().find("BEGIN CERTIFICATE"), std::string::npos);
    EXPECT_EQ(pem.str().find("PRIVATE KEY"), std::string::npos);

    // Clients that connect and then say nothing must not hold stop() up.
    WireTcp idle_auth(m_auth.port());
    WireTcp idle_login(m_login.port());
    ASSERT_TRUE(idle_auth.connected() && idle_login.connected());
    // connect() can succeed while a connection still waits in the listen queue. The pause gives
    // both servers time to accept theirs, so that stop() meets clients already being served.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto start = std::chrono::steady_clock::now();
    m_auth.stop();
    m_login.stop();
    // The idle sockets stay open until the test ends, so stop() can't have been released by a
    // client closing.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    {
        // The path is copied out of the inner block so that it can be checked after the server is
        // gone. The token store is declared outside it because it must outlive the server.
        PeerTokens tokens;
        std::string gone;
        {
            LoginServer other(tokens);
            gone = other.ca_file();
            // This server is never started, so the CA file is there from construction on.
            EXPECT_TRUE(std::ifstream(gone).good());
        }
        // Destroying the server removes its CA file.
        EXPECT_FALSE(std::ifstream(gone).good());
    }
}
