// RtRecordLogin: the record server's side of a consumer login: the init
// message (MODP group, salt, the server's public value, the faults a test
// asks for) and the check of the login request (token text, or the
// Diffie-Hellman credential decrypted with AES-CBC and taken apart).
// Written on OpenSSL's big numbers and EVP ciphers directly.
//
// Threads: one object per connection, used by the server thread only.
// Must not: log or keep secrets beyond the connection's life.
#pragma once

#include <memory>
#include <string>

#include "rt_record_server.h"

namespace rt_peer {

class RecordLogin {
public:
    RecordLogin();
    ~RecordLogin();
    RecordLogin(const RecordLogin&) = delete;
    RecordLogin& operator=(const RecordLogin&) = delete;

    // Draws the salt and the server's key pair for `script` and builds the
    // init message; false (with `error`) when the group cannot be set up.
    bool make_init(const LoginScript& script, vorn::RT_Message* init, std::string* error);

    // Checks a login request against `script`; fills `rec` (failure stays
    // empty when the request passes).
    void check(const vorn::RT_RequestRep& req, const LoginScript& script, LoginRecord* rec);

private:
    void check_dh(const vorn::RT_RequestRep& req, const LoginScript& script, LoginRecord* rec);

    struct Keys;
    std::unique_ptr<Keys> m_keys;
};

}  // namespace rt_peer
