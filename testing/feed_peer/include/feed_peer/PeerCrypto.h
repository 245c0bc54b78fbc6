// Cryptography of the loopback feed peer, written directly on OpenSSL so that
// the peer shares no code with the consumer's own cipher and key exchange: a
// fault in one side cannot hide behind the same fault in the other.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace feed_peer {

using Bytes = std::vector<std::uint8_t>;

// AES-256-CBC with PKCS#7 padding. `key` must hold 32 bytes, `iv` 16.
// Encryption draws a fresh random IV into `iv`. Empty results mean failure.
std::optional<Bytes> aes256cbc_encrypt(const Bytes& key, const std::string& plain, Bytes& iv);
std::optional<std::string> aes256cbc_decrypt(const Bytes& key, const Bytes& iv,
                                             const Bytes& cipher);

Bytes sha256(const Bytes& data);
Bytes random_bytes(std::size_t n);

// Lower-case hexadecimal, two digits per byte; decoding refuses odd lengths
// and non-hex characters.
std::string to_hex(const Bytes& bytes);
std::optional<Bytes> from_hex(const std::string& text);

}  // namespace feed_peer
