// rt_token_service: a loopback token service for the record login, over
// HTTPS on 127.0.0.1 (ephemeral port), so that a record server can name it in
// its init message (field 8998) and a consumer logs in with a token. It
// answers GET /QuillOraTokenAuth/getToken (any query ignored):
//   200 with the token as the whole body when "X-Hxq-Username",
//       "X-Hxq-Serial" and "X-Hxq-Password" are the account's;
//   401 "Unauthorized" when they are not;
//   404 for any other method or path, 400 for a request it cannot read.
// Its certificate names 127.0.0.1 and "localhost" and is signed by a test CA
// made in memory; only the CA certificate is written, to ca_file(), which a
// client trusts through QUILLORA_CA_FILE.
//
// Threads: one service thread, started by start() and joined by stop() or the
// destructor; it serves one connection at a time, each within an idle limit
// and the stop flag. The accessors may be called from any thread once
// start() has returned.
// Must not: listen anywhere but 127.0.0.1, or log the password or the token.
#pragma once

#include <memory>
#include <string>

namespace rt_peer {

// The one account the service grants a token to.
struct TokenAccount {
    std::string user;
    std::string serial;
    std::string password;
};

class TokenService {
public:
    // The token is drawn at random here: 32 hexadecimal digits.
    explicit TokenService(TokenAccount account);
    ~TokenService();  // stop()
    TokenService(const TokenService&) = delete;
    TokenService& operator=(const TokenService&) = delete;

    // Makes the CA and the certificate, listens and starts the thread; false
    // (with the reason on standard error) when any of it fails.
    bool start();
    void stop();

    // "127.0.0.1:<port>", the text for field 8998.
    std::string host() const;
    const std::string& token() const;
    // The CA certificate's PEM file (empty before start()).
    const std::string& ca_file() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace rt_peer
