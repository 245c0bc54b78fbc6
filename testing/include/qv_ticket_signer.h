// Signed tickets for tests and benchmarks, made the way the ticket issuers
// make them: DSA-1024 keys generated at start, their public keys as PEM
// text, and a DSA signature over SHA-1 of the ticket's other headers
// ("name:value\r\n" each, in ascending name order), in base64. Header-only;
// stateless, any thread. Must not: be used for anything but tests and
// benchmarks (the algorithms are legacy, kept only to match the issuers).
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <map>
#include <memory>
#include <string>

namespace qv_test {

struct TicketPkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
typedef std::unique_ptr<EVP_PKEY, TicketPkeyFree> TicketPkey;

typedef std::map<std::string, std::string> TicketHeaders;

// The header that carries the signature.
constexpr const char kTicketSignatureHeader[] = "x-tarnsig-dsa1024";

// DSA domain parameters: a 1024-bit p and a 160-bit q.
inline TicketPkey dsa1024_params() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_DSA, nullptr);
    EVP_PKEY* params = nullptr;
    EVP_PKEY_paramgen_init(ctx);
    EVP_PKEY_CTX_set_dsa_paramgen_bits(ctx, 1024);
    EVP_PKEY_CTX_set_dsa_paramgen_q_bits(ctx, 160);
    EVP_PKEY_paramgen(ctx, &params);
    EVP_PKEY_CTX_free(ctx);
    return TicketPkey(params);
}

// A new key over `params` (null: over parameters of its own).
inline TicketPkey dsa1024_key(EVP_PKEY* params = nullptr) {
    TicketPkey own;
    if (params == nullptr) {
        own = dsa1024_params();
        params = own.get();
    }
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(params, nullptr);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    return TicketPkey(key);
}

// The public key as PEM text ("-----BEGIN PUBLIC KEY-----").
inline std::string public_pem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key);
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(len));
    BIO_free(bio);
    return pem;
}

// Standard base64 with padding, no line breaks.
inline std::string ticket_base64(const void* bytes, size_t len) {
    std::string out(4 * ((len + 2) / 3) + 1, '\0');
    out.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                                   static_cast<const unsigned char*>(bytes),
                                                   static_cast<int>(len))));
    return out;
}

// The text a ticket's signature covers: every header but the signature.
inline std::string ticket_signed_text(const TicketHeaders& ticket) {
    std::string text;
    for (const auto& h : ticket)
        if (h.first != kTicketSignatureHeader) text += h.first + ":" + h.second + "\r\n";
    return text;
}

// The base64 DSA signature of SHA-1 over `text`; empty when signing fails.
inline std::string ticket_signature(EVP_PKEY* key, const std::string& text) {
    unsigned char digest[20];
    EVP_Digest(text.data(), text.size(), digest, nullptr, EVP_sha1(), nullptr);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_sign_init(ctx);
    EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha1());
    unsigned char sig[128];
    size_t sig_len = sizeof sig;
    const bool signed_ok = EVP_PKEY_sign(ctx, sig, &sig_len, digest, sizeof digest) == 1;
    EVP_PKEY_CTX_free(ctx);
    return signed_ok ? ticket_base64(sig, sig_len) : std::string();
}

// Sets the ticket's signature header, signed by `key` over the others.
inline void sign_ticket(EVP_PKEY* key, TicketHeaders* ticket) {
    (*ticket)[kTicketSignatureHeader] = ticket_signature(key, ticket_signed_text(*ticket));
}

// The ticket as request header lines ("name: value\r\n").
inline std::string ticket_header_lines(const TicketHeaders& ticket) {
    std::string lines;
    for (const auto& h : ticket) lines += h.first + ": " + h.second + "\r\n";
    return lines;
}

}  // namespace qv_test
