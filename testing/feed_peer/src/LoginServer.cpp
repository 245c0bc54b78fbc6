// The peer's login and token services over HTTPS: TLS through the shared test
// CA, requests framed by the shared connection I/O and parsed with Boost.Beast's
// parser; replies are written out directly (status line, headers, body).
#include "feed_peer/LoginServer.h"

#include <openssl/crypto.h>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <ctime>
#include <limits>
#include <thread>

#include "PeerListener.h"
#include "feed_peer/PeerJson.h"
#include "feed_peer/PeerOtp.h"
#include "feed_peer/PeerSessions.h"
#include "qv_test_ca.h"
#include "qv_test_conn.h"

namespace feed_peer {
namespace {

namespace http = boost::beast::http;

constexpr int IDLE_LIMIT_MS = 15000;

// gmtime_r yields UTC, which is what the literal GMT in the format promises.
std::string http_date(std::time_t at) {
    std::tm utc{};
    gmtime_r(&at, &utc);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return buf;
}

// Content-Length is written even for an empty body, because the connection stays open for further
// requests and the client must know where this reply ends.
std::string reply(http::status status,
                  const std::vector<std::pair<std::string, std::string>>& headers = {},
                  const std::string& body = std::string()) {
    std::string out = "HTTP/1.1 " + std::to_string(static_cast<unsigned>(status)) + " " +
                      std::string(http::obsolete_reason(status)) + "\r\n";
    for (const auto& h : headers) out += h.first + ": " + h.second + "\r\n";
    if (!body.empty()) out += "Content-Type: text/plain\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    return out + body;
}

// Builds the 401 reply that login() gives alike for an unknown account, a wrong serial and a wrong
// password. Each one carries a fresh key of 8 random bytes, 16 hex digits.
std::string refusal() {
    return reply(http::status::unauthorized, {{"X-Pelliro-Request-Key", to_hex(random_bytes(8))}});
}

// CRYPTO_memcmp takes the same time wherever the first difference lies. It reads the same number
// of bytes from both sides, so the sizes have to be compared first.
bool same_secret(const std::string& a, const std::string& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// State of one successful login, read and changed under m_lock. A session ends either when the
// clock reaches expires_at or when expire_sessions sets the flag; token() checks both.
struct LoginServer::Session {
    std::string auth_token;
    std::time_t expires_at = 0;
    bool expired = false;
    std::string feed_token;  // issued at the first token fetch
};

struct LoginServer::Tls {
    qv_test::SslCtxPtr ctx;
};

LoginServer::LoginServer(PeerTokens& tokens)
    : m_tokens(tokens),
      m_ca(new qv_test::TestCa("feed peer test CA")),
      m_tls(new Tls),
      m_listener(new PeerListener("login server")) {
    // The certificate names both the host name and the loopback address, so a client may connect
    // by either.
    m_tls->ctx = m_ca->server_context("DNS:localhost,IP:127.0.0.1");
    m_ca_file = m_ca->ca_file();
}

// Stops the listener before the members go away, since its callback runs serve() on this object.
LoginServer::~LoginServer() { stop(); }

void LoginServer::start() {
    m_listener->start([this](int fd) { serve(fd); });
}

void LoginServer::stop() { m_listener->stop(); }

unsigned short LoginServer::port() const { return m_listener->port(); }

std::string LoginServer::address() const { return m_listener->address(); }

// A second account with the same key id replaces the first, including its counter.
void LoginServer::add_account(const OtpAccount& account) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_accounts[account.key_id] = account;
}

// Gives the lowest counter the next login may use, which is one past the last accepted one, or
// nothing for an unknown key id.
std::optional<std::int64_t> LoginServer::expected_counter(const std::string& key_id) const {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_accounts.find(key_id);
    if (it == m_accounts.end()) return std::nullopt;
    return it->second.counter;
}

void LoginServer::set_knobs(const LoginKnobs& knobs) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_knobs = knobs;
}

// Sessions are flagged, not erased. Feed tokens already handed to m_tokens stay there.
void LoginServer::expire_sessions() {
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto& s : m_sessions) s.second->expired = true;
}

int LoginServer::logins() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_logins;
}

// Serves one connection, request after request, until the client goes away, a write fails or a
// knob asks for a drop.
void LoginServer::serve(int fd) {
    qv_test::TestConn conn(fd, &m_listener->stop_flag(), IDLE_LIMIT_MS);
    if (!conn.accept_tls(m_tls->ctx.get())) return;  // refused certificate or gone
    for (;;) {
        std::size_t n;
        while ((n = conn.whole_request()) == 0)
            if (!conn.read_more()) return;
        // The input may already hold the start of the next request, so exactly n bytes are cut off
        // and the rest stays for the next round.
        std::string request = conn.input().substr(0, n);
        conn.input().erase(0, n);
        bool drop = false;
        std::string response = handle(request, drop);
        // The drop comes after the request has been handled in full. A dropped login that matched
        // has still advanced the counter and created a session; the client just gets no reply.
        if (drop || !conn.write_all(response)) break;
    }
    conn.shutdown_write();
}

