// vorn_HttpCensor: credential headers censored for logs. Pure functions over
// the caller's texts; any thread.
#include "vorn/http/internal/vorn_HttpCensor.h"

#include <cstring>

#include "vorn/http/vorn_HttpHeader2.h"
#include "vorn/http/vorn_HttpPrincipal.h"
#include "vorn/text/vorn_StringUtils.h"

namespace vorn {
namespace http_detail {

namespace {

constexpr char TARN_SIG_PREFIX[] = "X-TarnSig-";
constexpr size_t TARN_SIG_PREFIX_LEN = sizeof(TARN_SIG_PREFIX) - 1;

bool equals_ci(const char* name, size_t n, const char* lit) {
    return std::strlen(lit) == n && strncasecmp(name, lit, n) == 0;
}

bool is_tarn_signature(const char* name, size_t n) {
    return n >= TARN_SIG_PREFIX_LEN && strncasecmp(name, TARN_SIG_PREFIX, TARN_SIG_PREFIX_LEN) == 0;
}

bool is_authorization(const char* name, size_t n) {
    return equals_ci(name, n, "Authorization") || equals_ci(name, n, "Proxy-Authorization");
}

// A name that holds "password", "token", "secret" or "session" in any case
// ("X-Hxq-Password", "X-Hxq-Auth-Token", "X-Hxq-HxqSessionId"): whatever a
// login sends under such a name stays out of traces.
bool names_a_secret(const char* name, size_t n) {
    static const char* const kWords[] = {"password", "token", "secret", "session"};
    const char* end = name + n;
    for (const char* word : kWords) {
        const size_t len = std::strlen(word);
        for (const char* p = name; p + len <= end; ++p)
            if (strncasecmp(p, word, len) == 0) return true;
    }
    return false;
}

// Calls fn(line, colon, vend) for each line of `text` at or after `from`
// whose name (the bytes before its first ':') is a credential header; the
// value runs from just after the colon to `vend`, before the line's CR LF.
template <class Fn>
void for_each_credential_line(const char* text, size_t n, const char* from, Fn fn) {
    const char* end = text + n;
    for (const char* line = from; line != nullptr && line < end;) {
        const char* eol =
            static_cast<const char*>(std::memchr(line, '\n', static_cast<size_t>(end - line)));
        const char* stop = eol != nullptr ? eol : end;
        const char* colon =
            static_cast<const char*>(std::memchr(line, ':', static_cast<size_t>(stop - line)));
        if (colon != nullptr && is_credential_header(line, static_cast<size_t>(colon - line))) {
            // Everything up to the line's own CR LF: a stray CR inside the
            // value must not end the censoring early.
            const char* vend = eol != nullptr && stop[-1] == '\r' ? stop - 1 : stop;
            fn(line, colon, vend);
        }
        line = eol != nullptr ? eol + 1 : nullptr;
    }
}

}  // namespace

bool is_credential_header(const char* name, size_t n) {
    return is_tarn_signature(name, n) || is_authorization(name, n) ||
           equals_ci(name, n, "Cookie") || equals_ci(name, n, "Set-Cookie") ||
           names_a_secret(name, n);
}

std::string censored_value(const std::string& name, const std::string& value) {
    if (is_tarn_signature(name.data(), name.size())) return censor_tarn_signature(value);
    if (is_authorization(name.data(), name.size())) {
        // The scheme tells how the caller authenticated and is no secret.
        const size_t blank = value.find(' ');
        return blank == std::string::npos ? std::string("...") : value.substr(0, blank) + " ...";
    }
    if (is_credential_header(name)) return "...";
    return value;
}

std::string masked_head(const char* head, size_t n) {
    std::string out(head, n);
    const char* first_eol = static_cast<const char*>(std::memchr(head, '\n', n));
    if (first_eol == nullptr) return out;
    for_each_credential_line(head, n, first_eol + 1,
                             [&](const char*, const char* colon, const char* vend) {
                                 for (const char* v = colon + 1; v < vend; ++v)
                                     out[static_cast<size_t>(v - head)] = '*';
                             });
    return out;
}

std::string censored_lines(const char* text, size_t n) {
    std::string out;
    const char* copied = text;  // what is already in `out`
    for_each_credential_line(
        text, n, text, [&](const char* line, const char* colon, const char* vend) {
            const char* value = colon + 1;
            while (value < vend && (*value == ' ' || *value == '\t')) ++value;
            out.append(copied, value);
            out += censored_value(std::string(line, colon), std::string(value, vend));
            copied = vend;
        });
    return out.append(copied, text + n);
}

std::ostream& operator<<(std::ostream& os, const CensoredHeader& h) {
    for (const HttpHeader2::Header& kv : h.header)
        os << kv.first << ": " << censored_value(kv.first, kv.second) << "\n";
    return os;
}

}  // namespace http_detail
}  // namespace vorn
