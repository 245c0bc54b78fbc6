// vorn_HttpServiceAuth: who the caller of a route is. Loads the service's
// users ("USERS") and realms ("REALMS") from its configuration, looks a user
// up within a realm, and decides a request's identity from a signed ticket,
// Basic credentials or nobody, answering 401 with one challenge per offered
// kind when none is accepted. Runs on the loop thread (the tables are
// written by init only, before the service runs, and read without a lock);
// a ticket check may block it for the verifier's key fetch. Must not: log a
// password, a ticket or the credentials of a request, log anything for a
// refused credential, or let a password comparison end early.
#include <openssl/crypto.h>

#include <cstring>
#include <string>

#include "vorn/api/vorn_TarnVerifier.h"
#include "vorn/config/vorn_ConfigFile.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/server/internal/vorn_HttpServiceDetail.h"
#include "vorn/server/vorn_HttpContext.h"
#include "vorn/server/vorn_HttpService.h"
#include "vorn/sys/vorn_TmpBuffer.h"
#include "vorn/text/vorn_Base64.h"
#include "vorn/text/vorn_StringUtils.h"

namespace vorn {

namespace {

// C-locale isspace without the call: it runs on every Basic request.
bool auth_is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// How base64_decode would take `text`: whether it fails (0 bytes, which no
// user passes), and where a lone '=' in a group's third place is (the
// decoder stops after that group's one byte, with a WARN). Any client
// chooses the text, so the decoder must never see what it would warn about.
// Walks the text as the decoder does: bytes outside the alphabet skipped.
struct AuthBase64Walk {
    bool fails = false;
    const char* lone_pad_end = nullptr;  // just past the lone '='
};

AuthBase64Walk auth_walk_base64(const char* p, const char* const end) {
    enum { kPad = 64, kEnd = 65 };
    auto next = [&p, end]() -> int {
        while (p < end) {
            const char c = *p++;
            if (c >= 'A' && c <= 'Z') return c - 'A';
            if (c >= 'a' && c <= 'z') return c - 'a' + 26;
            if (c >= '0' && c <= '9') return c - '0' + 52;
            if (c == '+' || c == '/') return 62;
            if (c == '=') return kPad;
        }
        return kEnd;
    };
    AuthBase64Walk walk;
    while (p < end) {
        for (int i = 0; i < 2; ++i) {
            const int c = next();
            if (c == kPad || c == kEnd || p == end) {
                walk.fails = true;
                return walk;
            }
        }
        const int c3 = next();
        if (c3 == kPad) {
            const char* const after_pad = p;
            if (p == end) {
                walk.fails = true;
            } else if (next() != kPad) {
                walk.lone_pad_end = after_pad;
            }
            return walk;
        }
        if (c3 == kEnd || p == end) {
            walk.fails = true;
            return walk;
        }
        const int c4 = next();
        if (c4 == kPad) return walk;
        if (c4 == kEnd) {
            walk.fails = true;
            return walk;
        }
    }
    return walk;
}

// base64_decode of the credentials without its WARN lines: a failing text
// gives 0 bytes; a lone '=' is decoded as the "==" the decoder then reads
// it as, which it takes without a word.
std::size_t auth_decode_base64(unsigned char* dest, const char* text, const char* const end) {
    const AuthBase64Walk walk = auth_walk_base64(text, end);
    if (walk.fails) return 0;
    if (walk.lone_pad_end == nullptr)
        return base64_decode(dest, text, static_cast<std::size_t>(end - text));
    std::string padded(text, walk.lone_pad_end);
    padded += '=';
    return base64_decode(dest, padded.data(), padded.size());
}

// The password check: the time depends on the offered length only. When the
// lengths differ the offered bytes are compared with themselves.
bool auth_same_password(const std::string& expected, const unsigned char* given, std::size_t len) {
    const bool same_length = expected.size() == len;
    const void* against = same_length ? static_cast<const void*>(expected.data()) : given;
    const bool same_bytes = CRYPTO_memcmp(given, against, len) == 0;
    return same_length & same_bytes;
}

// The decoded credentials: on the stack unless they are long.
typedef TmpBuffer<256> AuthCredentials;

// Reads an "Authorization" value of the Basic scheme: the user and the
// password (`*password_at` bytes into `decoded`, to its end). False when
// the value is absent or of another scheme.
bool auth_read_basic(const std::string& value, AuthCredentials* decoded, std::string* user,
                     std::size_t* password_at) {
    if (value.empty()) return false;
    const char* p = value.c_str();
    const char* const end = p + value.size();
    const char* scheme_end = p;
    while (scheme_end < end && !auth_is_space(*scheme_end)) ++scheme_end;
    if (scheme_end - p != 5 || strncasecmp(p, "Basic", 5) != 0) return false;
    const char* cred = scheme_end;
    while (cred < end && auth_is_space(*cred)) ++cred;
    const char* cred_end = cred;
    while (cred_end < end && !auth_is_space(*cred_end)) ++cred_end;
    const std::size_t cred_len = static_cast<std::size_t>(cred_end - cred);
    decoded->reserve(cred_len);
    decoded->resize(auth_decode_base64(decoded->data(), cred, cred_end));
    const char* text = decoded->c_str();
    const char* colon = std::strchr(text, ':');
    if (colon == nullptr) {
        *user = text;
        *password_at = decoded->size();
        return true;
    }
    user->assign(text, colon);
    *password_at = static_cast<std::size_t>(colon + 1 - text);
    return true;
}

}  // namespace

namespace detail {

void load_users(const ConfigFile& config, HttpService::UserMap* users) {
    config.get_all("USERS", users, false);
    // A value without a user name would let a caller in with no name.
    if (users->erase(std::string()) != 0) VORN_WARN("USERS: a value that names no user is skipped");
}

void load_realms(const ConfigFile& config, HttpService::RealmUserMap* realms) {
    config.get_all("REALMS", realms, false);
}

}  // namespace detail

const std::string* HttpService::lookup_user(const std::string& realm,
                                            const std::string& user) const {
    const UserMap::const_iterator found = m_user_map.find(user);
    if (found == m_user_map.end()) return nullptr;
    if (realm.empty()) return &found->second;
    const RealmUserMap::const_iterator members = m_realm_map.find(realm);
    if (members == m_realm_map.end() || members->second.count(user) == 0) return nullptr;
    return &found->second;
}

bool HttpService::set_principal(const HttpHandlerRegistration& reg, HttpContext& ctx) {
    const int flags = reg.m_auth;
    HttpRequest2& req = ctx.request();

    if ((flags & HTTPAUTHTYPE_TERVANE_TICKET) != 0 &&
        TarnVerifier::verify_tarn_ticket(req.header(), nullptr) == TarnVerifier::OK_TICKET) {
        req.principal().ticket_from_header();
        return true;
    }

    if ((flags & HTTPAUTHTYPE_BASIC) != 0) {
        static const std::string no_value;
        AuthCredentials decoded;
        std::string user;
        std::size_t password_at = 0;
        // A refused credential is only answered: any client could fill the
        // log with them.
        if (auth_read_basic(req.header().get_lower("authorization", no_value), &decoded, &user,
                            &password_at) &&
            !user.empty()) {
            const std::string* expected = lookup_user(reg.m_realm, user);
            if (expected != nullptr && auth_same_password(*expected, decoded.data() + password_at,
                                                          decoded.size() - password_at)) {
                req.principal().basic_auth(user);
                return true;
            }
        }
    }

    if ((flags & HTTPAUTHTYPE_ANONYMOUS) != 0) {
        req.principal().auth_type(HTTPAUTHTYPE_ANONYMOUS);
        return true;
    }
    if (flags == HTTPAUTHTYPE_UNDEFINED) return true;

    HttpResponse2& rsp = ctx.response();
    if ((flags & HTTPAUTHTYPE_TERVANE_TICKET) != 0)
        rsp.header().append("WWW-Authenticate", "Tervane-Ticket");
    if ((flags & HTTPAUTHTYPE_BASIC) != 0)
        rsp.header().append("WWW-Authenticate", "Basic realm=\"" + reg.m_realm + "\"");
    rsp.status(HTTPSTATUS_UNAUTHORIZED).reason("Not authorized");
    ctx.send_header(rsp, HTTPCONTENTSTATUS_COMPLETE);
    return false;
}

}  // namespace vorn
