// Legacy block ciphers: encrypting 1 KiB with a kept vorn::AES, vorn::DES
// or vorn::Blowfish object in CBC (whole blocks) and in CFB (the object
// switched by one odd-length call first), each beside OpenSSL's EVP cipher of
// the same mode with a kept context in the same run. Bytes/second are of the
// plaintext.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <memory>
#include <vector>

#include "vorn/crypto/vorn_AES.h"
#include "vorn/crypto/vorn_Blowfish.h"
#include "vorn/crypto/vorn_DES.h"

namespace {

// Encrypts one constant 1 KiB buffer over and over and reports the rate, through
// vorn::SymmetricCipher on one side and EVP on the other, with the same key and IV arrays. A
// wrapper per benchmark fixes the mode and the registered argument picks the cipher, so both sides
// build the matching algorithm from one Kind value. Setup stays outside the timed loop; the label
// and byte count follow it.
const size_t kLen = 1024;
// Travels through Google Benchmark as an integer: Arg(kDes) arrives as state.range(0) and is cast
// back. A new kind needs its own branch in make, evp_cipher and label, whose last branch takes
// whatever is left as Blowfish.
enum Kind { kAes, kDes, kBlowfish };
const unsigned char kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const unsigned char kIv[16] = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};

std::unique_ptr<vorn::SymmetricCipher> make(Kind kind) {
    if (kind == kAes) return std::unique_ptr<vorn::SymmetricCipher>(new vorn::AES(128, kKey, kIv));
    if (kind == kDes) return std::unique_ptr<vorn::SymmetricCipher>(new vorn::DES(kKey, kIv));
    return std::unique_ptr<vorn::SymmetricCipher>(new vorn::Blowfish(16, kKey, kIv));
}

// The CFB variants feed back whole blocks: 128 bits for AES, 64 bits for DES and Blowfish.
const EVP_CIPHER* evp_cipher(Kind kind, bool cfb) {
    if (kind == kAes) return cfb ? EVP_aes_128_cfb128() : EVP_aes_128_cbc();
    if (kind == kDes) return cfb ? EVP_des_cfb64() : EVP_des_cbc();
    return cfb ? EVP_bf_cfb64() : EVP_bf_cbc();
}

void label(benchmark::State& state, Kind kind) {
    state.SetLabel(kind == kAes ? "AES-128" : kind == kDes ? "DES" : "Blowfish-128");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kLen));
}

void BM_CipherEncrypt(benchmark::State& state, bool cfb) {
    const Kind kind = static_cast<Kind>(state.range(0));
    auto cipher = make(kind);
    std::vector<unsigned char> in(kLen, 0x5A), out(kLen);
    // Has to precede the loop: 1024 is a multiple of both 8 and 16, so the timed calls are never
    // of odd length.
    if (cfb) cipher->encrypt(in.data(), out.data(), 1);
    for (auto _ : state) {
        cipher->encrypt(in.data(), out.data(), kLen);
        benchmark::ClobberMemory();
    }
    label(state, kind);
}

void BM_EvpEncrypt(benchmark::State& state, bool cfb) {
    const Kind kind = static_cast<Kind>(state.range(0));
    // Single DES and Blowfish are only in the legacy provider.
    static const bool loaded = OSSL_PROVIDER_load(nullptr, "legacy") != nullptr &&
                               OSSL_PROVIDER_load(nullptr, "default") != nullptr;
    // The default provider is loaded explicitly because loading another one turns off OpenSSL's
    // automatic fallback to it, and AES comes from there.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Cipher first, then key length, then key and IV: Blowfish takes keys of varying length, so
    // the length must be settled before the key is expanded.
    if (!loaded || EVP_EncryptInit_ex(ctx, evp_cipher(kind, cfb), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_key_length(ctx, kind == kDes ? 8 : 16) != 1 ||
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, kKey, kIv) != 1) {
        state.SkipWithError("EVP cipher not available");
        EVP_CIPHER_CTX_free(ctx);
        return;
    }
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    std::vector<unsigned char> in(kLen, 0x5A), out(kLen);
    int n = 0;
    for (auto _ : state) {
        // Each update continues from the chaining state the previous one left, and the context is
        // never finalised.
        EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(kLen));
        benchmark::ClobberMemory();
    }
    EVP_CIPHER_CTX_free(ctx);
    label(state, kind);
}

void BM_CbcEncrypt(benchmark::State& state) { BM_CipherEncrypt(state, false); }
void BM_EvpCbcEncrypt(benchmark::State& state) { BM_EvpEncrypt(state, false); }
void BM_CfbEncrypt(benchmark::State& state) { BM_CipherEncrypt(state, true); }
void BM_EvpCfbEncrypt(benchmark::State& state) { BM_EvpEncrypt(state, true); }

BENCHMARK(BM_CbcEncrypt)->Arg(kAes)->Arg(kDes)->Arg(kBlowfish);
BENCHMARK(BM_EvpCbcEncrypt)->Arg(kAes)->Arg(kDes)->Arg(kBlowfish);
BENCHMARK(BM_CfbEncrypt)->Arg(kAes)->Arg(kDes)->Arg(kBlowfish);
BENCHMARK(BM_EvpCfbEncrypt)->Arg(kAes)->Arg(kDes)->Arg(kBlowfish);

}  // namespace
