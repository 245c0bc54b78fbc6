// vorn_UrlCoding: percent-encoding and the splitting of URLs, URIs, paths and
// query strings. Owns only constant tables; any thread may call it; reads no
// further than the text's terminator or end and writes only caller strings.
#include "vorn/text/vorn_UrlCoding.h"

#include <array>
#include <cctype>
#include <cstring>

#include "vorn/text/internal/vorn_PointsInto.h"
#include "vorn/text/vorn_StringUtils.h"

namespace vorn {

namespace {

constexpr std::array<bool, 256> make_unreserved() {
    std::array<bool, 256> t{};
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
    for (int c = '0'; c <= '9'; ++c) t[c] = true;
    for (unsigned char c : {'!', '(', ')', '*', '-', '.', '_', '`', '~'}) t[c] = true;
    return t;
}

constexpr std::array<bool, 256> unreserved_chars = make_unreserved();

const char kUrlHexUpper[] = "0123456789ABCDEF";

enum Fold { kNoFold, kFoldLower, kFoldUpper };

// Decodes [s, s + len) in place and returns the decoded length. A '%' needs
// two characters after it; their values are taken unchecked (-1 for a
// non-hex character), so "%zz" gives 0xEF.
size_t unescape_range(char* s, size_t len, Fold fold) {
    size_t w = 0;
    for (size_t r = 0; r < len; ++r, ++w) {
        char ch = s[r];
        if (ch == '+') {
            s[w] = ' ';
            continue;
        }
        if (ch == '%' && len - r > 2) {
            const int hi = g_private_hex_translate_buffer[static_cast<unsigned char>(s[r + 1])];
            const int lo = g_private_hex_translate_buffer[static_cast<unsigned char>(s[r + 2])];
            ch = static_cast<char>(static_cast<unsigned char>(hi * 16 + lo));
            r += 2;
        }
        if (fold == kFoldLower)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        else if (fold == kFoldUpper)
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        s[w] = ch;
    }
    return w;
}

size_t unescape_string(std::string& str, Fold fold) {
    if (str.empty()) return 0;
    size_t n = unescape_range(&str[0], str.size(), fold);
    str.resize(n);
    return n;
}

// Stores the unescaped text [b, e) in *dest, when wanted.
void set_unescaped(std::string* dest, const char* b, const char* e) {
    if (!dest) return;
    dest->assign(b, e);
    unescape_url(*dest);
}

void set_raw(std::string* dest, const char* b, const char* e) {
    if (dest) dest->assign(b, e);
}

void clear(std::string* dest) {
    if (dest) dest->clear();
}

// First position in [p, terminator) holding one of `stops`, or the terminator.
const char* find_any(const char* p, const char* stops) {
    while (*p != '\0' && std::strchr(stops, *p) == nullptr) ++p;
    return p;
}

// Splits an authority [host_s, host_e) into host_port, user and password.
void split_hostname(const char* host_s, const char* host_e, std::string* host_port,
                    std::string* user, std::string* pwd) {
    const char* at = static_cast<const char*>(std::memchr(host_s, '@', host_e - host_s));
    if (!at) {
        set_unescaped(host_port, host_s, host_e);
        clear(user);
        clear(pwd);
        return;
    }
    set_unescaped(host_port, at + 1, host_e);
    const char* colon = static_cast<const char*>(std::memchr(host_s, ':', at - host_s));
    if (colon) {
        set_unescaped(user, host_s, colon);
        set_unescaped(pwd, colon + 1, at);
    } else {
        set_unescaped(user, host_s, at);
        clear(pwd);
    }
}

// Reads the authority that starts at `p` and returns where it ends.
const char* read_authority(const char* p, std::string* host_port, std::string* user,
                           std::string* passwd) {
    const char* e = find_any(p, "/?#");
    split_hostname(p, e, host_port, user, passwd);
    return e;
}

}  // namespace

bool url_needs_escape(const std::string& url) {
    for (unsigned char ch : url)
        if (!unreserved_chars[ch]) return true;
    return false;
}

std::string& escape_url(std::string& url) {
    if (!url_needs_escape(url)) return url;
    std::string out;
    out.reserve(url.size() + 80);
    for (unsigned char ch : url) {
        if (unreserved_chars[ch]) {
            out += static_cast<char>(ch);
        } else {
            out += '%';
            out += kUrlHexUpper[ch >> 4];
            out += kUrlHexUpper[ch & 15];
        }
    }
    url.swap(out);
    return url;
}

size_t unescape_url(std::string& str) { return unescape_string(str, kNoFold); }

size_t unescape_url(std::string& str, bool to_lower) {
    return unescape_string(str, to_lower ? kFoldLower : kFoldUpper);
}

size_t unescape_url(char* str) {
    size_t n = unescape_range(str, std::strlen(str), kNoFold);
    str[n] = '\0';
    return n;
}

void split_url(const char* url, std::string* protocol, std::string* host_port, std::string* user,
               std::string* passwd, std::string* path, std::string* query, std::string* fragment) {
    // A text that is one of the parts is overwritten while it is read.
    if (detail::points_into_any({protocol, host_port, user, passwd, path, query, fragment}, url)) {
        const std::string copy(url);
        return split_url(copy.c_str(), protocol, host_port, user, passwd, path, query, fragment);
    }
    const char* p = find_any(url, "/:");
    const char* rest = url;
    if (*p == ':' && p[1] == '/') {
        set_unescaped(protocol, url, p);
        if (p[2] == '/') {
            rest = read_authority(p + 3, host_port, user, passwd);
        } else {
            clear(host_port);
            clear(user);
            clear(passwd);
            rest = p + 1;
        }
    } else {
        clear(protocol);
        clear(host_port);
        clear(user);
        clear(passwd);
    }

    const char* path_end = find_any(rest, "?#");
    set_raw(path, rest, path_end);
    const char* frag = path_end;
    if (*path_end == '?') {
        frag = find_any(path_end + 1, "#");
        set_raw(query, path_end + 1, frag);
    } else {
        clear(query);
    }
    if (*frag == '#')
        set_unescaped(fragment, frag + 1, frag + std::strlen(frag));
    else
        clear(fragment);
}

void split_uri(const char* url, std::string* protocol, std::string* host_port, std::string* user,
               std::string* passwd, std::string* path) {
    if (detail::points_into_any({protocol, host_port, user, passwd, path}, url)) {
        const std::string copy(url);
        return split_uri(copy.c_str(), protocol, host_port, user, passwd, path);
    }
    const char* p = find_any(url, "/:");
    const char* rest = url;
    if (*p == ':') {
        set_unescaped(protocol, url, p);
        rest = p + 1;
    } else {
        clear(protocol);
    }
    if (rest[0] == '/' && rest[1] == '/') {
        rest = read_authority(rest + 2, host_port, user, passwd);
    } else {
        clear(host_port);
        clear(user);
        clear(passwd);
    }
    set_raw(path, rest, rest + std::strlen(rest));
}

const char* parse_path_variable(const char* ptr, std::string* dest) {
    if (*ptr == '\0') return nullptr;
    const char* e = find_any(ptr, "/");
    // `ptr` may point into `*dest`: read the separator and copy the segment
    // before storing it over that text (its new terminator lands on the '/').
    // Such a segment fits the buffer it came from, so `next` stays valid.
    const char* next = *e == '/' ? e + 1 : e;
    const std::string segment(ptr, e);
    set_unescaped(dest, segment.data(), segment.data() + segment.size());
    return next;
}

const char* parse_query_variable(const char* start, const char* end, const char** name_beg,
                                 const char** name_end, const char** val_beg,
                                 const char** val_end) {
    if (start >= end || *start == '&') {
        *name_beg = *name_end = *val_beg = *val_end = start;
        return start < end ? start + 1 : nullptr;
    }
    const char* amp = static_cast<const char*>(std::memchr(start + 1, '&', end - start - 1));
    const char* var_end = amp ? amp : end;
    const char* eq = static_cast<const char*>(std::memchr(start, '=', var_end - start));
    *name_beg = start;
    if (eq) {
        *name_end = eq;
        *val_beg = eq + 1;
    } else {
        *name_end = var_end;
        *val_beg = var_end;
    }
    *val_end = var_end;
    return amp ? amp + 1 : end;
}

}  // namespace vorn
