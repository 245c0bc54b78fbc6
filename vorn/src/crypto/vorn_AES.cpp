// vorn_AES: AES in CBC turning CFB-128 over OpenSSL's block functions, by
// object (key schedules built once) or by one static call (a schedule built
// per call and wiped after it). Touches only the object and the caller's
// buffers; an object belongs to one thread at a time. Never produces output
// from a key it could not schedule.
#include "vorn/crypto/vorn_AES.h"

#include <openssl/crypto.h>

#include <cstring>

#include "vorn/crypto/internal/vorn_CipherMode.h"

// The low-level AES calls are deprecated in OpenSSL 3; they are the ones that
// keep a CFB position across calls with the chaining vector in our hands.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace vorn {

namespace {

const char kAllowed[] = "128, 192 or 256 bits";

bool key_bits_ok(int key_bits) { return key_bits == 128 || key_bits == 192 || key_bits == 256; }

}  // namespace

AES::AES(int key_bits, const unsigned char* key, const unsigned char* _ivec)
    : m_key_bits(key_bits), m_key_ok(key_bits_ok(key_bits)) {
    std::memset(&m_aes_enc_key, 0, sizeof(m_aes_enc_key));
    std::memset(&m_aes_dec_key, 0, sizeof(m_aes_dec_key));
    std::memcpy(m_ivec, _ivec, BLOCK_SIZE);
    if (!m_key_ok) {
        Detail::cipher_key_refused("AES", key_bits, "bits", kAllowed);
        return;
    }
    AES_set_encrypt_key(key, key_bits, &m_aes_enc_key);
    AES_set_decrypt_key(key, key_bits, &m_aes_dec_key);
}

AES::~AES() {
    OPENSSL_cleanse(&m_aes_enc_key, sizeof(m_aes_enc_key));
    OPENSSL_cleanse(&m_aes_dec_key, sizeof(m_aes_dec_key));
}

void AES::encrypt(const void* in, void* out, size_t len) { run(in, out, len, AES_ENCRYPT); }

void AES::decrypt(const void* in, void* out, size_t len) { run(in, out, len, AES_DECRYPT); }

void AES::run(const void* in, void* out, size_t len, int enc) {
    if (!m_key_ok)
        return Detail::cipher_call_refused("AES", enc == AES_ENCRYPT, m_key_bits, "bits");
    const auto* src = static_cast<const unsigned char*>(in);
    auto* dst = static_cast<unsigned char*>(out);
    // CFB runs the block cipher forwards in both directions.
    if (Detail::cipher_stream_call(&m_stream_mode, len, BLOCK_SIZE))
        AES_cfb128_encrypt(src, dst, len, &m_aes_enc_key, m_ivec, &m_ivec_ctx, enc);
    else
        AES_cbc_encrypt(src, dst, len, enc == AES_ENCRYPT ? &m_aes_enc_key : &m_aes_dec_key, m_ivec,
                        enc);
}

void AES::encrypt(const void* in, void* out, size_t len, int key_bits, const unsigned char* key,
                  unsigned char* ivec, int* ivec_ctx) {
    run(in, out, len, key_bits, key, ivec, ivec_ctx, AES_ENCRYPT);
}

void AES::decrypt(const void* in, void* out, size_t len, int key_bits, const unsigned char* key,
                  unsigned char* ivec, int* ivec_ctx) {
    run(in, out, len, key_bits, key, ivec, ivec_ctx, AES_DECRYPT);
}

void AES::run(const void* in, void* out, size_t len, int key_bits, const unsigned char* key,
              unsigned char* ivec, int* ivec_ctx, int enc) {
    if (!key_bits_ok(key_bits))
        return Detail::cipher_call_refused("AES", enc == AES_ENCRYPT, key_bits, "bits");
    const auto* src = static_cast<const unsigned char*>(in);
    auto* dst = static_cast<unsigned char*>(out);
    AES_KEY schedule;
    if (len % BLOCK_SIZE != 0) {
        int start = 0;
        AES_set_encrypt_key(key, key_bits, &schedule);
        AES_cfb128_encrypt(src, dst, len, &schedule, ivec,
                           Detail::cipher_position("AES", ivec_ctx, &start, BLOCK_SIZE), enc);
    } else {
        if (enc == AES_ENCRYPT)
            AES_set_encrypt_key(key, key_bits, &schedule);
        else
            AES_set_decrypt_key(key, key_bits, &schedule);
        AES_cbc_encrypt(src, dst, len, &schedule, ivec, enc);
    }
    OPENSSL_cleanse(&schedule, sizeof(schedule));
}

}  // namespace vorn
