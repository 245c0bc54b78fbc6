// The peer's half of the authentication handshake's key agreement: secp521r1
// key pairs, the public key in the handshake's text form, the ECDH secret and
// the session key derived from it. Written on OpenSSL's EVP and EC point
// interfaces, sharing nothing with the consumer's own key exchange.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "feed_peer/PeerCrypto.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace feed_peer {

// Length of the public key text: 0x04, X and Y of 66 bytes each, in hex.
constexpr std::size_t PUBLIC_KEY_TEXT_LENGTH = 266;

class PeerKeyPair {
public:
    // A fresh random key pair on secp521r1; nothing when the library fails.
    static std::optional<PeerKeyPair> generate();
    // The key pair of a given private scalar (big-endian bytes), for fixed
    // keys in known-answer tests; nothing for a scalar outside [1, n-1].
    static std::optional<PeerKeyPair> from_private(const Bytes& scalar);

    // The public point, uncompressed (0x04 || X || Y), as upper-case hex.
    std::string public_key_text() const;
    // The raw ECDH secret (the shared point's X, 66 bytes) with the peer's
    // public key text (hex of an encoded point, either case); nothing when
    // the text is not hex or not a point on secp521r1.
    std::optional<Bytes> shared_secret(const std::string& peer_public_text) const;
    // SHA-256 of the shared secret: the 32-byte session key.
    std::optional<Bytes> session_key(const std::string& peer_public_text) const;

private:
    explicit PeerKeyPair(std::shared_ptr<EVP_PKEY> key) : m_key(std::move(key)) {}
    std::shared_ptr<EVP_PKEY> m_key;
};

}  // namespace feed_peer
