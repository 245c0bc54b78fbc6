// The one-time password as the login service checks it: HMAC-SHA-512 of the
// counter (8 bytes, big-endian, two's complement) under the account's 64-byte
// key, written as 128 upper-case hex digits. On OpenSSL's HMAC directly.
#pragma once

#include <cstdint>
#include <string>

#include "feed_peer/PeerCrypto.h"

namespace feed_peer {

Bytes hmac_sha512(const Bytes& key, const Bytes& data);

// The password for `counter` under `key` (its first 64 bytes are used).
std::string otp_password(const Bytes& key, std::int64_t counter);

}  // namespace feed_peer