std::string LoginServer::handle(const std::string& text, bool& drop) {
    http::request_parser<http::string_body> parser;
    // Without eager mode the parser would stop after the header and need another call for the
    // body.
    parser.eager(true);
    boost::beast::error_code ec;
    std::size_t used = 0;
    while (!ec && !parser.is_done() && used < text.size())
        used += parser.put(boost::asio::buffer(text.data() + used, text.size() - used), ec);
    if (ec || !parser.is_done()) return reply(http::status::bad_request);
    const http::request<http::string_body>& req = parser.get();
    // The knobs are copied so that the lock is free during the login delay, and so that one
    // request sees a single consistent set.
    LoginKnobs knobs;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        knobs = m_knobs;
    }
    std::string target(req.target());
    bool is_login = target == LOGIN_PATH;
    if (!is_login && target != TOKEN_PATH) return reply(http::status::not_found);
    if (req.method() != (is_login ? http::verb::post : http::verb::get))
        return reply(http::status::method_not_allowed);
    if (is_login) {
        drop = knobs.drop_login;
        // 401 takes the path of a real refusal and so carries the request key header; other
        // configured statuses are sent bare.
        if (knobs.login_status == 401) return refusal();
        if (knobs.login_status != 0) return reply(static_cast<http::status>(knobs.login_status));
        std::this_thread::sleep_for(knobs.login_delay);
        return login(req.body(), knobs);
    }
    drop = knobs.drop_token;
    if (knobs.token_status != 0) return reply(static_cast<http::status>(knobs.token_status));
    return token(std::string(req["X-Hxq-HxqSessionId"]), std::string(req["X-Hxq-Auth-Token"]));
}

std::string LoginServer::login(const std::string& body, const LoginKnobs& knobs) {
    std::optional<JsonFields> fields = parse_json_object(body);
    if (!fields) return reply(http::status::bad_request);
    // Held until the reply is built, so two logins at once with the same password cannot both
    // match the same counter.
    std::lock_guard<std::mutex> guard(m_lock);
    // A machine account names its key; other logins are found by user name.
    OtpAccount* account = nullptr;
    std::string key_id = fields->text("keyId");
    for (auto& a : m_accounts)
        if (key_id.empty() ? a.second.user == fields->text("username") : a.first == key_id)
            account = &a.second;
    // An account found by key id must still match the user name, and both ways of finding it must
    // match the serial.
    if (account == nullptr || account->user != fields->text("username") ||
        account->serial != fields->text("serial"))
        return refusal();
    std::optional<Bytes> key = from_hex(account->key_hex);
    if (!key) return refusal();
    std::string otp = fields->text("otp");
    std::int64_t last = account->counter;
    // Widens the range of accepted counters unless the sum would overflow; in that case only the
    // current counter is tried.
    if (knobs.counter_look_ahead > 0 &&
        last <= std::numeric_limits<std::int64_t>::max() - knobs.counter_look_ahead)
        last += knobs.counter_look_ahead;
    for (std::int64_t c = account->counter;; ++c) {
        if (same_secret(otp, otp_password(*key, c))) {
            // Moves past the matched counter so its password is not accepted again. With counter
            // 10 and a look-ahead of 3, counters 10 to 13 are tried; a match at 12 stores 13. The
            // largest value stays put instead of overflowing.
            account->counter = c == std::numeric_limits<std::int64_t>::max() ? c : c + 1;
            auto session = std::make_shared<Session>();
            session->auth_token = to_hex(random_bytes(32));
            session->expires_at = std::time(nullptr) + knobs.session_seconds;
            std::string id = uuid_text(random_connection_id());
            m_sessions[id] = session;
            ++m_logins;
            return reply(http::status::ok,
                         {{"X-Hxq-Auth-Token", session->auth_token},
                          {"Set-Cookie", "HxqSessionId=" + id + "; Expires=" +
                                             http_date(session->expires_at) + "; Path=/"}});
        }
        // Testing at the end of the round, before the increment, keeps c from overflowing when
        // last is the largest 64-bit value.
        if (c == last) break;
    }
    return refusal();
}

// The first fetch creates the feed token and registers it in m_tokens; later fetches in the same
// session return that same token. The lookup result is tested first because the other checks
// dereference it.
std::string LoginServer::token(const std::string& session_id, const std::string& auth_token) {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_sessions.find(session_id);
    if (it == m_sessions.end() || it->second->expired ||
        it->second->expires_at <= std::time(nullptr) ||
        !same_secret(auth_token, it->second->auth_token))
        return reply(http::status::unauthorized);
    Session& session = *it->second;
    if (session.feed_token.empty()) {
        session.feed_token = to_hex(random_bytes(32));
        m_tokens.add(session.feed_token);
    }
    return reply(http::status::ok, {}, session.feed_token);
}

}  // namespace feed_peer
