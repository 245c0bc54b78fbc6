// vorn_AES: AES (128, 192 or 256-bit keys) as a SymmetricCipher: CBC while
// every call passes whole 16-byte blocks, CFB-128 from the first call that
// does not, on OpenSSL's block functions; plus one-shot static forms that take
// the whole state from the caller. An object belongs to one thread at a time;
// the static forms keep nothing and touch only the caller's buffers.
#pragma once

#include <openssl/aes.h>

#include "vorn/crypto/vorn_SymmetricCipher.h"

namespace vorn {

class AES : public SymmetricCipher {
public:
    static constexpr size_t BLOCK_SIZE = 16;

    // Builds both key schedules from the first key_bits / 8 bytes of `key`
    // and copies the 16-byte IV. A key length other than 128, 192 or 256 bits
    // is logged at ERROR, and then encrypt and decrypt only log at ERROR and
    // leave `out` untouched.
    AES(int key_bits, const unsigned char* key, const unsigned char* _ivec);
    ~AES() override;
    AES(const AES&) = default;
    AES& operator=(const AES&) = default;

    size_t block_size() override { return BLOCK_SIZE; }
    void encrypt(const void* in, void* out, size_t len) override;
    void decrypt(const void* in, void* out, size_t len) override;

    // One call, with a key schedule built for it: CBC when `len` is whole
    // blocks, else CFB-128 from the position *ivec_ctx (0 when null; one outside the block is
    // logged and taken as 0), which is updated. `ivec` (16 bytes) is the chaining vector and is
    // updated, so calls sharing `ivec` and `ivec_ctx` continue one stream. A refused key length
    // logs ERROR and leaves `out`, `ivec` and `ivec_ctx` untouched.
    static void encrypt(const void* in, void* out, size_t len, int key_bits,
                        const unsigned char* key, unsigned char* ivec, int* ivec_ctx);
    static void decrypt(const void* in, void* out, size_t len, int key_bits,
                        const unsigned char* key, unsigned char* ivec, int* ivec_ctx);

private:
    void run(const void* in, void* out, size_t len, int enc);
    static void run(const void* in, void* out, size_t len, int key_bits, const unsigned char* key,
                    unsigned char* ivec, int* ivec_ctx, int enc);

    AES_KEY m_aes_enc_key;
    AES_KEY m_aes_dec_key;
    bool m_stream_mode = false;  // set by the first CFB call, never cleared
    unsigned char m_ivec[BLOCK_SIZE];
    int m_ivec_ctx = 0;  // position within the current CFB block
    int m_key_bits;
    bool m_key_ok;
};

}  // namespace vorn
