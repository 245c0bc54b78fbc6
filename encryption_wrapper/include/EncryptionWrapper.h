// Session cipher: holds the 32-byte session key agreed in the handshake and
// encrypts and decrypts short texts with AES-256-CBC (PKCS#7 padding, a fresh
// random IV per encryption) through OpenSSL's EVP interface. No lock: any
// number of threads may encrypt and decrypt with one wrapper at once as long
// as nobody calls set_key meanwhile. Logs nothing; callers report failures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qdx {

class EncryptionWrapper {
public:
    typedef std::vector<unsigned char> key_type;   // keys and IVs
    typedef std::vector<unsigned char> data_type;  // ciphertexts, decoded hex

    static constexpr std::size_t KEY_SIZE = 32;
    static constexpr std::size_t IV_SIZE = 16;

    EncryptionWrapper() = default;
    explicit EncryptionWrapper(const key_type& key) : m_shared_key(key) {}

    void set_key(const key_type& key) { m_shared_key = key; }
    const key_type& get_key() const { return m_shared_key; }

    // 0 on success, otherwise an error number with `error` set. On failure
    // the outputs keep their previous contents. decrypt uses the first 16
    // bytes of `iv` and refuses a shorter one.
    unsigned long encrypt(const std::string& plain, data_type& cipher, key_type& iv,
                          std::string& error) const;
    unsigned long decrypt(const data_type& cipher, const key_type& iv, std::string& plain,
                          std::string& error) const;

    // Takes the calling thread's earliest queued OpenSSL error; sets `error`
    // to its text when there is one. 0 when the queue was empty.
    unsigned long get_error(std::string& error) const;

    static data_type hex_to_bytes(const std::string& hex);
    static std::string bytes_to_hex(const data_type& bytes);

private:
    // A failed step's code: the queued OpenSSL error, never 0.
    unsigned long step_failed(const char* step, std::string& error) const;
    // Non-zero with `error` set when the key or the IV has the wrong length.
    unsigned long check_key(std::string& error) const;

    key_type m_shared_key;
};

}  // namespace qdx
