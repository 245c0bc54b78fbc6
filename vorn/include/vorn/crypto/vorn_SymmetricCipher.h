// vorn_SymmetricCipher: the interface of the legacy block ciphers (DES, AES,
// Blowfish), kept because the record protocol's peers still use them: CBC
// while every call passes whole blocks, CFB for good from the first call that
// does not, without authentication. No data of its own; an object carries one
// direction of one stream and must not be used by two threads at once.
#pragma once

#include <cstddef>

namespace vorn {

class SymmetricCipher {
public:
    // The block size in bytes.
    virtual size_t block_size() = 0;
    // Encrypts or decrypts `len` bytes from `in` into `out` (the same buffer
    // or another of at least `len` bytes), advancing the stream's state.
    virtual void encrypt(const void* in, void* out, size_t len) = 0;
    virtual void decrypt(const void* in, void* out, size_t len) = 0;
    virtual ~SymmetricCipher() = default;
};

}  // namespace vorn
