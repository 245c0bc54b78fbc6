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

#include "qv_ticket_signer.h"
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
        key = qv_test::dsa1024_key().release();

        ticket = {{"x-tarn-expiration", std::to_string(::time(nullptr) + 100000000)},
                  {"x-tarn-user", "alice"},
                  {"x-tarn-serial", "4711"},
                  {"x-tarn-usertype", "EMPLOYEE"}};
        for (const auto& h : ticket) signed_text += h.first + ":" + h.second + "\r\n";
        unsigned char digest[SHA_DIGEST_LENGTH];
        SHA1(reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size(),
             digest);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
        EVP_PKEY_sign_init(ctx);
        EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha1());
        signature.resize(128);
        size_t len = signature.size();
        EVP_PKEY_sign(ctx, signature.data(), &len, digest, sizeof digest);
        EVP_PKEY_CTX_free(ctx);
        signature.resize(len);
        const std::string b64 = qv_test::ticket_base64(signature.data(), len);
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
        std::set<std::string> keys = {qv_test::public_pem(key)};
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
