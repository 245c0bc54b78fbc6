// vorn_HttpCensor: keeps credentials carried in HTTP headers out of logs:
// ticket signatures ("X-TarnSig-" headers), Authorization,
// Proxy-Authorization, Cookie, Set-Cookie, and every header whose name holds
// "password", "token", "secret" or "session" in any case (the token login's
// "X-Hxq-Password", the feed login's "X-Hxq-Auth-Token" and
// "X-Hxq-HxqSessionId"). Pure functions; any thread.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>

namespace vorn {

class HttpHeader2;

namespace http_detail {

// Whether a header of this name carries a credential.
bool is_credential_header(const char* name, size_t n);
inline bool is_credential_header(const std::string& name) {
    return is_credential_header(name.data(), name.size());
}

// The value as a log may show it: a ticket signature shortened to its first
// characters, the scheme of an authorization followed by " ...", a cookie,
// a session token or a session id as "..."; any other header's value
// unchanged.
std::string censored_value(const std::string& name, const std::string& value);

// A copy of received header text (lines ending in CR LF, the first one the
// start line) with the value bytes of every credential header replaced by
// '*', for hex dumps of refused input.
std::string masked_head(const char* head, size_t n);

// A copy of trace text (any lines) in which each line "name: value" of a
// credential header shows the value as censored_value gives it, for texts
// such as libcurl's verbose trace.
std::string censored_lines(const char* text, size_t n);

// A header block printed as HttpHeader2's operator<< prints it ("name:
// value" and a line feed per header), the values censored.
struct CensoredHeader {
    const HttpHeader2& header;
};
std::ostream& operator<<(std::ostream& os, const CensoredHeader& h);

}  // namespace http_detail
}  // namespace vorn
