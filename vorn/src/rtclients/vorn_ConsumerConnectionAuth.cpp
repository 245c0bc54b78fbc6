// vorn_ConsumerConnectionAuth: the consumer connection's two login requests:
// a token fetched from the token service over HTTPS, or a Diffie-Hellman
// exchange with the init message's group and an AES-encrypted credential.
//
// Owns: nothing beyond the login state of ConsumerConnection (DH object, IV,
// cipher). Threads: the thread running a login attempt, with the connection
// lock held; the token request releases it while it waits for the service.
// Must not: send the password to a token host the record server merely names,
// accept a group or public value that makes the secret guessable, or credit
// server bytes as entropy.
#include <openssl/bn.h>
#include <openssl/dh.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>

#include "vorn/crypto/vorn_AES.h"
#include "vorn/http/vorn_HttpClient2.h"
#include "vorn/http/vorn_HttpRequest2.h"
#include "vorn/http/vorn_HttpResponse2.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/rt/vorn_RT_Control.h"
#include "vorn/rt/vorn_RT_Fids.h"
#include "vorn/rt/vorn_RT_Properties.h"
#include "vorn/rtclients/internal/vorn_ConsumerConnection.h"
#include "vorn/sys/vorn_TmpBuffer.h"
#include "vorn/sys/vorn_sys_time.h"
#include "vorn/text/vorn_HexDump.h"

// The DH and BN_* key interface is deprecated in OpenSSL 3 but gives the
// record servers' exchange byte for byte (generator and prime from hex, the
// secret without leading zero bytes). Silenced for this file only (the
// sources are also compiled together in unity builds).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace vorn {

namespace {

const char kCcaTokenPath[] = "/QuillOraTokenAuth/getToken";
const char kCcaBuildFailed[] = "Couldn't build login request";
const char kCcaInvalidInit[] = "Server sent invalid init msg";
const char kCcaAuthServerError[] = "Error receiving response from auth server";
const char kCcaTokenHostsProperty[] = "RT_TOKEN_HOSTS";
const size_t kCcaSaltSize = 32;
// Inline room of the secret, credential and token buffers.
const int kCcaLoginBufferSize = 2048;
// The largest token service answer taken: far above any token, and a bound
// on what a service that never stops sending can make the consumer hold.
const size_t kCcaMaxTokenAnswer = 1048576;
// libcurl's write error: the HTTP client refused a body past its bound.
const int kCcaAnswerTooLarge = 23;

uint32_t cca_now_sec() {
    sys_time_t sec = 0;
    unsigned int usec = 0;
    sys_gettimeofday(&sec, &usec);
    return static_cast<uint32_t>(sec);
}

// The host name of a "name[:port]" text, lower-cased.
std::string cca_host_name(const std::string& host_port) {
    std::string name = host_port.substr(0, host_port.find(':'));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return name;
}

// A token host text must be a plain "name[:port]": nothing that could turn
// the URL built from it into one for another host.
bool cca_plain_host_port(const std::string& text) {
    const size_t colon = text.find(':');
    const std::string name = text.substr(0, colon);
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (!std::isalnum(c) && c != '.' && c != '-') return false;
    if (colon == std::string::npos) return true;
    const std::string port = text.substr(colon + 1);
    if (port.empty() || port.size() > 5) return false;
    for (unsigned char c : port)
        if (!std::isdigit(c)) return false;
    return true;
}

// Whether the token service at `token_host` may see the password: it is the
// record server's own host, or one the RT_TOKEN_HOSTS property lists
// (comma-separated names; one starting with '.' takes every name in that
// domain).
bool cca_token_host_trusted(const std::string& token_host, const std::string& server_host) {
    if (!cca_plain_host_port(token_host)) return false;
    const std::string name = cca_host_name(token_host);
    if (name == cca_host_name(server_host)) return true;
    char value[JQW::MAX_PROPERTY_SIZE];
    const size_t len = JQW::get_property(kCcaTokenHostsProperty, value, nullptr);
    const std::string hosts(value, len);
    size_t start = 0;
    while (start <= hosts.size()) {
        size_t end = hosts.find(',', start);
        if (end == std::string::npos) end = hosts.size();
        std::string entry = hosts.substr(start, end - start);
        entry.erase(0, entry.find_first_not_of(" \t"));
        entry.erase(entry.find_last_not_of(" \t") + 1);
        entry = cca_host_name(entry);
        if (!entry.empty()) {
            if (entry[0] == '.') {
                if (name.size() > entry.size() &&
                    name.compare(name.size() - entry.size(), entry.size(), entry) == 0)
                    return true;
            } else if (entry == name) {
                return true;
            }
        }
        start = end + 1;
    }
    return false;
}

// The fields both login requests share.
void cca_fill_login(RT_RequestRep* req, int tag, const std::string& key, const char* token,
                    size_t token_len) {
    req->tag = tag;
    req->type = RT_Request::REQUEST_TYPE_LOGIN;
    req->symbol_type = RT_Request::SYMBOL_TYPE_UNKNOWN;
    req->service = rt_ctrl::LOGIN;
    req->key = key;
    req->options = hxqrt_label;
    req->auth_token.assign(token, token_len);
}

struct CcaBnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
typedef std::unique_ptr<BIGNUM, CcaBnFree> CcaBignum;

struct CcaOpensslFree {
    void operator()(char* p) const { OPENSSL_free(p); }
};
typedef std::unique_ptr<char, CcaOpensslFree> CcaOpensslText;

// The number the leading hex digits of a text give, as BN_hex2bn reads it
// (what follows them, a NUL or a line feed say, is passed over); null when
// the text starts with none. The callers' range checks refuse the rest.
BIGNUM* cca_bn_from_hex(const char* p, int len) {
    const std::string text(p != nullptr ? p : "", p != nullptr ? static_cast<size_t>(len) : 0);
    BIGNUM* bn = nullptr;
    if (BN_hex2bn(&bn, text.c_str()) == 0) {
        BN_free(bn);
        return nullptr;
    }
    return bn;
}

// The 16, 24 or 32-byte AES key a prime of 1024, 1536 or 2048 bits gives.
bool cca_supported_prime(const BIGNUM* p) {
    const int bits = BN_num_bits(p);
    return bits == 1024 || bits == 1536 || bits == 2048;
}

// 2 <= y <= p - 2
bool cca_public_value_in_range(const BIGNUM* y, const BIGNUM* p) {
    CcaBignum upper(BN_dup(p));
    if (!upper || !BN_sub_word(upper.get(), 2)) return false;
    return BN_cmp(y, BN_value_one()) > 0 && BN_cmp(y, upper.get()) <= 0;
}

}  // namespace

