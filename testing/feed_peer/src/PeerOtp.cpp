// HMAC-SHA-512 and the one-time password of the loopback feed peer.
#include "feed_peer/PeerOtp.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace feed_peer {

// Computes a one-time password as the upper-case hex text of an HMAC-SHA-512 over an eight-byte
// counter. otp_password prepares the key and the message; the MAC step throws if OpenSSL fails.
Bytes hmac_sha512(const Bytes& key, const Bytes& data) {
    Bytes mac(64);
    unsigned int len = 0;
    if (HMAC(EVP_sha512(), key.data(), static_cast<int>(key.size()), data.data(), data.size(),
             mac.data(), &len) == nullptr ||
        len != 64)
        throw std::runtime_error("HMAC-SHA-512 failed");
    return mac;
}

std::string otp_password(const Bytes& key, std::int64_t counter) {
    Bytes message(8);
    auto value = static_cast<std::uint64_t>(counter);
    // Big-endian, lowest byte last: 258 ends in the bytes 1, 2.
    for (int i = 7; i >= 0; --i, value >>= 8) message[static_cast<std::size_t>(i)] = value & 0xff;
    // Only the first 64 key bytes count; a shorter key is used whole.
    Bytes key64(key.begin(),
                key.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(key.size(), 64)));
    std::string text = to_hex(hmac_sha512(key64, message));
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

}  // namespace feed_peer
