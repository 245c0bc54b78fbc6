// vorn_HttpCensor: keeps credentials carried in HTTP headers out of logs:
// ticket signatures ("X-TarnSig-" headers), Authorization,
// Proxy-Authorization, Cookie and Set-Cookie. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>

namespace vorn {
namespace http_detail {

// Whether a header of this name carries a credential.
bool is_credential_header(const char* name, size_t n);
inline bool is_credential_header(const std::string& name) {
    return is_credential_header(name.data(), name.size());
}

// The value as a log may show it: a ticket signature shortened to its first
// characters, the scheme of an authorization followed by " ...", a cookie
// as "..."; any other header's value unchanged.
std::string censored_value(const std::string& name, const std::string& value);

// A copy of received header text (lines ending in CR LF, the first one the
// start line) with the value bytes of every credential header replaced by
// '*', for hex dumps of refused input.
std::string masked_head(const char* head, size_t n);

}  // namespace http_detail
}  // namespace vorn