// ---- the two login requests ------------------------------------------------

int ConsumerConnection::build_login_request_tarn(const RT_Message& init_msg,
                                                 RT_RequestRep* login_req) {
    const std::string token_host = init_msg.get(FIDS::AUTH_SERVICE).to_string();
    if (token_host.empty()) {
        VORN_ERROR(kCcaInvalidInit);
        login_req->key = kCcaInvalidInit;
        return RT_E_PROTOCOL;
    }
    // The init message is not authenticated: the password goes only to the
    // record server's own host or to a host the process trusts.
    if (!cca_token_host_trusted(token_host, current_connection->host)) {
        VORN_WARN("Token service host not trusted: " << token_host
                                                     << " (not the server's host nor in "
                                                     << kCcaTokenHostsProperty << ")");
        login_req->key = "Token service host not trusted";
        return RT_E_ACCESS;
    }

    HttpRequest2 request;
    request.method(HTTPMETHOD_GET).version(HTTPVERSION_11);
    request.url().protocol("https").host(token_host).path(kCcaTokenPath);
    request.header().set("X-Hxq-Username", current_connection->user);
    request.header().set("X-Hxq-Serial", current_connection->serial);
    request.header().set("X-Hxq-Password", current_connection->passwd);
    // Within what is left of the attempt's time (never 0, which would mean
    // no limit).
    const int timeout = std::max(login_time_left, 1);

    // The exchange runs without the connection lock, so that close, getFD and
    // set_connection_info never wait for the token service; the socket shows
    // -1 meanwhile, as in the attempt's poll.
    HttpResponse2 response;
    const sys_socket_t sock = server_sock;
    server_sock = SYS_INVALID_SOCKET;
    unlock();
    int rc;
    {
        HttpClient2 client;
        client.set_max_response_size(kCcaMaxTokenAnswer);
        client.set_send_empty_headers(true);  // the three headers go even when empty
        rc = client.send_request(response, request, timeout);
    }
    lock();
    server_sock = sock;

    if (rc == kCcaAnswerTooLarge) {
        VORN_ERROR("Error receiving response from auth server: answer from "
                   << token_host << " larger than " << kCcaMaxTokenAnswer << " bytes");
        login_req->key = kCcaAuthServerError;
        return RT_E_NO_CONN;
    }
    if (rc != 0) {
        VORN_ERROR("Error receiving response from auth server: " << rc);
        login_req->key = kCcaAuthServerError;
        return RT_E_NO_CONN;
    }
    if (response.status() == 200) {
        cca_fill_login(login_req, 3, std::string(),
                       reinterpret_cast<const char*>(response.content()), response.content_size());
        return 0;
    }
    if (response.status() == 401) {
        VORN_ERROR("Error authenticating: " << response.reason());
        login_req->key = response.reason();
        return RT_E_ACCESS;
    }
    VORN_ERROR("Error receiving response from auth server: " << response.reason() << "("
                                                             << response.status() << ")");
    login_req->key = kCcaAuthServerError;
    return RT_E_NO_CONN;
}

