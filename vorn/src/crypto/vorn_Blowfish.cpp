// vorn_Blowfish: Blowfish in CBC turning CFB-64 over OpenSSL's block
// functions, by object (key schedule built once) or by one static call (a
// schedule built per call and wiped after it). Touches only the object and the
// caller's buffers; an object belongs to one thread at a time. Never produces
// output from a key it could not schedule.
#include "vorn/crypto/vorn_Blowfish.h"

#include <openssl/crypto.h>

#include <cstring>

#include "vorn/crypto/internal/vorn_CipherMode.h"

// The Blowfish calls are deprecated in OpenSSL 3 (and its EVP form lives only
// in the legacy provider); the record protocol's peers still use it.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace vorn {

namespace {

// The key schedule takes up to 72 key bytes (18 words of the P-array).
const char kBlowfishAllowed[] = "1 to 72 bytes";

bool key_bytes_ok(int key_bytes) { return key_bytes >= 1 && key_bytes <= 72; }

}  // namespace

Blowfish::Blowfish(int key_bytes, const unsigned char* key, const unsigned char* _ivec)
    : m_key_bytes(key_bytes), m_key_ok(key_bytes_ok(key_bytes)) {
    std::memset(&m_bf_key, 0, sizeof(m_bf_key));
    std::memcpy(m_ivec, _ivec, BLOCK_SIZE);
    if (!m_key_ok) {
        Detail::cipher_key_refused("Blowfish", key_bytes, "bytes", kBlowfishAllowed);
        return;
    }
    BF_set_key(&m_bf_key, key_bytes, key);
}

Blowfish::~Blowfish() { OPENSSL_cleanse(&m_bf_key, sizeof(m_bf_key)); }

void Blowfish::encrypt(const void* in, void* out, size_t len) { run(in, out, len, BF_ENCRYPT); }

void Blowfish::decrypt(const void* in, void* out, size_t len) { run(in, out, len, BF_DECRYPT); }

void Blowfish::run(const void* in, void* out, size_t len, int enc) {
    if (!m_key_ok)
        return Detail::cipher_call_refused("Blowfish", enc == BF_ENCRYPT, m_key_bytes, "bytes");
    const auto* src = static_cast<const unsigned char*>(in);
    auto* dst = static_cast<unsigned char*>(out);
    const long n = static_cast<long>(len);
    if (Detail::cipher_stream_call(&m_stream_mode, len, BLOCK_SIZE))
        BF_cfb64_encrypt(src, dst, n, &m_bf_key, m_ivec, &m_ivec_ctx, enc);
    else
        BF_cbc_encrypt(src, dst, n, &m_bf_key, m_ivec, enc);
}

void Blowfish::encrypt(const void* in, void* out, size_t len, int key_bytes,
                       const unsigned char* key, unsigned char* ivec, int* ivec_ctx) {
    run(in, out, len, key_bytes, key, ivec, ivec_ctx, BF_ENCRYPT);
}

void Blowfish::decrypt(const void* in, void* out, size_t len, int key_bytes,
                       const unsigned char* key, unsigned char* ivec, int* ivec_ctx) {
    run(in, out, len, key_bytes, key, ivec, ivec_ctx, BF_DECRYPT);
}

void Blowfish::run(const void* in, void* out, size_t len, int key_bytes, const unsigned char* key,
                   unsigned char* ivec, int* ivec_ctx, int enc) {
    if (!key_bytes_ok(key_bytes))
        return Detail::cipher_call_refused("Blowfish", enc == BF_ENCRYPT, key_bytes, "bytes");
    const auto* src = static_cast<const unsigned char*>(in);
    auto* dst = static_cast<unsigned char*>(out);
    const long n = static_cast<long>(len);
    BF_KEY schedule;
    BF_set_key(&schedule, key_bytes, key);
    if (len % BLOCK_SIZE != 0) {
        int start = 0;
        BF_cfb64_encrypt(src, dst, n, &schedule, ivec,
                         Detail::cipher_position("Blowfish", ivec_ctx, &start, BLOCK_SIZE), enc);
    } else {
        BF_cbc_encrypt(src, dst, n, &schedule, ivec, enc);
    }
    OPENSSL_cleanse(&schedule, sizeof(schedule));
}

}  // namespace vorn
