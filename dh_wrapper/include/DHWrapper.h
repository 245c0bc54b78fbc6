// The client's half of the elliptic-curve key agreement of the feed's
// authentication handshake: a fresh secp521r1 key pair, its public point as
// upper-case hexadecimal (uncompressed form), and the session key, the
// SHA-256 digest of the ECDH secret agreed with the server's public point.
// OpenSSL's libcrypto does all the cryptography.
//
// One wrapper serves one handshake on one thread; no lock. Logs nothing:
// results are OpenSSL error codes (0 for success, never 0 for a failure)
// with the library's text in `err_desc`, written only on failure.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qdx {

class DHWrapper {
public:
    typedef std::shared_ptr<EVP_PKEY> evp_pkey_ptr;
    typedef std::shared_ptr<std::vector<unsigned char>> data_ptr;

    DHWrapper();
    DHWrapper(const DHWrapper&) = delete;
    DHWrapper& operator=(const DHWrapper&) = delete;

    // A new key pair on secp521r1 replaces the current one.
    uint64_t generate_keys(std::string& err_desc);
    // This side's public point: "04" then X and Y, 66 bytes each, as 266
    // upper-case hexadecimal digits. `public_key` is left alone on failure.
    uint64_t public_key(std::string& public_key, std::string& err_desc);
    // Agrees the secret with the peer's public point (hexadecimal of an
    // encoded point, either case) and keeps its SHA-256 digest as the
    // session key; the previous key stays on failure.
    uint64_t derive_secret(const std::string& peer_key, std::string& err_desc);
    // The 32-byte session key; empty before the first successful derivation.
    // A later derivation makes a new vector, so a holder keeps its copy.
    data_ptr shared_key() const { return m_shared_key; }
    // The calling thread's earliest queued OpenSSL error; `err_desc` gets its
    // text when there is one. 0 when the queue is empty.
    uint64_t get_error(std::string& err_desc);

private:
    // The code of a failed step: the queued error, or a non-zero code of
    // our own naming the step when OpenSSL queued nothing.
    uint64_t failed(const char* step, std::string& err_desc);

    evp_pkey_ptr m_keys;
    data_ptr m_shared_key;
};

}  // namespace qdx
