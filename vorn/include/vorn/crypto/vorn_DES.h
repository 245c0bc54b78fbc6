// vorn_DES: single DES (8-byte keys, parity not checked) as a
// SymmetricCipher: CBC while every call passes whole 8-byte blocks, CFB-64
// from the first call that does not, on OpenSSL's block functions; plus
// one-shot static forms and the weak-key test. An object belongs to one thread
// at a time; the static forms keep nothing and touch only the caller's
// buffers.
#pragma once

#include <openssl/des.h>

#include "vorn/crypto/vorn_SymmetricCipher.h"

namespace vorn {

class DES : public SymmetricCipher {
public:
    static constexpr size_t BLOCK_SIZE = 8;

    // Builds the key schedule from the 8-byte key without parity or weak-key
    // checks and copies the 8-byte IV; a weak key only gets a WARN line.
    DES(const unsigned char* key, const unsigned char* _ivec);
    ~DES() override;
    DES(const DES&) = default;
    DES& operator=(const DES&) = default;

    size_t block_size() override { return BLOCK_SIZE; }
    void encrypt(const void* in, void* out, size_t len) override;
    void decrypt(const void* in, void* out, size_t len) override;

    // One call, with a key schedule built for it: CBC when `len` is whole
    // blocks, else CFB-64 from the position *ivec_ctx (0 when null; one outside the block is logged
    // and taken as 0), which is updated. The chaining runs on a copy of `ivec` (8 bytes): every
    // call starts from the IV given.
    static void encrypt(const void* in, void* out, size_t len, const unsigned char* key,
                        const unsigned char* ivec, int* ivec_ctx);
    static void decrypt(const void* in, void* out, size_t len, const unsigned char* key,
                        const unsigned char* ivec, int* ivec_ctx);

    // True for the DES weak and semi-weak keys.
    static bool is_weak_key(const unsigned char* key);

private:
    void run(const void* in, void* out, size_t len, int enc);
    static void run(const void* in, void* out, size_t len, const unsigned char* key,
                    const unsigned char* ivec, int* ivec_ctx, int enc);

    DES_key_schedule m_des_key_schdl;
    bool m_stream_mode = false;  // set by the first CFB call, never cleared
    DES_cblock m_ivec;
    int m_ivec_ctx = 0;  // position within the current CFB block
};

}  // namespace vorn
