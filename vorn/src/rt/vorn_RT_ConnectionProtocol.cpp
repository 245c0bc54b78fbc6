// vorn_RT_ConnectionProtocol: record-server addresses from arguments,
// properties, URL texts and configuration files, and their resolution.
//
// Owns: nothing beyond each address's texts. Threads: any; the factories take
// only the property store's lock (through JQW) and a fresh configuration
// object per file. Must not: log a password (texts are masked before they
// reach a log line) or follow a file's RT_CONNECTION without a depth limit.
#include "vorn/rt/vorn_RT_ConnectionProtocol.h"

#include <algorithm>
#include <string>
#include <vector>

#include "vorn/config/vorn_ConfigFile.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/rt/internal/vorn_RT_ConnectionText.h"
#include "vorn/rt/vorn_RT_Properties.h"
#include "vorn/sys/vorn_sys_addr.h"
#include "vorn/text/vorn_UrlCoding.h"

namespace vorn {

namespace {

const char kCpUrlPrefix[] = "hxqrt://";
const size_t kCpUrlPrefixLen = sizeof(kCpUrlPrefix) - 1;
const char kCpWorkstation[] = "&workstation&";

// A file's RT_CONNECTION may name another file; deeper chains (a file that
// names itself) are refused instead of recursing without end.
const int kCpMaxFileNesting = 8;

// The property's value, empty when it is absent or empty.
std::string cp_read_property(const char* name) {
    char value[JQW::MAX_PROPERTY_SIZE];
    const size_t len = JQW::get_property(name, value, nullptr);
    return std::string(value, len);
}

// "hxqrt://" put in front unless the text starts with it (case-sensitive),
// and every '+' written as "%2B" so that it survives the URL decoding.
std::string make_url_from_connection(const std::string& text) {
    std::string url;
    if (text.compare(0, kCpUrlPrefixLen, kCpUrlPrefix) != 0) url = kCpUrlPrefix;
    for (char c : text) {
        if (c == '+')
            url += "%2B";
        else
            url += c;
    }
    return url;
}

// Host, user and password of a connection text read as a URL.
void cp_split_connection(const std::string& text, std::string* host, std::string* user,
                         std::string* passwd) {
    split_url(make_url_from_connection(text).c_str(), nullptr, host, user, passwd, nullptr, nullptr,
              nullptr);
}

// The scheme as split_url finds it: the text before the first ':' when a
// '/' follows that ':' and none comes before it; else empty.
std::string cp_scheme_of(const std::string& text) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos || colon + 1 >= text.size() || text[colon + 1] != '/')
        return std::string();
    if (text.find('/') < colon) return std::string();
    return text.substr(0, colon);
}

std::string cp_first_param(const ConfigFile& cfg, const char* name) {
    std::string value;
    cfg.get(name, &value);
    return value;
}

RT_ConnectionProtocol* cp_make_address(const std::string& user, const std::string& passwd,
                                       const std::string& host) {
    if (host == kCpWorkstation) return nullptr;
    return new ServerProtocol(user, passwd, host);
}

RT_ConnectionProtocol* cp_create_from_text(const char* text_in,
                                           const RT_ConnectionProtocol* defaults, int depth) {
    const std::string text = text_in != nullptr ? text_in : "";
    std::string host, user, passwd;
    const std::string scheme = cp_scheme_of(text);
    if (scheme == "file" || scheme == "reg") {
        ConfigFile cfg;
        if (cfg.read(text, false, true) != 0) {
            VORN_ERROR("Unable to open:" << mask_connection_text(text));
            return nullptr;
        }
        const std::string connection = cp_first_param(cfg, "RT_CONNECTION");
        if (!connection.empty()) {
            if (depth >= kCpMaxFileNesting) {
                VORN_ERROR("RT_CONNECTION nested too deeply in: " << mask_connection_text(text));
                return nullptr;
            }
            RT_ConnectionProtocol* nested =
                cp_create_from_text(connection.c_str(), defaults, depth + 1);
            if (nested != nullptr) return nested;
        } else {
            host = cp_first_param(cfg, "RT_HOST");
            user = cp_first_param(cfg, "RT_USER");
            passwd = cp_first_param(cfg, "RT_PASSWD");
        }
    } else {
        cp_split_connection(text, &host, &user, &passwd);
    }
    if (host.empty()) {
        VORN_ERROR("Retrieving RT_CONNECTION from: " << mask_connection_text(text));
        return nullptr;
    }
    if (user.empty() && defaults != nullptr) {
        user = defaults->user;
        passwd = defaults->passwd;
    }
    return cp_make_address(user, passwd, host);
}

