// vorn_HttpServiceAuth: who the caller of a route is. Loads the service's
// users ("USERS") and realms ("REALMS") from its configuration, looks a user
// up within a realm, and decides a request's identity from a signed ticket,
// Basic credentials or nobody, answering 401 with one challenge per offered
// kind when none is accepted. Runs on the loop thread (the tables are
// written by init only, before the service runs, and read without a lock);
// a ticket check may block it for the verifier's key fetch. Must not: log a
// password, a ticket or the credentials of a request, or let a password
// comparison end early.
#include <openssl/crypto.h>

#include <cctype>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "vorn/api/vorn_TarnVerifier.h"
#include "vorn/config/vorn_ConfigFile.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/server/internal/vorn_HttpServiceDetail.h"
#include "vorn/server/vorn_HttpContext.h"
#include "vorn/server/vorn_HttpService.h"
#include "vorn/sys/vorn_TmpBuffer.h"
#include "vorn/text/vorn_Base64.h"
#include "vorn/text/vorn_StreamUtils.h"
#include "vorn/text/vorn_StringUtils.h"

namespace vorn {

namespace {

// White space (C isspace) removed at both ends.
std::string auth_trim(const std::string& text) {
    std::size_t b = 0, e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
    return text.substr(b, e - b);
}

// C-locale isspace without the call: it runs on every Basic request.
bool auth_is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool auth_is_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

// Whole groups of four alphabet characters, '=' only as the last one or two.
// The decoder would skip anything else; credentials must not be guessed at.
bool auth_is_base64(const char* text, std::size_t len) {
    if (len == 0 || len % 4 != 0) return false;
    std::size_t pad = 0;
    while (pad < 2 && text[len - 1 - pad] == '=') ++pad;
    for (std::size_t i = 0; i < len - pad; ++i)
        if (!auth_is_base64_char(text[i])) return false;
    return true;
}

// The password check: the time depends on the offered length only. When the
// lengths differ the offered bytes are compared with themselves.
bool auth_same_password(const std::string& expected, const unsigned char* given, std::size_t len) {
    const bool same_length = expected.size() == len;
    const void* against = same_length ? static_cast<const void*>(expected.data()) : given;
    const bool same_bytes = CRYPTO_memcmp(given, against, len) == 0;
    return same_length & same_bytes;
}

enum class BasicHeader { kAbsent, kMalformed, kRead };

// The decoded credentials: on the stack unless they are long.
typedef TmpBuffer<256> AuthCredentials;

// Splits an "Authorization" value of the Basic scheme into the user and the
// password (`*password_at` bytes into `decoded`, to its end); `why` names
// what is wrong with a malformed one (never its content).
BasicHeader auth_read_basic(const std::string& value, AuthCredentials* decoded, std::string* user,
                            std::size_t* password_at, const char** why) {
    if (value.empty()) return BasicHeader::kAbsent;
    const char* p = value.c_str();
    const char* const end = p + value.size();
    const char* scheme_end = p;
    while (scheme_end < end && !auth_is_space(*scheme_end)) ++scheme_end;
    if (scheme_end - p != 5 || strncasecmp(p, "Basic", 5) != 0) {
        *why = "not the Basic scheme";
        return BasicHeader::kMalformed;
    }
    const char* cred = scheme_end;
    while (cred < end && auth_is_space(*cred)) ++cred;
    const char* cred_end = cred;
    while (cred_end < end && !auth_is_space(*cred_end)) ++cred_end;
    const std::size_t cred_len = static_cast<std::size_t>(cred_end - cred);
    if (!auth_is_base64(cred, cred_len)) {
        *why = "credentials not base64";
        return BasicHeader::kMalformed;
    }
    decoded->reserve(cred_len);
    decoded->resize(base64_decode(decoded->data(), cred, cred_len));
    const char* text = decoded->c_str();
    const char* colon = std::strchr(text, ':');
    if (colon == nullptr) {
        *user = text;
        *password_at = decoded->size();
        *why = "no ':' in the credentials";
        return BasicHeader::kRead;
    }
    user->assign(text, colon);
    *password_at = static_cast<std::size_t>(colon + 1 - text);
    *why = nullptr;
    return BasicHeader::kRead;
}

}  // namespace

namespace detail {

void load_users(const ConfigFile& config, HttpService::UserMap* users) {
    users->clear();
    const std::vector<std::string>* values = config.values("USERS");
    if (values == nullptr) return;
    for (std::size_t i = 0; i < values->size(); ++i) {
        std::string name, password;
        // A value that is not exactly "(name|password)" would give a name
        // that swallowed the password, or a password cut short: its text
        // may hold a password, so only its position is named.
        if (!parse_exact_pair((*values)[i], &name, &password)) {
            VORN_WARN("USERS value " << i + 1 << " is not of the form (name|password): skipped");
            continue;
        }
        name = auth_trim(unescape_container_string(name));
        if (name.empty()) {
            VORN_WARN("USERS value " << i + 1 << " names no user: skipped");
            continue;
        }
        users->emplace(name, auth_trim(unescape_container_string(password)));
    }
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
        const char* why = nullptr;
        const BasicHeader read = auth_read_basic(req.header().get_lower("authorization", no_value),
                                                 &decoded, &user, &password_at, &why);
        if (read == BasicHeader::kRead && !user.empty()) {
            const std::string* expected = lookup_user(reg.m_realm, user);
            if (expected != nullptr && auth_same_password(*expected, decoded.data() + password_at,
                                                          decoded.size() - password_at)) {
                req.principal().basic_auth(user);
                return true;
            }
        }
        if (why != nullptr) {
            std::string peer = "unknown";
            ctx.get_peer_addr(&peer);
            VORN_WARN(ctx.request_key()
                      << " malformed Authorization header from peer " << peer << ": " << why);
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
