// vorn_DES: single DES in CBC turning CFB-64 over OpenSSL's block functions,
// by object (key schedule built once) or by one static call (a schedule built
// per call and wiped after it), and the weak-key test. Touches only the object
// and the caller's buffers (never the caller's IV in the static forms); an
// object belongs to one thread at a time.
#include "vorn/crypto/vorn_DES.h"

#include <openssl/crypto.h>

#include <cstring>

#include "vorn/crypto/internal/vorn_CipherMode.h"
#include "vorn/log/vorn_Logger.h"

// The DES calls are deprecated in OpenSSL 3 (and single DES in EVP lives only
// in the legacy provider); the record protocol's peers still use it.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace vorn {

namespace {

// OpenSSL takes the key block without const: hand it a copy.
void set_schedule(const unsigned char* key, DES_key_schedule* schedule) {
    DES_cblock block;
    std::memcpy(block, key, sizeof(block));
    DES_set_key_unchecked(&block, schedule);
    OPENSSL_cleanse(block, sizeof(block));
}

}  // namespace

DES::DES(const unsigned char* key, const unsigned char* _ivec) {
    if (is_weak_key(key))
        VORN_WARN("Key passed into DES constructor is weak and will provide inferior encryption");
    set_schedule(key, &m_des_key_schdl);
    std::memcpy(m_ivec, _ivec, BLOCK_SIZE);
}

DES::~DES() { OPENSSL_cleanse(&m_des_key_schdl, sizeof(m_des_key_schdl)); }

bool DES::is_weak_key(const unsigned char* key) {
    DES_cblock block;
    std::memcpy(block, key, sizeof(block));
    return DES_is_weak_key(&block) != 0;
}

void DES::encrypt(const void* in, void* out, size_t len) { run(in, out, len, DES_ENCRYPT); }

void DES::decrypt(const void* in, void* out, size_t len) { run(in, out, len, DES_DECRYPT); }

void DES::run(const void* in, void* out, size_t len, int enc) {
    const auto* src = static_cast<const unsigned char*>(in);
    auto* dst = static_cast<unsigned char*>(out);
    const long n = static_cast<long>(len);
    if (Detail::cipher_stream_call(&m_stream_mode, len, BLOCK_SIZE))
        DES_cfb64_encrypt(src, dst, n, &m_des_key_schdl, &m_ivec, &m_ivec_ctx, enc);
    else
        DES_ncbc_encrypt(src, dst, n, &m_des_key_schdl, &m_ivec, enc);
}

void DES::encrypt(const void* in, void* out, size_t len, const unsigned char* key,
                  const unsigned char* ivec, int* ivec_ctx) {
    run(in, out, len, key, ivec, ivec_ctx, DES_ENCRYPT);
}

void DES::decrypt(const void* in, void* out, size_t len, const unsigned char* key,
                  const unsigned char* ivec, int* ivec_ctx) {
    run(in, out, len, key, ivec, ivec_ctx, DES_DECRYPT);
}

void DES::run(const void* in, void* out, size_t len, const unsigned char* key,
              const unsigned char* ivec, int* ivec_ctx, int enc) {
    const auto* src = static_cast<const unsigned char*>(in);
    auto* dst = static_cast<unsigned char*>(out);
    const long n = static_cast<long>(len);
    DES_key_schedule schedule;
    DES_cblock chain;
    set_schedule(key, &schedule);
    std::memcpy(chain, ivec, BLOCK_SIZE);
    if (len % BLOCK_SIZE != 0) {
        int start = 0;
        DES_cfb64_encrypt(src, dst, n, &schedule, &chain,
                          Detail::cipher_position("DES", ivec_ctx, &start, BLOCK_SIZE), enc);
    } else {
        DES_ncbc_encrypt(src, dst, n, &schedule, &chain, enc);
    }
    OPENSSL_cleanse(&schedule, sizeof(schedule));
}

}  // namespace vorn