// One address of a list: the password in its authority masked.
std::string cp_mask_one(const std::string& text) {
    const std::string scheme = cp_scheme_of(text);
    size_t start = 0;
    if (!scheme.empty()) {
        start = scheme.size() + 1;
        if (text.compare(start, 2, "//") != 0) return text;  // no authority
        start += 2;
    }
    const size_t end = std::min(text.find_first_of("/?#", start), text.size());
    const size_t at = text.find('@', start);
    if (at == std::string::npos || at >= end) return text;
    const size_t colon = text.find(':', start);
    if (colon == std::string::npos || colon >= at) return text;
    std::string masked = text;
    masked.replace(colon + 1, at - colon - 1, "***");
    return masked;
}

}  // namespace

std::string mask_connection_text(const std::string& text) {
    // A server list is split at '|' before anything else is parsed, so each
    // entry may carry its own user and password.
    std::string masked;
    size_t start = 0;
    for (;;) {
        const size_t bar = text.find('|', start);
        masked += cp_mask_one(text.substr(start, bar - start));
        if (bar == std::string::npos) return masked;
        masked += '|';
        start = bar + 1;
    }
}

RT_ConnectionProtocol::RT_ConnectionProtocol(const std::string& user_text,
                                             const std::string& password,
                                             const std::string& host_text)
    : passwd(password), host(host_text) {
    const size_t dash = user_text.find('-');
    if (dash == std::string::npos) {
        user = user_text;
    } else {
        user = user_text.substr(0, dash);
        serial = user_text.substr(dash + 1);
    }
}

RT_ConnectionProtocol::~RT_ConnectionProtocol() {}

RT_ConnectionProtocol* RT_ConnectionProtocol::create(const char* host_arg, const char* user_arg,
                                                     const char* passwd_arg) {
    std::string host, user, passwd;
    if (host_arg != nullptr && user_arg != nullptr && passwd_arg != nullptr) {
        host = host_arg;
        user = user_arg;
        passwd = passwd_arg;
    } else {
        const std::string connection = cp_read_property("RT_CONNECTION");
        if (!connection.empty()) cp_split_connection(connection, &host, &user, &passwd);
        // Each field: the argument, else its own property, else RT_CONNECTION's part.
        const struct {
            const char* arg;
            const char* property;
            std::string* field;
        } fields[] = {{host_arg, "RT_HOST", &host},
                      {user_arg, "RT_USER", &user},
                      {passwd_arg, "RT_PASSWD", &passwd}};
        for (const auto& f : fields) {
            if (f.arg != nullptr) {
                *f.field = f.arg;
                continue;
            }
            const std::string value = cp_read_property(f.property);
            if (!value.empty()) *f.field = value;
        }
    }
    if (host.empty()) {
        VORN_ERROR("host name not specified");
        return nullptr;
    }
    return cp_make_address(user, passwd, host);
}

RT_ConnectionProtocol* RT_ConnectionProtocol::create(const char* text,
                                                     const RT_ConnectionProtocol* defaults) {
    return cp_create_from_text(text, defaults, 0);
}

ServerProtocol::ServerProtocol(const std::string& user_text, const std::string& password,
                               const std::string& host_text)
    : RT_ConnectionProtocol(user_text, password, host_text) {}

RT_ConnectionProtocol* ServerProtocol::copy() { return new ServerProtocol(*this); }

int ServerProtocol::resolve(unsigned int* ip, unsigned short* port) {
    return sys_parse_ip_port(host.c_str(), ip, port, RT_DEFAULT_CONSUMER_PORT);
}

}  // namespace vorn
