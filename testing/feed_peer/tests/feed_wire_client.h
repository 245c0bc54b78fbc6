// A client of the feed peer's authentication side written against the wire
// formats alone (not the consumer's classes): bare JSON over TCP read up to
// the first '}', and HTTPS through libcurl with the peer's CA file. Its key
// agreement and cipher use the peer's known-answer-tested crypto.
#pragma once

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "feed_peer/PeerJson.h"
#include "feed_peer/PeerKeyExchange.h"

namespace feed_wire {

using feed_peer::Bytes;

// A client message as the consumer writes it: envelope, then string members.
inline std::string client_message(
    const std::string& type, const std::vector<std::pair<std::string, std::string>>& members = {},
    bool inhouse = false) {
    std::string s = "{\"message_type\":\"" + type +
                    "\",\"protocol_version\":2,\"message_timestamp\":\"20261213T150000\"";
    if (inhouse) s += ",\"inhouse_request\":true";
    for (const auto& m : members) s += ",\"" + m.first + "\":\"" + m.second + "\"";
    return s + "}";
}

// A blocking TCP connection to 127.0.0.1:port; every read gives up after
// `timeout_s` seconds.
class WireTcp {
public:
    explicit WireTcp(unsigned short port, int timeout_s = 20) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{timeout_s, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~WireTcp() { ::close(m_fd); }
    WireTcp(const WireTcp&) = delete;
    WireTcp& operator=(const WireTcp&) = delete;

    bool connected() const { return m_connected; }
    bool send(const std::string& text) {
        return ::send(m_fd, text.data(), text.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(text.size());
    }
    // Every byte up to and including the first '}'; nothing when the peer
    // closed first (eof() then tells) or the time-out passed.
    std::optional<std::string> read_message() {
        std::size_t end;
        while ((end = m_input.find('}')) == std::string::npos) {
            char buf[2048];
            ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
            if (n <= 0) {
                m_eof = n == 0;
                return std::nullopt;
            }
            m_input.append(buf, static_cast<std::size_t>(n));
        }
        std::string out = m_input.substr(0, end + 1);
        m_input.erase(0, end + 1);
        return out;
    }
    bool eof() const { return m_eof; }

private:
    int m_fd = -1;
    bool m_connected = false;
    bool m_eof = false;
    std::string m_input;
};

// What a handshake got: each server reply in order, and on success the
// connection id and the session key this side derived.
struct Handshake {
    std::vector<std::string> replies;
    bool closed = false;  // the server closed after its last reply
    std::string error;    // the "error" of the last reply
    std::string connection_id;
    Bytes session_key;
};

// The six-message handshake, sending `token` encrypted under the agreed key.
// `client_key` replaces this side's public key text when not empty.
inline Handshake handshake(unsigned short port, const std::string& token,
                           const std::string& client_key = std::string()) {
    Handshake h;
    WireTcp tcp(port);
    auto reply = [&]() -> std::optional<feed_peer::JsonFields> {
        std::optional<std::string> text = tcp.read_message();
        if (!text) {
            h.closed = tcp.eof();
            return std::nullopt;
        }
        h.replies.push_back(*text);
        std::optional<feed_peer::JsonFields> f = feed_peer::parse_json_object(*text);
        if (f) h.error = f->text("error");
        return f;
    };
    // After an error reply, whether the server then closes.
    auto ended = [&]() -> Handshake& {
        if (!h.closed && !h.replies.empty()) h.closed = !tcp.read_message() && tcp.eof();
        return h;
    };
    if (!tcp.send(client_message("login_request"))) return h;
    auto server_key = reply();
    if (!server_key || !h.error.empty()) return ended();
    auto keys = feed_peer::PeerKeyPair::generate();
    tcp.send(client_message(
        "public_key", {{"public_key", client_key.empty() ? keys->public_key_text() : client_key},
                       {"error", ""}}));
    auto key = keys->session_key(server_key->text("public_key"));
    if (!reply() || !h.error.empty() || !key) return ended();
    h.session_key = *key;
    Bytes iv;
    auto cipher = feed_peer::aes256cbc_encrypt(*key, token, iv);
    tcp.send(client_message("authentication_request", {{"iv", feed_peer::to_hex(iv)},
                                                       {"payload", feed_peer::to_hex(*cipher)}}));
    auto grant = reply();
    if (grant && h.error.empty()) h.connection_id = grant->text("connection_id");
    return ended();
}

// One HTTPS exchange through libcurl, trusting only `ca_file`.
struct HttpsResult {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::vector<std::string> headers;  // "Name: value" lines
    std::string body;

    std::string header(const std::string& name) const {
        for (const std::string& h : headers)
            if (h.size() > name.size() && h[name.size()] == ':' &&
                strncasecmp(h.c_str(), name.c_str(), name.size()) == 0) {
                std::size_t v = h.find_first_not_of(' ', name.size() + 1);
                return v == std::string::npos ? std::string() : h.substr(v);
            }
        return std::string();
    }
};

// `host` is "localhost" (pinned to 127.0.0.1) or "127.0.0.1"; a POST when
// `body` is given, else a GET.
inline HttpsResult https(const std::string& host, unsigned short port, const std::string& path,
                         const std::string& ca_file, const std::vector<std::string>& headers,
                         const std::optional<std::string>& body) {
    HttpsResult r;
    CURL* curl = curl_easy_init();
    std::string url = "https://" + host + ":" + std::to_string(port) + path;
    curl_slist* resolve =
        curl_slist_append(nullptr, ("localhost:" + std::to_string(port) + ":127.0.0.1").c_str());
    curl_slist* list = nullptr;
    for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    if (!ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    if (body) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    }
    using Sink = std::size_t (*)(char*, std::size_t, std::size_t, void*);
    Sink header_sink = [](char* p, std::size_t s, std::size_t n, void* u) {
        std::string line(p, s * n);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (!line.empty()) static_cast<std::vector<std::string>*>(u)->push_back(line);
        return s * n;
    };
    Sink body_sink = [](char* p, std::size_t s, std::size_t n, void* u) {
        static_cast<std::string*>(u)->append(p, s * n);
        return s * n;
    };
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, header_sink);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r.headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, body_sink);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
    r.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
    curl_slist_free_all(list);
    curl_slist_free_all(resolve);
    curl_easy_cleanup(curl);
    return r;
}

// The login body of a machine account.
inline std::string login_body(const std::string& user, const std::string& serial,
                              const std::string& otp, const std::string& key_id) {
    return "{\"username\":\"" + user + "\",\"serial\":\"" + serial + "\",\"otp\":\"" + otp +
           "\",\"keyId\":\"" + key_id + "\"}";
}

// The value after `key` and '=' up to ';' in a cookie text.
inline std::string cookie_value(const std::string& cookie, const std::string& key) {
    std::size_t k = cookie.find(key + "=");
    if (k == std::string::npos) return std::string();
    std::size_t start = k + key.size() + 1;
    return cookie.substr(start, cookie.find(';', start) - start);
}

}  // namespace feed_wire
