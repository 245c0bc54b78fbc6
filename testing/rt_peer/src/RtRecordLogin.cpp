// RtRecordLogin: the record server's init message and login check
// (RtRecordLogin.h). Big numbers, the built-in MODP primes and AES-CBC come
// from OpenSSL; the Diffie-Hellman exchange is the plain modular power, so
// the shared secret is BN_bn2bin's big-endian form without leading zeros.
// Threads: the server thread only.
#include "RtRecordLogin.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <ctime>

#include "vorn/rt/vorn_RT_Fids.h"
#include "vorn/rt/vorn_RT_Properties.h"
#include "vorn/rt/vorn_RT_Request.h"

namespace rt_peer {

namespace {

// Plays the server's half of a login and judges the client's half. make_init picks the prime,
// draws the salt and private exponent, computes the public value and packs the numbers as hex text
// into the init message. Prime, exponent and salt stay in Keys, and check reads them later, so a
// credential login can pass only after make_init on the same object. Tag 3 is compared as token
// text, while tag 2 goes through check_dh, which rebuilds the shared secret, decrypts the
// credential and hands it to parse_credential. The verdict is the text in the record's failure,
// empty for a pass.
struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// OpenSSL's built-in MODP primes (RFC 2409 and RFC 3526), by size.
Bn modp_prime(int bits) {
    switch (bits) {
        case 768:
            return Bn(BN_get_rfc2409_prime_768(nullptr));
        case 1024:
            return Bn(BN_get_rfc2409_prime_1024(nullptr));
        case 1536:
            return Bn(BN_get_rfc3526_prime_1536(nullptr));
        case 2048:
            return Bn(BN_get_rfc3526_prime_2048(nullptr));
        case 3072:
            return Bn(BN_get_rfc3526_prime_3072(nullptr));
        case 4096:
            return Bn(BN_get_rfc3526_prime_4096(nullptr));
        default:
            // A size that is not listed gives a null Bn, which make_init turns into its error
            // text.
            return Bn();
    }
}

// Gives an empty string when the conversion fails. The C string is OpenSSL's allocation, so it
// must go back through OPENSSL_free.
std::string bn_hex(const BIGNUM* b) {
    char* h = BN_bn2hex(b);
    std::string s(h ? h : "");
    OPENSSL_free(h);
    return s;
}

// A 1024-bit prime gives 128 and so AES-128, 1536 gives 192 and 2048 gives 256. Groups of 768,
// 3072 and 4096 bits can be offered in an init message but have no cipher here, so check_dh
// refuses their credentials.
const EVP_CIPHER* cipher_for_prime(int prime_bits) {
    switch (prime_bits / 8) {  // the group's size in bytes names the AES key bits
        case 128:
            return EVP_aes_128_cbc();
        case 192:
            return EVP_aes_192_cbc();
        case 256:
            return EVP_aes_256_cbc();
        default:
            return nullptr;
    }
}

// Takes the plain credential apart: user[-serial]:password NUL, 4-byte
// big-endian time, then 1 to 16 pad bytes equal to the leading IV bytes.
std::string parse_credential(const std::string& plain, const unsigned char* iv, LoginRecord* rec) {
    size_t nul = plain.find('\0');
    if (nul == std::string::npos) return "credential has no NUL";
    std::string text = plain.substr(0, nul);
    // The first colon splits, so a password may hold colons itself. From ann-7-x:pw:1 come user
    // ann, serial 7-x and password pw:1.
    size_t colon = text.find(':');
    if (colon == std::string::npos) return "credential has no ':'";
    std::string who = text.substr(0, colon);
    rec->password = text.substr(colon + 1);
    size_t dash = who.find('-');
    rec->user = who.substr(0, dash);
    rec->serial = dash == std::string::npos ? std::string() : who.substr(dash + 1);
    // Offset of the pad. A text of 13 characters gives 13 + 1 + 4 = 18, so the pad must be 14
    // bytes and the whole plain text 32.
    size_t body = nul + 1 + 4;
    // Must come before the four time bytes are read; it also asks for at least one pad byte.
    if (plain.size() < body + 1) return "credential too short for time and pad";
    const auto* t = reinterpret_cast<const unsigned char*>(plain.data() + nul + 1);
    rec->time = (uint32_t(t[0]) << 24) | (uint32_t(t[1]) << 16) | (uint32_t(t[2]) << 8) | t[3];
    rec->pad = plain.size() - body;
    // A body that already ends on a block boundary needs a full 16 bytes of pad, not 0. This test
    // also caps pad at 16, which keeps the comparison below inside the IV.
    if (rec->pad != 16 - body % 16) return "pad length is not 16 - (length mod 16)";
    if (std::memcmp(plain.data() + body, iv, rec->pad) != 0)
        return "pad is not the leading IV bytes";
    // Up to an hour either way passes, so the two clocks need to agree only roughly.
    long skew = static_cast<long>(std::time(nullptr)) - static_cast<long>(rec->time);
    if (skew > 3600 || skew < -3600) return "credential time is not now";
    return std::string();
}

}  // namespace

// What make_init leaves behind for check_dh. The Bn members wipe their numbers when freed; the
// salt is a plain array, so the RecordLogin destructor has to clear it.
struct RecordLogin::Keys {
    Bn prime;
    Bn secret;  // the server's private exponent
    int prime_bits = 0;
    unsigned char salt[32] = {};
};

RecordLogin::RecordLogin() : m_keys(new Keys) {}
RecordLogin::~RecordLogin() { OPENSSL_cleanse(m_keys->salt, sizeof m_keys->salt); }

bool RecordLogin::make_init(const LoginScript& script, vorn::RT_Message* init, std::string* error) {
    Keys& k = *m_keys;
    k.prime = modp_prime(script.prime_bits);
    k.prime_bits = script.prime_bits;
    std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
    Bn gen(BN_new()), pub(BN_new());
    k.secret.reset(BN_new());
    if (!k.prime || !ctx || !gen || !pub || !k.secret) {
        *error = "no MODP group of " + std::to_string(script.prime_bits) + " bits";
        return false;
    }
    BN_set_word(gen.get(), 2);
    // The exponent has exactly 256 bits, its top bit forced to 1, whatever the size of the group.
    // The public value is 2 to that power modulo the prime.
    if (RAND_bytes(k.salt, sizeof k.salt) != 1 ||
        !BN_rand(k.secret.get(), 256, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) ||
        !BN_mod_exp(pub.get(), gen.get(), k.secret.get(), k.prime.get(), ctx.get())) {
        *error = "key pair generation failed";
        return false;
    }
    // The altered values go into the message only. Keys still holds the real prime and exponent,
    // so check_dh computes with those under any init_fault.
    switch (script.init_fault) {
        case InitFault::GeneratorOne:
            BN_set_word(gen.get(), 1);
            break;
        case InitFault::PublicZero:
            BN_zero(pub.get());
            break;
        case InitFault::PublicOne:
            BN_one(pub.get());
            break;
        case InitFault::PublicPMinus1:
            BN_copy(pub.get(), k.prime.get());
            BN_sub_word(pub.get(), 1);
            break;
        case InitFault::PublicP:
            BN_copy(pub.get(), k.prime.get());
            break;
        default:
            break;
    }
    init->clear();
    init->set_tag(0);
    const std::string key = bn_hex(pub.get()) + script.dh_text_tail;
    const std::string prime = bn_hex(k.prime.get()) + script.dh_text_tail;
    const std::string generator = bn_hex(gen.get()) + script.dh_text_tail;
    // The public value travels as the message's key and the prime as its permissions; generator
    // and salt follow as ordinary fields.
    init->set_key(key.data(), static_cast<int>(key.size()));
    init->set_permissions(prime.data(), static_cast<int>(prime.size()));
    if (script.init_fault != InitFault::NoGenerator)
        init->append(vorn::FIDS::GENERATOR, generator.data(), static_cast<int>(generator.size()));
    if (script.init_fault != InitFault::NoSalt) {
        // ShortSalt drops the last byte from the message, while k.salt keeps all 32.
        int salt_len = script.init_fault == InitFault::ShortSalt ? 31 : 32;
        init->append(vorn::FIDS::SALT, reinterpret_cast<const char*>(k.salt), salt_len);
    }
    if (!script.token_host.empty())
        init->append(vorn::FIDS::AUTH_SERVICE, script.token_host.c_str());
    return true;
}

void RecordLogin::check(const vorn::RT_RequestRep& req, const LoginScript& script,
                        LoginRecord* rec) {
    // Copied before any test so that a refused request is on record too. The link is cut because
    // the copy must not point into the caller's chain.
    rec->request = req;
    rec->request.next = nullptr;
    rec->prime_bits = m_keys->prime_bits;
    rec->token_login = req.tag == 3;
    // The first mismatch decides the text. A token login that passes leaves failure untouched, so
    // rec must come in with an empty one.
    if (req.type != vorn::RT_Request::REQUEST_TYPE_LOGIN || req.service != "LOGIN" ||
        req.symbol_type != vorn::RT_Request::SYMBOL_TYPE_UNKNOWN) {
        rec->failure = "not a LOGIN request";
    } else if (req.options != hxqrt_label) {
        rec->failure = "options are not the library banner";
    } else if (req.tag == 3) {
        // With an empty script.token every token login is refused, even one that sends an empty
        // token.
        if (!req.key.empty())
            rec->failure = "token login with a key";
        else if (script.token.empty() || req.auth_token != script.token)
            rec->failure = "wrong token";
    } else if (req.tag == 2) {
        check_dh(req, script, rec);
    } else {
        rec->failure = "login tag " + std::to_string(req.tag);
    }
}

void RecordLogin::check_dh(const vorn::RT_RequestRep& req, const LoginScript& script,
                           LoginRecord* rec) {
    Keys& k = *m_keys;
    const EVP_CIPHER* cipher = cipher_for_prime(k.prime_bits);
    if (!k.prime || !cipher) {
        rec->failure = "no AES key for a " + std::to_string(k.prime_bits) + "-bit prime";
        return;
    }
    BIGNUM* raw = nullptr;
    // BN_hex2bn stops at the first character that is not hex and returns how many it used, so a
    // count below the text's length means stray characters.
    if (req.key.empty() || BN_hex2bn(&raw, req.key.c_str()) != static_cast<int>(req.key.size())) {
        BN_free(raw);
        rec->failure = "client public value is not hex";
        return;
    }
    Bn client(raw);
    Bn limit(BN_dup(k.prime.get()));
    BN_sub_word(limit.get(), 1);
    // 0, 1, p-1 and p are refused because their powers are predictable: 1 stays 1, and p-1 gives
    // only 1 or p-1.
    if (BN_cmp(client.get(), BN_value_one()) <= 0 || BN_cmp(client.get(), limit.get()) >= 0) {
        rec->failure = "client public value outside 2..p-2";
        return;
    }
    std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
    Bn shared(BN_new());
    if (!BN_mod_exp(shared.get(), client.get(), k.secret.get(), k.prime.get(), ctx.get())) {
        rec->failure = "shared secret failed";
        return;
    }
    // Sized by the number itself, so leading zero bytes are missing: a 1024-bit group usually
    // gives 128 bytes, now and then 127.
    std::string secret(static_cast<size_t>(BN_num_bytes(shared.get())), '\0');
    BN_bn2bin(shared.get(), reinterpret_cast<unsigned char*>(&secret[0]));
    // The low four bits of the first salt byte choose where the IV starts. A first byte of 0x37
    // gives offset 7 and IV bytes 7 to 22; the largest offset, 15, ends at byte 30, still inside
    // the salt.
    const unsigned char* iv = k.salt + (k.salt[0] & 15);
    const std::string& enc = req.auth_token;
    // The cipher takes its 16, 24 or 32 key bytes from the front of the secret, so a shorter
    // secret would be read past its end.
    if (secret.size() < static_cast<size_t>(EVP_CIPHER_key_length(cipher)) || enc.empty() ||
        enc.size() % 16 != 0) {
        OPENSSL_cleanse(&secret[0], secret.size());
        rec->failure = "credential is not whole AES blocks";
        return;
    }
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> cctx(EVP_CIPHER_CTX_new());
    // One spare block, since EVP_DecryptUpdate may ask for room beyond the input size.
    rec->plain.assign(enc.size() + 16, '\0');
    int n1 = 0, n2 = 0;
    // OpenSSL's own padding is switched off because the credential ends in IV bytes, which the
    // standard padding check would reject; parse_credential tests them instead.
    bool ok = cctx &&
              EVP_DecryptInit_ex(cctx.get(), cipher, nullptr,
                                 reinterpret_cast<const unsigned char*>(secret.data()), iv) == 1 &&
              EVP_CIPHER_CTX_set_padding(cctx.get(), 0) == 1 &&
              EVP_DecryptUpdate(cctx.get(), reinterpret_cast<unsigned char*>(&rec->plain[0]), &n1,
                                reinterpret_cast<const unsigned char*>(enc.data()),
                                static_cast<int>(enc.size())) == 1 &&
              EVP_DecryptFinal_ex(cctx.get(), reinterpret_cast<unsigned char*>(&rec->plain[0]) + n1,
                                  &n2) == 1;
    OPENSSL_cleanse(&secret[0], secret.size());
    rec->plain.resize(ok ? static_cast<size_t>(n1 + n2) : 0);
    if (!ok) {
        rec->failure = "credential does not decrypt";
        return;
    }
    rec->failure = parse_credential(rec->plain, iv, rec);
    // Compared only once the layout is right, so a format failure keeps its own text.
    if (rec->failure.empty() && (rec->user != script.user || rec->serial != script.serial ||
                                 rec->password != script.password))
        rec->failure = "wrong user, serial or password";
}

}  // namespace rt_peer
