// vorn_HttpServiceKeys (private): the HTTP service's request-key generator as
// plain functions over its state, so that a key sequence can be reproduced
// from given host, port, process id and second. The state is the caller's;
// no lock. Must not: be used for anything secret (the keys only name
// requests).
#pragma once

#include <string>

namespace vorn {
namespace detail {

// Seeds the 48-bit generator state and the 4-character key prefix from the
// MD5 digest of host, port, pid and second written one after the other.
void seed_request_keys(const std::string& host, unsigned short port, const std::string& pid,
                       long seconds, unsigned short seed[3], char hash[4]);

// Advances the generator one step; the key is the prefix and the six state
// bytes, least significant first, in upper-case hexadecimal.
std::string next_request_key(unsigned short seed[3], const char hash[4]);

}  // namespace detail
}  // namespace vorn
