// The peer's one-time-password login service and token service: HTTPS on
// 127.0.0.1 (ephemeral port) with a certificate for "localhost" and
// 127.0.0.1, signed by a CA made at start; only the CA certificate is written
// out (ca_file(), in a temporary folder removed by the destructor), for
// QUILLORA_CA_FILE. Keys stay in memory.
//
//   POST LOGIN_PATH, JSON body {"username","serial","otp","keyId"} (or with
//     "appId"/"deviceId" in place of "keyId": the account is then found by
//     user name). The password is HMAC-SHA-512 of a counter under the
//     account's key; counters from the expected one up to the look-ahead are
//     accepted, and the expected counter moves past the one used. 200 opens a
//     login session: header "X-Hxq-Auth-Token" and
//     "Set-Cookie: HxqSessionId=<id>; Expires=<HTTP date>; Path=/".
//     A refusal is 401 with "X-Pelliro-Request-Key".
//   GET TOKEN_PATH with "X-Hxq-HxqSessionId" and "X-Hxq-Auth-Token" of an
//     open session: 200, the body is the feed access token (one per session,
//     put into PeerTokens); otherwise 401 "Unauthorized".
//
// Threads: the accept thread and one per connection, joined by stop() or the
// destructor. Accounts and knobs may be changed from any thread. Nothing
// secret (keys, passwords, tokens) is logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "feed_peer/PeerTokens.h"

namespace qv_test {
class TestCa;
}

namespace feed_peer {

class PeerListener;

constexpr const char* LOGIN_PATH = "/otp/login";
constexpr const char* TOKEN_PATH = "/tarn/token";

// One login account: the key is 128 hex digits (64 bytes); `counter` is the
// next counter the service expects.
struct OtpAccount {
    std::string user;
    std::string serial;
    std::string key_id;
    std::string key_hex;
    std::int64_t counter = 0;
};

// Settings and failures the consumer must survive.
struct LoginKnobs {
    int login_status = 0;          // not 0: every login is answered with this status, unchecked
    int token_status = 0;          // not 0: every token fetch is answered with this status
    long session_seconds = 43199;  // the cookie's Expires is now plus this (past when <= 0)
    bool drop_login = false;       // close without an answer (the login still counts)
    bool drop_token = false;       // close token connections without an answer
    int counter_look_ahead = 10;   // counters accepted beyond the expected one
    std::chrono::milliseconds login_delay{0};  // each login is answered after this long
};

class LoginServer {
public:
    // Makes the CA and the server certificate and writes the CA file; throws
    // std::runtime_error when that fails.
    explicit LoginServer(PeerTokens& tokens);
    ~LoginServer();
    LoginServer(const LoginServer&) = delete;
    LoginServer& operator=(const LoginServer&) = delete;

    void start();
    void stop();  // idempotent; joins every thread

    unsigned short port() const;
    std::string address() const;  // "127.0.0.1:<port>", for otp/tarn_auth_host
    const std::string& ca_file() const { return m_ca_file; }

    void add_account(const OtpAccount& account);  // replaces one of the same key id
    std::optional<std::int64_t> expected_counter(const std::string& key_id) const;
    void set_knobs(const LoginKnobs& knobs);
    // Every open login session is refused by the token service from now on.
    void expire_sessions();
    // Logins answered 200 so far.
    int logins() const;

    struct Session;

private:
    void serve(int fd);
    std::string handle(const std::string& request, bool& drop);
    std::string login(const std::string& body, const LoginKnobs& knobs);
    std::string token(const std::string& session_id, const std::string& auth_token);

    PeerTokens& m_tokens;
    std::unique_ptr<qv_test::TestCa> m_ca;
    std::string m_ca_file;
    struct Tls;
    std::unique_ptr<Tls> m_tls;
    std::unique_ptr<PeerListener> m_listener;
    mutable std::mutex m_lock;                                   // guards the four below
    std::map<std::string, OtpAccount> m_accounts;                // by key id
    std::map<std::string, std::shared_ptr<Session>> m_sessions;  // by session id
    LoginKnobs m_knobs;
    int m_logins = 0;
};

}  // namespace feed_peer