int ConsumerConnection::build_login_request_dh(const RT_Message& init_msg,
                                               RT_RequestRep* login_req) {
    auto refuse = [login_req]() {
        login_req->key = kCcaBuildFailed;
        return RT_E_UNKNOWN;
    };
    const RT_Field generator = init_msg.get(FIDS::GENERATOR);
    const RT_Field salt = init_msg.get(FIDS::SALT);
    int prime_len = 0;
    const char* prime = init_msg.get_permissions(&prime_len);
    if (!salt || !generator || prime_len == 0 || salt.size != static_cast<int>(kCcaSaltSize)) {
        VORN_ERROR("Invalid params in init_msg ->" << init_msg);
        return refuse();
    }

    if (dh != nullptr) DH_free(dh);
    dh = DH_new();
    cipher.reset();
    if (dh == nullptr) {
        VORN_ERROR("Couldn't create a DH object");
        return refuse();
    }
    BIGNUM* p = cca_bn_from_hex(prime, prime_len);
    BIGNUM* g = cca_bn_from_hex(generator.ptr, generator.size);
    if (p == nullptr || g == nullptr || DH_set0_pqg(dh, p, nullptr, g) != 1) {
        BN_free(p);
        BN_free(g);
        VORN_ERROR("Invalid DH parameters in init_msg ->" << init_msg);
        return refuse();
    }
    // Only these groups give an AES key length; a generator of 0 or 1 and a
    // public value outside 2..p-2 would make the secret guessable.
    int server_key_len = 0;
    const char* server_key = init_msg.get_key(&server_key_len);
    const CcaBignum server_pub(cca_bn_from_hex(server_key, server_key_len));
    if (!cca_supported_prime(p)) {
        VORN_ERROR("DH prime of " << BN_num_bits(p)
                                  << " bits refused; 1024, 1536 or 2048 expected");
        return refuse();
    }
    if (BN_cmp(g, BN_value_one()) <= 0) {
        VORN_ERROR("DH generator refused; it must be above 1");
        return refuse();
    }
    if (!server_pub || !cca_public_value_in_range(server_pub.get(), p)) {
        VORN_ERROR("DH server public key refused; it must lie in 2..p-2");
        return refuse();
    }

    const unsigned char* salt_bytes = reinterpret_cast<const unsigned char*>(salt.ptr);
    std::memcpy(ivec, salt_bytes + (salt_bytes[0] & 0x0F), sizeof ivec);

    // The salt comes from an unauthenticated peer and is never credited as
    // entropy: the keys are drawn only from a pool that is seeded already.
    if (RAND_status() != 1) {
        VORN_ERROR("Seed PRNG failure; rand_bytes: " << hex_dump(salt_bytes, kCcaSaltSize));
        return refuse();
    }

    const int dh_size = DH_size(dh);
    TmpBuffer<kCcaLoginBufferSize> secret;
    secret.resize(static_cast<size_t>(dh_size));
    int secret_len = -1;
    if (DH_generate_key(dh) == 1) secret_len = DH_compute_key(secret.data(), server_pub.get(), dh);
    if (secret_len < 0) {
        const unsigned long e = ERR_get_error();
        char text[256];
        ERR_error_string_n(e, text, sizeof text);
        VORN_ERROR("Couldn't compute DH shared key e:" << e << " desc: " << text);
        return refuse();
    }
    const int key_bytes = dh_size / 8;
    if (secret_len < key_bytes) {
        VORN_ERROR("Couldn't compute DH shared key e:0 desc: secret too short");
        return refuse();
    }
    cipher.reset(new AES(dh_size, secret.data(), ivec));

    TmpBuffer<kCcaLoginBufferSize> plain;
    const RT_ConnectionProtocol& entry = *current_connection;
    std::string who = entry.user;
    if (!entry.serial.empty()) who += "-" + entry.serial;
    who += ":" + entry.passwd;
    plain.append(who.data(), who.size());
    plain.append("", 1);
    const uint32_t now = cca_now_sec();
    const unsigned char stamp[4] = {
        static_cast<unsigned char>(now >> 24), static_cast<unsigned char>(now >> 16),
        static_cast<unsigned char>(now >> 8), static_cast<unsigned char>(now)};
    plain.append(stamp, sizeof stamp);
    plain.append(ivec, AES::BLOCK_SIZE - plain.size() % AES::BLOCK_SIZE);

    TmpBuffer<kCcaLoginBufferSize> token;
    token.resize(plain.size());
    cipher->encrypt(plain.data(), token.data(), plain.size());

    const BIGNUM* client_pub = nullptr;
    DH_get0_key(dh, &client_pub, nullptr);
    const CcaOpensslText client_hex(BN_bn2hex(client_pub));
    if (!client_hex) {
        VORN_ERROR("Couldn't write the DH public key");
        return refuse();
    }
    cca_fill_login(login_req, 2, client_hex.get(), reinterpret_cast<const char*>(token.data()),
                   token.size());
    return 0;
}

}  // namespace vorn

#pragma GCC diagnostic pop
