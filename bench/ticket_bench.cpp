// Signed-ticket verification: one ticket of five headers (signature, expiry
// and three identity fields) through the verifier, in its request-header
// form and its map form, with the signing key cached first; against
// OpenSSL's SHA-1 and DSA_verify over the same signed text and signature in
// the same run. The DSA-1024 key is made at start; no key is fetched.
#include <benchmark/benchmark.h>
#include <openssl/dsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "vorn/api/vorn_TarnVerifier.h"
#include "vorn/http/vorn_HttpHeader2.h"

// The tickets' DSA-over-SHA-1 through the calls the verifier makes, which
// OpenSSL 3 marks deprecated.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

using vorn::TarnVerifier;

struct Fixture {
    EVP_PKEY* key = nullptr;
    std::map<std::string, std::string> ticket;
    std::string signed_text;
    std::vector<unsigned char> signature;  // DER
    vorn::HttpHeader2 header;

    Fixture() {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_DSA, nullptr);
        EVP_PKEY* params = nullptr;
        EVP_PKEY_paramgen_init(ctx);
        EVP_PKEY_CTX_set_dsa_paramgen_bits(ctx, 1024);
        EVP_PKEY_CTX_set_dsa_paramgen_q_bits(ctx, 160);
        EVP_PKEY_paramgen(ctx, &params);
        EVP_PKEY_CTX_free(ctx);
        ctx = EVP_PKEY_CTX_new(params, nullptr);
        EVP_PKEY_keygen_init(ctx);
        EVP_PKEY_keygen(ctx, &key);
        EVP_PKEY_CTX_free(ctx);
        EVP_PKEY_free(params);

        ticket = {{"x-tarn-expiration", std::to_string(::time(nullptr) + 100000000)},
                  {"x-tarn-user", "alice"},
                  {"x-tarn-serial", "4711"},
                  {"x-tarn-usertype", "EMPLOYEE"}};
        for (const auto& h : ticket) signed_text += h.first + ":" + h.second + "\r\n";
        unsigned char digest[SHA_DIGEST_LENGTH];
        SHA1(reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size(),
             digest);
        ctx = EVP_PKEY_CTX_new(key, nullptr);
        EVP_PKEY_sign_init(ctx);
        EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha1());
        signature.resize(128);
        size_t len = signature.size();
        EVP_PKEY_sign(ctx, signature.data(), &len, digest, sizeof digest);
        EVP_PKEY_CTX_free(ctx);
        signature.resize(len);
        std::string b64(4 * ((len + 2) / 3) + 1, '\0');
        b64.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&b64[0]),
                                                       signature.data(), static_cast<int>(len))));
        ticket["x-tarnsig-dsa1024"] = b64;

        // A request's header block: the ticket among the usual headers.
        header.set_helper("Host", "svc.example:8080");
        header.set_helper("User-Agent", "bench/1.0");
        header.set_helper("X-Tarn-Expiration", ticket["x-tarn-expiration"]);
        header.set_helper("X-Tarn-User", "alice");
        header.set_helper("X-Tarn-Serial", "4711");
        header.set_helper("X-Tarn-UserType", "EMPLOYEE");
        header.set_helper("X-TarnSig-DSA1024", b64);
        header.set_helper("Accept", "application/json");

        // The signing key cached, never refreshed.
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PUBKEY(bio, key);
        char* pem = nullptr;
        const long pem_len = BIO_get_mem_data(bio, &pem);
        std::set<std::string> keys = {std::string(pem, static_cast<size_t>(pem_len))};
        BIO_free(bio);
        TarnVerifier::set_key_url("none:");
        TarnVerifier::set_key_cache_ttl(TarnVerifier::TTL_FOREVER);
        TarnVerifier::swap_keys(keys);
    }
    ~Fixture() { EVP_PKEY_free(key); }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_TicketVerifyHeaders(benchmark::State& state) {
    Fixture& f = fixture();
    if (TarnVerifier::verify_tarn_ticket(f.header, nullptr) != TarnVerifier::OK_TICKET)
        return state.SkipWithError("ticket refused");
    for (auto _ : state)
        benchmark::DoNotOptimize(TarnVerifier::verify_tarn_ticket(f.header, nullptr));
}
BENCHMARK(BM_TicketVerifyHeaders);

void BM_TicketVerifyMap(benchmark::State& state) {
    Fixture& f = fixture();
    if (TarnVerifier::verify_tarn_ticket(f.ticket, nullptr) != TarnVerifier::OK_TICKET)
        return state.SkipWithError("ticket refused");
    for (auto _ : state)
        benchmark::DoNotOptimize(TarnVerifier::verify_tarn_ticket(f.ticket, nullptr));
}
BENCHMARK(BM_TicketVerifyMap);

// The floor: SHA-1 of the signed text and DSA_verify of the DER signature.
void BM_TicketOpenSSL(benchmark::State& state) {
    Fixture& f = fixture();
    DSA* dsa = EVP_PKEY_get1_DSA(f.key);
    const auto* text = reinterpret_cast<const unsigned char*>(f.signed_text.data());
    unsigned char digest[SHA_DIGEST_LENGTH];
    for (auto _ : state) {
        SHA1(text, f.signed_text.size(), digest);
        const int ok = DSA_verify(NID_sha1, digest, sizeof digest, f.signature.data(),
                                  static_cast<int>(f.signature.size()), dsa);
        if (ok != 1) {
            state.SkipWithError("signature refused");
            break;
        }
    }
    DSA_free(dsa);
}
BENCHMARK(BM_TicketOpenSSL);

}  // namespace
