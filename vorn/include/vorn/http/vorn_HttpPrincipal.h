// vorn_HttpPrincipal: the identity a request speaks for and how it was
// established (HTTP Basic, or a signed ticket of the in-house authentication
// service carried in "x-tarn-" headers). Bound to the header block of the
// request that contains it; reads ticket fields from it and, for a service
// calling as itself, fills it from the token program (set_system_ticket).
// One thread at a time; set_system_ticket blocks its caller until the token
// program has finished or its time limit has passed.
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "vorn/http/vorn_HttpUtils.h"

namespace vorn {

class HttpHeader2;

class HttpPrincipal {
public:
    enum UserType {
        HTTPUSERTYPE_UNKNOWN = 0,
        HTTPUSERTYPE_CLIENT = 1,
        HTTPUSERTYPE_EMPLOYEE = 2,
        HTTPUSERTYPE_SYSTEM = 4,
    };

    // Longest time set_system_ticket gives the token program by default.
    static constexpr unsigned TOKEN_PROGRAM_TIMEOUT_MS = 30000;

    explicit HttpPrincipal(HttpHeader2& hdr);
    // A deep copy bound to the same header block as `other`.
    HttpPrincipal(const HttpPrincipal& other);
    // A deep copy of `other`'s identity bound to `hdr` (for copied requests).
    HttpPrincipal(HttpHeader2& hdr, const HttpPrincipal& other);
    // Copies the identity; the header binding does not change.
    HttpPrincipal& operator=(const HttpPrincipal& other);
    ~HttpPrincipal();

    const std::string& user() const { return m_impl ? m_impl->m_user : m_empty; }
    const std::string& client() const { return m_impl ? m_impl->m_client : m_empty; }
    const std::string& serial() const { return m_impl ? m_impl->m_serial : m_empty; }
    const std::string& real_user() const { return m_impl ? m_impl->m_real_user : m_empty; }
    HttpAuthType auth_type() const { return m_impl ? m_impl->m_auth_type : HTTPAUTHTYPE_UNDEFINED; }
    UserType user_type() const { return m_impl ? m_impl->m_user_type : HTTPUSERTYPE_UNKNOWN; }
    bool morphed() const { return m_impl ? m_impl->m_morphed : false; }

    HttpPrincipal& auth_type(HttpAuthType t) {
        impl().m_auth_type = t;
        return *this;
    }
    HttpPrincipal& user_type(UserType t) {
        impl().m_user_type = t;
        return *this;
    }
    HttpPrincipal& user(const std::string& s) {
        impl().m_user = s;
        return *this;
    }
    HttpPrincipal& client(const std::string& s) {
        impl().m_client = s;
        return *this;
    }
    HttpPrincipal& serial(const std::string& s) {
        impl().m_serial = s;
        return *this;
    }
    HttpPrincipal& real_user(const std::string& s) {
        impl().m_real_user = s;
        return *this;
    }
    HttpPrincipal& morphed(bool b) {
        impl().m_morphed = b;
        return *this;
    }

    // No identity: every getter gives its empty value.
    void clear() { m_impl.reset(); }

    // Identity from HTTP Basic credentials: only the user name and the type.
    HttpPrincipal& basic_auth(const std::string& user);
    // Identity from ticket fields given as texts.
    HttpPrincipal& tervane_auth(const std::string& client, const std::string& serial,
                                const std::string& real_user, const std::string& real_serial,
                                const std::string& user_state, const std::string& user_type);
    // Identity from the "x-tarn-" headers of the bound header block.
    void ticket_from_header();

    // Runs the token program ($GKX_TOKEN_BINARY, read once per process, or
    // the default path) without a shell, inheriting standard error and every
    // descriptor left open without close-on-exec; adds the header lines it
    // prints to the bound header block and reads the identity from them. 0
    // on success; otherwise an errno value (110 when the program outlives
    // `timeout_ms`, and is then killed), the program's non-zero exit status,
    // -1 for a program killed by a signal, 71 for output that is not header
    // lines, -1 for output not taken whole or adding no header. The lines parsed
    // before a failure stay in the header block; the identity is then left
    // as it was. The output holds a signed ticket and is never logged.
    int set_system_ticket(unsigned timeout_ms);
    // The same with TOKEN_PROGRAM_TIMEOUT_MS.
    int set_system_ticket();

private:
    struct Impl {
        std::string m_user;
        std::string m_client;
        std::string m_serial;
        std::string m_real_user;
        HttpAuthType m_auth_type = HTTPAUTHTYPE_UNDEFINED;
        UserType m_user_type = HTTPUSERTYPE_UNKNOWN;
        bool m_morphed = false;
    };

    Impl& impl() {
        if (!m_impl) m_impl.reset(new Impl());
        return *m_impl;
    }

    std::unique_ptr<Impl> m_impl;
    HttpHeader2& m_hdr;
    const std::string m_empty;
};

std::ostream& operator<<(std::ostream& os, HttpPrincipal::UserType type);
std::ostream& operator<<(std::ostream& os, const HttpPrincipal& principal);

// The first 5 characters of a ticket signature followed by "...", for logs.
std::string censor_tarn_signature(const std::string& sig);

}  // namespace vorn
